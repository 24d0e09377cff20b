// Leaf summaries: per leaf, its weighted training rows as a ladder in the order of a response with per-leaf sums, and the queries that read each leaf once.
#ifndef KELPIEWEIGHTS_LEAF_SUMMARY_H
#define KELPIEWEIGHTS_LEAF_SUMMARY_H

#include <Rcpp.h>

#include "kernel_view.h"

namespace kelpie {

// The answers of a query (see leaf_query_cpp), with their names in code
// order, as R reads them.
enum QueryType : int {
  kQueryMeans = 0,
  kQueryQuantiles = 1,
  kQueryCdf = 2,
  kQueryErrors = 3,
  kQueryErrorCdf = 4,
  kQuerySums = 5
};
constexpr int kQueryTypes = 6;
constexpr const char* kQueryTypeNames[kQueryTypes] = {"mean", "quantiles", "cdf", "errors",
                                                      "error_cdf", "sum"};

// The share of a tree's training rows that it must count for the summary to
// build its ladders row by row rather than leaf by leaf (the same result
// either way): the pass over every row pays once the tree counts a fair
// share of them, as out-of-bag entries and the in-bag entries of large
// samples do, and not for the few rows of small samples. 0 builds every tree
// row by row, anything above 1 none.
constexpr double kLadderRowsFrom = 0.05;

}  // namespace kelpie

// The summary of a kernel's leaves for one response. Entries counted: with
// `out_of_bag` false, the entries with in-bag weight (every entry, weight 1,
// without in-bag counts); with it true, the entries out of bag in their tree,
// weight 1 (in-bag counts needed). Gives per leaf its weight (`weight`, the
// sum of the counted entries' weights), the sums of `values` (an n_train x m
// matrix, or NULL) weighted the same way (`sums`, L x m) and, with `rank`
// (each training row's 0-based response rank, or NULL), the ladder: the
// distinct ranks of the counted entries in increasing order (`rank`) with the
// cumulative weight up to each (`cum`), leaf after leaf from `start`. A tree
// that counts at least `ladder_rows_from` of the training rows has its
// ladders built row by row (see kLadderRowsFrom).
Rcpp::List leaf_summary_cpp(const kelpie::KernelView& kernel, bool out_of_bag, SEXP rank,
                            SEXP values, int threads, double ladder_rows_from);

// Answers for query rows from a summary of the same kernel: `leaves` is their
// n_query x T leaf matrix, or NULL for the training rows (then `oob` leaves
// out the trees each was drawn for). kQueryMeans gives the weighted means of
// the summed values (fit, trees, unmatched); kQueryQuantiles the quantiles at
// the probabilities `targets` among the distinct `values`; kQueryCdf the
// distribution function below the rank cuts `targets`; kQueryErrors, from an
// out-of-bag summary of errors and their squares, the pooled errors of a
// query row's leaves (count, mspe, bias, and quantiles at `targets` among
// the `values`); kQueryErrorCdf, from the same summary, the share of the
// pooled errors below the rank cuts `targets` (result). Both take the
// training rows out of bag (`oob`), each row's own error, found once in each
// of its leaves, left out: the summary then holds `row_rank`, each training
// row's 0-based error rank among the `values`. kQuerySums gives the plain
// sums of the means of a row's leaves, in tree order and undivided (0
// without any), as a membership row times a per-leaf coefficient gives them
// (fit, trees, unmatched).
// Every type counts the (row, tree) pairs whose leaf holds no training weight
// (unmatched; for kQueryErrors, no training row).
Rcpp::List leaf_query_cpp(SEXP leaves, const kelpie::KernelView& kernel, bool oob,
                          Rcpp::List summary, kelpie::QueryType type, Rcpp::NumericVector values,
                          Rcpp::NumericVector targets, int threads);

#endif
