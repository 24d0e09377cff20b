// R's view of the library: routine registration, the entry wrappers, the warning and interrupt helpers.
#include "kelpie.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Print.h>
#include <cstdio>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelpie {

namespace {

struct WarnData {
  const char* text;
};

SEXP do_warn(void* data) {
  Rf_warning("%s", static_cast<WarnData*>(data)->text);
  return R_NilValue;
}

void do_check_interrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

namespace {
#ifndef _WIN32
const pid_t loading_process = getpid();
#endif
}  // namespace

bool in_forked_child() {
#ifndef _WIN32
  return getpid() != loading_process;
#else
  return false;
#endif
}

void check_interrupt() {
  if (!R_ToplevelExec(&do_check_interrupt, nullptr)) throw Rcpp::internal::InterruptedException();
}

void warn_out_of_bounds(R_xlen_t pos, R_xlen_t size) {
  // The text is formatted into a fixed buffer before R is called: a jump out
  // of Rf_warning must leave no heap string behind, and "%s" keeps the text
  // from being read as a format.
  char buf[8192];
  std::snprintf(buf, sizeof buf, "subscript out of bounds (index %lld >= vector size %lld)",
                static_cast<long long>(pos), static_cast<long long>(size));
  WarnData data{buf};
  Rcpp::unwindProtect(&do_warn, &data);
}

int thread_count(SEXP threads) {
  const int n = as_scalar<int>(threads);
  if (n == NA_INTEGER || n < 1 || n > 1024)
    throw std::invalid_argument("threads must be a count from 1 to 1024, not " + int_text(n) + ".");
  return n;
}

void Progress::report(double fraction) {
  if (!on_) return;
  using seconds = std::chrono::duration<double>;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = seconds(now - start_).count();
  if (!shown_ && elapsed < 2.0) return;
  if (shown_ && fraction < 1.0 && seconds(now - last_).count() < 1.0) return;
  last_ = now;
  shown_ = true;
  fraction = std::min(1.0, std::max(0.0, fraction));
  const int percent = static_cast<int>(100.0 * fraction);
  if (fraction > 0.0 && fraction < 1.0) {
    REprintf("\r%s: %3d%% done, about %.0f s left   ", what_, percent,
             elapsed * (1.0 - fraction) / fraction);
  } else {
    REprintf("\r%s: %3d%% done                    ", what_, percent);
  }
}

void Progress::end_line() {
  if (shown_) REprintf("\n");
  shown_ = false;
  on_ = false;
}

}  // namespace kelpie

namespace {

// A flag of a new routine: set when non-zero, R's NA included.
bool flag_of(SEXP x) { return kelpie::as_scalar<int>(x) != 0; }

}  // namespace

// Each wrapper converts its arguments last R argument first, one statement
// each, so the order does not depend on how a compiler orders the evaluation
// of function arguments.

