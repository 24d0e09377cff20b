// Kernel solver: matrix-free conjugate gradients on Z Z' + lambda I, one vector over a dgCMatrix in place, or blocks and shift paths.
#include "kernel_solve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.h"
#include "r_values.h"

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

// Checks, in one pass over p and i, what the loops rely on: a structure that
// breaks the class invariants is refused here rather than read out of bounds
// in the iteration. A view without values (a pattern matrix) is unit.
void check_csc(CscView& v, bool pattern);

// Lays the view over the slots and checks them.
CscView view_dgCMatrix(Rcpp::S4& Z) {
  CscView v;
  v.dim_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("Dim"));
  v.i_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("i"));
  v.p_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("p"));
  v.x_slot = kelpie::as_view<Rcpp::NumericVector>(Z.slot("x"));
  if (!is_dgCMatrix(Z)) {
    throw std::invalid_argument("Need S4 class dgCMatrix for a mapped sparse matrix");
  }
  check_csc(v, false);
  return v;
}

void check_csc(CscView& v, bool pattern) {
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
      bad_Z("Row index " + kelpie::int_text(rows[e]) + " at entry " + std::to_string(e) +
            " of slot i of Z lies outside the " + std::to_string(n) + " rows (0-based).");
    }
    if (!pattern) unit &= vals[e] == 1.0;
  }
  v.n = n;
  v.m = m;
  v.p = p.data;
  v.i = rows;
  v.x = vals;
  v.unit = unit;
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

// ---------------------------------------------------------------------------
// Block and multi-shift solves.

