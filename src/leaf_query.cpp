// Leaf queries: the ladder searches, one answer per query type over the query rows' blocks, and the walk of new rows in the same call.
#include "leaf_query.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_view.h"
#include "leaf_summary.h"
#include "parallel.h"
#include "query_blocks.h"
#include "query_rows.h"
#include "r_values.h"

namespace {

using kelpie::Fault;
using kelpie::SummaryView;
using kelpie::SupportInput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cumulative weight within this share of the row's total of p x total
// counts as reaching p (see ?forest_quantiles): the weights are sums of
// fractions, so a cumulative weight that equals p exactly may be computed a
// rounding error below it.
constexpr double kReachTolerance = 1e-10;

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
    Step* from = kelpie::radix_by_rank(a_.data(), b_.data(), k, static_cast<std::uint32_t>(l.hi));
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

// A summary's query over the query rows: their columns looked up block by
// block (the training rows' from one pass over Z), each row answered on a
// worker.
class SummaryQuery {
 public:
  SummaryQuery(const SupportInput& in, const SummaryView& s, bool errors, int threads)
      : in_(in), s_(s), errors_(errors), pass_(in, threads, &kelpie::report_kernel_fault) {
    if (in.training)
      pass_.scan_columns([](std::int64_t, int) {}, [](int, std::int64_t, std::int64_t, int) {});
  }

  int workers() const { return pass_.workers(); }
  Rcpp::NumericVector unmatched() const {
    return kelpie::double_scalar(static_cast<double>(pass_.unmatched()));
  }

  // answer(r, cols, worker) for every query row, its T columns kSubStride
  // apart; a leaf without weight is unmatched, but pooled errors count
  // leaves without out-of-bag rows as pooling nothing.
  template <class Answer>
  void each_row(Answer&& answer) {
    pass_.each_row([](std::int64_t b) { return b; }, 2.0,
                   [&](int c) { return errors_ || s_.weight[c] != 0; },
                   [&](int, int r, const int* cols, int w, Fault&) {
                     answer(r, cols, w);
                     return true;
                   });
  }

 private:
  const SupportInput& in_;
  const SummaryView& s_;
  const bool errors_;
  kelpie::QueryBlocks pass_;
};

inline int col_of(const int* cols, int t) {
  return cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
}

// Each row's weighted means of the m summed values into `fit` (n_query x
// m), or with `divide` false their plain sums (0 without any), and the trees
// that weigh it into `trees` (if given); the unmatched count.
Rcpp::NumericVector means_into(const SupportInput& in, const SummaryView& s, double* fit,
                               int* trees, bool divide, int threads) {
  SummaryQuery query(in, s, false, threads);
  const int T = in.T, m = s.m;
  const std::int64_t nq = in.n_query;
  std::vector<double> acc(static_cast<std::size_t>(query.workers()) * std::max(m, 1));
  query.each_row([&](int r, const int* cols, int w) {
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
    if (trees) trees[r] = tx;
    if (!divide) {
      for (int q = 0; q < m; ++q) fit[r + nq * q] = a[q];
      return;
    }
    const double scale = tx > 0 ? 1.0 / tx : kNaN;
    for (int q = 0; q < m; ++q) fit[r + nq * q] = tx > 0 ? a[q] * scale : kNaN;
  });
  return query.unmatched();
}

Rcpp::List answer_means(const SupportInput& in, const SummaryView& s, bool divide, int threads) {
  Rcpp::NumericMatrix fit(kelpie::alloc_matrix(REALSXP, in.n_query, s.m));
  Rcpp::IntegerVector trees(kelpie::alloc_vector(INTSXP, in.n_query));
  Rcpp::NumericVector unmatched = means_into(in, s, fit.begin(), trees.begin(), divide, threads);
  return kelpie::named_list({{"fit", fit}, {"trees", trees}, {"unmatched", unmatched}});
}

// The searches' scratch per worker (the activated ladders, a search's copy,
// its positions, and the merged ladder, all sized before the pass) and the
// first rank reaching each of k levels.
class LadderSearch {
 public:
  LadderSearch(const SummaryView& s, int T, int workers, const std::vector<double>& level,
               const Rcpp::NumericVector& values)
      : s_(s), T_(T), level_(level), vals_(values.begin()),
        n_values_(static_cast<int>(values.size())),
        act_(static_cast<std::size_t>(workers) * T * 2),
        pos_(static_cast<std::size_t>(workers) * T),
        merged_(static_cast<std::size_t>(workers)) {
    for (MergedLadder& ml : merged_)
      ml.reserve(static_cast<std::int64_t>(MergedLadder::kMaxMeanSteps) * T);
  }

