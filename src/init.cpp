// R's view of the library: the entry wrappers and the table that registers them.
#include <R_ext/Rdynload.h>

#include <stdexcept>
#include <string>

#include "block_reduce.h"
#include "forest_kernel.h"
#include "forest_proximity.h"
#include "forest_se.h"
#include "forest_weights.h"
#include "inbag_counts.h"
#include "kernel_view.h"
#include "kernel_solve.h"
#include "leaf_index.h"
#include "leaf_nodes.h"
#include "leaf_query.h"
#include "leaf_summary.h"
#include "parallel.h"
#include "r_values.h"
#include "ridge_folds.h"

using kelpie::as_flag;
using kelpie::as_scalar;
using kelpie::as_view;
using kelpie::resolve_threads;

namespace {

// Names and codes of an enum, in code order, as a named integer vector.
Rcpp::IntegerVector code_table(const char* const* names, int count) {
  // Codes run from 0 to count - 1 and index `names` directly, so `names` needs at least `count`
  // entries in the order of the enum's values. Names a, b, c give c(a = 0, b = 1, c = 2).
  Rcpp::IntegerVector codes(kelpie::alloc_vector(INTSXP, count));
  Rcpp::CharacterVector labels(kelpie::alloc_vector(STRSXP, count));
  for (int code = 0; code < count; ++code) {
    codes[code] = code;
    labels[code] = names[code];
  }
  codes.names() = labels;
  return codes;
}

// The frame of every wrapper: an exception that leaves the body becomes an R
// error condition of its class. The four original routines also enter Rcpp's
// random-number scope around their body; the result is held before the scope
// opens, so it stays protected while the scope's exit runs R code.
template <class Body>
SEXP entry(Body&& body) {
  // BEGIN_RCPP and END_RCPP form a try block with its handlers. The wrappers convert their
  // arguments inside the body, so a failed conversion is caught here too; an exception must not
  // leave through the C code of .Call.
  BEGIN_RCPP
  Rcpp::RObject result;
  result = body();
  return result;
  END_RCPP
}

template <class Body>
SEXP entry_in_rng_scope(Body&& body) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Reads R's random-number state now and writes it back when destroyed. Locals are destroyed in
  // reverse order, so this ends before `result` lets go of its value; swapping the two
  // declarations would leave the value unprotected during the write.
  Rcpp::RNGScope rng_scope;
  result = body();
  return result;
  END_RCPP
}

}  // namespace

// Each wrapper converts its arguments last R argument first, one statement
// each, so the order does not depend on how a compiler orders the evaluation
// of function arguments.

RcppExport SEXP _kelpieWeights_get_leaf_nodes_cpp(SEXP forest_s, SEXP X_s) {
  // The lambda captures by reference, which is sound because the entry frame runs it before the
  // wrapper returns and nothing keeps it.
  return entry_in_rng_scope([&] {
    Rcpp::NumericMatrix X(as_view<Rcpp::NumericMatrix>(X_s));
    Rcpp::List forest(forest_s);
    return get_leaf_nodes_cpp(forest, X);
  });
}

RcppExport SEXP _kelpieWeights_remap_leaves_cpp(SEXP leaves_s) {
  return entry_in_rng_scope([&] {
    Rcpp::IntegerMatrix leaves(as_view<Rcpp::IntegerMatrix>(leaves_s));
    return remap_leaves_cpp(leaves);
  });
}

RcppExport SEXP _kelpieWeights_build_Z_cpp(SEXP leaves_s) {
  return entry_in_rng_scope([&] {
    Rcpp::IntegerMatrix leaves(as_view<Rcpp::IntegerMatrix>(leaves_s));
    return build_Z_cpp(leaves);
  });
}

// Takes one right-hand side, one lambda and one tolerance, where the kernel_solve wrapper takes a
// matrix and vectors of them.
RcppExport SEXP _kelpieWeights_cg_solve_cpp(SEXP Z_s, SEXP b_s, SEXP tol_s, SEXP max_iter_s,
                                            SEXP lambda_s) {
  return entry_in_rng_scope([&] {
    const double lambda = as_scalar<double>(lambda_s);
    const int max_iter = as_scalar<int>(max_iter_s);
    const double tol = as_scalar<double>(tol_s);
    Rcpp::NumericVector b(as_view<Rcpp::NumericVector>(b_s));
    // The S4 constructor throws for an object that is not S4, so such a Z ends in an R error
    // before the solver starts.
    Rcpp::S4 Z(Z_s);
    return cg_solve_cpp(Z, b, tol, max_iter, lambda);
  });
}

