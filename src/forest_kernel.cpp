// Forest kernel unit: per-tree node-to-column tables, new rows mapped into the training columns, forest weights.
#include "kelpie.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Blocks, faults and interrupts
// ---------------------------------------------------------------------------

// Runs fn(b) for the blocks of one round on up to `threads` threads. Blocks
// are a fixed partition of the work chosen from the sizes alone, so results
// never depend on the number of threads; fn neither throws nor calls R.
template <class Fn>
void run_blocks(int n_blocks, int threads, Fn fn) {
  kelpie::parallel_blocks(n_blocks, threads, [&](std::int64_t b) { fn(static_cast<int>(b)); });
}

using kelpie::check_interrupt;

// The first fault a block met, kept as plain numbers so that a worker never
// builds a message or throws; the main thread reports the fault of the lowest
// block, the one the serial order meets first.
struct Fault {
  int kind = 0;  // 0: none
  long long a = 0, b = 0, c = 0;
};

enum FaultKind {
  kLeafNotNode = 1,   // a: row, b: tree, c: leaf id
  kColumnNotTree,     // a: tree, b: node, c: column
  kRowOutOfRange,     // a: column, b: entry, c: row
  kRowTwice,          // a: row, b: tree
  kRowMissing,        // a: row, b: tree
  kTooManyEntries
};

[[noreturn]] void throw_fault(const Fault& f) {
  const std::string a = std::to_string(f.a + 1), b = std::to_string(f.b + 1);
  switch (f.kind) {
    case kLeafNotNode:
      throw std::invalid_argument("Row " + a + " reaches leaf " + std::to_string(f.c) +
                                  " in tree " + b +
                                  ", which is not a node of that tree in the kernel's tables: "
                                  "the leaf matrix does not come from the kernel's forest.");
    case kColumnNotTree:
      throw std::invalid_argument("The kernel's table of tree " + a + " maps node " +
                                  std::to_string(f.b) + " to column " + std::to_string(f.c) +
                                  ", outside the tree's columns: the kernel was altered.");
    case kRowOutOfRange:
      throw std::invalid_argument("Column " + a + " of the training membership matrix holds row " +
                                  std::to_string(f.c) + " outside the training rows: the kernel was altered.");
    case kRowTwice:
      throw std::invalid_argument("Training row " + a + " sits in two leaves of tree " + b +
                                  ": the kernel's membership matrix was altered.");
    case kRowMissing:
      throw std::invalid_argument("Training row " + a + " sits in no leaf of tree " + b +
                                  ": the kernel's membership matrix was altered.");
    default:
      throw std::invalid_argument("The result would hold more than " + std::to_string(INT_MAX) +
                                  " non-zeros; map fewer rows at a time.");
  }
}

// Reports the fault of the lowest faulty block, if any.
void rethrow_first(const std::vector<Fault>& faults) {
  for (const Fault& f : faults)
    if (f.kind != 0) throw_fault(f);
}

// Blocks run in rounds of about this many steps of work (element visits)
// between the main thread's interrupt checks, some tens of milliseconds;
// fewer, longer parallel regions also waste less on waking threads.
constexpr double kRoundWork = 16e6;

template <class Fn>
void run_rounds(int n_blocks, int threads, double work_per_block, Fn fn) {
  const double per = std::max(1.0, std::floor(kRoundWork / std::max(1.0, work_per_block)));
  const int per_round = per >= n_blocks ? std::max(1, n_blocks) : static_cast<int>(per);
  for (int start = 0; start < n_blocks; start += per_round) {
    const int count = std::min(per_round, n_blocks - start);
    run_blocks(count, threads, [&](int k) { fn(start + k); });
    check_interrupt();
  }
}

// ---------------------------------------------------------------------------
// Values of Z
// ---------------------------------------------------------------------------

enum Weighting { kCount = 0, kMean = 1, kForest = 2 };

// The value each entry of a leaf's column holds. For one formula everywhere,
// the training and the new rows' matrices hold bitwise the same values.
inline double leaf_value(int weighting, int n_trees, int leaf_size) {
  switch (weighting) {
    case kCount:
      return 1.0;
    case kMean:
      return 1.0 / std::sqrt(static_cast<double>(n_trees));
    default:
      return 1.0 / std::sqrt(static_cast<double>(n_trees) * static_cast<double>(leaf_size));
  }
}

