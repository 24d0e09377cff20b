// Leaf indexing: global renumbering of a leaf matrix and its observation-by-leaf membership matrix.
#include "kelpie.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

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
  struct Slot {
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
    if (slots_.empty()) resize_hash(10);
    int next = 0;
    for (int r = 0; r < n; ++r) {
      const int key = col[r];
      std::size_t h = slot_of(key);
      Slot* s;
      for (;;) {
        s = &slots_[h];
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
        if (2 * static_cast<std::size_t>(next) > slots_.size()) resize_hash(bits_ + 1);
      }
      sink.put(r, leaf - stamp);
    }
    return next;
  }

  std::size_t slot_of(int key) const {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ULL) >>
        (64 - bits_));
  }

  // Rebuilds the hash table with 2^bits slots, keeping the current column's
  // entries only.
  void resize_hash(int bits) {
    std::vector<Slot> old;
    old.swap(slots_);
    bits_ = bits;
    slots_.assign(std::size_t(1) << bits, Slot{0, -1});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.leaf < stamp_) continue;
      std::size_t h = slot_of(s.key);
      while (slots_[h].leaf >= 0) h = (h + 1) & mask_;
      slots_[h] = s;
    }
  }

  void reset() {
    std::fill(direct_.begin(), direct_.end(), -1);
    for (Slot& s : slots_) s.leaf = -1;
    stamp_ = 0;
  }

  std::vector<int> direct_;
  std::vector<Slot> slots_;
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

// Work of one round between interrupt polls, in elements of the leaf matrix
// per thread (some milliseconds to some tens of milliseconds): a round is a
// run of whole trees, at least one per thread. Rounds only pace the polls;
// the blocks of work are the trees whatever the thread count.
constexpr std::int64_t kRoundElements = std::int64_t(1) << 20;

int trees_per_round(int n, int threads, std::int64_t elements = kRoundElements) {
  const int team = std::max(1, threads);
  return static_cast<int>(std::max<std::int64_t>(team, elements * team / std::max(n, 1)));
}

// Runs fn(t) for every tree t in [0, T) on up to `threads` threads in rounds
// of whole trees, polling for an interrupt and reporting progress (scaled to
// [from, to]) between rounds. fn may throw std::bad_alloc only; the first
// failure, by tree, is rethrown here after its round.
template <class F>
void over_trees(int T, int n, int threads, kelpie::Progress& bar, double from, double to,
                std::int64_t round_elements, F&& fn) {
  const int per_round = trees_per_round(n, threads, round_elements);
  for (int t0 = 0; t0 < T; t0 += per_round) {
    const int count = std::min(per_round, T - t0);
    kelpie::WorkerFault fault;
    kelpie::parallel_blocks(count, threads, [&](std::int64_t b) {
      try {
        fn(t0 + static_cast<int>(b));
      } catch (...) {
        fault.record(b, 1);
      }
    });
    if (fault.any()) throw std::bad_alloc();
    kelpie::check_interrupt();
    bar.report(from + (to - from) * (static_cast<double>(t0 + count) / T));
  }
}

// Working memory per worker: a worker's table and arrays serve every tree it
// takes, so there is one set per thread, not per tree.
int worker_count(int threads, int T) { return std::max(1, std::min(threads, T)); }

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
    const int per_round = trees_per_round(n, 1);
    for (int t = 0; t < T; ++t) {
      const std::int64_t start = static_cast<std::int64_t>(t) * n;
      RemapSink sink{out + start, offset};
      offset += numbering.number(in + start, n, sink);
      if (offset > kMaxRemapLeaf + 1) too_many_leaves(kMaxRemapLeaf);
      if ((t + 1) % per_round == 0) {
        check_interrupt();
        bar.report(static_cast<double>(t + 1) / T);
      }
    }
    bar.done();
    return result;
  }

  std::vector<ColumnNumbering> numbering(worker_count(threads, T));
  std::vector<int> count(T);
  over_trees(T, n, threads, bar, 0.0, 0.8, kRoundElements, [&](int t) {
    const std::int64_t start = static_cast<std::int64_t>(t) * n;
    LocalSink sink{out + start};
    count[t] = numbering[worker_index()].number(in + start, n, sink);
  });
  std::vector<std::int64_t> offset(T);
  const std::int64_t L = tree_offsets(count, T, offset.data());
  if (L > kMaxRemapLeaf + 1) too_many_leaves(kMaxRemapLeaf);
  over_trees(T, n, threads, bar, 0.8, 1.0, 4 * kRoundElements, [&](int t) {
    const int add = static_cast<int>(offset[t]);
    if (add == 0) return;
    int* col = out + static_cast<std::int64_t>(t) * n;
    for (int r = 0; r < n; ++r) col[r] += add;
  });
  bar.done();
  return result;
}

