// Cross-validation folds of kernel ridge: a fold's held-out predictions, Z's products with the solutions, the out-of-bag scales and the default grid's scale.
#include "ridge_folds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_values.h"

namespace {

using kelpie::SparseColumns;

// Position of each row among the rows marked in `mark` (n of them), or -1;
// returns how many are marked.
int positions(const int* mark, int n, int* pos) {
  int k = 0;
  for (int r = 0; r < n; ++r) pos[r] = mark[r] == TRUE ? k++ : -1;
  return k;
}

// What a held row's entry weighs: Z's value, or, scored out of bag, 0 in a
// tree that drew the row and the value times the row's scale in the others
// (the product R took before: value, times 1 for out of bag, times scale).
struct HeldValues {
  const kelpie::InbagCounts* inbag = nullptr;  // none: Z's own values
  const double* scale = nullptr;
  double at(double value, int t, int r) const {
    if (!inbag) return value;
    return inbag->count(t, r) == 0 ? value * scale[r] : 0.0;
  }
};

// pred (held rows x K, row by row) = Z_held (Z_train' S), S (training rows x
// K, row by row). Column by column, tree by tree: the column's K sums over
// its training rows, in the column's order, then each held row of the
// column adds its value times them. The sums are the ones of the two sparse
// products taken apart, without the L x K matrix between them. A held entry
// that weighs 0 is skipped: adding +0 or -0 to a sum that starts at +0
// changes no bit.
void predict_held(const kelpie::KernelView& k, const SparseColumns& Z, const int* train_pos,
                  const double* S, int K, const int* held_pos, const HeldValues& held,
                  double* pred) {
  std::vector<double> sums(static_cast<std::size_t>(K));
  for (int t = 0; t < k.T; ++t) {
    for (int c = k.tab.leaf_start[t]; c < k.tab.leaf_start[t + 1]; ++c) {
      std::fill(sums.begin(), sums.end(), 0.0);
      const std::int64_t begin = Z.p[c], end = Z.p[c + 1];
      const double v = Z.col_value[c];
      for (std::int64_t e = begin; e < end; ++e) {
        kelpie::check_row(Z.i[e], Z.n, e, c);
        const int a = train_pos[Z.i[e]];
        if (a < 0) continue;
        const double* s = S + static_cast<std::size_t>(a) * K;
        for (int j = 0; j < K; ++j) sums[j] += v * s[j];
      }
      for (std::int64_t e = begin; e < end; ++e) {
        const int h = held_pos[Z.i[e]];
        if (h < 0) continue;
        const double w = held.at(v, t, Z.i[e]);
        if (w == 0.0) continue;
        double* out = pred + static_cast<std::size_t>(h) * K;
        for (int j = 0; j < K; ++j) out[j] += w * sums[j];
      }
    }
  }
}

void check_length(R_xlen_t got, R_xlen_t want, const char* what) {
  if (got != want)
    throw std::invalid_argument(std::string(what) + " has length " + std::to_string(got) +
                                "; it needs " + std::to_string(want) + ".");
}

}  // namespace

Rcpp::NumericMatrix fold_predict_cpp(const kelpie::KernelView& kernel, Rcpp::LogicalVector train,
                                     Rcpp::NumericMatrix S, Rcpp::LogicalVector held,
                                     SEXP oob_scale) {
  kelpie::KernelColumns columns;
  kelpie::kernel_columns(kernel, false, columns);
  const SparseColumns& Z = columns.columns;
  check_length(train.size(), Z.n, "train");
  check_length(held.size(), Z.n, "held");
  HeldValues values;
  Rcpp::NumericVector scale;
  if (!Rf_isNull(oob_scale)) {
    if (!kernel.inbag)
      throw std::invalid_argument("Out-of-bag scores need the kernel's in-bag counts.");
    scale = kelpie::as_view<Rcpp::NumericVector>(oob_scale);
    check_length(scale.size(), Z.n, "The out-of-bag scale");
    values.inbag = &kernel.inbag;
    values.scale = scale.begin();
  }
  std::vector<int> train_pos(static_cast<std::size_t>(Z.n)), held_pos(static_cast<std::size_t>(Z.n));
  const int n_train = positions(train.begin(), Z.n, train_pos.data());
  const int n_held = positions(held.begin(), Z.n, held_pos.data());
  check_length(S.nrow(), n_train, "A column of S");
  const int K = S.ncol();
  // both sides row by row, so that a row's K values sit together
  std::vector<double> S_rows(static_cast<std::size_t>(n_train) * K);
  for (int j = 0; j < K; ++j)
    for (int a = 0; a < n_train; ++a)
      S_rows[static_cast<std::size_t>(a) * K + j] = S[static_cast<R_xlen_t>(j) * n_train + a];
  std::vector<double> pred(static_cast<std::size_t>(n_held) * K, 0.0);
  predict_held(kernel, Z, train_pos.data(), S_rows.data(), K, held_pos.data(), values, pred.data());
  Rcpp::NumericMatrix out(Rcpp::no_init(n_held, K));
  for (int j = 0; j < K; ++j)
    for (int h = 0; h < n_held; ++h)
      out[static_cast<R_xlen_t>(j) * n_held + h] = pred[static_cast<std::size_t>(h) * K + j];
  return out;
}

