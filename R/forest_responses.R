# Forest responses: predictions, quantiles, distribution functions and error estimates from the forest weights, without forming them.

#' Forest predictions of any response, without forming the weights
#'
#' \eqn{W Y}: the forest-weighted mean of training responses at each query
#' row, with the weights of [forest_weights()] (in-bag counts included when
#' the kernel holds them; out-of-bag for the training rows by default). Each
#' leaf's weighted mean of `y` is taken once (see [leaf_summary()]); a query
#' row then reads one mean per tree, so the weight matrix is never formed,
#' and new rows are walked and answered in blocks: working memory is a few
#' numbers per leaf plus the result. With the responses the
#' forest was trained on and in-bag counts, this is the forest's own
#' regression prediction (out-of-bag for the training rows).
#'
#' @inheritParams forest_weights
#' @param y Training responses, one per row of the kernel's training data:
#'   a numeric vector, a numeric matrix (one column per response), or a
#'   factor, which gives the forest-weighted share of each level (one column
#'   per level).
#' @return For a numeric vector `y`, a numeric vector with one value per
#'   query row; otherwise a matrix with one row per query row and one column
#'   per response (or level). Rows that no tree weighs (see
#'   [forest_weights()]) are `NA`. The attribute `trees` gives the number of
#'   trees that weigh each query row, and `unmatched` counts the (row, tree)
#'   pairs whose leaf held no training weight (a call on new rows warns past
#'   20 % of the pairs; see "New rows in leaves without training rows" in
#'   [forest_kernel()]).
#' @seealso [forest_quantiles()], [forest_cdf()], [forest_error()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 50,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   pred <- forest_predict(k, mtcars$mpg[1:25], mtcars[26:32, ], threads = 1)
#'   print(cbind(pred, ranger = predict(fit, mtcars[26:32, ], num.threads = 1)$predictions))
#'   # several responses at once; out-of-bag for the training rows
#'   head(forest_predict(k, as.matrix(mtcars[1:25, c("mpg", "hp")]), threads = 1))
#' }
#' @export
forest_predict <- function(kernel, y, newdata = NULL, oob = is.null(newdata),
                           threads = default_threads()) {
  q <- check_query(kernel, newdata, oob, threads, "predictions", walk = FALSE)
  n <- kernel_n_rows(kernel)
  resp <- response_columns(y, n, matrix_ok = TRUE)
  Y <- resp$Y
  levels <- resp$levels
  summary <- native_summary(kernel, FALSE, NULL, if (is.matrix(Y)) Y else matrix(Y, ncol = 1L),
                            q$threads)
  mean_answers(kernel, q, summary, oob, if (is.null(levels)) colnames(Y) else levels,
               vector = is.null(levels) && !is.matrix(Y))
}

