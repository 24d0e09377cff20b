// Leaf queries: weighted means, quantiles, distribution functions and pooled errors of query rows read from a leaf summary, each leaf of a row read once, with the rows walked through the forest in the same call.
#ifndef KELPIEWEIGHTS_LEAF_QUERY_H
#define KELPIEWEIGHTS_LEAF_QUERY_H

#include <Rcpp.h>

#include "kernel_view.h"

namespace kelpie {

// The answers of a query (see leaf_query_cpp), with their names in code
// order, as R reads them.
enum QueryType : int { kQueryMeans = 0, kQueryQuantiles = 1, kQueryCdf = 2, kQueryErrors = 3 };
constexpr int kQueryTypes = 4;
constexpr const char* kQueryTypeNames[kQueryTypes] = {"mean", "quantiles", "cdf", "errors"};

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
// one response, the rows' weighted means of it (pred).
// Every type counts the (row, tree) pairs whose leaf holds no training weight
// (unmatched; for kQueryErrors, no training row).
Rcpp::List leaf_query_cpp(SEXP rows, SEXP forest, const kelpie::KernelView& kernel, bool oob,
                          Rcpp::List summary, kelpie::QueryType type, Rcpp::NumericVector values,
                          Rcpp::NumericVector targets, SEXP pred, int threads);

#endif
