# The matrix-free kernel solve: conjugate gradients on (Z Z' + lambda I) s = b for several b and lambda.

#' Solve linear systems in the forest kernel
#'
#' Solves \eqn{(Z Z^T + \lambda I) s = b} by conjugate gradients without
#' forming \eqn{Z Z^T}, for one or several right-hand sides `b` and one or
#' several shifts `lambda` at once.
#'
#' @section Stopping: The iteration for a right-hand side and a `lambda`
#'   stops at the first of: the residual's 2-norm falls below `tol` (an
#'   absolute, strict test: it is not scaled by the norm of `b`, and
#'   `tol = 0` never fires); the curvature \eqn{d^T (Z Z^T + \lambda I) d}
#'   of the search direction is not positive (breakdown: `b` all zeros, or
#'   `lambda = 0` with a singular kernel); `max_iter` iterations. At least
#'   one iteration runs. A solve that ends without meeting `tol` warns with
#'   a condition of class `kelpieWeights_warning_not_converged`.
#'
#' @section Several right-hand sides: The columns of a matrix `b` are solved
#'   together: each pass over `Z` serves every column still running, and a
#'   column that has converged stops costing work. Each column's result is
#'   the one a solve of that column alone gives, bit for bit.
#'
#' @section Several lambdas: The Krylov space of \eqn{Z Z^T + \lambda I} does
#'   not depend on `lambda`, so one run of conjugate gradients on the
#'   smallest `lambda` yields every other solution by scalar recurrences
#'   (multi-shift conjugate gradients); a whole path costs little more than
#'   the solve at its smallest `lambda`. Each larger `lambda` stops updating
#'   when its own residual, computed by the recurrence, meets `tol`; its
#'   true residual is computed at the end and reported in `residual`. In
#'   exact arithmetic the shifted solutions are those of separate solves; in
#'   floating point they agree with separate solves to the accuracy `tol`
#'   sets (within `1e-8` relative at the default `tol` on forest kernels), and
#'   their true residuals stay below `tol` up to a small factor from rounding
#'   in the recurrences. The solution at the smallest `lambda` is exactly the
#'   one a single solve gives. `lambda` may come in any order; the results
#'   follow that order. Repeated values are refused.
#'
#' @section Choosing lambda: For the membership matrix of a forest of `T`
#'   trees, entry \eqn{(a, c)} of \eqn{Z Z^T} counts the trees in which
#'   observations `a` and `c` share a leaf, so the kernel's entries, and with
#'   them the `lambda` that regularises by a given amount, grow with `T`.
#'   The mean kernel \eqn{Z Z^T / T} has entries between 0 and 1 (the share of
#'   trees) at any forest size: solving with `lambda = T * mu` here is solving
#'   \eqn{(Z Z^T / T + \mu I) s = b / T}, so one `mu` means the same for any
#'   number of trees. `mu` around 1/3 (`lambda = T / 3`) is a sensible start;
#'   choose by held-out error over a path such as
#'   `lambda = T * 10^seq(-2, 1, length.out = 10)`, which costs about one
#'   solve. The default `lambda = 1` regularises very little for a forest of
#'   hundreds of trees; smaller `lambda` also takes more iterations.
#'
#' @section Threads and memory: The products with \eqn{Z Z^T} run on
#'   `threads` threads; the results are identical for every number of
#'   threads. For them the solver keeps a copy of `Z` laid out by rows: the
#'   columns are split, in order, into groups with at most one entry per row
#'   (the trees of a membership matrix), and the copy takes 2 bytes per row
#'   and group when every group has fewer than 65,536 columns (a tree with
#'   fewer leaves), else 4, and 8 more when the values are not all 1: for a
#'   membership matrix, half the size of the leaf matrix. A matrix whose
#'   groups would take more than twice its stored entries is multiplied in
#'   its column layout, on one thread. Working vectors: 3 per column of `b`
#'   and 2 more per column and further `lambda`, each of `nrow(Z)` doubles,
#'   and the column sums of a round of groups, formed and read back while
#'   they are in cache: 2 MB, or more when one group per thread needs more
#'   (one group's sums take one double per column of the group and column of
#'   `b`). When one group's sums for all the columns of `b` would pass 1 MB,
#'   each product takes the columns in sub-blocks of fewer columns (a power
#'   of two whose sums fit, or one), with 2 more vectors per column of a
#'   sub-block.
#'   The dot products are summed in row order on
#'   one thread, which keeps every solution equal to the one-thread, one-vector
#'   solve; they are a small part of an iteration. The solve checks for a
#'   user interrupt about every 50 ms. Threads that wait for work yield
#'   their core, so a busy machine slows a solve on 2 threads about as much
#'   as one on 1 thread.
#'
#' @section Order of the rows: From 1,000,000 rows on, the solver takes the
#'   rows in an order of its own while it iterates: by their leaf in the
#'   first tree (the first group of columns), dealt from 8 stretches of that
#'   order in turn, so that the rows it visits together fall in few leaves
#'   of every tree and the sums it adds into stay in cache. `b` is put in
#'   that order on entry and the solutions back in `Z`'s order on exit,
#'   which takes 2 more vectors of `nrow(Z)` doubles while they are copied.
#'   Only the order of additions changes: the sums over each leaf's rows and
#'   the dot products and norms add their terms in that order, so the
#'   solutions differ from a solve in `Z`'s order in the last bits of those
#'   sums (within the tolerance), and stay the same for every number of
#'   threads. A solve sharded over ranks keeps `Z`'s order.
#'
#' @param Z The matrix: a sparse matrix of package Matrix (any class, for
#'   example `dgCMatrix`, `dgTMatrix`, `dgRMatrix`, a pattern `ngCMatrix`, a
#'   logical `lgCMatrix`, a symmetric or triangular matrix) or a base numeric
#'   or logical matrix, with one row per observation, such as the
#'   observation-by-leaf membership matrix of a forest ([leaf_membership()]).
#'   Its values are used as they are and must be finite; pattern matrices
#'   count as 1 and are not converted to values. A kernel from
#'   [forest_kernel()] stands for its `Z`, read from the kernel's own parts
#'   without building the matrix (see the Memory section of
#'   [forest_kernel()]).
#' @param b The right-hand side: a numeric vector with one element per row of
#'   `Z`, or a numeric matrix with one row per row of `Z` and one column per
#'   right-hand side. Finite values only.
#' @param lambda The shift added to the diagonal of \eqn{Z Z^T}: one value or
#'   several distinct values, each finite and `>= 0`. A positive `lambda`
#'   makes the system positive definite; see "Choosing lambda".
#' @param tol Absolute tolerance on the 2-norm of each residual, `>= 0`: one
#'   value, or one per column of `b`. The default scales a relative
#'   tolerance of `1e-8` by the norm of each column of `b`.
#' @param max_iter The largest number of iterations, a whole number `>= 1`.
#' @param threads The number of threads; see [default_threads()].
#' @param comm `NULL`, or for a solve sharded by trees an MPI communicator
#'   number of package Rmpi (0, the world communicator, in a script run under
#'   `mpirun`) or a function that returns the sum over the processes of its
#'   argument, a numeric matrix (another MPI binding's allreduce, such as
#'   `function(x) pbdMPI::allreduce(x, op = "sum")`); see "Sharded by trees".
#' @section Sharded by trees: \eqn{Z Z^T} is the sum of \eqn{Z_r Z_r^T} over
#'   disjoint sets of columns, such as the kernels of disjoint sets of trees
#'   (`forest_kernel(trees = )`). With `comm`, every rank of the communicator
#'   calls `kernel_solve()` with its own shard `Z` (the same rows on every
#'   rank) and the same `b`, `lambda` and `tol`; each product with
#'   \eqn{Z Z^T} applies the local shard and sums the ranks' blocks in rank
#'   order, so every rank runs the same iterates and
#'   returns the whole solution. Everything else (dot products, updates) runs
#'   on every rank on its own copy of the vectors. Repeated runs on the same
#'   ranks give identical results; one rank gives the result of
#'   `comm = NULL` bit for bit; more ranks agree with the solve of the whole
#'   `Z` to rounding. The call is collective: every rank must make it. Ranks
#'   whose rows or `b`, `lambda`, `tol` differ are refused on every rank.
#'   Rmpi is needed (it is suggested, not required). The sum moves about
#'   \eqn{2 \times 8} bytes per row and column of `b` into each rank,
#'   whatever the number of ranks: each rank adds its own slice of the
#'   rows of every rank's block, in rank order, and then receives the other
#'   ranks' summed slices (no MPI reduction, whose order would be the MPI
#'   library's). With a function as
#'   `comm`, the function's MPI library sets the order of the sums, and the
#'   checks across ranks are left to the caller.
#' @return For a vector `b` and one `lambda`: a numeric vector with one
#'   element per row of `Z`, the solution, with the attributes `iters` (an
#'   integer, the iterations run), `converged` (`TRUE` when the residual met
#'   `tol`) and `residual` (the 2-norm of \eqn{b - (Z Z^T + \lambda I) s},
#'   computed from the returned solution).
#'
#'   For a matrix `b` and one `lambda`: a matrix with one column per column
#'   of `b` (and its column names), with `iters`, `converged` and `residual`
#'   vectors of one element per column.
#'
#'   For several `lambda`: a vector `b` gives a matrix with one column per
#'   `lambda`, a matrix `b` an array of dimensions `nrow(Z)`, `ncol(b)`,
#'   `length(lambda)`; the last dimension is named `lambda` and labelled by
#'   the values. `iters`, `converged` and `residual` then have one element
#'   per `lambda` (a vector `b`) or one row per column of `b` and one column
#'   per `lambda` (a matrix `b`), and the attribute `lambda` holds the values.
#' @examples
#' # Two observations share the leaf of the first tree; the second tree
#' # separates them.
#' Z <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 1, 2, 3), x = 1)
#' s <- kernel_solve(Z, b = c(1, 2), lambda = 1, threads = 1)
#' s
#' as.vector((Matrix::tcrossprod(Z) + diag(2)) %*% s)  # b again
#'
#' # Two right-hand sides and a path of three lambdas in one solve.
#' path <- kernel_solve(Z, cbind(y1 = c(1, 2), y2 = c(0, 1)),
#'                      lambda = c(0.1, 1, 10), threads = 2)
#' dim(path)
#' path[, "y2", "10"]
#' attr(path, "iters")
#' @export
kernel_solve <- function(Z, b, lambda = 1, tol = 1e-8 * sqrt(colSums(as.matrix(b)^2)),
                         max_iter = 1000L, threads = default_threads(), comm = NULL) {
  res <- solve_rows(Z, NULL, b, lambda, tol, max_iter, threads, comm)
  lambda <- res$lambda
  x <- res$x
  iters <- res$iters
  residual <- res$residual
  converged <- res$converged
  B <- res$B
  rm(res)

  one_b <- is.null(dim(b))
  one_lambda <- length(lambda) == 1L
  labels <- as.character(lambda)
  if (one_b && one_lambda) {
    out <- x[, 1L, 1L]
    attr(out, "iters") <- iters[1L, 1L]
    attr(out, "converged") <- converged[1L, 1L]
    attr(out, "residual") <- residual[1L, 1L]
    return(out)
  }
  if (one_lambda) {
    out <- matrix(x, nrow(B), ncol(B), dimnames = dimnames(b))
    per <- function(v) `names<-`(v[, 1L], colnames(b))
  } else if (one_b) {
    out <- matrix(x, nrow(B), length(lambda), dimnames = list(NULL, lambda = labels))
    per <- function(v) `names<-`(v[1L, ], labels)
  } else {
    out <- array(x, dim(x), dimnames = list(rownames(b), colnames(b), lambda = labels))
    per <- function(v) {
      dimnames(v) <- list(colnames(b), lambda = labels)
      v
    }
  }
  attr(out, "iters") <- per(iters)
  attr(out, "converged") <- per(converged)
  attr(out, "residual") <- per(residual)
  if (!one_lambda) attr(out, "lambda") <- lambda
  out
}