#' Conditional quantiles and distribution functions from the forest weights
#'
#' The forest-weighted distribution of the training responses at each query
#' row, \eqn{F(v \mid x) = \sum_i \alpha_i(x) 1\{y_i \le v\}}{F(v | x) = sum_i
#' alpha_i(x) 1{y_i <= v}}, with the weights \eqn{\alpha(x)} of
#' [forest_weights()] (in-bag counts included when the kernel holds them;
#' out-of-bag for the training rows by default). `forest_quantiles()` gives
#' its quantiles \eqn{\inf\{v : F(v \mid x) \ge p\}}{inf{v : F(v | x) >= p}},
#' `forest_cdf()` its values at `at`. The responses are ranked once and each
#' leaf's weighted training rows sorted by them (a [leaf_summary()], built
#' for the call; build one to ask many questions of one response); a query
#' row then reads each of its leaves once, and the weight matrix is never
#' formed.
#'
#' @section Definition, ties and rounding:
#' The quantile at p is the smallest training response v, among those with
#' a positive weight at x, whose cumulative weight \eqn{F(v \mid x)}{F(v | x)}
#' reaches p. Equal responses are one value: their weights are summed before
#' the comparison. As the weights are sums of fractions, a cumulative weight
#' that equals p exactly may be computed a rounding error below it; a
#' cumulative weight counts as reaching p when it is at least
#' \eqn{(p - 10^{-10})} times the row's total weight (1 up to rounding). So
#' `probs = 0` gives the smallest response with positive weight and
#' `probs = 1` the largest. `forest_cdf()` gives the cumulative weight of the
#' responses at or below each value of `at`, divided by the row's total, so
#' that it reaches exactly 1 at the largest response.
#'
#' @section Rows without weights:
#' A query row that no tree weighs (see [forest_weights()]: for out-of-bag
#' weights, a training row drawn for every tree) has no distribution: its
#' row of the result is `NA`.
#'
#' @section Classical weights:
#' With in-bag counts, the weights are those of the forest's own
#' predictions. For the weights without in-bag counts, the leaf means of all
#' training rows that fall in a leaf, build the kernel with
#' `forest_kernel(fit, X, inbag = NULL)` and give `newdata` (out-of-bag
#' weights need in-bag counts).
#'
#' @inheritParams forest_weights
#' @param y Training responses: a numeric vector with one value per row of
#'   the kernel's training data, without `NA`.
#' @param probs Probabilities in \[0, 1\], in any order (the columns follow
#'   it; repeats are allowed).
#' @return A numeric matrix with one row per query row and one column per
#'   probability (named as [stats::quantile()] names them) or per value of
#'   `at`, with the attribute `unmatched`, the count of (row, tree) pairs
#'   whose leaf held no training weight (a call on new rows warns past 20 %
#'   of the pairs; see [forest_kernel()]).
#' @seealso [forest_predict()], [forest_error()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 50,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   y <- mtcars$mpg[1:25]
#'   print(forest_quantiles(k, y, mtcars[26:32, ], probs = c(0.1, 0.5, 0.9), threads = 1))
#'   print(forest_cdf(k, y, at = c(15, 20, 25), newdata = mtcars[26:32, ], threads = 1))
#'   # out-of-bag quantiles of the training rows
#'   head(forest_quantiles(k, y, threads = 1))
#' }
#' @export
forest_quantiles <- function(kernel, y, newdata = NULL, probs = c(0.1, 0.5, 0.9),
                             oob = is.null(newdata), threads = default_threads()) {
  q <- check_query(kernel, newdata, oob, threads, "quantiles", walk = FALSE)
  probs <- check_levels(probs, "probs", lower = 0, upper = 1, open = FALSE)
  y <- check_response(y, kernel_n_rows(kernel))
  quantile_answers(kernel, q, response_summary(kernel, y, q$threads, ranks = TRUE, sums = FALSE),
                   oob, probs)
}

#' @rdname forest_quantiles
#' @param at Values at which to evaluate the distribution function: a
#'   numeric vector without `NA` (`-Inf` and `Inf` are allowed), in any
#'   order.
#' @export
forest_cdf <- function(kernel, y, at, newdata = NULL, oob = is.null(newdata),
                       threads = default_threads()) {
  q <- check_query(kernel, newdata, oob, threads, "distribution functions", walk = FALSE)
  at <- check_at(at)
  y <- check_response(y, kernel_n_rows(kernel))
  cdf_answers(kernel, q, response_summary(kernel, y, q$threads, ranks = TRUE, sums = FALSE), oob,
              at)
}

