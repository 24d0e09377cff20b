// Kernel view: the forest kernel as the native code reads it, from the one handle R passes, with the faults met reading it.
#ifndef KELPIEWEIGHTS_KERNEL_VIEW_H
#define KELPIEWEIGHTS_KERNEL_VIEW_H

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "inbag_counts.h"
#include "parallel.h"
#include "sparse_view.h"

namespace kelpie {

// The weightings: the value of each entry of Z (see forest_kernel.cpp's
// leaf_value), with the name a kernel keeps for each, in code order. R reads
// both from the table of codes (init.cpp).
enum Weighting : int { kCount = 0, kMean = 1, kForest = 2 };
constexpr int kWeightings = 3;
constexpr const char* kWeightingNames[kWeightings] = {"count", "mean", "forest"};

// The value each entry of a leaf's column holds, over the forest's whole
// tree count. The one formula of every pass: the training rows' columns, the
// new rows' matrices and Z as R sees it hold bitwise the same values.
inline double leaf_value(Weighting weighting, int n_trees, std::int64_t leaf_size) {
  switch (weighting) {
    case kCount:
      return 1.0;
    case kMean:
      return 1.0 / std::sqrt(static_cast<double>(n_trees));
    default:
      return 1.0 / std::sqrt(static_cast<double>(n_trees) * static_cast<double>(leaf_size));
  }
}

// What a leaf lookup gives instead of a column.
enum LeafColumn : int {
  kNoTrainingRow = -1,  // no training row reached the leaf (or none with in-bag weight)
  kFaultyLeaf = -2,     // the lookup recorded a fault
  kLeftOut = -3         // the tree is left out for the row (out-of-bag weights)
};

// Faults of a kernel's parts, met by workers; the fields each fills.
enum KernelFault : int {
  kLeafNotNode = 1,  // row, tree, value: the leaf id
  kColumnNotTree,    // tree, node, column
  kRowOutOfRange,    // column, entry, row
  kRowTwice,         // row, tree
  kRowMissing,       // row, tree
  kTooManyEntries    // none
};
[[noreturn]] void report_kernel_fault(const Fault& f);

// Refuses a kernel part that is not as forest_kernel_build_cpp made it.
[[noreturn]] void bad_part(const std::string& what);

// Asks for the cache line of `p` ahead of its read: the kernel's tables and
// Z are read at places that only the data give, too scattered for the
// hardware to guess.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// The tables that map a tree's leaf (node number) to its column of Z.
struct KernelTables {
  const int* table;        // node -> leaf within its tree (0-based), -1 where no training row went
  const int* table_start;  // T + 1 starts of each tree's table
  const int* leaf_start;   // T + 1 first columns of each tree
  int n_trees;
  int n_leaves;

  // Column of the leaf `id` (1-based node number) of tree t reached by
  // `row`; kNoTrainingRow when no training row reached it; kFaultyLeaf on a
  // fault recorded in f.
  int column(int t, int id, int row, Fault& f) const {
    const int size = table_start[t + 1] - table_start[t];
    const std::uint32_t pos = static_cast<std::uint32_t>(id) - 1u;
    if (pos >= static_cast<std::uint32_t>(size)) {
      f.kind = kLeafNotNode;
      f.row = row;
      f.tree = t;
      f.value = id;
      return kFaultyLeaf;
    }
    const int j = table[table_start[t] + pos];
    if (j == -1) return kNoTrainingRow;
    // One unsigned test refuses negative numbers and numbers past the tree's
    // leaves.
    if (static_cast<std::uint32_t>(j) >=
        static_cast<std::uint32_t>(leaf_start[t + 1] - leaf_start[t])) {
      f.kind = kColumnNotTree;
      f.tree = t;
      f.node = pos;
      f.column = j;
      return kFaultyLeaf;
    }
    return leaf_start[t] + j;
  }
};

// A kernel as every pass over it reads it. R hands over the kernel whole:
// the environment of parts that forest_kernel() made (forest, rows, starts,
// n_rows, table, table_start, leaf_start, leaf_size, inbag, weighting,
// n_trees and, for a kernel of some trees, total_trees). kernel_view() reads
// each part once, on the main thread, and checks what the passes index by:
// the types and lengths, the tables' starts, Z's column starts and the in-bag
// counts. Z's row indices are tested where a pass reads them, as one pass
// over every entry here would double the cost of a query. No part is
// converted: the parts stay alive in the environment for the call, and a
// part of another type than the kernel's own is refused.
struct KernelView {
  int n_train = 0;  // training rows
  int T = 0;        // trees of the kernel
  int L = 0;        // leaves: Z's columns
  KernelTables tab{};
  ColumnStarts starts;         // Z's L + 1 column starts
  const int* rows = nullptr;   // Z's row per entry, n_train * T of them, column by column
  Weighting weighting = kCount;
  int total_trees = 0;         // the forest's trees, which the weighting divides by
  InbagCounts inbag;           // none without in-bag counts

  // Entries of column c: the training rows of leaf c.
  std::int64_t size(int c) const { return starts[c + 1] - starts[c]; }
};

KernelView kernel_view(SEXP handle);

// Z's columns as the solver, the fold code and the Gram operator read them:
// the kernel's own structure and one value per column, by leaf_value(), or
// 1 for its 0/1 pattern (`pattern`). Z's row indices are not read here:
// each pass that reads them tests them (see check_row()).
struct KernelColumns {
  std::vector<double> value;  // one per column, which columns.col_value points to
  SparseColumns columns;
  KernelColumns() = default;
  KernelColumns(const KernelColumns&) = delete;
  KernelColumns& operator=(const KernelColumns&) = delete;
};
void kernel_columns(const KernelView& k, bool pattern, KernelColumns& out);

// Refuses a row index of Z outside the n training rows, met at entry `e` of
// column `c`; one unsigned test also refuses negative numbers and NA. On the
// main thread only: it throws.
inline void check_row(int row, int n, std::int64_t e, int c) {
  if (static_cast<std::uint32_t>(row) >= static_cast<std::uint32_t>(n)) {
    Fault f;
    f.kind = kRowOutOfRange;
    f.column = c;
    f.row = row;
    f.entry = e;
    report_kernel_fault(f);
  }
}

// Per tree, `empty`: its leaves that hold no row drawn for the tree by the
// kernel's in-bag counts (in a forest grown on the kernel's rows, none, or
// nearly); `expected`: how many would on average, were the rows unrelated
// to the draws (each leaf's rows a random set of the kernel's rows).
Rcpp::List leaves_without_drawn_rows(const KernelView& k);

}  // namespace kelpie

#endif
