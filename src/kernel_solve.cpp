// Kernel solves: one conjugate-gradient engine on Z Z' + lambda I for blocks of right-hand sides and increasing shifts, over Z's column or row layout.
#include "kernel_solve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_reduce.h"
#include "kernel_view.h"
#include "parallel.h"
#include "r_values.h"
#include "sparse_view.h"

namespace {

using kelpie::SparseColumns;

// ---------------------------------------------------------------------------
// The Gram product Z Z' d over the column layout, one vector.

// Entries per run of columns in gram_column_runs: the run's column starts
// (ints) and column sums (doubles) then take 192 KB, small enough to stay in
// cache.
constexpr int kRunEntries = 16384;

// Scratch for gram_column_runs, sized once per solve.
struct ColumnRunScratch {
  std::vector<int> starts;    // column starts counted per entry of a run
  std::vector<double> sums;   // t_j for the columns of a run
  explicit ColumnRunScratch(const SparseColumns& Z)
      : starts(static_cast<std::size_t>(std::min<std::int64_t>(kRunEntries, Z.entries())) + 1),
        sums(static_cast<std::size_t>(std::min(kRunEntries, Z.m)) + 1) {}
};

// q += Z Z' d. Columns are taken in runs of consecutive columns whose entries
// fit kRunEntries: a run's sums t_j = sum x[e] d[i[e]] are gathered in one
// pass over its entries, then scattered back as x[e] t_j in a second pass
// while the run's indices are still in cache. Each entry finds its column by
// a running count of column starts instead of a loop per column: the columns
// of a membership matrix hold about three entries, and a loop per column
// mispredicts its exit about once per column, which costs more than the
// gathers and scatters themselves. Sums and scatter run in the stored order,
// so q matches the two-pass product Z (Z' d) bit for bit. With unit values
// the multiplications by 1.0 are exact and x is not read. S is the type of
// the column starts (int, or double past an int's entry count): entries are
// reached at 64-bit positions, and within a run at offsets from its base.
template <bool Unit, typename S>
void gram_column_runs(const SparseColumns& Z, const S* p, ColumnRunScratch& scratch,
                      const double* d, double* q) {
  const int* rows = Z.i;
  const double* x = Z.x;
  const int m = Z.m;
  int* starts = scratch.starts.data();
  double* sums = scratch.sums.data();
  int j = 0;
  while (j < m) {
    const std::int64_t base = static_cast<std::int64_t>(p[j]);
    if (static_cast<std::int64_t>(p[j + 1]) - base > kRunEntries) {
      // A long column on its own: its loop overhead is spread over many entries.
      const std::int64_t end = static_cast<std::int64_t>(p[j + 1]);
      double t = 0.0;
      for (std::int64_t e = base; e < end; ++e) t += Unit ? d[rows[e]] : x[e] * d[rows[e]];
      for (std::int64_t e = base; e < end; ++e) q[rows[e]] += Unit ? t : x[e] * t;
      ++j;
      continue;
    }
    // The run is columns j .. last - 1: the most columns, at most kRunEntries
    // of them, whose entries end within kRunEntries of base.
    const int cap = m - j < kRunEntries ? m : j + kRunEntries;
    const int last = static_cast<int>(
        std::upper_bound(p + j + 1, p + cap + 1, kRunEntries,
                         [base](int room, S start) {
                           return room < static_cast<std::int64_t>(start) - base;
                         }) - p) - 1;
    const int count = static_cast<int>(static_cast<std::int64_t>(p[last]) - base);
    // starts[e] counts the columns after j that start at entry base + e, so
    // a running sum of starts gives each entry's column within the run.
    std::fill(starts, starts + count + 1, 0);
    for (int k = j + 1; k < last; ++k) ++starts[static_cast<std::int64_t>(p[k]) - base];
    std::fill(sums, sums + (last - j), 0.0);
    const int* r = rows + base;
    const double* v = Unit ? nullptr : x + base;
    int c = 0;
    for (int e = 0; e < count; ++e) {
      c += starts[e];
      sums[c] += Unit ? d[r[e]] : v[e] * d[r[e]];
    }
    c = 0;
    for (int e = 0; e < count; ++e) {
      c += starts[e];
      q[r[e]] += Unit ? sums[c] : v[e] * sums[c];
    }
    j = last;
  }
}

// ---------------------------------------------------------------------------
// Z laid out by rows.

// The columns are split, in their order, into groups in which every row has
// at most one entry: the trees of a membership matrix. position[g * n + a] is
// the position of row a's entry among the columns of group g, or the group's
// width (a spare position whose sum is zeroed) when the row has none. Both
// halves of Z Z' d are then loops over rows: the column sums of a group are
// private to the group (threads take whole groups) and each row's sum is
// private to the row (threads take whole rows), so nothing races. Each column
// sum still adds its rows in increasing order and each row sum its columns in
// increasing order, which is the order of the stored-order two-pass product:
// the results are those of the serial column runs, bit for bit, whatever the
// threads. A row without an entry in a group adds 0.0 to its sum, which
// changes no bit: a sum that starts at +0.0 is never -0.0.
//
// Positions take two bytes when no group is wider than 65,535 columns (a
// tree with no more leaves), else four: the product is bound by how fast it
// streams them.
struct RowLayout {
  int n = 0;
  int groups = -1;                              // -1: Z does not suit the layout
  std::vector<int> first;                       // groups + 1 column starts
  int widest = 0;                               // columns of the widest group
  std::unique_ptr<std::uint16_t[]> position16;  // groups * n positions, or
  std::unique_ptr<int[]> position32;            // these when a group is wider
  std::unique_ptr<double[]> value;              // groups * n values, where Z holds a value per entry (0 at spare positions)
  // Where Z holds one value per column (a kernel's columns), each group's
  // values by position instead, the spare's 0 last, from first[g] + g on:
  // a value per row and group would take twice a kernel's own memory.
  std::vector<double> table;
  std::vector<int> order;                       // the row of Z at each row of the layout; empty: Z's order
  bool built() const { return groups >= 0; }
};

constexpr int kNarrowWidth = 65535;  // the widest group whose positions, spare included, fit two bytes

template <typename P>
void fill_row_layout(const SparseColumns& Z, RowLayout& layout, P* positions) {
  const int n = Z.n;
  std::vector<int> place;  // the layout's row of each row of Z
  if (!layout.order.empty()) {
    place.resize(static_cast<std::size_t>(n));
    for (int a = 0; a < n; ++a) place[static_cast<std::size_t>(layout.order[a])] = a;
  }
  const int* to = place.empty() ? nullptr : place.data();
  for (int h = 0; h < layout.groups; ++h) {
    const std::size_t base = static_cast<std::size_t>(h) * n;
    P* position = positions + base;
    std::fill(position, position + n, static_cast<P>(layout.first[h + 1] - layout.first[h]));
    if (layout.value) std::fill(layout.value.get() + base, layout.value.get() + base + n, 0.0);
    for (int j = layout.first[h]; j < layout.first[h + 1]; ++j) {
      for (std::int64_t e = Z.p[j], end = Z.p[j + 1]; e < end; ++e) {
        int a = Z.i[e];
        if (Z.row_map && (a = Z.row_map[a]) < 0) continue;
        if (to) a = to[a];
        position[a] = static_cast<P>(j - layout.first[h]);
        if (layout.value) layout.value[base + a] = Z.value(e, j);
      }
    }
  }
}

// The rows of the layout in the order of their leaves in the first tree.
//
// Each half of the product visits, for every group, every row with a random
// access to the group's column sums. With Z's rows in their own order those
// accesses spread over the whole group; rows that share a leaf in the first
// tree share many leaves in the others too (they are close in the data), so
// in leaf order the accesses of nearby rows fall on few sums, which the
// first cache holds. Taken strictly in leaf order, though, consecutive rows
// add into the same sum, each addition waiting for the one before it; the
// rows are therefore dealt from kOrderStripes stretches of the leaf order in
// turn, so that the additions in flight go to as many different sums.
//
// The solver runs its vectors in this order (it permutes b on entry and
// the solutions on exit), so the ordering costs no gathers per product. It
// changes the order of two kinds of sums, and so their last bits: the
// column sums Z' d (a leaf adds its rows in the layout's order, not in
// increasing row number), and the solver's dot products and norms (summed
// over the layout's rows). Every sum within each row of the product (over
// the trees) keeps its order, and the order of the rows does not depend on
// the threads, so the results are the same for every thread count.
constexpr int kOrderStripes = 8;

// Rows by their column in the first group, each column's rows in increasing
// order, rows without an entry in it last; then dealt in stripes.
void order_rows_by_leaf(const SparseColumns& Z, RowLayout& layout) {
  const int n = Z.n;
  const int width = layout.first[1] - layout.first[0];
  std::vector<int> start(static_cast<std::size_t>(width) + 2, 0);
  std::vector<int> leaf(static_cast<std::size_t>(n), width);
  for (int j = 0; j < width; ++j) {
    for (std::int64_t e = Z.p[j], end = Z.p[j + 1]; e < end; ++e) {
      const int a = Z.row_map ? Z.row_map[Z.i[e]] : Z.i[e];
      if (a >= 0) leaf[a] = j;
    }
  }
  for (int a = 0; a < n; ++a) ++start[leaf[a] + 1];
  for (int c = 0; c <= width; ++c) start[c + 1] += start[c];
  std::vector<int> sorted(static_cast<std::size_t>(n));
  for (int a = 0; a < n; ++a) sorted[start[leaf[a]]++] = a;
  std::vector<int>().swap(leaf);
  std::vector<int> order(static_cast<std::size_t>(n));
  const int stretch = (n + kOrderStripes - 1) / kOrderStripes;
  int k = 0;
  for (int r = 0; r < stretch; ++r) {
    for (int q = 0; q < kOrderStripes; ++q) {
      const long long from = static_cast<long long>(q) * stretch + r;
      if (from < n) order[k++] = sorted[from];
    }
  }
  layout.order.swap(order);
}

// Builds the layout, or leaves it unbuilt when Z does not suit it (a
// kernel's rows, read here first, are tested on the way): a column
// whose row indices do not increase (its sum would no longer follow the
// stored order), or groups so sparse that the copy would hold more than
// twice the stored entries.
void build_row_layout(const SparseColumns& Z, RowLayout& layout, bool order_rows) {
  const int n = Z.n, m = Z.m;
  const std::size_t nnz = static_cast<std::size_t>(Z.entries());
  layout.groups = -1;
  layout.n = n;
  std::vector<int> last(static_cast<std::size_t>(n), -1);
  std::vector<int> first{0};
  int g = 0;
  for (int j = 0; j < m; ++j) {
    bool clash = false;
    int prev = -1;
    const std::int64_t begin = Z.p[j], end = Z.p[j + 1];
    for (std::int64_t e = begin; e < end; ++e) {
      int a = Z.i[e];
      // the first pass over a kernel's rows: they are tested here
      kelpie::check_row(a, Z.row_map ? Z.stored_n : n, e, j);
      if (Z.row_map && (a = Z.row_map[a]) < 0) continue;
      if (a <= prev) return;
      prev = a;
      clash |= last[a] == g;
    }
    if (clash) {
      ++g;
      first.push_back(j);
    }
    for (std::int64_t e = begin; e < end; ++e) {
      const int a = Z.row_map ? Z.row_map[Z.i[e]] : Z.i[e];
      if (a >= 0) last[a] = g;
    }
  }
  const int groups = m > 0 ? g + 1 : 0;
  first.push_back(m);
  if (static_cast<double>(groups) * n > 2.0 * static_cast<double>(nnz) + n) return;
  std::vector<int>().swap(last);
  int widest = 0;
  for (int h = 0; h < groups; ++h) widest = std::max(widest, first[h + 1] - first[h]);
  layout.widest = widest;
  const std::size_t size = static_cast<std::size_t>(groups) * static_cast<std::size_t>(n);
  layout.first.swap(first);
  layout.groups = groups;
  if (order_rows && groups > 0) order_rows_by_leaf(Z, layout);
  if (!Z.unit && Z.x != nullptr) {
    layout.value = kelpie::new_work_array<double>(size);
  } else if (!Z.unit) {
    layout.table.resize(static_cast<std::size_t>(m) + groups);
    for (int h = 0; h < groups; ++h) {
      double* values = layout.table.data() + layout.first[h] + h;
      const int width = layout.first[h + 1] - layout.first[h];
      for (int k = 0; k < width; ++k) values[k] = Z.value(0, layout.first[h] + k);
      values[width] = 0.0;
    }
  }
  if (widest <= kNarrowWidth) {
    layout.position16 = kelpie::new_work_array<std::uint16_t>(size);
    fill_row_layout(Z, layout, layout.position16.get());
  } else {
    layout.position32 = kelpie::new_work_array<int>(size);
    fill_row_layout(Z, layout, layout.position32.get());
  }
}

// ---------------------------------------------------------------------------
// The Gram operator: Z Z' D for blocks of vectors, over the row layout where
// Z suits it, else over the column layout.

// Column sums held at once (doubles): the sums of a round of groups are
// formed, then read back by every row while they are still in the caches
// (2 MB, within the shared cache), instead of going out to memory and coming
// back by random reads. Smaller rounds would fit a core's own cache better
// but start more parallel regions, whose cost the threads then do not win
// back.
constexpr std::size_t kRoundSums = std::size_t(1) << 18;

// One group's column sums for the vectors of a block at most (doubles, 2 MB):
// every row adds into its leaf's sums at random, and when a group's sums for
// a whole block outgrow the caches each of those additions waits on memory.
// Such a block goes through the operator in sub-blocks of fewer vectors; each
// sub-block is one more pass over the layout's positions, 2 bytes a row and
// group, so the sub-blocks are as wide as the bound allows: narrower ones
// cost more passes than the misses they save.
constexpr std::size_t kGroupSums = std::size_t(1) << 18;

// The layout and work arrays of the operator, sized once per solve.
struct GramOperator {
  const SparseColumns* Z = nullptr;
  RowLayout layout;
  std::unique_ptr<ColumnRunScratch> runs;  // column layout, one vector
  std::unique_ptr<double[]> sums;          // row layout: a round's column sums; column layout: one column's
  std::vector<std::size_t> offset;         // row layout: start of each group's sums within its round, and its end
  int sub_width = 0;                       // row layout: the widest sub-block of vectors
  std::unique_ptr<double[]> sub_d, sub_q;  // row layout: a sub-block's directions and products, row by row
  int threads = 1;
};

// The operator for blocks of up to `widest_block` vectors on `threads`
// threads. With `order_rows`, the row layout takes its rows in an order of
// its own (layout.order), in which the vectors it multiplies are then given.
void set_up_operator(GramOperator& op, const SparseColumns& Z, int threads, std::size_t widest_block,
                     bool order_rows = false) {
  op.Z = &Z;
  op.threads = threads;
  build_row_layout(Z, op.layout, order_rows);
  // the column layout reads values per entry and every stored row: a
  // kernel's columns, which hold one value per column and may be a fold's
  // rows, always suit the row layout, one group per tree
  if (!op.layout.built() && Z.col_value != nullptr)
    throw std::invalid_argument("The kernel's columns do not hold one entry per row and tree: the kernel was altered.");
  if (op.layout.built()) {
    const std::size_t widest = static_cast<std::size_t>(op.layout.widest) + 1;  // spare included
    // The whole block, or the widest power of two whose sums fit
    // kGroupSums in the widest group.
    std::size_t sub = std::max<std::size_t>(widest_block, 1);
    if (widest * sub > kGroupSums) {
      sub = 1;
      while (widest * sub * 2 <= kGroupSums) sub *= 2;
    }
    op.sub_width = static_cast<int>(sub);
    if (sub < widest_block) {
      op.sub_d = kelpie::new_work_array<double>(static_cast<std::size_t>(Z.n) * sub);
      op.sub_q = kelpie::new_work_array<double>(static_cast<std::size_t>(Z.n) * sub);
    }
    // A round holds one group per thread, then more while they fit
    // kRoundSums. The sums are written before they are read, so the memory
    // is left as it comes.
    const std::size_t all = (static_cast<std::size_t>(Z.m) + op.layout.groups) * sub;
    const std::size_t round = std::max(kRoundSums, static_cast<std::size_t>(threads) * widest * sub);
    op.sums.reset(new double[std::min(all, round) + 1]);
    op.offset.resize(static_cast<std::size_t>(op.layout.groups) + 1);
  } else {
    op.runs.reset(new ColumnRunScratch(Z));
    op.sums.reset(new double[std::max<std::size_t>(widest_block, 8)]);
  }
}

// Runs of rows per thread in the row sums of the row-layout product.
constexpr int kRunsPerThread = 4;

// Rows of the block per chunk of the row-layout product: a chunk of D or Q
// takes 16 KB, so it stays in the core's first cache while every group of
// the round visits it, and the block streams from memory once per round
// instead of once per group.
constexpr std::size_t kChunkBytes = 16384;

// Rows of a chunk of a block of w vectors. One vector is not chunked: its
// rows of D and Q (16 bytes a row) stay in the core's second cache through a
// group, and a chunked round would keep all its groups' sums in use at once
// instead of one group's.
inline int chunk_rows(std::size_t w) {
  if (w == 1) return std::numeric_limits<int>::max();
  return static_cast<int>(std::max<std::size_t>(1, kChunkBytes / (sizeof(double) * w)));
}

// to += from, or += v * from, for the w values of one row of a block. Rows
// never overlap, and saying so lets the compiler add several values per
// instruction; each value still gets its own single addition.
template <bool Unit, int W>
inline void add_row(double* __restrict to, double v, const double* __restrict from, int w) {
  for (int c = 0; c < (W > 0 ? W : w); ++c) to[c] += Unit ? from[c] : v * from[c];
}

// Where the row layout's values come from: none (unit), one per row and
// group, or one per column through its group's table.
enum class Values { kUnit, kEntry, kColumn };

inline const double* group_values(const RowLayout& layout, int g) {
  return layout.table.data() + layout.first[g] + g;
}

// The value of row a in a group, at position `pos` of the group: the same
// double whichever way it is kept.
template <Values V, typename P>
inline double row_value(const double* val, const double* tab, int a, P pos) {
  return V == Values::kUnit ? 1.0 : V == Values::kEntry ? val[a] : tab[pos];
}

// Q += Z Z' D for a block of w vectors stored row by row (D[a * w + c]),
// over the row layout with positions of type P. W is w when known at compile
// time, else 0. The groups go in rounds: the round's column sums on all
// threads (each takes a run of whole groups), then its row sums on all
// threads (each takes whole rows, adding the round's groups in order). Both
// halves walk the rows in chunks and visit every group of the round (of the
// thread's run) within a chunk: each column sum still adds its rows in
// increasing order and each row sum its groups in increasing order. Rounds
// take at least one group per thread so that both halves keep every thread
// busy; how the groups are cut into rounds and runs does not change any sum.
template <Values V, int W, typename P>
void gram_row_layout(GramOperator& op, int w_run, const P* positions, const double* D, double* Q) {
  constexpr bool Unit = V == Values::kUnit;
  const int w = W > 0 ? W : w_run;
  const std::size_t ws = static_cast<std::size_t>(w);
  const RowLayout& layout = op.layout;
  const int n = layout.n;
  const int G = layout.groups;
  double* sums = op.sums.get();
  std::size_t* offset = op.offset.data();
  const int threads = std::max(op.threads, 1);
  const int chunk = chunk_rows(ws);
  // The row sums go in a few runs of rows per thread: the row sums read the
  // round's column sums at random, and fewer, longer runs keep those reads in
  // fewer caches; but a thread that the system stops in the middle of its
  // run holds up the round until it runs again, and with a few runs each the
  // others take up the runs it has not started.
  const int row_blocks = threads == 1 ? 1 : std::max(1, std::min(threads * kRunsPerThread, n / 256));
  int g0 = 0;
  while (g0 < G) {
    // The round is groups g0 .. g1 - 1: one per thread, then as many as fit.
    int g1 = g0;
    std::size_t used = 0;
    while (g1 < G) {
      const std::size_t need = static_cast<std::size_t>(layout.first[g1 + 1] - layout.first[g1] + 1) * ws;
      if (g1 - g0 >= threads && used + need > kRoundSums) break;
      offset[g1 - g0] = used;
      used += need;
      ++g1;
    }
    offset[g1 - g0] = used;
    const int in_round = g1 - g0;
    // One vector takes a group per block (its rows are not chunked, so a run
    // of groups gains nothing), for the same reason as the runs of rows.
    const int runs = w == 1 ? in_round : std::min(threads, in_round);
    kelpie::parallel_blocks(runs, threads, [&](int b) {
      const int h0 = static_cast<int>(static_cast<long long>(in_round) * b / runs);
      const int h1 = static_cast<int>(static_cast<long long>(in_round) * (b + 1) / runs);
      for (int a0 = 0, a1; a0 < n; a0 = a1) {
        a1 = a0 + std::min(chunk, n - a0);
        for (int h = h0; h < h1; ++h) {
          const std::size_t base = static_cast<std::size_t>(g0 + h) * n;
          const P* position = positions + base;
          const double* val = V == Values::kEntry ? layout.value.get() + base : nullptr;
          const double* tab = V == Values::kColumn ? group_values(layout, g0 + h) : nullptr;
          double* t = sums + offset[h];
          // Zeroed just before their first use, while they can stay in cache.
          if (a0 == 0) std::fill(t, sums + offset[h + 1], 0.0);
          for (int a = a0; a < a1; ++a) {
            add_row<Unit, W>(t + static_cast<std::size_t>(position[a]) * ws,
                             row_value<V>(val, tab, a, position[a]),
                             D + static_cast<std::size_t>(a) * ws, w);
          }
        }
      }
      // Rows without an entry in a group added into its spare position.
      for (int h = h0; h < h1; ++h) std::fill(sums + offset[h + 1] - ws, sums + offset[h + 1], 0.0);
    });
    kelpie::parallel_blocks(row_blocks, threads, [&](int b) {
      const int ra = static_cast<int>(static_cast<long long>(n) * b / row_blocks);
      const int rb = static_cast<int>(static_cast<long long>(n) * (b + 1) / row_blocks);
      for (int a0 = ra, a1; a0 < rb; a0 = a1) {
        a1 = a0 + std::min(chunk, rb - a0);
        for (int g = g0; g < g1; ++g) {
          const std::size_t base = static_cast<std::size_t>(g) * n;
          const P* position = positions + base;
          const double* val = V == Values::kEntry ? layout.value.get() + base : nullptr;
          const double* tab = V == Values::kColumn ? group_values(layout, g) : nullptr;
          const double* t = sums + offset[g - g0];
          for (int a = a0; a < a1; ++a) {
            add_row<Unit, W>(Q + static_cast<std::size_t>(a) * ws,
                             row_value<V>(val, tab, a, position[a]),
                             t + static_cast<std::size_t>(position[a]) * ws, w);
          }
        }
      }
    });
    g0 = g1;
  }
}

// Q += Z Z' D over the column layout, serially, for matrices the row layout
// does not suit: one vector goes through the column runs; a block sums and
// scatters each column for all its vectors, in the stored order.
template <bool Unit>
void gram_column_layout(GramOperator& op, int w, const double* D, double* Q) {
  const SparseColumns& Z = *op.Z;
  if (w == 1) {
    if (Z.p.narrow())
      gram_column_runs<Unit>(Z, Z.p.narrow(), *op.runs, D, Q);
    else
      gram_column_runs<Unit>(Z, Z.p.wide(), *op.runs, D, Q);
    return;
  }
  double* t = op.sums.get();
  for (int j = 0; j < Z.m; ++j) {
    std::fill(t, t + w, 0.0);
    const std::int64_t begin = Z.p[j], end = Z.p[j + 1];
    for (std::int64_t e = begin; e < end; ++e) {
      const double* da = D + static_cast<std::size_t>(Z.i[e]) * w;
      for (int c = 0; c < w; ++c) t[c] += Unit ? da[c] : Z.x[e] * da[c];
    }
    for (std::int64_t e = begin; e < end; ++e) {
      double* qa = Q + static_cast<std::size_t>(Z.i[e]) * w;
      for (int c = 0; c < w; ++c) qa[c] += Unit ? t[c] : Z.x[e] * t[c];
    }
  }
}

// The row-layout product compiled for the block widths met most often.
template <Values V, typename P>
void gram_row_layout_by_width(GramOperator& op, int w, const P* positions, const double* D, double* Q) {
  switch (w) {
    case 1: gram_row_layout<V, 1>(op, w, positions, D, Q); break;
    case 2: gram_row_layout<V, 2>(op, w, positions, D, Q); break;
    case 4: gram_row_layout<V, 4>(op, w, positions, D, Q); break;
    case 8: gram_row_layout<V, 8>(op, w, positions, D, Q); break;
    default: gram_row_layout<V, 0>(op, w, positions, D, Q);
  }
}

// The row-layout product over the positions' type, two bytes or four.
template <Values V>
void gram_row_layout_by_position_type(GramOperator& op, int w, const double* D, double* Q) {
  if (op.layout.position16) {
    gram_row_layout_by_width<V>(op, w, op.layout.position16.get(), D, Q);
  } else {
    gram_row_layout_by_width<V>(op, w, op.layout.position32.get(), D, Q);
  }
}

// Q = Z Z' D (Q zeroed first) for w vectors stored row by row, in the
// layout's order of the rows.
void gram_product(GramOperator& op, int w, const double* D, double* Q) {
  if (op.layout.built() && w > op.sub_width) {
    // Sub-blocks: each sub-block's columns copied out row by row, through
    // the operator, and its products copied back.
    const std::size_t n = static_cast<std::size_t>(op.Z->n), ws = static_cast<std::size_t>(w);
    double* sub_d = op.sub_d.get();
    double* sub_q = op.sub_q.get();
    for (int c0 = 0; c0 < w; c0 += op.sub_width) {
      const int u = std::min(op.sub_width, w - c0);
      const std::size_t us = static_cast<std::size_t>(u);
      for (std::size_t a = 0; a < n; ++a) std::copy(D + a * ws + c0, D + a * ws + c0 + u, sub_d + a * us);
      gram_product(op, u, sub_d, sub_q);
      for (std::size_t a = 0; a < n; ++a) std::copy(sub_q + a * us, sub_q + (a + 1) * us, Q + a * ws + c0);
    }
    return;
  }
  std::fill(Q, Q + static_cast<std::size_t>(op.Z->n) * w, 0.0);
  const bool unit = op.Z->unit;
  if (!op.layout.built()) {
    if (unit) gram_column_layout<true>(op, w, D, Q); else gram_column_layout<false>(op, w, D, Q);
  } else if (unit) {
    gram_row_layout_by_position_type<Values::kUnit>(op, w, D, Q);
  } else if (op.layout.value) {
    gram_row_layout_by_position_type<Values::kEntry>(op, w, D, Q);
  } else {
    gram_row_layout_by_position_type<Values::kColumn>(op, w, D, Q);
  }
}

// ---------------------------------------------------------------------------
// The conjugate-gradient engine.

// Rows per block of the elementwise updates run on several threads.
constexpr int kUpdateRows = 8192;

// A solve's input as raw arrays.
struct SolveInput {
  const SparseColumns* Z = nullptr;
  const double* B = nullptr;        // n x k right-hand sides, column by column
  int k = 0;
  const double* lambdas = nullptr;  // M shifts, the run's own (the smallest) first
  int M = 0;
  const double* tol = nullptr;      // one absolute tolerance, or one per column
  int n_tol = 1;
  int max_iter = 0;
  int threads = 1;
  kelpie::BlockReduce* reduce = nullptr;  // sums each product over the shards; none for a whole Z
  // Whether the solve may run its rows in an order of its own, and from how
  // many rows it does (see kOrderRowsFrom); a shard's solve never does.
  bool order_rows = false;
  int order_rows_from = 0;
};

// Where a solve writes; the caller zeroes every array first.
struct SolveOutput {
  double* x = nullptr;         // n x k x M solutions
  int* iters = nullptr;        // k x M iteration counts
  int* converged = nullptr;    // k x M flags
  double* residual = nullptr;  // k x M true residual norms; without it that pass is skipped
};

struct ShiftState {
  double zeta_prev = 1.0, zeta = 1.0;
  bool active = true;
};

// Conjugate gradients for k right-hand sides and M increasing shifts. The
// run on the smallest shift is the one-vector iteration, column by column;
// the columns still running share each product with Z Z'. A larger shift
// lambda0 + delta has the same Krylov space, and its residual is a multiple
// zeta of the base run's: from the base run's residual polynomial R_k,
// zeta_k = 1 / R_k(-delta), which the three-term recurrence of R_k gives from
// the base run's alpha and beta alone. The shift's own step is alpha * zeta_{k+1}
// / zeta_k and its direction zeta_{k+1} r + beta_shift p, so each shift costs
// two n-vectors and two vector updates per iteration, no product with Z.
// Large shifts converge first; a shift stops updating once |zeta| |r| meets
// its tolerance (or zeta underflows), and the run goes on while any shift of
// the column is running. With one column and one shift this is the plain
// one-vector iteration, operation for operation.
class ShiftedBlockCg {
 public:
  ShiftedBlockCg(const SolveInput& in, const SolveOutput& out, GramOperator& op);
  void iterate();         // to max_iter, or until every column has stopped
  void true_residuals();  // b - (Z Z' + lambda I) x of every solution, into out.residual