#' Conditional prediction error and intervals from out-of-bag errors
#'
#' Estimates, for each query row, the distribution of the forest's
#' prediction error from the out-of-bag errors of the training rows that
#' share its leaves: training row i's out-of-bag error
#' \eqn{e_i = y_i - \hat y_{oob}(i)} counts once for each tree in which i
#' was out of bag and falls in the query row's leaf. With the pooled errors
#' \eqn{e_1, \dots, e_N} of a query row,
#' \describe{
#'   \item{`pred`}{the forest's prediction, [forest_predict()];}
#'   \item{`mspe`}{the mean squared error \eqn{\sum e^2 / N};}
#'   \item{`bias`}{the negative mean error \eqn{-\sum e / N};}
#'   \item{`lower_<alpha>`, `upper_<alpha>`}{`pred` plus the quantiles of the
#'     pooled errors at `alpha / 2` and `1 - alpha / 2`, the quantile at p
#'     being the smallest pooled error whose cumulative count reaches
#'     `ceiling(N * p)`.}
#' }
#' These are the definitions (and column names) of the forestError
#' package's `quantForestError()` for regression forests, computed from the
#' kernel without forming the weights. The out-of-bag predictions are the
#' kernel's out-of-bag weights applied to `y`, equal to the forest's own
#' when `y` is the response it was trained on. Rows with no pooled error are
#' `NA`.
#'
#' @section The training rows:
#' With `newdata = NULL`, each training row is asked out of bag: through the
#' trees that did not draw it, its prediction the out-of-bag one and its
#' pooled errors those of the other rows out of bag in its leaves there. Its
#' own error, which sits once in each of those leaves, is left out of the
#' count, the means and the quantiles, so that no row judges its own
#' interval (as [forest_calibration()] uses them). A row drawn for every
#' tree has no out-of-bag answer: its row is `NA`, and the attribute
#' `never_oob` counts such rows.
#'
#' @section Classification forests:
#' A factor `y` gives the misclassification rate `mcr` instead: the share of
#' the pooled training rows (counted as above) whose out-of-bag class
#' prediction differs from their class, next to the class prediction
#' `pred`, as `quantForestError()` gives them. Those class predictions are
#' majority votes of the trees, with ties broken at random by the forest,
#' which weights do not determine: give them as `pred` (the forest's
#' prediction for `newdata`, e.g. `predict(fit, newdata)$predictions` for
#' ranger, `predict(fit, newdata)` for randomForest) and `oob_pred` (its
#' recorded out-of-bag predictions, `fit$predictions` for ranger,
#' `fit$predicted` for randomForest). `alpha` is not used.
#'
#' @inheritParams forest_weights
#' @param y The training responses the forest was trained on: a numeric
#'   vector, or a factor for a classification forest, with one value per row
#'   of the kernel's training data.
#' @param newdata Query rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]; `NULL` (the default) for the
#'   training rows, out of bag (see The training rows). No rows give a data
#'   frame of none, with the columns it has for rows.
#' @param alpha Levels of the intervals: numbers strictly between 0 and 1
#'   (0.05 gives 95 % intervals); several give several intervals.
#' @param pred,oob_pred The forest's own predictions for the rows of
#'   `newdata` and its out-of-bag predictions for the training rows, used
#'   instead of the kernel's: vectors (factors, or character, for a factor
#'   `y`) of one value per row. Needed for a factor `y`; optional otherwise.
#'   `oob_pred` may be `NA` only for training rows drawn for every tree,
#'   which are never out of bag. For the training rows (`newdata = NULL`),
#'   give no `pred`: their predictions are `oob_pred`.
#' @return A data frame with one row per query row and the columns `pred`,
#'   `mspe`, `bias`, then `lower_<alpha>` for each `alpha` and
#'   `upper_<alpha>` for each `alpha` in reverse order; for a factor `y`,
#'   the columns `pred` and `mcr`. The attribute `unmatched` counts the
#'   (row, tree) pairs whose leaf no training row reached (a call warns past
#'   20 % of the pairs; see [forest_kernel()]); for the training rows,
#'   `never_oob` counts the rows drawn for every tree.
#' @seealso [forest_error_cdf()] and [forest_error_quantiles()] for the
#'   pooled errors' distribution; [forest_quantiles()] for quantiles of the
#'   response itself.
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   err <- forest_error(k, mtcars$mpg[1:25], mtcars[26:32, ], alpha = 0.2, threads = 1)
#'   print(cbind(err, truth = mtcars$mpg[26:32]))
#'   # the training rows, out of bag, each without its own error
#'   head(forest_error(k, mtcars$mpg[1:25], alpha = 0.2, threads = 1))
#'   # a classification forest: its own class predictions are given
#'   cf <- ranger::ranger(Species ~ ., data = iris[-(1:10 * 15), ], num.trees = 100,
#'                        num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   kc <- forest_kernel(cf, iris[-(1:10 * 15), ], threads = 1)
#'   test <- iris[1:10 * 15, ]
#'   forest_error(kc, iris$Species[-(1:10 * 15)], test, threads = 1,
#'                pred = predict(cf, test, num.threads = 1)$predictions,
#'                oob_pred = cf$predictions)
#' }
#' @export
forest_error <- function(kernel, y, newdata = NULL, alpha = 0.05, threads = default_threads(),
                         pred = NULL, oob_pred = NULL) {
  e <- pooled_errors(kernel, y, newdata, threads, pred, oob_pred, alpha = alpha)
  out <- interval_answers(kernel, e$q, e$s, e$pred, e$alpha)
  if (e$classes) {
    # the errors are 0 or 1, so their mean square is their mean; a row
    # with no pooled error has none
    mcr <- out$mspe
    mcr[is.nan(mcr)] <- NA_real_
    out <- structure(data.frame(pred = e$pred, mcr = mcr, row.names = e$q$row_names),
                     unmatched = attr(out, "unmatched"))
  }
  if (is.null(newdata)) attr(out, "never_oob") <- e$never_oob
  out
}

