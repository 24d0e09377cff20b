// Leaf indexing: global renumbering of a leaf matrix and its observation-by-leaf membership matrix.
#include "leaf_index.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.h"
#include "r_values.h"
#include "rows_by_leaf.h"

namespace {

// The largest leaf number, 0-based, that each result can carry: the renumbered
// matrix holds number + 1, and Z's column pointers need L + 1 entries.
constexpr std::int64_t kMaxRemapLeaf = INT_MAX - 1;
constexpr std::int64_t kMaxZLeaf = INT_MAX - 2;

// Numbers the ids of one column at a time by first appearance. Forest leaf ids
// are node numbers, small and dense within a column, so a column whose id
// range is at most a few times its length goes through a table indexed by
// id; any other column goes through an open-addressing hash table.
//
// Both tables store stamped numbers (the table's stamp for the column plus
// the local number), and the stamp only grows from one column to the next: an
// entry below the current stamp is a leftover from an earlier column and
// reads as empty. The tables are therefore allocated once per table and
// cleared only when the stamp would leave the int range. Each worker has a
// table of its own, so the columns a table sees need not be consecutive.
class ColumnNumbering {
 public:
  // Numbers `col[0 .. n-1]`, calling sink.fresh(local) when an id is first
  // met and then sink.put(row, local) for every row. Returns the number of
  // distinct ids. Throws only std::bad_alloc.
  template <class Sink>
  int number(const int* col, int n, Sink& sink) {
    if (n == 0) return 0;
    if (stamp_ > INT_MAX - n) reset();
    int lo = col[0], hi = col[0];
    for (int r = 1; r < n; ++r) {
      lo = std::min(lo, col[r]);
      hi = std::max(hi, col[r]);
    }
    const std::int64_t range = static_cast<std::int64_t>(hi) - lo + 1;
    const int k = range <= 4 * static_cast<std::int64_t>(n) + 4096
                      ? number_direct(col, n, lo, range, sink)
                      : number_hashed(col, n, sink);
    stamp_ += k;
    return k;
  }

 private:
  struct Bucket {
    int key;
    int leaf;
  };

  template <class Sink>
  int number_direct(const int* col, int n, int lo, std::int64_t range, Sink& sink) {
    if (static_cast<std::int64_t>(direct_.size()) < range)
      direct_.resize(static_cast<std::size_t>(range), -1);
    int* table = direct_.data();
    const int stamp = stamp_;
    int next = 0;
    for (int r = 0; r < n; ++r) {
      // Unsigned difference: the exact offset from lo, as range < 2^32.
      const std::uint32_t pos = static_cast<std::uint32_t>(col[r]) - static_cast<std::uint32_t>(lo);
      int leaf = table[pos];
      if (leaf < stamp) {
        leaf = stamp + next;
        table[pos] = leaf;
        sink.fresh(next++);
      }
      sink.put(r, leaf - stamp);
    }
    return next;
  }

  template <class Sink>
  int number_hashed(const int* col, int n, Sink& sink) {
    const int stamp = stamp_;
    if (buckets_.empty()) resize_hash(10);
    int next = 0;
    for (int r = 0; r < n; ++r) {
      const int key = col[r];
      std::size_t h = bucket_of(key);
      Bucket* s;
      for (;;) {
        s = &buckets_[h];
        if (s->leaf < stamp || s->key == key) break;
        h = (h + 1) & mask_;
      }
      int leaf = s->leaf;
      if (leaf < stamp) {
        leaf = stamp + next;
        s->key = key;
        s->leaf = leaf;
        sink.fresh(next++);
        // Keep the load at most one half so probe runs stay short.
        if (2 * static_cast<std::size_t>(next) > buckets_.size()) resize_hash(bits_ + 1);
      }
      sink.put(r, leaf - stamp);
    }
    return next;
  }

  std::size_t bucket_of(int key) const {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ULL) >>
        (64 - bits_));
  }

  // Rebuilds the hash table with 2^bits buckets, keeping the current column's
  // entries only.
  void resize_hash(int bits) {
    std::vector<Bucket> old;
    old.swap(buckets_);
    bits_ = bits;
    buckets_.assign(std::size_t(1) << bits, Bucket{0, -1});
    mask_ = buckets_.size() - 1;
    for (const Bucket& s : old) {
      if (s.leaf < stamp_) continue;
      std::size_t h = bucket_of(s.key);
      while (buckets_[h].leaf >= 0) h = (h + 1) & mask_;
      buckets_[h] = s;
    }
  }

  void reset() {
    std::fill(direct_.begin(), direct_.end(), -1);
    for (Bucket& s : buckets_) s.leaf = -1;
    stamp_ = 0;
  }

  std::vector<int> direct_;
  std::vector<Bucket> buckets_;
  int bits_ = 0;
  std::size_t mask_ = 0;
  int stamp_ = 0;
};

