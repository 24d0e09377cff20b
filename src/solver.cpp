// Kernel solver: matrix-free conjugate gradients on Z Z' + lambda I over a dgCMatrix viewed in place.
#include "kelpie.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compressed-sparse-column view of a dgCMatrix. The Rcpp handles keep the
// slots (or their coerced copies) alive; the raw pointers are what the hot
// loops use.
struct CscView {
  Rcpp::IntegerVector dim_slot, i_slot, p_slot;
  Rcpp::NumericVector x_slot;
  int n = 0, m = 0;
  const int* p = nullptr;
  const int* i = nullptr;
  const double* x = nullptr;
  bool unit = false;  // every stored value is exactly 1.0, as in a membership matrix
};

// The class test of a mapped dgCMatrix: the first class name, or a class whose
// definition lists dgCMatrix among the classes it contains. Written here rather
// than taken from Rcpp::S4::is so that an object whose class has no definition
// fails the test instead of raising an R error across the C++ frames.
bool is_dgCMatrix(SEXP obj) {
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

[[noreturn]] void bad_Z(const std::string& what) { throw std::invalid_argument(what); }

// Lays the view over the slots and checks, in one pass over p and i, what the
// loops rely on: a structure that breaks the class invariants is refused here
// rather than read out of bounds in the iteration.
CscView view_dgCMatrix(Rcpp::S4& Z) {
  CscView v;
  v.dim_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("Dim"));
  v.i_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("i"));
  v.p_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("p"));
  v.x_slot = kelpie::as_view<Rcpp::NumericVector>(Z.slot("x"));
  if (!is_dgCMatrix(Z)) {
    throw std::invalid_argument("Need S4 class dgCMatrix for a mapped sparse matrix");
  }
  const kelpie::Checked<int> dim = kelpie::checked(v.dim_slot);
  const kelpie::Checked<int> p = kelpie::checked(v.p_slot);
  const int n = dim.at(0, NA_INTEGER);
  const int m = dim.at(1, NA_INTEGER);
  const int nnz = p.at(m, NA_INTEGER);

  if (dim.size < 2) {
    bad_Z("Slot Dim of Z must hold 2 entries (rows, columns), not " + std::to_string(dim.size) +
          ".");
  }
  if (n < 0 || m < 0) {
    bad_Z("Dimensions of Z must be counts, not " + kelpie::int_text(n) + " x " + kelpie::int_text(m) + ".");
  }
  if (p.size < static_cast<R_xlen_t>(m) + 1) {
    bad_Z("Slot p of Z must hold ncol + 1 = " + std::to_string(static_cast<R_xlen_t>(m) + 1) +
          " entries, not " + std::to_string(p.size) + ".");
  }
  if (p.data[0] != 0) bad_Z("Slot p of Z must start at 0, not " + kelpie::int_text(p.data[0]) + ".");
  for (int j = 0; j < m; ++j) {
    if (p.data[j + 1] < p.data[j]) {
      bad_Z("Slot p of Z must not decrease, but p[" + std::to_string(j + 1) +
            "] = " + kelpie::int_text(p.data[j + 1]) + " follows p[" + std::to_string(j) +
            "] = " + std::to_string(p.data[j]) + ".");
    }
  }
  if (nnz > v.i_slot.size() || nnz > v.x_slot.size()) {
    bad_Z("Slot p of Z ends at " + std::to_string(nnz) + ", past the " +
          std::to_string(v.i_slot.size()) + " entries of slot i or the " +
          std::to_string(v.x_slot.size()) + " of slot x.");
  }
  const int* rows = v.i_slot.begin();
  const double* vals = v.x_slot.begin();
  bool unit = true;
  for (int e = 0; e < nnz; ++e) {
    // One unsigned comparison also refuses negative indices and NA.
    if (static_cast<unsigned>(rows[e]) >= static_cast<unsigned>(n)) {
      bad_Z("Row index " + kelpie::int_text(rows[e]) + " at entry " + std::to_string(e) +
            " of slot i of Z lies outside the " + std::to_string(n) + " rows (0-based).");
    }
    unit &= vals[e] == 1.0;
  }
  v.n = n;
  v.m = m;
  v.p = p.data;
  v.i = rows;
  v.x = vals;
  v.unit = unit;
  return v;
}

// q += Z Z' d in one pass over the stored entries: each column's sum
// t_j = sum x[e] d[i[e]] is scattered back as x[e] t_j while the column's
// indices are still in cache. The scatter meets every row in the same order
// as a separate Z t would, so q matches the two-pass product bit for bit.
// With unit values the multiplications by 1.0 are exact and x is not read,
// which removes two thirds of the memory traffic of a membership matrix.
template <bool Unit>
void apply_gram(const CscView& Z, const double* d, double* q) {
  const int* p = Z.p;
  const int* rows = Z.i;
  const double* x = Z.x;
  const int m = Z.m;
  for (int j = 0; j < m; ++j) {
    const int begin = p[j], end = p[j + 1];
    double t = 0.0;
    for (int e = begin; e < end; ++e) t += Unit ? d[rows[e]] : x[e] * d[rows[e]];
    for (int e = begin; e < end; ++e) q[rows[e]] += Unit ? t : x[e] * t;
  }
}

}  // namespace

Rcpp::NumericVector cg_solve_cpp(Rcpp::S4 Z, Rcpp::NumericVector b, double tol, int max_iter,
                                 double lambda) {
  const CscView view = view_dgCMatrix(Z);
  const int n = view.n;
  if (b.size() != n) {
    throw std::invalid_argument("Length of b (" + std::to_string(b.size()) +
                                ") differs from the number of rows of Z (" +
                                std::to_string(n) + ").");
  }

  // The result doubles as the solution estimate s. All work vectors are
  // allocated once: fresh memory is expensive to touch, and an iteration
  // allocates nothing.
  Rcpp::NumericVector result(kelpie::alloc_vector(REALSXP, n));
  double* s = result.begin();
  std::fill(s, s + n, 0.0);
  std::vector<double> r_buf(b.begin(), b.end()), d_buf(b.begin(), b.end()), q_buf(n);
  double* r = r_buf.data();
  double* d = d_buf.data();
  double* q = q_buf.data();
  void (*apply)(const CscView&, const double*, double*) =
      view.unit ? &apply_gram<true> : &apply_gram<false>;

  double rho = 0.0;
  for (int a = 0; a < n; ++a) rho += r[a] * r[a];
  int k = 0;
  while (k < max_iter) {
    ++k;
    std::fill(q, q + n, 0.0);
    apply(view, d, q);
    double kappa = 0.0;
    if (lambda != 0.0) {
      for (int a = 0; a < n; ++a) {
        q[a] += lambda * d[a];
        kappa += d[a] * q[a];
      }
    } else {
      for (int a = 0; a < n; ++a) kappa += d[a] * q[a];
    }
    if (kappa <= 0.0) break;  // breakdown; a NaN goes on
    const double alpha = rho / kappa;
    double rho_next = 0.0;
    for (int a = 0; a < n; ++a) {
      s[a] += alpha * d[a];
      r[a] -= alpha * q[a];
      rho_next += r[a] * r[a];
    }
    if (std::sqrt(rho_next) < tol) break;  // absolute and strict; NaN never converges
    const double beta = rho_next / rho;
    for (int a = 0; a < n; ++a) d[a] = r[a] + beta * d[a];
    rho = rho_next;
  }

  Rcpp::IntegerVector iters(kelpie::alloc_vector(INTSXP, 1));
  iters[0] = k;
  result.attr("iters") = iters;
  return result;
}
