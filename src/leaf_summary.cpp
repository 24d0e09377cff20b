// Leaf summaries: ladders and per-leaf sums built in one pass over Z, and weighted means, quantiles, distribution functions and pooled errors that read each leaf of a query row once.
#include "leaf_summary.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_view.h"
#include "forest_support.h"
#include "parallel.h"
#include "r_values.h"

namespace {

using kelpie::Fault;
using kelpie::SupportInput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cumulative weight within this share of the row's total of p x total
// counts as reaching p (see ?forest_quantiles): the weights are sums of
// fractions, so a cumulative weight that equals p exactly may be computed a
// rounding error below it.
constexpr double kReachTolerance = 1e-10;

// A leaf's weight past what an int holds (in-bag counts are the user's).
constexpr int kWeightTooLarge = 100;
// A tree's leaves counting more entries than the tree counts rows, which
// only a row in two of its leaves gives: its ladders would not fit its room.
constexpr int kRoomExceeded = 101;

void report_summary_fault(const Fault& f) {
  if (f.kind == kWeightTooLarge)
    throw std::invalid_argument("The in-bag counts of leaf " + std::to_string(f.column + 1) +
                                " sum past " + std::to_string(INT_MAX) + ".");
  if (f.kind == kRoomExceeded)
    throw std::invalid_argument("The leaves of tree " + std::to_string(f.tree + 1) +
                                " hold more entries than the tree has rows: the kernel's "
                                "membership matrix was altered.");
  kelpie::report_kernel_fault(f);
}

// Which entries of a leaf a summary counts, and with which weight, from one
// tree's in-bag counts (null without them).
struct Counted {
  const int* counts;
  bool out_of_bag;
  int operator()(int j) const {
    if (out_of_bag) return counts[j] == 0;
    return counts ? counts[j] : 1;
  }
};

// The summary's parts as the queries read them, checked against the kernel:
// per leaf its weight, m sums and, for summaries of weighted entries, m
// means (NaN for a leaf without weight), leaf by leaf; the ladders, with
// each step's rank and cumulative weight side by side, so that a leaf's
// steps take one cache line or a few.
struct SummaryView {
  int L = 0, m = 0;
  const int* weight = nullptr;
  const double* sums = nullptr;
  const double* mean = nullptr;
  const double* start = nullptr;  // L + 1 ladder starts, in steps
  const int* steps = nullptr;     // rank, cumulative weight; rank, ...
  std::int64_t begin(int c) const { return static_cast<std::int64_t>(start[c]); }
  std::int64_t end(int c) const { return static_cast<std::int64_t>(start[c + 1]); }
  int rank(std::int64_t p) const { return steps[2 * p]; }
  int cum(std::int64_t p) const { return steps[2 * p + 1]; }
};

enum class Needs { kMeans, kLadders };

SummaryView check_summary(const Rcpp::List& s, int L, Needs needs) {
  SEXP names = Rf_getAttrib(s, R_NamesSymbol);
  auto part = [&](const char* name) -> SEXP {
    for (R_xlen_t k = 0; k < s.size(); ++k)
      if (TYPEOF(names) == STRSXP && std::string(CHAR(STRING_ELT(names, k))) == name) return s[k];
    throw std::invalid_argument(std::string("The summary has no part `") + name +
                                "`: it was altered.");
  };
  auto bad = [](const std::string& what) {
    throw std::invalid_argument("The summary's " + what + ": it was altered.");
  };
  SummaryView v;
  v.L = L;
  SEXP weight = part("weight"), sums = part("sums");
  if (TYPEOF(weight) != INTSXP || XLENGTH(weight) != L) bad("leaf weights do not match the kernel");
  if (TYPEOF(sums) != REALSXP || (L > 0 && XLENGTH(sums) % L != 0) || (L == 0 && XLENGTH(sums)))
    bad("leaf sums do not match the kernel");
  v.weight = INTEGER(weight);
  for (int c = 0; c < L; ++c)
    if (v.weight[c] < 0) bad("leaf weights hold a negative value");
  v.sums = REAL(sums);
  v.m = L > 0 ? static_cast<int>(XLENGTH(sums) / L) : 0;
  if (needs == Needs::kMeans) {
    SEXP mean = part("mean");
    if (TYPEOF(mean) != REALSXP || XLENGTH(mean) != XLENGTH(sums)) bad("leaf means do not match its sums");
    v.mean = REAL(mean);
    return v;
  }
  SEXP start = part("start"), steps = part("steps");
  if (TYPEOF(start) != REALSXP || XLENGTH(start) != static_cast<R_xlen_t>(L) + 1)
    bad("ladder starts do not match the kernel");
  if (TYPEOF(steps) != INTSXP || XLENGTH(steps) % 2 != 0) bad("ladder is not pairs of integers");
  v.start = REAL(start);
  v.steps = INTEGER(steps);
  if (v.start[0] != 0 || v.start[L] != static_cast<double>(XLENGTH(steps) / 2)) bad("ladder starts");
  for (int c = 0; c < L; ++c) {
    if (!(v.start[c + 1] >= v.start[c])) bad("ladder starts decrease");
    // the last step of a leaf holds its whole weight, which the queries
    // divide by
    const bool empty = v.start[c + 1] == v.start[c];
    if (empty != (v.weight[c] == 0) || (!empty && v.cum(v.end(c) - 1) != v.weight[c]))
      bad("ladder does not match the leaf weights");
  }
  return v;
}

// Whether entry k of column c holds a training row; else the fault, in f.
inline bool row_in_range(int j, int n_train, int c, std::int64_t k, Fault& f) {
  if (static_cast<std::uint32_t>(j) < static_cast<std::uint32_t>(n_train)) return true;
  f.kind = kelpie::kRowOutOfRange;
  f.column = c;
  f.entry = k;
  f.row = j;
  return false;
}

// Active part of one leaf's ladder during a search: the steps [a, b) whose
// ranks lie inside the search window, the leaf's share below them, the
// share of one unit of its weight (1 / its weight, or 1 for counts) and its
// weight.
struct Active {
  std::int64_t a, b;
  double below, unit;
  int total;
};

// The ladders of a query row's leaves as the searches start them: their
// number, their steps, and the window of ranks that holds every step.
struct Ladders {
  int n = 0, lo = INT_MAX, hi = -1;
  std::int64_t steps = 0;
};

// The first position in [a, b) whose rank exceeds r (b when none).
inline std::int64_t past(const SummaryView& s, std::int64_t a, std::int64_t b, int r) {
  while (a < b) {
    const std::int64_t mid = a + (b - a) / 2;
    if (s.rank(mid) <= r) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a;
}

// The leaves of cols (T of them, kSubStride apart; negative for none) with
// their ladders, read once: each leaf's start is asked for eight trees ahead
// and its steps four trees ahead, as the data alone say where they lie. A
// leaf without weight (an error summary's leaf without out-of-bag rows;
// other summaries' such leaves are unmatched columns already) adds nothing.
template <bool whole>
Ladders activate(const SummaryView& s, const int* cols, int T, Active* act) {
  Ladders l;
  auto col = [&](int t) { return cols[static_cast<std::int64_t>(t) * kelpie::kSubStride]; };
  for (int t = 0; t < T; ++t) {
    if (t + 8 < T && col(t + 8) >= 0) kelpie::prefetch(s.start + col(t + 8));
    if (t + 4 < T && col(t + 4) >= 0) kelpie::prefetch(s.steps + 2 * s.begin(col(t + 4)));
    const int c = col(t);
    if (c < 0) continue;
    const std::int64_t a = s.begin(c), b = s.end(c);
    if (a == b) continue;
    const int total = s.cum(b - 1);
    act[l.n++] = Active{a, b, 0.0, whole ? 1.0 : 1.0 / total, total};
    l.steps += b - a;
    l.lo = std::min(l.lo, s.rank(a));
    l.hi = std::max(l.hi, s.rank(b - 1));
  }
  return l;
}

// The smallest rank r at which the leaves' shares up to r, sum_t cum_t(r) x
// unit_t, reach `target`: a bisection on ranks whose window holds every step
// that can still move the sum, so that a leaf leaves the search as soon as
// its ladder lies outside the window, and the window shrinks to the ranks of
// the steps left. `act` is the activated ladders (changed); -1 when none.
int first_reaching(const SummaryView& s, Ladders l, Active* act, std::int64_t* pos,
                   double target, double base = 0) {
  if (l.n == 0) return -1;
  int n = l.n, lo = l.lo, hi = l.hi;
  // base: the share of the leaves that left the search
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    double acc = base;
    for (int k = 0; k < n; ++k) {
      const Active& e = act[k];
      const std::int64_t p = past(s, e.a, e.b, mid);
      pos[k] = p;
      acc += p > e.a ? s.cum(p - 1) * e.unit : e.below;
    }
    const bool reached = acc >= target;
    if (reached) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
    int kept = 0, next_lo = INT_MAX, next_hi = -1;
    for (int k = 0; k < n; ++k) {
      Active e = act[k];
      if (reached) {
        e.b = pos[k];
      } else {
        if (pos[k] > e.a) e.below = s.cum(pos[k] - 1) * e.unit;
        e.a = pos[k];
      }
      if (e.a == e.b) {
        base += e.below;
        continue;
      }
      next_lo = std::min(next_lo, s.rank(e.a));
      next_hi = std::max(next_hi, s.rank(e.b - 1));
      act[kept++] = e;
    }
    n = kept;
    if (n == 0) break;
    lo = std::max(lo, next_lo);
    hi = std::min(hi, next_hi);
  }
  return lo;
}

// Sorts a[0 .. n) by their non-negative rank, least significant byte first,
// as many bytes as `top` (the largest rank) has; the sorted items end in a or
// in tmp, whichever is returned. Stable, and a few passes of n moves each,
// where a comparison sort of a few hundred items pays for every mispredicted
// branch.
template <class T>
T* radix_by_rank(T* a, T* tmp, int n, std::uint32_t top) {
  for (int shift = 0; shift < 32 && (top >> shift) != 0; shift += 8) {
    std::uint32_t count[257] = {0};
    for (int q = 0; q < n; ++q) ++count[((static_cast<std::uint32_t>(a[q].rank) >> shift) & 0xffu) + 1];
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (int q = 0; q < n; ++q) tmp[count[(static_cast<std::uint32_t>(a[q].rank) >> shift) & 0xffu]++] = a[q];
    std::swap(a, tmp);
  }
  return a;
}

// The first position in [a, b) whose rank is at least r (b when none).
inline std::int64_t first_at(const SummaryView& s, std::int64_t a, std::int64_t b, int r) {
  return past(s, a, b, r - 1);
}

// Narrows the activated ladders (copied from `init` into `act`) to the
// window of ranks that must hold the first rank whose share reaches the
// probability `level`: from the smallest to the largest of the leaves' own
// quantiles at that level (each leaf's own target in its units, so that the
// leaves' shares sum to at least the row's target at the largest and stay
// below it before the smallest). The leaves without steps in the window
// leave at once; their shares below it go into `base`.
Ladders bracket(const SummaryView& s, const Ladders& l, const Active* init, Active* act,
                double level, double shift, bool whole, double& base) {
  Ladders w;
  w.lo = INT_MAX;
  w.hi = -1;
  for (int q = 0; q < l.n; ++q) {
    const Active& e = init[q];
    const double own = whole ? std::ceil(level * e.total) : (level - shift) * e.total;
    std::int64_t a = e.a, b = e.b;
    while (a < b) {  // the first step whose cumulative weight reaches `own`
      const std::int64_t mid = a + (b - a) / 2;
      if (s.cum(mid) < own) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    const int r = s.rank(std::min(a, e.b - 1));
    w.lo = std::min(w.lo, r);
    w.hi = std::max(w.hi, r);
  }
  base = 0;
  for (int q = 0; q < l.n; ++q) {
    Active e = init[q];
    const std::int64_t a = first_at(s, e.a, e.b, w.lo);
    const std::int64_t b = past(s, a, e.b, w.hi);
    e.below = a > e.a ? s.cum(a - 1) * e.unit : 0.0;
    e.a = a;
    e.b = b;
    if (a == b) {
      base += e.below;
      continue;
    }
    act[w.n++] = e;
  }
  if (w.n == 0) w.hi = w.lo;  // no step inside: the window's lowest rank
  return w;
}

// A query row's ladders of few steps each merged into one: their steps
// sorted by rank (equal ranks one step), each with the cumulative share up
// to it. One sort answers every probability, where a search per probability
// would pass over most leaves a dozen times. The sort is by the bytes of the
// rank, least significant first, as many as the largest rank has: a few
// hundred steps sort so in a few passes of a few hundred moves each.
class MergedLadder {
 public:
  // Ladders of at most this many steps per leaf on average are merged.
  static constexpr int kMaxMeanSteps = 8;

  void reserve(std::int64_t steps) {
    a_.resize(static_cast<std::size_t>(steps));
    b_.resize(a_.size());
  }

  bool fits(const Ladders& l) const { return l.steps <= static_cast<std::int64_t>(a_.size()); }

  void merge(const SummaryView& s, const Active* act, const Ladders& l) {
    int k = 0;
    for (int q = 0; q < l.n; ++q) {
      int before = 0;
      for (std::int64_t p = act[q].a; p < act[q].b; ++p) {
        a_[k++] = Step{(s.cum(p) - before) * act[q].unit, static_cast<std::uint32_t>(s.rank(p))};
        before = s.cum(p);
      }
    }
    Step* from = radix_by_rank(a_.data(), b_.data(), k, static_cast<std::uint32_t>(l.hi));
    // merged in place: equal ranks are adjacent
    n_ = 0;
    double acc = 0;
    for (int q = 0; q < k; ++q) {
      acc += from[q].share;
      if (n_ > 0 && from[n_ - 1].rank == from[q].rank) {
        from[n_ - 1].share = acc;
      } else {
        from[n_++] = Step{acc, from[q].rank};
      }
    }
    merged_ = from;
  }

  // The first rank whose cumulative share reaches `target` (the last when
  // none does).
  int reach(double target) const {
    const Step* at = std::lower_bound(merged_, merged_ + n_, target,
                                      [](const Step& x, double v) { return x.share < v; });
    return static_cast<int>(at < merged_ + n_ ? at->rank : merged_[n_ - 1].rank);
  }

 private:
  struct Step {
    double share;  // a step's share; once merged, the cumulative share
    std::uint32_t rank;
  };
  std::vector<Step> a_, b_;
  const Step* merged_ = nullptr;
  int n_ = 0;
};

}  // namespace

namespace {

// A tree's ladders and sums are built one of two ways, with the same result
// bit for bit. Leaf by leaf: each leaf's counted entries are read in Z's
// order, each a read of its row's count, values and rank at a place the data
// alone give, gathered and sorted by rank. Row by row: one pass over the
// tree's columns notes each row's leaf (one write per entry at such a place),
// then one pass over the rows in increasing order reads their counts, values
// and ranks in turn and hands each counted row to its leaf, whose sums and
// entries so grow in Z's order (a leaf's rows increase, as forest_kernel()
// lays them out); each leaf's entries are then sorted as before. The second
// reads every training row whatever the tree counts, and pays where a tree
// counts most rows: the out-of-bag entries of forests grown on samples, whose
// leaves hold hundreds. A tree whose columns are not laid out so (rows out of
// range, not increasing, or in two leaves) is read leaf by leaf.

// Row by row builds a tree that counts at least `ladder_rows_from` of the
// training rows (see kLadderRowsFrom): both ways read each entry's row once
// (its count, or its leaf), and the pass over the rows costs a stream of
// every row against two reads per counted entry, which pays once the tree
// counts a fair share of the rows; where the rows outgrow the caches, each
// read saved is worth more.

struct Item {
  int rank, w;
};

// One leaf's counted entries `it` (n of them; `spare` as many again) sorted
// by rank and written to `out` as steps, equal ranks merged; the steps.
int sorted_steps(Item* it, Item* spare, int n, std::uint32_t top, int* out) {
  // leaves hold a few counted entries as a rule
  if (n <= 32) {
    for (int q = 1; q < n; ++q) {
      const Item x = it[q];
      int p = q;
      for (; p > 0 && it[p - 1].rank > x.rank; --p) it[p] = it[p - 1];
      it[p] = x;
    }
  } else {
    Item* sorted = radix_by_rank(it, spare, n, top);
    if (sorted != it) std::copy_n(sorted, n, it);
  }
  int steps = 0, run = 0;
  for (int q = 0; q < n; ++q) {
    run += it[q].w;
    if (steps > 0 && out[2 * (steps - 1)] == it[q].rank) {
      out[2 * (steps - 1) + 1] = run;
    } else {
      out[2 * steps] = it[q].rank;
      out[2 * steps + 1] = run;
      ++steps;
    }
  }
  return steps;
}

}  // namespace

namespace {

// Each training row's error rank in an error summary asked for the training
// rows (its part `row_rank`), checked against the rows and the distinct
// errors.
const int* own_error_ranks(const Rcpp::List& summary, int n_train, int n_values) {
  SEXP names = Rf_getAttrib(summary, R_NamesSymbol);
  for (R_xlen_t k = 0; TYPEOF(names) == STRSXP && k < summary.size(); ++k) {
    if (std::string(CHAR(STRING_ELT(names, k))) != "row_rank") continue;
    SEXP rank = summary[k];
    if (TYPEOF(rank) != INTSXP || XLENGTH(rank) != n_train)
      throw std::invalid_argument("The summary's error ranks do not match the training rows: "
                                  "it was altered.");
    const int* r = INTEGER(rank);
    for (int j = 0; j < n_train; ++j)
      if (r[j] < 0 || r[j] >= n_values)
        throw std::invalid_argument("The summary's error ranks lie outside the distinct errors: "
                                    "it was altered.");
    return r;
  }
  throw std::invalid_argument("The summary has no error rank of each training row, which the "
                              "training rows' pooled errors need.");
}

// A training row's pooled errors without its own: the row is out of bag in
// each tree that weighs it, so its error (rank `self`, value `e`) sits once
// in each of its l.n leaves. Takes that weight off the count n and the sums
// s1, s2, and writes the rank of each quantile at `level` (to out, nq
// apart; -1 where nothing else is pooled): with the target ceiling((n - m)
// p) the search over the pooled ladders finds v1; below the row's own rank
// its cumulative count is the same without the row, else the answer is the
// first rank reaching the target plus the row's weight m. `init` are the
// activated ladders, `scratch` and `pos` room for a search's copy.
void own_errors_left_out(const SummaryView& s, const Ladders& l, const Active* init,
                         Active* scratch, std::int64_t* pos, int self, double e,
                         const std::vector<double>& level, std::int64_t& n, double& s1,
                         double& s2, double* out, std::int64_t nq) {
  const std::int64_t m = l.n;
  n -= m;
  s1 -= static_cast<double>(m) * e;
  // the other errors' squares sum to at least 0: a rounding error below is 0
  s2 = std::max(0.0, s2 - static_cast<double>(m) * e * e);
  auto reach = [&](double target) {
    std::copy_n(init, l.n, scratch);
    return first_reaching(s, l, scratch, pos, target);
  };
  for (std::size_t c = 0; c < level.size(); ++c) {
    if (n <= 0) {
      out[nq * static_cast<std::int64_t>(c)] = -1;
      continue;
    }
    // a target of 0 is the smallest error, as the first to reach 1
    const double target = std::max(1.0, std::ceil(static_cast<double>(n) * level[c]));
    int v = reach(target);
    if (v >= self) v = reach(target + static_cast<double>(m));
    out[nq * static_cast<std::int64_t>(c)] = v;
  }
}

}  // namespace

// A pass over the in-bag counts gives each tree the room for its counted
// entries and its way of building (see above); then each tree's leaves are
// weighed, the values summed over their counted entries (in Z's order) and,
// with ranks, the counted entries of each leaf sorted by rank in per-worker
// scratch, equal ranks merged, into the tree's room. The ladders are then
// packed leaf after leaf.
Rcpp::List leaf_summary_cpp(const kelpie::KernelView& kernel, bool out_of_bag, SEXP rank_sexp,
                            SEXP values_sexp, int threads, double ladder_rows_from) {
  if (!(ladder_rows_from >= 0))
    throw std::invalid_argument("The share of rows from which ladders are built row by row is "
                                "not a number >= 0.");
  Rcpp::IntegerMatrix no_leaves;
  const SupportInput in = kelpie::check_support_input(R_NilValue, no_leaves, kernel, out_of_bag);
  const int n_train = in.n_train;
  const int T = in.T, L = in.L;
  const bool ladder = !Rf_isNull(rank_sexp);
  Rcpp::IntegerVector rank_vec;
  if (ladder) {
    rank_vec = kelpie::as_view<Rcpp::IntegerVector>(rank_sexp);
    if (rank_vec.size() != n_train)
      throw std::invalid_argument("The responses have " + std::to_string(rank_vec.size()) +
                                  " ranks; the kernel has " + std::to_string(n_train) +
                                  " training rows.");
    for (R_xlen_t j = 0; j < rank_vec.size(); ++j)
      if (rank_vec[j] < 0 || rank_vec[j] == NA_INTEGER)
        throw std::invalid_argument("A response rank is negative or missing.");
  }
  Rcpp::NumericMatrix values;
  int m = 0;
  if (!Rf_isNull(values_sexp)) {
    values = kelpie::as_view<Rcpp::NumericMatrix>(values_sexp);
    if (values.nrow() != n_train)
      throw std::invalid_argument("The responses have " + std::to_string(values.nrow()) +
                                  " rows; the kernel has " + std::to_string(n_train) +
                                  " training rows.");
    m = values.ncol();
  }
  // a training row's m values side by side: a leaf's rows are scattered
  std::vector<double> by_row;
  const double* vr = values.size() ? values.begin() : nullptr;
  if (m > 1) {
    by_row.resize(static_cast<std::size_t>(n_train) * m);
    for (int c = 0; c < m; ++c)
      for (int j = 0; j < n_train; ++j)
        by_row[static_cast<std::size_t>(j) * m + c] = values[static_cast<R_xlen_t>(c) * n_train + j];
    vr = by_row.data();
  }
  kelpie::RoundRunner rounds(threads, &report_summary_fault);
  // per worker, a tree's in-bag counts where the kernel keeps them otherwise
  const int workers = kelpie::worker_count(threads, T);
  std::vector<int> tree_scratch(in.inbag ? static_cast<std::size_t>(workers) * n_train : 0);
  auto counted_in = [&](std::int64_t t) {
    int* scratch = in.inbag ? tree_scratch.data() + static_cast<std::int64_t>(kelpie::worker_index()) * n_train
                            : nullptr;
    return Counted{in.inbag ? in.inbag.tree_counts(static_cast<int>(t), scratch) : nullptr, out_of_bag};
  };

  // each tree's room: its counted entries, at most
  std::vector<std::int64_t> room(static_cast<std::size_t>(T) + 1, 0);
  int widest = 0;  // entries of the largest leaf
  int most_leaves = 0;  // of a tree built row by row
  std::vector<char> by_rows(ladder ? static_cast<std::size_t>(T) : 0, 0);
  if (ladder) {
    rounds.run_even(T, n_train, [&](std::int64_t t) {
      std::int64_t count = 0;
      if (!in.inbag) {
        count = n_train;
      } else {
        const Counted counted = counted_in(t);
        for (int j = 0; j < n_train; ++j) count += counted(j) != 0;
      }
      room[t + 1] = count;
    });
    const double share = ladder_rows_from;
    for (int t = 0; t < T; ++t) {
      by_rows[t] = room[t + 1] > 0 && static_cast<double>(room[t + 1]) >= share * n_train;
      if (by_rows[t])
        most_leaves = std::max(most_leaves, in.tab.leaf_start[t + 1] - in.tab.leaf_start[t]);
    }
    for (int t = 0; t < T; ++t) room[t + 1] += room[t];
    for (int c = 0; c < L; ++c) widest = std::max(widest, static_cast<int>(in.zp[c + 1] - in.zp[c]));
  }
  // per worker: a leaf's counted entries, and room to sort them
  std::vector<Item> items(static_cast<std::size_t>(workers) * widest * 2);
  // per worker, for trees built row by row: each row's leaf, marked once
  // with no leaf (a row's mark from another tree names another tree's leaf);
  // the tree's counted entries, leaf by leaf within the room of the leaves'
  // entries; per leaf its counted entries and weight so far
  const bool any_rows = most_leaves > 0;
  std::vector<int> leaf_of(any_rows ? static_cast<std::size_t>(workers) * n_train : 0, -1);
  std::vector<Item> entries(any_rows ? static_cast<std::size_t>(workers) * n_train : 0);
  std::vector<int> leaf_n(static_cast<std::size_t>(workers) * most_leaves);
  std::vector<std::int64_t> leaf_w(static_cast<std::size_t>(workers) * most_leaves);
  // the steps go straight into the result, each tree's from its room on; only
  // equal ranks merged within a leaf leave gaps, closed by a copy afterwards
  Rcpp::IntegerVector room_vec(kelpie::new_result_vector(INTSXP, 2 * room[T]));
  int* packed = room_vec.begin();
  std::vector<std::int64_t> at(ladder ? static_cast<std::size_t>(L) : 0);  // a leaf's first step in `packed`
  std::vector<int> used(ladder ? static_cast<std::size_t>(L) : 0);         // its steps

  Rcpp::IntegerVector weight_vec(kelpie::alloc_vector(INTSXP, L));
  Rcpp::NumericMatrix sums_mat(kelpie::alloc_matrix(REALSXP, m, L));
  Rcpp::NumericMatrix mean_mat(kelpie::alloc_matrix(REALSXP, m, L));
  int* weight = weight_vec.begin();
  double* sums = sums_mat.begin();
  double* mean = mean_mat.begin();
  const int* rk = ladder ? rank_vec.begin() : nullptr;
  std::uint32_t top_rank = 0;
  for (int j = 0; rk && j < n_train; ++j) top_rank = std::max(top_rank, static_cast<std::uint32_t>(rk[j]));

  // Tree t row by row, into the worker's scratch; false, having changed
  // nothing but the scratch, where its columns are not laid out as rows
  // that increase within each leaf, each row in one leaf.
  auto rows_tree = [&](std::int64_t t, const Counted& counted, std::int64_t s, Item* spare) {
    const int lo = in.tab.leaf_start[t], hi = in.tab.leaf_start[t + 1];
    const std::uint32_t width = static_cast<std::uint32_t>(hi - lo);
    int* leaf = leaf_of.data() + s * n_train;
    for (int c = lo; c < hi; ++c) {
      int before = -1;
      for (std::int64_t k = in.zp[c]; k < in.zp[c + 1]; ++k) {
        const int j = in.zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train) || j <= before ||
            static_cast<std::uint32_t>(leaf[j] - lo) < width)
          return false;
        leaf[j] = c;
        before = j;
      }
    }
    const std::int64_t first = in.zp[lo];
    Item* ent = entries.data() + s * n_train;
    int* ln = leaf_n.data() + s * most_leaves;
    std::int64_t* lw = leaf_w.data() + s * most_leaves;
    std::fill(ln, ln + (hi - lo), 0);
    std::fill(lw, lw + (hi - lo), 0);
    std::fill(sums + static_cast<std::int64_t>(lo) * m, sums + static_cast<std::int64_t>(hi) * m, 0.0);
    for (int j = 0; j < n_train; ++j) {
      const int q = leaf[j] - lo;
      // a row in none of the tree's leaves marks another tree's leaf
      if (static_cast<std::uint32_t>(q) >= width) continue;
      const int w = counted(j);
      if (w == 0) continue;
      lw[q] += w;
      double* a = sums + static_cast<std::int64_t>(lo + q) * m;
      const double* v = vr + static_cast<std::int64_t>(j) * m;
      for (int p = 0; p < m; ++p) a[p] += w * v[p];
      ent[in.zp[lo + q] - first + ln[q]++] = Item{rk[j], w};
    }
    std::int64_t cursor = room[t];
    for (int c = lo; c < hi; ++c) {
      const std::int64_t total = lw[c - lo];
      if (total > INT_MAX) {
        Fault f;
        f.kind = kWeightTooLarge;
        f.column = c;
        rounds.faults().record(t, f);
        return true;
      }
      weight[c] = static_cast<int>(total);
      const double inv = total > 0 ? 1.0 / total : kNaN;
      for (int p = 0; p < m; ++p) mean[static_cast<std::int64_t>(c) * m + p] = sums[static_cast<std::int64_t>(c) * m + p] * inv;
      at[c] = cursor;
      used[c] = sorted_steps(ent + (in.zp[c] - first), spare, ln[c - lo], top_rank, packed + 2 * cursor);
      cursor += used[c];
    }
    return true;
  };

  rounds.run_even(T, n_train, [&](std::int64_t t) {
    const Counted counted = counted_in(t);
    const std::int64_t s = kelpie::worker_index();
    Item* it = items.data() + s * widest * 2;
    Item* spare = it + widest;
    if (rk && by_rows[t] && rows_tree(t, counted, s, spare)) return;
    std::int64_t cursor = room[t];
    Fault f;
    for (int c = in.tab.leaf_start[t]; c < in.tab.leaf_start[t + 1]; ++c) {
      std::int64_t total = 0;
      int n = 0;
      double* a = sums + static_cast<std::int64_t>(c) * m;
      std::fill(a, a + m, 0.0);
      for (std::int64_t k = in.zp[c]; k < in.zp[c + 1]; ++k) {
        const int j = in.zi[k];
        if (!row_in_range(j, n_train, c, k, f)) {
          rounds.faults().record(t, f);
          return;
        }
        const int w = counted(j);
        if (w == 0) continue;
        total += w;
        const double* v = vr + static_cast<std::int64_t>(j) * m;
        for (int q = 0; q < m; ++q) a[q] += w * v[q];
        if (rk) it[n++] = Item{rk[j], w};
      }
      if (total > INT_MAX) {
        f.kind = kWeightTooLarge;
        f.column = c;
        rounds.faults().record(t, f);
        return;
      }
      weight[c] = static_cast<int>(total);
      const double inv = total > 0 ? 1.0 / total : kNaN;
      for (int q = 0; q < m; ++q) mean[static_cast<std::int64_t>(c) * m + q] = a[q] * inv;
      if (!rk) continue;
      if (n > room[t + 1] - cursor) {
        f.kind = kRoomExceeded;
        f.tree = t;
        rounds.faults().record(t, f);
        return;
      }
      at[c] = cursor;
      used[c] = sorted_steps(it, spare, n, top_rank, packed + 2 * cursor);
      cursor += used[c];
    }
  });
  if (!ladder)
    return kelpie::named_list({{"weight", weight_vec}, {"sums", sums_mat}, {"mean", mean_mat}});

  Rcpp::NumericVector start_vec(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(L) + 1));
  std::int64_t total = 0;
  for (int c = 0; c < L; ++c) {
    start_vec[c] = static_cast<double>(total);
    total += used[c];
  }
  start_vec[L] = static_cast<double>(total);
  Rcpp::IntegerVector steps_out = room_vec;
  if (total < room[T]) {
    steps_out = kelpie::new_result_vector(INTSXP, 2 * total);
    for (int c = 0; c < L; ++c)
      std::copy_n(packed + 2 * at[c], 2 * used[c],
                  steps_out.begin() + 2 * static_cast<std::int64_t>(start_vec[c]));
  }
  return kelpie::named_list({{"weight", weight_vec},
                             {"sums", sums_mat},
                             {"mean", mean_mat},
                             {"start", start_vec},
                             {"steps", steps_out}});
}

