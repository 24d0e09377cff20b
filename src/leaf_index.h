// Leaf indexing: global leaf numbers of a leaf matrix and its observation-by-leaf membership matrix.
#ifndef KELPIEWEIGHTS_LEAF_INDEX_H
#define KELPIEWEIGHTS_LEAF_INDEX_H

#include <Rcpp.h>

// The renumbered leaf matrix and the membership matrix's parts (i, p, x,
// nrow, ncol), on one thread, without progress.
Rcpp::IntegerMatrix remap_leaves_cpp(Rcpp::IntegerMatrix leaves);
Rcpp::List build_Z_cpp(Rcpp::IntegerMatrix leaves);

namespace kelpie {
// The same results on up to `threads` threads, with progress on R's console
// when `progress` is set.
Rcpp::IntegerMatrix global_leaves(Rcpp::IntegerMatrix leaves, int threads, bool progress);
Rcpp::List leaf_membership(Rcpp::IntegerMatrix leaves, int threads, bool progress);
}  // namespace kelpie

#endif
