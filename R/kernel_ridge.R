# Kernel ridge regression in a fitted forest kernel, with lambda chosen by cross-validation.

#' Kernel ridge regression in a forest kernel
#'
#' Fits \eqn{(K + \lambda I) s = y - \bar y} on the kernel's training rows,
#' \eqn{K = Z Z^T}, with [kernel_solve()], never forming K. Predictions at
#' new rows are \eqn{\bar y + K(new, train) s}, computed as
#' \eqn{Z_{new} (Z^T s)}.
#'
#' With several values of `lambda`, each is fitted on all folds but one and
#' scored on the held-out fold (one block solve per fold serves every
#' `lambda` and every response column, see [kernel_solve()]); the value with the smallest mean squared
#' held-out error (over all rows) is refitted on all rows. The errors are kept
#' in the element `cv`. The forest grew its leaves on the kernel's
#' training rows, so the rows of a held-out fold are not new to the kernel
#' as truly new rows are: the cross-validated error is optimistic and leans
#' towards small values of `lambda`. Scoring `lambda` on rows the forest did
#' not see avoids that.
#'
#' A factor `y` is fitted as one column per class (the class indicator less
#' its mean); predictions are then class probabilities: the fitted indicator
#' values, negative ones set to 0, scaled to sum to 1 (the raw values already
#' sum to 1). The cross-validated error is then the mean over rows of the
#' squared distance between the predicted probabilities and the indicators
#' (the Brier score).
#'
#' @param kernel A fitted [forest_kernel()].
#' @param y The response of the kernel's training rows: a numeric vector or
#'   a factor, one element per row, without missing values.
#' @param lambda One or more distinct shifts, finite and \eqn{\ge 0}; a
#'   repeated value is refused, as by [kernel_solve()]. The default is
#'   nine values from 0.001 to 10 times the mean diagonal of K, log-spaced:
#'   for the default `"mean"` weighting, K has a diagonal of 1 and entries
#'   that are shares of trees, so these values mean the same at any number of
#'   trees. The values may come in any order; the cross-validation table
#'   lists them in increasing order.
#' @param folds With several `lambda`: the number of cross-validation folds
#'   (rows are assigned at random, so set a seed for repeatable folds), or a
#'   vector giving the fold of every row.
#' @param threads The number of threads; see [default_threads()].
#' @param comm `NULL`, or an MPI communicator number of package Rmpi (or a
#'   summing function, as for [kernel_solve()]) for a fit sharded by trees: every rank passes the kernel of its own trees
#'   (`forest_kernel(trees = )`, the same training rows everywhere) and the
#'   same `y`, `lambda` and `folds` (set the same seed on every rank for
#'   random folds). The solves sum their products over the ranks (see
#'   [kernel_solve()]), as do the fitted values, the cross-validated
#'   predictions and the default `lambda`; every rank gets the whole fit.
#'   The fit keeps `comm`, so `predict()` on it is collective too: every
#'   rank calls it with the same `newdata`. One rank gives the fit of
#'   `comm = NULL` bit for bit.
#' @return An object of class `"kernel_ridge"` with `predict()`, `fitted()`,
#'   `print()` and `plot()` methods: a list holding the `kernel`, the chosen `lambda`,
#'   the solution `s` (a matrix, one column per response column), `center`
#'   (the response means), `leaf_coef` (\eqn{Z^T s}), `cv` (a data frame of
#'   `lambda` and held-out `error`, or `NULL`), `iters` (iterations of the
#'   final solves), `fitted` and `comm`.
#' @seealso [forest_kernel()], [kernel_solve()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 50,
#'                         num.threads = 1, seed = 1)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   set.seed(1)
#'   kr <- kernel_ridge(k, mtcars$mpg[1:25], threads = 1)
#'   print(kr)
#'   print(predict(kr, mtcars[26:32, ], threads = 1))
#' }
#' @importFrom stats predict fitted
#' @export
kernel_ridge <- function(kernel, y, lambda = NULL, folds = 5, threads = default_threads(),
                         comm = NULL) {
  check_kernel(kernel)
  threads <- check_threads(threads)
  comm <- check_comm(comm)
  n <- nrow(kernel$Z)
  check_shards(comm, n, "kernel", list())
  resp <- ridge_response(y, n)
  Z <- kernel$Z
  # A shard's mean squared entry times its trees is its part of K's mean diagonal.
  if (is.null(lambda)) lambda <- comm_sum(mean(Z@x^2) * kernel$n_trees, comm) * 10^seq(-3, 1, by = 0.5)
  # the cross-validation table lists the values in increasing order
  lambda <- sort(check_lambda(lambda))
  cv <- NULL
  chosen <- lambda
  if (length(lambda) > 1L) {
    fold <- check_folds(folds, n)
    err <- ridge_cv(Z, resp$Y, lambda, fold, threads, comm)
    cv <- data.frame(lambda = lambda, error = err)
    chosen <- lambda[[which.min(err)]]
  }
  center <- colMeans(resp$Y)
  S <- ridge_solve(Z, sweep(resp$Y, 2L, center), chosen, threads, comm)
  s <- matrix(S[, , 1L], nrow(S), ncol(S))
  attr(s, "iters") <- as.vector(attr(S, "iters"))
  leaf_coef <- as.matrix(Matrix::crossprod(Z, s))
  fitted <- sweep(comm_sum(as.matrix(Z %*% leaf_coef), comm), 2L, center, "+")
  structure(list(
    kernel = kernel, lambda = chosen, s = s, center = center, leaf_coef = leaf_coef, cv = cv,
    iters = attr(s, "iters"), fitted = fitted, levels = resp$levels, y = y, comm = comm
  ), class = "kernel_ridge")
}

