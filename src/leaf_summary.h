// Leaf summaries: per leaf, its weighted training rows as a ladder in the order of a response with per-leaf sums, and the queries that read each leaf once.
#ifndef KELPIEWEIGHTS_LEAF_SUMMARY_H
#define KELPIEWEIGHTS_LEAF_SUMMARY_H

#include <Rcpp.h>

#include "kernel_view.h"

// The summary of a kernel's leaves for one response. Entries counted: with
// `out_of_bag` false, the entries with in-bag weight (every entry, weight 1,
// without in-bag counts); with it true, the entries out of bag in their tree,
// weight 1 (in-bag counts needed). Gives per leaf its weight (`weight`, the
// sum of the counted entries' weights), the sums of `values` (an n_train x m
// matrix, or NULL) weighted the same way (`sums`, L x m) and, with `rank`
// (each training row's 0-based response rank, or NULL), the ladder: the
// distinct ranks of the counted entries in increasing order (`rank`) with the
// cumulative weight up to each (`cum`), leaf after leaf from `start`.
Rcpp::List leaf_summary_cpp(const kelpie::KernelView& kernel, bool out_of_bag, SEXP rank,
                            SEXP values, int threads);

// Answers for query rows from a summary of the same kernel: `leaves` is their
// n_query x T leaf matrix, or NULL for the training rows (then `oob` leaves
// out the trees each was drawn for). `type` 0 gives the weighted means of the
// summed values (fit, trees); 1 the quantiles at the probabilities
// `targets` among the distinct `values` (result); 2 the distribution
// function below the rank cuts `targets` (result); 3, from an out-of-bag
// summary of errors and their squares, the pooled errors of a query row's
// leaves (count, mspe, bias, and quantiles at `targets` among the `values`).
// Every type counts the (row, tree) pairs whose leaf holds no training weight
// (unmatched; for 3, no training row).
Rcpp::List leaf_query_cpp(SEXP leaves, const kelpie::KernelView& kernel, bool oob,
                          Rcpp::List summary, int type, Rcpp::NumericVector values,
                          Rcpp::NumericVector targets, int threads);

#endif
