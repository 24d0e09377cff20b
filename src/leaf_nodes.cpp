// Leaf lookup: drops every observation down every tree of a forest list and records the leaf it reaches.
#include "leaf_nodes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "parallel.h"
#include "r_values.h"

namespace {

// Position of the element of a named list with exactly this name (the first
// match), or -1 when it has none.
R_xlen_t element_position(const Rcpp::List& forest, const char* name) {
  SEXP names = Rf_getAttrib(forest, R_NamesSymbol);
  const R_xlen_t n = std::min(Rf_xlength(forest), Rf_xlength(names));
  const std::size_t len = std::strlen(name);
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP nm = STRING_ELT(names, k);
    if (static_cast<std::size_t>(LENGTH(nm)) == len && std::memcmp(CHAR(nm), name, len) == 0)
      return k;
  }
  return -1;
}

// Element of a named list by exact name, first match wins.
SEXP element_by_name(const Rcpp::List& forest, const char* name) {
  if (Rf_isNull(Rf_getAttrib(forest, R_NamesSymbol)))
    throw Rcpp::index_out_of_bounds("Object was created without names.");
  const R_xlen_t k = element_position(forest, name);
  if (k < 0) throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", name);
  return VECTOR_ELT(forest, k);
}

// The same, or null when the list has no such element.
SEXP element_or_null(const Rcpp::List& forest, const char* name) {
  const R_xlen_t k = element_position(forest, name);
  return k < 0 ? R_NilValue : VECTOR_ELT(forest, k);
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

[[noreturn]] void bad_cycle(int tree, R_xlen_t steps) {
  throw std::invalid_argument("Child links of tree " + std::to_string(tree + 1) +
                              " form a cycle: a walk from the root passed more than " +
                              std::to_string(static_cast<long long>(steps)) + " links.");
}

// One tree's per-node vectors as raw data. The vectors belong to the forest
// list, or to views that the caller holds, for as long as this is in use.
struct TreeView {
  int root;
  kelpie::Checked<int> left, right, split_vars;
  kelpie::Checked<double> split_values;
  kelpie::Checked<int> send_missing_left;
  // Per node, whether its split is a subset of levels (SubsetFlags); null
  // when the tree has none.
  const std::vector<unsigned char>* subset = nullptr;

  bool is_subset(R_xlen_t node) const {
    return subset != nullptr && node >= 0 && node < static_cast<R_xlen_t>(subset->size()) &&
           (*subset)[node];
  }
};

// A subset split sends the level coded k (1, 2, ...) left when bit k - 1 of
// its value is set; a forest list gives the value as a whole number, exact in
// a double for the 53 levels a source allows at most. Any other code goes
// right. Returns false for a value that is no such set.
bool subset_mask(double v, std::uint64_t& mask) {
  if (!(v >= 0.0 && v < 18446744073709551616.0) || v != std::floor(v)) return false;
  mask = static_cast<std::uint64_t>(v);
  return true;
}

inline bool level_in(std::uint64_t mask, double x) {
  const double k = x - 1.0;
  if (!(k >= 0.0 && k < 64.0)) return false;
  const int b = static_cast<int>(k);
  return static_cast<double>(b) == k && ((mask >> b) & 1u);
}

// The side of a subset split: a missing value goes by the node's flag.
inline bool subset_goes_left(std::uint64_t mask, double x, bool missing_left) {
  return x != x ? missing_left : level_in(mask, x);
}

// One tree's per-node vectors converted through views, for a tree whose data
// needs a conversion or is missing: those steps can warn or fail, so they run
// in tree order on the main thread.
struct ConvertedTree {
  int root;
  Rcpp::IntegerVector left, right, split_vars;
  Rcpp::NumericVector split_values;
  Rcpp::LogicalVector send_missing_left;

  TreeView view() const {
    return TreeView{root, kelpie::checked(left), kelpie::checked(right), kelpie::checked(split_vars),
                   kelpie::checked(split_values), kelpie::checked(send_missing_left)};
  }
};

// The five per-tree lists of the forest.
struct ForestLists {
  Rcpp::List roots, children, split_vars, split_values, send_missing_left;
  // `_subset_splits` (per tree, the 0-based nodes that split on a subset of
  // levels), or R_NilValue where the walk takes thresholds only.
  SEXP subsets = R_NilValue;
};

ForestLists forest_lists(const Rcpp::List& forest, bool subsets) {
  ForestLists f{Rcpp::List(element_by_name(forest, "_root_nodes")),
                Rcpp::List(element_by_name(forest, "_child_nodes")),
                Rcpp::List(element_by_name(forest, "_split_vars")),
                Rcpp::List(element_by_name(forest, "_split_values")),
                Rcpp::List(element_by_name(forest, "_send_missing_left"))};
  if (subsets) {
    f.subsets = element_or_null(forest, "_subset_splits");
    if (!Rf_isNull(f.subsets) && TYPEOF(f.subsets) != VECSXP)
      throw std::invalid_argument("_subset_splits must be a list with one integer vector per tree.");
  }
  return f;
}

// The subset flags of tree t, whose per-node vectors hold n_nodes entries,
// into `flags`; sets view.subset when the tree has a subset split. Main
// thread: it reads the forest list.
void attach_subsets(const ForestLists& f, int t, R_xlen_t n_nodes, std::vector<unsigned char>& flags,
                    TreeView& view) {
  view.subset = nullptr;
  if (Rf_isNull(f.subsets) || t >= XLENGTH(f.subsets)) return;
  SEXP nodes = VECTOR_ELT(f.subsets, t);
  if (Rf_isNull(nodes) || XLENGTH(nodes) == 0) return;
  if (TYPEOF(nodes) != INTSXP)
    throw std::invalid_argument("_subset_splits of tree " + std::to_string(t + 1) +
                                " must be an integer vector of node indices.");
  flags.assign(static_cast<std::size_t>(std::max<R_xlen_t>(n_nodes, 0)), 0);
  const int* v = INTEGER(nodes);
  for (R_xlen_t k = 0; k < XLENGTH(nodes); ++k) {
    if (v[k] < 0 || v[k] >= n_nodes)
      throw std::invalid_argument("Invalid subset split node in tree " + std::to_string(t + 1) +
                                  ": " + kelpie::int_text(v[k]) + ".");
    flags[v[k]] = 1;
  }
  view.subset = &flags;
}

ConvertedTree fetch_tree(const ForestLists& f, int t) {
  ConvertedTree tree;
  tree.root = kelpie::as_scalar<int>(kelpie::checked_elt(f.roots, t));
  Rcpp::List child(kelpie::checked_elt(f.children, t));
  tree.left = kelpie::as_view<Rcpp::IntegerVector>(kelpie::checked_elt(child, 0));
  tree.right = kelpie::as_view<Rcpp::IntegerVector>(kelpie::checked_elt(child, 1));
  tree.split_vars = kelpie::as_view<Rcpp::IntegerVector>(kelpie::checked_elt(f.split_vars, t));
  tree.split_values = kelpie::as_view<Rcpp::NumericVector>(kelpie::checked_elt(f.split_values, t));
  tree.send_missing_left =
      kelpie::as_view<Rcpp::LogicalVector>(kelpie::checked_elt(f.send_missing_left, t));
  return tree;
}

// A vector of exactly `type` whose data lies in memory (not a deferred
// ALTREP form), so that reading it allocates nothing and calls no R code.
bool is_plain_vector(SEXP x, int type) { return TYPEOF(x) == type && !ALTREP(x); }

template <typename T>
kelpie::Checked<T> view_of(SEXP x) {
  return kelpie::Checked<T>{static_cast<const T*>(DATAPTR_RO(x)), XLENGTH(x)};
}

// Tree t's data straight from the forest list, when every element is present
// and of its final type: then fetch_tree would warn, coerce and fail nowhere,
// so taking the data here, ahead of the trees before it, changes nothing that
// R sees. Returns false for any other tree, which fetch_tree then handles at
// its turn.
bool view_without_conversion(const ForestLists& f, int t, TreeView& tree) {
  const SEXP lists[] = {f.roots, f.children, f.split_vars, f.split_values, f.send_missing_left};
  for (SEXP l : lists)
    if (t >= XLENGTH(l)) return false;
  SEXP root = VECTOR_ELT(f.roots, t);
  SEXP child = VECTOR_ELT(f.children, t);
  if (!is_plain_vector(root, INTSXP) || XLENGTH(root) != 1) return false;
  if (TYPEOF(child) != VECSXP || XLENGTH(child) < 2) return false;
  SEXP left = VECTOR_ELT(child, 0), right = VECTOR_ELT(child, 1);
  SEXP vars = VECTOR_ELT(f.split_vars, t), values = VECTOR_ELT(f.split_values, t),
       flags = VECTOR_ELT(f.send_missing_left, t);
  if (!is_plain_vector(left, INTSXP) || !is_plain_vector(right, INTSXP) || !is_plain_vector(vars, INTSXP) ||
      !is_plain_vector(values, REALSXP) || !is_plain_vector(flags, LGLSXP))
    return false;
  tree.root = INTEGER(root)[0];
  tree.left = view_of<int>(left);
  tree.right = view_of<int>(right);
  tree.split_vars = view_of<int>(vars);
  tree.split_values = view_of<double>(values);
  tree.send_missing_left = view_of<int>(flags);
  return true;
}

// The walk with every read bounds-tested, for trees that failed the up-front
// check: it raises each warning at the position the walk meets it and reports
// negative links, negative split variables and cycles as errors. Main thread
// only; it polls for interrupts between runs of rows.
void walk_checked(const TreeView& tree, int t, const double* X, R_xlen_t x_size, int nrow,
                  int* out) {
  const kelpie::Checked<int>& left = tree.left;
  const kelpie::Checked<int>& right = tree.right;
  const kelpie::Checked<int>& vars = tree.split_vars;
  const kelpie::Checked<double>& values = tree.split_values;
  const kelpie::Checked<int>& send_missing_left = tree.send_missing_left;
  const kelpie::Checked<double> x_at{X, x_size};
  // An acyclic walk passes at most this many links: every node it leaves
  // lies below the longer child vector, and none is visited twice.
  const R_xlen_t max_steps = std::max(left.size, right.size);

  if (tree.root < 0) bad_root(t, tree.root);
  kelpie::Pacer pace(1);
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
      if (tree.is_subset(node)) {
        std::uint64_t mask = 0;
        if (!subset_mask(v, mask))
          throw std::invalid_argument("Invalid subset split in tree " + std::to_string(t + 1) +
                                      " at node " + std::to_string(node) +
                                      ": its value is no set of levels.");
        go_left = subset_goes_left(mask, x,
                                   R_isnancpp(x) && send_missing_left.at(node, NA_LOGICAL) != 0);
      } else if (R_isnancpp(x)) {
        go_left = send_missing_left.at(node, NA_LOGICAL) != 0 || R_isnancpp(v);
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
        bad_cycle(t, max_steps);
      }
    }
    out[i] = node + 1;
    pace.add(static_cast<double>(steps + 1));
  }
}