# The response as a matrix: one column, or one indicator column per class.
ridge_response <- function(y, n) {
  if (is.factor(y) || is.character(y)) {
    y <- as.factor(y)
    if (length(y) != n || anyNA(y)) {
      abort_arg("y", sprintf("must have one class per training row of the kernel (%d), without NA; it has %d elements%s.",
                             n, length(y), if (anyNA(y)) " and NA" else ""))
    }
    y <- droplevels(y)
    if (nlevels(y) < 2L) abort_arg("y", "must have at least two classes.")
    Y <- outer(as.integer(y), seq_len(nlevels(y)), "==") * 1
    colnames(Y) <- levels(y)
    return(list(Y = Y, levels = levels(y)))
  }
  if (!(is.numeric(y) || is.logical(y)) || is.object(y) || !is.null(dim(y))) {
    abort_arg("y", sprintf("must be a numeric vector or a factor, not %s.", describe(y)))
  }
  if (length(y) != n) {
    abort_arg("y", sprintf("has %d elements; the kernel has %d training rows, one response each.",
                           length(y), n))
  }
  if (anyNA(y) || !all(is.finite(y))) {
    abort_arg("y", "must be finite, without NA: drop the rows with missing responses before forest_kernel().")
  }
  list(Y = matrix(as.double(y), ncol = 1L), levels = NULL)
}

check_folds <- function(folds, n) {
  if (length(folds) == 1L) {
    k <- check_number(folds, "folds", lower = 2, upper = n, integer = TRUE)
    return(sample(rep_len(seq_len(k), n)))
  }
  if (length(folds) != n || anyNA(folds)) {
    abort_arg("folds", sprintf("must be a number of folds or give the fold of each of the %d rows, without NA.", n))
  }
  fold <- as.integer(as.factor(folds))
  if (max(fold) < 2L) abort_arg("folds", "must name at least two folds.")
  fold
}

# Solutions of (Z Z' + lambda I) s = b for every column b of B and every
# lambda, in one block solve whose single run on the smallest lambda serves
# them all: an n x k x m array, with the iterations (k x m) in "iters".
ridge_solve <- function(Z, B, lambda, threads, comm = NULL) {
  B <- unname(B)
  s <- kernel_solve(Z, B, lambda = lambda, threads = threads, comm = comm)
  iters <- attr(s, "iters")
  S <- array(as.vector(s), c(nrow(B), ncol(B), length(lambda)))
  attr(S, "iters") <- matrix(iters, ncol(B), length(lambda))
  S
}

# Mean squared held-out error per lambda, summed over response columns: one
# solve per fold for every response column and every lambda.
ridge_cv <- function(Z, Y, lambda, fold, threads, comm = NULL) {
  sse <- numeric(length(lambda))
  for (f in unique(fold)) {
    test <- fold == f
    Zt <- Z[!test, , drop = FALSE]
    center <- colMeans(Y[!test, , drop = FALSE])
    S <- ridge_solve(Zt, sweep(Y[!test, , drop = FALSE], 2L, center), lambda, threads, comm)
    Znew <- Z[test, , drop = FALSE]
    for (l in seq_along(lambda)) {
      s <- matrix(S[, , l], nrow(S), ncol(S))
      pred <- sweep(comm_sum(as.matrix(Znew %*% Matrix::crossprod(Zt, s)), comm), 2L, center, "+")
      sse[[l]] <- sse[[l]] + sum((Y[test, , drop = FALSE] - pred)^2)
    }
  }
  sse / nrow(Y)
}

