// Forest kernel: per-tree node-to-column tables and Z of the training rows, new rows mapped into the training columns.
#include "forest_kernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_values.h"
#include "rows_by_leaf.h"

namespace {

using kelpie::Fault;

// The sizes of a training leaf matrix that the build checks before it
// allocates anything: the total node count of the forest's tables. Z may
// hold more entries than an int counts (its starts are then doubles), but
// its columns, at most one per node, are counted in ints.
std::int64_t check_build_sizes(int T, const Rcpp::IntegerVector& node_counts) {
  if (node_counts.size() != T)
    throw std::invalid_argument("There are " +
                                std::to_string(static_cast<long long>(node_counts.size())) +
                                " node counts for " + std::to_string(T) + " trees.");
  std::int64_t total_nodes = 0;
  for (int t = 0; t < T; ++t) {
    if (node_counts[t] < 0 || node_counts[t] == NA_INTEGER)
      throw std::invalid_argument("Tree " + std::to_string(t + 1) + " has a node count of " +
                                  kelpie::int_text(node_counts[t]) + ".");
    total_nodes += node_counts[t];
  }
  if (total_nodes + T > INT_MAX)
    throw std::invalid_argument("The forest has more nodes than 32-bit tables can index.");
  return total_nodes;
}

// The column starts of the build, from each tree's leaf ends within its n
// entries: of type P, ints while the n x T entries fit one, else doubles
// (whole numbers, exact to 2^53).
template <typename P>
void write_starts(kelpie::RoundRunner& rounds, int n, int T, const int* lstart, const int* tstart,
                  const int* ends, const std::vector<int>& n_local, P* p) {
  p[0] = 0;
  rounds.run_even(T, n, [&, n](std::int64_t t) {
    const int offset = lstart[t];
    const int* end = ends + tstart[t] + t;
    const std::int64_t base = static_cast<std::int64_t>(n) * t;
    const int k_t = n_local[t];
    for (int j = 0; j < k_t; ++j) p[offset + j + 1] = static_cast<P>(base + end[j]);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// The kernel of a training leaf matrix
// ---------------------------------------------------------------------------

// One pass per tree numbers the leaves by first appearance through a dense
// table indexed by node and counts the rows per leaf; a counting sort within
// the tree's n entries of `i` then places each row in its leaf's column.
// Trees are independent except for their column offsets, which only the
// column pointers need; those are written in a second, short pass. The tables
// keep each tree's own leaf numbers, to which a lookup adds the tree's offset.
// Past 2^31 - 1 entries the column pointers are doubles (see ColumnStarts)
// and the row indices a long vector; a tree's own n entries still fit ints.
Rcpp::List forest_kernel_build_cpp(Rcpp::IntegerMatrix leaves, bool reuse,
                                   Rcpp::IntegerVector node_counts, int threads) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  const std::int64_t total_nodes = check_build_sizes(T, node_counts);
  const std::int64_t nnz = static_cast<std::int64_t>(n) * T;

  Rcpp::IntegerVector table_vec(kelpie::new_result_vector(INTSXP, total_nodes));
  Rcpp::IntegerVector table_start_vec(kelpie::alloc_vector(INTSXP, T + 1));
  // A tree's rows go to the same n places as its leaves: once a worker has
  // read the tree's leaves, it may write its rows over them, and a leaf
  // matrix that nothing else holds becomes Z's row indices in place.
  Rcpp::IntegerVector i_vec(reuse ? SEXP(leaves) : kelpie::new_result_vector(INTSXP, nnz));
  int* tstart = table_start_vec.begin();
  tstart[0] = 0;
  for (int t = 0; t < T; ++t) tstart[t + 1] = tstart[t] + node_counts[t];

  // Per tree, room for its leaf counts (at most one per node, plus one);
  // after the sort they hold each leaf's end within the tree's entries.
  // Only the counts of leaves met are read, each after it is set.
  std::unique_ptr<int[]> ends_buf =
      kelpie::new_work_array<int>(static_cast<std::size_t>(total_nodes + T) + 1);
  int* ends = ends_buf.get();
  // Each worker's leaf of every row of the tree it numbers.
  std::vector<std::vector<int>> local(kelpie::worker_count(threads, T),
                                      std::vector<int>(static_cast<std::size_t>(n)));
  std::vector<int> n_local(static_cast<std::size_t>(T));
  const int* in = leaves.begin();
  int* table = table_vec.begin();
  int* idx = i_vec.begin();
  kelpie::RoundRunner rounds(threads, &kelpie::report_kernel_fault);

  // Sizes are copied into the workers: read through the lambda's reference,
  // a bound would be reloaded after every store.
  rounds.run_even(T, n, [&, n](std::int64_t t) {
    const int m = tstart[t + 1] - tstart[t];
    int* tab = table + tstart[t];
    std::fill(tab, tab + m, -1);
    int* cnt = ends + tstart[t] + t;
    int* loc = local[kelpie::worker_index()].data();
    const int* col = in + static_cast<std::size_t>(n) * t;
    int next = 0;
    for (int r = 0; r < n; ++r) {
      const std::uint32_t pos = static_cast<std::uint32_t>(col[r]) - 1u;
      if (pos >= static_cast<std::uint32_t>(m)) {
        Fault f;
        f.kind = kelpie::kLeafNotNode;
        f.row = r;
        f.tree = t;
        f.value = col[r];
        rounds.faults().record(t, f);
        return;
      }
      int j = tab[pos];
      if (j < 0) {
        j = next++;
        tab[pos] = j;
        cnt[next] = 0;
      }
      loc[r] = j;
      ++cnt[j + 1];
    }
    kelpie::place_rows_by_leaf(loc, n, next, cnt, idx + static_cast<std::size_t>(n) * t);
    n_local[t] = next;
  });

  Rcpp::IntegerVector leaf_start_vec(kelpie::alloc_vector(INTSXP, T + 1));
  int* lstart = leaf_start_vec.begin();
  lstart[0] = 0;
  for (int t = 0; t < T; ++t) lstart[t + 1] = lstart[t] + n_local[t];  // <= n * T
  const int L = lstart[T];

  const bool wide = nnz > INT_MAX;
  Rcpp::RObject p_vec(kelpie::new_result_vector(wide ? REALSXP : INTSXP,
                                                static_cast<R_xlen_t>(L) + 1));
  if (wide)
    write_starts(rounds, n, T, lstart, tstart, ends, n_local, REAL(p_vec));
  else
    write_starts(rounds, n, T, lstart, tstart, ends, n_local, INTEGER(p_vec));
  if (reuse) {
    // the leaf matrix's dimensions and attributes go: it is a vector of rows now
    SET_ATTRIB(i_vec, R_NilValue);
    SET_OBJECT(i_vec, 0);
  }

  return kelpie::named_list({{"table", table_vec},
                             {"table_start", table_start_vec},
                             {"leaf_start", leaf_start_vec},
                             {"i", i_vec},
                             {"p", p_vec},
                             {"nrow", kelpie::int_scalar(n)},
                             {"ncol", kelpie::int_scalar(L)}});
}

// ---------------------------------------------------------------------------
// New rows into the training columns
// ---------------------------------------------------------------------------

namespace {

// Stage one of the mapping, for one tree: each new row's leaf looked up in
// the tree's table, stored as the leaf's number within the tree, or as the
// tree's leaf count `k` where no training row reached it. Returns the rows
// matched, or -1 after recording the first faulty leaf in `fault`. Each
// tree's table is read for the new rows only, so it is met cold: with at
// least as many rows as the table has cache lines, nearly every line is
// needed, and a sweep over the whole table (which the memory streams) comes
// cheaper than fetching lines one lookup at a time; with fewer rows, the
// entries a few rows ahead are fetched early instead.
template <typename Local>
int look_up_tree(const kelpie::KernelTables& tab, int t, const int* col, int n, Local* out,
                 Fault& fault) {
  constexpr int kLineInts = 16;
  constexpr int kAhead = 16;
  const int* table = tab.table + tab.table_start[t];
  const std::uint32_t m = static_cast<std::uint32_t>(tab.table_start[t + 1] - tab.table_start[t]);
  const std::uint32_t k = static_cast<std::uint32_t>(tab.leaf_start[t + 1] - tab.leaf_start[t]);
  const bool sweep = static_cast<std::uint32_t>(n) >= m / kLineInts;
  if (sweep)
    for (std::uint32_t i = 0; i < m; i += kLineInts) kelpie::prefetch(table + i);
  const int c0 = tab.leaf_start[t];
  int matched = 0;
  for (int r = 0; r < n; ++r) {
    if (!sweep && r + kAhead < n) {
      const std::uint32_t ahead = static_cast<std::uint32_t>(col[r + kAhead]) - 1u;
      if (ahead < m) kelpie::prefetch(table + ahead);
    }
    const int c = tab.column(t, col[r], r, fault);
    if (c == kelpie::kFaultyLeaf) return -1;
    if (c < 0) {
      out[r] = static_cast<Local>(k);
    } else {
      out[r] = static_cast<Local>(c - c0);
      ++matched;
    }
  }
  return matched;
}

// Stage two, for one tree whose entries start at `offset`: the rows counted
// per leaf in `cursor` (k + 2 ints, the count of the unmatched rows last) and
// placed leaf by leaf into the tree's own stretch of i, then the tree's
// column pointers and values written once each, in order. Under the
// leaf-size weighting, `sizes` holds the tree's leaf sizes, and only the
// leaves met cost a value.
template <typename Local>
void place_tree(const Local* local, int n, int k, int offset, int* cursor, int* p, int* idx,
                double* x, kelpie::Weighting weighting, int total_trees, const int* sizes) {
  std::fill(cursor, cursor + k + 2, 0);
  for (int r = 0; r < n; ++r) ++cursor[local[r] + 1];
  kelpie::place_rows_by_leaf(local, n, k, cursor, idx + offset);
  // the cursors now hold each leaf's end
  for (int j = 0; j < k; ++j) p[j + 1] = offset + cursor[j];
  const int matched = k == 0 ? 0 : cursor[k - 1];
  if (weighting == kelpie::kForest) {
    for (int j = 0; j < k; ++j) {
      const int start = j == 0 ? 0 : cursor[j - 1];
      if (cursor[j] > start)
        std::fill(x + offset + start, x + offset + cursor[j],
                  kelpie::leaf_value(weighting, total_trees, sizes[j]));
    }
  } else {
    std::fill(x + offset, x + offset + matched, kelpie::leaf_value(weighting, total_trees, 1));
  }
}

}  // namespace

// Two stages over the trees. The first looks each new row's leaf up, once,
// into a narrow array of leaf numbers within the tree (the tables are read
// there and nowhere else); the trees' matched counts then give each tree's
// first entry. The second counts and places each tree's rows from that array
// alone, with per-worker counts of the tree's leaves: the column pointers,
// rows and values are written once each, and a tree owns a contiguous range
// of columns and entries, so trees never write to the same places.
Rcpp::List forest_kernel_map_cpp(Rcpp::IntegerMatrix leaves, const kelpie::KernelView& kernel,
                                 int threads) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  const int L = kernel.L;
  if (T != kernel.T)
    throw std::invalid_argument("The leaf matrix has " + std::to_string(T) +
                                " trees; the kernel has " + std::to_string(kernel.T) + ".");
  const kelpie::Weighting weighting = kernel.weighting;
  const int total_trees = kernel.total_trees;
  const kelpie::KernelTables tab = kernel.tab;
  std::vector<int> leaf_size(static_cast<std::size_t>(L));
  for (int c = 0; c < L; ++c) {
    leaf_size[c] = static_cast<int>(kernel.size(c));
    // only the leaf-size weighting divides by the sizes
    if (weighting == kelpie::kForest && leaf_size[c] < 1)
      kelpie::bad_part("column " + std::to_string(c + 1) + " holds no training row");
  }

  const int* lstart = tab.leaf_start;
  int max_leaves = 0;
  for (int t = 0; t < T; ++t) max_leaves = std::max(max_leaves, lstart[t + 1] - lstart[t]);
  // Two bytes per entry where every tree's leaf numbers, and its count for
  // the unmatched rows, fit.
  const bool narrow = max_leaves <= UINT16_MAX;
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(T);
  std::unique_ptr<std::uint16_t[]> narrow_buf;
  std::unique_ptr<int[]> wide_buf;
  if (narrow)
    narrow_buf = kelpie::new_work_array<std::uint16_t>(cells);
  else
    wide_buf = kelpie::new_work_array<int>(cells);
  std::uint16_t* narrow_local = narrow_buf.get();
  int* wide_local = wide_buf.get();

  std::vector<int> matched(static_cast<std::size_t>(T));
  const int* in = leaves.begin();
  kelpie::RoundRunner rounds(threads, &kelpie::report_kernel_fault);

  rounds.run_even(T, n, [&, n, tab, narrow](std::int64_t t) {
    const std::size_t at = static_cast<std::size_t>(n) * static_cast<std::size_t>(t);
    Fault f;
    const int found =
        narrow ? look_up_tree(tab, static_cast<int>(t), in + at, n, narrow_local + at, f)
               : look_up_tree(tab, static_cast<int>(t), in + at, n, wide_local + at, f);
    if (found < 0) {
      rounds.faults().record(t, f);
      return;
    }
    matched[t] = found;
  });

  std::int64_t nnz = 0;
  for (int t = 0; t < T; ++t) nnz += matched[t];
  if (nnz > INT_MAX) {
    Fault f;
    f.kind = kelpie::kTooManyEntries;
    kelpie::report_kernel_fault(f);
  }
  // Each tree's first entry.
  std::vector<int> first(static_cast<std::size_t>(T));
  for (int t = 0, at = 0; t < T; at += matched[t++]) first[t] = at;
  const long long missed = static_cast<long long>(cells) - nnz;

  Rcpp::IntegerVector p_vec(kelpie::new_result_vector(INTSXP, static_cast<R_xlen_t>(L) + 1));
  Rcpp::IntegerVector i_vec(kelpie::new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::new_result_vector(REALSXP, nnz));
  int* p = p_vec.begin();
  int* idx = i_vec.begin();
  double* x = x_vec.begin();
  p[0] = 0;

  // Per worker: the counts, then cursors, of a tree's leaves.
  std::vector<std::vector<int>> cursors(kelpie::worker_count(threads, T),
                                        std::vector<int>(static_cast<std::size_t>(max_leaves) + 2));
  const int* sizes = leaf_size.data();
  rounds.run_even(T, n, [&, n, narrow, weighting, total_trees](std::int64_t t) {
    int* cursor = cursors[kelpie::worker_index()].data();
    const int c0 = lstart[t];
    const int k = lstart[t + 1] - c0;
    const std::size_t at = static_cast<std::size_t>(n) * static_cast<std::size_t>(t);
    if (narrow)
      place_tree(narrow_local + at, n, k, first[t], cursor, p + c0, idx, x, weighting,
                 total_trees, sizes + c0);
    else
      place_tree(wide_local + at, n, k, first[t], cursor, p + c0, idx, x, weighting,
                 total_trees, sizes + c0);
  });

  return kelpie::named_list({{"i", i_vec},
                             {"p", p_vec},
                             {"x", x_vec},
                             {"nrow", kelpie::int_scalar(n)},
                             {"ncol", kelpie::int_scalar(L)},
                             {"unmatched", kelpie::double_scalar(static_cast<double>(missed))}});
}

Rcpp::NumericVector forest_kernel_values_cpp(const kelpie::KernelView& kernel) {
  kelpie::KernelColumns columns;
  kelpie::kernel_columns(kernel, false, columns);
  Rcpp::NumericVector out(kelpie::alloc_vector(REALSXP, kernel.L));
  std::copy(columns.value.begin(), columns.value.end(), out.begin());
  return out;
}