// ---------------------------------------------------------------------------
// Checks of a kernel's parts, on the main thread before any worker reads them
// ---------------------------------------------------------------------------

[[noreturn]] void bad_part(const std::string& what) {
  throw std::invalid_argument("The kernel's " + what + ": the kernel was altered.");
}

// Start positions: `count` + 1 non-decreasing values from 0 to `total`.
void check_starts(const int* s, R_xlen_t len, int count, R_xlen_t total, const char* name) {
  if (len != static_cast<R_xlen_t>(count) + 1)
    bad_part(std::string(name) + " has " + std::to_string(static_cast<long long>(len)) +
             " elements where the leaf matrix's " + std::to_string(count) + " trees need " +
             std::to_string(count + 1));
  if (s[0] != 0 || s[count] != total)
    bad_part(std::string(name) + " does not run from 0 to " +
             std::to_string(static_cast<long long>(total)));
  for (int t = 0; t < count; ++t)
    if (s[t + 1] < s[t]) bad_part(std::string(name) + " decreases at tree " + std::to_string(t + 1));
}

struct Tables {
  const int* table;        // node -> leaf number within its tree (0-based), -1 where no training row went
  const int* table_start;  // T + 1 starts of each tree's table
  const int* leaf_start;   // T + 1 first columns of each tree
  int n_trees;
  int n_leaves;

  // Column of the leaf `id` (1-based node number) of tree t; -1 when no
  // training row reached it; -2 on a fault recorded in f.
  int column(int t, int id, int row, Fault& f) const {
    const int size = table_start[t + 1] - table_start[t];
    const std::uint32_t pos = static_cast<std::uint32_t>(id) - 1u;
    if (pos >= static_cast<std::uint32_t>(size)) {
      f = Fault{kLeafNotNode, row, t, id};
      return -2;
    }
    const int j = table[table_start[t] + pos];
    if (j == -1) return -1;
    // One unsigned test refuses negative numbers and numbers past the tree's
    // leaves.
    if (static_cast<std::uint32_t>(j) >=
        static_cast<std::uint32_t>(leaf_start[t + 1] - leaf_start[t])) {
      f = Fault{kColumnNotTree, t, static_cast<long long>(pos), j};
      return -2;
    }
    return leaf_start[t] + j;
  }
};

Tables check_tables(const Rcpp::IntegerVector& tables, const Rcpp::IntegerVector& table_start,
                    const Rcpp::IntegerVector& leaf_start, int n_trees, int n_leaves) {
  check_starts(table_start.begin(), table_start.size(), n_trees, tables.size(), "table starts");
  check_starts(leaf_start.begin(), leaf_start.size(), n_trees, n_leaves, "leaf starts");
  return Tables{tables.begin(), table_start.begin(), leaf_start.begin(), n_trees, n_leaves};
}

// Column pointers of the training Z: L + 1 non-decreasing values from 0 to nnz.
void check_pointers(const Rcpp::IntegerVector& p, int n_leaves, R_xlen_t nnz) {
  if (p.size() != static_cast<R_xlen_t>(n_leaves) + 1)
    bad_part("membership matrix has " + std::to_string(static_cast<long long>(p.size())) +
             " column pointers for " + std::to_string(n_leaves) + " leaves");
  if (p[0] != 0 || p[n_leaves] != nnz) bad_part("membership matrix's column pointers do not run from 0 to its entry count");
  for (int c = 0; c < n_leaves; ++c)
    if (p[c + 1] < p[c]) bad_part("membership matrix's column pointers decrease at column " + std::to_string(c + 1));
}

Rcpp::List parts_list(const std::vector<std::pair<const char*, SEXP>>& parts) {
  Rcpp::List out(kelpie::alloc_vector(VECSXP, static_cast<R_xlen_t>(parts.size())));
  Rcpp::CharacterVector names(kelpie::alloc_vector(STRSXP, static_cast<R_xlen_t>(parts.size())));
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), parts[k].second);
    names[k] = parts[k].first;
  }
  out.attr("names") = names;
  return out;
}