// Z is built one tree at a time, and the trees are independent: every row
// holds exactly one entry per tree, so tree t's entries fill positions
// n*t .. n*t + n - 1 of `i` whatever the other trees hold, and a counting sort
// within the tree places them. Only the tree's column starts depend on the
// trees before it (through its offset O_t), so each tree keeps its starts,
// relative to nothing but its own position, in the storage of `x` at tree t's
// own entries (k_t <= n ints fit in n doubles) until all leaf counts are known
// and `p` can be allocated; `x` is written with its ones afterwards, which
// touches those pages only once more. Threads take whole trees, each with its
// own table and arrays.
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

  const int workers = worker_count(threads, T);
  std::vector<ColumnNumbering> numbering(workers);
  std::vector<std::vector<int>> local(workers), cursor(workers);
  for (int w = 0; w < workers; ++w) {
    local[w].resize(static_cast<std::size_t>(n));
    cursor[w].resize(static_cast<std::size_t>(n) + 1);
  }
  std::vector<int> count(T);
  over_trees(T, n, threads, bar, 0.0, 0.9, kRoundElements, [&](int t) {
    const int w = worker_index();
    int* loc = local[w].data();
    int* cur = cursor[w].data();
    const int base = n * t;  // fits: n * T <= INT_MAX
    CountSink sink{loc, cur};
    const int k = numbering[w].number(in + static_cast<std::int64_t>(base), n, sink);
    // Prefix sums turn counts into the first position of each leaf's rows.
    cur[0] = base;
    for (int j = 1; j < k; ++j) cur[j] += cur[j - 1];
    // memcpy writes and later reads the staged ints as bytes, so no
    // type-based reordering can move them across the doubles of x.
    if (k > 0) std::memcpy(staging + base, cur, sizeof(int) * static_cast<std::size_t>(k));
    for (int r = 0; r < n; ++r) idx[cur[loc[r]]++] = r;
    count[t] = k;
  });
  local.clear();
  cursor.clear();
  numbering.clear();

  std::vector<std::int64_t> offset(T);
  const std::int64_t L = tree_offsets(count, T, offset.data());
  if (L > kMaxZLeaf + 1) too_many_leaves(kMaxZLeaf);

  Rcpp::IntegerVector p_vec(new_result_vector(INTSXP, static_cast<R_xlen_t>(L) + 1));
  int* p = p_vec.begin();
  over_trees(T, n, threads, bar, 0.9, 0.93, 16 * kRoundElements, [&](int t) {
    if (count[t] == 0) return;
    std::memcpy(p + offset[t], staging + static_cast<std::int64_t>(n) * t,
                sizeof(int) * static_cast<std::size_t>(count[t]));
  });
  p[L] = static_cast<int>(nnz);
  // the ones, over the staged starts, in blocks of 2^20 entries
  const std::int64_t fill_block = std::int64_t(1) << 20;
  const std::int64_t n_fill = (nnz + fill_block - 1) / fill_block;
  const std::int64_t fill_round = 8 * std::max(1, threads);
  for (std::int64_t b0 = 0; b0 < n_fill; b0 += fill_round) {
    parallel_blocks(std::min(fill_round, n_fill - b0), threads, [&](std::int64_t b) {
      const std::int64_t begin = (b0 + b) * fill_block;
      std::fill(staging + begin, staging + std::min(nnz, begin + fill_block), 1.0);
    });
    check_interrupt();
    bar.report(0.93 + 0.07 * static_cast<double>(std::min(n_fill, b0 + fill_round)) / n_fill);
  }

  Rcpp::IntegerVector nrow_vec(alloc_vector(INTSXP, 1));
  Rcpp::IntegerVector ncol_vec(alloc_vector(INTSXP, 1));
  nrow_vec[0] = n;
  ncol_vec[0] = static_cast<int>(L);

  Rcpp::List result(alloc_vector(VECSXP, 5));
  SET_VECTOR_ELT(result, 0, i_vec);
  SET_VECTOR_ELT(result, 1, p_vec);
  SET_VECTOR_ELT(result, 2, x_vec);
  SET_VECTOR_ELT(result, 3, nrow_vec);
  SET_VECTOR_ELT(result, 4, ncol_vec);
  Rcpp::unwindProtect([&]() {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
    const char* const text[] = {"i", "p", "x", "nrow", "ncol"};
    for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(text[k]));
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(1);
    return R_NilValue;
  });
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