namespace {

// Z laid out by rows for the operator. The columns are split, in their order,
// into groups in which every row has at most one entry: the trees of a
// membership matrix. slot[g * n + a] is the position of row a's entry among
// the columns of group g, or the group's width (a spare position whose sum is
// zeroed) when the row has none. Both halves of Z Z' d are then loops over
// rows: the column sums of a group are private to the group (threads take
// whole groups) and each row's sum is private to the row (threads take whole
// rows), so nothing races. Each column sum still adds its rows in increasing
// order and each row sum its columns in increasing order, which is the order
// of the stored-order two-pass product: the results are those of the serial
// operator, bit for bit, whatever the threads.
//
// Positions take two bytes when no group is wider than 65,535 columns (a
// tree with no more leaves), else four: the operator is bound by how fast it
// streams them.
struct GroupedZ {
  int n = 0;
  int groups = 0;
  std::vector<int> first;                // groups + 1 column starts
  int widest = 0;                        // columns of the widest group
  std::unique_ptr<std::uint16_t[]> slot16;  // groups * n positions, or
  std::unique_ptr<int[]> slot32;            // these when a group is wider
  std::unique_ptr<double[]> value;       // groups * n values, none when unit (0 at spare positions)
  bool unit = true;
};

constexpr int kNarrowWidth = 65535;  // the widest group whose positions, spare included, fit two bytes

template <typename S>
void fill_grouped(const CscView& Z, GroupedZ& out, S* slots) {
  const int n = Z.n;
  for (int h = 0; h < out.groups; ++h) {
    const std::size_t base = static_cast<std::size_t>(h) * n;
    S* slot = slots + base;
    std::fill(slot, slot + n, static_cast<S>(out.first[h + 1] - out.first[h]));
    if (!Z.unit) std::fill(out.value.get() + base, out.value.get() + base + n, 0.0);
    for (int j = out.first[h]; j < out.first[h + 1]; ++j) {
      for (int e = Z.p[j]; e < Z.p[j + 1]; ++e) {
        slot[Z.i[e]] = static_cast<S>(j - out.first[h]);
        if (!Z.unit) out.value[base + Z.i[e]] = Z.x[e];
      }
    }
  }
}

// Builds the layout, or leaves `out.groups` at -1 when Z does not suit it: a
// column whose row indices do not increase (its sum would no longer follow
// the stored order), or groups so sparse that the copy would hold more than
// twice the stored entries.
void build_grouped(const CscView& Z, GroupedZ& out) {
  const int n = Z.n, m = Z.m;
  const std::size_t nnz = static_cast<std::size_t>(Z.p[m]);
  out.groups = -1;
  out.n = n;
  out.unit = Z.unit;
  std::vector<int> last(static_cast<std::size_t>(n), -1);
  std::vector<int> first{0};
  int g = 0;
  for (int j = 0; j < m; ++j) {
    bool clash = false;
    int prev = -1;
    for (int e = Z.p[j]; e < Z.p[j + 1]; ++e) {
      const int a = Z.i[e];
      if (a <= prev) return;
      prev = a;
      clash |= last[a] == g;
    }
    if (clash) {
      ++g;
      first.push_back(j);
    }
    for (int e = Z.p[j]; e < Z.p[j + 1]; ++e) last[Z.i[e]] = g;
  }
  const int groups = m > 0 ? g + 1 : 0;
  first.push_back(m);
  if (static_cast<double>(groups) * n > 2.0 * static_cast<double>(nnz) + n) return;
  std::vector<int>().swap(last);
  int widest = 0;
  for (int h = 0; h < groups; ++h) widest = std::max(widest, first[h + 1] - first[h]);
  out.widest = widest;
  const std::size_t size = static_cast<std::size_t>(groups) * static_cast<std::size_t>(n);
  out.first.swap(first);
  out.groups = groups;
  if (!Z.unit) out.value = kelpie::new_work_array<double>(size);
  if (widest <= kNarrowWidth) {
    out.slot16 = kelpie::new_work_array<std::uint16_t>(size);
    fill_grouped(Z, out, out.slot16.get());
  } else {
    out.slot32 = kelpie::new_work_array<int>(size);
    fill_grouped(Z, out, out.slot32.get());
  }
}

// Column sums held at once (doubles): the sums of a round of groups are
// formed, then read back by every row while they are still in the caches
// (2 MB, within the shared cache), instead of going out to memory and coming
// back by random reads. Smaller rounds fit a core's own cache better but
// start more parallel regions: on two cores, 512 KB rounds ran slower with
// two threads than with one.
constexpr std::size_t kRoundSums = std::size_t(1) << 18;

// Work arrays of the operator, sized once per solve.
struct Operator {
  const CscView* Z = nullptr;
  GroupedZ grouped;
  GramScratch* scratch = nullptr;  // serial fallback, one vector
  std::unique_ptr<double[]> sums;  // grouped: a round's column sums; fallback: one column's
  std::vector<std::size_t> offset; // grouped: start of each group's sums within its round
  int threads = 1;
};

// Q = Z Z' D for a block of w vectors stored row by row (D[a * w + c]),
// over the grouped layout. W is w when known at compile time, else 0. The
// groups go in rounds: the round's column sums on all threads (each takes
// whole groups), then its row sums on all threads (each takes whole rows,
// adding the round's groups in order). Rounds take at least one group per
// thread so that both halves keep every thread busy; how the groups are cut
// into rounds does not change any sum.
template <bool Unit, int W, typename S>
void gram_grouped(Operator& op, int w_run, const S* slots, const double* D, double* Q) {
  const int w = W > 0 ? W : w_run;
  const GroupedZ& L = op.grouped;
  const int n = L.n;
  const int G = L.groups;
  double* sums = op.sums.get();
  std::size_t* offset = op.offset.data();
  const int threads = std::max(op.threads, 1);
  // Each thread takes one run of rows: the row sums read the round's column
  // sums at random, and fewer, longer runs keep those reads in fewer caches.
  const int row_blocks = std::max(1, std::min(threads, n / 256));
  int g0 = 0;
  while (g0 < G) {
    // The round is groups g0 .. g1 - 1: one per thread, then as many as fit.
    int g1 = g0;
    std::size_t used = 0;
    while (g1 < G) {
      const std::size_t need = static_cast<std::size_t>(L.first[g1 + 1] - L.first[g1] + 1) * w;
      if (g1 - g0 >= threads && used + need > kRoundSums) break;
      offset[g1 - g0] = used;
      used += need;
      ++g1;
    }
    kelpie::parallel_blocks(g1 - g0, threads, [&](int b) {
      const int g = g0 + b;
      const std::size_t base = static_cast<std::size_t>(g) * n;
      const S* slot = slots + base;
      const double* val = Unit ? nullptr : L.value.get() + base;
      const int width = L.first[g + 1] - L.first[g];
      double* t = sums + offset[b];
      std::fill(t, t + static_cast<std::size_t>(width) * w, 0.0);
      for (int a = 0; a < n; ++a) {
        double* tj = t + static_cast<std::size_t>(slot[a]) * w;
        const double* da = D + static_cast<std::size_t>(a) * w;
        for (int c = 0; c < w; ++c) tj[c] += Unit ? da[c] : val[a] * da[c];
      }
      // Rows without an entry in the group added into the spare position.
      std::fill(t + static_cast<std::size_t>(width) * w, t + static_cast<std::size_t>(width + 1) * w, 0.0);
    });
    kelpie::parallel_blocks(row_blocks, threads, [&](int b) {
      const int ra = static_cast<int>(static_cast<long long>(n) * b / row_blocks);
      const int rb = static_cast<int>(static_cast<long long>(n) * (b + 1) / row_blocks);
      for (int g = g0; g < g1; ++g) {
        const std::size_t base = static_cast<std::size_t>(g) * n;
        const S* slot = slots + base;
        const double* val = Unit ? nullptr : L.value.get() + base;
        const double* t = sums + offset[g - g0];
        for (int a = ra; a < rb; ++a) {
          const double* tj = t + static_cast<std::size_t>(slot[a]) * w;
          double* qa = Q + static_cast<std::size_t>(a) * w;
          for (int c = 0; c < w; ++c) qa[c] += Unit ? tj[c] : val[a] * tj[c];
        }
      }
    });
    g0 = g1;
  }
}

// The serial fallback for matrices the grouped layout does not suit: one
// vector goes through the run-based operator above; a block sums and
// scatters each column for all its vectors, in the stored order.
template <bool Unit>
void gram_columns(Operator& op, int w, const double* D, double* Q) {
  const CscView& Z = *op.Z;
  if (w == 1) {
    apply_gram<Unit>(Z, *op.scratch, D, Q);
    return;
  }
  double* t = op.sums.get();
  for (int j = 0; j < Z.m; ++j) {
    std::fill(t, t + w, 0.0);
    for (int e = Z.p[j]; e < Z.p[j + 1]; ++e) {
      const double* da = D + static_cast<std::size_t>(Z.i[e]) * w;
      for (int c = 0; c < w; ++c) t[c] += Unit ? da[c] : Z.x[e] * da[c];
    }
    for (int e = Z.p[j]; e < Z.p[j + 1]; ++e) {
      double* qa = Q + static_cast<std::size_t>(Z.i[e]) * w;
      for (int c = 0; c < w; ++c) qa[c] += Unit ? t[c] : Z.x[e] * t[c];
    }
  }
}

// The grouped operator compiled for the block widths met most often.
template <bool Unit, typename S>
void gram_grouped_width(Operator& op, int w, const S* slots, const double* D, double* Q) {
  switch (w) {
    case 1: gram_grouped<Unit, 1>(op, w, slots, D, Q); break;
    case 2: gram_grouped<Unit, 2>(op, w, slots, D, Q); break;
    case 4: gram_grouped<Unit, 4>(op, w, slots, D, Q); break;
    case 8: gram_grouped<Unit, 8>(op, w, slots, D, Q); break;
    default: gram_grouped<Unit, 0>(op, w, slots, D, Q);
  }
}

template <bool Unit>
void gram_grouped_slots(Operator& op, int w, const double* D, double* Q) {
  if (op.grouped.slot16) {
    gram_grouped_width<Unit>(op, w, op.grouped.slot16.get(), D, Q);
  } else {
    gram_grouped_width<Unit>(op, w, op.grouped.slot32.get(), D, Q);
  }
}

// Q = Z Z' D (Q zeroed first) for w vectors stored row by row.
void apply_block(Operator& op, int w, const double* D, double* Q) {
  std::fill(Q, Q + static_cast<std::size_t>(op.Z->n) * w, 0.0);
  const bool unit = op.Z->unit;
  if (op.grouped.groups < 0) {
    if (unit) gram_columns<true>(op, w, D, Q); else gram_columns<false>(op, w, D, Q);
  } else if (unit) {
    gram_grouped_slots<true>(op, w, D, Q);
  } else {
    gram_grouped_slots<false>(op, w, D, Q);
  }
}

// Rows per block of the elementwise updates run on several threads.
constexpr int kUpdateRows = 8192;

// Lays the view of a dgCMatrix or ngCMatrix over the slots.
CscView view_csc(SEXP Zs) {
  if (!Rf_isS4(Zs)) throw std::invalid_argument("Z must be a dgCMatrix or an ngCMatrix.");
  SEXP cls = Rf_getAttrib(Zs, R_ClassSymbol);
  const bool d = TYPEOF(cls) == STRSXP && XLENGTH(cls) == 1 &&
                 std::strcmp(CHAR(STRING_ELT(cls, 0)), "dgCMatrix") == 0;
  const bool pattern = TYPEOF(cls) == STRSXP && XLENGTH(cls) == 1 &&
                       std::strcmp(CHAR(STRING_ELT(cls, 0)), "ngCMatrix") == 0;
  if (!d && !pattern) throw std::invalid_argument("Z must be a dgCMatrix or an ngCMatrix.");
  Rcpp::S4 Z(Zs);
  CscView v;
  v.dim_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("Dim"));
  v.i_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("i"));
  v.p_slot = kelpie::as_view<Rcpp::IntegerVector>(Z.slot("p"));
  if (!pattern) v.x_slot = kelpie::as_view<Rcpp::NumericVector>(Z.slot("x"));
  check_csc(v, pattern);
  return v;
}

