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
  // per worker, a tree's counts where the form keeps them elsewhere, and
  // the counts the worker's tree reads
  const std::size_t workers = static_cast<std::size_t>(worker_count(blocks_.threads(), in_.T));
  std::vector<std::vector<int>> scratch(w ? workers : 0,
                                        std::vector<int>(static_cast<std::size_t>(n_train)));
  std::vector<const int*> tree_w(workers, nullptr);
  blocks_.scan_columns(
      [&](std::int64_t t, int s) {
        if (w) tree_w[s] = w.tree_counts(static_cast<int>(t), scratch[s].data());
      },
      [&](int c, std::int64_t begin, std::int64_t end, int s) {
        if (!w) return;
        const int* counts = tree_w[s];
        double total = 0;
        for (std::int64_t k = begin; k < end; ++k) {
          const int count = counts[in_.zi[k]];
          entry_w_[k] = count;
          total += count;
        }
        inv_weight_[c] = total > 0 ? 1.0 / total : 0.0;
      });
}

}  // namespace kelpie