#' Distribution functions and quantiles of the pooled out-of-bag errors
#'
#' The distribution of the forest's prediction error at each query row, as
#' [forest_error()] pools it: the out-of-bag errors \eqn{e_1, \dots, e_N}
#' of the training rows that share the query row's leaves, each counted once
#' per tree in which the training row was out of bag and shares the leaf.
#' `forest_error_cdf()` gives \eqn{\#\{e_k \le v\} / N}{#{e_k <= v} / N} at
#' each value v of `at`, `forest_error_quantiles()` the smallest pooled
#' error whose cumulative count reaches \eqn{\lceil N p \rceil}{ceiling(N p)}
#' (the smallest pooled error at p = 0): the forestError package's
#' `perror()` and `qerror()` of `quantForestError(what = c("p.error",
#' "q.error"))`, for all query rows at once. Add the prediction to an error
#' quantile for a bound of the response; `forest_error()` gives the
#' intervals so made.
#'
#' With `newdata = NULL`, the training rows are asked out of bag, as in
#' [forest_error()]: each through the trees that did not draw it, its own
#' error left out of the pooled ones.
#'
#' @inheritParams forest_error
#' @param y The training responses the forest was trained on: a numeric
#'   vector with one value per row of the kernel's training data.
#' @param newdata Query rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]; `NULL` (the default) for the training
#'   rows, out of bag.
#' @param at Errors at which to evaluate the distribution function: a
#'   numeric vector without `NA`, in any order.
#' @param probs Probabilities in \[0, 1\], in any order.
#' @param oob_pred The forest's out-of-bag predictions of the training rows,
#'   used instead of the kernel's (see [forest_error()]).
#' @return A numeric matrix with one row per query row and one column per
#'   value of `at` or per probability (named as [forest_cdf()] and
#'   [forest_quantiles()] name them), `NA` for rows with no pooled error,
#'   with the attribute `unmatched` as for [forest_error()] (and, for the
#'   training rows, `never_oob`).
#' @seealso [forest_error()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   y <- mtcars$mpg[1:25]
#'   forest_error_cdf(k, y, at = c(-2, 0, 2), newdata = mtcars[26:32, ], threads = 1)
#'   forest_error_quantiles(k, y, probs = c(0.1, 0.9), newdata = mtcars[26:32, ], threads = 1)
#'   # the training rows, out of bag, each without its own error
#'   head(forest_error_quantiles(k, y, probs = c(0.1, 0.9), threads = 1))
#' }
#' @export
forest_error_cdf <- function(kernel, y, at, newdata = NULL, threads = default_threads(),
                             oob_pred = NULL) {
  e <- pooled_errors(kernel, y, newdata, threads, NULL, oob_pred, numeric_only = TRUE)
  at <- check_at(at)
  cuts <- as.double(findInterval(at, e$s$error_values))
  error_matrix(kernel, e, "error_cdf", cuts, format(at, trim = TRUE), newdata)
}

#' @rdname forest_error_cdf
#' @export
forest_error_quantiles <- function(kernel, y, probs = c(0.05, 0.5, 0.95), newdata = NULL,
                                   threads = default_threads(), oob_pred = NULL) {
  e <- pooled_errors(kernel, y, newdata, threads, NULL, oob_pred, numeric_only = TRUE)
  probs <- check_levels(probs, "probs", lower = 0, upper = 1, open = FALSE)
  error_matrix(kernel, e, "errors", probs, probs_names(probs), newdata)
}