RcppExport SEXP _kelpieWeights_leaf_nodes_cpp(SEXP forest_s, SEXP X_s, SEXP threads_s,
                                              SEXP progress_s, SEXP what_s) {
  return entry([&] {
    // Held as a local of the body because leaf_nodes() receives only its c_str() pointer, which is
    // valid while this string lives; a temporary in an earlier statement would leave it dangling.
    const std::string what = Rcpp::as<std::string>(what_s);
    const bool progress = as_flag(progress_s);
    const int threads = resolve_threads(threads_s);
    Rcpp::NumericMatrix X(as_view<Rcpp::NumericMatrix>(X_s));
    Rcpp::List forest(forest_s);
    return kelpie::leaf_nodes(forest, X, threads, progress, what.c_str(), true);
  });
}

RcppExport SEXP _kelpieWeights_forest_pack_cpp(SEXP forest_s, SEXP x_cols_s, SEXP threads_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    // Packing is given the number of columns of the query matrix as a scalar, not the matrix
    // itself, so no X is converted here.
    const int x_cols = as_scalar<int>(x_cols_s);
    Rcpp::List forest(forest_s);
    return kelpie::pack_forest(forest, x_cols, threads);
  });
}

// Unlike the remap_leaves wrapper, this one enters no random-number scope and passes on a thread
// count and a progress flag. The same goes for the leaf_membership wrapper below.
RcppExport SEXP _kelpieWeights_global_leaves_cpp(SEXP leaves_s, SEXP threads_s, SEXP progress_s) {
  return entry([&] {
    const bool progress = as_flag(progress_s);
    const int threads = resolve_threads(threads_s);
    Rcpp::IntegerMatrix leaves(as_view<Rcpp::IntegerMatrix>(leaves_s));
    return kelpie::global_leaves(leaves, threads, progress);
  });
}

RcppExport SEXP _kelpieWeights_leaf_membership_cpp(SEXP leaves_s, SEXP threads_s,
                                                   SEXP progress_s) {
  return entry([&] {
    const bool progress = as_flag(progress_s);
    const int threads = resolve_threads(threads_s);
    Rcpp::IntegerMatrix leaves(as_view<Rcpp::IntegerMatrix>(leaves_s));
    return kelpie::leaf_membership(leaves, threads, progress);
  });
}

RcppExport SEXP _kelpieWeights_kernel_solve_cpp(SEXP Z_s, SEXP B_s, SEXP lambdas_s, SEXP tol_s,
                                                SEXP max_iter_s, SEXP threads_s, SEXP reduce_s,
                                                SEXP order_rows_from_s, SEXP keep_s) {
  return entry([&] {
    // The codes table at the end of the wrappers hands R a value under this same name; the solver
    // is given whatever comes back as the argument, not the constant.
    const int order_rows_from = as_scalar<int>(order_rows_from_s);
    // Called for its check alone, with the result unused; `reduce_s` itself goes on to the solver
    // as it came. It stands before the matrix conversions, in keeping with the last-argument-first
    // order, so which error R sees first for several bad arguments stays fixed.
    kelpie::check_reduce(reduce_s);
    const int threads = resolve_threads(threads_s);
    const int max_iter = as_scalar<int>(max_iter_s);
    Rcpp::NumericVector tol(as_view<Rcpp::NumericVector>(tol_s));
    Rcpp::NumericVector lambdas(as_view<Rcpp::NumericVector>(lambdas_s));
    Rcpp::NumericMatrix B(as_view<Rcpp::NumericMatrix>(B_s));
    // Z_s, reduce_s and keep_s are passed as plain SEXPs, so this wrapper does no conversion of
    // them; what they may hold is up to the solver.
    return kernel_solve_cpp(Z_s, B, lambdas, tol, max_iter, threads, reduce_s, order_rows_from,
                            keep_s);
  });
}

