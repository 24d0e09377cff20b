// Forest unit: leaf lookup (walking observations down trees), global leaf renumbering, membership matrix.
#include "kelpie.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

std::string int_text(int v) { return v == NA_INTEGER ? std::string("NA") : std::to_string(v); }

[[noreturn]] void bad_root(int tree, int root) {
  throw std::invalid_argument("Invalid root node in tree " + std::to_string(tree + 1) + ": " +
                              int_text(root) + ".");
}

[[noreturn]] void bad_child(int tree, int node, int child) {
  throw std::invalid_argument("Invalid child link in tree " + std::to_string(tree + 1) +
                              " at node " + std::to_string(node) + ": " + int_text(child) + ".");
}

[[noreturn]] void bad_split_var(int tree, int node, int var) {
  throw std::invalid_argument("Invalid split variable in tree " + std::to_string(tree + 1) +
                              " at node " + std::to_string(node) + ": " + int_text(var) + ".");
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
    for (;;) {
      const int l = left.at(node, NA_INTEGER);
      int r = 0;
      if (l == 0) {
        r = right.at(node, NA_INTEGER);
        if (r == 0) break;
      }
      const int s = vars.at(node, NA_INTEGER);
      const double v = values.at(node, NA_REAL);
      if (s < 0) bad_split_var(t, node, s);
      const double x = x_at.at(i + static_cast<R_xlen_t>(s) * nrow, NA_REAL);
      bool go_left;
      if (R_isnancpp(x)) {
        go_left = sml.at(node, NA_LOGICAL) != 0 || R_isnancpp(v);
      } else {
        go_left = x <= v;  // false when v is missing
      }
      int next;
      if (go_left) {
        next = l;
      } else {
        next = (l == 0) ? r : right.at(node, NA_INTEGER);
      }
      if (next < 0) bad_child(t, node, next);
      node = next;
      if (++steps > max_steps) cycle(t, max_steps);
    }
    out[i] = node + 1;
  }
}

}  // namespace

Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X) {
  const int nrow = X.nrow();
  const int T = Rcpp::as<int>(element_by_name(forest, "_num_trees"));
  if (T == NA_INTEGER) throw std::invalid_argument("_num_trees must be a count of trees, not NA.");
  if (T < 0)
    throw std::invalid_argument("_num_trees must be a count of trees, not " + std::to_string(T) +
                                ".");
  // Every element is written below, so the zero fill would only cost a pass
  // over fresh memory.
  Rcpp::IntegerMatrix result(kelpie::alloc_matrix(INTSXP, nrow, T));

  Rcpp::List roots(element_by_name(forest, "_root_nodes"));
  Rcpp::List children(element_by_name(forest, "_child_nodes"));
  Rcpp::List split_vars(element_by_name(forest, "_split_vars"));
  Rcpp::List split_values(element_by_name(forest, "_split_values"));
  Rcpp::List send_missing_left(element_by_name(forest, "_send_missing_left"));

  const double* Xp = X.begin();
  const R_xlen_t x_size = X.size();
  int* out = result.begin();

  for (int t = 0; t < T; ++t) {
    TreeData tree;
    tree.root = Rcpp::as<int>(kelpie::checked_elt(roots, t));
    Rcpp::List child(kelpie::checked_elt(children, t));
    tree.left = Rcpp::IntegerVector(kelpie::checked_elt(child, 0));
    tree.right = Rcpp::IntegerVector(kelpie::checked_elt(child, 1));
    tree.split_vars = Rcpp::IntegerVector(kelpie::checked_elt(split_vars, t));
    tree.split_values = Rcpp::NumericVector(kelpie::checked_elt(split_values, t));
    tree.send_missing_left = Rcpp::LogicalVector(kelpie::checked_elt(send_missing_left, t));
    if (nrow > 0)
      walk_checked(tree, t, Xp, x_size, nrow, out + static_cast<R_xlen_t>(t) * nrow);
  }
  return result;
}

Rcpp::IntegerMatrix remap_leaves_cpp(Rcpp::IntegerMatrix leaves) {
  throw std::logic_error("remap_leaves_cpp is not built yet");
}

Rcpp::List build_Z_cpp(Rcpp::IntegerMatrix leaves) {
  throw std::logic_error("build_Z_cpp is not built yet");
}
