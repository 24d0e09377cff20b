// Forest support: the per-leaf weights a pass over the training rows of query rows' leaves reads.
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