 private:
  double tol_of(int c) const { return in_.n_tol == 1 ? in_.tol[0] : in_.tol[c]; }
  double* solution(int c, int i) const { return out_.x + (static_cast<std::size_t>(i) * k_ + c) * n_; }
  double* shift_direction(int c, int i) { return P_.data() + (static_cast<std::size_t>(i - 1) * k_ + c) * n_; }
  double* residual_of(int c) { return R_.data() + static_cast<std::size_t>(c) * n_; }
  int& iters(int c, int i) { return out_.iters[c + static_cast<std::size_t>(i) * k_]; }
  int& converged(int c, int i) { return out_.converged[c + static_cast<std::size_t>(i) * k_]; }
  ShiftState& shift(int c, int i) { return shift_[static_cast<std::size_t>(c) * M_ + i]; }

  void product_and_curvature();
  void stop_at_breakdown();
  void update_base_run();
  void advance_columns();
  void advance_shift(int s, int i, double rn, double beta);
  void drop_stopped();

  const SolveInput& in_;
  const SolveOutput& out_;
  GramOperator& op_;
  const int n_, k_, M_;
  const std::size_t nn_, kk_;
  const double lambda0_;
  const double work_per_vector_;  // element visits of one vector's product and updates
  kelpie::Pacer pacer_;
  std::vector<double> R_;           // residual of the base run, column by column
  std::vector<double> D_, Q_;       // active directions and products, row by row
  std::vector<double> P_;           // directions of the other shifts
  std::vector<ShiftState> shift_;
  std::vector<double> rho_, alpha_prev_, beta_prev_;  // per column
  std::vector<int> active_;         // columns still running, in order
  std::vector<double> kappa_, rho_next_, alpha_;     // per active column
  std::vector<char> stop_;
  int w_;                           // columns still running
  int it_ = 0;
};

ShiftedBlockCg::ShiftedBlockCg(const SolveInput& in, const SolveOutput& out, GramOperator& op)
    : in_(in), out_(out), op_(op), n_(in.Z->n), k_(in.k), M_(in.M),
      nn_(static_cast<std::size_t>(n_)), kk_(static_cast<std::size_t>(k_)),
      lambda0_(in.lambdas[0]),
      work_per_vector_(static_cast<double>(in.Z->entries()) + n_),
      pacer_(in.threads),
      R_(in.B, in.B + nn_ * kk_), D_(nn_ * kk_), Q_(nn_ * kk_), P_(nn_ * kk_ * (M_ - 1)),
      shift_(kk_ * M_), rho_(kk_, 0.0), alpha_prev_(kk_, 1.0), beta_prev_(kk_, 0.0),
      active_(kk_), kappa_(kk_), rho_next_(kk_), alpha_(kk_), stop_(kk_), w_(k_) {
  for (int c = 0; c < k_; ++c) {
    active_[c] = c;
    const double* r = residual_of(c);
    for (int a = 0; a < n_; ++a) {
      D_[static_cast<std::size_t>(a) * kk_ + c] = r[a];
      rho_[c] += r[a] * r[a];
    }
    for (int i = 1; i < M_; ++i) std::copy(r, r + n_, shift_direction(c, i));
  }
}

void ShiftedBlockCg::iterate() {
  while (it_ < in_.max_iter && w_ > 0) {
    ++it_;
    const int w = w_;
    product_and_curvature();
    stop_at_breakdown();
    update_base_run();
    advance_columns();
    drop_stopped();
    pacer_.add(work_per_vector_ * w);
  }
  for (int s = 0; s < w_; ++s) {
    const int c = active_[s];
    for (int i = 0; i < M_; ++i) if (shift(c, i).active) iters(c, i) = it_;
  }
}

// Q = (Z Z' + lambda0 I) D and kappa = D'Q, per active column in row order.
void ShiftedBlockCg::product_and_curvature() {
  const int w = w_;
  double* Q = Q_.data();
  const double* D = D_.data();
  double* kappa = kappa_.data();
  gram_product(op_, w, D, Q);
  if (in_.reduce) in_.reduce->sum(n_, w, Q);
  std::fill(kappa, kappa + w, 0.0);
  if (lambda0_ != 0.0) {
    for (int a = 0; a < n_; ++a) {
      double* qa = Q + static_cast<std::size_t>(a) * w;
      const double* da = D + static_cast<std::size_t>(a) * w;
      for (int s = 0; s < w; ++s) {
        qa[s] += lambda0_ * da[s];
        kappa[s] += da[s] * qa[s];
      }
    }
  } else {
    for (int a = 0; a < n_; ++a) {
      const double* qa = Q + static_cast<std::size_t>(a) * w;
      const double* da = D + static_cast<std::size_t>(a) * w;
      for (int s = 0; s < w; ++s) kappa[s] += da[s] * qa[s];
    }
  }
}

// A column whose curvature is not positive stops with every shift; a NaN
// goes on.
void ShiftedBlockCg::stop_at_breakdown() {
  for (int s = 0; s < w_; ++s) {
    const int c = active_[s];
    stop_[s] = kappa_[s] <= 0.0;
    if (stop_[s]) {
      for (int i = 0; i < M_; ++i) {
        if (shift(c, i).active) iters(c, i) = it_;
        shift(c, i).active = false;
      }
    }
    alpha_[s] = rho_[c] / kappa_[s];
    rho_next_[s] = 0.0;
  }
}

// The base run's update, every column's sum in row order. The dot products
// stay serial and in row order: that is the one-vector iteration's
// arithmetic, so a column of a block, at any thread count, gives its result
// bit for bit; they cost a few passes over n-vectors against the operator's
// passes over all stored entries. The rows go in chunks, each visited by
// every column while its rows of D and Q are in cache: the block then
// streams once per update, not once per column.
void ShiftedBlockCg::update_base_run() {
  const int w = w_;
  const std::size_t ws = static_cast<std::size_t>(w);
  const double* D = D_.data();
  const double* Q = Q_.data();
  const int chunk = chunk_rows(ws);
  for (int a0 = 0, a1; a0 < n_; a0 = a1) {
    a1 = a0 + std::min(chunk, n_ - a0);
    for (int s = 0; s < w; ++s) {
      if (stop_[s]) continue;
      const int c = active_[s];
      double* x = shift(c, 0).active ? solution(c, 0) : nullptr;
      double* r = residual_of(c);
      const double al = alpha_[s];
      double acc = rho_next_[s];
      if (x != nullptr) {
        for (int a = a0; a < a1; ++a) {
          x[a] += al * D[static_cast<std::size_t>(a) * ws + s];
          r[a] -= al * Q[static_cast<std::size_t>(a) * ws + s];
          acc += r[a] * r[a];
        }
      } else {
        for (int a = a0; a < a1; ++a) {
          r[a] -= al * Q[static_cast<std::size_t>(a) * ws + s];
          acc += r[a] * r[a];
        }
      }
      rho_next_[s] = acc;
    }
  }
}

// Convergence of the base run, the other shifts by their scalar recurrences,
// then the next direction of every column that still has a shift running,
// in chunks of rows as in the update.
void ShiftedBlockCg::advance_columns() {
  const int w = w_;
  for (int s = 0; s < w; ++s) {
    if (stop_[s]) continue;
    const int c = active_[s];
    const double rn = std::sqrt(rho_next_[s]);
    const double beta = rho_next_[s] / rho_[c];
    if (shift(c, 0).active && rn < tol_of(c)) {  // absolute and strict; NaN never converges
      shift(c, 0).active = false;
      iters(c, 0) = it_;
      converged(c, 0) = 1;
    }
    for (int i = 1; i < M_; ++i) {
      if (shift(c, i).active) advance_shift(s, i, rn, beta);
    }
    bool any = false;
    for (int i = 0; i < M_; ++i) any |= shift(c, i).active;
    if (!any) {
      stop_[s] = 1;
      continue;
    }
    rho_[c] = rho_next_[s];
    alpha_prev_[c] = alpha_[s];
    beta_prev_[c] = beta;
  }
  const std::size_t ws = static_cast<std::size_t>(w);
  double* D = D_.data();
  const int chunk = chunk_rows(ws);
  for (int a0 = 0, a1; a0 < n_; a0 = a1) {
    a1 = a0 + std::min(chunk, n_ - a0);
    for (int s = 0; s < w; ++s) {
      if (stop_[s]) continue;
      const double* r = residual_of(active_[s]);
      const double beta = beta_prev_[active_[s]];
      for (int a = a0; a < a1; ++a) {
        double& da = D[static_cast<std::size_t>(a) * ws + s];
        da = r[a] + beta * da;
      }
    }
  }
}

// One step of shift i of the column in block position s.
void ShiftedBlockCg::advance_shift(int s, int i, double rn, double beta) {
  const int c = active_[s];
  ShiftState& sh = shift(c, i);
  const double delta = in_.lambdas[i] - lambda0_;
  const double denom = alpha_prev_[c] * (1.0 + alpha_[s] * delta) * sh.zeta_prev +
                       alpha_[s] * beta_prev_[c] * (sh.zeta_prev - sh.zeta);
  const double zeta_next = sh.zeta * sh.zeta_prev * alpha_prev_[c] / denom;
  const double ratio = zeta_next / sh.zeta;
  const double al = alpha_[s] * ratio;
  const bool done = std::fabs(zeta_next) * rn < tol_of(c);
  const bool lost = !std::isfinite(ratio) || zeta_next == 0.0;
  const double be = ratio * ratio * beta;
  double* x = solution(c, i);
  double* p = shift_direction(c, i);
  const double* r = residual_of(c);
  const int n = n_;
  const int blocks = (n + kUpdateRows - 1) / kUpdateRows;
  kelpie::parallel_blocks(blocks, in_.threads, [&](int blk) {
    const int a0 = blk * kUpdateRows, a1 = std::min(n, a0 + kUpdateRows);
    if (lost) return;
    if (done) {
      for (int a = a0; a < a1; ++a) x[a] += al * p[a];
    } else {
      for (int a = a0; a < a1; ++a) {
        x[a] += al * p[a];
        p[a] = zeta_next * r[a] + be * p[a];
      }
    }
  });
  if (done || lost) {
    sh.active = false;
    iters(c, i) = it_;
    converged(c, i) = done;
  } else {
    sh.zeta_prev = sh.zeta;
    sh.zeta = zeta_next;
  }
}

// Columns that stopped leave the block.
void ShiftedBlockCg::drop_stopped() {
  const int w = w_;
  int w_next = 0;
  for (int s = 0; s < w; ++s) w_next += !stop_[s];
  if (w_next == w) return;
  for (int a = 0; a < n_; ++a) {
    const double* from = D_.data() + static_cast<std::size_t>(a) * w;
    double* to = D_.data() + static_cast<std::size_t>(a) * w_next;
    int t = 0;
    for (int s = 0; s < w; ++s) if (!stop_[s]) to[t++] = from[s];
  }
  int t = 0;
  for (int s = 0; s < w; ++s) if (!stop_[s]) active_[t++] = active_[s];
  w_ = w_next;
}

// Blocks of up to 8 solutions, whatever the columns and shifts; a solution
// that missed its tolerance in the iteration but meets it here counts as
// converged.
void ShiftedBlockCg::true_residuals() {
  const int total = k_ * M_;
  const int width = std::min(total, 8);
  if (static_cast<std::size_t>(width) > kk_) {
    D_.resize(nn_ * width);
    Q_.resize(nn_ * width);
  }
  double* D = D_.data();
  const double* Q = Q_.data();
  for (int j0 = 0; j0 < total; j0 += width) {
    const int wj = std::min(width, total - j0);
    for (int s = 0; s < wj; ++s) {
      const double* x = solution((j0 + s) % k_, (j0 + s) / k_);
      for (int a = 0; a < n_; ++a) D[static_cast<std::size_t>(a) * wj + s] = x[a];
    }
    gram_product(op_, wj, D, Q_.data());
    if (in_.reduce) in_.reduce->sum(n_, wj, Q_.data());
    for (int s = 0; s < wj; ++s) {
      const int c = (j0 + s) % k_, i = (j0 + s) / k_;
      const double* x = solution(c, i);
      const double* bc = in_.B + static_cast<std::size_t>(c) * nn_;
      const double lam = in_.lambdas[i];
      double acc = 0.0;
      for (int a = 0; a < n_; ++a) {
        const double e = bc[a] - (Q[static_cast<std::size_t>(a) * wj + s] + lam * x[a]);
        acc += e * e;
      }
      double& res = out_.residual[c + static_cast<std::size_t>(i) * k_];
      res = std::sqrt(acc);
      if (!converged(c, i) && res <= tol_of(c)) converged(c, i) = 1;
    }
    pacer_.add(work_per_vector_ * wj);
  }
}

// Runs the engine: the operator for the widest block the solve will use,
// the iteration, then the true residuals where the output asks for them.
void solve(const SolveInput& in, const SolveOutput& out) {
  const std::size_t k = static_cast<std::size_t>(in.k);
  const std::size_t widest_block =
      out.residual ? std::max<std::size_t>(k, std::min<std::size_t>(8, k * in.M)) : k;
  GramOperator op;
  // A shard's solve keeps Z's order: each rank would order the rows by its
  // own trees, and putting every product back in Z's order for the sum over
  // the ranks would cost two scattered passes over the rows.
  set_up_operator(op, *in.Z, in.threads, widest_block,
                  in.order_rows && in.reduce == nullptr && in.Z->n >= in.order_rows_from);
  const std::vector<int>& order = op.layout.order;
  if (order.empty()) {
    ShiftedBlockCg cg(in, out, op);
    cg.iterate();
    if (out.residual) cg.true_residuals();
    return;
  }
  // The rows in the layout's order: b on entry, the solutions on exit.
  const std::size_t n = static_cast<std::size_t>(in.Z->n);
  std::vector<double> B(n * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t a = 0; a < n; ++a) B[c * n + a] = in.B[c * n + static_cast<std::size_t>(order[a])];
  SolveInput ordered = in;
  ordered.B = B.data();
  {
    ShiftedBlockCg cg(ordered, out, op);
    cg.iterate();
    if (out.residual) cg.true_residuals();
  }
  std::vector<double>().swap(B);
  std::vector<double> x(n);
  for (std::size_t v = 0; v < k * static_cast<std::size_t>(in.M); ++v) {
    double* xv = out.x + v * n;
    std::copy(xv, xv + n, x.begin());
    for (std::size_t a = 0; a < n; ++a) xv[order[a]] = x[a];
  }
}

// ---------------------------------------------------------------------------
// The block and multi-shift routine's steps at the boundary.

void check_path_arguments(const SparseColumns& Z, const Rcpp::NumericMatrix& B,
                          const Rcpp::NumericVector& lambdas, const Rcpp::NumericVector& tol) {
  if (B.nrow() != Z.n) {
    throw std::invalid_argument("b has " + std::to_string(B.nrow()) + " rows, Z has " +
                                std::to_string(Z.n) + ".");
  }
  const R_xlen_t M = lambdas.size();
  if (M < 1) throw std::invalid_argument("lambda must hold at least one value.");
  for (R_xlen_t i = 0; i < M; ++i) {
    if (!std::isfinite(lambdas[i]) || (i > 0 && lambdas[i] < lambdas[i - 1])) {
      throw std::invalid_argument("lambda must be finite and increasing.");
    }
  }
  if (tol.size() != 1 && tol.size() != B.ncol()) {
    throw std::invalid_argument("tol must hold 1 or ncol(b) values.");
  }
}

// The R objects of the path's result, zeroed where the solve only adds.
struct PathResult {
  Rcpp::NumericVector x;  // n x k x M
  Rcpp::IntegerMatrix iters;
  Rcpp::NumericMatrix residual;
  Rcpp::LogicalMatrix converged;

