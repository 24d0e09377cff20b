// Forest unit: leaf lookup (walking observations down trees), global leaf renumbering, membership matrix.
#include "kelpie.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

// Results are written once into fresh memory, where the first touch of each
// page dominates the cost. Asking for transparent huge pages over the
// vector's whole 2 MB blocks cuts the page faults by a factor of 512. The
// request is only a hint: where the kernel declines it, the pages stay small
// and nothing else changes.
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// An integer result matrix, left unfilled for its routine to write in full,
// over huge pages where the kernel grants them.
Rcpp::IntegerMatrix new_result_matrix(int nrow, int ncol) {
  Rcpp::IntegerMatrix result(kelpie::alloc_matrix(INTSXP, nrow, ncol));
  advise_huge_pages(result.begin(), sizeof(int) * static_cast<std::size_t>(result.size()));
  return result;
}

// ---------------------------------------------------------------------------
// Leaf lookup
// ---------------------------------------------------------------------------

// Element of a named list by exact name, first match wins.
SEXP element_by_name(const Rcpp::List& forest, const char* name) {
  SEXP names = Rf_getAttrib(forest, R_NamesSymbol);
  if (Rf_isNull(names)) throw Rcpp::index_out_of_bounds("Object was created without names.");
  const R_xlen_t n = Rf_xlength(forest);
  const R_xlen_t nn = Rf_xlength(names);
  const std::size_t len = std::strlen(name);
  for (R_xlen_t k = 0; k < n && k < nn; ++k) {
    SEXP nm = STRING_ELT(names, k);
    if (static_cast<std::size_t>(LENGTH(nm)) == len && std::memcmp(CHAR(nm), name, len) == 0)
      return VECTOR_ELT(forest, k);
  }
  throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", name);
}

[[noreturn]] void bad_root(int tree, int root) {
  throw std::invalid_argument("Invalid root node in tree " + std::to_string(tree + 1) + ": " +
                              kelpie::int_text(root) + ".");
}

// A child link or split variable that the walk cannot follow; `what` names it.
[[noreturn]] void bad_node(const char* what, int tree, int node, int value) {
  throw std::invalid_argument(std::string("Invalid ") + what + " in tree " +
                              std::to_string(tree + 1) + " at node " + std::to_string(node) +
                              ": " + kelpie::int_text(value) + ".");
}

// A node at or past the end of one of its tree's per-node vectors; `what`
// names the vector.
[[noreturn]] void past_end(int tree, int node, const char* what, R_xlen_t size) {
  throw std::invalid_argument("Node " + std::to_string(node) + " of tree " +
                              std::to_string(tree + 1) + " lies past the end of its " + what +
                              " vector (length " + std::to_string(static_cast<long long>(size)) +
                              ").");
}

[[noreturn]] void cycle(int tree, R_xlen_t steps) {
  throw std::invalid_argument("Child links of tree " + std::to_string(tree + 1) +
                              " form a cycle: a walk from the root passed more than " +
                              std::to_string(static_cast<long long>(steps)) + " links.");
}

// One tree's per-node vectors, converted once before its observation loop.
struct TreeData {
  int root;
  Rcpp::IntegerVector left, right, split_vars;
  Rcpp::NumericVector split_values;
  Rcpp::LogicalVector send_missing_left;
};