# kernel_solve()'s checks and native solve on the rows of Z where `keep` is
# TRUE (all for NULL), which a kernel's folds pick without a matrix of their
# own: the solver reads the kernel's rows in place. The native result (x,
# n x k x M, and the k x M iters, residual and converged) in the order of
# the given lambdas, with the checked `lambda` and `B`; a solve that missed
# `tol` has warned. Sorted lambdas (the ridge's) are taken without a copy.
solve_rows <- function(Z, keep, b, lambda = 1, tol = 1e-8 * sqrt(colSums(as.matrix(b)^2)),
                       max_iter = 1000L, threads = default_threads(), comm = NULL) {
  comm <- check_comm(comm)
  Z <- solver_matrix(Z)
  n <- if (!is.null(keep)) sum(keep) else if (is.environment(Z)) Z$n_rows else nrow(Z)
  B <- solver_rhs(b, n)
  lambda <- check_lambda(lambda)
  tol <- solver_tol(tol, ncol(B))
  max_iter <- check_number(max_iter, "max_iter", lower = 1, upper = .Machine$integer.max,
                           integer = TRUE)
  threads <- check_threads(threads)
  check_shards(comm, n, "Z", list(b = B, lambda = lambda, tol = tol))

  ord <- order(lambda)
  res <- .Call(`_kelpieWeights_kernel_solve_cpp`, Z, B, lambda[ord], tol, max_iter, threads,
               comm_reduce(comm), switches$order_rows_from, keep)
  back <- order(ord)  # position of each given lambda among the sorted ones
  if (is.unsorted(ord)) {
    res$x <- res$x[, , back, drop = FALSE]
    for (part in c("iters", "residual", "converged")) res[[part]] <- res[[part]][, back, drop = FALSE]
  }
  if (!all(res$converged)) warn_not_converged(res$iters, res$residual, res$converged, tol, max_iter)
  c(res, list(lambda = lambda, B = B))
}

