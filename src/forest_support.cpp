// Forest support: a kernel and query rows checked for a pass, and the per-leaf weights the pass reads.
#include "forest_support.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_values.h"

namespace kelpie {
SupportInput check_support_input(SEXP leaves_sexp, Rcpp::IntegerMatrix& leaves,
                                 const KernelView& kernel, bool oob) {
  SupportInput in{};
  // Without a leaf matrix the query rows are the training rows themselves.
  in.training = Rf_isNull(leaves_sexp);
  in.oob = oob;
  if (oob && !in.training)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no leaf matrix.");
  in.T = kernel.T;
  if (!in.training) {
    leaves = as_view<Rcpp::IntegerMatrix>(leaves_sexp);
    if (leaves.ncol() != in.T)
      throw std::invalid_argument("The leaf matrix has " + std::to_string(leaves.ncol()) +
                                  " trees; the kernel has " + std::to_string(in.T) + ".");
  }
  if (oob && !kernel.inbag)
    throw std::invalid_argument("Out-of-bag weights need the forest's in-bag counts.");
  in.L = kernel.L;
  in.n_train = kernel.n_train;
  in.tab = kernel.tab;
  in.inbag = kernel.inbag;
  in.zi = kernel.rows;
  in.zp = kernel.starts;
  in.n_query = in.training ? in.n_train : leaves.nrow();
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
  // per worker, a tree's counts where the form keeps them elsewhere
  std::vector<std::vector<int>> scratch(
      w ? static_cast<std::size_t>(worker_count(rounds_.threads(), in_.T)) : 0,
      std::vector<int>(static_cast<std::size_t>(n_train)));
  rounds_.run_even(in_.T, n_train, [&](std::int64_t t) {
    const int* tree_w = w ? w.tree_counts(static_cast<int>(t), scratch[worker_index()].data()) : nullptr;
    int* rc = in_.training ? row_col_.data() + n_train * t : nullptr;
    Fault f;
    for (int c = in_.tab.leaf_start[t]; c < in_.tab.leaf_start[t + 1]; ++c) {
      double total = 0;
      for (std::int64_t k = in_.zp[c]; k < in_.zp[c + 1]; ++k) {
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
          const int count = tree_w[j];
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
