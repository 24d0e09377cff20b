// R values at the boundary: argument conversion, bounds-tested views, allocation of results and work arrays, named lists.
#ifndef KELPIEWEIGHTS_R_VALUES_H
#define KELPIEWEIGHTS_R_VALUES_H

#include <Rcpp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

// `x` coerced to the atomic type RTYPE (itself when it has that type already);
// a value that is not atomic raises the conversion error. Rcpp's own coercion
// aborts the process instead of throwing when a build leaves NDEBUG undefined,
// as debug builds do, so every conversion of the routines goes through this
// first. The coercion runs under unwind protection: R's warning for a value
// out of range becomes an error under options(warn = 2), and its jump must not
// skip the destructors of the views already held.
template <int RTYPE>
inline SEXP coerced_or_throw(SEXP x) {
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

// Typed views and scalars of R values, converted through coerced_or_throw.
template <typename View>
inline View as_view(SEXP x) {
  return View(coerced_or_throw<View::r_type::value>(x));
}

template <typename T>
inline T as_scalar(SEXP x) {
  // the length is tested before the type
  if (Rf_length(x) != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(x));
  return Rcpp::as<T>(coerced_or_throw<Rcpp::traits::r_sexptype_traits<T>::rtype>(x));
}

// A flag argument: set when non-zero, R's NA included.
inline bool as_flag(SEXP x) { return as_scalar<int>(x) != 0; }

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

// An argument that R gives as the code of an enum whose codes run from 0 to
// count - 1 (R reads them from the table of codes): the enum's value, or an
// error naming `what` for any other code.
template <typename E>
inline E as_code(SEXP x, int count, const char* what) {
  const int code = as_scalar<int>(x);
  if (code < 0 || code >= count)
    throw std::invalid_argument("Unknown " + std::string(what) + " code " + int_text(code) + ".");
  return static_cast<E>(code);
}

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

// Results are written once into fresh memory, where the first touch of each
// page dominates the cost. Asking for transparent huge pages over the
// memory's whole 2 MB blocks cuts the page faults by a factor of 512. The
// request is only a hint: where the kernel declines it, the pages stay small
// and nothing else changes.
void advise_huge_pages(void* data, std::size_t bytes);

// An integer or double result vector, left unfilled for its routine to write
// in full, over huge pages where the kernel grants them.
SEXP new_result_vector(SEXPTYPE type, R_xlen_t length);

// An integer result matrix, left unfilled for its routine to write in full,
// over huge pages where the kernel grants them.
Rcpp::IntegerMatrix new_result_matrix(int nrow, int ncol);

// An uninitialised work array of trivial values over huge pages, for scratch
// that is written in full before it is read: on a virtual machine the faults
// of fresh 4 KB pages can cost more than the writes themselves.
template <typename T>
inline std::unique_ptr<T[]> new_work_array(std::size_t length) {
  std::unique_ptr<T[]> a(new T[length]);
  advise_huge_pages(a.get(), sizeof(T) * length);
  return a;
}

// Length-one R vectors.
Rcpp::IntegerVector int_scalar(int v);
Rcpp::NumericVector double_scalar(double v);

// A named R list of the given elements, in order: the one shape in which the
// routines hand compound results back. The handles keep every element
// protected until the list holds it.
Rcpp::List named_list(std::initializer_list<std::pair<const char*, Rcpp::RObject>> elements);

}  // namespace kelpie

#endif