# Z as a dgCMatrix, or an ngCMatrix for pattern matrices, converted once; a
# kernel as its parts, which the native code reads and checks.
solver_matrix <- function(Z) {
  if (inherits(Z, "forest_kernel")) {
    check_kernel(Z, "Z")
    return(kernel_handle(Z))
  }
  if (is.matrix(Z) && !is.object(Z)) {
    if (!(is.numeric(Z) || is.logical(Z))) {
      abort_arg("Z", sprintf("must be a numeric matrix or a sparse matrix of package Matrix, not a %s matrix.",
                             typeof(Z)))
    }
    Z <- methods::as(Z, "CsparseMatrix")
  } else if (!methods::is(Z, "Matrix")) {
    abort_arg("Z", sprintf(paste0("must be a sparse matrix of package Matrix (such as the dgCMatrix ",
                                  "of leaf_membership()) or a numeric matrix, not %s."), describe(Z)))
  }
  Z <- tryCatch(
    {
      Z <- methods::as(methods::as(Z, "CsparseMatrix"), "generalMatrix")
      if (!methods::is(Z, "nsparseMatrix")) Z <- methods::as(Z, "dMatrix")
      if (methods::is(Z, "nsparseMatrix")) methods::as(Z, "ngCMatrix") else methods::as(Z, "dgCMatrix")
    },
    error = function(e) {
      abort_arg("Z", sprintf("of class %s cannot be converted to a sparse numeric matrix (%s).",
                             class(Z)[1L], conditionMessage(e)))
    }
  )
  if (nrow(Z) == 0L) abort_arg("Z", "has no rows; it needs one row per observation.")
  # A finite sum means finite values, without is.finite()'s vector of nnz
  # logicals; an overflowing sum of finite values falls through to the
  # exact test.
  if (methods::is(Z, "dgCMatrix") && !is.finite(sum(Z@x)) && !all(is.finite(Z@x))) {
    abort_arg("Z", "holds NA, NaN or infinite values; the kernel needs finite values.")
  }
  Z
}

