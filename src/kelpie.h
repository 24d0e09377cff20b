// Declarations shared by the units: the routines and the bounds-tested element access.
#ifndef KELPIE_H
#define KELPIE_H

#include <Rcpp.h>
#include <cstdint>
#include <string>

// Routines called by the entry wrappers in init.cpp.
Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X);
Rcpp::IntegerMatrix remap_leaves_cpp(Rcpp::IntegerMatrix leaves);
Rcpp::List build_Z_cpp(Rcpp::IntegerMatrix leaves);
Rcpp::NumericVector cg_solve_cpp(Rcpp::S4 Z, Rcpp::NumericVector b, double tol,
                                 int max_iter, double lambda);
Rcpp::List forest_kernel_build_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector node_counts,
                                   int weighting, int threads);
Rcpp::List forest_kernel_map_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector tables,
                                 Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                                 Rcpp::IntegerVector leaf_size, int weighting, int threads);
Rcpp::List forest_weights_cpp(SEXP leaves, Rcpp::IntegerVector tables,
                              Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                              Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                              SEXP inbag, int oob, int threads);

namespace kelpie {

// Raises R's "subscript out of bounds" warning. The warning runs under unwind
// protection, so options(warn = 2) unwinds the C++ frames instead of jumping
// over their destructors.
void warn_out_of_bounds(R_xlen_t pos, R_xlen_t size);

// Allocates an R object under unwind protection: a failed allocation raises
// an R error, which then unwinds the C++ frames (releasing the views and
// leaving the random-number scope) before R goes on with it.
inline SEXP alloc_vector(SEXPTYPE type, R_xlen_t length) {
  return Rcpp::unwindProtect([&]() { return Rf_allocVector(type, length); });
}
inline SEXP alloc_matrix(SEXPTYPE type, int nrow, int ncol) {
  return Rcpp::unwindProtect([&]() { return Rf_allocMatrix(type, nrow, ncol); });
}

// Read-only view of a vector's data with its length cached once. A read at or
// past the end warns, like every positional read of the routines; a read at
// or past the end, or at a negative position, never touches memory outside
// the vector and yields the type's NA instead, as R's own `x[i]` does.
template <typename T>
struct Checked {
  const T* data;
  R_xlen_t size;

  T at(R_xlen_t pos, T na) const {
    if (pos >= size) {
      warn_out_of_bounds(pos, size);
      return na;
    }
    if (pos < 0) return na;
    return data[pos];
  }
};

// A value convertible to an atomic vector, coerced to RTYPE here; anything
// else raises the conversion error. Rcpp's own coercion aborts the process
// instead of throwing when a build leaves NDEBUG undefined, as debug builds
// do, so every conversion of the routines goes through this first. The
// coercion runs under unwind protection: R's warning for a value out of
// range becomes an error under options(warn = 2), and its jump must not skip
// the destructors of the views already held.
template <int RTYPE>
inline SEXP coercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      if (TYPEOF(x) == RTYPE) return x;
      return Rcpp::unwindProtect([&]() { return Rf_coerceVector(x, RTYPE); });
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(RTYPE));
  }
}

// Typed views and scalars by the conversion rules, with the test above.
template <typename View>
inline View as_view(SEXP x) {
  return View(coercible<View::r_type::value>(x));
}

template <typename T>
inline T as_scalar(SEXP x) {
  // the length is tested before the type
  if (Rf_length(x) != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(x));
  return Rcpp::as<T>(coercible<Rcpp::traits::r_sexptype_traits<T>::rtype>(x));
}

inline Checked<int> checked(const Rcpp::IntegerVector& v) {
  return Checked<int>{v.begin(), v.size()};
}
inline Checked<int> checked(const Rcpp::LogicalVector& v) {
  return Checked<int>{v.begin(), v.size()};
}
inline Checked<double> checked(const Rcpp::NumericVector& v) {
  return Checked<double>{v.begin(), v.size()};
}

// An R integer as text for messages, with NA written as R writes it.
inline std::string int_text(int v) { return v == NA_INTEGER ? "NA" : std::to_string(v); }

// Element `pos` of an R list, with the same test; NULL where there is none.
inline SEXP checked_elt(SEXP list, R_xlen_t pos) {
  const R_xlen_t size = Rf_xlength(list);
  if (pos >= size) {
    warn_out_of_bounds(pos, size);
    return R_NilValue;
  }
  if (pos < 0) return R_NilValue;
  return VECTOR_ELT(list, pos);
}

}  // namespace kelpie

#endif
