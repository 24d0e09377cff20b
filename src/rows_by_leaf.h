// The per-tree counting sort that places each row of a tree in its leaf's column.
#ifndef KELPIEWEIGHTS_ROWS_BY_LEAF_H
#define KELPIEWEIGHTS_ROWS_BY_LEAF_H

namespace kelpie {

// Places rows 0 .. n - 1 of one tree, whose leaves (numbered 0 .. k - 1) are
// in `leaf`, leaf by leaf into rows_out: first the rows of leaf 0, then those
// of leaf 1, and so on, each leaf's rows in increasing order, the order of a
// compressed column. A row whose leaf number is k or more is left out (new
// rows in a leaf that no training row reached). `cursor` holds k + 1 ints; on
// entry cursor[j + 1] is the number of rows in leaf j (cursor[0] is not
// read). On return cursor[j] is the end of leaf j's rows within rows_out,
// which is also where leaf j + 1's rows begin. No R, no allocation: workers
// run it.
template <typename Leaf>
inline void place_rows_by_leaf(const Leaf* leaf, int n, int k, int* cursor, int* rows_out) {
  cursor[0] = 0;
  for (int j = 1; j <= k; ++j) cursor[j] += cursor[j - 1];
  for (int r = 0; r < n; ++r) {
    const int j = leaf[r];
    if (j < k) rows_out[cursor[j]++] = r;
  }
}

}  // namespace kelpie

#endif