// A tree laid out for the walk: one 16-byte record per reachable node, in
// breadth-first order with the two children of a node side by side, so that a
// step of the walk touches one record instead of four vectors.
struct PackedNode {
  double value;  // threshold; for a subset split, the bits of its set of levels
  int code;      // 2 * split column + send-missing-left bit; -1 for a leaf; for a
                 // subset split, -2 minus that
  int child;     // record of the left child (the right one follows it); for a leaf, node + 1
};
static_assert(sizeof(PackedNode) == kelpie::kPackedRecordBytes,
              "a packed tree's raw vector holds records of kPackedRecordBytes");

// The column and missing bit of an inner record, 2 * column + bit.
inline int split_code(int code) { return code >= 0 ? code : -code - 2; }

// Working memory of the packing, one per worker, reused from tree to tree.
struct PackScratch {
  std::vector<int> order;  // node index of each record
  std::vector<unsigned char> seen;
};

// Lays a tree out for the unchecked walk into `nodes` and sets `depth` to the
// level of its deepest record (the root's is 0). Returns false when any node
// that a walk can reach would need a test (a link or split column out of
// range, a vector too short, a node reached twice, as in a cycle); such a tree
// takes the checked walk, which meets those faults exactly where an
// observation does. Calls no R code, so workers may run it; it throws only
// std::bad_alloc.
bool pack_tree(const TreeView& tree, R_xlen_t x_cols, PackScratch& buf,
               std::vector<PackedNode>& nodes, int& depth, bool& subsets) {
  const R_xlen_t n_nodes = std::min(tree.left.size, tree.right.size);
  const R_xlen_t n_vars = tree.split_vars.size, n_values = tree.split_values.size,
                 n_flags = tree.send_missing_left.size;
  nodes.clear();
  depth = 0;
  subsets = false;
  if (tree.root < 0 || tree.root >= n_nodes) return false;
  // The walk reads column 0 at leaves too, so X needs one.
  if (x_cols < 1 || x_cols > (INT_MAX - 3) / 2) return false;
  const int* left = tree.left.data;
  const int* right = tree.right.data;
  const int* vars = tree.split_vars.data;
  const double* values = tree.split_values.data;
  const int* send_missing_left = tree.send_missing_left.data;

  buf.seen.assign(n_nodes, 0);
  buf.order.clear();
  buf.order.push_back(tree.root);
  buf.seen[tree.root] = 1;
  std::size_t level_end = 1;
  for (std::size_t k = 0; k < buf.order.size(); ++k) {
    if (k == level_end) {
      ++depth;
      level_end = buf.order.size();
    }
    const int u = buf.order[k];
    PackedNode rec;
    const int l = left[u], r = right[u];
    if (l == 0 && r == 0) {
      rec.value = 0.0;
      rec.code = -1;
      rec.child = u + 1;
    } else {
      if (u >= n_vars || u >= n_values || u >= n_flags) return false;
      const int s = vars[u];
      if (s < 0 || s >= x_cols) return false;
      if (l < 0 || l >= n_nodes || r < 0 || r >= n_nodes) return false;
      if (buf.seen[l] || buf.seen[r] || l == r) return false;
      buf.seen[l] = buf.seen[r] = 1;
      rec.value = values[u];
      rec.code = 2 * s + (send_missing_left[u] != 0);
      if (tree.is_subset(u)) {
        std::uint64_t mask = 0;
        if (!subset_mask(values[u], mask)) return false;
        std::memcpy(&rec.value, &mask, sizeof mask);
        rec.code = -2 - rec.code;
        subsets = true;
      }
      rec.child = static_cast<int>(buf.order.size());
      buf.order.push_back(l);
      buf.order.push_back(r);
    }
    nodes.push_back(rec);
  }
  return true;
}