[[noreturn]] void too_many_leaves(std::int64_t max_leaf) {
  throw std::invalid_argument("The leaf matrix has more than " + std::to_string(max_leaf + 1) +
                              " leaves in all, too many to number with 32-bit integers.");
}

// Writes each row's global leaf number (1-based) straight into its result
// column. Past the limit the value is wrong, but the caller then throws.
struct RemapSink {
  int* out;
  std::int64_t offset;
  void fresh(int) {}
  void put(int r, int local) { out[r] = static_cast<int>(offset + local + 1); }
};

// Writes each row's local number (1-based), for the offsets to be added once
// the leaf counts of all trees before the column are known.
struct LocalSink {
  int* out;
  void fresh(int) {}
  void put(int r, int local) { out[r] = local + 1; }
};

// Keeps each row's local number for the fill and counts the rows per leaf,
// the count of local number j going to count[j + 1].
struct CountSink {
  int* local;
  int* count;
  void fresh(int j) { count[j + 1] = 0; }
  void put(int r, int j) {
    local[r] = j;
    ++count[j + 1];
  }
};

// Each tree's first global leaf (0-based), a prefix over the trees' leaf
// counts; returns the total. 64-bit, so the callers can test it against
// their limits.
std::int64_t tree_offsets(const std::vector<int>& count, int T, std::int64_t* offset) {
  std::int64_t L = 0;
  for (int t = 0; t < T; ++t) {
    offset[t] = L;
    L += count[t];
  }
  return L;
}

}  // namespace

namespace kelpie {

// One thread numbers each column straight into the result. More threads
// number the trees side by side, each from 1, and add every tree's offset in
// a second pass once all leaf counts are known: the same numbers either way.
Rcpp::IntegerMatrix global_leaves(Rcpp::IntegerMatrix leaves, int threads, bool progress) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  // Every element is written below, so the zero fill would only cost a pass
  // over fresh memory.
  Rcpp::IntegerMatrix result = new_result_matrix(n, T);
  const int* in = leaves.begin();
  int* out = result.begin();
  Progress bar(progress, "global_leaves");

  if (threads <= 1 || T <= 1) {
    ColumnNumbering numbering;
    std::int64_t offset = 0;
    Pacer pace(1);
    for (int t = 0; t < T; ++t) {
      const std::int64_t start = static_cast<std::int64_t>(t) * n;
      RemapSink sink{out + start, offset};
      offset += numbering.number(in + start, n, sink);
      if (offset > kMaxRemapLeaf + 1) too_many_leaves(kMaxRemapLeaf);
      pace.add(n);
      bar.report(static_cast<double>(t + 1) / T);
    }
    bar.done();
    return result;
  }

  RoundRunner rounds(threads, nullptr, &bar);  // workers record no faults of their own
  std::vector<ColumnNumbering> numbering(worker_count(threads, T));
  std::vector<int> count(T);
  rounds.span(0.0, 0.8).run_even(T, n, [&](std::int64_t t) {
    const std::int64_t start = t * n;
    LocalSink sink{out + start};
    count[t] = numbering[worker_index()].number(in + start, n, sink);
  });
  std::vector<std::int64_t> offset(T);
  const std::int64_t L = tree_offsets(count, T, offset.data());
  if (L > kMaxRemapLeaf + 1) too_many_leaves(kMaxRemapLeaf);
  // an addition per element: a quarter of the numbering's work
  rounds.span(0.8, 1.0).run_even(T, n / 4.0, [&](std::int64_t t) {
    const int add = static_cast<int>(offset[t]);
    if (add == 0) return;
    int* col = out + t * n;
    for (int r = 0; r < n; ++r) col[r] += add;
  });
  bar.done();
  return result;
}

