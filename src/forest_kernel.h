// Forest kernel: the training rows' membership matrix with per-tree node-to-column tables, and new rows mapped into its columns.
#ifndef KELPIEWEIGHTS_FOREST_KERNEL_H
#define KELPIEWEIGHTS_FOREST_KERNEL_H

#include <Rcpp.h>

#include <cstdint>
#include <string>

#include "parallel.h"

// The kernel of a training leaf matrix: a list of the tables (table,
// table_start, leaf_start), Z's structure (i, p, nrow, ncol) and the leaf
// sizes (leaf_size). Z's values follow from the weighting code (see
// Weighting), the forest's `total_trees` trees (at least the columns of
// `leaves`) and the leaf sizes, so none are built. With `reuse`, the leaf
// matrix is one that nothing else holds, and its memory becomes i.
Rcpp::List forest_kernel_build_cpp(Rcpp::IntegerMatrix leaves, bool reuse,
                                   Rcpp::IntegerVector node_counts, int weighting,
                                   int total_trees, int threads);

// The membership matrix of new rows' leaves in the kernel's columns: Z's
// parts and the count of (row, tree) pairs whose leaf no training row
// reached (unmatched).
Rcpp::List forest_kernel_map_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector tables,
                                 Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                                 Rcpp::IntegerVector leaf_size, int weighting, int total_trees,
                                 int threads);

namespace kelpie {

// The weighting codes of the R side: the value of each entry of Z.
enum Weighting { kCount = 0, kMean = 1, kForest = 2 };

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

// The tables checked against the kernel's tree and leaf counts, on the main
// thread before any worker reads them.
KernelTables check_tables(const Rcpp::IntegerVector& tables, const Rcpp::IntegerVector& table_start,
                          const Rcpp::IntegerVector& leaf_start, int n_trees, int n_leaves);

// Column pointers of the training Z: L + 1 non-decreasing values from 0 to nnz.
void check_pointers(const Rcpp::IntegerVector& p, int n_leaves, R_xlen_t nnz);

}  // namespace kelpie

#endif