  Active* init(int w) { return act_.data() + static_cast<std::int64_t>(w) * T_ * 2; }

  // The first rank whose cumulative weight over the activated ladders `l`
  // reaches `target`, searched on a copy of them.
  int reach(int w, const Ladders& l, double target) {
    Active* a = init(w) + T_;
    std::copy_n(init(w), l.n, a);
    return first_reaching(s_, l, a, pos_.data() + static_cast<std::int64_t>(w) * T_, target);
  }

  // a rank outside the distinct values can only come from an altered summary
  double value_at(int r) const { return r >= 0 && r < n_values_ ? vals_[r] : kNaN; }

  // The values at the first ranks reaching each level into out[0], out[nq],
  // ...: by one merge for several levels over short ladders, else by a
  // search per level.
  void quantiles(int w, const Ladders& l, double scale, double shift, double* out,
                 std::int64_t nq, bool whole) {
    const int k = static_cast<int>(level_.size());
    Active* first = init(w);
    Active* a = first + T_;
    std::int64_t* p = pos_.data() + static_cast<std::int64_t>(w) * T_;
    const bool merge = k > 0 && merged_[w].fits(l);
    if (merge) merged_[w].merge(s_, first, l);
    for (int c = 0; c < k; ++c) {
      const double target = whole ? std::ceil(scale * level_[c]) : (level_[c] - shift) * scale;
      if (merge) {
        out[nq * c] = value_at(merged_[w].reach(target));
      } else {
        double base = 0;
        const Ladders win = bracket(s_, l, first, a, level_[c], shift, whole, base);
        out[nq * c] = value_at(win.n == 0 ? win.lo : first_reaching(s_, win, a, p, target, base));
      }
    }
  }

 private:

  const SummaryView& s_;
  const int T_;
  const std::vector<double>& level_;
  const double* vals_;
  const int n_values_;
  std::vector<Active> act_;
  std::vector<std::int64_t> pos_;
  std::vector<MergedLadder> merged_;
};

Rcpp::List answer_quantiles(const SupportInput& in, const SummaryView& s,
                            const Rcpp::NumericVector& values, const std::vector<double>& level,
                            int threads) {
  const int k = static_cast<int>(level.size());
  const std::int64_t nq = in.n_query;
  Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double* out = result.begin();
  SummaryQuery query(in, s, false, threads);
  LadderSearch search(s, in.T, query.workers(), level, values);
  query.each_row([&](int r, const int* cols, int w) {
    const Ladders l = activate<false>(s, cols, in.T, search.init(w));
    if (l.n == 0) {
      for (int c = 0; c < k; ++c) out[r + nq * c] = kNaN;
    } else {
      search.quantiles(w, l, l.n, kReachTolerance, out + r, nq, false);
    }
  });
  return kelpie::named_list({{"result", result}, {"unmatched", query.unmatched()}});
}

// Shares by division, so that a leaf's whole weight is 1 exactly and the
// function reaches 1 exactly at the largest response.
Rcpp::List answer_cdf(const SupportInput& in, const SummaryView& s,
                      const std::vector<double>& level, int threads) {
  const int k = static_cast<int>(level.size()), T = in.T;
  const std::int64_t nq = in.n_query;
  Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double* out = result.begin();
  SummaryQuery query(in, s, false, threads);
  std::vector<Active> act(static_cast<std::size_t>(query.workers()) * T);
  query.each_row([&](int r, const int* cols, int w) {
    Active* init = act.data() + static_cast<std::int64_t>(w) * T;
    const Ladders l = activate<false>(s, cols, T, init);
    const int tx = l.n;
    for (int c = 0; c < k; ++c) {
      if (tx == 0) {
        out[r + nq * c] = kNaN;
        continue;
      }
      const int cut = static_cast<int>(level[c]);
      double acc = 0;
      for (int q = 0; q < l.n && cut > 0; ++q) {
        const std::int64_t p = past(s, init[q].a, init[q].b, cut - 1);
        if (p > init[q].a) acc += static_cast<double>(s.cum(p - 1)) / init[q].total;
      }
      out[r + nq * c] = acc / tx;
    }
  });
  return kelpie::named_list({{"result", result}, {"unmatched", query.unmatched()}});
}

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
// s1, s2, and writes the value of each quantile at `level` (to out, nq
// apart; NaN where nothing else is pooled): with the target ceiling((n - m)
// p) the search over the pooled ladders finds v1; below the row's own rank
// its cumulative count is the same without the row, else the answer is the
// first rank reaching the target plus the row's weight m.
void own_errors_left_out(LadderSearch& search, int w, const Ladders& l, int self, double e,
                         const std::vector<double>& level, std::int64_t& n, double& s1,
                         double& s2, double* out, std::int64_t nq) {
  const std::int64_t m = l.n;
  n -= m;
  s1 -= static_cast<double>(m) * e;
  // the other errors' squares sum to at least 0: a rounding error below is 0
  s2 = std::max(0.0, s2 - static_cast<double>(m) * e * e);
  for (std::size_t c = 0; c < level.size(); ++c) {
    if (n <= 0) {
      out[nq * static_cast<std::int64_t>(c)] = kNaN;
      continue;
    }
    // a target of 0 is the smallest error, as the first to reach 1
    const double target = std::max(1.0, std::ceil(static_cast<double>(n) * level[c]));
    int v = search.reach(w, l, target);
    if (v >= self) v = search.reach(w, l, target + static_cast<double>(m));
    out[nq * static_cast<std::int64_t>(c)] = search.value_at(v);
  }
}

// Counts are whole numbers, so the pooled errors' quantile is the first
// rank whose cumulative count reaches ceiling(count * p), exactly. `own`:
// the training rows' error ranks, whose errors are left out, or NULL.
Rcpp::List answer_errors(const SupportInput& in, const SummaryView& s,
                         const Rcpp::NumericVector& values, const std::vector<double>& level,
                         const SummaryView* pred, const int* own, int threads) {
  const int k = static_cast<int>(level.size()), T = in.T;
  const std::int64_t nq = in.n_query;
  Rcpp::NumericVector count(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector mspe(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector bias(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericMatrix quant(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double *cnt = count.begin(), *sq = mspe.begin(), *bi = bias.begin(), *qu = quant.begin();
  SummaryQuery query(in, s, true, threads);
  LadderSearch search(s, T, query.workers(), level, values);
  query.each_row([&](int r, const int* cols, int w) {
    Active* init = search.init(w);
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
      own_errors_left_out(search, w, l, own[r], search.value_at(own[r]), level, n, s1, s2,
                          qu + r, nq);
    }
    const double nd = static_cast<double>(n);
    cnt[r] = nd;
    sq[r] = n > 0 ? s2 / nd : kNaN;
    bi[r] = n > 0 ? -s1 / nd : kNaN;
    if (n == 0) {
      for (int c = 0; c < k; ++c) qu[r + nq * c] = kNaN;
    } else if (!own) {
      search.quantiles(w, l, nd, 0.0, qu + r, nq, true);
    }
  });
  Rcpp::NumericVector unmatched = query.unmatched();
  if (!pred)
    return kelpie::named_list({{"count", count}, {"mspe", mspe}, {"bias", bias},
                               {"quantiles", quant}, {"unmatched", unmatched}});
  // the prediction's own unmatched pairs are the errors' and more: the
  // errors' count is the one reported
  Rcpp::NumericVector fit(kelpie::alloc_vector(REALSXP, in.n_query));
  means_into(in, *pred, fit.begin(), nullptr, true, threads);
  return kelpie::named_list({{"count", count}, {"mspe", mspe}, {"bias", bias},
                             {"quantiles", quant}, {"unmatched", unmatched}, {"pred", fit}});
}

// The share of each row's pooled errors below the rank cuts `level`, its
// own error left out for a training row (`own`, as for answer_errors).
Rcpp::List answer_error_cdf(const SupportInput& in, const SummaryView& s,
                            const std::vector<double>& level, const int* own, int threads) {
  const int k = static_cast<int>(level.size()), T = in.T;
  const std::int64_t nq = in.n_query;
  Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double* out = result.begin();
  SummaryQuery query(in, s, true, threads);
  std::vector<Active> act(static_cast<std::size_t>(query.workers()) * T);
  query.each_row([&](int r, const int* cols, int w) {
    Active* init = act.data() + static_cast<std::int64_t>(w) * T;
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
  return kelpie::named_list({{"result", result}, {"unmatched", query.unmatched()}});
}

// The targets as the type reads them: rank cuts among the n_values distinct
// values, or probabilities.
std::vector<double> checked_levels(const Rcpp::NumericVector& targets, kelpie::QueryType type,
                                   R_xlen_t n_values) {
  std::vector<double> level(targets.begin(), targets.end());
  for (double v : level) {
    if (type == kelpie::kQueryCdf || type == kelpie::kQueryErrorCdf) {
      if (!(v >= 0 && v <= n_values))
        throw std::invalid_argument("A cut lies outside the distinct values.");
    } else if (!(v >= 0 && v <= 1)) {
      throw std::invalid_argument("A probability lies outside [0, 1].");
    }
  }
  return level;
}

}  // namespace

Rcpp::List leaf_query_cpp(SEXP rows, SEXP forest, const kelpie::KernelView& kernel, bool oob,
                          Rcpp::List summary, kelpie::QueryType type, Rcpp::NumericVector values,
                          Rcpp::NumericVector targets, SEXP pred, int threads) {
  using kelpie::SummaryNeeds;
  const bool errors = type == kelpie::kQueryErrors || type == kelpie::kQueryErrorCdf;
  if (errors && Rf_isNull(rows) && !oob)
    throw std::invalid_argument("Pooled errors of the training rows are out of bag.");
  if (type != kelpie::kQueryErrors && !Rf_isNull(pred))
    throw std::invalid_argument("A prediction comes with pooled errors only.");
  // the summaries first: a refused one costs no walk
  const bool by_means = type == kelpie::kQueryMeans || type == kelpie::kQuerySums;
  const SummaryView s =
      kelpie::read_summary(summary, kernel.L, by_means ? SummaryNeeds::kMeans : SummaryNeeds::kLadders);
  if (errors && s.m != 2)
    throw std::invalid_argument("An error summary sums the errors and their squares.");
  SummaryView pred_view;
  if (!Rf_isNull(pred)) {
    if (TYPEOF(pred) != VECSXP) throw std::invalid_argument("The prediction's summary is not a list.");
    pred_view = kelpie::read_summary(Rcpp::List(pred), kernel.L, SummaryNeeds::kMeans);
    if (pred_view.m != 1)
      throw std::invalid_argument("The prediction's summary sums more than one response.");
  }
  const std::vector<double> level = checked_levels(targets, type, values.size());
  Rcpp::IntegerMatrix leaves;
  const SupportInput in = kelpie::query_rows(rows, forest, kernel, oob, threads, leaves);
  // the training rows' own error ranks, to leave their errors out
  const int* own =
      errors && in.training ? own_error_ranks(summary, in.n_train, static_cast<int>(values.size()))
                            : nullptr;
  switch (type) {
    case kelpie::kQueryMeans:
    case kelpie::kQuerySums:
      return answer_means(in, s, type == kelpie::kQueryMeans, threads);
    case kelpie::kQueryQuantiles:
      return answer_quantiles(in, s, values, level, threads);
    case kelpie::kQueryCdf:
      return answer_cdf(in, s, level, threads);
    case kelpie::kQueryErrorCdf:
      return answer_error_cdf(in, s, level, own, threads);
    default:
      return answer_errors(in, s, values, level, Rf_isNull(pred) ? nullptr : &pred_view, own,
                           threads);
  }
}