SEXP int_scalar(int v) {
  Rcpp::IntegerVector out(kelpie::alloc_vector(INTSXP, 1));
  out[0] = v;
  return out;
}

SEXP double_scalar(double v) {
  Rcpp::NumericVector out(kelpie::alloc_vector(REALSXP, 1));
  out[0] = v;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The kernel of a training leaf matrix
// ---------------------------------------------------------------------------

// One pass per tree numbers the leaves by first appearance through a dense
// table indexed by node, counts the rows per leaf and places each row in its
// leaf's column (a counting sort within the tree's n entries of `i`). Trees
// are independent except for their column offsets, which only the column
// pointers need; those are written in a second, short pass. The tables keep
// each tree's own leaf numbers, to which a lookup adds the tree's offset.
Rcpp::List forest_kernel_build_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector node_counts,
                                   int weighting, int threads) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  if (weighting < kCount || weighting > kForest)
    throw std::invalid_argument("Unknown weighting code " + std::to_string(weighting) + ".");
  if (node_counts.size() != T)
    throw std::invalid_argument("There are " + std::to_string(static_cast<long long>(node_counts.size())) +
                                " node counts for " + std::to_string(T) + " trees.");
  const std::int64_t nnz = static_cast<std::int64_t>(n) * T;
  if (nnz > INT_MAX)
    throw std::invalid_argument("The leaf matrix has " + std::to_string(nnz) +
                                " elements; a membership matrix holds at most " +
                                std::to_string(INT_MAX) + " non-zeros.");
  std::int64_t total_nodes = 0;
  for (int t = 0; t < T; ++t) {
    if (node_counts[t] < 0 || node_counts[t] == NA_INTEGER)
      throw std::invalid_argument("Tree " + std::to_string(t + 1) + " has a node count of " +
                                  kelpie::int_text(node_counts[t]) + ".");
    total_nodes += node_counts[t];
  }
  if (total_nodes + T > INT_MAX)
    throw std::invalid_argument("The forest has more nodes than 32-bit tables can index.");

  Rcpp::IntegerVector table_vec(kelpie::new_result_vector(INTSXP, total_nodes));
  Rcpp::IntegerVector table_start_vec(kelpie::alloc_vector(INTSXP, T + 1));
  Rcpp::IntegerVector i_vec(kelpie::new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::new_result_vector(REALSXP, nnz));
  int* tstart = table_start_vec.begin();
  tstart[0] = 0;
  for (int t = 0; t < T; ++t) tstart[t + 1] = tstart[t] + node_counts[t];

  // Per tree, room for its leaf counts (at most one per node, plus one);
  // after the fill they hold each leaf's end within the tree's entries.
  // Only the counts of leaves met are read, each after it is set.
  std::unique_ptr<int[]> ends_buf = kelpie::new_work_array<int>(static_cast<std::size_t>(total_nodes + T) + 1);
  int* ends = ends_buf.get();
  std::vector<int> n_local(static_cast<std::size_t>(T));
  std::vector<Fault> faults(static_cast<std::size_t>(T));
  const int* in = leaves.begin();
  int* table = table_vec.begin();
  int* idx = i_vec.begin();
  double* x = x_vec.begin();

  // Sizes are copied into the workers: read through the lambda's reference,
  // a bound would be reloaded after every store.
  run_rounds(T, threads, n, [&, n](int t) {
    const int m = tstart[t + 1] - tstart[t];
    int* tab = table + tstart[t];
    std::fill(tab, tab + m, -1);
    int* cnt = ends + tstart[t] + t;
    // The tree's n doubles of x hold its rows' local numbers until the values
    // are written.
    int* loc = reinterpret_cast<int*>(x + static_cast<std::int64_t>(n) * t);
    const int* col = in + static_cast<std::int64_t>(n) * t;
    cnt[0] = 0;
    int next = 0;
    for (int r = 0; r < n; ++r) {
      const std::uint32_t pos = static_cast<std::uint32_t>(col[r]) - 1u;
      if (pos >= static_cast<std::uint32_t>(m)) {
        faults[t] = Fault{kLeafNotNode, r, t, col[r]};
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
    for (int j = 1; j <= next; ++j) cnt[j] += cnt[j - 1];
    int* seg = idx + static_cast<std::int64_t>(n) * t;
    for (int r = 0; r < n; ++r) seg[cnt[loc[r]]++] = r;
    n_local[t] = next;
  });
  rethrow_first(faults);

  Rcpp::IntegerVector leaf_start_vec(kelpie::alloc_vector(INTSXP, T + 1));
  int* lstart = leaf_start_vec.begin();
  lstart[0] = 0;
  for (int t = 0; t < T; ++t) lstart[t + 1] = lstart[t] + n_local[t];  // <= n * T
  const int L = lstart[T];

  Rcpp::IntegerVector p_vec(kelpie::new_result_vector(INTSXP, static_cast<R_xlen_t>(L) + 1));
  Rcpp::IntegerVector size_vec(kelpie::new_result_vector(INTSXP, L));
  int* p = p_vec.begin();
  int* size = size_vec.begin();
  p[0] = 0;
  run_rounds(T, threads, n, [&, n, T, weighting](int t) {
    const int offset = lstart[t];
    const int* end = ends + tstart[t] + t;
    const int base = n * t;
    double* xs = x + base;
    const int k_t = n_local[t];
    for (int j = 0; j < k_t; ++j) {
      const int start = j == 0 ? 0 : end[j - 1];
      p[offset + j + 1] = base + end[j];
      size[offset + j] = end[j] - start;
    }
    if (weighting == kForest) {
      for (int j = 0; j < k_t; ++j) {
        const int start = j == 0 ? 0 : end[j - 1];
        std::fill(xs + start, xs + end[j], leaf_value(weighting, T, end[j] - start));
      }
    } else {
      std::fill(xs, xs + n, leaf_value(weighting, T, 1));
    }
  });

  return parts_list({{"table", table_vec},
                     {"table_start", table_start_vec},
                     {"leaf_start", leaf_start_vec},
                     {"i", i_vec},
                     {"p", p_vec},
                     {"x", x_vec},
                     {"leaf_size", size_vec},
                     {"nrow", int_scalar(n)},
                     {"ncol", int_scalar(L)}});
}

// ---------------------------------------------------------------------------
// New rows into the training columns
// ---------------------------------------------------------------------------

// Two passes per tree over the new rows' leaves: the first looks each leaf up
// and counts the rows per column, the second places the rows with cursors.
// A tree owns a contiguous range of columns, so trees never write to the same
// counts or positions.
Rcpp::List forest_kernel_map_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector tables,
                                 Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                                 Rcpp::IntegerVector leaf_size, int weighting, int threads) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  const int L = static_cast<int>(leaf_size.size());
  if (weighting < kCount || weighting > kForest)
    throw std::invalid_argument("Unknown weighting code " + std::to_string(weighting) + ".");
  const Tables tab = check_tables(tables, table_start, leaf_start, T, L);
  // Only the leaf-size weighting reads the sizes; they are tested then.
  if (weighting == kForest)
    for (int c = 0; c < L; ++c)
      if (leaf_size[c] < 1 || leaf_size[c] == NA_INTEGER)
        bad_part("leaf size of column " + std::to_string(c + 1) + " is " +
                 kelpie::int_text(leaf_size[c]));

  // The column counts, then the cursors, live in the result's column
  // pointers: no other array of one element per leaf is needed.
  Rcpp::IntegerVector p_vec(kelpie::new_result_vector(INTSXP, static_cast<R_xlen_t>(L) + 1));
  int* p = p_vec.begin();
  std::fill(p, p + L + 1, 0);
  std::vector<long long> unmatched(static_cast<std::size_t>(T), 0);
  std::vector<Fault> faults(static_cast<std::size_t>(T));
  const int* in = leaves.begin();

  run_rounds(T, threads, n, [&, n, tab](int t) {
    const int* col = in + static_cast<std::int64_t>(n) * t;
    int* cnt = p + 1;
    long long missed = 0;
    for (int r = 0; r < n; ++r) {
      const int c = tab.column(t, col[r], r, faults[t]);
      if (c == -2) return;
      if (c < 0) {
        ++missed;
        continue;
      }
      ++cnt[c];
    }
    unmatched[t] = missed;
  });
  rethrow_first(faults);

  // p[c] becomes the start of column c - 1, the cursor of the fill below,
  // which leaves it at the start of column c.
  std::int64_t nnz = 0;
  for (int c = 0; c < L; ++c) {
    const int k = p[c + 1];
    p[c + 1] = static_cast<int>(std::min<std::int64_t>(nnz, INT_MAX));
    nnz += k;
  }
  if (nnz > INT_MAX) throw_fault(Fault{kTooManyEntries});
  long long missed = 0;
  for (long long u : unmatched) missed += u;

  Rcpp::IntegerVector i_vec(kelpie::new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::new_result_vector(REALSXP, nnz));
  int* idx = i_vec.begin();
  double* x = x_vec.begin();
  const int* sizes = leaf_size.begin();

  // Each tree advances only the cursors of its own columns.
  const bool per_leaf = weighting == kForest;
  const double value = leaf_value(weighting, T, 1);
  run_rounds(T, threads, n, [&, n, tab, per_leaf, value, weighting, T](int t) {
    const int* col = in + static_cast<std::int64_t>(n) * t;
    int* cur = p + 1;
    Fault unused;
    for (int r = 0; r < n; ++r) {
      const int c = tab.column(t, col[r], r, unused);
      if (c < 0) continue;
      const int pos = cur[c]++;
      idx[pos] = r;
      x[pos] = per_leaf ? leaf_value(weighting, T, sizes[c]) : value;
    }
  });

  return parts_list({{"i", i_vec},
                     {"p", p_vec},
                     {"x", x_vec},
                     {"nrow", int_scalar(n)},
                     {"ncol", int_scalar(L)},
                     {"unmatched", double_scalar(static_cast<double>(missed))}});
}

