// Leaf summaries: ladders and per-leaf sums built in one pass over Z, and weighted means, quantiles, distribution functions and pooled errors that read each leaf of a query row once.
#include "leaf_summary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "forest_kernel.h"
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

void report_summary_fault(const Fault& f) {
  if (f.kind == kWeightTooLarge)
    throw std::invalid_argument("The in-bag counts of leaf " + std::to_string(f.column + 1) +
                                " sum past " + std::to_string(INT_MAX) + ".");
  kelpie::report_kernel_fault(f);
}

// Which entries of a leaf a summary counts, and with which weight.
struct Counted {
  kelpie::InbagCounts inbag;
  bool out_of_bag;
  int operator()(std::int64_t cell) const {
    if (out_of_bag) return inbag[cell] == 0;
    return inbag ? inbag[cell] : 1;
  }
};

// The summary's parts as the queries read them, checked against the kernel.
struct SummaryView {
  int L = 0, m = 0;
  const int* weight = nullptr;  // per leaf
  const double* sums = nullptr; // L x m
  const double* start = nullptr;  // L + 1 ladder starts, or null without ladders
  const int* rank = nullptr;
  const int* cum = nullptr;
  std::int64_t begin(int c) const { return static_cast<std::int64_t>(start[c]); }
  std::int64_t end(int c) const { return static_cast<std::int64_t>(start[c + 1]); }
};

SummaryView check_summary(const Rcpp::List& s, int L, bool ladder) {
  auto part = [&](const char* name) -> SEXP {
    SEXP names = Rf_getAttrib(s, R_NamesSymbol);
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
  if (!ladder) return v;
  SEXP start = part("start"), rank = part("rank"), cum = part("cum");
  if (TYPEOF(start) != REALSXP || XLENGTH(start) != static_cast<R_xlen_t>(L) + 1)
    bad("ladder starts do not match the kernel");
  if (TYPEOF(rank) != INTSXP || TYPEOF(cum) != INTSXP || XLENGTH(rank) != XLENGTH(cum))
    bad("ladder is not two integer vectors of one length");
  v.start = REAL(start);
  v.rank = INTEGER(rank);
  v.cum = INTEGER(cum);
  if (v.start[0] != 0 || v.start[L] != static_cast<double>(XLENGTH(rank))) bad("ladder starts");
  for (int c = 0; c < L; ++c) {
    if (!(v.start[c + 1] >= v.start[c])) bad("ladder starts decrease");
    // the last step of a leaf holds its whole weight, which the queries
    // divide by
    const bool empty = v.start[c + 1] == v.start[c];
    if (empty != (v.weight[c] == 0) || (!empty && v.cum[v.end(c) - 1] != v.weight[c]))
      bad("ladder does not match the leaf weights");
  }
  return v;
}

// Per tree and training row, the row's column: the training rows' own leaves.
std::vector<int> training_columns(const SupportInput& in, kelpie::RoundRunner& rounds) {
  const int n = in.n_train;
  std::vector<int> col(static_cast<std::size_t>(n) * in.T, -1);
  rounds.run_even(in.T, n, [&](std::int64_t t) {
    int* rc = col.data() + static_cast<std::int64_t>(n) * t;
    Fault f;
    for (int c = in.tab.leaf_start[t]; c < in.tab.leaf_start[t + 1]; ++c)
      for (int k = in.zp[c]; k < in.zp[c + 1]; ++k) {
        const int j = in.zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n)) {
          f.kind = kelpie::kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
        } else if (rc[j] != -1) {
          f.kind = kelpie::kRowTwice;
          f.row = j;
          f.tree = t;
        } else {
          rc[j] = c;
          continue;
        }
        rounds.faults().record(t, f);
        return;
      }
    for (int j = 0; j < n; ++j)
      if (rc[j] == -1) {
        f.kind = kelpie::kRowMissing;
        f.row = j;
        f.tree = t;
        rounds.faults().record(t, f);
        return;
      }
  });
  return col;
}

// Active part of one leaf's ladder during a search: the steps [a, b) whose
// ranks lie inside the search window, the cumulative weight below them, and
// the leaf's whole weight.
struct Active {
  std::int64_t a, b;
  int below, total;
};