// First of three wrappers that share one operator object: this one makes it from Z, the apply
// wrapper uses it with a vector `d`, and the release wrapper gives it up. The thread count is
// given here only, as applying takes none.
RcppExport SEXP _kelpieWeights_gram_operator_cpp(SEXP Z_s, SEXP threads_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    return gram_operator_cpp(Z_s, threads);
  });
}

RcppExport SEXP _kelpieWeights_gram_apply_cpp(SEXP op_s, SEXP d_s) {
  return entry([&] {
    Rcpp::NumericVector d(as_view<Rcpp::NumericVector>(d_s));
    // `op_s` is handed on unconverted, both here and on release, so neither wrapper checks that it
    // came from the gram_operator wrapper.
    return gram_apply_cpp(op_s, d);
  });
}

RcppExport SEXP _kelpieWeights_gram_release_cpp(SEXP op_s) {
  return entry([&] {
    gram_release_cpp(op_s);
    // The entry frame assigns the body's value to an R object, so a body run only for its effect
    // must still return something; R sees NULL.
    return R_NilValue;
  });
}

RcppExport SEXP _kelpieWeights_fold_predict_cpp(SEXP kernel_s, SEXP train_s, SEXP S_s,
                                                SEXP held_s, SEXP oob_scale_s) {
  return entry([&] {
    Rcpp::LogicalVector held(as_view<Rcpp::LogicalVector>(held_s));
    Rcpp::NumericMatrix S(as_view<Rcpp::NumericMatrix>(S_s));
    Rcpp::LogicalVector train(as_view<Rcpp::LogicalVector>(train_s));
    // The view is made afresh on each call and lives until the body ends. R keeps the arguments of
    // .Call protected for that long, so `kernel_s` outlasts it.
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return fold_predict_cpp(kernel, train, S, held, oob_scale_s);
  });
}

RcppExport SEXP _kelpieWeights_column_products_cpp(SEXP kernel_s, SEXP S_s) {
  return entry([&] {
    Rcpp::NumericMatrix S(as_view<Rcpp::NumericMatrix>(S_s));
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return column_products_cpp(kernel, S);
  });
}

RcppExport SEXP _kelpieWeights_oob_trees_cpp(SEXP kernel_s) {
  return entry([&] {
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return oob_trees_cpp(kernel);
  });
}

RcppExport SEXP _kelpieWeights_mean_square_entry_cpp(SEXP kernel_s) {
  return entry([&] {
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    // The routine returns a plain number, which must be wrapped as an R vector before the entry
    // frame can hold it as its result.
    return kelpie::double_scalar(mean_square_entry_cpp(kernel));
  });
}

RcppExport SEXP _kelpieWeights_forest_kernel_values_cpp(SEXP kernel_s) {
  return entry([&] {
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return forest_kernel_values_cpp(kernel);
  });
}

RcppExport SEXP _kelpieWeights_forest_kernel_build_cpp(SEXP leaves_s, SEXP node_counts_s,
                                                       SEXP threads_s, SEXP reuse_s) {
  return entry([&] {
    // This is only the caller's permission. The leaves are written over only if they also are an
    // ordinary integer matrix: with TRUE and a double matrix, `reuse` is false. An ALTREP object
    // is left out too, since its values need not lie in plain memory that may be written.
    const bool may_reuse = as_flag(reuse_s);
    const int threads = resolve_threads(threads_s);
    Rcpp::IntegerVector node_counts(as_view<Rcpp::IntegerVector>(node_counts_s));
    // The caller may give up the leaf matrix, which is then written over:
    // forest_kernel() gives up the one its source made for it, which nothing
    // else holds. (Its reference count cannot tell: a matrix made through
    // Rcpp's vectors always counts as shared.) Any other is left as it is.
    const bool reuse = may_reuse && TYPEOF(leaves_s) == INTSXP && !ALTREP(leaves_s);
    Rcpp::IntegerMatrix leaves(as_view<Rcpp::IntegerMatrix>(leaves_s));
    return forest_kernel_build_cpp(leaves, reuse, node_counts, threads);
  });
}

RcppExport SEXP _kelpieWeights_leaves_without_drawn_rows_cpp(SEXP kernel_s) {
  return entry([&] {
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return kelpie::leaves_without_drawn_rows(kernel);
  });
}

