// Kernel solves: conjugate gradients on Z Z' + lambda I for one vector, blocks of vectors and paths of lambdas.
#ifndef KELPIEWEIGHTS_KERNEL_SOLVE_H
#define KELPIEWEIGHTS_KERNEL_SOLVE_H

#include <Rcpp.h>

namespace kelpie {

// The rows from which kernel_solve_cpp runs the rows in the order of their
// leaves in the first tree (see order_rows_by_leaf): below it a group's sums
// fit the faster caches whatever the order. R passes it; tests and
// benchmarks set others.
constexpr int kOrderRowsFrom = 1000000;

}  // namespace kelpie

// One right-hand side, one lambda, one thread, Z a dgCMatrix (or a class
// that contains it): the solution with its iteration count in "iters".
Rcpp::NumericVector cg_solve_cpp(Rcpp::S4 Z, Rcpp::NumericVector b, double tol, int max_iter,
                                 double lambda);

// The columns of B at every lambda (increasing) on `threads` threads, Z a
// dgCMatrix, an ngCMatrix or a kernel's handle (its parts, read through
// kernel_view()), of which `keep`, NULL or a logical vector, picks the rows
// (a fold's training rows): a list of the solutions (n x k x M), their
// iteration counts, true residuals and convergence flags (k x M each).
// `reduce`, NULL or an R function, sums each n x w block of products of Z
// Z' over the shards of the trees when Z is one shard (see block_reduce.h).
// From `order_rows_from` rows on, a whole Z's solve runs the rows in an order
// of its own (see kOrderRowsFrom), which changes the last bits of the
// solutions.
Rcpp::List kernel_solve_cpp(SEXP Z, Rcpp::NumericMatrix B, Rcpp::NumericVector lambdas,
                            Rcpp::NumericVector tol, int max_iter, int threads, SEXP reduce,
                            int order_rows_from, SEXP keep);

// The Gram operator of Z (a dgCMatrix, an ngCMatrix, or a kernel's handle
// for its 0/1 leaf pattern, whatever its weighting) on `threads` threads,
// laid out once, as an external pointer that keeps Z alive; then its product
// Z Z' d for one vector d, the product of the solver, identical for every
// number of threads. The release frees the layout at once rather than at the
// next garbage collection.
SEXP gram_operator_cpp(SEXP Z, int threads);
Rcpp::NumericVector gram_apply_cpp(SEXP op, Rcpp::NumericVector d);
void gram_release_cpp(SEXP op);

#endif
