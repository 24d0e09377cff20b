// Query blocks: query rows checked against a kernel and run in blocks and sub-blocks of rows, each row handed its leaves' columns; the runner of every pass over query rows.
#ifndef KELPIEWEIGHTS_QUERY_BLOCKS_H
#define KELPIEWEIGHTS_QUERY_BLOCKS_H

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "kernel_view.h"
#include "parallel.h"

namespace kelpie {

// Query rows are handled in sub-blocks of this many: their leaf columns are
// looked up tree by tree first, so that each tree's table is read into the
// cache once for many rows, and stored tree-major; then each row walks its T
// columns with the next ones' data prefetched.
constexpr int kSubRows = 1024;
// Trees lie this many ints apart in a sub-block's columns: one cache line
// more than the rows, so that a row's T reads do not all fall into one cache
// set.
constexpr int kSubStride = kSubRows + 16;
// Query rows fall into at most this many blocks, by their count alone.
constexpr int kMaxBlocks = 64;

// The inputs of a pass over query rows, checked on the main thread.
struct SupportInput {
  bool training;  // the query rows are the training rows
  bool oob;
  int T, L, n_train, n_query;
  KernelTables tab;
  const int* zi;
  ColumnStarts zp;
  InbagCounts inbag;      // none without in-bag counts
  const int* new_leaves;  // n_query x T leaf matrix, or null for the training rows
};

// The kernel and the query rows' leaf matrix (NULL for the training rows)
// checked against each other; `leaves` receives the view that keeps a
// converted matrix alive.
SupportInput check_support_input(SEXP leaves_sexp, Rcpp::IntegerMatrix& leaves,
                                 const KernelView& kernel, bool oob);

// The same for a leaf matrix held in native memory (n_query x trees, column
// by column), or null for the training rows.
SupportInput support_input(const KernelView& kernel, const int* leaves, int n_query, int trees,
                           bool oob);

// Query rows in blocks chosen from their count alone, and in each block in
// sub-blocks of kSubRows rows whose columns are looked up tree by tree
// first and stored tree-major, kSubStride apart. The training rows' columns
// come from one pass over Z instead of the tables. Every pass over query
// rows runs on this: the forest weights and proximities through
// ForestSupport, the summaries' answers directly.
class QueryBlocks {
 public:
  QueryBlocks(const SupportInput& in, int threads, void (*report)(const Fault&));

  int n_blocks() const { return n_blocks_; }
  int rows_per_block() const { return rows_per_block_; }
  int workers() const { return workers_; }
  int threads() const { return rounds_.threads(); }
  FirstFault& faults() { return rounds_.faults(); }

  // (row, tree) pairs whose leaf no training row reached, or whose column
  // the pass could not use.
  long long unmatched() const;

  // One pass over Z's columns, tree by tree (threads take trees): each
  // entry's row is tested and, for a pass over the training rows, each
  // row's column in the tree kept (a row twice or missing in a tree is a
  // fault). tree(t, worker) runs first in each tree, and leaf(c, begin, end,
  // worker) on each of its columns once the rows of entries [begin, end)
  // are tested.
  void scan_columns(const std::function<void(std::int64_t, int)>& tree,
                    const std::function<void(int, std::int64_t, std::int64_t, int)>& leaf);

  // Runs the blocks (block_of(turn) at each turn, a permutation of the
  // blocks) and, in each, the query rows in order: row(b, r, cols, worker,
  // f) gets the row's T columns, kSubStride apart, and returns false on a
  // fault it recorded in f. A tree left out for the row gives kLeftOut; one
  // whose leaf no training row reached, or whose column `usable` refuses,
  // gives kNoTrainingRow and counts as unmatched. `cost` is the work per
  // row and tree, as RoundRunner paces it. For the training rows,
  // scan_columns() must have run.
  template <class Usable, class Order, class Row>
  void each_row(Order&& block_of, double cost, Usable&& usable, Row&& row) {
    sub_cols_.resize(static_cast<std::size_t>(workers_) * kSubStride * in_.T);
    rounds_.run_even(n_blocks_, cost * rows_per_block_ * in_.T, [&](std::int64_t turn) {
      const int b = static_cast<int>(block_of(turn));
      const int s = worker_index();
      int* cols = sub_cols_.data() + static_cast<std::int64_t>(s) * kSubStride * in_.T;
      const int lo = b * rows_per_block_;
      const int hi = std::min(in_.n_query, lo + rows_per_block_);
      long long missed = 0;
      Fault f;
      for (int sub = lo; sub < hi; sub += kSubRows) {
        const int sub_hi = std::min(hi, sub + kSubRows);
        if (!lookup(sub, sub_hi, cols, missed, f, usable)) {
          rounds_.faults().record(b, f);
          return;
        }
        for (int r = sub; r < sub_hi; ++r)
          if (!row(b, r, cols + (r - sub), s, f)) {
            rounds_.faults().record(b, f);
            return;
          }
      }
      unmatched_[b] = missed;
    });
  }

 private:
  // The columns of rows lo .. hi - 1 (at most kSubRows), tree by tree.
  template <class Usable>
  bool lookup(int lo, int hi, int* cols, long long& missed, Fault& f, Usable& usable) const {
    for (int t = 0; t < in_.T; ++t) {
      const std::int64_t base = static_cast<std::int64_t>(t) * in_.n_query;
      int* out = cols + static_cast<std::int64_t>(t) * kSubStride - lo;
      // the rows rise, so a cursor reads a sparse tree's drawn rows once
      InbagCounts::Cursor drawn = in_.inbag.cursor(t, lo);
      for (int r = lo; r < hi; ++r) {
        int c;
        if (in_.oob && drawn.at(r) != 0) {
          c = kLeftOut;
        } else {
          c = in_.training ? row_col_[base + r] : in_.tab.column(t, in_.new_leaves[base + r], r, f);
          if (c == kFaultyLeaf) return false;
          if (c >= 0 && !usable(c)) c = kNoTrainingRow;
          if (c == kNoTrainingRow) ++missed;
        }
        out[r] = c;
      }
    }
    return true;
  }

  const SupportInput& in_;
  RoundRunner rounds_;
  int rows_per_block_ = 0, n_blocks_ = 0, workers_ = 1;
  std::vector<int> row_col_;  // per training row and tree, for the training rows
  std::vector<int> sub_cols_;
  std::vector<long long> unmatched_;  // per block
};

}  // namespace kelpie

#endif