// The walk with every read bounds-tested, for trees that failed the up-front
// check: it raises each warning at the position the walk meets it and reports
// negative links, negative split variables and cycles as errors.
void walk_checked(const TreeData& tree, int t, const double* X, R_xlen_t x_size, int nrow,
                  int* out) {
  const kelpie::Checked<int> left = kelpie::checked(tree.left);
  const kelpie::Checked<int> right = kelpie::checked(tree.right);
  const kelpie::Checked<int> vars = kelpie::checked(tree.split_vars);
  const kelpie::Checked<double> values = kelpie::checked(tree.split_values);
  const kelpie::Checked<int> sml = kelpie::checked(tree.send_missing_left);
  const kelpie::Checked<double> x_at{X, x_size};
  // An acyclic walk passes at most this many links: every node it leaves
  // lies below the longer child vector, and none is visited twice.
  const R_xlen_t max_steps = std::max(left.size, right.size);

  if (tree.root < 0) bad_root(t, tree.root);
  for (int i = 0; i < nrow; ++i) {
    int node = tree.root;
    R_xlen_t steps = 0;
    // The first node of this walk whose link or split variable lay past the
    // end of its vector. Such an entry reads as NA, which makes a leaf look
    // like an inner node; a bad link or cycle that follows is reported as
    // this fault, the one the walk met first.
    int past_node = -1;
    const char* past_what = nullptr;
    R_xlen_t past_size = 0;
    auto note = [&](const kelpie::Checked<int>& v, const char* what) {
      if (past_node < 0 && node >= v.size) {
        past_node = node;
        past_what = what;
        past_size = v.size;
      }
    };
    for (;;) {
      note(left, "left child");
      const int l = left.at(node, NA_INTEGER);
      if (l == 0) note(right, "right child");
      if (l == 0 && right.at(node, NA_INTEGER) == 0) break;
      note(vars, "split variable");
      const int s = vars.at(node, NA_INTEGER);
      const double v = values.at(node, NA_REAL);
      if (s < 0) {
        if (node >= vars.size) past_end(t, past_node, past_what, past_size);
        bad_node("split variable", t, node, s);
      }
      const double x = x_at.at(i + static_cast<R_xlen_t>(s) * nrow, NA_REAL);
      bool go_left;
      if (R_isnancpp(x)) {
        go_left = sml.at(node, NA_LOGICAL) != 0 || R_isnancpp(v);
      } else {
        go_left = x <= v;  // false when v is missing
      }
      // The link is read again here, as a fresh positional read, so a short
      // vector warns at this step too.
      const kelpie::Checked<int>& side = go_left ? left : right;
      note(side, go_left ? "left child" : "right child");
      const int next = side.at(node, NA_INTEGER);
      if (next < 0) {
        if (node >= side.size) past_end(t, past_node, past_what, past_size);
        bad_node("child link", t, node, next);
      }
      node = next;
      if (++steps > max_steps) {
        if (past_node >= 0) past_end(t, past_node, past_what, past_size);
        cycle(t, max_steps);
      }
    }
    out[i] = node + 1;
  }
}

// A tree laid out for the walk: one 16-byte record per reachable node, in
// breadth-first order with the two children of a node side by side, so that a
// step of the walk touches one record instead of four vectors.
struct PackedNode {
  double value;  // threshold
  int code;      // 2 * split column + send-missing-left bit; -1 for a leaf
  int child;     // record of the left child (the right one follows it); for a leaf, node + 1
};

// Working memory of the packing, reused from tree to tree.
struct PackBuffers {
  std::vector<PackedNode> nodes;
  std::vector<int> order;  // node index of each record
  std::vector<unsigned char> seen;
};

// Lays a tree out for the unchecked walk. Returns false when any node that a
// walk can reach would need a test (a link or split column out of range, a
// vector too short, a node reached twice, as in a cycle); such a tree takes the
// checked walk, which meets those faults exactly where an observation does.
bool pack_tree(const TreeData& tree, R_xlen_t x_cols, PackBuffers& buf) {
  const R_xlen_t n_nodes = std::min(tree.left.size(), tree.right.size());
  const R_xlen_t n_vars = tree.split_vars.size(), n_values = tree.split_values.size(),
                 n_sml = tree.send_missing_left.size();
  if (tree.root < 0 || tree.root >= n_nodes) return false;
  // The walk reads column 0 at leaves too, so X needs one.
  if (x_cols < 1 || x_cols > (INT_MAX - 1) / 2) return false;
  const int* left = tree.left.begin();
  const int* right = tree.right.begin();
  const int* vars = tree.split_vars.begin();
  const double* values = tree.split_values.begin();
  const int* sml = tree.send_missing_left.begin();

  buf.seen.assign(n_nodes, 0);
  buf.order.clear();
  buf.nodes.clear();
  buf.order.push_back(tree.root);
  buf.seen[tree.root] = 1;
  for (std::size_t k = 0; k < buf.order.size(); ++k) {
    const int u = buf.order[k];
    PackedNode rec;
    const int l = left[u], r = right[u];
    if (l == 0 && r == 0) {
      rec.value = 0.0;
      rec.code = -1;
      rec.child = u + 1;
    } else {
      if (u >= n_vars || u >= n_values || u >= n_sml) return false;
      const int s = vars[u];
      if (s < 0 || s >= x_cols) return false;
      if (l < 0 || l >= n_nodes || r < 0 || r >= n_nodes) return false;
      if (buf.seen[l] || buf.seen[r] || l == r) return false;
      buf.seen[l] = buf.seen[r] = 1;
      rec.value = values[u];
      rec.code = 2 * s + (sml[u] != 0);
      rec.child = static_cast<int>(buf.order.size());
      buf.order.push_back(l);
      buf.order.push_back(r);
    }
    buf.nodes.push_back(rec);
  }
  return true;
}

