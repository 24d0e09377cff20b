#' Solve a linear system in the forest kernel
#'
#' Solves \eqn{(Z Z^T + \lambda I) s = b} by conjugate gradients without
#' forming \eqn{Z Z^T}. Each iteration reads each stored entry of `Z` from
#' memory once.
#'
#' The iteration stops at the first of: the residual's 2-norm falls below
#' `tol` (an absolute, strict test: it is not scaled by the norm of `b`, and
#' `tol <= 0` never fires); the curvature \eqn{d^T (Z Z^T + \lambda I) d}
#' of the search direction is not positive (breakdown, for example with
#' `b` all zeros or a negative `lambda`); `max_iter` iterations. At least one
#' iteration runs whenever `max_iter >= 1`. Missing values do not stop the
#' iteration: an `NA` in `b`, `Z` or `lambda` gives a result of `NaN`s after
#' `max_iter` iterations.
#'
#' @param Z A `dgCMatrix` (or an object of a class extending it) with one row
#'   per observation, such as the observation-by-leaf membership matrix of a
#'   forest. Its stored values are used as they are.
#' @param b A numeric vector with one element per row of `Z`.
#' @param lambda The shift added to the diagonal of \eqn{Z Z^T}; 0 adds
#'   nothing. A positive `lambda` makes the system positive definite.
#' @param tol Absolute tolerance on the 2-norm of the residual. The default
#'   scales a relative tolerance of `1e-8` by the norm of `b`.
#' @param max_iter The largest number of iterations; below 1 none runs and the
#'   result is all zeros.
#' @return A numeric vector with one element per row of `Z`, the solution,
#'   with the attribute `iters`: the number of iterations run.
#' @examples
#' # Two observations share the leaf of the first tree; the second tree
#' # separates them.
#' Z <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 1, 2, 3), x = 1)
#' s <- kernel_solve(Z, b = c(1, 2), lambda = 1)
#' s
#' as.vector((Matrix::tcrossprod(Z) + diag(2)) %*% s)  # b again
#' @export
kernel_solve <- function(Z, b, lambda = 1, tol = 1e-8 * sqrt(sum(b^2)), max_iter = 1000L) {
  .Call(`_kelpieWeights_cg_solve_cpp`, Z, b, tol, max_iter, lambda)
}
