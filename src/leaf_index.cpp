// Leaf indexing: global renumbering of a leaf matrix and its observation-by-leaf membership matrix.
#include "kelpie.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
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
// Both tables store global leaf numbers (column offset + local number), and
// those only grow from one column to the next: an entry below the current
// column's offset is a leftover from an earlier column and reads as empty.
// The tables are therefore allocated once per call and never cleared.
class ColumnNumbering {
 public:
  // Numbers `col[0 .. n-1]`, whose leaves start at global number `offset`,
  // calling sink.fresh(local) when an id is first met and then
  // sink.put(row, local) for every row. Returns the number of distinct ids.
  template <class Sink>
  int number(const int* col, int n, int offset, std::int64_t max_leaf, Sink& sink) {
    if (n == 0) return 0;
    int lo = col[0], hi = col[0];
    for (int r = 1; r < n; ++r) {
      lo = std::min(lo, col[r]);
      hi = std::max(hi, col[r]);
    }
    const std::int64_t range = static_cast<std::int64_t>(hi) - lo + 1;
    const std::int64_t local_cap = max_leaf - offset;
    if (range <= 4 * static_cast<std::int64_t>(n) + 4096)
      return number_direct(col, n, lo, range, offset, local_cap, sink);
    return number_hashed(col, n, offset, local_cap, sink);
  }

 private:
  struct Slot {
    int key;
    int leaf;
  };

  [[noreturn]] static void too_many_leaves(std::int64_t max_leaf) {
    throw std::invalid_argument("The leaf matrix has more than " + std::to_string(max_leaf + 1) +
                                " leaves in all, too many to number with 32-bit integers.");
  }

  template <class Sink>
  int number_direct(const int* col, int n, int lo, std::int64_t range, int offset,
                    std::int64_t local_cap, Sink& sink) {
    if (static_cast<std::int64_t>(direct_.size()) < range)
      direct_.resize(static_cast<std::size_t>(range), -1);
    int* table = direct_.data();
    int next = 0;
    for (int r = 0; r < n; ++r) {
      // Unsigned difference: the exact offset from lo, as range < 2^32.
      const std::uint32_t pos = static_cast<std::uint32_t>(col[r]) - static_cast<std::uint32_t>(lo);
      int leaf = table[pos];
      if (leaf < offset) {
        if (next > local_cap) too_many_leaves(local_cap + offset);
        leaf = offset + next;
        table[pos] = leaf;
        sink.fresh(next++);
      }
      sink.put(r, leaf - offset);
    }
    return next;
  }

  template <class Sink>
  int number_hashed(const int* col, int n, int offset, std::int64_t local_cap, Sink& sink) {
    if (slots_.empty()) resize_hash(10, offset);
    int next = 0;
    for (int r = 0; r < n; ++r) {
      const int key = col[r];
      std::size_t h = slot_of(key);
      Slot* s;
      for (;;) {
        s = &slots_[h];
        if (s->leaf < offset || s->key == key) break;
        h = (h + 1) & mask_;
      }
      int leaf = s->leaf;
      if (leaf < offset) {
        if (next > local_cap) too_many_leaves(local_cap + offset);
        leaf = offset + next;
        s->key = key;
        s->leaf = leaf;
        sink.fresh(next++);
        // Keep the load at most one half so probe runs stay short.
        if (2 * static_cast<std::size_t>(next) > slots_.size()) resize_hash(bits_ + 1, offset);
      }
      sink.put(r, leaf - offset);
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
  void resize_hash(int bits, int offset) {
    std::vector<Slot> old;
    old.swap(slots_);
    bits_ = bits;
    slots_.assign(std::size_t(1) << bits, Slot{0, -1});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.leaf < offset) continue;
      std::size_t h = slot_of(s.key);
      while (slots_[h].leaf >= 0) h = (h + 1) & mask_;
      slots_[h] = s;
    }
  }

  std::vector<int> direct_;
  std::vector<Slot> slots_;
  int bits_ = 0;
  std::size_t mask_ = 0;
};

// Writes each row's global leaf number (1-based) straight into its result column.
struct RemapSink {
  int* out;
  int offset;
  void fresh(int) {}
  // offset + local is at most INT_MAX - 1, so adding 1 last cannot overflow.
  void put(int r, int local) { out[r] = offset + local + 1; }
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

}  // namespace