// The smallest rank r at which sum_t cum_t(r) / total_t (sum_t cum_t(r) when
// `whole`) reaches `target`, over the leaves in `cols` (T of them, kSubStride
// apart; negative for none): a bisection on ranks whose window holds every
// step that can still move the sum, so each leaf leaves the search as soon
// as its ladder lies outside the window. -1 when no leaf has a ladder.
template <bool whole>
int first_reaching(const SummaryView& s, const int* cols, int T, double target, Active* act,
                   std::int64_t* pos) {
  int n = 0, lo = INT_MAX, hi = -1;
  for (int t = 0; t < T; ++t) {
    const int c = cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
    if (c < 0) continue;
    const std::int64_t a = s.begin(c), b = s.end(c);
    if (a == b) continue;
    act[n++] = Active{a, b, 0, s.weight[c]};
    lo = std::min(lo, s.rank[a]);
    hi = std::max(hi, s.rank[b - 1]);
  }
  if (n == 0) return -1;
  auto share = [](int cum, int total) {
    return whole ? static_cast<double>(cum) : static_cast<double>(cum) / total;
  };
  double base = 0;  // the settled leaves' share
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    double acc = base;
    for (int k = 0; k < n; ++k) {
      const int* r = s.rank;
      const std::int64_t p = std::upper_bound(r + act[k].a, r + act[k].b, mid) - r;
      pos[k] = p;
      acc += share(p > act[k].a ? s.cum[p - 1] : act[k].below, act[k].total);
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
        if (pos[k] > e.a) e.below = s.cum[pos[k] - 1];
        e.a = pos[k];
      }
      if (e.a == e.b) {
        base += share(e.below, e.total);
        continue;
      }
      next_lo = std::min(next_lo, s.rank[e.a]);
      next_hi = std::max(next_hi, s.rank[e.b - 1]);
      act[kept++] = e;
    }
    n = kept;
    if (n == 0) break;
    // the sum only moves at the ranks of active steps
    lo = std::max(lo, next_lo);
    hi = std::min(hi, next_hi);
  }
  return lo;
}

// sum_t cum_t(r) / total_t over the leaves in `cols`, tree by tree.
double weight_upto(const SummaryView& s, const int* cols, int T, int r) {
  double acc = 0;
  for (int t = 0; t < T; ++t) {
    const int c = cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
    if (c < 0 || s.weight[c] == 0) continue;
    const int* first = s.rank + s.begin(c);
    const int* p = std::upper_bound(first, s.rank + s.end(c), r);
    if (p > first) acc += static_cast<double>(s.cum[p - s.rank - 1]) / s.weight[c];
  }
  return acc;
}

// Query rows in blocks chosen from their count alone; in each block, the
// columns of kSubRows rows are looked up tree by tree (each tree's table is
// read into the cache once for many rows), then each row is answered from
// its T columns.
class SummaryPass {
 public:
  SummaryPass(const SupportInput& in, const SummaryView& s, bool out_of_bag, int threads)
      : in_(in), s_(s), out_of_bag_(out_of_bag), rounds_(threads, &report_summary_fault) {
    rows_per_block_ = std::max(kelpie::kSubRows, (in.n_query + kelpie::kMaxBlocks - 1) / kelpie::kMaxBlocks);
    n_blocks_ = in.n_query == 0 ? 0 : (in.n_query - 1) / rows_per_block_ + 1;
    workers_ = kelpie::worker_count(rounds_.threads(), n_blocks_);
    unmatched_.assign(static_cast<std::size_t>(n_blocks_), 0);
    if (in.training && in.n_query > 0) row_col_ = training_columns(in, rounds_);
  }

  int workers() const { return workers_; }

  long long unmatched() const {
    long long missed = 0;
    for (long long u : unmatched_) missed += u;
    return missed;
  }

  // answer(r, cols, worker) for every query row; cols holds its T columns
  // kSubStride apart, negative for a tree that does not weigh it.
  template <class Answer>
  void each_row(Answer&& answer) {
    cols_.resize(static_cast<std::size_t>(workers_) * kelpie::kSubStride * in_.T);
    rounds_.run_even(n_blocks_, 2.0 * rows_per_block_ * in_.T, [&](std::int64_t b) {
      const int s = kelpie::worker_index();
      int* cols = cols_.data() + static_cast<std::int64_t>(s) * kelpie::kSubStride * in_.T;
      const int lo = static_cast<int>(b) * rows_per_block_;
      const int hi = std::min(in_.n_query, lo + rows_per_block_);
      long long missed = 0;
      Fault f;
      for (int sub = lo; sub < hi; sub += kelpie::kSubRows) {
        const int sub_hi = std::min(hi, sub + kelpie::kSubRows);
        if (!lookup(sub, sub_hi, cols, missed, f)) {
          rounds_.faults().record(b, f);
          return;
        }
        for (int r = sub; r < sub_hi; ++r) answer(r, cols + (r - sub), s);
      }
      unmatched_[b] = missed;
    });
  }