// Rows walked through a tree together: each round advances every unfinished
// row of the block by one level. The rows' reads are independent, so their
// cache misses overlap, and a round has no data-dependent branch: every row
// writes its record's `child` to the result, which for a leaf is the final
// value, and a row that has reached its leaf drops out of the active list by
// arithmetic.
constexpr int kBlock = 128;

// The number of top levels of a packed tree that hold no leaf, as pack_tree
// lays them out: record k links to 2k + 1 for every k < 2^levels - 1. Every
// row passes those levels, so the walk takes them without a leaf test or an
// active list. The layout is checked here rather than assumed, so that the
// count is safe for any records that passed packed_tree_sound: a walk of the
// counted levels reads inner records only and ends on a record of the tree.
int complete_levels(const PackedNode* nodes, R_xlen_t size) {
  int levels = 0;
  R_xlen_t k = 0;
  for (;;) {
    const R_xlen_t level_end = 2 * k + 1;  // records of the levels so far, and of the next one
    if (level_end > size) return levels;
    for (; k < level_end; ++k)
      if (nodes[k].code < 0 || nodes[k].child != 2 * k + 1) return levels;
    ++levels;
    k = level_end;
    if (levels >= 30) return levels;
  }
}

// Walks rows [begin, end) of X (nrow rows in all) through a packed tree whose
// first `top` levels are complete (complete_levels), writing each row's leaf
// number to out[row]. MissingX: whether X holds any NaN; without one, the test
// of a step is x <= threshold alone.
// Subsets: whether the tree has subset splits, whose records the step then
// tells from threshold ones.
template <bool MissingX, bool Subsets>
void walk_packed(const PackedNode* nodes, int top, const double* X, int nrow, int begin, int end,
                 int* out) {
  const auto goes_left = [](double x, const PackedNode& nd) -> int {
    const double v = nd.value;
    if (Subsets && nd.code < -1) {
      std::uint64_t mask;
      std::memcpy(&mask, &nd.value, sizeof mask);
      return subset_goes_left(mask, x, (-nd.code - 2) & 1);
    }
    return MissingX ? (x <= v) | ((x != x) & ((nd.code & 1) | (v != v))) : (x <= v);
  };
  int cur[kBlock];  // record of each active row
  int row[kBlock];  // the active rows, within the block
  for (int b0 = begin; b0 < end; b0 += kBlock) {
    const int m = std::min(kBlock, end - b0);
    const double* Xb = X + b0;
    int* outb = out + b0;
    for (int j = 0; j < m; ++j) cur[j] = 0;
    for (int d = 0; d < top; ++d) {
      for (int j = 0; j < m; ++j) {
        const PackedNode& nd = nodes[cur[j]];
        const double x = Xb[j + static_cast<R_xlen_t>(nd.code >> 1) * nrow];
        cur[j] = nd.child + (1 - goes_left(x, nd));
      }
    }
    for (int j = 0; j < m; ++j) {
      row[j] = j;
      __builtin_prefetch(nodes + cur[j]);
    }
    int n_active = m;
    while (n_active > 0) {
      int kept = 0;
      for (int a = 0; a < n_active; ++a) {
        const int j = row[a];
        const PackedNode& nd = nodes[cur[a]];
        const int inner = Subsets ? nd.code != -1 : nd.code >= 0;
        // a leaf reads column 0, harmlessly
        const R_xlen_t col = ((Subsets ? split_code(nd.code) : nd.code) >> 1) & -inner;
        const double x = Xb[j + col * nrow];
        outb[j] = nd.child;
        const int next = nd.child + (1 - goes_left(x, nd));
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

// Rows per block of the parallel walk. The blocks are the same whatever the
// thread count.
constexpr int kRowChunk = 4096;
// Trees packed ahead of their walk at most, and the nodes they may hold in
// all: a forest of large trees is never packed all at once.
constexpr int kGroupTrees = 64;
constexpr R_xlen_t kGroupNodes = R_xlen_t(1) << 22;

// A tree packed ahead, as a forest kernel keeps it: pack_tree's records in a
// raw vector, and the level of its deepest record.
struct PackedTreeRef {
  const PackedNode* records;
  R_xlen_t size;
  int depth;
  bool subsets;  // whether any record is a subset split (packed_tree_sound)
};

// Whether every walk through a packed tree stays inside its records: an inner
// record links forward to a pair of records that exists (so no walk loops), a
// leaf carries the mark and a leaf number that pack_tree gives it. Sets
// `max_col` to the highest split column, which X must hold. Workers may run
// it.
bool packed_tree_sound(PackedTreeRef& tree, R_xlen_t& max_col) {
  max_col = -1;
  tree.subsets = false;
  if (tree.size < 1) return false;
  for (R_xlen_t k = 0; k < tree.size; ++k) {
    const PackedNode& nd = tree.records[k];
    if (nd.code == -1) {
      if (nd.child < 1) return false;
    } else {
      if (nd.child <= k || nd.child >= tree.size - 1) return false;
      if (nd.code < -1) tree.subsets = true;
      max_col = std::max<R_xlen_t>(max_col, split_code(nd.code) >> 1);
    }
  }
  return true;
}

// The walk of a whole forest. Trees are fetched and converted in order on the
// main thread, except that a tree whose data needs no conversion is taken
// ahead (view_without_conversion), which nothing can observe. Up to
// kGroupTrees trees are packed (on workers), and their walks run on workers in
// rounds over (tree, row chunk) blocks. A tree that does not pack takes the
// checked walk on the main thread, at its place in the tree order, before any
// later tree is fetched: the warnings and errors come out exactly as the
// serial walk gives them, and every cell is computed the same way whatever the
// threads. A forest packed ahead (run_packed) skips the fetching and packing.
class ForestWalk {
 public:
  ForestWalk(const double* X, R_xlen_t x_size, int nrow, int T, int threads,
             kelpie::Progress& progress, int* out)
      : X_(X), x_size_(x_size), nrow_(nrow), T_(T), threads_(threads),
        rounds_(threads, nullptr, &progress), out_(out),
        x_cols_(nrow > 0 ? x_size / nrow : 0),
        missing_x_(std::any_of(X, X + x_size, [](double v) { return v != v; })),
        scratch_(static_cast<std::size_t>(kelpie::worker_count(threads, kGroupTrees))) {}

  void run(const ForestLists& lists) {
    pending_.resize(kGroupTrees);
    int t = 0;
    while (t < T_) {
      kelpie::check_interrupt();
      R_xlen_t nodes = 0;
      taken_ = packed_ = 0;
      while (t < T_ && taken_ < kGroupTrees && nodes < kGroupNodes) {
        PendingTree& tree = pending_[taken_];
        tree.t = t;
        if (view_without_conversion(lists, t, tree.view)) {
          attach_subsets(lists, t, std::max(tree.view.left.size, tree.view.right.size),
                         tree.subset_flags, tree.view);
          ++t;
          if (nrow_ <= 0) continue;  // nothing to walk, nothing to report
          nodes += std::min(tree.view.left.size, tree.view.right.size);
          ++taken_;
          continue;
        }
        // This fetch may warn or fail: the trees taken ahead of it are packed
        // (and walked, if they need the checked walk) first.
        pack_taken();
        ConvertedTree converted = fetch_tree(lists, t);
        ++t;
        if (nrow_ <= 0) continue;
        tree.view = converted.view();
        attach_subsets(lists, tree.t, std::max(tree.view.left.size, tree.view.right.size),
                       tree.subset_flags, tree.view);
        pack_one(tree, scratch_[0]);
        if (!tree.packed) walk_checked(tree.view, tree.t, X_, x_size_, nrow_, column(tree.t));
        nodes += static_cast<R_xlen_t>(tree.nodes.size());
        // the views go with `converted`; the packed copy stays
        packed_ = ++taken_;
      }
      pack_taken();
      walk_group(t);
    }
  }

  // The walk of trees packed ahead, whose records have been found sound for
  // this X: every tree in one run of rounds.
  void run_packed(const std::vector<PackedTreeRef>& trees) {
    taken_ = nrow_ > 0 ? T_ : 0;
    pending_.resize(static_cast<std::size_t>(taken_));
    for (int t = 0; t < taken_; ++t) {
      pending_[t].t = t;
      pending_[t].packed = true;
      pending_[t].records = trees[t].records;
      pending_[t].depth = trees[t].depth;
      pending_[t].top = complete_levels(trees[t].records, trees[t].size);
      pending_[t].subsets = trees[t].subsets;
    }
    walk_group(T_);
  }

 private:
  // A tree taken into the current group.
  struct PendingTree {
    int t = 0;
    TreeView view{};
    bool packed = false;
    int depth = 0;
    int top = 0;  // complete_levels of the records
    bool subsets = false;  // whether the packed tree has subset splits
    std::vector<unsigned char> subset_flags;  // the view's, for a tree of the lists
    std::vector<PackedNode> nodes;
    const PackedNode* records = nullptr;  // nodes.data(), or a tree packed ahead
  };
  struct Block {
    int tree, begin, end;  // tree: index into pending_
  };

  int* column(int t) const { return out_ + static_cast<R_xlen_t>(t) * nrow_; }

  void pack_one(PendingTree& tree, PackScratch& scratch) {
    tree.packed = pack_tree(tree.view, x_cols_, scratch, tree.nodes, tree.depth, tree.subsets);
    tree.records = tree.nodes.data();
    tree.top = tree.packed ? complete_levels(tree.records, static_cast<R_xlen_t>(tree.nodes.size())) : 0;
  }

  // Packs the trees taken since the last call, on workers, then runs the
  // checked walk of each that did not pack, in tree order, here.
  void pack_taken() {
    const int first = packed_, count = taken_ - packed_;
    if (count <= 0) return;
    kelpie::FirstFault faults;
    kelpie::parallel_blocks(count, threads_, [&](std::int64_t b) {
      PendingTree& tree = pending_[first + b];
      try {
        pack_one(tree, scratch_[kelpie::worker_index()]);
      } catch (...) {
        tree.packed = false;
        kelpie::Fault f;
        f.kind = kelpie::Fault::kOutOfMemory;
        faults.record(b, f);
      }
    });
    for (int k = 0; k < count; ++k) {
      // the failed packing is reported where the serial order meets it
      if (faults.any() && faults.block() == k) throw std::bad_alloc();
      const PendingTree& tree = pending_[first + k];
      if (!tree.packed) walk_checked(tree.view, tree.t, X_, x_size_, nrow_, column(tree.t));
    }
    packed_ = taken_;
  }

  // Rows [begin, end) through a packed tree. A tree that is a single leaf
  // reads no X, which may then have no column at all.
  void walk_rows_packed(const PendingTree& tree, int begin, int end, int* out) const {
    const PackedNode* records = tree.records;
    if (records[0].code == -1) {
      std::fill(out + begin, out + end, records[0].child);
    } else if (tree.subsets) {
      if (missing_x_) {
        walk_packed<true, true>(records, tree.top, X_, nrow_, begin, end, out);
      } else {
        walk_packed<false, true>(records, tree.top, X_, nrow_, begin, end, out);
      }
    } else if (missing_x_) {
      walk_packed<true, false>(records, tree.top, X_, nrow_, begin, end, out);
    } else {
      walk_packed<false, false>(records, tree.top, X_, nrow_, begin, end, out);
    }
  }

  // Walks the packed trees of the group, in rounds.
  void walk_group(int t_end) {
    blocks_.clear();
    for (int k = 0; k < taken_; ++k) {
      if (!pending_[k].packed) continue;
      for (int r = 0; r < nrow_; r += kRowChunk)
        blocks_.push_back(Block{k, r, r + std::min(kRowChunk, nrow_ - r)});
    }
    const int t_begin = taken_ > 0 ? pending_[0].t : t_end;
    rounds_.span(static_cast<double>(t_begin) / T_, static_cast<double>(t_end) / T_);
    rounds_.run(
        static_cast<std::int64_t>(blocks_.size()),
        [&](std::int64_t b) {
          const Block& k = blocks_[b];
          return static_cast<double>(k.end - k.begin) * (pending_[k.tree].depth + 1);
        },
        [&](std::int64_t b) {
          const Block& k = blocks_[b];
          const PendingTree& tree = pending_[k.tree];
          walk_rows_packed(tree, k.begin, k.end, column(tree.t));
        });
  }

  const double* X_;
  const R_xlen_t x_size_;
  const int nrow_, T_, threads_;
  kelpie::RoundRunner rounds_;
  int* const out_;
  // A split column below this keeps every read of X inside it for all rows.
  const R_xlen_t x_cols_;
  // Whether X holds any NaN (NA included), which the packed walk then tests for.
  const bool missing_x_;
  std::vector<PendingTree> pending_;
  std::vector<PackScratch> scratch_;
  std::vector<Block> blocks_;
  int taken_ = 0, packed_ = 0;
};

// The trees of a packed forest (a list of raw vectors) with their depths, each
// tested, when `walked`, for walks through X of x_cols columns.
std::vector<PackedTreeRef> packed_trees(SEXP nodes, SEXP depths, R_xlen_t x_cols, bool walked,
                                        int threads) {
  if (TYPEOF(nodes) != VECSXP || TYPEOF(depths) != INTSXP || XLENGTH(depths) != XLENGTH(nodes))
    throw std::invalid_argument(
        "The packed forest was altered: it needs a list of packed trees and their depths.");
  const int T = static_cast<int>(XLENGTH(nodes));
  std::vector<PackedTreeRef> trees(static_cast<std::size_t>(T));
  for (int t = 0; t < T; ++t) {
    SEXP v = VECTOR_ELT(nodes, t);
    if (TYPEOF(v) != RAWSXP || XLENGTH(v) % sizeof(PackedNode) != 0)
      throw std::invalid_argument("Packed tree " + std::to_string(t + 1) +
                                  " was altered: it is not a raw vector of whole node records.");
    trees[t] = PackedTreeRef{reinterpret_cast<const PackedNode*>(RAW(v)),
                             XLENGTH(v) / static_cast<R_xlen_t>(sizeof(PackedNode)),
                             std::max(0, INTEGER(depths)[t]), false};
  }
  std::vector<unsigned char> sound(static_cast<std::size_t>(T), 1);
  std::vector<R_xlen_t> max_col(static_cast<std::size_t>(T), -1);
  // The soundness pass also finds which trees have subset splits, which
  // only a walk of some rows needs.
  if (walked)
    kelpie::parallel_blocks(T, threads, [&](std::int64_t t) {
      sound[t] = packed_tree_sound(trees[t], max_col[t]);
    });
  for (int t = 0; t < T; ++t) {
    if (!sound[t])
      throw std::invalid_argument("Packed tree " + std::to_string(t + 1) +
                                  " was altered: a record leads outside the tree.");
    if (max_col[t] >= x_cols)
      throw std::invalid_argument(
          "Tree " + std::to_string(t + 1) + " splits on column " +
          std::to_string(static_cast<long long>(max_col[t] + 1)) + ", but X has " +
          std::to_string(static_cast<long long>(x_cols)) +
          " columns: give the columns the forest was trained on.");
  }
  return trees;
}

}  // namespace

namespace kelpie {

Rcpp::IntegerMatrix leaf_nodes(Rcpp::List forest, Rcpp::NumericMatrix X, int threads,
                               bool progress, const char* what, bool subsets) {
  const int nrow = X.nrow();
  const int T = kelpie::as_scalar<int>(element_by_name(forest, "_num_trees"));
  if (T == NA_INTEGER) throw std::invalid_argument("_num_trees must be a count of trees, not NA.");
  if (T < 0)
    throw std::invalid_argument("_num_trees must be a count of trees, not " + std::to_string(T) +
                                ".");
  SEXP packed = element_or_null(forest, "_packed_nodes");
  std::vector<PackedTreeRef> packed_refs;
  if (!Rf_isNull(packed)) {
    packed_refs = packed_trees(packed, element_or_null(forest, "_packed_depths"), X.ncol(),
                               nrow > 0, threads);
    if (static_cast<int>(packed_refs.size()) != T)
      throw std::invalid_argument("The packed forest was altered: it holds " +
                                  std::to_string(packed_refs.size()) + " trees; _num_trees says " +
                                  std::to_string(T) + ".");
  }
  // Every element is written below, so the zero fill would only cost a pass
  // over fresh memory.
  Rcpp::IntegerMatrix result = kelpie::new_result_matrix(nrow, T);
  Progress bar(progress, what);
  ForestWalk walk(X.begin(), X.size(), nrow, T, threads, bar, result.begin());
  if (!Rf_isNull(packed)) {
    walk.run_packed(packed_refs);
  } else {
    walk.run(forest_lists(forest, subsets));
  }
  bar.done();
  return result;
}

SEXP pack_forest(Rcpp::List forest, int x_cols, int threads) {
  const int T = kelpie::as_scalar<int>(element_by_name(forest, "_num_trees"));
  const ForestLists lists = forest_lists(forest, true);
  if (T == NA_INTEGER || T < 0) return R_NilValue;
  std::vector<TreeView> views(static_cast<std::size_t>(T));
  std::vector<std::vector<unsigned char>> flags(static_cast<std::size_t>(T));
  for (int t = 0; t < T; ++t) {
    if (!view_without_conversion(lists, t, views[t])) return R_NilValue;
    attach_subsets(lists, t, std::max(views[t].left.size, views[t].right.size), flags[t], views[t]);
  }

  Rcpp::List nodes(T);
  Rcpp::IntegerVector depths(T);
  const int n_workers = worker_count(threads, kGroupTrees);
  std::vector<PackScratch> scratch(static_cast<std::size_t>(n_workers));
  // per worker: a tree's records, copied out at once, so that no more than a
  // tree per worker is held twice
  std::vector<std::vector<PackedNode>> packed(static_cast<std::size_t>(n_workers));
  std::vector<int> depth(kGroupTrees);
  std::vector<unsigned char> ok(kGroupTrees);
  std::vector<R_xlen_t> room(kGroupTrees), used(kGroupTrees);
  std::vector<unsigned char*> dest(kGroupTrees);
  for (int t0 = 0; t0 < T; t0 += kGroupTrees) {
    check_interrupt();
    const int count = std::min(kGroupTrees, T - t0);
    // Each tree's vector is made here with room for all its nodes, which a
    // grown tree's packing fills (every node reachable), and the workers
    // copy into it: a copy into fresh memory costs mostly its page faults,
    // which then fall on every thread instead of this one.
    for (int k = 0; k < count; ++k) {
      const TreeView& view = views[t0 + k];
      room[k] = std::min(view.left.size, view.right.size);
      SET_VECTOR_ELT(nodes, t0 + k,
                     alloc_vector(RAWSXP, room[k] * static_cast<R_xlen_t>(sizeof(PackedNode))));
      dest[k] = RAW(VECTOR_ELT(nodes, t0 + k));
    }
    FirstFault faults;
    parallel_blocks(count, threads, [&](std::int64_t k) {
      try {
        bool has_subsets = false;
        const int w = worker_index();
        std::vector<PackedNode>& records = packed[w];
        ok[k] = pack_tree(views[t0 + k], x_cols, scratch[w], records, depth[k], has_subsets);
        // the records are the nodes the root reaches: all of them, or fewer
        used[k] = static_cast<R_xlen_t>(records.size());
        if (ok[k] && used[k] <= room[k])
          std::memcpy(dest[k], records.data(), records.size() * sizeof(PackedNode));
      } catch (...) {
        Fault f;
        f.kind = Fault::kOutOfMemory;
        faults.record(k, f);
      }
    });
    if (faults.any()) throw std::bad_alloc();
    for (int k = 0; k < count; ++k) {
      if (!ok[k] || used[k] > room[k]) return R_NilValue;
      if (used[k] != room[k]) {
        // some nodes are out of the root's reach: a vector of the records alone
        const R_xlen_t bytes = used[k] * static_cast<R_xlen_t>(sizeof(PackedNode));
        // `nodes` holds the whole vector until the part replaces it, and
        // nothing allocates between the replacement and the copy
        SEXP whole = VECTOR_ELT(nodes, t0 + k);
        SEXP part = alloc_vector(RAWSXP, bytes);
        SET_VECTOR_ELT(nodes, t0 + k, part);
        std::memcpy(RAW(part), RAW(whole), static_cast<std::size_t>(bytes));
      }
      depths[t0 + k] = depth[k];
    }
  }
  return named_list({{"nodes", nodes}, {"depths", depths}});
}

}  // namespace kelpie

Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X) {
  return kelpie::leaf_nodes(forest, X, 1, false, "leaf_nodes", false);
}
