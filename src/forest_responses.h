// Forest responses: what the forest weights give for training responses, per query row without forming the weights (W Y, weighted quantiles, distribution functions, pooled out-of-bag errors).
#ifndef KELPIEWEIGHTS_FOREST_RESPONSES_H
#define KELPIEWEIGHTS_FOREST_RESPONSES_H

#include <Rcpp.h>

// The kernel's parts and the query rows are as for forest_weights_cpp.

// W Y for the n_train x m responses y: a list of the n_query x m matrix
// (fit, NaN in the rows no tree weighs), the trees that weigh each query row
// (trees) and the unmatched count.
Rcpp::List forest_predict_cpp(SEXP leaves, Rcpp::IntegerVector tables,
                              Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                              Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                              SEXP inbag, bool oob, Rcpp::NumericMatrix y, int threads);

// The weighted distribution of the responses at each query row, from their
// ranks (0-based, equal values sharing one) and sorted distinct values:
// with cdf false, the quantiles at `targets` (probabilities); with cdf true,
// the distribution function at the values whose count of distinct values at
// or below them is `targets`. NaN in the rows no tree weighs.
Rcpp::NumericMatrix forest_distribution_cpp(SEXP leaves, Rcpp::IntegerVector tables,
                                            Rcpp::IntegerVector table_start,
                                            Rcpp::IntegerVector leaf_start,
                                            Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p,
                                            int n_train, SEXP inbag, bool oob,
                                            Rcpp::IntegerVector rank, Rcpp::NumericVector values,
                                            Rcpp::NumericVector targets, bool cdf, int threads);

// Out-of-bag errors of the training rows (`errors`, ranked as above) pooled
// over the query rows' leaves, once per tree in which a row was out of bag:
// a list of their count, mean square (mspe), negative mean (bias) and, per
// probability p of `probs`, the smallest pooled error whose cumulative count
// reaches ceiling(count * p) (a matrix, quantiles). NaN where nothing is
// pooled.
Rcpp::List forest_error_cpp(SEXP leaves, Rcpp::IntegerVector tables,
                            Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                            Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                            SEXP inbag, Rcpp::NumericVector errors, Rcpp::IntegerVector rank,
                            Rcpp::NumericVector values, Rcpp::NumericVector probs, int threads);

#endif
