// Forest kernel: the training rows' membership matrix with per-tree node-to-column tables, and new rows mapped into its columns.
#ifndef KELPIEWEIGHTS_FOREST_KERNEL_H
#define KELPIEWEIGHTS_FOREST_KERNEL_H

#include <Rcpp.h>

#include <cstdint>
#include <string>

#include "kernel_view.h"
#include "parallel.h"

// The kernel of a training leaf matrix: a list of the tables (table,
// table_start, leaf_start) and Z's structure (i, p, nrow, ncol). Z's values
// follow from the kernel's weighting (see Weighting), the forest's tree
// count and the leaf sizes (the column lengths), so none are built, and the
// build needs neither. With `reuse`, the leaf matrix is one that nothing
// else holds, and its memory becomes i.
Rcpp::List forest_kernel_build_cpp(Rcpp::IntegerMatrix leaves, bool reuse,
                                   Rcpp::IntegerVector node_counts, int threads);

// The membership matrix of new rows' leaves in the kernel's columns: Z's
// parts and the count of (row, tree) pairs whose leaf no training row
// reached (unmatched).
Rcpp::List forest_kernel_map_cpp(Rcpp::IntegerMatrix leaves, const kelpie::KernelView& kernel,
                                 int threads);

// The value of every entry of each of the kernel's columns (Z's values, one
// per column, by the weighting formula): for R to build Z as a dgCMatrix.
Rcpp::NumericVector forest_kernel_values_cpp(const kelpie::KernelView& kernel);

#endif