# One answer of the pooled errors (`type`, at `targets`) as a matrix.
error_matrix <- function(kernel, e, type, targets, names, newdata) {
  parts <- summary_answers(kernel, e$q, e$s$error, type, e$s$error_values, targets,
                           oob = is.null(newdata))
  out <- if (type == "errors") parts$quantiles else parts$result
  dimnames(out) <- list(e$q$row_names, names)
  attr(out, "unmatched") <- parts$unmatched
  if (is.null(newdata)) attr(out, "never_oob") <- e$never_oob
  out
}

# The checked query and the summaries of forest_error() and the error
# distribution functions: the query rows (new rows, or the training rows
# out of bag for newdata NULL), the response's summary where the kernel's
# predictions are needed, the summary of the out-of-bag errors, the
# predictions at the query rows (NULL: the summary's), whether `y` gives
# classes, the checked levels `alpha`, and the count of training rows never
# out of bag.
pooled_errors <- function(kernel, y, newdata, threads, pred, oob_pred, alpha = NULL,
                          numeric_only = FALSE) {
  check_out_of_bag_kernel(kernel, "prediction errors")
  threads <- check_threads(threads)
  n <- kernel_n_rows(kernel)
  training <- is.null(newdata)
  q <- if (training) training_query(kernel, threads)
       else check_query(kernel, newdata, FALSE, threads, "prediction errors", walk = FALSE)
  classes <- is.factor(y)
  if (classes && numeric_only) {
    abort_arg("y", paste0("must be numeric: the errors of class predictions are 0 or 1, whose ",
                          "pooled share forest_error() gives as `mcr`."))
  }
  if (training && !is.null(pred)) {
    abort_arg("pred", paste0("is for the rows of `newdata`; for the training rows, give their ",
                             "out-of-bag predictions as `oob_pred`."))
  }
  own_oob <- is.null(oob_pred)
  s <- NULL
  if (classes) {
    check_response_length(y, n)
    if (anyNA(y)) abort_arg("y", "holds NA; give the class of every training row.")
    for (arg in c(if (!training) "pred", "oob_pred")) {
      if (is.null(get(arg))) {
        abort_arg(arg, paste0(
          "is needed for a factor `y`: the forest's class predictions are votes with ties ",
          "broken at random, which the weights do not determine; give the fit's own."))
      }
    }
    if (!training) pred <- check_given_pred(pred, "pred", q$n, classes)
    oob_pred <- check_given_pred(oob_pred, "oob_pred", n, classes)
    errors <- as.double(as.character(y) != as.character(oob_pred))
    alpha <- numeric()
  } else {
    y <- check_response(y, n)
    if (!is.null(alpha)) alpha <- check_levels(alpha, "alpha", lower = 0, upper = 1, open = TRUE)
    if (!is.null(pred)) pred <- check_given_pred(pred, "pred", q$n, classes)
    if ((is.null(pred) && !training) || own_oob) {
      s <- response_summary(kernel, y, threads, ranks = FALSE)
    }
    oob_pred <- if (own_oob) {
      as.vector(summary_answers(kernel, training_query(kernel, threads), s$mean, "mean",
                                oob = TRUE)$fit)
    } else {
      check_given_pred(oob_pred, "oob_pred", n, classes)
    }
    errors <- y - oob_pred
  }
  # a training row drawn for every tree has no out-of-bag prediction and is
  # never pooled; one out of bag somewhere would be, so a given prediction
  # must not be missing there (the kernel's own is NA only where no leaf of
  # the row's out-of-bag trees holds training weight, and counts as 0)
  missing_oob <- is.na(errors)
  if ((classes || !own_oob) &&
      any(rowSums(kernel_inbag_rows(kernel, missing_oob) == 0L) > 0L)) {
    abort_arg("oob_pred", paste0("is NA for a training row that is out of bag in some tree; ",
                                 "give its out-of-bag prediction."))
  }
  errors[missing_oob] <- 0
  # the training rows' predictions are their out-of-bag ones
  if (training) pred <- oob_pred
  list(q = q, s = c(s, error_summary(kernel, errors, threads)), pred = pred, classes = classes,
       alpha = alpha, never_oob = if (training) sum(kernel_drawn_everywhere(kernel)))
}