ridge_output <- function(object, raw, type) {
  if (is.null(object$levels)) return(as.vector(raw))
  prob <- pmax(raw, 0)
  total <- rowSums(prob)
  prob <- prob / ifelse(total > 0, total, 1)
  prob[total <= 0, ] <- 1 / ncol(prob)
  colnames(prob) <- object$levels
  if (type == "class") return(factor(object$levels[max.col(prob, ties.method = "first")],
                                     levels = object$levels))
  prob
}

#' @describeIn kernel_ridge Predictions at new rows (or the fitted values
#'   without `newdata`): numbers for a numeric response; for a factor,
#'   class probabilities (`type = "prob"`, the default) or classes
#'   (`type = "class"`). For a fit with `comm`, a collective call with
#'   `newdata`: every rank passes the same rows.
#' @param object,x A fit from `kernel_ridge()`.
#' @param newdata New rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()].
#' @param type For a factor response, `"prob"` or `"class"`.
#' @param ... Unused.
#' @export
predict.kernel_ridge <- function(object, newdata = NULL, type = c("prob", "class"),
                                 threads = default_threads(), ...) {
  type <- if (identical(type, c("prob", "class"))) "prob" else type
  if (!is.character(type) || length(type) != 1L || !type %in% c("prob", "class", "response")) {
    abort_arg("type", "must be \"prob\" or \"class\".")
  }
  if (is.null(newdata)) return(ridge_output(object, object$fitted, type))
  Znew <- leaf_membership(object$kernel, newdata, threads = threads)
  raw <- sweep(comm_sum(as.matrix(Znew %*% object$leaf_coef), object$comm), 2L, object$center, "+")
  ridge_output(object, raw, type)
}

#' @describeIn kernel_ridge The fitted values at the training rows: as
#'   `predict()` without `newdata`.
#' @export
fitted.kernel_ridge <- function(object, type = c("prob", "class"), ...) {
  predict.kernel_ridge(object, type = type)
}

#' @describeIn kernel_ridge A summary of the fit.
#' @export
print.kernel_ridge <- function(x, ...) {
  k <- x$kernel
  what <- if (is.null(x$levels)) "numeric response" else
    sprintf("factor response, %d classes", length(x$levels))
  cat(sprintf("<kernel_ridge> %s; %d training rows, %d trees, %s weighting\n", what,
              nrow(k$Z), k$n_trees, k$weighting))
  cat(sprintf("  lambda = %s; solver iterations: %s\n", format(x$lambda, digits = 4),
              paste(x$iters, collapse = ", ")))
  if (!is.null(x$cv)) {
    cat("  cross-validated error by lambda:\n")
    tab <- x$cv
    tab$chosen <- ifelse(tab$lambda == x$lambda, "<-", "")
    print(format(tab, digits = 4), row.names = FALSE)
  }
  invisible(x)
}

#' @describeIn kernel_ridge The cross-validated error against `lambda` (on a
#'   log scale), the chosen value marked; needs a fit with several `lambda`.
#' @importFrom graphics abline axis legend plot points
#' @export
plot.kernel_ridge <- function(x, ...) {
  if (is.null(x$cv)) {
    abort_arg("x", "was fitted with one lambda, so there is no cross-validated error to plot: fit with several lambda values.")
  }
  cv <- x$cv
  positive <- cv$lambda > 0
  graphics::plot(cv$lambda[positive], cv$error[positive], type = "b", log = "x", pch = 19,
                 xlab = "lambda", ylab = "cross-validated error",
                 main = "kernel ridge: error against lambda", ...)
  graphics::abline(v = x$lambda, lty = 2, col = "firebrick")
  graphics::points(x$lambda, cv$error[cv$lambda == x$lambda], pch = 1, cex = 2,
                   col = "firebrick")
  graphics::legend("topleft", legend = sprintf("chosen lambda = %s", format(x$lambda, digits = 3)),
                   lty = 2, col = "firebrick", bty = "n")
  invisible(x)
}