  PathResult(int n, int k, int M)
      : x(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(n) * k * M)),
        iters(kelpie::alloc_matrix(INTSXP, k, M)),
        residual(kelpie::alloc_matrix(REALSXP, k, M)),
        converged(kelpie::alloc_matrix(LGLSXP, k, M)) {
    std::fill(x.begin(), x.end(), 0.0);
    std::fill(iters.begin(), iters.end(), 0);
    std::fill(converged.begin(), converged.end(), 0);
  }

  Rcpp::List named(int n, int k, int M) {
    Rcpp::IntegerVector dim(kelpie::alloc_vector(INTSXP, 3));
    dim[0] = n;
    dim[1] = k;
    dim[2] = M;
    x.attr("dim") = dim;
    return kelpie::named_list({{"x", x}, {"iters", iters}, {"residual", residual}, {"converged", converged}});
  }
};

// Z as the solver reads it: a dgCMatrix or an ngCMatrix through its checked
// view, or a kernel (its handle) through its columns, whose values are Z's
// or, for `pattern`, 1; of the rows where `keep` is TRUE where it is given
// (a fold's training rows), read in place through a map of the rows.
struct SolverMatrix {
  kelpie::SparseView view;
  kelpie::KernelColumns kernel;
  std::vector<int> row_map;
  const SparseColumns* columns = nullptr;
};