 private:
  bool lookup(int lo, int hi, int* cols, long long& missed, Fault& f) const {
    for (int t = 0; t < in_.T; ++t) {
      const std::int64_t base = static_cast<std::int64_t>(t) * in_.n_query;
      int* out = cols + static_cast<std::int64_t>(t) * kelpie::kSubStride - lo;
      for (int r = lo; r < hi; ++r) {
        int c;
        if (in_.oob && in_.inbag[base + r] != 0) {
          c = kelpie::kLeftOut;
        } else {
          c = in_.training ? row_col_[base + r]
                           : in_.tab.column(t, in_.new_leaves[base + r], r, f);
          if (c == kelpie::kFaultyLeaf) return false;
          // a leaf without in-bag weight cannot weigh a row; one without
          // out-of-bag rows pools nothing, but is no lack of training rows
          if (c >= 0 && s_.weight[c] == 0) c = out_of_bag_ ? kelpie::kLeftOut : kelpie::kNoTrainingRow;
          if (c == kelpie::kNoTrainingRow) ++missed;
        }
        out[r] = c;
      }
    }
    return true;
  }

  const SupportInput& in_;
  const SummaryView& s_;
  bool out_of_bag_;
  kelpie::RoundRunner rounds_;
  int rows_per_block_ = 0, n_blocks_ = 0, workers_ = 1;
  std::vector<int> row_col_, cols_;
  std::vector<long long> unmatched_;
};

int count_trees(const int* cols, int T) {
  int used = 0;
  for (int t = 0; t < T; ++t) used += cols[static_cast<std::int64_t>(t) * kelpie::kSubStride] >= 0;
  return used;
}

}  // namespace