// Z is built one tree at a time, and the trees are independent: every row
// holds exactly one entry per tree, so tree t's entries fill positions
// n*t .. n*t + n - 1 of `i` whatever the other trees hold, and a counting sort
// within the tree places them. Only the tree's column ends depend on the
// trees before it (through its offset O_t), so each tree keeps its ends in the
// storage of `x` at tree t's own entries (k_t <= n ints fit in n doubles)
// until all leaf counts are known and `p` can be allocated; `x` is written
// with its ones afterwards, which touches those pages only once more. Threads
// take whole trees, each with its own table and arrays.
Rcpp::List leaf_membership(Rcpp::IntegerMatrix leaves, int threads, bool progress) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  const std::int64_t nnz = static_cast<std::int64_t>(n) * T;
  if (nnz > INT_MAX)
    throw std::invalid_argument("The leaf matrix has " + std::to_string(n) + " x " +
                                std::to_string(T) + " = " + std::to_string(nnz) +
                                " elements; a membership matrix holds at most " +
                                std::to_string(INT_MAX) + " non-zeros.");

  Rcpp::IntegerVector i_vec(new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(new_result_vector(REALSXP, nnz));
  double* staging = x_vec.begin();
  int* idx = i_vec.begin();
  const int* in = leaves.begin();
  Progress bar(progress, "leaf_membership");
  RoundRunner rounds(threads, nullptr, &bar);  // workers record no faults of their own

  const int workers = worker_count(threads, T);
  std::vector<ColumnNumbering> numbering(workers);
  std::vector<std::vector<int>> local(workers), cursor(workers);
  for (int w = 0; w < workers; ++w) {
    local[w].resize(static_cast<std::size_t>(n));
    cursor[w].resize(static_cast<std::size_t>(n) + 1);
  }
  std::vector<int> count(T);
  rounds.span(0.0, 0.9).run_even(T, n, [&](std::int64_t t) {
    const int w = worker_index();
    int* loc = local[w].data();
    int* cur = cursor[w].data();
    const int base = static_cast<int>(n * t);  // fits: n * T <= INT_MAX
    CountSink sink{loc, cur};
    const int k = numbering[w].number(in + base, n, sink);
    place_rows_by_leaf(loc, n, k, cur, idx + base);
    for (int j = 0; j < k; ++j) cur[j] += base;
    // memcpy writes and later reads the staged ints as bytes, so no
    // type-based reordering can move them across the doubles of x.
    if (k > 0) std::memcpy(staging + base, cur, sizeof(int) * static_cast<std::size_t>(k));
    count[t] = k;
  });
  local.clear();
  cursor.clear();
  numbering.clear();

  std::vector<std::int64_t> offset(T);
  const std::int64_t L = tree_offsets(count, T, offset.data());
  if (L > kMaxZLeaf + 1) too_many_leaves(kMaxZLeaf);

  // Tree t's column ends are the column starts that follow its first column.
  Rcpp::IntegerVector p_vec(new_result_vector(INTSXP, static_cast<R_xlen_t>(L) + 1));
  int* p = p_vec.begin();
  p[0] = 0;
  rounds.span(0.9, 0.93).run_even(T, n / 16.0, [&](std::int64_t t) {
    if (count[t] == 0) return;
    std::memcpy(p + offset[t] + 1, staging + n * t, sizeof(int) * static_cast<std::size_t>(count[t]));
  });
  // the ones, over the staged ends, in blocks of 2^20 entries
  const std::int64_t fill_block = std::int64_t(1) << 20;
  const std::int64_t n_fill = (nnz + fill_block - 1) / fill_block;
  rounds.span(0.93, 1.0).run_even(n_fill, fill_block / 4.0, [&](std::int64_t b) {
    const std::int64_t begin = b * fill_block;
    std::fill(staging + begin, staging + std::min(nnz, begin + fill_block), 1.0);
  });

  Rcpp::List result = named_list({{"i", i_vec},
                                   {"p", p_vec},
                                   {"x", x_vec},
                                   {"nrow", int_scalar(n)},
                                   {"ncol", int_scalar(static_cast<int>(L))}});
  bar.done();
  return result;
}

}  // namespace kelpie

Rcpp::IntegerMatrix remap_leaves_cpp(Rcpp::IntegerMatrix leaves) {
  return kelpie::global_leaves(leaves, 1, false);
}

Rcpp::List build_Z_cpp(Rcpp::IntegerMatrix leaves) {
  return kelpie::leaf_membership(leaves, 1, false);
}