RcppExport SEXP _kelpieWeights_get_leaf_nodes_cpp(SEXP forestSEXP, SEXP XSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::NumericMatrix X(kelpie::as_view<Rcpp::NumericMatrix>(XSEXP));
  Rcpp::List forest(forestSEXP);
  rcpp_result_gen = get_leaf_nodes_cpp(forest, X);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_remap_leaves_cpp(SEXP leavesSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::IntegerMatrix leaves(kelpie::as_view<Rcpp::IntegerMatrix>(leavesSEXP));
  rcpp_result_gen = remap_leaves_cpp(leaves);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_build_Z_cpp(SEXP leavesSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::IntegerMatrix leaves(kelpie::as_view<Rcpp::IntegerMatrix>(leavesSEXP));
  rcpp_result_gen = build_Z_cpp(leaves);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_leaf_nodes_cpp(SEXP forestSEXP, SEXP XSEXP, SEXP threadsSEXP,
                                              SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const bool progress = flag_of(progressSEXP);
  const int threads = kelpie::thread_count(threadsSEXP);
  Rcpp::NumericMatrix X(kelpie::as_view<Rcpp::NumericMatrix>(XSEXP));
  Rcpp::List forest(forestSEXP);
  rcpp_result_gen = kelpie::leaf_nodes(forest, X, threads, progress);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_global_leaves_cpp(SEXP leavesSEXP, SEXP threadsSEXP,
                                                 SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const bool progress = flag_of(progressSEXP);
  const int threads = kelpie::thread_count(threadsSEXP);
  Rcpp::IntegerMatrix leaves(kelpie::as_view<Rcpp::IntegerMatrix>(leavesSEXP));
  rcpp_result_gen = kelpie::global_leaves(leaves, threads, progress);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_leaf_membership_cpp(SEXP leavesSEXP, SEXP threadsSEXP,
                                                   SEXP progressSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const bool progress = flag_of(progressSEXP);
  const int threads = kelpie::thread_count(threadsSEXP);
  Rcpp::IntegerMatrix leaves(kelpie::as_view<Rcpp::IntegerMatrix>(leavesSEXP));
  rcpp_result_gen = kelpie::leaf_membership(leaves, threads, progress);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_cg_solve_cpp(SEXP ZSEXP, SEXP bSEXP, SEXP tolSEXP,
                                            SEXP max_iterSEXP, SEXP lambdaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const double lambda = kelpie::as_scalar<double>(lambdaSEXP);
  const int max_iter = kelpie::as_scalar<int>(max_iterSEXP);
  const double tol = kelpie::as_scalar<double>(tolSEXP);
  Rcpp::NumericVector b(kelpie::as_view<Rcpp::NumericVector>(bSEXP));
  Rcpp::S4 Z(ZSEXP);
  rcpp_result_gen = cg_solve_cpp(Z, b, tol, max_iter, lambda);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_kernel_solve_cpp(SEXP ZSEXP, SEXP BSEXP, SEXP lambdasSEXP,
                                                SEXP tolSEXP, SEXP max_iterSEXP,
                                                SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const int threads = kelpie::as_scalar<int>(threadsSEXP);
  const int max_iter = kelpie::as_scalar<int>(max_iterSEXP);
  Rcpp::NumericVector tol(kelpie::as_view<Rcpp::NumericVector>(tolSEXP));
  Rcpp::NumericVector lambdas(kelpie::as_view<Rcpp::NumericVector>(lambdasSEXP));
  Rcpp::NumericMatrix B(kelpie::as_view<Rcpp::NumericMatrix>(BSEXP));
  rcpp_result_gen = kernel_solve_cpp(ZSEXP, B, lambdas, tol, max_iter, threads);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_forest_kernel_build_cpp(SEXP leavesSEXP, SEXP node_countsSEXP,
                                                       SEXP weightingSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const int threads = kelpie::as_scalar<int>(threadsSEXP);
  const int weighting = kelpie::as_scalar<int>(weightingSEXP);
  Rcpp::IntegerVector node_counts(kelpie::as_view<Rcpp::IntegerVector>(node_countsSEXP));
  Rcpp::IntegerMatrix leaves(kelpie::as_view<Rcpp::IntegerMatrix>(leavesSEXP));
  rcpp_result_gen = forest_kernel_build_cpp(leaves, node_counts, weighting, threads);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_forest_kernel_map_cpp(SEXP leavesSEXP, SEXP tablesSEXP,
                                                     SEXP table_startSEXP, SEXP leaf_startSEXP,
                                                     SEXP leaf_sizeSEXP, SEXP weightingSEXP,
                                                     SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const int threads = kelpie::as_scalar<int>(threadsSEXP);
  const int weighting = kelpie::as_scalar<int>(weightingSEXP);
  Rcpp::IntegerVector leaf_size(kelpie::as_view<Rcpp::IntegerVector>(leaf_sizeSEXP));
  Rcpp::IntegerVector leaf_start(kelpie::as_view<Rcpp::IntegerVector>(leaf_startSEXP));
  Rcpp::IntegerVector table_start(kelpie::as_view<Rcpp::IntegerVector>(table_startSEXP));
  Rcpp::IntegerVector tables(kelpie::as_view<Rcpp::IntegerVector>(tablesSEXP));
  Rcpp::IntegerMatrix leaves(kelpie::as_view<Rcpp::IntegerMatrix>(leavesSEXP));
  rcpp_result_gen = forest_kernel_map_cpp(leaves, tables, table_start, leaf_start, leaf_size,
                                          weighting, threads);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kelpieWeights_forest_weights_cpp(SEXP leavesSEXP, SEXP tablesSEXP,
                                                  SEXP table_startSEXP, SEXP leaf_startSEXP,
                                                  SEXP z_iSEXP, SEXP z_pSEXP, SEXP n_trainSEXP,
                                                  SEXP inbagSEXP, SEXP oobSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const int threads = kelpie::as_scalar<int>(threadsSEXP);
  const int oob = kelpie::as_scalar<int>(oobSEXP);
  const int n_train = kelpie::as_scalar<int>(n_trainSEXP);
  Rcpp::IntegerVector z_p(kelpie::as_view<Rcpp::IntegerVector>(z_pSEXP));
  Rcpp::IntegerVector z_i(kelpie::as_view<Rcpp::IntegerVector>(z_iSEXP));
  Rcpp::IntegerVector leaf_start(kelpie::as_view<Rcpp::IntegerVector>(leaf_startSEXP));
  Rcpp::IntegerVector table_start(kelpie::as_view<Rcpp::IntegerVector>(table_startSEXP));
  Rcpp::IntegerVector tables(kelpie::as_view<Rcpp::IntegerVector>(tablesSEXP));
  rcpp_result_gen = forest_weights_cpp(leavesSEXP, tables, table_start, leaf_start, z_i, z_p,
                                       n_train, inbagSEXP, oob, threads);
  return rcpp_result_gen;
  END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_kelpieWeights_cg_solve_cpp", (DL_FUNC)&_kelpieWeights_cg_solve_cpp, 5},
    {"_kelpieWeights_get_leaf_nodes_cpp", (DL_FUNC)&_kelpieWeights_get_leaf_nodes_cpp, 2},
    {"_kelpieWeights_build_Z_cpp", (DL_FUNC)&_kelpieWeights_build_Z_cpp, 1},
    {"_kelpieWeights_remap_leaves_cpp", (DL_FUNC)&_kelpieWeights_remap_leaves_cpp, 1},
    {"_kelpieWeights_kernel_solve_cpp", (DL_FUNC)&_kelpieWeights_kernel_solve_cpp, 6},
    {"_kelpieWeights_forest_kernel_build_cpp", (DL_FUNC)&_kelpieWeights_forest_kernel_build_cpp, 4},
    {"_kelpieWeights_forest_kernel_map_cpp", (DL_FUNC)&_kelpieWeights_forest_kernel_map_cpp, 7},
    {"_kelpieWeights_forest_weights_cpp", (DL_FUNC)&_kelpieWeights_forest_weights_cpp, 10},
    {"_kelpieWeights_leaf_nodes_cpp", (DL_FUNC)&_kelpieWeights_leaf_nodes_cpp, 4},
    {"_kelpieWeights_global_leaves_cpp", (DL_FUNC)&_kelpieWeights_global_leaves_cpp, 3},
    {"_kelpieWeights_leaf_membership_cpp", (DL_FUNC)&_kelpieWeights_leaf_membership_cpp, 3},
    {NULL, NULL, 0}};

RcppExport void R_init_kelpieWeights(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
