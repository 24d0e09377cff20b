// Forest weights: the share of the forest's prediction at a query row that each training row carries.
#ifndef KELPIEWEIGHTS_FOREST_WEIGHTS_H
#define KELPIEWEIGHTS_FOREST_WEIGHTS_H

#include <Rcpp.h>

#include "kernel_view.h"

// The weights of the query rows (their leaf matrix `leaves`, or the training
// rows themselves when it is NULL) over the kernel's training rows, as parts of a dgCMatrix (i, p, x, nrow, ncol) with
// the unmatched count and the trees that weigh each query row (trees).
Rcpp::List forest_weights_cpp(SEXP leaves, const kelpie::KernelView& kernel, bool oob,
                              int threads);

#endif