// Two passes over each tree's columns: the first weighs each leaf and sums
// the values over its counted entries (in Z's order); the second, with
// ranks, sorts each leaf's counted entries by rank into per-worker scratch
// and merges equal ranks, into space reserved for every counted entry. The
// ladders are then packed leaf after leaf.
Rcpp::List leaf_summary_cpp(Rcpp::IntegerVector tables, Rcpp::IntegerVector table_start,
                            Rcpp::IntegerVector leaf_start, Rcpp::IntegerVector z_i,
                            Rcpp::IntegerVector z_p, int n_train, SEXP inbag_sexp,
                            bool out_of_bag, SEXP rank_sexp, SEXP values_sexp, int threads) {
  Rcpp::IntegerMatrix no_leaves, inbag;
  const SupportInput in = kelpie::check_support_input(R_NilValue, no_leaves, tables, table_start,
                                                      leaf_start, z_i, z_p, n_train, inbag_sexp,
                                                      inbag, out_of_bag);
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
  const Counted counted{in.inbag, out_of_bag};

  Rcpp::IntegerVector weight_vec(kelpie::alloc_vector(INTSXP, L));
  Rcpp::NumericMatrix sums_mat(kelpie::alloc_matrix(REALSXP, L, m));
  int* weight = weight_vec.begin();
  double* sums = sums_mat.begin();
  std::vector<std::int64_t> steps(static_cast<std::size_t>(L) + 1, 0);  // counted entries
  kelpie::RoundRunner rounds(threads, &report_summary_fault);
  std::vector<double> acc(static_cast<std::size_t>(kelpie::worker_count(threads, T)) * std::max(m, 1));
  rounds.run_even(T, n_train, [&](std::int64_t t) {
    const std::int64_t off = static_cast<std::int64_t>(n_train) * t;
    double* a = acc.data() + static_cast<std::int64_t>(kelpie::worker_index()) * std::max(m, 1);
    Fault f;
    for (int c = in.tab.leaf_start[t]; c < in.tab.leaf_start[t + 1]; ++c) {
      std::int64_t total = 0, count = 0;
      std::fill(a, a + m, 0.0);
      for (int k = in.zp[c]; k < in.zp[c + 1]; ++k) {
        const int j = in.zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          f.kind = kelpie::kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
          rounds.faults().record(t, f);
          return;
        }
        const int w = counted(off + j);
        if (w == 0) continue;
        total += w;
        ++count;
        const double* v = vr + static_cast<std::int64_t>(j) * m;
        for (int q = 0; q < m; ++q) a[q] += w * v[q];
      }
      if (total > INT_MAX) {
        f.kind = kWeightTooLarge;
        f.column = c;
        rounds.faults().record(t, f);
        return;
      }
      weight[c] = static_cast<int>(total);
      steps[c + 1] = count;
      for (int q = 0; q < m; ++q) sums[c + static_cast<std::int64_t>(L) * q] = a[q];
    }
  });
  if (!ladder) return kelpie::named_list({{"weight", weight_vec}, {"sums", sums_mat}});

  for (int c = 0; c < L; ++c) steps[c + 1] += steps[c];
  std::vector<int> step_rank(static_cast<std::size_t>(steps[L])), step_cum(step_rank.size());
  std::vector<int> used(static_cast<std::size_t>(L), 0);  // steps after merging equal ranks
  int widest = 0;
  for (int c = 0; c < L; ++c)
    widest = std::max<int>(widest, static_cast<int>(steps[c + 1] - steps[c]));
  struct Item {
    int rank, w;
  };
  std::vector<Item> items(static_cast<std::size_t>(kelpie::worker_count(threads, T)) * widest);
  const int* rk = rank_vec.begin();
  rounds.run_even(T, n_train, [&](std::int64_t t) {
    const std::int64_t off = static_cast<std::int64_t>(n_train) * t;
    Item* it = items.data() + static_cast<std::int64_t>(kelpie::worker_index()) * widest;
    for (int c = in.tab.leaf_start[t]; c < in.tab.leaf_start[t + 1]; ++c) {
      int n = 0;
      for (int k = in.zp[c]; k < in.zp[c + 1]; ++k) {
        const int j = in.zi[k];
        const int w = counted(off + j);
        if (w != 0) it[n++] = Item{rk[j], w};
      }
      std::sort(it, it + n, [](const Item& x, const Item& y) { return x.rank < y.rank; });
      int* r = step_rank.data() + steps[c];
      int* cum = step_cum.data() + steps[c];
      int k = 0, run = 0;
      for (int q = 0; q < n; ++q) {
        run += it[q].w;
        if (k > 0 && r[k - 1] == it[q].rank) {
          cum[k - 1] = run;
        } else {
          r[k] = it[q].rank;
          cum[k++] = run;
        }
      }
      used[c] = k;
    }
  });
  Rcpp::NumericVector start_vec(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(L) + 1));
  std::int64_t total = 0;
  for (int c = 0; c < L; ++c) {
    start_vec[c] = static_cast<double>(total);
    total += used[c];
  }
  start_vec[L] = static_cast<double>(total);
  Rcpp::IntegerVector rank_out(kelpie::new_result_vector(INTSXP, total));
  Rcpp::IntegerVector cum_out(kelpie::new_result_vector(INTSXP, total));
  for (int c = 0; c < L; ++c) {
    const std::int64_t to = static_cast<std::int64_t>(start_vec[c]);
    std::copy_n(step_rank.data() + steps[c], used[c], rank_out.begin() + to);
    std::copy_n(step_cum.data() + steps[c], used[c], cum_out.begin() + to);
  }
  return kelpie::named_list({{"weight", weight_vec},
                             {"sums", sums_mat},
                             {"start", start_vec},
                             {"rank", rank_out},
                             {"cum", cum_out}});
}