void read_solver_matrix(SEXP Zs, SEXP keep, bool pattern, SolverMatrix& out) {
  if (TYPEOF(Zs) != ENVSXP) {
    if (!Rf_isNull(keep))
      throw std::invalid_argument("keep picks rows of a kernel; give NULL with a matrix.");
    out.view = kelpie::sparse_view(Zs, kelpie::SparseClassRule::kDgOrNgCMatrix);
    out.columns = &out.view.columns;
    return;
  }
  const kelpie::KernelView k = kelpie::kernel_view(Zs);
  kelpie::kernel_columns(k, pattern, out.kernel);
  out.columns = &out.kernel.columns;
  if (Rf_isNull(keep)) return;
  if (TYPEOF(keep) != LGLSXP || XLENGTH(keep) != k.n_train)
    throw std::invalid_argument("keep must be a logical vector of one value per training row (" +
                                std::to_string(k.n_train) + ").");
  const int* mark = LOGICAL(keep);
  out.row_map.resize(static_cast<std::size_t>(k.n_train));
  int kept = 0;
  for (int r = 0; r < k.n_train; ++r) out.row_map[r] = mark[r] == TRUE ? kept++ : -1;
  SparseColumns& z = out.kernel.columns;
  z.row_map = out.row_map.data();
  z.stored_n = k.n_train;
  z.n = kept;
}