struct ShiftState {
  double zeta_prev = 1.0, zeta = 1.0;
  bool active = true;
};

}  // namespace

// Conjugate gradients for k right-hand sides and M increasing shifts. The
// run on the smallest shift is the one-vector iteration, column by column;
// the columns still running share each product with Z Z'. A larger shift
// lambda0 + delta has the same Krylov space, and its residual is a multiple
// zeta of the base run's: from the base run's residual polynomial R_k,
// zeta_k = 1 / R_k(-delta), which the three-term recurrence of R_k gives from
// the base run's alpha and beta alone. The shift's own step is alpha * zeta_{k+1}
// / zeta_k and its direction zeta_{k+1} r + beta_shift p, so each shift costs
// two n-vectors and two vector updates per iteration, no product with Z.
// Large shifts converge first; a shift stops updating once |zeta| |r| meets
// its tolerance (or zeta underflows), and the run goes on while any shift of
// the column is running. Every solution's true residual is formed at the end.
Rcpp::List kernel_solve_cpp(SEXP Zs, Rcpp::NumericMatrix B, Rcpp::NumericVector lambdas,
                            Rcpp::NumericVector tol, int max_iter, int threads) {
  const CscView view = view_csc(Zs);
  const int n = view.n;
  if (B.nrow() != n) {
    throw std::invalid_argument("b has " + std::to_string(B.nrow()) + " rows, Z has " +
                                std::to_string(n) + ".");
  }
  const int k = B.ncol();
  const int M = static_cast<int>(lambdas.size());
  if (M < 1) throw std::invalid_argument("lambda must hold at least one value.");
  for (int i = 0; i < M; ++i) {
    if (!std::isfinite(lambdas[i]) || (i > 0 && lambdas[i] < lambdas[i - 1])) {
      throw std::invalid_argument("lambda must be finite and increasing.");
    }
  }
  if (tol.size() != 1 && tol.size() != k) {
    throw std::invalid_argument("tol must hold 1 or ncol(b) values.");
  }
  const std::size_t nn = static_cast<std::size_t>(n);
  const std::size_t kk = static_cast<std::size_t>(k);

  // Results first: they are R objects, allocated while nothing else is held.
  Rcpp::NumericVector X(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(nn * kk * M)));
  Rcpp::IntegerMatrix iters(kelpie::alloc_matrix(INTSXP, k, M));
  Rcpp::NumericMatrix residual(kelpie::alloc_matrix(REALSXP, k, M));
  Rcpp::LogicalMatrix converged(kelpie::alloc_matrix(LGLSXP, k, M));
  std::fill(X.begin(), X.end(), 0.0);
  std::fill(iters.begin(), iters.end(), 0);
  std::fill(converged.begin(), converged.end(), 0);
  auto sol = [&](int c, int i) { return X.begin() + (static_cast<std::size_t>(i) * kk + c) * nn; };

  Operator op;
  op.Z = &view;
  op.threads = threads;
  GramScratch scratch(view);
  op.scratch = &scratch;
  build_grouped(view, op.grouped);
  if (op.grouped.groups >= 0) {
    const std::size_t widest = static_cast<std::size_t>(op.grouped.widest) + 1;  // spare included
    // The widest block is the k columns, or the residual check's blocks of
    // up to 8 solutions. A round holds one group per thread, then more while
    // they fit kRoundSums. The sums are written before they are read, so the
    // memory is left as it comes.
    const std::size_t wmax = std::max<std::size_t>(kk, std::min<std::size_t>(8, kk * M));
    const std::size_t all = (static_cast<std::size_t>(view.m) + op.grouped.groups) * wmax;
    const std::size_t round = std::max(kRoundSums, static_cast<std::size_t>(threads) * widest * wmax);
    op.sums.reset(new double[std::min(all, round) + 1]);
    op.offset.resize(static_cast<std::size_t>(op.grouped.groups) + 1);
  } else {
    op.sums.reset(new double[std::max<std::size_t>(kk, 8)]);
  }

  const double lambda0 = lambdas[0];
  const double* b = B.begin();
  std::vector<double> R(b, b + nn * kk);              // residual of the base run, column by column
  std::vector<double> D(nn * kk), Q(nn * kk);         // active directions and products, row by row
  std::vector<double> P(nn * kk * (M - 1));           // directions of the other shifts
  std::vector<ShiftState> shift(kk * M);
  std::vector<double> rho(kk, 0.0), alpha_prev(kk, 1.0), beta_prev(kk, 0.0);
  std::vector<int> active(kk);                        // columns still running, in order
  for (int c = 0; c < k; ++c) {
    active[c] = c;
    const double* r = R.data() + c * nn;
    for (int a = 0; a < n; ++a) {
      D[static_cast<std::size_t>(a) * kk + c] = r[a];
      rho[c] += r[a] * r[a];
    }
    for (int i = 1; i < M; ++i) std::copy(r, r + n, P.begin() + ((i - 1) * kk + c) * nn);
  }
  auto tol_of = [&](int c) { return tol.size() == 1 ? tol[0] : tol[c]; };
  auto pdir = [&](int c, int i) { return P.data() + ((i - 1) * kk + c) * nn; };

  int w = k;
  std::vector<double> kappa(kk), rho_next(kk), alpha(kk);
  std::vector<char> stop(kk);
  int it = 0;
  auto last_check = std::chrono::steady_clock::now();
  while (it < max_iter && w > 0) {
    ++it;
    apply_block(op, w, D.data(), Q.data());
    std::fill(kappa.begin(), kappa.begin() + w, 0.0);
    if (lambda0 != 0.0) {
      for (int a = 0; a < n; ++a) {
        double* qa = Q.data() + static_cast<std::size_t>(a) * w;
        const double* da = D.data() + static_cast<std::size_t>(a) * w;
        for (int s = 0; s < w; ++s) {
          qa[s] += lambda0 * da[s];
          kappa[s] += da[s] * qa[s];
        }
      }
    } else {
      for (int a = 0; a < n; ++a) {
        const double* qa = Q.data() + static_cast<std::size_t>(a) * w;
        const double* da = D.data() + static_cast<std::size_t>(a) * w;
        for (int s = 0; s < w; ++s) kappa[s] += da[s] * qa[s];
      }
    }
    for (int s = 0; s < w; ++s) {
      const int c = active[s];
      stop[s] = kappa[s] <= 0.0;  // breakdown; a NaN goes on
      if (stop[s]) {
        for (int i = 0; i < M; ++i) {
          if (shift[c * M + i].active) iters(c, i) = it;
          shift[c * M + i].active = false;
        }
      }
      alpha[s] = rho[c] / kappa[s];
      rho_next[s] = 0.0;
    }
    // The base run's update, every column's sum in row order. The dot
    // products stay serial and in row order: that is the one-vector solver's
    // arithmetic, so a column of a block, at any thread count, gives its
    // result bit for bit; they cost a few passes over n-vectors against the
    // operator's passes over all stored entries.
    for (int s = 0; s < w; ++s) {
      if (stop[s]) continue;
      const int c = active[s];
      double* x = shift[c * M].active ? sol(c, 0) : nullptr;
      double* r = R.data() + c * nn;
      const double al = alpha[s];
      double acc = 0.0;
      if (x != nullptr) {
        for (int a = 0; a < n; ++a) {
          x[a] += al * D[static_cast<std::size_t>(a) * w + s];
          r[a] -= al * Q[static_cast<std::size_t>(a) * w + s];
          acc += r[a] * r[a];
        }
      } else {
        for (int a = 0; a < n; ++a) {
          r[a] -= al * Q[static_cast<std::size_t>(a) * w + s];
          acc += r[a] * r[a];
        }
      }
      rho_next[s] = acc;
    }
    // The other shifts follow from the base run by scalar recurrences.
    for (int s = 0; s < w; ++s) {
      if (stop[s]) continue;
      const int c = active[s];
      const double rn = std::sqrt(rho_next[s]);
      const double beta = rho_next[s] / rho[c];
      if (shift[c * M].active && rn < tol_of(c)) {  // absolute and strict; NaN never converges
        shift[c * M].active = false;
        iters(c, 0) = it;
        converged(c, 0) = 1;
      }
      for (int i = 1; i < M; ++i) {
        ShiftState& sh = shift[c * M + i];
        if (!sh.active) continue;
        const double delta = lambdas[i] - lambda0;
        const double denom = alpha_prev[c] * (1.0 + alpha[s] * delta) * sh.zeta_prev +
                             alpha[s] * beta_prev[c] * (sh.zeta_prev - sh.zeta);
        const double zeta_next = sh.zeta * sh.zeta_prev * alpha_prev[c] / denom;
        const double ratio = zeta_next / sh.zeta;
        const double al = alpha[s] * ratio;
        const bool done = std::fabs(zeta_next) * rn < tol_of(c);
        const bool lost = !std::isfinite(ratio) || zeta_next == 0.0;
        const double be = ratio * ratio * beta;
        double* x = sol(c, i);
        double* p = pdir(c, i);
        const double* r = R.data() + c * nn;
        const int blocks = (n + kUpdateRows - 1) / kUpdateRows;
        kelpie::parallel_blocks(blocks, threads, [&](int blk) {
          const int a0 = blk * kUpdateRows, a1 = std::min(n, a0 + kUpdateRows);
          if (lost) return;
          if (done) {
            for (int a = a0; a < a1; ++a) x[a] += al * p[a];
          } else {
            for (int a = a0; a < a1; ++a) {
              x[a] += al * p[a];
              p[a] = zeta_next * r[a] + be * p[a];
            }
          }
        });
        if (done || lost) {
          sh.active = false;
          iters(c, i) = it;
          converged(c, i) = done;
        } else {
          sh.zeta_prev = sh.zeta;
          sh.zeta = zeta_next;
        }
      }
      bool any = false;
      for (int i = 0; i < M; ++i) any |= shift[c * M + i].active;
      if (!any) {
        stop[s] = 1;
        continue;
      }
      for (int a = 0; a < n; ++a) {
        double& da = D[static_cast<std::size_t>(a) * w + s];
        da = R[c * nn + a] + beta * da;
      }
      rho[c] = rho_next[s];
      alpha_prev[c] = alpha[s];
      beta_prev[c] = beta;
    }
    // Columns that stopped leave the block.
    int w_next = 0;
    for (int s = 0; s < w; ++s) w_next += !stop[s];
    if (w_next < w) {
      for (int a = 0; a < n; ++a) {
        const double* from = D.data() + static_cast<std::size_t>(a) * w;
        double* to = D.data() + static_cast<std::size_t>(a) * w_next;
        int t = 0;
        for (int s = 0; s < w; ++s) if (!stop[s]) to[t++] = from[s];
      }
      int t = 0;
      for (int s = 0; s < w; ++s) if (!stop[s]) active[t++] = active[s];
      w = w_next;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check > std::chrono::milliseconds(100)) {
      kelpie::check_interrupt();
      last_check = now;
    }
  }
  for (int s = 0; s < w; ++s) {
    const int c = active[s];
    for (int i = 0; i < M; ++i) if (shift[c * M + i].active) iters(c, i) = it;
  }

  // The true residual b - (Z Z' + lambda I) x of every solution, a block of
  // solutions at a time.
  const int total = k * M;
  const int width = std::min(total, 8);
  if (static_cast<std::size_t>(width) > kk) {
    D.resize(nn * width);
    Q.resize(nn * width);
  }
  for (int j0 = 0; j0 < total; j0 += width) {
    const int wj = std::min(width, total - j0);
    for (int s = 0; s < wj; ++s) {
      const double* x = sol((j0 + s) % k, (j0 + s) / k);
      for (int a = 0; a < n; ++a) D[static_cast<std::size_t>(a) * wj + s] = x[a];
    }
    apply_block(op, wj, D.data(), Q.data());
    for (int s = 0; s < wj; ++s) {
      const int c = (j0 + s) % k, i = (j0 + s) / k;
      const double* x = sol(c, i);
      const double* bc = b + c * nn;
      const double lam = lambdas[i];
      double acc = 0.0;
      for (int a = 0; a < n; ++a) {
        const double e = bc[a] - (Q[static_cast<std::size_t>(a) * wj + s] + lam * x[a]);
        acc += e * e;
      }
      residual(c, i) = std::sqrt(acc);
      if (!converged(c, i) && residual(c, i) <= tol_of(c)) converged(c, i) = 1;
    }
    kelpie::check_interrupt();
  }

  Rcpp::IntegerVector dim(kelpie::alloc_vector(INTSXP, 3));
  dim[0] = n;
  dim[1] = k;
  dim[2] = M;
  X.attr("dim") = dim;
  Rcpp::List out(kelpie::alloc_vector(VECSXP, 4));
  out[0] = X;
  out[1] = iters;
  out[2] = residual;
  out[3] = converged;
  Rcpp::CharacterVector names(kelpie::alloc_vector(STRSXP, 4));
  names[0] = "x";
  names[1] = "iters";
  names[2] = "residual";
  names[3] = "converged";
  out.attr("names") = names;
  return out;
}
