// Query rows: the rows a pass answers, as their leaf matrix, as data walked through the forest in the same call, or as the training rows.
#ifndef KELPIEWEIGHTS_QUERY_ROWS_H
#define KELPIEWEIGHTS_QUERY_ROWS_H

#include <Rcpp.h>

#include "kernel_view.h"
#include "query_blocks.h"

namespace kelpie {

// The query rows of a pass over `kernel`, checked against it. With `forest`
// NULL, `rows` is their leaf matrix, or NULL for the training rows (see
// check_support_input). With a forest list (packed or not, as leaf_nodes()
// takes it), `rows` is their data, walked through it here into `leaves`,
// which keeps the leaf matrix for the pass: the leaf matrix of a block of
// new rows never goes up to R. The rows the data's attribute `unplaced`
// lists (1-based, increasing), which the forest does not place, are left
// out, as R leaves them out of a leaf matrix it passes.
SupportInput query_rows(SEXP rows, SEXP forest, const KernelView& kernel, bool oob, int threads,
                        Rcpp::IntegerMatrix& leaves);

}  // namespace kelpie

#endif
