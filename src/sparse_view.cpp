// The sparse matrix view: class rules, slot reads and the one-pass structure check.
#include "sparse_view.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "r_values.h"

namespace kelpie {

namespace {

// The class test of the subclass rule: the first class name, or a class whose
// definition lists dgCMatrix among the classes it contains. Written here rather
// than taken from Rcpp::S4::is so that an object whose class has no definition
// fails the test instead of raising an R error across the C++ frames.
bool is_dgCMatrix_or_subclass(SEXP obj) {
  SEXP cls = Rf_getAttrib(obj, R_ClassSymbol);
  if (TYPEOF(cls) != STRSXP || XLENGTH(cls) < 1) return false;
  const char* name = CHAR(STRING_ELT(cls, 0));
  if (std::strcmp(name, "dgCMatrix") == 0) return true;
  // The look-up evaluates R code, which can jump (an interrupt, an error).
  SEXP def = PROTECT(Rcpp::unwindProtect([&]() { return R_getClassDef(name); }));
  bool found = false;
  SEXP contains_sym = Rf_install("contains");
  if (def != R_NilValue && R_has_slot(def, contains_sym)) {
    SEXP names = Rf_getAttrib(R_do_slot(def, contains_sym), R_NamesSymbol);
    if (TYPEOF(names) == STRSXP) {
      for (R_xlen_t k = 0; k < XLENGTH(names) && !found; ++k) {
        found = std::strcmp(CHAR(STRING_ELT(names, k)), "dgCMatrix") == 0;
      }
    }
  }
  UNPROTECT(1);
  return found;
}

// Whether the object's class attribute is exactly the one name.
bool has_exact_class(SEXP obj, const char* name) {
  SEXP cls = Rf_getAttrib(obj, R_ClassSymbol);
  return TYPEOF(cls) == STRSXP && XLENGTH(cls) == 1 && std::strcmp(CHAR(STRING_ELT(cls, 0)), name) == 0;
}

[[noreturn]] void bad_Z(const std::string& what) { throw std::invalid_argument(what); }

// Checks, in one pass over p and i, what the loops rely on. A view without
// values (a pattern matrix) is unit.
void check_columns(SparseView& v, bool pattern) {
  const Checked<int> dim = checked(v.dim_slot);
  const Checked<int> p = checked(v.p_slot);
  const int n = dim.at(0, NA_INTEGER);
  const int m = dim.at(1, NA_INTEGER);
  const int nnz = p.at(m, NA_INTEGER);

  if (dim.size < 2) {
    bad_Z("Slot Dim of Z must hold 2 entries (rows, columns), not " + std::to_string(dim.size) +
          ".");
  }
  if (n < 0 || m < 0) {
    bad_Z("Dimensions of Z must be counts, not " + int_text(n) + " x " + int_text(m) + ".");
  }
  if (p.size < static_cast<R_xlen_t>(m) + 1) {
    bad_Z("Slot p of Z must hold ncol + 1 = " + std::to_string(static_cast<R_xlen_t>(m) + 1) +
          " entries, not " + std::to_string(p.size) + ".");
  }
  if (p.data[0] != 0) bad_Z("Slot p of Z must start at 0, not " + int_text(p.data[0]) + ".");
  for (int j = 0; j < m; ++j) {
    if (p.data[j + 1] < p.data[j]) {
      bad_Z("Slot p of Z must not decrease, but p[" + std::to_string(j + 1) +
            "] = " + int_text(p.data[j + 1]) + " follows p[" + std::to_string(j) +
            "] = " + std::to_string(p.data[j]) + ".");
    }
  }
  if (pattern ? nnz > v.i_slot.size() : nnz > v.i_slot.size() || nnz > v.x_slot.size()) {
    if (pattern) {
      bad_Z("Slot p of Z ends at " + std::to_string(nnz) + ", past the " +
            std::to_string(v.i_slot.size()) + " entries of slot i.");
    }
    bad_Z("Slot p of Z ends at " + std::to_string(nnz) + ", past the " +
          std::to_string(v.i_slot.size()) + " entries of slot i or the " +
          std::to_string(v.x_slot.size()) + " of slot x.");
  }
  const int* rows = v.i_slot.begin();
  const double* vals = pattern ? nullptr : v.x_slot.begin();
  bool unit = true;
  for (int e = 0; e < nnz; ++e) {
    // One unsigned comparison also refuses negative indices and NA.
    if (static_cast<unsigned>(rows[e]) >= static_cast<unsigned>(n)) {
      bad_Z("Row index " + int_text(rows[e]) + " at entry " + std::to_string(e) +
            " of slot i of Z lies outside the " + std::to_string(n) + " rows (0-based).");
    }
    if (!pattern) unit &= vals[e] == 1.0;
  }
  v.columns.n = n;
  v.columns.m = m;
  v.columns.p = ColumnStarts(p.data, m);
  v.columns.i = rows;
  v.columns.x = vals;
  v.columns.unit = unit;
}

}  // namespace

std::string read_column_starts(SEXP starts, std::int64_t columns, std::int64_t entries,
                               ColumnStarts& out) {
  if (TYPEOF(starts) != INTSXP && TYPEOF(starts) != REALSXP) return " are not numbers";
  if (columns < 0) return " are empty";
  const R_xlen_t len = XLENGTH(starts);
  if (len != columns + 1)
    return " hold " + std::to_string(static_cast<long long>(len)) + " values for " +
           std::to_string(static_cast<long long>(columns)) + " columns";
  if (TYPEOF(starts) == INTSXP) {
    const int* s = INTEGER(starts);
    if (s[0] != 0 || s[columns] != entries) return " do not run from 0 to the entry count";
    for (std::int64_t c = 0; c < columns; ++c)
      if (s[c + 1] < s[c])
        return " decrease at column " + std::to_string(static_cast<long long>(c + 1));
    out = ColumnStarts(s, columns);
    return "";
  }
  const double* s = REAL(starts);
  // Whole numbers in [0, entries], so that the casts to 64 bits are exact;
  // the test is written so that NaN fails it.
  for (std::int64_t c = 0; c <= columns; ++c)
    if (!(s[c] >= 0.0 && s[c] <= static_cast<double>(entries) && s[c] == std::floor(s[c])))
      return " hold a value that is not an entry position";
  if (s[0] != 0.0 || static_cast<std::int64_t>(s[columns]) != entries)
    return " do not run from 0 to the entry count";
  for (std::int64_t c = 0; c < columns; ++c)
    if (s[c + 1] < s[c])
      return " decrease at column " + std::to_string(static_cast<long long>(c + 1));
  out = ColumnStarts(s, columns);
  return "";
}

SparseView sparse_view(SEXP Zs, SparseClassRule rule) {
  bool pattern = false;
  if (rule == SparseClassRule::kDgOrNgCMatrix) {
    const char* refused = "Z must be a dgCMatrix or an ngCMatrix.";
    if (!Rf_isS4(Zs)) throw std::invalid_argument(refused);
    pattern = has_exact_class(Zs, "ngCMatrix");
    if (!pattern && !has_exact_class(Zs, "dgCMatrix")) throw std::invalid_argument(refused);
  }
  Rcpp::S4 Z(Zs);
  SparseView v;
  v.dim_slot = as_view<Rcpp::IntegerVector>(Z.slot("Dim"));
  v.i_slot = as_view<Rcpp::IntegerVector>(Z.slot("i"));
  v.p_slot = as_view<Rcpp::IntegerVector>(Z.slot("p"));
  if (!pattern) v.x_slot = as_view<Rcpp::NumericVector>(Z.slot("x"));
  if (rule == SparseClassRule::kDgCMatrixOrSubclass && !is_dgCMatrix_or_subclass(Zs)) {
    throw std::invalid_argument("Need S4 class dgCMatrix for a mapped sparse matrix");
  }
  check_columns(v, pattern);
  return v;
}

}  // namespace kelpie
