// Forest standard errors: the in-bag counts' tree-by-tree moments and the per-row quadratic forms of the jackknife variance estimates.
#ifndef KELPIEWEIGHTS_FOREST_SE_H
#define KELPIEWEIGHTS_FOREST_SE_H

#include <Rcpp.h>

#include "kernel_view.h"

namespace kelpie {

// The estimators of a prediction's variance: the infinitesimal jackknife
// (moments of the in-bag counts) and the jackknife after bootstrap
// (moments of the out-of-bag indicators).
enum SeMethod : int { kInfJack = 0, kJack = 1 };
constexpr int kSeMethods = 2;
constexpr const char* kSeMethodNames[kSeMethods] = {"infjack", "jack"};

}  // namespace kelpie

// One pass over the kernel's in-bag counts, restricted to the training rows
// out of bag in at least one tree. `method` 0 gives the T x T matrix
// sum_j N_j N_j' of the rows' count vectors N_j; 1 gives sum_j O_j O_j' / c_j^2
// of their out-of-bag indicators O_j, c_j being the row's out-of-bag trees.
// Also: the rows counted (`rows`), the sum and the largest of their counts
// (`count_sum`, `count_max`).
Rcpp::List forest_se_moments_cpp(const kelpie::KernelView& kernel, kelpie::SeMethod method,
                                 int threads);

// Per query row (`rows`: their leaf matrix, n_query x T, or with `forest`
// their data, walked here; see query_rows()) and per form: a form is a response
// column `column` (0-based, of the leaf means `means`, m x L leaf by leaf, NaN
// for a leaf without in-bag weight), a set of trees `trees` (0-based) and an
// m_f x m_f matrix `matrix` over them. With d the tree predictions over the
// form's trees less their mean, gives d' M d (`quad`) and d' d (`spread`),
// n_query x forms, and the mean of every tree's prediction per column
// (`estimate`, n_query x m). A row with a tree whose leaf holds no in-bag
// weight is NaN throughout; `unmatched` counts the (row, tree) pairs of such
// leaves.
Rcpp::List forest_se_rows_cpp(SEXP rows, SEXP forest, const kelpie::KernelView& kernel,
                              Rcpp::NumericVector means, Rcpp::List forms, int threads);

#endif
