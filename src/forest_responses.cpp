// Forest responses: W Y, weighted quantiles and distribution functions, and pooled out-of-bag errors, each a consumer of the one pass over query rows' supports.
#include "forest_responses.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "forest_support.h"
#include "r_values.h"

namespace {

using kelpie::ForestSupport;
using kelpie::Support;
using kelpie::SupportInput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cumulative weight of a query row's support could fall a rounding
// error short of a probability it reaches exactly: the weights are sums of
// T_x fractions. A cumulative weight within this share of the row's total
// of p x total counts as reaching it.
constexpr double kReachTolerance = 1e-10;

// Ranks of the training responses (0-based, shared by equal values) checked
// against the distinct values they index.
void check_ranks(const Rcpp::IntegerVector& rank, const Rcpp::NumericVector& values, int n_train) {
  if (rank.size() != n_train)
    throw std::invalid_argument("The responses have " + std::to_string(rank.size()) +
                                " ranks; the kernel has " + std::to_string(n_train) +
                                " training rows.");
  const int n_values = static_cast<int>(values.size());
  for (R_xlen_t j = 0; j < rank.size(); ++j)
    if (rank[j] < 0 || rank[j] >= n_values)
      throw std::invalid_argument("A response rank lies outside the distinct values.");
}

// One query row's support collapsed to its distinct response ranks in
// increasing order, each with the cumulative weight up to and including it.
struct Ladder {
  int n = 0;
  const int* rank = nullptr;
  const double* cum = nullptr;
  double total() const { return n > 0 ? cum[n - 1] : 0.0; }
  // The first step whose cumulative weight reaches `threshold` (n when none).
  int reach(double threshold) const {
    return static_cast<int>(std::lower_bound(cum, cum + n, threshold) - cum);
  }
  // The cumulative weight of the ranks below `cut`.
  double below(int cut) const {
    const int k = static_cast<int>(std::lower_bound(rank, rank + n, cut) - rank);
    return k > 0 ? cum[k - 1] : 0.0;
  }
};

// Per-worker scratch that sorts supports into ladders.
class LadderMaker {
 public:
  LadderMaker(const int* rank, int n_train, int workers)
      : rank_(rank), n_train_(n_train), items_(static_cast<std::size_t>(workers) * n_train),
        ranks_(items_.size()), cum_(items_.size()) {}

  Ladder make(const Support& sup, int worker) {
    const std::int64_t off = static_cast<std::int64_t>(worker) * n_train_;
    Item* items = items_.data() + off;
    for (int q = 0; q < sup.n; ++q) {
      const int j = sup.rows[q];
      items[q] = Item{rank_[j], sup.sum[j]};
    }
    std::sort(items, items + sup.n, [](const Item& a, const Item& b) { return a.rank < b.rank; });
    int* ranks = ranks_.data() + off;
    double* cum = cum_.data() + off;
    int n = 0;
    double acc = 0;
    for (int q = 0; q < sup.n; ++q) {
      acc += items[q].weight;
      if (n > 0 && ranks[n - 1] == items[q].rank) {
        cum[n - 1] = acc;
      } else {
        ranks[n] = items[q].rank;
        cum[n] = acc;
        ++n;
      }
    }
    return Ladder{n, ranks, cum};
  }

 private:
  struct Item {
    int rank;
    double weight;
  };
  const int* rank_;
  int n_train_;
  std::vector<Item> items_;
  std::vector<int> ranks_;
  std::vector<double> cum_;
};

}  // namespace

