# Kernel ridge regression in a fitted forest kernel, with lambda chosen by cross-validation.

#' Kernel ridge regression in a forest kernel
#'
#' Fits \eqn{(K + \lambda I) s = y - \bar y} on the kernel's training rows,
#' \eqn{K = Z Z^T}, with [kernel_solve()], never forming K. Predictions at
#' new rows are \eqn{\bar y + K(new, train) s}, computed as
#' \eqn{Z_{new} (Z^T s)}.
#'
#' @section Choosing lambda:
#' With several values of `lambda`, each is fitted on all folds but one and
#' scored on the held-out fold (one block solve per fold serves every
#' `lambda` and every response column, see [kernel_solve()]); the value with
#' the smallest mean held-out error over the scored rows is refitted on all
#' rows. The forest grew its leaves on the kernel's training rows, so a
#' held-out row is not new to the trees that drew it: through those trees,
#' the leaves it shares were shaped by its own response, its held-out error
#' is optimistic and leans towards small values of `lambda`.
#'
#' When the kernel holds in-bag counts (`oob = TRUE`, the default then), a
#' held-out row is scored through the trees that did not draw it only, the
#' out-of-bag analogue of cross-validation: its prediction is
#' \eqn{\bar y + (T / T_a) \sum_{t: a \notin b_t} Z_t(a) Z_t^T s}, where
#' \eqn{T_a} counts the trees that did not draw row a and \eqn{s} solves the
#' system on the other folds; the factor \eqn{T / T_a} keeps the scale of a
#' kernel row through all T trees. Neither the trees used nor the fit has
#' seen the row's response, so the score is an honest held-out error, exact
#' rather than approximated; rows drawn for every tree are not scored. Without
#' in-bag counts (or with `oob = FALSE`) rows are scored through all trees,
#' plain k-fold cross-validation, with the optimism above.
#'
#' @section Cross-validation without in-bag counts:
#' A kernel without in-bag counts (a forest trained without
#' `keep.inbag = TRUE`, boosted trees and other models of [tree_leaves()])
#' has no trees that left a row out: its model grew every leaf on all the
#' training rows, held-out folds included, so no fold is honest. The
#' optimism can be large: for 100 boosted trees of depth 4 on the Boston
#' housing data, the cross-validated mean squared error at the chosen
#' `lambda` was 2.8 where 150 rows held out from the model gave 6.7 to 9.7
#' (three splits). So `kernel_ridge()` with several `lambda` on such a
#' kernel warns, with class `kelpieWeights_warning_dishonest_cv`, and
#' `summary()` of the fit says the cross-validation was not honest. Honest
#' choices of lambda score it on rows the model never saw: a held-out set
#' (fit the model and the kernel on the other rows, then one `kernel_ridge()`
#' per value of `lambda`, each scored by `predict()` on the held-out rows),
#' or folds whose model, kernel and fit are refitted without each fold; for a
#' forest, in-bag counts give out-of-bag scores. Where the optimism is
#' understood (to compare values of lambda only, say), silence the warning
#' with `suppressWarnings(kernel_ridge(...), classes =
#' "kelpieWeights_warning_dishonest_cv")`; the warning of a chosen value at the
#' end of the grid stays.
#'
#' The element `cv` holds, per `lambda`, the mean held-out error and its
#' standard error over the folds (the standard deviation of the per-fold
#' means over the square root of the number of folds), in columns named for
#' the error: `mse` and `mse_se` (mean squared error) for a numeric
#' response, `brier` and `brier_se` (Brier score) for a factor; its
#' attribute `folds` holds the per-fold means (a fold by lambda matrix).
#' With three or more values, a chosen `lambda` at either end of the grid
#' raises a warning of class `kelpieWeights_warning_lambda_edge`: the best
#' value may lie beyond it.
#'
#' A factor `y` is fitted as one column per class (the class indicator less
#' its mean); predictions are then class probabilities: the fitted indicator
#' values, negative ones set to 0, scaled to sum to 1 (the raw values already
#' sum to 1). The cross-validated error is then the mean over rows of the
#' squared distance between the predicted probabilities and the indicators
#' (the Brier score).
#'
#' @section The lambda path:
#' With `path = TRUE` (the default) the fit keeps, beside the chosen
#' `lambda`, the solution, the leaf coefficients and the fitted values at
#' every other value of the grid, so that `predict()`, `fitted()`, `coef()`
#' and `residuals()` answer for any of them (`lambda =`) without fitting
#' again: the answers are those of `kernel_ridge(kernel, y, lambda = l)`
#' to the solver's accuracy (see Several lambdas in [kernel_solve()]), and
#' at the chosen value exactly. The other values take one more block solve
#' of all the training rows, which costs about one solve at the grid's
#' smallest value, and memory of \eqn{8 (2 n + L) k} bytes per value, for
#' n training rows, L leaves and k response columns: the size of the fit at
#' one value, times the values of the grid. `path = FALSE` keeps the chosen
#' value alone, as a fit saved before fits kept their path does.
#'
#' @param kernel A fitted [forest_kernel()].
#' @param y The response of the kernel's training rows: a numeric vector, or
#'   a factor or logical vector for classes, one element per row, without
#'   missing values. A character vector is refused: convert it with
#'   `factor()` or `as.numeric()`, whichever you mean.
#' @param lambda One or more distinct shifts, finite and \eqn{\ge 0}; a
#'   repeated value is refused, as by [kernel_solve()]. The default is
#'   nine values from 0.001 to 10 times the mean diagonal of K, log-spaced:
#'   for the default `"mean"` weighting, K has a diagonal of 1 and entries
#'   that are shares of trees, so these values mean the same at any number of
#'   trees. The values may come in any order; the cross-validation table
#'   lists them in increasing order. For `predict()`, `fitted()`, `coef()`
#'   and `residuals()`: `NULL` (the default) for the chosen value, or one
#'   value of the fit's `lambda_path` (see The lambda path), matched up to a
#'   few units in the last place; any other value is refused with an error
#'   of class `kelpieWeights_error_lambda_not_fitted`.
#' @param path With several `lambda`: whether the fit keeps its solution at
#'   every value of the grid, not only at the chosen one (see The lambda
#'   path).
#' @param folds With several `lambda`: the number of cross-validation folds
#'   (rows are assigned at random, so set a seed for repeatable folds), or a
#'   vector giving the fold of every row.
#' @param oob With several `lambda`: whether held-out rows are scored through
#'   the trees that did not draw them (see Choosing lambda), which needs in-bag
#'   counts. `NULL`, the default, does so when the kernel holds them.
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
#'   `coef()`, `residuals()`, `summary()`, `print()` and `plot()` methods: a
#'   list holding the `kernel`, the chosen `lambda`, the solution `s` (a
#'   matrix, one column per response column), `center` (the response means),
#'   `leaf_coef` (\eqn{Z^T s}), `cv` (see Choosing lambda, or `NULL`),
#'   `cv_method` (`"out-of-bag"` or `"k-fold"`), `iters` (iterations of the
#'   final solves), `fitted`, `lambda_path` (the values of lambda the fit
#'   answers for, in increasing order), `path` (the solutions `s`, leaf
#'   coefficients `leaf_coef` and fitted values `fitted` at the grid's other
#'   values `lambda`, as arrays of rows by response column by value, or
#'   `NULL`) and `comm`. A fit refuses to predict once its `kernel` has been
#'   replaced.
#' @seealso [forest_kernel()], [kernel_solve()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   train <- iris[-(1:30 * 5), ]  # every fifth flower held out
#'   test <- iris[1:30 * 5, ]
#'   # in-bag counts let the cross-validation score rows out of bag
#'   fit <- ranger::ranger(Sepal.Length ~ ., data = train, num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, train, threads = 1)
#'   set.seed(1)  # the folds
#'   kr <- kernel_ridge(k, train$Sepal.Length, threads = 1)
#'   print(kr)  # the held-out error is smallest inside the grid
#'   pred <- predict(kr, test, threads = 1)
#'   mean((pred - test$Sepal.Length)^2)  # error on the held-out flowers
#'   # every value of the grid answers, without fitting again
#'   kr$lambda_path
#'   err <- sapply(kr$lambda_path, function(l) {
#'     mean((predict(kr, test, lambda = l, threads = 1) - test$Sepal.Length)^2)
#'   })
#'   signif(err, 3)
#' }
#' @importFrom stats predict fitted coef residuals
#' @export
kernel_ridge <- function(kernel, y, lambda = NULL, folds = 5, oob = NULL, path = TRUE,
                         threads = default_threads(), comm = NULL) {
  check_kernel(kernel)
  path <- check_flag(path, "path")
  threads <- check_threads(threads)
  comm <- check_comm(comm)
  oob <- if (is.null(oob)) !is.null(kernel_inbag(kernel)) else check_flag(oob, "oob")
  if (oob) check_averaging(kernel, "out-of-bag scores (oob = TRUE)")
  if (oob && is.null(kernel_inbag(kernel))) {
    abort_arg("oob", paste0(
      "= TRUE scores held-out rows through the trees that did not draw them, which needs the ",
      "forest's in-bag counts; this kernel lacks them (train the forest with keep.inbag = TRUE), ",
      "or set oob = FALSE for plain k-fold scores."), class = "kelpieWeights_error_no_inbag")
  }
  n <- kernel_n_rows(kernel)
  check_shards(comm, n, "kernel", list())
  resp <- ridge_response(y, n)
  # A shard's mean squared entry times its trees is its part of K's mean
  # diagonal (the mean over the entries, as they are laid out in Z).
  if (is.null(lambda)) {
    lambda <- comm_sum(mean_square_entry(kernel) * kernel$n_trees, comm) *
      10^seq(-3, 1, by = 0.5)
  }
  # the cross-validation table lists the values in increasing order
  lambda <- sort(check_lambda(lambda))
  cv <- NULL
  chosen <- lambda
  if (length(lambda) > 1L) {
    fold <- check_folds(folds, n)
    cv <- ridge_cv(kernel, resp$Y, lambda, fold, oob, threads, comm)
    if (is.null(kernel_inbag(kernel))) warn_dishonest_cv()
    best <- which.min(cv[[2L]])
    chosen <- lambda[[best]]
    if (length(lambda) > 2L && best %in% c(1L, length(lambda))) {
      warning(structure(class = c("kelpieWeights_warning_lambda_edge", "warning", "condition"),
        list(message = sprintf(paste0(
          "the chosen lambda (%s) is the %s value of the grid, so a better one may lie beyond it: ",
          "give `lambda` values that reach further %s."), format(chosen, digits = 4),
          if (best == 1L) "smallest" else "largest", if (best == 1L) "down" else "up"),
          call = NULL)))
    }
  }
  center <- colMeans(resp$Y)
  B <- sweep(resp$Y, 2L, center)
  # the chosen lambda in a solve of its own, whose solution is exactly that
  # of a fit with this one lambda; the rest of the grid in one more solve
  fit <- ridge_fit(kernel, B, chosen, center, threads, comm)
  others <- if (path) setdiff(lambda, chosen) else numeric()
  rest <- if (length(others)) c(list(lambda = others), ridge_fit(kernel, B, others, center, threads, comm))
  s <- matrix(fit$s, nrow(B), ncol(B))
  attr(s, "iters") <- as.vector(fit$iters)
  structure(list(
    kernel = kernel, lambda = chosen, s = s, center = center,
    leaf_coef = matrix(fit$leaf_coef, ncol = ncol(B)), cv = cv,
    cv_method = if (is.null(cv)) NULL else if (oob) "out-of-bag" else "k-fold",
    iters = attr(s, "iters"), fitted = matrix(fit$fitted, ncol = ncol(B)), levels = resp$levels,
    y = y, lambda_path = if (path) lambda else chosen, path = rest,
    kernel_parts = .subset2(kernel, 1L), comm = comm
  ), class = "kernel_ridge")
}