Rcpp::List column_products_cpp(const kelpie::KernelView& kernel, Rcpp::NumericMatrix S) {
  kelpie::KernelColumns columns;
  kelpie::kernel_columns(kernel, false, columns);
  const SparseColumns& Z = columns.columns;
  check_length(S.nrow(), Z.n, "A column of S");
  const int K = S.ncol();
  Rcpp::NumericVector leaf(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(Z.m) * K));
  Rcpp::NumericVector fitted(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(Z.n) * K));
  // Column by column of S, each sum from 0 in the stored order: the sums of
  // the sparse products Z' s and Z t taken one column at a time. The first
  // column of S meets every row index first.
  for (int k = 0; k < K; ++k) {
    const double* s = S.begin() + static_cast<std::size_t>(k) * Z.n;
    double* t = leaf.begin() + static_cast<std::size_t>(k) * Z.m;
    double* q = fitted.begin() + static_cast<std::size_t>(k) * Z.n;
    std::fill(q, q + Z.n, 0.0);
    for (int c = 0; c < Z.m; ++c) {
      const double v = Z.col_value[c];
      double sum = 0.0;
      for (std::int64_t e = Z.p[c], end = Z.p[c + 1]; e < end; ++e) {
        if (k == 0) kelpie::check_row(Z.i[e], Z.n, e, c);
        sum += v * s[Z.i[e]];
      }
      t[c] = sum;
      for (std::int64_t e = Z.p[c], end = Z.p[c + 1]; e < end; ++e) q[Z.i[e]] += v * sum;
    }
  }
  leaf.attr("dim") = Rcpp::IntegerVector::create(Z.m, K);
  fitted.attr("dim") = Rcpp::IntegerVector::create(Z.n, K);
  return Rcpp::List::create(Rcpp::_["leaf"] = leaf, Rcpp::_["fitted"] = fitted);
}

Rcpp::IntegerVector oob_trees_cpp(const kelpie::KernelView& kernel) {
  if (!kernel.inbag) throw std::invalid_argument("The kernel has no in-bag counts.");
  Rcpp::IntegerVector out(kelpie::alloc_vector(INTSXP, kernel.n_train));
  kelpie::out_of_bag_trees(kernel.inbag, out.begin());
  return out;
}

double mean_square_entry_cpp(const kelpie::KernelView& kernel) {
  kelpie::KernelColumns columns;
  kelpie::kernel_columns(kernel, false, columns);
  const SparseColumns& Z = columns.columns;
  const std::int64_t nnz = Z.entries();
  if (nnz == 0) return R_NaN;
  const double* v = Z.col_value;
  long double s = 0.0;
  if (Z.p.wide()) {
    // past an int's entries (double starts), as sum(value^2 * size) / entries
    for (int c = 0; c < Z.m; ++c) s += v[c] * v[c] * static_cast<double>(Z.p[c + 1] - Z.p[c]);
    return static_cast<double>(s) / static_cast<double>(nnz);
  }
  // as mean() of every squared entry, entry by entry: the same additions in
  // the same order, then the same correction
  for (int c = 0; c < Z.m; ++c) {
    const double sq = v[c] * v[c];
    for (std::int64_t e = Z.p[c]; e < Z.p[c + 1]; ++e) s += sq;
  }
  s /= nnz;
  if (!std::isfinite(static_cast<double>(s))) return static_cast<double>(s);
  long double t = 0.0;
  for (int c = 0; c < Z.m; ++c) {
    const double sq = v[c] * v[c];
    for (std::int64_t e = Z.p[c]; e < Z.p[c + 1]; ++e) t += sq - s;
  }
  s += t / nnz;
  return static_cast<double>(s);
}
