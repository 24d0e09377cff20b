// Leaf lookup: the leaf matrix of a forest list and a data matrix.
#ifndef KELPIEWEIGHTS_LEAF_NODES_H
#define KELPIEWEIGHTS_LEAF_NODES_H

#include <Rcpp.h>

// The leaf matrix on one thread, without progress.
Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X);

namespace kelpie {
// The bytes of one node record of a packed tree (see PackedNode in
// leaf_nodes.cpp): R counts a packed tree's nodes by them.
constexpr int kPackedRecordBytes = 16;

// The same leaf matrix on up to `threads` threads, with progress on R's
// console, labelled `what`, when `progress` is set. A forest that carries its
// trees packed (`_packed_nodes`, `_packed_depths`, as pack_forest gives them)
// is walked through those. `subsets`: whether the forest list's
// `_subset_splits` (per tree, the 0-based nodes that send the levels of
// their value's bit set left) are read; without it every split is a
// threshold.
Rcpp::IntegerMatrix leaf_nodes(Rcpp::List forest, Rcpp::NumericMatrix X, int threads,
                               bool progress, const char* what, bool subsets);

// The trees of a forest list packed for the walk through data of x_cols
// columns: a list of `nodes` (a raw vector of node records per tree) and
// `depths`; NULL when some tree needs the checked walk or a conversion, so
// that only its lists can be walked. Subset splits are packed too.
SEXP pack_forest(Rcpp::List forest, int x_cols, int threads);
}  // namespace kelpie

#endif