// The answer depends on what was passed. A matrix gives the sparse list, or NULL where dense is no
// larger, and R then still has its own matrix. A list of trees gives the sparse list, the dense
// matrix built from it, or a single NA where a value is no count. A negative or missing value in a
// matrix is an error instead, so callers must treat the two inputs differently.
RcppExport SEXP _kelpieWeights_inbag_compact_cpp(SEXP inbag_s) {
  return entry([&] {
    // a list holds the counts tree by tree, as a ranger fit keeps them
    if (TYPEOF(inbag_s) == VECSXP) return SEXP(kelpie::compact_tree_counts(inbag_s));
    Rcpp::IntegerMatrix inbag(as_view<Rcpp::IntegerMatrix>(inbag_s));
    return kelpie::compact_counts(inbag);
  });
}

RcppExport SEXP _kelpieWeights_forest_kernel_map_cpp(SEXP leaves_s, SEXP kernel_s,
                                                     SEXP threads_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    // The kernel comes before the leaves, so for a call with both arguments bad the kernel's error
    // is the one reported.
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    Rcpp::IntegerMatrix leaves(as_view<Rcpp::IntegerMatrix>(leaves_s));
    return forest_kernel_map_cpp(leaves, kernel, threads);
  });
}

RcppExport SEXP _kelpieWeights_forest_weights_cpp(SEXP leaves_s, SEXP kernel_s, SEXP oob_s,
                                                  SEXP threads_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    const bool oob = as_flag(oob_s);
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    // `leaves_s` stays a SEXP because NULL is a valid value that stands for the training rows;
    // converting it to an integer matrix here, as the map wrapper does, would refuse that case.
    return forest_weights_cpp(leaves_s, kernel, oob, threads);
  });
}

RcppExport SEXP _kelpieWeights_leaf_summary_cpp(SEXP kernel_s, SEXP out_of_bag_s, SEXP rank_s,
                                                SEXP values_s, SEXP threads_s,
                                                SEXP ladder_rows_from_s) {
  return entry([&] {
    // Read as a double, matching the double under this name in the codes table, whereas
    // order_rows_from is an int in both places.
    const double ladder_rows_from = as_scalar<double>(ladder_rows_from_s);
    const int threads = resolve_threads(threads_s);
    const bool out_of_bag = as_flag(out_of_bag_s);
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return leaf_summary_cpp(kernel, out_of_bag, rank_s, values_s, threads, ladder_rows_from);
  });
}

RcppExport SEXP _kelpieWeights_leaf_query_cpp(SEXP rows_s, SEXP kernel_s, SEXP oob_s,
                                              SEXP summary_s, SEXP type_s, SEXP values_s,
                                              SEXP targets_s, SEXP threads_s, SEXP forest_s,
                                              SEXP pred_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    Rcpp::NumericVector targets(as_view<Rcpp::NumericVector>(targets_s));
    Rcpp::NumericVector values(as_view<Rcpp::NumericVector>(values_s));
    // The bound kQueryTypes is also the length of the `query` table that R receives, so the codes
    // R reads and those accepted here rest on one constant.
    const auto type = kelpie::as_code<kelpie::QueryType>(type_s, kelpie::kQueryTypes, "query type");
    // Tested by hand because Rcpp::List would coerce another vector to a list instead of refusing
    // it, and the mistake would then surface later or not at all.
    if (TYPEOF(summary_s) != VECSXP) throw std::invalid_argument("The summary is not a list.");
    Rcpp::List summary(summary_s);
    const bool oob = as_flag(oob_s);
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    // The order differs from that of the R arguments: `forest_s` moves up to second place and
    // `threads` goes last. rows_s, forest_s and pred_s are all SEXPs, so the compiler would not
    // notice if two of them were swapped.
    return leaf_query_cpp(rows_s, forest_s, kernel, oob, summary, type, values, targets, pred_s,
                          threads);
  });
}