// Each query row's response is summed over its support in the order the
// pass meets it, which depends on the row alone; the responses are read
// row-major so that a training row's m values sit together.
Rcpp::List forest_predict_cpp(SEXP leaves_sexp, Rcpp::IntegerVector tables,
                              Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                              Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                              SEXP inbag_sexp, bool oob, Rcpp::NumericMatrix y, int threads) {
  Rcpp::IntegerMatrix leaves, inbag;
  const SupportInput in = kelpie::check_support_input(
      leaves_sexp, leaves, tables, table_start, leaf_start, z_i, z_p, n_train, inbag_sexp, inbag, oob);
  if (y.nrow() != n_train)
    throw std::invalid_argument("The responses have " + std::to_string(y.nrow()) +
                                " rows; the kernel has " + std::to_string(n_train) +
                                " training rows.");
  const int m = y.ncol();
  std::vector<double> by_row(static_cast<std::size_t>(n_train) * m);
  for (int c = 0; c < m; ++c)
    for (int j = 0; j < n_train; ++j)
      by_row[static_cast<std::size_t>(j) * m + c] = y[static_cast<R_xlen_t>(c) * n_train + j];

  Rcpp::NumericMatrix fit(kelpie::alloc_matrix(REALSXP, in.n_query, m));
  Rcpp::IntegerVector trees(kelpie::alloc_vector(INTSXP, in.n_query));
  double* out = fit.begin();
  int* used = trees.begin();
  const double* yr = by_row.data();
  const std::int64_t nq = in.n_query;
  ForestSupport support(in, threads);
  support.leaf_weights();
  std::vector<double> acc(static_cast<std::size_t>(support.workers()) * m);
  support.gather([&](int, int r, const Support& sup, int s) {
    used[r] = sup.trees;
    if (sup.trees == 0) {
      for (int c = 0; c < m; ++c) out[r + nq * c] = kNaN;
      return;
    }
    double* a = acc.data() + static_cast<std::int64_t>(s) * m;
    std::fill(a, a + m, 0.0);
    for (int q = 0; q < sup.n; ++q) {
      const int j = sup.rows[q];
      const double w = sup.sum[j];
      const double* yj = yr + static_cast<std::int64_t>(j) * m;
      for (int c = 0; c < m; ++c) a[c] += w * yj[c];
    }
    const double inv = 1.0 / sup.trees;
    for (int c = 0; c < m; ++c) out[r + nq * c] = a[c] * inv;
  });
  return kelpie::named_list(
      {{"fit", fit},
       {"trees", trees},
       {"unmatched", kelpie::double_scalar(static_cast<double>(support.unmatched()))}});
}

