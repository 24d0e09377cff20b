// Leaf queries: weighted means, quantiles, distribution functions and pooled errors of query rows read from a leaf summary, each leaf of a row read once, with the rows walked through the forest in the same call.
#ifndef KELPIEWEIGHTS_LEAF_QUERY_H
#define KELPIEWEIGHTS_LEAF_QUERY_H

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

}  // namespace kelpie

// Answers for query rows from a summary of the same kernel (see
// leaf_summary_cpp). The rows: with `forest` NULL, `rows` is their
// n_query x T leaf matrix, or NULL for the training rows (then `oob` leaves
// out the trees each was drawn for); with a forest list, `rows` is their
// data, walked through it here, and the rows its attribute `unplaced` lists
// (1-based, increasing) are left out of the answers. kQueryMeans gives the
// weighted means of the summed values (fit, trees, unmatched);
// kQueryQuantiles the quantiles at the probabilities `targets` among the
// distinct `values`; kQueryCdf the distribution function below the rank cuts
// `targets`; kQueryErrors, from an out-of-bag summary of errors and their
// squares, the pooled errors of a query row's leaves (count, mspe, bias, and
// quantiles at `targets` among the `values`) and, with `pred` a summary of
// one response, the rows' weighted means of it (pred); kQueryErrorCdf, from
// the same summary, the share of the pooled errors below the rank cuts
// `targets` (result). Both take the training rows out of bag (`oob`), each
// row's own error, found once in each of its leaves, left out: the summary
// then holds `row_rank`, each training row's 0-based error rank among the
// `values`. kQuerySums gives the plain sums of the means of a row's leaves,
// in tree order and undivided (0 without any), as a membership row times a
// per-leaf coefficient gives them (fit, trees, unmatched).
// Every type counts the (row, tree) pairs whose leaf holds no training weight
// (unmatched; for kQueryErrors, no training row).
Rcpp::List leaf_query_cpp(SEXP rows, SEXP forest, const kelpie::KernelView& kernel, bool oob,
                          Rcpp::List summary, kelpie::QueryType type, Rcpp::NumericVector values,
                          Rcpp::NumericVector targets, SEXP pred, int threads);

#endif