// Z's view with its operator, for products requested one at a time from R
// (an eigensolver's steps): the layout is built once for all of them.
struct GramHandle {
  SolverMatrix Z;
  GramOperator op;
};

GramHandle* gram_handle(SEXP op) {
  if (TYPEOF(op) != EXTPTRSXP || R_ExternalPtrTag(op) != Rf_install("kelpie_gram_operator")) {
    throw std::invalid_argument("op is not a Gram operator.");
  }
  GramHandle* h = static_cast<GramHandle*>(R_ExternalPtrAddr(op));
  if (h == nullptr) throw std::invalid_argument("The Gram operator was released (or saved and reloaded).");
  return h;
}

void gram_finalize(SEXP op) {
  delete static_cast<GramHandle*>(R_ExternalPtrAddr(op));
  R_ClearExternalPtr(op);
}

}  // namespace

SEXP gram_operator_cpp(SEXP Zs, int threads) {
  std::unique_ptr<GramHandle> h(new GramHandle);
  // a kernel's proximities count shared leaves: its 0/1 pattern
  read_solver_matrix(Zs, R_NilValue, true, h->Z);
  set_up_operator(h->op, *h->Z.columns, threads, 1);
  SEXP tag = Rf_install("kelpie_gram_operator");
  Rcpp::Shield<SEXP> ptr(Rcpp::unwindProtect([&]() { return R_MakeExternalPtr(nullptr, tag, Zs); }));
  R_RegisterCFinalizerEx(ptr, gram_finalize, TRUE);
  R_SetExternalPtrAddr(ptr, h.release());
  return ptr;
}