Rcpp::IntegerMatrix remap_leaves_cpp(Rcpp::IntegerMatrix leaves) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  // Every element is written below, so the zero fill would only cost a pass
  // over fresh memory.
  Rcpp::IntegerMatrix result = kelpie::new_result_matrix(n, T);
  const int* in = leaves.begin();
  int* out = result.begin();

  ColumnNumbering numbering;
  int offset = 0;
  for (int t = 0; t < T; ++t) {
    const std::int64_t start = static_cast<std::int64_t>(t) * n;
    RemapSink sink{out + start, offset};
    offset += numbering.number(in + start, n, offset, kMaxRemapLeaf, sink);
  }
  return result;
}

// Z is built one tree at a time. Every row holds exactly one entry per tree,
// so tree t's entries fill positions n*t .. n*t + n - 1 of `i`, and a counting
// sort within the tree places them; only the tree's own local numbers and
// cursors are needed at once. The column starts are known before L is, so
// they are kept in the storage of `x` until `p` can be allocated; `x` is
// written with its ones afterwards, which touches those pages only once more.
Rcpp::List build_Z_cpp(Rcpp::IntegerMatrix leaves) {
  const int n = leaves.nrow();
  const int T = leaves.ncol();
  const std::int64_t nnz = static_cast<std::int64_t>(n) * T;
  if (nnz > INT_MAX)
    throw std::invalid_argument("The leaf matrix has " + std::to_string(n) + " x " +
                                std::to_string(T) + " = " + std::to_string(nnz) +
                                " elements; a membership matrix holds at most " +
                                std::to_string(INT_MAX) + " non-zeros.");

  Rcpp::IntegerVector i_vec(kelpie::alloc_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::alloc_vector(REALSXP, nnz));
  // L <= nnz ints fit with room to spare in nnz doubles.
  int* starts = reinterpret_cast<int*>(x_vec.begin());
  int* idx = i_vec.begin();
  kelpie::advise_huge_pages(idx, sizeof(int) * static_cast<std::size_t>(nnz));
  kelpie::advise_huge_pages(x_vec.begin(), sizeof(double) * static_cast<std::size_t>(nnz));
  const int* in = leaves.begin();

  std::unique_ptr<int[]> local(new int[n]);
  std::unique_ptr<int[]> cursor(new int[static_cast<std::size_t>(n) + 1]);
  int* loc = local.get();
  int* cur = cursor.get();

  ColumnNumbering numbering;
  int L = 0;
  for (int t = 0; t < T; ++t) {
    const int base = n * t;  // fits: n * T <= INT_MAX
    CountSink sink{loc, cur};
    const int k = numbering.number(in + static_cast<std::int64_t>(t) * n, n, L, kMaxZLeaf, sink);
    // Prefix sums turn counts into the first position of each leaf's rows.
    cur[0] = base;
    for (int j = 1; j < k; ++j) cur[j] += cur[j - 1];
    std::copy(cur, cur + k, starts + L);
    for (int r = 0; r < n; ++r) idx[cur[loc[r]]++] = r;
    L += k;
  }

  Rcpp::IntegerVector p_vec(kelpie::alloc_vector(INTSXP, static_cast<R_xlen_t>(L) + 1));
  int* p = p_vec.begin();
  kelpie::advise_huge_pages(p, sizeof(int) * (static_cast<std::size_t>(L) + 1));
  // memcpy reads the staged ints as bytes, so no type-based reordering can
  // move the fill of x below ahead of this read.
  std::memcpy(p, starts, sizeof(int) * static_cast<std::size_t>(L));
  p[L] = static_cast<int>(nnz);
  std::fill(x_vec.begin(), x_vec.end(), 1.0);

  Rcpp::IntegerVector nrow_vec(kelpie::alloc_vector(INTSXP, 1));
  Rcpp::IntegerVector ncol_vec(kelpie::alloc_vector(INTSXP, 1));
  nrow_vec[0] = n;
  ncol_vec[0] = L;

  Rcpp::List result(kelpie::alloc_vector(VECSXP, 5));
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
  return result;
}