# The fit at each of `lambda` from one block solve: the solutions s, the
# leaf coefficients Z' s and the fitted values Z (Z' s) plus the centre, as
# arrays of rows (training rows or leaves) by response column by lambda, and
# the iterations (response column by lambda).
ridge_fit <- function(kernel, B, lambda, center, threads, comm) {
  S <- ridge_solve(kernel, B, lambda, threads, comm)
  k <- ncol(B)
  m <- length(lambda)
  # Z' s and Z (Z' s) over the kernel's columns, in the order and with the
  # sums of Matrix's products on Z built for them, without building Z; each
  # column summed on its own, so a column's sums do not depend on the others
  prod <- .Call(`_kelpieWeights_column_products_cpp`, kernel_handle(kernel), matrix(S, nrow(S)))
  fitted <- comm_sum(prod$fitted, comm) + rep(rep(center, each = nrow(B)), m)
  list(s = array(as.vector(S), c(nrow(B), k, m)), iters = attr(S, "iters"),
       leaf_coef = array(prod$leaf, c(nrow(prod$leaf), k, m)),
       fitted = array(fitted, c(nrow(B), k, m)))
}

# Folds scored through trees whose leaves grew on every row, held-out ones
# included, give errors too small by a factor that depends on the model:
# 2.4 to 3.5 for boosted trees on the Boston housing data (see ?kernel_ridge).
warn_dishonest_cv <- function() {
  warn_class("kelpieWeights_warning_dishonest_cv", paste0(
    "lambda was chosen by k-fold cross-validation, which is not honest on a kernel without ",
    "in-bag counts: the model grew its leaves on every training row, held-out folds included, ",
    "so the held-out errors are optimistic (several times too small for boosted trees) and ",
    "favour small lambda. Choose lambda on rows the model never saw: a held-out set (one fit ",
    "per lambda, scored by predict()), or folds whose model is refitted without the fold; for ",
    "a forest, keep its in-bag counts (keep.inbag = TRUE) for out-of-bag scores. Silence this ",
    "with suppressWarnings(classes = \"kelpieWeights_warning_dishonest_cv\") (see ?kernel_ridge)."))
}

