// Kernel solver: matrix-free conjugate gradients on Z Z' + lambda I over a dgCMatrix viewed in place.
#include "kelpie.h"

#include <algorithm>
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

// Entries per run of columns in apply_gram: the run's column starts (ints) and
// column sums (doubles) then take 192 KB, small enough to stay in cache.
constexpr int kRunEntries = 16384;

// Scratch for apply_gram, sized once per solve.
struct GramScratch {
  std::vector<int> starts;    // column starts counted per entry of a run
  std::vector<double> sums;   // t_j for the columns of a run
  explicit GramScratch(const CscView& Z)
      : starts(static_cast<std::size_t>(std::min(kRunEntries, Z.p[Z.m])) + 1),
        sums(static_cast<std::size_t>(std::min(kRunEntries, Z.m)) + 1) {}
};

// q += Z Z' d. Columns are taken in runs of consecutive columns whose entries
// fit kRunEntries: a run's sums t_j = sum x[e] d[i[e]] are gathered in one
// pass over its entries, then scattered back as x[e] t_j in a second pass
// while the run's indices are still in cache. Each entry finds its column by
// a running count of column starts instead of a loop per column: the columns
// of a membership matrix hold about three entries, and a loop per column
// mispredicts its exit about once per column, which costs more than the
// gathers and scatters themselves. Sums and scatter run in the stored order,
// so q matches the two-pass product Z (Z' d) bit for bit. With unit values
// the multiplications by 1.0 are exact and x is not read.
template <bool Unit>
void apply_gram(const CscView& Z, GramScratch& scratch, const double* d, double* q) {
  const int* p = Z.p;
  const int* rows = Z.i;
  const double* x = Z.x;
  const int m = Z.m;
  int* starts = scratch.starts.data();
  double* sums = scratch.sums.data();
  int j = 0;
  while (j < m) {
    const int base = p[j];
    if (p[j + 1] - base > kRunEntries) {
      // A long column on its own: its loop overhead is spread over many entries.
      const int end = p[j + 1];
      double t = 0.0;
      for (int e = base; e < end; ++e) t += Unit ? d[rows[e]] : x[e] * d[rows[e]];
      for (int e = base; e < end; ++e) q[rows[e]] += Unit ? t : x[e] * t;
      ++j;
      continue;
    }
    // The run is columns j .. last - 1: the most columns, at most kRunEntries
    // of them, whose entries end within kRunEntries of base.
    const int cap = m - j < kRunEntries ? m : j + kRunEntries;
    const int last = static_cast<int>(
        std::upper_bound(p + j + 1, p + cap + 1, kRunEntries,
                         [base](int room, int start) { return room < start - base; }) - p) - 1;
    const int count = p[last] - base;
    // starts[e] counts the columns after j that start at entry base + e, so
    // a running sum of starts gives each entry's column within the run.
    std::fill(starts, starts + count + 1, 0);
    for (int k = j + 1; k < last; ++k) ++starts[p[k] - base];
    std::fill(sums, sums + (last - j), 0.0);
    const int* r = rows + base;
    const double* v = Unit ? nullptr : x + base;
    int c = 0;
    for (int e = 0; e < count; ++e) {
      c += starts[e];
      sums[c] += Unit ? d[r[e]] : v[e] * d[r[e]];
    }
    c = 0;
    for (int e = 0; e < count; ++e) {
      c += starts[e];
      q[r[e]] += Unit ? sums[c] : v[e] * sums[c];
    }
    j = last;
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
  GramScratch scratch(view);
  void (*apply)(const CscView&, GramScratch&, const double*, double*) =
      view.unit ? &apply_gram<true> : &apply_gram<false>;

  double rho = 0.0;
  for (int a = 0; a < n; ++a) rho += r[a] * r[a];
  int k = 0;
  while (k < max_iter) {
    ++k;
    std::fill(q, q + n, 0.0);
    apply(view, scratch, d, q);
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