// Rows walked through a tree together: each round advances every unfinished
// row of the block by one level. The rows' reads are independent, so their
// cache misses overlap, and a round has no data-dependent branch: every row
// writes its record's `child` to the result, which for a leaf is the final
// value, and a row that has reached its leaf drops out of the active list by
// arithmetic.
constexpr int kBlock = 64;

void walk_packed(const PackedNode* nodes, const double* X, int nrow, int* out) {
  int cur[kBlock];  // record of each active row
  int row[kBlock];  // the active rows, within the block
  for (int b0 = 0; b0 < nrow; b0 += kBlock) {
    const int m = std::min(kBlock, nrow - b0);
    const double* Xb = X + b0;
    int* outb = out + b0;
    for (int j = 0; j < m; ++j) {
      cur[j] = 0;
      row[j] = j;
    }
    int n_active = m;
    while (n_active > 0) {
      int kept = 0;
      for (int a = 0; a < n_active; ++a) {
        const int j = row[a];
        const PackedNode& nd = nodes[cur[a]];
        const int inner = nd.code >= 0;
        // a leaf reads column 0, harmlessly
        const R_xlen_t col = (nd.code >> 1) & -inner;
        const double x = Xb[j + col * nrow];
        const double v = nd.value;
        const int go_left = (x <= v) | ((x != x) & ((nd.code & 1) | (v != v)));
        outb[j] = nd.child;
        const int next = nd.child + (1 - go_left);
        // large trees do not fit in the caches: start the next round's read now
        __builtin_prefetch(nodes + next);
        cur[kept] = next;
        row[kept] = j;
        kept += inner;
      }
      n_active = kept;
    }
  }
}

}  // namespace

Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X) {
  const int nrow = X.nrow();
  const int T = kelpie::as_scalar<int>(element_by_name(forest, "_num_trees"));
  if (T == NA_INTEGER) throw std::invalid_argument("_num_trees must be a count of trees, not NA.");
  if (T < 0)
    throw std::invalid_argument("_num_trees must be a count of trees, not " + std::to_string(T) +
                                ".");
  // Every element is written below, so the zero fill would only cost a pass
  // over fresh memory.
  Rcpp::IntegerMatrix result = new_result_matrix(nrow, T);

  Rcpp::List roots(element_by_name(forest, "_root_nodes"));
  Rcpp::List children(element_by_name(forest, "_child_nodes"));
  Rcpp::List split_vars(element_by_name(forest, "_split_vars"));
  Rcpp::List split_values(element_by_name(forest, "_split_values"));
  Rcpp::List send_missing_left(element_by_name(forest, "_send_missing_left"));

  const double* Xp = X.begin();
  const R_xlen_t x_size = X.size();
  int* out = result.begin();
  // A split column below this keeps every read of X inside it for all rows.
  const R_xlen_t x_cols = nrow > 0 ? x_size / nrow : 0;
  PackBuffers buffers;

  for (int t = 0; t < T; ++t) {
    TreeData tree;
    tree.root = kelpie::as_scalar<int>(kelpie::checked_elt(roots, t));
    Rcpp::List child(kelpie::checked_elt(children, t));
    tree.left = kelpie::as_view<Rcpp::IntegerVector>(kelpie::checked_elt(child, 0));
    tree.right = kelpie::as_view<Rcpp::IntegerVector>(kelpie::checked_elt(child, 1));
    tree.split_vars = kelpie::as_view<Rcpp::IntegerVector>(kelpie::checked_elt(split_vars, t));
    tree.split_values =
        kelpie::as_view<Rcpp::NumericVector>(kelpie::checked_elt(split_values, t));
    tree.send_missing_left =
        kelpie::as_view<Rcpp::LogicalVector>(kelpie::checked_elt(send_missing_left, t));
    if (nrow <= 0) continue;
    int* column = out + static_cast<R_xlen_t>(t) * nrow;
    if (pack_tree(tree, x_cols, buffers)) {
      walk_packed(buffers.nodes.data(), Xp, nrow, column);
    } else {
      walk_checked(tree, t, Xp, x_size, nrow, column);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Leaf indexing: global renumbering and the membership matrix
// ---------------------------------------------------------------------------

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
  Rcpp::IntegerMatrix result = new_result_matrix(n, T);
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
  advise_huge_pages(idx, sizeof(int) * static_cast<std::size_t>(nnz));
  advise_huge_pages(x_vec.begin(), sizeof(double) * static_cast<std::size_t>(nnz));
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
  advise_huge_pages(p, sizeof(int) * (static_cast<std::size_t>(L) + 1));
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