# A forest's own predictions given to forest_error(): one per row, class
# labels (factor or character) for a classification forest, else finite
# numbers; NA is left to the caller (it is legitimate for out-of-bag ones).
check_given_pred <- function(x, arg, n, classes) {
  ok <- if (classes) is.factor(x) || is.character(x) else is.numeric(x) && !is.object(x)
  if (!ok || !is.null(dim(x))) {
    want <- if (classes) "a factor or character vector of classes" else "a numeric vector"
    abort_arg(arg, sprintf("must be %s with one value per row, not %s.", want, describe(x)))
  }
  if (length(x) != n) {
    abort_arg(arg, sprintf("has %d values for %d rows: give one prediction per row, in their order.",
                           length(x), n))
  }
  if (arg == "pred" && anyNA(x)) abort_arg(arg, "holds NA; give a prediction for every query row.")
  if (!classes && any(is.infinite(x))) abort_arg(arg, "holds infinite values.")
  if (classes) unname(x) else as.double(x)
}

# The response as summed columns: a factor as one indicator column per
# level (named in `levels`), numbers as they are (a matrix where allowed).
response_columns <- function(y, n, matrix_ok = FALSE) {
  if (!is.factor(y)) return(list(Y = check_response(y, n, matrix_ok = matrix_ok), levels = NULL))
  check_response_length(y, n)
  if (anyNA(y)) abort_arg("y", "holds NA; give a response for every training row.")
  Y <- matrix(0, n, nlevels(y))
  Y[cbind(seq_len(n), as.integer(y))] <- 1
  list(Y = Y, levels = levels(y))
}

check_response_length <- function(y, n) {
  if (NROW(y) != n) {
    abort_arg("y", sprintf(
      "has %d values (rows) but the kernel has %d training rows: give one response per training row, in their order.",
      NROW(y), n))
  }
}

# Training responses: numeric, finite, one per training row; a vector, or
# a matrix when matrix_ok.
check_response <- function(y, n, matrix_ok = FALSE) {
  ok <- is.numeric(y) && !is.object(y) && (is.null(dim(y)) || (matrix_ok && is.matrix(y)))
  if (!ok) {
    want <- if (matrix_ok) "a numeric vector or matrix (or a factor)" else "a numeric vector"
    abort_arg("y", sprintf("must be %s with one value per training row, not %s.", want,
                           describe(y)))
  }
  check_response_length(y, n)
  if (anyNA(y) || any(!is.finite(y))) {
    abort_arg("y", "holds NA, NaN or infinite values; give a finite response for every training row.")
  }
  if (is.matrix(y)) {
    storage.mode(y) <- "double"
    y
  } else {
    as.double(y)
  }
}

# Probabilities or levels: a non-empty numeric vector without NA inside
# [lower, upper] (open = TRUE excludes the ends).
check_levels <- function(x, arg, lower, upper, open) {
  range <- if (open) sprintf("strictly between %s and %s", lower, upper)
           else sprintf("between %s and %s", lower, upper)
  if (!is.numeric(x) || is.object(x) || length(x) == 0L || anyNA(x)) {
    abort_arg(arg, sprintf("must be a non-empty numeric vector of numbers %s, without NA, not %s.",
                           range, describe(x)))
  }
  bad <- if (open) x <= lower | x >= upper else x < lower | x > upper
  if (any(bad)) {
    abort_arg(arg, sprintf("must hold numbers %s; %s is not.", range, format(x[bad][[1L]])))
  }
  as.double(x)
}

# Responses ranked once: their sorted distinct values and each one's
# 0-based position among them. unique(), sort() and match() hash each value
# twice, quick while the distinct values fit the caches; past a million or so
# (errors are distinct as a rule), one stable radix order is faster: up to
# twice at ten million rows. Evenly spaced values tell which: a thousand of
# them without a repeat are drawn from a million distinct or more, most
# likely. Both give the same, -0 and 0 being one value (the first met kept).
rank_values <- function(y) {
  n <- length(y)
  if (n < 100000L || anyDuplicated(y[seq.int(1L, n, length.out = 1000L)])) {
    values <- sort(unique(y))
    return(list(values = values, rank = match(y, values) - 1L))
  }
  o <- order(y, method = "radix")
  sorted <- y[o]
  first <- c(TRUE, sorted[seq.int(2L, length.out = n - 1L)] != sorted[seq_len(n - 1L)])
  rank <- integer(n)
  rank[o] <- cumsum(first) - 1L
  list(values = sorted[first], rank = rank)
}
