// Cross-validation folds of kernel ridge: a fold's held-out predictions, Z's products with the solutions, the out-of-bag scales and the default grid's scale, all read from the kernel.
#ifndef KELPIEWEIGHTS_RIDGE_FOLDS_H
#define KELPIEWEIGHTS_RIDGE_FOLDS_H

#include <Rcpp.h>

#include "kernel_view.h"

// The predictions Z_held (Z_train' S) of a fold without forming Z_train' S:
// the kernel's rows where `train` is TRUE against the columns of S (one row
// per training row, in order), then its rows where `held` is TRUE. NULL
// `oob_scale` scores the held rows with Z's own values; else (one value per
// row) through the trees that did not draw them: a row's entries in the
// trees that drew it count 0 and the rest Z's value times the row's scale.
// One row per held row, one column per column of S.
Rcpp::NumericMatrix fold_predict_cpp(const kelpie::KernelView& kernel, Rcpp::LogicalVector train,
                                     Rcpp::NumericMatrix S, Rcpp::LogicalVector held,
                                     SEXP oob_scale);

// Z' S (one row per column of Z) and Z (Z' S) (one row per row of Z), for
// S with one row per training row: list(leaf, fitted). Each sum runs from 0
// in Z's stored order, as the two sparse products taken one after the other.
Rcpp::List column_products_cpp(const kelpie::KernelView& kernel, Rcpp::NumericMatrix S);

// Per training row, the kernel's trees that did not draw it (by its in-bag
// counts).
Rcpp::IntegerVector oob_trees_cpp(const kelpie::KernelView& kernel);

// The mean of Z's squared entries, over the entries as they are laid out:
// while Z fits a dgCMatrix (its starts are ints), the bits of R's mean() of
// the vector of every squared entry (a long double sum and its correction),
// without the vector; past that, the long double sum of the columns' squared values times their
// sizes over the entry count, the bits of R's sum() of those products.
double mean_square_entry_cpp(const kelpie::KernelView& kernel);

#endif