# b as a numeric matrix of nrow(Z) rows and at least one column.
solver_rhs <- function(b, n) {
  if (is.data.frame(b) || methods::is(b, "Matrix")) {
    abort_arg("b", sprintf("must be a numeric vector or a base numeric matrix, not %s; convert it with as.matrix().",
                           class(b)[1L]))
  }
  if (!is.numeric(b) || is.factor(b)) {
    abort_arg("b", sprintf("must be numeric, not %s; convert it with as.numeric() if its values are meant.",
                           describe(b)))
  }
  if (length(dim(b)) > 2L) abort_arg("b", "must be a vector or a matrix, not an array.")
  B <- if (is.null(dim(b))) matrix(as.double(b), ncol = 1L) else matrix(as.double(b), nrow(b), ncol(b))
  if (nrow(B) != n) {
    abort_arg("b", sprintf("has %d %s but Z has %d rows; give one value per row of Z.", nrow(B),
                           if (is.null(dim(b))) "elements" else "rows", n))
  }
  if (ncol(B) == 0L) abort_arg("b", "has no columns; give at least one right-hand side.")
  bad <- which(!is.finite(B), arr.ind = TRUE)
  if (length(bad) > 0L) {
    at <- if (is.null(dim(b))) sprintf("element %d", bad[1L, 1L])
          else sprintf("row %d, column %d", bad[1L, 1L], bad[1L, 2L])
    abort_arg("b", sprintf("holds %d NA, NaN or infinite value(s), the first at %s; remove or impute them.",
                           nrow(bad), at))
  }
  B
}

solver_tol <- function(tol, k) {
  if (!is.numeric(tol) || is.object(tol) || !(length(tol) %in% c(1L, k)) || anyNA(tol) ||
      !all(is.finite(tol)) || any(tol < 0)) {
    abort_arg("tol", sprintf(paste0("must be one finite number >= 0, or one per column of b (%d), not %s; ",
                                    "tol = 0 runs max_iter iterations."), k,
                             if (is.numeric(tol) && length(tol) == 1L) format(tol) else describe(tol)))
  }
  as.double(tol)
}

warn_not_converged <- function(iters, residual, converged, tol, max_iter) {
  miss <- which(!converged)
  capped <- sum(iters[miss] >= max_iter)
  tol <- rep_len(tol, nrow(residual))[row(residual)[miss]]
  worst <- which.max(residual[miss] / pmax(tol, .Machine$double.xmin))
  msg <- sprintf(paste0("kernel_solve() did not meet tol for %d of %d solutions (%d at max_iter = %d, %d by ",
                        "breakdown); largest residual %.3g against tol %.3g. Raise max_iter or lambda, ",
                        "or loosen tol; lambda = 0 with a singular kernel has no exact solution."),
                 length(miss), length(converged), capped, max_iter, length(miss) - capped,
                 residual[miss][worst], tol[worst])
  warning(structure(class = c("kelpieWeights_warning_not_converged", "kelpieWeights_warning", "warning",
                              "condition"),
                    list(message = msg, call = NULL)))
}
