// Cross-validation folds of kernel ridge: a fold's training rows of Z and its held-out predictions.
#include "ridge_folds.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_values.h"
#include "sparse_view.h"

namespace {

using kelpie::SparseColumns;

// Position of each row among the rows marked in `mark` (n of them), or -1;
// returns how many are marked.
int positions(const int* mark, int n, int* pos) {
  int k = 0;
  for (int r = 0; r < n; ++r) pos[r] = mark[r] == TRUE ? k++ : -1;
  return k;
}

// Entries of Z in rows with pos[r] >= 0.
R_xlen_t kept_entries(const SparseColumns& Z, const int* pos) {
  R_xlen_t kept = 0;
  const std::int64_t nnz = Z.entries();
  for (std::int64_t e = 0; e < nnz; ++e) kept += pos[Z.i[e]] >= 0;
  return kept;
}

// The kept rows' entries, column by column in Z's order, rows renumbered by
// pos; their values too where x_out is given. P is the type of the starts
// written: int, or double where the kept entries may pass an int's count.
template <typename P>
void copy_rows(const SparseColumns& Z, const int* pos, int* i_out, P* p_out, double* x_out) {
  std::int64_t k = 0;
  p_out[0] = 0;
  for (int c = 0; c < Z.m; ++c) {
    for (std::int64_t e = Z.p[c], end = Z.p[c + 1]; e < end; ++e) {
      const int r = pos[Z.i[e]];
      if (r < 0) continue;
      i_out[k] = r;
      if (x_out) x_out[k] = Z.x[e];
      ++k;
    }
    p_out[c + 1] = static_cast<P>(k);
  }
}

// pred (held rows x K, row by row) = Z_held (Z_train' S), S (training rows x
// K, row by row). Column by column: the column's K sums over its training
// rows, in the column's order, then each held row of the column adds its
// value times them. The sums are the ones of the two sparse products taken
// apart, without the L x K matrix between them.
void predict_held(const SparseColumns& Z, const int* train_pos, const double* S, int K,
                  const int* held_pos, const double* held_x, double* pred) {
  std::vector<double> sums(static_cast<std::size_t>(K));
  for (int c = 0; c < Z.m; ++c) {
    std::fill(sums.begin(), sums.end(), 0.0);
    const std::int64_t begin = Z.p[c], end = Z.p[c + 1];
    for (std::int64_t e = begin; e < end; ++e) {
      const int t = train_pos[Z.i[e]];
      if (t < 0) continue;
      const double v = Z.value(e, c);
      const double* s = S + static_cast<std::size_t>(t) * K;
      for (int k = 0; k < K; ++k) sums[k] += v * s[k];
    }
    for (std::int64_t e = begin; e < end; ++e) {
      const int h = held_pos[Z.i[e]];
      if (h < 0) continue;
      const double v = held_x ? held_x[e] : Z.value(e, c);
      double* out = pred + static_cast<std::size_t>(h) * K;
      for (int k = 0; k < K; ++k) out[k] += v * sums[k];
    }
  }
}

void check_length(R_xlen_t got, R_xlen_t want, const char* what) {
  if (got != want)
    throw std::invalid_argument(std::string(what) + " has length " + std::to_string(got) +
                                "; it needs " + std::to_string(want) + ".");
}

}  // namespace

Rcpp::List fold_rows_cpp(SEXP Zs, Rcpp::LogicalVector keep) {
  const kelpie::SparseView view =
      kelpie::sparse_view(Zs, kelpie::SparseClassRule::kDgNgOrKernelColumns);
  const SparseColumns& Z = view.columns;
  check_length(keep.size(), Z.n, "keep");
  std::vector<int> pos(static_cast<std::size_t>(Z.n));
  const int n_kept = positions(keep.begin(), Z.n, pos.data());
  const R_xlen_t nnz = kept_entries(Z, pos.data());
  Rcpp::IntegerVector i(Rcpp::no_init(nnz));
  // a kernel's columns keep their values per column, so the fold's rows
  // need none of their own
  Rcpp::RObject x;
  if (Z.x) x = Rcpp::NumericVector(Rcpp::no_init(nnz));
  // the fold's starts stay doubles where Z's are (a kernel's columns past an
  // int's entry count, or made to look so), and become so where they must
  const bool wide = Z.p.wide() != nullptr || nnz > INT_MAX;
  const R_xlen_t starts = static_cast<R_xlen_t>(Z.m) + 1;
  Rcpp::RObject p;
  if (wide) {
    Rcpp::NumericVector pw(Rcpp::no_init(starts));
    copy_rows(Z, pos.data(), i.begin(), pw.begin(), Z.x ? REAL(x) : nullptr);
    p = pw;
  } else {
    Rcpp::IntegerVector pn(Rcpp::no_init(starts));
    copy_rows(Z, pos.data(), i.begin(), pn.begin(), Z.x ? REAL(x) : nullptr);
    p = pn;
  }
  return Rcpp::List::create(Rcpp::_["i"] = i, Rcpp::_["p"] = p, Rcpp::_["x"] = x,
                            Rcpp::_["n"] = n_kept);
}