Rcpp::NumericVector gram_apply_cpp(SEXP op, Rcpp::NumericVector d) {
  GramHandle* h = gram_handle(op);
  const int n = h->Z.columns->n;
  if (d.size() != n) {
    throw std::invalid_argument("d has " + std::to_string(d.size()) + " values, Z has " +
                                std::to_string(n) + " rows.");
  }
  Rcpp::NumericVector q(kelpie::alloc_vector(REALSXP, n));
  gram_product(h->op, 1, d.begin(), q.begin());
  return q;
}

void gram_release_cpp(SEXP op) {
  if (TYPEOF(op) == EXTPTRSXP && R_ExternalPtrTag(op) == Rf_install("kelpie_gram_operator")) {
    gram_finalize(op);
  }
}

Rcpp::NumericVector cg_solve_cpp(Rcpp::S4 Z, Rcpp::NumericVector b, double tol, int max_iter,
                                 double lambda) {
  const kelpie::SparseView view = kelpie::sparse_view(Z, kelpie::SparseClassRule::kDgCMatrixOrSubclass);
  const int n = view.columns.n;
  if (b.size() != n) {
    throw std::invalid_argument("Length of b (" + std::to_string(b.size()) +
                                ") differs from the number of rows of Z (" +
                                std::to_string(n) + ").");
  }
  Rcpp::NumericVector result(kelpie::alloc_vector(REALSXP, n));
  std::fill(result.begin(), result.end(), 0.0);
  int iters = 0, converged = 0;
  SolveInput in;
  in.Z = &view.columns;
  in.B = b.begin();
  in.k = 1;
  in.lambdas = &lambda;
  in.M = 1;
  in.tol = &tol;
  in.max_iter = max_iter;
  in.threads = 1;
  SolveOutput out;
  out.x = result.begin();
  out.iters = &iters;
  out.converged = &converged;
  solve(in, out);
  result.attr("iters") = kelpie::int_scalar(iters);
  return result;
}

