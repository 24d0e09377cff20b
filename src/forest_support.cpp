// Forest support: the kernel's parts and in-bag counts checked for a pass over query rows or against the training rows, and the per-leaf weights the pass reads.
#include "forest_support.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "r_values.h"

namespace kelpie {

InbagCounts inbag_counts(SEXP inbag_sexp, int n_train, int T, Rcpp::IntegerMatrix& inbag) {
  InbagCounts counts;
  const bool narrow = TYPEOF(inbag_sexp) == RAWSXP;
  if (!narrow) inbag = as_view<Rcpp::IntegerMatrix>(inbag_sexp);
  SEXP dim = Rf_getAttrib(narrow ? inbag_sexp : SEXP(inbag), R_DimSymbol);
  const bool fits = TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 && INTEGER(dim)[0] == n_train &&
                    INTEGER(dim)[1] == T;
  if (!fits)
    throw std::invalid_argument("The in-bag counts are not a " + std::to_string(n_train) + " x " +
                                std::to_string(T) + " matrix, as the kernel needs.");
  if (narrow) {
    counts.narrow = RAW(inbag_sexp);
  } else {
    for (R_xlen_t k = 0; k < inbag.size(); ++k)
      if (inbag[k] < 0 || inbag[k] == NA_INTEGER)
        throw std::invalid_argument("The in-bag counts hold a negative or missing value.");
    counts.wide = inbag.begin();
  }
  return counts;
}

Rcpp::IntegerVector leaves_without_drawn_rows(const Rcpp::IntegerVector& z_i,
                                              const Rcpp::IntegerVector& z_p,
                                              const Rcpp::IntegerVector& leaf_start, int n_train,
                                              SEXP inbag_sexp) {
  const int T = static_cast<int>(leaf_start.size()) - 1;
  if (T < 0) bad_part("leaf starts are empty");
  const int L = static_cast<int>(z_p.size()) - 1;
  if (L < 0) bad_part("membership matrix has no column pointers");
  check_pointers(z_p, L, z_i.size());
  if (leaf_start[0] != 0 || leaf_start[T] != L) bad_part("leaf starts do not span Z's columns");
  for (int t = 0; t < T; ++t)
    if (leaf_start[t + 1] < leaf_start[t]) bad_part("leaf starts decrease");
  Rcpp::IntegerMatrix keep;
  const InbagCounts counts = inbag_counts(inbag_sexp, n_train, T, keep);
  const int* zi = z_i.begin();
  const int* zp = z_p.begin();
  Rcpp::IntegerVector empty(T);
  for (int t = 0; t < T; ++t) {
    const std::int64_t column = static_cast<std::int64_t>(t) * n_train;
    int none = 0;
    for (int c = leaf_start[t]; c < leaf_start[t + 1]; ++c) {
      bool drawn = false;
      for (int e = zp[c]; e < zp[c + 1] && !drawn; ++e) {
        const int r = zi[e];
        if (r < 0 || r >= n_train) bad_part("membership matrix has a row index out of range");
        drawn = counts[column + r] > 0;
      }
      none += !drawn;
    }
    empty[t] = none;
  }
  return empty;
}

SupportInput check_support_input(SEXP leaves_sexp, Rcpp::IntegerMatrix& leaves,
                                 const Rcpp::IntegerVector& tables,
                                 const Rcpp::IntegerVector& table_start,
                                 const Rcpp::IntegerVector& leaf_start,
                                 const Rcpp::IntegerVector& z_i, const Rcpp::IntegerVector& z_p,
                                 int n_train, SEXP inbag_sexp, Rcpp::IntegerMatrix& inbag,
                                 bool oob) {
  SupportInput in{};
  // Without a leaf matrix the query rows are the training rows themselves.
  in.training = Rf_isNull(leaves_sexp);
  in.oob = oob;
  if (oob && !in.training)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no leaf matrix.");
  in.T = static_cast<int>(table_start.size()) - 1;
  if (in.T < 0) bad_part("table starts are empty");
  if (!in.training) {
    leaves = as_view<Rcpp::IntegerMatrix>(leaves_sexp);
    if (leaves.ncol() != in.T)
      throw std::invalid_argument("The leaf matrix has " + std::to_string(leaves.ncol()) +
                                  " trees; the kernel has " + std::to_string(in.T) + ".");
  }
  in.L = static_cast<int>(z_p.size()) - 1;
  if (in.L < 0) bad_part("membership matrix has no column pointers");
  if (n_train < 0 || n_train == NA_INTEGER) bad_part("training row count is negative");
  in.n_train = n_train;
  in.tab = check_tables(tables, table_start, leaf_start, in.T, in.L);
  check_pointers(z_p, in.L, z_i.size());
  if (z_i.size() != static_cast<R_xlen_t>(n_train) * in.T)
    bad_part("membership matrix holds " +
                     std::to_string(static_cast<long long>(z_i.size())) + " entries where " +
                     std::to_string(n_train) + " rows of " + std::to_string(in.T) +
                     " trees need " + std::to_string(static_cast<long long>(n_train) * in.T));

  if (!Rf_isNull(inbag_sexp)) {
    in.inbag = inbag_counts(inbag_sexp, n_train, in.T, inbag);
  } else if (oob) {
    throw std::invalid_argument("Out-of-bag weights need the forest's in-bag counts.");
  }
  in.zi = z_i.begin();
  in.zp = z_p.begin();
  in.n_query = in.training ? n_train : leaves.nrow();
  in.new_leaves = in.training ? nullptr : leaves.begin();
  return in;
}

void ForestSupport::leaf_weights() {
  const InbagCounts& w = in_.inbag;
  if (!w && !in_.training) return;
  const int n_train = in_.n_train;
  if (w) {
    inv_weight_.resize(static_cast<std::size_t>(in_.L));
    entry_w_.resize(static_cast<std::size_t>(in_.n_train) * in_.T);
  }
  if (in_.training) row_col_.assign(static_cast<std::size_t>(n_train) * in_.T, -1);
  rounds_.run_even(in_.T, n_train, [&](std::int64_t t) {
    const std::int64_t off = static_cast<std::int64_t>(n_train) * t;
    int* rc = in_.training ? row_col_.data() + n_train * t : nullptr;
    Fault f;
    for (int c = in_.tab.leaf_start[t]; c < in_.tab.leaf_start[t + 1]; ++c) {
      double total = 0;
      for (int k = in_.zp[c]; k < in_.zp[c + 1]; ++k) {
        const int j = in_.zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          f.kind = kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
          rounds_.faults().record(t, f);
          return;
        }
        if (w) {
          const int count = w[off + j];
          entry_w_[k] = count;
          total += count;
        } else {
          total += 1.0;
        }
        if (rc) {
          if (rc[j] != -1) {
            f.kind = kRowTwice;
            f.row = j;
            f.tree = t;
            rounds_.faults().record(t, f);
            return;
          }
          rc[j] = c;
        }
      }
      if (w) inv_weight_[c] = total > 0 ? 1.0 / total : 0.0;
    }
    if (rc)
      for (int j = 0; j < n_train; ++j)
        if (rc[j] == -1) {
          f.kind = kRowMissing;
          f.row = j;
          f.tree = t;
          rounds_.faults().record(t, f);
          return;
        }
  });
}

}  // namespace kelpie
