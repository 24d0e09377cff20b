// Forest proximity: per query row, the training rows that share its leaves, as shares of trees, out-of-bag shares or RF-GAP weights.
#ifndef KELPIEWEIGHTS_FOREST_PROXIMITY_H
#define KELPIEWEIGHTS_FOREST_PROXIMITY_H

#include <Rcpp.h>

#include "kernel_view.h"

namespace kelpie {

// The proximities: the share of trees in which the rows share a leaf (R's
// "all"); the same over the trees in which both are out of bag ("oob";
// training rows, in-bag counts needed); RF-GAP, the forest weights with
// in-bag multiplicities, over the trees in which a training query row is out
// of bag ("rfgap"). Names in code order, as R reads them.
enum ProximityType : int { kShare = 0, kOutOfBagShare = 1, kGap = 2 };
constexpr int kProximityTypes = 3;
constexpr const char* kProximityTypeNames[kProximityTypes] = {"all", "oob", "rfgap"};

}  // namespace kelpie

// Proximities of the query rows (their leaf matrix `leaves`, or the training
// rows themselves when it is NULL) to the training rows, of `type` (see
// ProximityType). The result is one of:
//  - with `within` (one class code per training row): the sum, per
//    training query row, of its squared proximities to the rows of its own
//    class (sumsq);
//  - with k > 0: the k largest proximities per query row (ties to the
//    lower training row), as parts of a dgCMatrix (i, p, x, nrow, ncol),
//    with the count of (row, tree) pairs whose leaf holds no training row
//    (with weight, for RF-GAP) (unmatched);
//  - with k = 0: every proximity, as the same parts, or, when the result
//    would take more than max_bytes, its size instead (needed, entries).
Rcpp::List forest_proximity_cpp(SEXP leaves, const kelpie::KernelView& kernel,
                                kelpie::ProximityType type, int k, double max_bytes, SEXP within,
                                int threads);

#endif