Rcpp::List kernel_solve_cpp(SEXP Zs, Rcpp::NumericMatrix B, Rcpp::NumericVector lambdas,
                            Rcpp::NumericVector tol, int max_iter, int threads, SEXP reduce,
                            int order_rows_from, SEXP keep) {
  if (order_rows_from < 0)
    throw std::invalid_argument("The row count from which the solver orders the rows is " +
                                kelpie::int_text(order_rows_from) + ", not a count.");
  SolverMatrix Z;
  read_solver_matrix(Zs, keep, false, Z);
  const SparseColumns& columns = *Z.columns;
  check_path_arguments(columns, B, lambdas, tol);
  const int n = columns.n, k = B.ncol(), M = static_cast<int>(lambdas.size());
  // Results first: they are R objects, allocated while nothing else is held.
  PathResult result(n, k, M);
  SolveInput in;
  in.Z = &columns;
  in.B = B.begin();
  in.k = k;
  in.lambdas = lambdas.begin();
  in.M = M;
  in.tol = tol.begin();
  in.n_tol = static_cast<int>(tol.size());
  in.max_iter = max_iter;
  in.threads = threads;
  kelpie::RFunctionReduce shards(reduce);
  if (!Rf_isNull(reduce)) in.reduce = &shards;
  in.order_rows = true;
  in.order_rows_from = order_rows_from;
  SolveOutput out;
  out.x = result.x.begin();
  out.iters = result.iters.begin();
  out.converged = result.converged.begin();
  out.residual = result.residual.begin();
  solve(in, out);
  return result.named(n, k, M);
}
