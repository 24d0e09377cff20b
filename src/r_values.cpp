// R values at the boundary: the bounds warning, result allocation over huge pages, scalars and named lists.
#include "r_values.h"

#include <cstdio>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kelpie {

namespace {

SEXP do_warn(void* text) {
  Rf_warning("%s", static_cast<const char*>(text));
  return R_NilValue;
}

}  // namespace

void warn_out_of_bounds(R_xlen_t pos, R_xlen_t size) {
  // The text is formatted into a fixed buffer before R is called: a jump out
  // of Rf_warning must leave no heap string behind, and "%s" keeps the text
  // from being read as a format.
  char buf[256];
  std::snprintf(buf, sizeof buf, "subscript out of bounds (index %lld >= vector size %lld)",
                static_cast<long long>(pos), static_cast<long long>(size));
  Rcpp::unwindProtect(&do_warn, buf);
}

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

SEXP new_result_vector(SEXPTYPE type, R_xlen_t length) {
  SEXP v = alloc_vector(type, length);
  if (type == INTSXP) {
    advise_huge_pages(INTEGER(v), sizeof(int) * static_cast<std::size_t>(length));
  } else if (type == REALSXP) {
    advise_huge_pages(REAL(v), sizeof(double) * static_cast<std::size_t>(length));
  }
  return v;
}

Rcpp::IntegerMatrix new_result_matrix(int nrow, int ncol) {
  Rcpp::IntegerMatrix result(alloc_matrix(INTSXP, nrow, ncol));
  advise_huge_pages(result.begin(), sizeof(int) * static_cast<std::size_t>(result.size()));
  return result;
}

Rcpp::IntegerVector int_scalar(int v) {
  Rcpp::IntegerVector out(alloc_vector(INTSXP, 1));
  out[0] = v;
  return out;
}

Rcpp::NumericVector double_scalar(double v) {
  Rcpp::NumericVector out(alloc_vector(REALSXP, 1));
  out[0] = v;
  return out;
}

Rcpp::List named_list(std::initializer_list<std::pair<const char*, Rcpp::RObject>> elements) {
  const R_xlen_t n = static_cast<R_xlen_t>(elements.size());
  Rcpp::List out(alloc_vector(VECSXP, n));
  Rcpp::CharacterVector names(alloc_vector(STRSXP, n));
  R_xlen_t k = 0;
  for (const auto& e : elements) {
    SET_VECTOR_ELT(out, k, e.second);
    SEXP name = Rcpp::unwindProtect([&]() { return Rf_mkChar(e.first); });
    SET_STRING_ELT(names, k, name);
    ++k;
  }
  Rcpp::unwindProtect([&]() {
    Rf_setAttrib(out, R_NamesSymbol, names);
    return R_NilValue;
  });
  return out;
}

}  // namespace kelpie