// ---------------------------------------------------------------------------
// Forest weights
// ---------------------------------------------------------------------------

namespace {

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

constexpr int kSkip = -3;  // a tree left out for the row (out of bag only)

// Query rows are handled in sub-blocks of this many: their leaf columns are
// looked up tree by tree first, so that each tree's table is read into the
// cache once for many rows, and stored tree-major; then each row walks its T
// columns with the next ones' data prefetched.
constexpr int kSubRows = 1024;
// Trees lie this many ints apart in a sub-block's columns: one cache line
// more than the rows, so that a row's T reads do not all fall into one cache
// set.
constexpr int kSubStride = kSubRows + 16;

}  // namespace

// Weights of the training rows for each query row, alpha_i(x) = (1/T_x)
// sum_t w_ti / S_t(x) over the T_x trees in which x reaches a leaf holding
// in-bag weight, S_t(x) the weight in that leaf. Query rows are split into at
// most 64 blocks by their count alone. Each block counts, per training row,
// the query rows that give it a weight (a marker array finds the distinct
// training rows of a query row's T leaves); the counts of all blocks, in
// block order, place every block's entries, so that blocks fill their own
// parts of every column with the rows in increasing order and no sort or
// transpose is needed. The accumulation is repeated in the fill pass.
Rcpp::List forest_weights_cpp(SEXP leaves_sexp, Rcpp::IntegerVector tables,
                              Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                              Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                              SEXP inbag_sexp, int oob_flag, int threads) {
  // Without a leaf matrix the query rows are the training rows themselves.
  const bool training = Rf_isNull(leaves_sexp);
  const bool oob = oob_flag != 0;
  if (oob && !training)
    throw std::invalid_argument("Out-of-bag weights are the training rows' own; give no leaf matrix.");
  Rcpp::IntegerMatrix leaves;
  const int T = static_cast<int>(table_start.size()) - 1;
  if (T < 0) bad_part("table starts are empty");
  if (!training) {
    leaves = kelpie::as_view<Rcpp::IntegerMatrix>(leaves_sexp);
    if (leaves.ncol() != T)
      throw std::invalid_argument("The leaf matrix has " + std::to_string(leaves.ncol()) +
                                  " trees; the kernel has " + std::to_string(T) + ".");
  }
  const int L = static_cast<int>(z_p.size()) - 1;
  if (L < 0) bad_part("membership matrix has no column pointers");
  if (n_train < 0 || n_train == NA_INTEGER) bad_part("training row count is negative");
  const Tables tab = check_tables(tables, table_start, leaf_start, T, L);
  check_pointers(z_p, L, z_i.size());
  if (z_i.size() != static_cast<R_xlen_t>(n_train) * T)
    bad_part("membership matrix holds " + std::to_string(static_cast<long long>(z_i.size())) +
             " entries where " + std::to_string(n_train) + " rows of " + std::to_string(T) +
             " trees need " + std::to_string(static_cast<long long>(n_train) * T));

  Rcpp::IntegerMatrix inbag;
  const bool has_inbag = !Rf_isNull(inbag_sexp);
  if (has_inbag) {
    inbag = kelpie::as_view<Rcpp::IntegerMatrix>(inbag_sexp);
    if (inbag.nrow() != n_train || inbag.ncol() != T)
      throw std::invalid_argument("The in-bag counts are " + std::to_string(inbag.nrow()) + " x " +
                                  std::to_string(inbag.ncol()) + "; the kernel needs " +
                                  std::to_string(n_train) + " x " + std::to_string(T) + ".");
    for (R_xlen_t k = 0; k < inbag.size(); ++k)
      if (inbag[k] < 0 || inbag[k] == NA_INTEGER)
        throw std::invalid_argument("The in-bag counts hold a negative or missing value.");
  } else if (oob) {
    throw std::invalid_argument("Out-of-bag weights need the forest's in-bag counts.");
  }
  const int* w = has_inbag ? inbag.begin() : nullptr;
  const int* zi = z_i.begin();
  const int* zp = z_p.begin();
  const int n_query = training ? n_train : leaves.nrow();
  const int* new_leaves = training ? nullptr : leaves.begin();

  // With in-bag counts, or for the training rows, one pass over Z first: per
  // tree, each column's in-bag weight and each entry's count beside its row;
  // for the training rows, each row's column. Without either, nothing is
  // kept per leaf: a column's weight is its entry count, and the visits
  // below test each row they read.
  std::vector<double> inv_weight;
  std::vector<int> entry_w;
  if (w) {
    inv_weight.resize(static_cast<std::size_t>(L));
    entry_w.resize(static_cast<std::size_t>(z_i.size()));
  }
  std::vector<int> row_col;
  std::vector<Fault> tree_faults(static_cast<std::size_t>(T));
  if (training) row_col.assign(static_cast<std::size_t>(n_train) * T, -1);
  if (w || training) run_rounds(T, threads, n_train, [&](int t) {
    const int* wt = w ? w + static_cast<std::int64_t>(n_train) * t : nullptr;
    int* rc = training ? row_col.data() + static_cast<std::int64_t>(n_train) * t : nullptr;
    for (int c = tab.leaf_start[t]; c < tab.leaf_start[t + 1]; ++c) {
      double total = 0;
      for (int k = zp[c]; k < zp[c + 1]; ++k) {
        const int j = zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          tree_faults[t] = Fault{kRowOutOfRange, c, k, j};
          return;
        }
        if (wt) {
          entry_w[k] = wt[j];
          total += wt[j];
        } else {
          total += 1.0;
        }
        if (rc) {
          if (rc[j] != -1) {
            tree_faults[t] = Fault{kRowTwice, j, t};
            return;
          }
          rc[j] = c;
        }
      }
      if (w) inv_weight[c] = total > 0 ? 1.0 / total : 0.0;
    }
    if (rc)
      for (int j = 0; j < n_train; ++j)
        if (rc[j] == -1) {
          tree_faults[t] = Fault{kRowMissing, j, t};
          return;
        }
  });
  rethrow_first(tree_faults);
  const double* inv_w = w ? inv_weight.data() : nullptr;
  const int* ew = w ? entry_w.data() : nullptr;
  // 1 / the weight of column c, 0 where it holds none.
  auto scale_of = [&](int c) {
    if (inv_w) return inv_w[c];
    const int k = zp[c + 1] - zp[c];
    return k > 0 ? 1.0 / k : 0.0;
  };

  const int rows_per_block = std::max(kSubRows, (n_query + 63) / 64);
  const int n_blocks = n_query == 0 ? 0 : (n_query - 1) / rows_per_block + 1;
  const int slots = std::max(1, std::min(threads, n_blocks));

  // Scratch per thread: a thread's scratch serves every block it runs, as
  // the markers hold row numbers, which never repeat within a pass.
  std::vector<int> marker(static_cast<std::size_t>(slots) * n_train, 0);
  std::vector<double> acc(static_cast<std::size_t>(slots) * n_train);
  std::vector<int> touched(static_cast<std::size_t>(slots) * n_train);
  std::vector<int> sub_cols(static_cast<std::size_t>(slots) * kSubStride * T);
  std::vector<int> block_count(static_cast<std::size_t>(n_blocks) * n_train, 0);
  std::vector<int> trees_used(static_cast<std::size_t>(n_query), 0);
  std::vector<long long> unmatched(static_cast<std::size_t>(n_blocks), 0);
  std::vector<Fault> faults(static_cast<std::size_t>(n_blocks));

  // The columns of rows lo .. hi - 1 (at most kSubRows), tree by tree: -1
  // for a tree that cannot weigh the row, kSkip for one left out. Counts the
  // unmatched pairs; false on a fault.
  auto lookup = [&, T, n_query, oob, training, w, new_leaves](int lo, int hi, int* cols,
                                                               long long& missed, Fault& f) {
    for (int t = 0; t < T; ++t) {
      const std::int64_t base = static_cast<std::int64_t>(t) * n_query;
      int* out = cols + static_cast<std::int64_t>(t) * kSubStride - lo;
      for (int r = lo; r < hi; ++r) {
        int c;
        if (oob && w[base + r] != 0) {
          c = kSkip;
        } else {
          c = training ? row_col[base + r] : tab.column(t, new_leaves[base + r], r, f);
          if (c == -2) return false;
          if (c >= 0 && scale_of(c) == 0) c = -1;
          if (c == -1) ++missed;
        }
        out[r] = c;
      }
    }
    return true;
  };

  // Visits the training rows of one query row's columns (T of them,
  // kSubStride apart), calling fresh(j) on the first visit of j and
  // add(j, weight) on every visit; false on a row outside the training rows.
  auto visit = [&, T, n_train, zi, zp, ew](const int* cols, int* mark, int stamp, Fault& f,
                                            auto&& fresh, auto&& add) {
    constexpr int kAhead = 8;
    auto col = [&](int t) { return cols[static_cast<std::int64_t>(t) * kSubStride]; };
    for (int t = 0; t < T; ++t) {
      if (t + kAhead < T && col(t + kAhead) >= 0) prefetch(zp + col(t + kAhead));
      if (t + kAhead / 2 < T && col(t + kAhead / 2) >= 0) prefetch(zi + zp[col(t + kAhead / 2)]);
      const int c = col(t);
      if (c < 0) continue;
      const int begin = zp[c], end = zp[c + 1];
      const double scale = scale_of(c);
      for (int k = begin; k < end; ++k) {
        const int j = zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          f = Fault{kRowOutOfRange, c, k, j};
          return false;
        }
        double v = scale;
        if (ew) {
          if (ew[k] == 0) continue;
          v *= ew[k];
        }
        if (mark[j] != stamp) {
          mark[j] = stamp;
          fresh(j);
        }
        add(j, v);
      }
    }
    return true;
  };

  auto rows_of = [&](int b, int& lo, int& hi) {
    lo = b * rows_per_block;
    hi = std::min(n_query, lo + rows_per_block);
  };

  // Pass 1: per block, the number of query rows weighting each training row.
  run_rounds(n_blocks, threads, 4.0 * rows_per_block * T, [&](int b) {
    const std::int64_t s = kelpie::worker_index();
    int* mark = marker.data() + s * n_train;
    int* cols = sub_cols.data() + s * kSubStride * T;
    int* cnt = block_count.data() + static_cast<std::int64_t>(b) * n_train;
    int lo, hi;
    rows_of(b, lo, hi);
    long long missed = 0;
    for (int sub = lo; sub < hi; sub += kSubRows) {
      const int sub_hi = std::min(hi, sub + kSubRows);
      if (!lookup(sub, sub_hi, cols, missed, faults[b])) return;
      for (int r = sub; r < sub_hi; ++r) {
        const int* rc = cols + (r - sub);
        int used = 0;
        for (int t = 0; t < T; ++t) used += rc[static_cast<std::int64_t>(t) * kSubStride] >= 0;
        trees_used[r] = used;
        if (!visit(rc, mark, r + 1, faults[b], [&](int j) { ++cnt[j]; }, [](int, double) {}))
          return;
      }
    }
    unmatched[b] = missed;
  });
  rethrow_first(faults);

  // Column pointers, and each block's first position in every column.
  Rcpp::IntegerVector p_vec(kelpie::alloc_vector(INTSXP, static_cast<R_xlen_t>(n_train) + 1));
  int* p = p_vec.begin();
  std::int64_t nnz = 0;
  for (int j = 0; j < n_train; ++j) {
    p[j] = static_cast<int>(nnz);
    for (int b = 0; b < n_blocks; ++b) {
      int& c = block_count[static_cast<std::size_t>(b) * n_train + j];
      const int k = c;
      c = static_cast<int>(nnz);
      nnz += k;
    }
    if (nnz > INT_MAX) throw_fault(Fault{kTooManyEntries});
  }
  p[n_train] = static_cast<int>(nnz);

  Rcpp::IntegerVector i_vec(kelpie::new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::new_result_vector(REALSXP, nnz));
  int* out_i = i_vec.begin();
  double* out_x = x_vec.begin();

  // Pass 2: the same visits, now summing the weights and placing them.
  // Neighbouring blocks write neighbouring positions of every column, so
  // blocks are taken from the two halves in turn: blocks that run at the
  // same time then rarely write to the same cache lines. The order does not
  // change where anything is written.
  std::fill(marker.begin(), marker.end(), 0);
  const int half = (n_blocks + 1) / 2;
  run_rounds(n_blocks, threads, 4.0 * rows_per_block * T, [&](int turn) {
    const int b = turn % 2 == 0 ? turn / 2 : half + turn / 2;
    const std::int64_t s = kelpie::worker_index();
    int* mark = marker.data() + s * n_train;
    double* sum = acc.data() + s * n_train;
    int* list = touched.data() + s * n_train;
    int* cols = sub_cols.data() + s * kSubStride * T;
    int* cur = block_count.data() + static_cast<std::int64_t>(b) * n_train;
    int lo, hi;
    rows_of(b, lo, hi);
    long long missed = 0;
    Fault unused;
    for (int sub = lo; sub < hi; sub += kSubRows) {
      const int sub_hi = std::min(hi, sub + kSubRows);
      lookup(sub, sub_hi, cols, missed, unused);
      for (int r = sub; r < sub_hi; ++r) {
        int n_touched = 0;
        visit(cols + (r - sub), mark, r + 1, unused,
              [&](int j) {
                sum[j] = 0;
                list[n_touched++] = j;
              },
              [&](int j, double v) { sum[j] += v; });
        const double used = trees_used[r];
        for (int q = 0; q < n_touched; ++q) {
          const int j = list[q];
          const int pos = cur[j]++;
          out_i[pos] = r;
          out_x[pos] = sum[j] / used;
        }
      }
    }
  });

  long long missed = 0;
  for (long long u : unmatched) missed += u;
  Rcpp::IntegerVector used_vec(kelpie::alloc_vector(INTSXP, n_query));
  std::copy(trees_used.begin(), trees_used.end(), used_vec.begin());

  return parts_list({{"i", i_vec},
                     {"p", p_vec},
                     {"x", x_vec},
                     {"nrow", int_scalar(n_query)},
                     {"ncol", int_scalar(n_train)},
                     {"unmatched", double_scalar(static_cast<double>(missed))},
                     {"trees", used_vec}});
}
