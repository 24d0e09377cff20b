// Leaf lookup: drops every observation down every tree of a forest list and records the leaf it reaches.
#include "kelpie.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

[[noreturn]] void bad_cycle(int tree, R_xlen_t steps) {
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
  const kelpie::Checked<int> send_missing_left = kelpie::checked(tree.send_missing_left);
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
                 n_flags = tree.send_missing_left.size();
  if (tree.root < 0 || tree.root >= n_nodes) return false;
  // The walk reads column 0 at leaves too, so X needs one.
  if (x_cols < 1 || x_cols > (INT_MAX - 1) / 2) return false;
  const int* left = tree.left.begin();
  const int* right = tree.right.begin();
  const int* vars = tree.split_vars.begin();
  const double* values = tree.split_values.begin();
  const int* send_missing_left = tree.send_missing_left.begin();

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
      if (u >= n_vars || u >= n_values || u >= n_flags) return false;
      const int s = vars[u];
      if (s < 0 || s >= x_cols) return false;
      if (l < 0 || l >= n_nodes || r < 0 || r >= n_nodes) return false;
      if (buf.seen[l] || buf.seen[r] || l == r) return false;
      buf.seen[l] = buf.seen[r] = 1;
      rec.value = values[u];
      rec.code = 2 * s + (send_missing_left[u] != 0);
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
  Rcpp::IntegerMatrix result = kelpie::new_result_matrix(nrow, T);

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