Rcpp::List leaf_query_cpp(SEXP leaves_sexp, Rcpp::IntegerVector tables,
                          Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                          Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                          SEXP inbag_sexp, bool oob, Rcpp::List summary, int type,
                          Rcpp::NumericVector values, Rcpp::NumericVector targets, int threads) {
  if (type < 0 || type > 3) throw std::invalid_argument("Unknown query type.");
  const bool errors = type == 3;
  if (errors && Rf_isNull(leaves_sexp))
    throw std::invalid_argument("Pooled errors are for new rows; give their leaf matrix.");
  Rcpp::IntegerMatrix leaves, inbag;
  const SupportInput in = kelpie::check_support_input(leaves_sexp, leaves, tables, table_start,
                                                      leaf_start, z_i, z_p, n_train, inbag_sexp,
                                                      inbag, oob);
  const SummaryView s = check_summary(summary, in.L, type != 0);
  if (errors && s.m != 2)
    throw std::invalid_argument("An error summary sums the errors and their squares.");
  const int T = in.T, m = s.m;
  const int k = static_cast<int>(targets.size());
  const int n_values = static_cast<int>(values.size());
  std::vector<double> level(targets.begin(), targets.end());
  for (int c = 0; c < k; ++c) {
    if (type == 2) {
      if (!(level[c] >= 0 && level[c] <= n_values))
        throw std::invalid_argument("A cut lies outside the distinct values.");
    } else if (!(level[c] >= 0 && level[c] <= 1)) {
      throw std::invalid_argument("A probability lies outside [0, 1].");
    }
  }
  const std::int64_t nq = in.n_query;
  SummaryPass pass(in, s, errors, threads);
  const int workers = pass.workers();
  std::vector<Active> act(static_cast<std::size_t>(workers) * T);
  std::vector<std::int64_t> pos(act.size());
  const double* vals = values.begin();
  // a rank outside the distinct values can only come from an altered summary
  auto value_at = [&](int r) { return r >= 0 && r < n_values ? vals[r] : kNaN; };

  if (type == 0) {
    Rcpp::NumericMatrix fit(kelpie::alloc_matrix(REALSXP, in.n_query, m));
    Rcpp::IntegerVector trees(kelpie::alloc_vector(INTSXP, in.n_query));
    double* out = fit.begin();
    int* used = trees.begin();
    std::vector<double> acc(static_cast<std::size_t>(workers) * std::max(m, 1));
    pass.each_row([&](int r, const int* cols, int w) {
      double* a = acc.data() + static_cast<std::int64_t>(w) * std::max(m, 1);
      std::fill(a, a + m, 0.0);
      int tx = 0;
      for (int t = 0; t < T; ++t) {
        const int c = cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
        if (c < 0) continue;
        ++tx;
        const double inv = 1.0 / s.weight[c];
        for (int q = 0; q < m; ++q) a[q] += s.sums[c + static_cast<std::int64_t>(s.L) * q] * inv;
      }
      used[r] = tx;
      const double scale = tx > 0 ? 1.0 / tx : kNaN;
      for (int q = 0; q < m; ++q) out[r + nq * q] = tx > 0 ? a[q] * scale : kNaN;
    });
    return kelpie::named_list(
        {{"fit", fit},
         {"trees", trees},
         {"unmatched", kelpie::double_scalar(static_cast<double>(pass.unmatched()))}});
  }

  if (type == 1 || type == 2) {
    Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
    double* out = result.begin();
    pass.each_row([&](int r, const int* cols, int w) {
      const int tx = count_trees(cols, T);
      for (int c = 0; c < k; ++c) {
        double v = kNaN;
        if (tx > 0) {
          if (type == 2) {
            const int cut = static_cast<int>(level[c]);
            v = cut == 0 ? 0.0 : weight_upto(s, cols, T, cut - 1) / tx;
          } else {
            Active* a = act.data() + static_cast<std::int64_t>(w) * T;
            std::int64_t* p = pos.data() + static_cast<std::int64_t>(w) * T;
            v = value_at(first_reaching<false>(s, cols, T, (level[c] - kReachTolerance) * tx, a, p));
          }
        }
        out[r + nq * c] = v;
      }
    });
    return kelpie::named_list({{"result", result}});
  }

  // Counts are whole numbers, so the pooled errors' quantile is the first
  // rank whose cumulative count reaches ceiling(count * p), exactly.
  Rcpp::NumericVector count(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector mspe(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector bias(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericMatrix quant(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double *cnt = count.begin(), *sq = mspe.begin(), *bi = bias.begin(), *qu = quant.begin();
  pass.each_row([&](int r, const int* cols, int w) {
    std::int64_t n = 0;
    double s1 = 0, s2 = 0;
    for (int t = 0; t < T; ++t) {
      const int c = cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
      if (c < 0) continue;
      n += s.weight[c];
      s1 += s.sums[c];
      s2 += s.sums[c + s.L];
    }
    const double nd = static_cast<double>(n);
    cnt[r] = nd;
    sq[r] = n > 0 ? s2 / nd : kNaN;
    bi[r] = n > 0 ? -s1 / nd : kNaN;
    Active* a = act.data() + static_cast<std::int64_t>(w) * T;
    std::int64_t* p = pos.data() + static_cast<std::int64_t>(w) * T;
    for (int c = 0; c < k; ++c)
      qu[r + nq * c] =
          n > 0 ? value_at(first_reaching<true>(s, cols, T, std::ceil(nd * level[c]), a, p)) : kNaN;
  });
  return kelpie::named_list({{"count", count}, {"mspe", mspe}, {"bias", bias}, {"quantiles", quant}});
}