# The reason a fit's cross-validation is not honest, or NULL when it is
# (out-of-bag scores) or there was none.
cv_dishonesty <- function(object) {
  if (!identical(object$cv_method, "k-fold")) return(NULL)
  if (is.null(kernel_inbag(object$kernel))) {
    "the kernel's leaves were grown on every training row, held-out folds included"
  } else {
    "held-out rows were scored through the trees that drew them (oob = FALSE)"
  }
}

# Z's mean squared entry, over its entries as they are laid out (a shard's
# part of K's mean diagonal, over its trees), from the native code without
# a vector of every entry. While Z fits a dgCMatrix, the bits of the mean of
# the entries themselves, as the default grid has always been; past that,
# from the column counts, which may differ from it in the last bits.
mean_square_entry <- function(kernel) {
  .Call(`_kelpieWeights_mean_square_entry_cpp`, kernel_handle(kernel))
}

# The response as a matrix: one column, or one indicator column per class.
ridge_response <- function(y, n) {
  if (is.character(y)) {
    abort_arg("y", paste0(
      "is a character vector: convert it first, with factor(y) to fit classes (class ",
      "probabilities) or as.numeric(y) to fit numbers, so that the fit does what you mean."))
  }
  if (is.logical(y) && is.null(dim(y))) y <- factor(y, levels = c(FALSE, TRUE))
  if (is.factor(y)) {
    check_response_length(y, n)
    if (anyNA(y)) abort_arg("y", "holds NA; give the class of every training row.")
    y <- droplevels(y)
    if (nlevels(y) < 2L) abort_arg("y", "must have at least two classes.")
    Y <- outer(as.integer(y), seq_len(nlevels(y)), "==") * 1
    colnames(Y) <- levels(y)
    return(list(Y = Y, levels = levels(y)))
  }
  if (!is.numeric(y) || is.object(y) || !is.null(dim(y))) {
    abort_arg("y", sprintf("must be a numeric vector, a factor or a logical vector, not %s.",
                           describe(y)))
  }
  list(Y = matrix(check_response(y, n), ncol = 1L), levels = NULL)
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
# them all, on the kernel's rows where `keep` is TRUE (all for NULL): an
# n x k x m array, with the iterations (k x m) in "iters".
ridge_solve <- function(kernel, B, lambda, threads, comm = NULL, keep = NULL) {
  res <- solve_rows(kernel, keep, unname(B), lambda = lambda, threads = threads, comm = comm)
  S <- res$x
  # the list lets go of the solutions, which then take their attribute in place
  res$x <- NULL
  attr(S, "iters") <- res$iters
  S
}

# The scale of each row's out-of-bag kernel row, for scoring held-out rows
# through their out-of-bag trees: a row's entries in the trees that drew it
# count 0 (the native fold code reads that from the in-bag counts) and the
# rest are scaled by T / T_oob, so that its kernel row keeps the scale of
# one through all T trees; rows that every tree drew are not "scored".
oob_rows <- function(kernel, comm = NULL) {
  n_tree <- kernel$n_trees
  n_oob <- .Call(`_kelpieWeights_oob_trees_cpp`, kernel_handle(kernel))
  # shards over MPI: a row's scale counts its out-of-bag trees in every shard
  if (!is.null(comm)) {
    n_tree <- kernel_total_trees(kernel)
    n_oob <- comm_sum(as.double(n_oob), comm)
  }
  list(scale = n_tree / pmax(n_oob, 1), scored = n_oob > 0L)
}

# Held-out error per lambda and fold: one block solve per fold serves every
# response column and every lambda. The rows of a fold are scored through all
# trees (k-fold) or through the trees that did not draw them (out-of-bag), and
# the error of a row is its squared distance to the response (summed over
# the class columns: the Brier score). A data frame of lambda, the mean error
# over scored rows and its standard error over folds; the per-fold means are
# kept in attr "folds".
ridge_cv <- function(kernel, Y, lambda, fold, oob, threads, comm = NULL) {
  handle <- kernel_handle(kernel)
  score <- if (oob) oob_rows(kernel, comm) else list(scale = NULL, scored = rep(TRUE, nrow(Y)))
  folds <- sort(unique(fold))
  sse <- matrix(0, length(folds), length(lambda))
  rows <- numeric(length(folds))
  for (f in seq_along(folds)) {
    test <- fold == folds[[f]]
    center <- colMeans(Y[!test, , drop = FALSE])
    S <- ridge_solve(kernel, sweep(Y[!test, , drop = FALSE], 2L, center), lambda, threads, comm,
                     keep = !test)
    held <- test & score$scored
    rows[[f]] <- sum(held)
    if (!rows[[f]]) next
    # Z_held (Z_train' s) for every column and lambda at once (column
    # (l - 1) * ncol(Y) + j for column j at lambda l)
    dim(S) <- c(nrow(S), length(S) %/% nrow(S))  # in place: no copy of the solutions
    pred_all <- comm_sum(.Call(`_kelpieWeights_fold_predict_cpp`, handle, !test, S, held,
                               score$scale), comm)
    rm(S)
    for (l in seq_along(lambda)) {
      pred <- sweep(pred_all[, (l - 1L) * ncol(Y) + seq_len(ncol(Y)), drop = FALSE], 2L, center, "+")
      if (ncol(Y) > 1L) pred <- class_probabilities(pred)
      sse[f, l] <- sum((Y[held, , drop = FALSE] - pred)^2)
    }
  }
  if (sum(rows) == 0) {
    abort_arg("oob", "= TRUE left no row to score: every row was drawn for every tree. Set oob = FALSE.")
  }
  per_fold <- sse[rows > 0, , drop = FALSE] / rows[rows > 0]
  se <- if (nrow(per_fold) > 1L) apply(per_fold, 2L, stats::sd) / sqrt(nrow(per_fold))
        else rep(NA_real_, length(lambda))
  what <- if (ncol(Y) > 1L) "brier" else "mse"
  cv <- data.frame(lambda = lambda, error = colSums(sse) / sum(rows), se = se)
  names(cv)[2:3] <- c(what, paste0(what, "_se"))
  attr(cv, "folds") <- per_fold
  cv
}

# Class probabilities from fitted indicator values: negative ones set to 0,
# scaled to sum to 1; a row without positive values gets equal shares.
class_probabilities <- function(raw) {
  prob <- pmax(raw, 0)
  total <- rowSums(prob)
  prob <- prob / ifelse(!is.na(total) & total > 0, total, 1)
  prob[which(total <= 0), ] <- 1 / ncol(prob)
  prob
}

ridge_output <- function(object, raw, type, rows = NULL) {
  if (is.null(object$levels)) return(stats::setNames(as.vector(raw), rows))
  prob <- class_probabilities(raw)
  dimnames(prob) <- list(rows, object$levels)
  if (type == "class") {
    return(stats::setNames(factor(object$levels[max.col(prob, ties.method = "first")],
                                  levels = object$levels), rows))
  }
  prob
}

# A kernel_ridge fit with the kernel it was fitted with.
check_ridge <- function(object, arg = "object") {
  if (!inherits(object, "kernel_ridge") || !is.list(object)) {
    abort_arg(arg, sprintf("must be a fit from kernel_ridge(), not %s.", describe(object)))
  }
  check_kernel(object$kernel, arg)
  if (!identical(.subset2(object$kernel, 1L), object$kernel_parts) ||
      nrow(object$leaf_coef) != kernel_n_leaves(object$kernel)) {
    abort_arg(arg, paste0(
      "holds a kernel other than the one it was fitted with (its `kernel` was replaced): ",
      "fit again with kernel_ridge() on the kernel you want."),
      class = "kelpieWeights_error_kernel_swapped")
  }
  invisible(object)
}

#' @describeIn kernel_ridge Predictions at new rows (or the fitted values
#'   without `newdata`): numbers for a numeric response; for a factor,
#'   class probabilities (`type = "prob"`, the default) or classes
#'   (`type = "class"`). A row that the forest does not place (a missing
#'   value under a randomForest formula fit) is predicted `NA`. Predictions
#'   carry the row names of `newdata` and, at new rows, the attribute
#'   `unmatched`: the count of (row, tree) pairs in leaves without training
#'   rows (see [forest_kernel()]; a call warns past 20 % of the pairs). For a
#'   fit with `comm`, a collective call with `newdata`: every rank passes the
#'   same rows, and `unmatched` counts over every rank's trees. New rows are
#'   walked in blocks, as by [forest_predict()], without their membership
#'   matrix: memory grows with the predictions, not with the rows times
#'   the trees.
#' @param object,x A fit from `kernel_ridge()`.
#' @param newdata New rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]. No rows give predictions of none.
#' @param type For a factor response, `"prob"` or `"class"`; a numeric
#'   response refuses both.
#' @param ... Unused.
#' @export
predict.kernel_ridge <- function(object, newdata = NULL, type = c("prob", "class"),
                                 threads = default_threads(), lambda = NULL, ...) {
  check_dots(...)
  check_ridge(object)
  type <- ridge_type(object, type)
  threads <- check_threads(threads)
  at <- ridge_at(object, lambda)
  if (is.null(newdata)) {
    return(ridge_output(object, at$fitted, type, kernel_row_names(object$kernel)))
  }
  check_rows(newdata, "newdata", empty_ok = TRUE)
  q <- list(newdata = newdata, n = NROW(newdata), threads = threads)
  # a shard's unmatched pairs are a part of the whole forest's, which warns
  # once summed over the ranks
  parts <- withCallingHandlers(
    coef_sums(object$kernel, q, at$leaf_coef),
    kelpieWeights_warning_unmatched = function(w) invokeRestart("muffleWarning"))
  raw <- sweep(comm_sum(parts$fit, object$comm), 2L, object$center, "+")
  counts <- comm_sum(c(parts$unmatched, object$kernel$n_trees), object$comm)
  warn_unmatched(counts[[1L]], q$n, counts[[2L]])
  structure(ridge_output(object, raw, type, data_row_names(newdata)), unmatched = counts[[1L]])
}

# Z_new C for the query rows of `q` and a matrix C with one row per column of
# the kernel, walked block by block without Z_new: each row's sum over its
# trees of the leaf's value in Z times its row of C, added in tree order as
# the sparse product adds them; a row in no training leaf of a tree gets
# nothing from it, and a row the forest does not place NA.
coef_sums <- function(kernel, q, C) {
  # the leaves' terms, leaf by leaf, and every leaf usable: a leaf of the
  # kernel holds training rows
  terms <- t(kernel_column_values(kernel) * C)
  summary <- list(weight = rep.int(1L, nrow(C)), sums = terms, mean = terms)
  summary_answers(kernel, q, summary, "sum")
}

# `type` of predict(): "prob" or "class" for classes; a numeric response has
# one kind of prediction, and asking for classes or probabilities of it is
# a mistake worth stopping.
ridge_type <- function(object, type) {
  if (identical(type, c("prob", "class"))) return("prob")
  if (!is.character(type) || length(type) != 1L || !type %in% c("prob", "class", "response")) {
    abort_arg("type", "must be \"prob\" or \"class\".")
  }
  if (is.null(object$levels) && type != "response") {
    abort_arg("type", sprintf(
      "= \"%s\" asks for classes, but this fit has a numeric response: drop `type` for its numeric predictions, or fit a factor response.",
      type))
  }
  type
}

#' @describeIn kernel_ridge The fitted values at the training rows: as
#'   `predict()` without `newdata`.
#' @export
fitted.kernel_ridge <- function(object, type = c("prob", "class"), lambda = NULL, ...) {
  predict.kernel_ridge(object, type = type, lambda = lambda, ...)
}

#' @describeIn kernel_ridge The solution `s` of the system, one coefficient
#'   per training row: a vector for a numeric response, a matrix with one
#'   column per class for a factor. Predictions are the response mean plus
#'   the kernel rows times these coefficients.
#' @export
coef.kernel_ridge <- function(object, lambda = NULL, ...) {
  check_dots(...)
  check_ridge(object)
  s <- ridge_at(object, lambda)$s
  rows <- kernel_row_names(object$kernel)
  if (is.null(object$levels)) return(stats::setNames(as.vector(s), rows))
  matrix(s, nrow(s), dimnames = list(rows, object$levels))
}

#' @describeIn kernel_ridge The response less the fitted values: a vector for
#'   a numeric response; for a factor, the class indicators less the fitted
#'   class probabilities, one column per class.
#' @export
residuals.kernel_ridge <- function(object, lambda = NULL, ...) {
  check_dots(...)
  check_ridge(object)
  fit <- fitted.kernel_ridge(object, lambda = lambda)
  if (is.null(object$levels)) return(as.double(object$y) - fit)
  y <- factor(object$y, levels = object$levels)
  (outer(as.integer(y), seq_along(object$levels), "==") * 1) - fit
}

# The values of lambda a fit answers for: its grid, or the chosen one alone
# for a fit made with path = FALSE or saved before fits kept their path.
ridge_grid <- function(object) {
  if (is.null(object$lambda_path)) object$lambda else object$lambda_path
}

# The solution, leaf coefficients and fitted values of a fit at `lambda`
# (NULL for the chosen one), which must be a value of its grid up to a few
# units in the last place: a value typed back from print() matches, one
# between the grid's values is refused rather than answered for another.
ridge_at <- function(object, lambda = NULL) {
  own <- list(s = object$s, leaf_coef = object$leaf_coef, fitted = object$fitted)
  if (is.null(lambda)) return(own)
  if (!is.numeric(lambda) || is.object(lambda) || length(lambda) != 1L || !is.finite(lambda)) {
    abort_arg("lambda", sprintf("must be one finite number, a value of the fit's `lambda_path`, not %s.",
                                describe(lambda)))
  }
  grid <- ridge_grid(object)
  hit <- which(abs(grid - lambda) <= 8 * .Machine$double.eps * pmax(abs(grid), abs(lambda)))
  if (!length(hit)) {
    kept <- if (length(grid) == 1L) {
      sprintf("this fit answers for its lambda alone (%s)", format(grid, digits = 15))
    } else {
      sprintf("this fit answers for the %d values of its `lambda_path`, from %s to %s",
              length(grid), format(min(grid), digits = 15), format(max(grid), digits = 15))
    }
    abort_arg("lambda", sprintf(paste0(
      "= %s is not a value the fit was solved at: %s. Give one of them, or fit again with ",
      "kernel_ridge(lambda = ) holding the value you want."), format(lambda, digits = 15), kept),
      class = "kelpieWeights_error_lambda_not_fitted")
  }
  value <- grid[[hit[[1L]]]]
  if (value == object$lambda) return(own)
  j <- match(value, object$path$lambda)
  k <- ncol(object$s)
  list(s = matrix(object$path$s[, , j], ncol = k),
       leaf_coef = matrix(object$path$leaf_coef[, , j], ncol = k),
       fitted = matrix(object$path$fitted[, , j], ncol = k))
}

#' @describeIn kernel_ridge The fit in numbers: response, lambda and how it
#'   was chosen, the cross-validation table (and, for k-fold scores, why they
#'   are not honest: `cv_dishonest`), the training error and the solver's
#'   iterations; a list of class `"summary_kernel_ridge"` that prints.
#' @export
summary.kernel_ridge <- function(object, ...) {
  check_dots(...)
  check_ridge(object)
  res <- residuals.kernel_ridge(object)
  k <- object$kernel
  structure(list(
    response = if (is.null(object$levels)) "numeric" else "factor", levels = object$levels,
    rows = kernel_n_rows(k), trees = k$n_trees, weighting = k$weighting, lambda = object$lambda,
    cv_method = object$cv_method, cv = object$cv, cv_dishonest = cv_dishonesty(object),
    training_error = sum(as.matrix(res)^2) / kernel_n_rows(k),
    error_name = if (is.null(object$levels)) "mean squared error" else "Brier score",
    iters = object$iters
  ), class = "summary_kernel_ridge")
}

#' @export
print.summary_kernel_ridge <- function(x, ...) {
  cat(sprintf("<kernel_ridge> %s response%s; %s training rows, %s trees, %s weighting\n",
              x$response, if (is.null(x$levels)) "" else
                sprintf(" (%s)", paste(x$levels, collapse = ", ")),
              fmt_count(x$rows), fmt_count(x$trees), x$weighting))
  cat(sprintf("lambda = %s%s\n", format(x$lambda, digits = 4),
              if (is.null(x$cv)) ", given" else sprintf(", chosen by %s cross-validation",
                                                        x$cv_method)))
  cat(sprintf("training %s: %s (optimistic: the forest and the fit saw these rows)\n",
              x$error_name, format(x$training_error, digits = 4)))
  if (!is.null(x$cv)) {
    best <- x$cv[x$cv$lambda == x$lambda, ]
    cat(sprintf("held-out %s at the chosen lambda: %s (standard error %s)\n", x$error_name,
                format(best[[2L]], digits = 4), format(best[[3L]], digits = 2)))
    cat(sprintf("%s cross-validated %s by lambda (standard error over %d folds):\n",
                x$cv_method, x$error_name, nrow(attr(x$cv, "folds"))))
    print_cv_table(x$cv, x$lambda)
    if (!is.null(x$cv_dishonest)) {
      cat(sprintf("cross-validation: not honest: %s\n", x$cv_dishonest))
    }
  }
  cat(sprintf("solver iterations: %s\n", paste(x$iters, collapse = ", ")))
  invisible(x)
}

#' @describeIn kernel_ridge A short account of the fit.
#' @export
print.kernel_ridge <- function(x, ...) {
  k <- x$kernel
  what <- if (is.null(x$levels)) "numeric response" else
    sprintf("factor response, %d classes", length(x$levels))
  cat(sprintf("<kernel_ridge> %s; %d training rows, %d trees, %s weighting\n", what,
              kernel_n_rows(k), k$n_trees, k$weighting))
  cat(sprintf("  lambda = %s; solver iterations: %s\n", format(x$lambda, digits = 4),
              paste(x$iters, collapse = ", ")))
  if (!is.null(x$cv)) {
    cat(sprintf("  %s cross-validated %s by lambda (with its standard error over folds):\n",
                x$cv_method, if (is.null(x$levels)) "mean squared error" else "Brier score"))
    print_cv_table(x$cv, x$lambda)
  }
  if (length(x$lambda_path) > 1L) {
    cat(sprintf("  kept at all %d values of lambda: predict(), fitted() and coef() take `lambda =`\n",
                length(x$lambda_path)))
  }
  invisible(x)
}

# The cross-validation table, one line per lambda, the chosen one marked.
print_cv_table <- function(cv, chosen) {
  attr(cv, "folds") <- NULL
  cv$chosen <- ifelse(cv$lambda == chosen, "<-", "")
  print(format(cv, digits = 4), row.names = FALSE)
}

#' @describeIn kernel_ridge The cross-validated error against `lambda` (on a
#'   log scale) with bars of one standard error, the chosen value marked;
#'   needs a fit with several `lambda`.
#' @importFrom graphics abline axis legend plot points segments
#' @export
plot.kernel_ridge <- function(x, ...) {
  if (is.null(x$cv)) {
    abort_arg("x", "was fitted with one lambda, so there is no cross-validated error to plot: fit with several lambda values.")
  }
  cv <- x$cv
  positive <- cv$lambda > 0
  err <- cv[[2L]]
  se <- ifelse(is.na(cv[[3L]]), 0, cv[[3L]])
  label <- if (is.null(x$levels)) "mean squared error" else "Brier score"
  graphics::plot(cv$lambda[positive], err[positive], type = "b", log = "x", pch = 19,
                 ylim = range(c(err - se, err + se)[c(positive, positive)]),
                 xlab = "lambda", ylab = sprintf("%s cross-validated %s", x$cv_method, label),
                 main = "kernel ridge: error against lambda", ...)
  graphics::segments(cv$lambda[positive], (err - se)[positive], cv$lambda[positive],
                     (err + se)[positive])
  graphics::abline(v = x$lambda, lty = 2, col = "firebrick")
  graphics::points(x$lambda, err[cv$lambda == x$lambda], pch = 1, cex = 2, col = "firebrick")
  graphics::legend("topleft", legend = sprintf("chosen lambda = %s", format(x$lambda, digits = 3)),
                   lty = 2, col = "firebrick", bty = "n")
  invisible(x)
}
