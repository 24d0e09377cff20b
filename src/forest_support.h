// Forest support: the pass that visits, per query row, the training rows of its leaves, shared by the forest weights and proximities.
#ifndef KELPIEWEIGHTS_FOREST_SUPPORT_H
#define KELPIEWEIGHTS_FOREST_SUPPORT_H

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "kernel_view.h"
#include "parallel.h"
#include "query_blocks.h"

namespace kelpie {

// One query row's support: the distinct training rows of its leaves, in the
// order first met, with T_x times each one's forest weight in sum[j].
struct Support {
  const int* rows;
  int n;
  const double* sum;  // indexed by training row
  int trees;          // T_x, the trees that weigh the row
};

// Which entries of a query row's leaves a visit counts.
enum class Entries {
  kWeighted,  // entries with in-bag weight, valued w_tj / S_t
  kOutOfBag,  // entries out of bag in their tree, valued 1 (in-bag counts needed)
  kAll        // every entry, valued 1: leaves shared, whatever the bootstrap
};

// The pass over query rows that visits, per row, the training rows of its
// leaves, with per-thread scratch over the training rows (a marker array
// finds the distinct training rows of a row's T leaves).
class ForestSupport {
 public:
  ForestSupport(const SupportInput& in, int threads)
      : in_(in), blocks_(in, threads, &report_kernel_fault) {}

  // With in-bag counts, or for the training rows, one pass over Z: per tree,
  // each column's in-bag weight and each entry's count beside its row; for
  // the training rows, each row's column. Without either, nothing is kept
  // per leaf: a column's weight is its entry count, and the visits test each
  // row they read.
  void leaf_weights();

  const SupportInput& input() const { return in_; }
  int n_blocks() const { return blocks_.n_blocks(); }
  int rows_per_block() const { return blocks_.rows_per_block(); }
  int workers() const { return blocks_.workers(); }
  FirstFault& faults() { return blocks_.faults(); }

  // (row, tree) pairs whose leaf has no training row with weight.
  long long unmatched() const { return blocks_.unmatched(); }

  // QueryBlocks::each_row, with the columns without weight unmatched where
  // `kind` weighs entries. The markers are reset first, as their stamps are
  // row numbers, which never repeat within a pass.
  template <Entries kind = Entries::kWeighted, class Order, class Row>
  void each_row(Order&& block_of, Row&& row) {
    marker_.assign(static_cast<std::size_t>(workers()) * in_.n_train, 0);
    blocks_.each_row(block_of, 4.0,
                     [this](int c) { return kind != Entries::kWeighted || scale_of(c) != 0; },
                     row);
  }

  // each_row in block order, handing consume(b, r, support, worker) each
  // query row's support, summed over the entries `kind` counts.
  template <Entries kind = Entries::kWeighted, class Consume>
  void gather(Consume&& consume) {
    gather_in<kind>([](std::int64_t turn) { return turn; }, std::forward<Consume>(consume));
  }

  template <Entries kind = Entries::kWeighted, class Order, class Consume>
  void gather_in(Order&& block_of, Consume&& consume) {
    acc_.resize(static_cast<std::size_t>(workers()) * in_.n_train);
    touched_.resize(static_cast<std::size_t>(workers()) * in_.n_train);
    each_row<kind>(block_of, [&](int b, int r, const int* cols, int s, Fault& f) {
      int* mark = marker(s);
      double* sum = acc_.data() + static_cast<std::int64_t>(s) * in_.n_train;
      int* list = touched_.data() + static_cast<std::int64_t>(s) * in_.n_train;
      int n = 0;
      if (!visit<kind>(cols, mark, r + 1, f,
                       [&](int j) {
                         sum[j] = 0;
                         list[n++] = j;
                       },
                       [&](int j, double v) { sum[j] += v; }))
        return false;
      consume(b, r, Support{list, n, sum, trees_of(cols)}, s);
      return true;
    });
  }

  int* marker(int worker) {
    return marker_.data() + static_cast<std::int64_t>(worker) * in_.n_train;
  }

  // The trees among a row's columns that weigh it.
  int trees_of(const int* cols) const {
    int used = 0;
    for (int t = 0; t < in_.T; ++t) used += cols[static_cast<std::int64_t>(t) * kSubStride] >= 0;
    return used;
  }

  // Visits the training rows of one query row's columns (T of them,
  // kSubStride apart), calling fresh(j) on the first visit of j and
  // add(j, value) on every visit of an entry that `kind` counts; false on a
  // row outside the training rows.
  template <Entries kind = Entries::kWeighted, class Fresh, class Add>
  bool visit(const int* cols, int* mark, int stamp, Fault& f, Fresh&& fresh, Add&& add) const {
    constexpr int kAhead = 8;
    const int T = in_.T;
    const int n_train = in_.n_train;
    const int* zi = in_.zi;
    const ColumnStarts& zp = in_.zp;
    const int* ew = in_.inbag ? entry_w_.data() : nullptr;
    auto col = [&](int t) { return cols[static_cast<std::int64_t>(t) * kSubStride]; };
    for (int t = 0; t < T; ++t) {
      if (t + kAhead < T && col(t + kAhead) >= 0) prefetch(zp.address(col(t + kAhead)));
      if (t + kAhead / 2 < T && col(t + kAhead / 2) >= 0) prefetch(zi + zp[col(t + kAhead / 2)]);
      const int c = col(t);
      if (c < 0) continue;
      const std::int64_t begin = zp[c], end = zp[c + 1];
      const double scale = scale_of(c);
      for (std::int64_t k = begin; k < end; ++k) {
        const int j = zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          f.kind = kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
          return false;
        }
        double v;
        if (kind == Entries::kAll) {
          v = 1.0;
        } else if (kind == Entries::kOutOfBag) {
          if (ew[k] != 0) continue;
          v = 1.0;
        } else {
          v = scale;
          if (ew) {
            if (ew[k] == 0) continue;
            v *= ew[k];
          }
        }
        if (mark[j] != stamp) {
          mark[j] = stamp;
          fresh(j);
        }
        add(j, v);
      }
    }
    return true;
  }

 private:
  // 1 / the weight of column c, 0 where it holds none.
  double scale_of(int c) const {
    if (in_.inbag) return inv_weight_[c];
    const std::int64_t k = in_.zp[c + 1] - in_.zp[c];
    return k > 0 ? 1.0 / static_cast<double>(k) : 0.0;
  }

  const SupportInput& in_;
  QueryBlocks blocks_;
  std::vector<double> inv_weight_;  // per column, with in-bag counts
  std::vector<int> entry_w_;        // per entry of Z, with in-bag counts
  // Scratch per thread: a thread's scratch serves every block it runs.
  std::vector<int> marker_, touched_;
  std::vector<double> acc_;
};

}  // namespace kelpie

#endif