// Per query row the support is sorted by response rank into a ladder of
// cumulative weights (equal responses merged, so ties are one step); a
// quantile is the value of the first step whose cumulative weight reaches
// p - kReachTolerance times the row's total, a distribution function the
// cumulative weight below a cut over the total.
Rcpp::NumericMatrix forest_distribution_cpp(SEXP leaves_sexp, Rcpp::IntegerVector tables,
                                            Rcpp::IntegerVector table_start,
                                            Rcpp::IntegerVector leaf_start,
                                            Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p,
                                            int n_train, SEXP inbag_sexp, bool oob,
                                            Rcpp::IntegerVector rank, Rcpp::NumericVector values,
                                            Rcpp::NumericVector targets, bool cdf, int threads) {
  Rcpp::IntegerMatrix leaves, inbag;
  const SupportInput in = kelpie::check_support_input(
      leaves_sexp, leaves, tables, table_start, leaf_start, z_i, z_p, n_train, inbag_sexp, inbag, oob);
  check_ranks(rank, values, n_train);
  const int k = static_cast<int>(targets.size());
  std::vector<double> level(targets.begin(), targets.end());
  std::vector<int> cut(static_cast<std::size_t>(k));
  for (int c = 0; c < k; ++c) {
    if (cdf) {
      if (!(level[c] >= 0 && level[c] <= values.size()))
        throw std::invalid_argument("A cut lies outside the distinct values.");
      cut[c] = static_cast<int>(level[c]);
    } else {
      if (!(level[c] >= 0 && level[c] <= 1))
        throw std::invalid_argument("A probability lies outside [0, 1].");
      level[c] -= kReachTolerance;
    }
  }
  Rcpp::NumericMatrix result(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double* out = result.begin();
  const double* vals = values.begin();
  const std::int64_t nq = in.n_query;
  ForestSupport support(in, threads);
  support.leaf_weights();
  LadderMaker ladders(rank.begin(), n_train, support.workers());
  support.gather([&](int, int r, const Support& sup, int s) {
    const Ladder lad = ladders.make(sup, s);
    const double total = lad.total();
    for (int c = 0; c < k; ++c) {
      double v = kNaN;
      if (sup.trees > 0 && lad.n > 0) {
        if (cdf) {
          v = lad.below(cut[c]) / total;
        } else {
          const int at = std::min(lad.reach(level[c] * total), lad.n - 1);
          v = vals[lad.rank[at]];
        }
      }
      out[r + nq * c] = v;
    }
  });
  return result;
}

// Counts are whole numbers, so the ladder of a query row's pooled errors is
// exact and the quantile is the first step reaching ceiling(count * p).
Rcpp::List forest_error_cpp(SEXP leaves_sexp, Rcpp::IntegerVector tables,
                            Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                            Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                            SEXP inbag_sexp, Rcpp::NumericVector errors, Rcpp::IntegerVector rank,
                            Rcpp::NumericVector values, Rcpp::NumericVector probs, int threads) {
  Rcpp::IntegerMatrix leaves, inbag;
  if (Rf_isNull(leaves_sexp))
    throw std::invalid_argument("Pooled errors are for new rows; give their leaf matrix.");
  if (Rf_isNull(inbag_sexp))
    throw std::invalid_argument("Out-of-bag errors need the forest's in-bag counts.");
  const SupportInput in = kelpie::check_support_input(
      leaves_sexp, leaves, tables, table_start, leaf_start, z_i, z_p, n_train, inbag_sexp, inbag, false);
  check_ranks(rank, values, n_train);
  if (errors.size() != n_train)
    throw std::invalid_argument("The errors do not have one value per training row.");
  const int k = static_cast<int>(probs.size());
  for (int c = 0; c < k; ++c)
    if (!(probs[c] > 0 && probs[c] < 1))
      throw std::invalid_argument("A probability lies outside (0, 1).");
  const std::int64_t nq = in.n_query;
  Rcpp::NumericVector count(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector mspe(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericVector bias(kelpie::alloc_vector(REALSXP, in.n_query));
  Rcpp::NumericMatrix quant(kelpie::alloc_matrix(REALSXP, in.n_query, k));
  double *cnt = count.begin(), *sq = mspe.begin(), *bi = bias.begin(), *qu = quant.begin();
  const double* e = errors.begin();
  const double* p = probs.begin();
  const double* vals = values.begin();
  ForestSupport support(in, threads);
  support.leaf_weights();
  LadderMaker ladders(rank.begin(), n_train, support.workers());
  support.gather<kelpie::Entries::kOutOfBag>([&](int, int r, const Support& sup, int s) {
    double n = 0, s1 = 0, s2 = 0;
    for (int q = 0; q < sup.n; ++q) {
      const int j = sup.rows[q];
      const double w = sup.sum[j];
      n += w;
      s1 += w * e[j];
      s2 += w * e[j] * e[j];
    }
    cnt[r] = n;
    sq[r] = n > 0 ? s2 / n : kNaN;
    bi[r] = n > 0 ? -s1 / n : kNaN;
    if (k == 0) return;
    const Ladder lad = ladders.make(sup, s);
    for (int c = 0; c < k; ++c)
      qu[r + nq * c] = n > 0 ? vals[lad.rank[std::min(lad.reach(std::ceil(n * p[c])), lad.n - 1)]]
                             : kNaN;
  });
  return kelpie::named_list({{"count", count}, {"mspe", mspe}, {"bias", bias}, {"quantiles", quant}});
}