Rcpp::NumericMatrix fold_predict_cpp(SEXP Zs, Rcpp::LogicalVector train, Rcpp::NumericMatrix S,
                                     Rcpp::LogicalVector held, SEXP held_x_s) {
  const kelpie::SparseView view =
      kelpie::sparse_view(Zs, kelpie::SparseClassRule::kDgNgOrKernelColumns);
  const SparseColumns& Z = view.columns;
  check_length(train.size(), Z.n, "train");
  check_length(held.size(), Z.n, "held");
  // NULL: the held rows are scored with Z's own values
  Rcpp::NumericVector held_x;
  if (!Rf_isNull(held_x_s)) {
    held_x = kelpie::as_view<Rcpp::NumericVector>(held_x_s);
    check_length(held_x.size(), Z.entries(), "held_x");
  }
  std::vector<int> train_pos(static_cast<std::size_t>(Z.n)), held_pos(static_cast<std::size_t>(Z.n));
  const int n_train = positions(train.begin(), Z.n, train_pos.data());
  const int n_held = positions(held.begin(), Z.n, held_pos.data());
  check_length(S.nrow(), n_train, "A column of S");
  const int K = S.ncol();
  // both sides row by row, so that a row's K values sit together
  std::vector<double> S_rows(static_cast<std::size_t>(n_train) * K);
  for (int k = 0; k < K; ++k)
    for (int t = 0; t < n_train; ++t)
      S_rows[static_cast<std::size_t>(t) * K + k] = S[static_cast<R_xlen_t>(k) * n_train + t];
  std::vector<double> pred(static_cast<std::size_t>(n_held) * K, 0.0);
  predict_held(Z, train_pos.data(), S_rows.data(), K, held_pos.data(),
               Rf_isNull(held_x_s) ? nullptr : held_x.begin(), pred.data());
  Rcpp::NumericMatrix out(Rcpp::no_init(n_held, K));
  for (int k = 0; k < K; ++k)
    for (int h = 0; h < n_held; ++h)
      out[static_cast<R_xlen_t>(k) * n_held + h] = pred[static_cast<std::size_t>(h) * K + k];
  return out;
}

Rcpp::List column_products_cpp(SEXP Zs, Rcpp::NumericMatrix S) {
  const kelpie::SparseView view =
      kelpie::sparse_view(Zs, kelpie::SparseClassRule::kDgNgOrKernelColumns);
  const SparseColumns& Z = view.columns;
  check_length(S.nrow(), Z.n, "A column of S");
  const int K = S.ncol();
  Rcpp::NumericVector leaf(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(Z.m) * K));
  Rcpp::NumericVector fitted(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(Z.n) * K));
  // Column by column of S, each sum from 0 in the stored order: the sums of
  // the sparse products Z' s and Z t taken one column at a time.
  for (int k = 0; k < K; ++k) {
    const double* s = S.begin() + static_cast<std::size_t>(k) * Z.n;
    double* t = leaf.begin() + static_cast<std::size_t>(k) * Z.m;
    double* q = fitted.begin() + static_cast<std::size_t>(k) * Z.n;
    std::fill(q, q + Z.n, 0.0);
    for (int c = 0; c < Z.m; ++c) {
      double sum = 0.0;
      for (std::int64_t e = Z.p[c], end = Z.p[c + 1]; e < end; ++e)
        sum += Z.value(e, c) * s[Z.i[e]];
      t[c] = sum;
      for (std::int64_t e = Z.p[c], end = Z.p[c + 1]; e < end; ++e)
        q[Z.i[e]] += Z.value(e, c) * sum;
    }
  }
  leaf.attr("dim") = Rcpp::IntegerVector::create(Z.m, K);
  fitted.attr("dim") = Rcpp::IntegerVector::create(Z.n, K);
  return Rcpp::List::create(Rcpp::_["leaf"] = leaf, Rcpp::_["fitted"] = fitted);
}
