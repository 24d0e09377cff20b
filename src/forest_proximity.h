// Forest proximity: per query row, the training rows that share its leaves, as shares of trees, out-of-bag shares or RF-GAP weights.
#ifndef KELPIEWEIGHTS_FOREST_PROXIMITY_H
#define KELPIEWEIGHTS_FOREST_PROXIMITY_H

#include <Rcpp.h>

#include "kernel_view.h"

// Proximities of the query rows (their leaf matrix `leaves`, or the training
// rows themselves when it is NULL) to the training rows, of `type` 0 (share
// of trees in which the rows share a leaf), 1 (the same over the trees in
// which both are out of bag; training rows, in-bag counts needed) or 2
// (RF-GAP: the forest weights with in-bag multiplicities, over the trees in
// which a training query row is out of bag). The result is one of:
//  - with `within` (one class code per training row): the sum, per
//    training query row, of its squared proximities to the rows of its own
//    class (sumsq);
//  - with k > 0: the k largest proximities per query row (ties to the
//    lower training row), as parts of a dgCMatrix (i, p, x, nrow, ncol),
//    with the count of (row, tree) pairs whose leaf holds no training row
//    (with weight, for RF-GAP) (unmatched);
//  - with k = 0: every proximity, as the same parts, or, when the result
//    would take more than max_bytes, its size instead (needed, entries).
Rcpp::List forest_proximity_cpp(SEXP leaves, const kelpie::KernelView& kernel, int type,
                                int k, double max_bytes, SEXP within, int threads);

#endif
