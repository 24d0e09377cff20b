// Leaf lookup: the leaf matrix of a forest list and a data matrix.
#ifndef KELPIEWEIGHTS_LEAF_NODES_H
#define KELPIEWEIGHTS_LEAF_NODES_H

#include <Rcpp.h>

// The leaf matrix on one thread, without progress.
Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X);

namespace kelpie {
// The same leaf matrix on up to `threads` threads, with progress on R's
// console when `progress` is set.
Rcpp::IntegerMatrix leaf_nodes(Rcpp::List forest, Rcpp::NumericMatrix X, int threads,
                               bool progress);
}  // namespace kelpie

#endif
