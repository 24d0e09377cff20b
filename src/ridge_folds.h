// Cross-validation folds of kernel ridge: a fold's training rows of Z and its held-out predictions.
#ifndef KELPIEWEIGHTS_RIDGE_FOLDS_H
#define KELPIEWEIGHTS_RIDGE_FOLDS_H

#include <Rcpp.h>

// The rows of Z (a dgCMatrix, or a kernel's columns) where `keep` is TRUE,
// renumbered in order: a list of the slots i, p and x of that matrix,
// entries in Z's order; x is NULL for a kernel's columns, whose values stay
// one per column.
Rcpp::List fold_rows_cpp(SEXP Z, Rcpp::LogicalVector keep);

// The predictions Z_held (Z_train' S) of a fold without forming Z_train' S:
// rows of Z where `train` is TRUE against the columns of S (one row per
// training row, in order), then rows where `held` is TRUE, whose values are
// `held_x` (Z's values reweighted, entry by entry; NULL for Z's own). One row
// per held row, one column per column of S.
Rcpp::NumericMatrix fold_predict_cpp(SEXP Z, Rcpp::LogicalVector train, Rcpp::NumericMatrix S,
                                     Rcpp::LogicalVector held, SEXP held_x);

// Z' S (one row per column of Z) and Z (Z' S) (one row per row of Z), for
// S with one row per row of Z: list(leaf, fitted). Each sum runs from 0 in
// Z's stored order, as the two sparse products taken one after the other.
Rcpp::List column_products_cpp(SEXP Z, Rcpp::NumericMatrix S);

#endif