RcppExport SEXP _kelpieWeights_forest_proximity_cpp(SEXP leaves_s, SEXP kernel_s, SEXP type_s,
                                                    SEXP k_s, SEXP max_bytes_s, SEXP within_s,
                                                    SEXP threads_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    // A double, so that a limit past 2147483647 bytes, about 2 GB, can be given; an int could not
    // hold it.
    const double max_bytes = as_scalar<double>(max_bytes_s);
    const int k = as_scalar<int>(k_s);
    const auto type =
        kelpie::as_code<kelpie::ProximityType>(type_s, kelpie::kProximityTypes, "proximity type");
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return forest_proximity_cpp(leaves_s, kernel, type, k, max_bytes, within_s, threads);
  });
}

RcppExport SEXP _kelpieWeights_forest_se_moments_cpp(SEXP kernel_s, SEXP method_s,
                                                    SEXP threads_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    // The third argument is the wording for the code at hand, as "query type" and "proximity type"
    // are in the other wrappers that read a code; the count before it must belong to the same enum
    // as the template argument.
    const auto method = kelpie::as_code<kelpie::SeMethod>(method_s, kelpie::kSeMethods,
                                                          "standard error method");
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    return forest_se_moments_cpp(kernel, method, threads);
  });
}

RcppExport SEXP _kelpieWeights_forest_se_rows_cpp(SEXP rows_s, SEXP kernel_s, SEXP means_s,
                                                 SEXP forms_s, SEXP threads_s, SEXP forest_s) {
  return entry([&] {
    const int threads = resolve_threads(threads_s);
    // Refuses a non-list outright for the same reason as the summary in the leaf_query wrapper:
    // the List constructor would convert it.
    if (TYPEOF(forms_s) != VECSXP) throw std::invalid_argument("The forms are not a list.");
    Rcpp::List forms(forms_s);
    Rcpp::NumericVector means(as_view<Rcpp::NumericVector>(means_s));
    const kelpie::KernelView kernel = kelpie::kernel_view(kernel_s);
    // As in the leaf_query wrapper, `forest_s` comes last from R but second in the call, next to
    // `rows_s` of the same type, so keep the two in this order.
    return forest_se_rows_cpp(rows_s, forest_s, kernel, means, forms, threads);
  });
}

// The codes and limits that R shares with the native code, defined once, in
// the headers of the units that own them; the package reads them when it
// loads (see R/codes.R).
RcppExport SEXP _kelpieWeights_codes_cpp() {
  return entry([&] {
    // R looks these up by name, so a renamed entry must be changed on the R side as well. The
    // first four are named integer vectors from code_table(), where a new enum value needs both
    // its name and a larger count; the rest are single numbers. It runs inside the entry frame
    // like the others, since building the list allocates and can fail.
    return kelpie::named_list(
        {{"weighting", code_table(kelpie::kWeightingNames, kelpie::kWeightings)},
         {"proximity", code_table(kelpie::kProximityTypeNames, kelpie::kProximityTypes)},
         {"query", code_table(kelpie::kQueryTypeNames, kelpie::kQueryTypes)},
         {"se_method", code_table(kelpie::kSeMethodNames, kelpie::kSeMethods)},
         {"max_threads", kelpie::int_scalar(kelpie::kMaxThreads)},
         {"byte_count_max", kelpie::int_scalar(kelpie::kByteCountMax)},
         {"packed_record_bytes", kelpie::int_scalar(kelpie::kPackedRecordBytes)},
         {"order_rows_from", kelpie::int_scalar(kelpie::kOrderRowsFrom)},
         {"ladder_rows_from", kelpie::double_scalar(kelpie::kLadderRowsFrom)}});
  });
}