Rcpp::List leaf_query_cpp(SEXP leaves_sexp, const kelpie::KernelView& kernel, bool oob,
                          Rcpp::List summary, kelpie::QueryType type, Rcpp::NumericVector values,
                          Rcpp::NumericVector targets, int threads) {
  const bool errors = type == kelpie::kQueryErrors || type == kelpie::kQueryErrorCdf;
  if (errors && Rf_isNull(leaves_sexp) && !oob)
    throw std::invalid_argument("Pooled errors of the training rows are out of bag.");
  Rcpp::IntegerMatrix leaves;
  const SupportInput in = kelpie::check_support_input(leaves_sexp, leaves, kernel, oob);
  const bool by_means = type == kelpie::kQueryMeans || type == kelpie::kQuerySums;
  const SummaryView s = check_summary(summary, in.L, by_means ? Needs::kMeans : Needs::kLadders);
  if (errors && s.m != 2)
    throw std::invalid_argument("An error summary sums the errors and their squares.");
  const int T = in.T, m = s.m;
  const int k = static_cast<int>(targets.size());
  const int n_values = static_cast<int>(values.size());
  std::vector<double> level(targets.begin(), targets.end());
  for (int c = 0; c < k; ++c) {
    if (type == kelpie::kQueryCdf || type == kelpie::kQueryErrorCdf) {
      if (!(level[c] >= 0 && level[c] <= n_values))
        throw std::invalid_argument("A cut lies outside the distinct values.");
    } else if (!(level[c] >= 0 && level[c] <= 1)) {
      throw std::invalid_argument("A probability lies outside [0, 1].");
    }
  }
  const std::int64_t nq = in.n_query;
  kelpie::QueryBlocks pass(in, threads, &report_summary_fault);
  if (in.training) pass.scan_columns([](std::int64_t, int) {}, [](int, std::int64_t, std::int64_t, int) {});
  const int workers = pass.workers();
  // answer(r, cols, worker) for every query row, its T columns kSubStride
  // apart; a leaf without weight is unmatched, but pooled errors count
  // leaves without out-of-bag rows as pooling nothing
  auto each_row = [&](auto&& answer) {
    pass.each_row([](std::int64_t b) { return b; }, 2.0,
                  [&](int c) { return errors || s.weight[c] != 0; },
                  [&](int, int r, const int* cols, int w, Fault&) {
                    answer(r, cols, w);
                    return true;
                  });
  };
  auto col_of = [](const int* cols, int t) {
    return cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
  };

  if (type == kelpie::kQueryMeans || type == kelpie::kQuerySums) {
    const bool divide = type == kelpie::kQueryMeans;
    Rcpp::NumericMatrix fit(kelpie::alloc_matrix(REALSXP, in.n_query, m));
    Rcpp::IntegerVector trees(kelpie::alloc_vector(INTSXP, in.n_query));
    double* out = fit.begin();
    int* used = trees.begin();
    std::vector<double> acc(static_cast<std::size_t>(workers) * std::max(m, 1));
    each_row([&](int r, const int* cols, int w) {
      double* a = acc.data() + static_cast<std::int64_t>(w) * std::max(m, 1);
      std::fill(a, a + m, 0.0);
      int tx = 0;
      for (int t = 0; t < T; ++t) {
        if (t + 8 < T && col_of(cols, t + 8) >= 0) {
          kelpie::prefetch(s.mean + static_cast<std::int64_t>(col_of(cols, t + 8)) * m);
          kelpie::prefetch(s.weight + col_of(cols, t + 8));
        }
        const int c = col_of(cols, t);
        if (c < 0) continue;
        const double* mc = s.mean + static_cast<std::int64_t>(c) * m;
        ++tx;
        for (int q = 0; q < m; ++q) a[q] += mc[q];
      }
      used[r] = tx;
      if (!divide) {
        for (int q = 0; q < m; ++q) out[r + nq * q] = a[q];
        return;
      }
      const double scale = tx > 0 ? 1.0 / tx : kNaN;
      for (int q = 0; q < m; ++q) out[r + nq * q] = tx > 0 ? a[q] * scale : kNaN;
    });
    return kelpie::named_list(
        {{"fit", fit},
         {"trees", trees},
         {"unmatched", kelpie::double_scalar(static_cast<double>(pass.unmatched()))}});
  }

  // per worker: the activated ladders, a search's copy, its positions, and
  // the merged ladder, all sized before the pass
  std::vector<Active> act(static_cast<std::size_t>(workers) * T * 2);
  std::vector<std::int64_t> pos(static_cast<std::size_t>(workers) * T);
  std::vector<MergedLadder> merged(static_cast<std::size_t>(workers));
  for (MergedLadder& ml : merged) ml.reserve(static_cast<std::int64_t>(MergedLadder::kMaxMeanSteps) * T);
  const double* vals = values.begin();
  // a rank outside the distinct values can only come from an altered summary
  auto value_at = [&](int r) { return r >= 0 && r < n_values ? vals[r] : kNaN; };
  // the first rank reaching each target, by one merge for several targets
  // over short ladders, else by a search per target
  auto quantiles = [&](int w, const Ladders& l, double scale, double shift, double* out,
                       bool whole) {
    Active* init = act.data() + static_cast<std::int64_t>(w) * T * 2;
    Active* a = init + T;
    std::int64_t* p = pos.data() + static_cast<std::int64_t>(w) * T;
    const bool merge = k > 0 && merged[w].fits(l);
    if (merge) merged[w].merge(s, init, l);
    for (int c = 0; c < k; ++c) {
      const double target = whole ? std::ceil(scale * level[c]) : (level[c] - shift) * scale;
      if (merge) {
        out[nq * c] = value_at(merged[w].reach(target));
      } else {
        double base = 0;
        const Ladders win = bracket(s, l, init, a, level[c], shift, whole, base);
        out[nq * c] = value_at(win.n == 0 ? win.lo : first_reaching(s, win, a, p, target, base));
      }
    }
  };

  if (type == kelpie::kQueryQuantiles || type == kelpie::kQueryCdf) {
    Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
    double* out = result.begin();
    each_row([&](int r, const int* cols, int w) {
      Active* init = act.data() + static_cast<std::int64_t>(w) * T * 2;
      const Ladders l = activate<false>(s, cols, T, init);
      const int tx = l.n;
      if (tx == 0) {
        for (int c = 0; c < k; ++c) out[r + nq * c] = kNaN;
      } else if (type == kelpie::kQueryQuantiles) {
        quantiles(w, l, tx, kReachTolerance, out + r, false);
      } else {
        // shares by division, so that a leaf's whole weight is 1 exactly
        // and the function reaches 1 exactly at the largest response
        for (int c = 0; c < k; ++c) {
          const int cut = static_cast<int>(level[c]);
          double acc = 0;
          for (int q = 0; q < l.n && cut > 0; ++q) {
            const std::int64_t p = past(s, init[q].a, init[q].b, cut - 1);
            if (p > init[q].a) acc += static_cast<double>(s.cum(p - 1)) / init[q].total;
          }
          out[r + nq * c] = acc / tx;
        }
      }
    });
    return kelpie::named_list(
        {{"result", result},
         {"unmatched", kelpie::double_scalar(static_cast<double>(pass.unmatched()))}});
  }

  // the training rows' own error ranks, to leave their errors out
  const int* own = in.training ? own_error_ranks(summary, in.n_train, n_values) : nullptr;
  if (type == kelpie::kQueryErrorCdf) {
    Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
    double* out = result.begin();
    each_row([&](int r, const int* cols, int w) {
      Active* init = act.data() + static_cast<std::int64_t>(w) * T * 2;
      const Ladders l = activate<true>(s, cols, T, init);
      std::int64_t n = 0;
      for (int q = 0; q < l.n; ++q) n += init[q].total;
      // a training row's own error: once in each leaf it reaches out of bag
      const int self = own ? l.n : 0;
      n -= self;
      for (int c = 0; c < k; ++c) {
        const int cut = static_cast<int>(level[c]);
        std::int64_t acc = own && own[r] < cut ? -self : 0;
        for (int q = 0; q < l.n && cut > 0; ++q) {
          const std::int64_t p = past(s, init[q].a, init[q].b, cut - 1);
          if (p > init[q].a) acc += s.cum(p - 1);
        }
        out[r + nq * c] = n > 0 ? static_cast<double>(acc) / static_cast<double>(n) : kNaN;
      }
    });
    return kelpie::named_list(
        {{"result", result},
         {"unmatched", kelpie::double_scalar(static_cast<double>(pass.unmatched()))}});
  }
  // Counts are whole numbers, so the pooled errors' quantile is the first
  // rank whose cumulative count reaches ceiling(count * p), exactly.
  Rcpp::NumericVector count(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector mspe(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector bias(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericMatrix quant(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double *cnt = count.begin(), *sq = mspe.begin(), *bi = bias.begin(), *qu = quant.begin();
  each_row([&](int r, const int* cols, int w) {
    Active* init = act.data() + static_cast<std::int64_t>(w) * T * 2;
    const Ladders l = activate<true>(s, cols, T, init);
    std::int64_t n = 0;
    double s1 = 0, s2 = 0;
    for (int q = 0; q < l.n; ++q) n += init[q].total;
    for (int t = 0; t < T; ++t) {
      const int c = col_of(cols, t);
      if (c < 0 || s.weight[c] == 0) continue;
      s1 += s.sums[2 * static_cast<std::int64_t>(c)];
      s2 += s.sums[2 * static_cast<std::int64_t>(c) + 1];
    }
    if (own) {
      own_errors_left_out(s, l, init, act.data() + static_cast<std::int64_t>(w) * T * 2 + T,
                          pos.data() + static_cast<std::int64_t>(w) * T, own[r],
                          own[r] < n_values ? vals[own[r]] : kNaN, level, n, s1, s2,
                          qu + r, nq);
      for (int c = 0; c < k; ++c) qu[r + nq * c] = value_at(static_cast<int>(qu[r + nq * c]));
    }
    const double nd = static_cast<double>(n);
    cnt[r] = nd;
    sq[r] = n > 0 ? s2 / nd : kNaN;
    bi[r] = n > 0 ? -s1 / nd : kNaN;
    if (n == 0) {
      for (int c = 0; c < k; ++c) qu[r + nq * c] = kNaN;
    } else if (!own) {
      quantiles(w, l, nd, 0.0, qu + r, true);
    }
  });
  return kelpie::named_list(
      {{"count", count},
       {"mspe", mspe},
       {"bias", bias},
       {"quantiles", quant},
       {"unmatched", kelpie::double_scalar(static_cast<double>(pass.unmatched()))}});
}