// The number in each row is how many SEXP arguments the wrapper takes, 10 for leaf_query and 0 for
// codes. R checks a .Call against it, and the cast to DL_FUNC hides the real signature from the
// compiler, so a wrapper that gains or loses an argument needs its row changed by hand. The row of
// NULLs ends the table; R reads rows until it meets it, so new ones go above.
static const R_CallMethodDef call_entries[] = {
    {"_kelpieWeights_codes_cpp", (DL_FUNC)&_kelpieWeights_codes_cpp, 0},
    {"_kelpieWeights_cg_solve_cpp", (DL_FUNC)&_kelpieWeights_cg_solve_cpp, 5},
    {"_kelpieWeights_get_leaf_nodes_cpp", (DL_FUNC)&_kelpieWeights_get_leaf_nodes_cpp, 2},
    {"_kelpieWeights_build_Z_cpp", (DL_FUNC)&_kelpieWeights_build_Z_cpp, 1},
    {"_kelpieWeights_remap_leaves_cpp", (DL_FUNC)&_kelpieWeights_remap_leaves_cpp, 1},
    {"_kelpieWeights_kernel_solve_cpp", (DL_FUNC)&_kelpieWeights_kernel_solve_cpp, 9},
    {"_kelpieWeights_gram_operator_cpp", (DL_FUNC)&_kelpieWeights_gram_operator_cpp, 2},
    {"_kelpieWeights_gram_apply_cpp", (DL_FUNC)&_kelpieWeights_gram_apply_cpp, 2},
    {"_kelpieWeights_gram_release_cpp", (DL_FUNC)&_kelpieWeights_gram_release_cpp, 1},
    {"_kelpieWeights_fold_predict_cpp", (DL_FUNC)&_kelpieWeights_fold_predict_cpp, 5},
    {"_kelpieWeights_column_products_cpp", (DL_FUNC)&_kelpieWeights_column_products_cpp, 2},
    {"_kelpieWeights_oob_trees_cpp", (DL_FUNC)&_kelpieWeights_oob_trees_cpp, 1},
    {"_kelpieWeights_mean_square_entry_cpp", (DL_FUNC)&_kelpieWeights_mean_square_entry_cpp, 1},
    {"_kelpieWeights_forest_kernel_values_cpp", (DL_FUNC)&_kelpieWeights_forest_kernel_values_cpp, 1},
    {"_kelpieWeights_forest_kernel_build_cpp", (DL_FUNC)&_kelpieWeights_forest_kernel_build_cpp, 4},
    {"_kelpieWeights_inbag_compact_cpp", (DL_FUNC)&_kelpieWeights_inbag_compact_cpp, 1},
    {"_kelpieWeights_leaves_without_drawn_rows_cpp", (DL_FUNC)&_kelpieWeights_leaves_without_drawn_rows_cpp, 1},
    {"_kelpieWeights_forest_kernel_map_cpp", (DL_FUNC)&_kelpieWeights_forest_kernel_map_cpp, 3},
    {"_kelpieWeights_forest_weights_cpp", (DL_FUNC)&_kelpieWeights_forest_weights_cpp, 4},
    {"_kelpieWeights_leaf_summary_cpp", (DL_FUNC)&_kelpieWeights_leaf_summary_cpp, 6},
    {"_kelpieWeights_leaf_query_cpp", (DL_FUNC)&_kelpieWeights_leaf_query_cpp, 10},
    {"_kelpieWeights_forest_proximity_cpp", (DL_FUNC)&_kelpieWeights_forest_proximity_cpp, 7},
    {"_kelpieWeights_leaf_nodes_cpp", (DL_FUNC)&_kelpieWeights_leaf_nodes_cpp, 5},
    {"_kelpieWeights_forest_pack_cpp", (DL_FUNC)&_kelpieWeights_forest_pack_cpp, 3},
    {"_kelpieWeights_global_leaves_cpp", (DL_FUNC)&_kelpieWeights_global_leaves_cpp, 3},
    {"_kelpieWeights_leaf_membership_cpp", (DL_FUNC)&_kelpieWeights_leaf_membership_cpp, 3},
    {"_kelpieWeights_forest_se_moments_cpp", (DL_FUNC)&_kelpieWeights_forest_se_moments_cpp, 3},
    {"_kelpieWeights_forest_se_rows_cpp", (DL_FUNC)&_kelpieWeights_forest_se_rows_cpp, 6},
    {NULL, NULL, 0}};

// R finds this function by its name when it loads the library, R_init_ followed by the library's
// name, so renaming the package means renaming it, and otherwise the table would go unregistered.
RcppExport void R_init_kelpieWeights(DllInfo* dll) {
  // Only the .Call table is given; the NULLs stand for the .C, .Fortran and .External tables,
  // which the library does not register.
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  // Turns off lookup of symbols outside the table, so a new wrapper cannot be called from R by
  // name until it has a row in `call_entries`, even though it is exported.
  R_useDynamicSymbols(dll, FALSE);
}

