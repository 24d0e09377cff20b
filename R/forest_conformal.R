# Conformal prediction intervals and sets from out-of-bag scores, and a check of interval calibration from out-of-bag answers alone.

#' Conformal prediction intervals and sets from out-of-bag scores
#'
#' Prediction intervals (or, for a factor `y`, sets of classes) at new rows
#' with a stated coverage, calibrated on the training rows' out-of-bag
#' answers: no rows need to be held out. Each training row i that is out of
#' bag in some tree gets a score \eqn{s_i} from its out-of-bag answers; with
#' \eqn{n} scored rows, \eqn{\hat q}{q} is the
#' \eqn{\lceil (n + 1)\,\mathrm{level} \rceil}{ceiling((n + 1) level)}-th
#' smallest score, and a new row's interval holds every value whose score
#' would be at most \eqn{\hat q}{q}. When
#' \eqn{\lceil (n + 1)\,\mathrm{level} \rceil > n}{ceiling((n + 1) level) > n}
#' (too few scored rows for the level), \eqn{\hat q}{q} is `Inf` and the
#' interval is \eqn{(-\infty, \infty)}{(-Inf, Inf)} (every class, for a
#' factor `y`). Rows drawn for every tree have no out-of-bag answer and are
#' left out (the attribute `unscored` counts them). \eqn{(n + 1)\,
#' \mathrm{level}}{(n + 1) level} is rounded down by a relative
#' \eqn{10^{-12}}{1e-12} before the ceiling, so that a product that is a
#' whole number up to rounding counts as one.
#'
#' @section Methods:
#' With \eqn{\hat y(x)}{yhat(x)} the forest's prediction ([forest_predict()],
#' out of bag for the training rows):
#' \describe{
#'   \item{`"residual"`}{score \eqn{|y - \hat y(x)|}{|y - yhat(x)|};
#'     interval \eqn{\hat y \pm \hat q}{yhat +- q}, of one width everywhere.}
#'   \item{`"quantile"`}{conformalised quantile regression on the forest's
#'     quantiles \eqn{l(x), h(x)} at `(1 - level) / 2` and `(1 + level) / 2`
#'     ([forest_quantiles()]): score \eqn{\max(l - y, y - h) / w}{max(l - y,
#'     y - h) / w} with \eqn{w = h - l}; interval \eqn{[l - \hat q w, h +
#'     \hat q w]}{[l - q w, h + q w]}. The score can be negative, and the
#'     interval then narrower than \eqn{[l, h]}; where it would be empty, it
#'     is the point \eqn{(l + h) / 2}.}
#'   \item{`"spread"` (the default)}{the absolute out-of-bag residuals
#'     \eqn{|y - \hat y|}{|y - yhat|} scaled by \eqn{s(x)}, a second forest's
#'     estimate of their size at x: a ranger regression forest grown on the
#'     training rows' variables (`X`) with those residuals as response, as
#'     many trees as the kernel's (at least 50), `num.threads = threads`
#'     and a seed drawn with [sample.int()], so that [set.seed()] repeats it.
#'     A training row's \eqn{s} is that forest's own out-of-bag prediction,
#'     so that it never saw the row's residual; a new row's is its
#'     prediction. Score \eqn{|y - \hat y| / s}{|y - yhat| / s}; interval
#'     \eqn{\hat y \pm \hat q s}{yhat +- q s}.}
#' }
#' The widths \eqn{w} and scales \eqn{s} are raised to a floor, the 5 \%
#' quantile of the scored rows' (the smallest positive one where that is 0,
#' and 1 where all are 0), at the training and the new rows alike, so that
#' a nearly zero width cannot make a score, or an interval, explode.
#'
#' @section Classification:
#' For a factor `y`, the score of a training row is \eqn{1 - p(y_i)}, its
#' true class's out-of-bag probability ([forest_predict()] of the factor);
#' a new row's prediction set holds the classes with \eqn{1 - p \le \hat
#' q}{1 - p <= q}. It may hold several classes, or none.
#'
#' @section What is guaranteed:
#' For rows exchangeable with the training rows (drawn from the same
#' distribution, independently), conformal sets cover the true response
#' with probability at least `level` on average over the new rows and the
#' training sample: \emph{marginal} coverage. Here the scores are out-of-bag
#' ones, so the guarantee holds approximately, not exactly: a training row's
#' out-of-bag answer comes from about a third of the trees, each grown
#' without it but on the other scored rows, while a new row's comes from
#' all the trees, so the training rows' scores are nearly, but not exactly,
#' exchangeable with a new row's (in practice the intervals cover a little
#' more than asked, from the out-of-bag answers' greater noise). Coverage
#' \emph{given x}, at a particular new row or in a region of the variables,
#' is not guaranteed by any method: `"residual"` intervals, of one width,
#' under-cover where the noise is large and over-cover where it is small;
#' `"quantile"` and `"spread"` adapt their width to x, and come closer.
#' [forest_calibration()] measures both from the out-of-bag answers.
#'
#' @inheritParams forest_weights
#' @param y The training responses the forest was trained on, one per row
#'   of the kernel's training data, without `NA`: a numeric vector, or a
#'   factor for prediction sets of classes.
#' @param newdata The rows to give intervals for: a matrix or data frame
#'   holding the forest's variables, as for [leaf_nodes()].
#' @param level The coverage asked for: one number strictly between 0 and
#'   1.
#' @param method `"spread"` (the default), `"quantile"` or `"residual"`;
#'   see Methods. Not used for a factor `y`.
#' @param X For `"spread"`: the training rows, as given to
#'   [forest_kernel()], on whose variables the spread forest is grown.
#' @param spread For `"spread"`, instead of `X`: the spread forest of an
#'   earlier call on the same kernel and `y` (`attr(result, "spread")`), to
#'   give intervals at other new rows without growing it again. It is a
#'   ranger forest whose `predictions` hold the training rows' out-of-bag
#'   scales (`NaN` where it has none), and which reads the forest's
#'   variables as the columns `v1`, `v2`, ... of a numeric matrix.
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @param ... Not used: a misspelt argument name is an error.
#' @return A data frame of class `forest_conformal`, one row per row of
#'   `newdata` (with its row names): `estimate` (the forest's prediction),
#'   `lower` and `upper`; for a factor `y`, `estimate` (the class of the
#'   highest forest-weighted share, the first such level on ties) and `set`,
#'   a logical matrix with one column per level, `TRUE` for the classes in
#'   the set. Rows the forest does not place are `NA`. Attributes: `method`
#'   (`"classes"` for a factor `y`), `level`, `quantile` (\eqn{\hat q}{q}),
#'   `scored` and `unscored` (the training rows with and without a score),
#'   `scale_floor` (the floor of widths or scales, 1 for `"residual"`), and
#'   `spread` (the spread forest, for `"spread"`).
#' @seealso [forest_calibration()] to check intervals on the training rows;
#'   [forest_error()] and [forest_quantiles()] for intervals without
#'   conformal calibration.
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   set.seed(1)
#'   train <- airquality[complete.cases(airquality), ]
#'   test <- train[1:10, ]
#'   train <- train[-(1:10), ]
#'   fit <- ranger::ranger(Ozone ~ ., data = train, num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, train, threads = 1)
#'   ci <- forest_conformal(k, train$Ozone, test, level = 0.8, X = train, threads = 1)
#'   print(cbind(ci, truth = test$Ozone))
#'   # the spread forest again, at other rows
#'   print(forest_conformal(k, train$Ozone, airquality[1:3, ], level = 0.8,
#'                          spread = attr(ci, "spread"), threads = 1))
#'   print(forest_conformal(k, train$Ozone, test, level = 0.8, method = "quantile", threads = 1))
#'   # prediction sets of classes
#'   cf <- ranger::ranger(Species ~ ., data = iris[-(1:10 * 15), ], num.trees = 100,
#'                        num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   kc <- forest_kernel(cf, iris[-(1:10 * 15), ], threads = 1)
#'   forest_conformal(kc, iris$Species[-(1:10 * 15)], iris[1:10 * 15, ], threads = 1)
#' }
#' @export
forest_conformal <- function(kernel, y, newdata, level = 0.9,
                             method = c("spread", "quantile", "residual"), X = NULL,
                             spread = NULL, threads = default_threads(), ...) {
  check_dots(...)
  check_out_of_bag_kernel(kernel, "conformal intervals")
  threads <- check_threads(threads)
  level <- check_levels(level, "level", lower = 0, upper = 1, open = TRUE)
  if (length(level) != 1L) {
    abort_arg("level", sprintf(paste0(
      "must be one number, not %d: call forest_conformal() once per level (forest_calibration() ",
      "compares several)."), length(level)))
  }
  method <- check_choice(method, c("spread", "quantile", "residual"), "method")
  if (missing(newdata) || is.null(newdata)) {
    abort_arg("newdata", "must hold the rows to give intervals for (a matrix or data frame).")
  }
  check_rows(newdata, "newdata", empty_ok = TRUE)
  n <- kernel_n_rows(kernel)
  row_names <- data_row_names(newdata)
  if (is.factor(y)) {
    check_response_length(y, n)
    if (anyNA(y)) abort_arg("y", "holds NA; give the class of every training row.")
    P <- forest_predict(kernel, y, threads = threads)
    score <- 1 - P[cbind(seq_len(n), as.integer(y))]
    scored <- !is.na(score)
    q <- conformal_quantile(score[scored], level)
    Pn <- forest_predict(kernel, y, newdata, threads = threads)
    set <- 1 - unclass(Pn) <= q
    attributes(set) <- list(dim = dim(Pn), dimnames = list(NULL, levels(y)))
    out <- data.frame(estimate = factor(levels(y)[max.col(Pn, ties.method = "first")],
                                        levels(y)),
                      row.names = row_names)
    out$set <- set
    return(new_conformal(out, "classes", level, q, scored, 1, NULL))
  }
  y <- check_response(y, n)
  train <- conformal_training(kernel, y, method, level, X, spread, threads)
  q <- conformal_quantile(train$score[train$scored], level)
  new <- conformal_answers(kernel, y, newdata, method, level, train, threads)
  bounds <- conformal_bounds(new$lo, new$hi, new$scale, q)
  out <- data.frame(estimate = new$estimate, lower = bounds$lower, upper = bounds$upper,
                    row.names = row_names)
  new_conformal(out, method, level, q, train$scored, train$floor, train$spread)
}

new_conformal <- function(out, method, level, q, scored, floor, spread) {
  attr(out, "method") <- method
  attr(out, "level") <- level
  attr(out, "quantile") <- q
  attr(out, "scored") <- sum(scored)
  attr(out, "unscored") <- sum(!scored)
  attr(out, "scale_floor") <- floor
  attr(out, "spread") <- spread
  class(out) <- c("forest_conformal", "data.frame")
  out
}

#' @rdname forest_conformal
#' @param x A `forest_conformal` result, printed with a line on its method,
#'   level, score quantile and scored rows.
#' @export
print.forest_conformal <- function(x, ...) {
  method <- attr(x, "method")
  # a subset keeps the class but not the attributes
  if (!is.null(method)) {
    what <- if (method == "classes") "prediction sets" else
      sprintf("intervals (method \"%s\")", method)
    cat(sprintf("<forest_conformal> %s %% %s from %s out-of-bag scores%s; score quantile %s\n",
                format(100 * attr(x, "level")), what, fmt_count(attr(x, "scored")),
                if (attr(x, "unscored") > 0) sprintf(" (%s rows never out of bag left out)",
                                                     fmt_count(attr(x, "unscored"))) else "",
                format(attr(x, "quantile"), digits = 4)))
  }
  print(structure(x, class = "data.frame"), ...)
  invisible(x)
}

# The finite-sample conformal quantile: the ceiling((n + 1) level)-th
# smallest score, Inf past the n-th. The relative shave keeps a product
# that is whole up to rounding (20 * 0.9) from stepping one rank up.
conformal_quantile <- function(scores, level) {
  n <- length(scores)
  k <- ceiling((n + 1) * level * (1 - 1e-12))
  if (k > n) return(Inf)
  sort(scores, partial = k)[[k]]
}

# The floor of widths or scales: their 5 % quantile over the scored rows,
# else the smallest positive one, else 1.
scale_floor <- function(s) {
  f <- if (length(s)) stats::quantile(s, 0.05, type = 1, names = FALSE) else 0
  if (f > 0) return(f)
  if (any(s > 0)) return(min(s[s > 0]))
  1
}

# A conformal method's bases at the training rows (newdata NULL: out of
# bag) or at new rows: the prediction, and each row's lower and upper base,
# the prediction twice or the forest's two quantiles (given, for the
# training rows, where the caller has them).
conformal_bases <- function(kernel, y, newdata, method, level, threads, quantiles = NULL) {
  est <- as.vector(forest_predict(kernel, y, newdata, threads = threads))
  if (method != "quantile") return(list(estimate = est, lo = est, hi = est))
  Q <- quantiles %||% forest_quantiles(kernel, y, newdata, probs = c(1 - level, 1 + level) / 2,
                                       threads = threads)
  list(estimate = est, lo = Q[, 1L], hi = Q[, 2L])
}

# The pieces of a conformal method at the training rows, out of bag: each
# row's bases and scale, so that its score is max(lo - y, y - hi) / scale
# and its interval [lo - q scale, hi + q scale] for every method.
conformal_training <- function(kernel, y, method, level, X, spread, threads,
                               quantiles = NULL) {
  b <- conformal_bases(kernel, y, NULL, method, level, threads, quantiles)
  fit <- if (method == "spread") spread_forest(kernel, y, b$estimate, X, spread, threads)
  raw <- switch(method, quantile = b$hi - b$lo, spread = fit$predictions,
                residual = rep(1, length(y)))
  scored <- !is.na(b$lo) & !is.na(b$hi) & !is.na(raw)
  floor <- if (method == "residual") 1 else scale_floor(raw[scored])
  scale <- pmax(raw, floor)
  c(b, list(scale = scale, floor = floor, spread = fit, scored = scored,
            score = pmax(b$lo - y, y - b$hi) / scale))
}

# The same pieces at new rows, their scales floored as the training rows'.
conformal_answers <- function(kernel, y, newdata, method, level, train, threads) {
  b <- conformal_bases(kernel, y, newdata, method, level, threads)
  raw <- switch(method, quantile = b$hi - b$lo,
                spread = spread_predict(kernel, train$spread, newdata, threads),
                residual = rep(1, length(b$estimate)))
  c(b, list(scale = pmax(raw, train$floor)))
}

# Intervals from the pieces and the score quantile. Where a negative
# quantile would cross the bounds of a "quantile" interval, no value
# scores that low, and the midpoint stands for the empty set.
conformal_bounds <- function(lo, hi, scale, q) {
  lower <- lo - q * scale
  upper <- hi + q * scale
  empty <- which(lower > upper)
  mid <- (lo + hi) / 2
  lower[empty] <- upper[empty] <- mid[empty]
  list(lower = lower, upper = upper)
}

# The spread forest: given, checked; or grown on the forest's variables of
# the training rows with their absolute out-of-bag residuals as response.
# Its `predictions`, widened to every training row (NaN where not out of
# bag), are the training rows' scales.
spread_forest <- function(kernel, y, est, X, spread, threads) {
  n <- length(y)
  # the residuals' sum tells the forest of another kernel or response
  residuals <- sum(abs(y - est), na.rm = TRUE)
  if (!is.null(spread)) {
    grown <- if (inherits(spread, "ranger")) spread$conformal_residuals
    if (!is.numeric(grown) || length(grown) != 2L || grown[[1L]] != n ||
        abs(grown[[2L]] - residuals) > 1e-9 * max(residuals, 1)) {
      abort_arg("spread", sprintf(paste0(
        "must be the spread forest of an earlier forest_conformal() call on this kernel and `y` ",
        "(attr(result, \"spread\")), not %s; or leave it NULL and give `X` to grow one."),
        if (is.numeric(grown)) "one of another kernel or response" else describe(spread)))
    }
    return(spread)
  }
  if (is.null(X)) {
    abort_arg("X", paste0(
      "is needed by method \"spread\": give the training rows as given to forest_kernel(), on ",
      "whose variables a second forest learns the size of the out-of-bag errors; or give ",
      "`spread` from an earlier call, or use method \"quantile\" or \"residual\"."),
      class = "kelpieWeights_error_no_data")
  }
  if (!requireNamespace("ranger", quietly = TRUE)) {
    abort_arg("method", paste0(
      "= \"spread\" grows a ranger forest, and package ranger is not installed: install it, ",
      "or use method \"quantile\" or \"residual\"."), class = "kelpieWeights_error_no_ranger")
  }
  P <- spread_data(kernel, X, "X")
  if (nrow(P) != n) {
    abort_arg("X", sprintf(paste0(
      "has %s rows but the kernel has %s training rows: give the training rows as given to ",
      "forest_kernel(), in their order."), fmt_count(nrow(P)), fmt_count(n)))
  }
  ok <- !is.na(est) & stats::complete.cases(P)
  seed <- sample.int(.Machine$integer.max, 1L)
  fit <- ranger::ranger(x = P[ok, , drop = FALSE], y = abs(y - est)[ok],
                        num.trees = max(50L, as.integer(kernel$n_trees)),
                        num.threads = threads, seed = seed)
  scales <- rep(NaN, n)
  scales[ok] <- fit$predictions
  fit$predictions <- scales
  fit$conformal_residuals <- c(n, residuals)
  fit
}

# The spread forest's scales at new rows (NA where a variable is missing).
spread_predict <- function(kernel, fit, newdata, threads) {
  P <- spread_data(kernel, newdata, "newdata")
  out <- rep(NA_real_, nrow(P))
  ok <- stats::complete.cases(P)
  if (any(ok)) {
    out[ok] <- stats::predict(fit, data = P[ok, , drop = FALSE], num.threads = threads)$predictions
  }
  out
}

# The forest's variables as a numeric matrix with fixed column names, so
# that the spread forest reads the training and new rows alike (and never
# a response column that the data frame may hold).
spread_data <- function(kernel, X, arg) {
  check_rows(X, arg, empty_ok = arg == "newdata")
  forest <- kernel$forest
  P <- if (inherits(forest, "leaf_forest")) forest_data(X, forest, arg)
       else if (is.data.frame(X)) data.matrix(X) else X
  P <- matrix(as.double(P), nrow(P), ncol(P))
  colnames(P) <- paste0("v", seq_len(ncol(P)))
  P
}

#' Calibration of prediction intervals from out-of-bag answers
#'
#' Measures, on the training rows alone, how well the intervals of several
#' methods cover: for each method and level, the share of rows whose
#' response lies in its interval (coverage), the mean width, and the mean
#' interval score \eqn{(u - l) + \frac{2}{\alpha}(l - y)_+ +
#' \frac{2}{\alpha}(y - u)_+}{(u - l) + 2/alpha (l - y)+ + 2/alpha (y - u)+}
#' with \eqn{\alpha = 1 - \mathrm{level}}{alpha = 1 - level} (lower is
#' better: it rewards narrow intervals and charges misses by their
#' distance); overall, per decile of the prediction, and per decile of the
#' interval's width. Every answer at a training row is out of bag:
#' \describe{
#'   \item{`"quantile_forest"`}{the forest's quantiles at `(1 - level) / 2`
#'     and `(1 + level) / 2` ([forest_quantiles()]), uncalibrated.}
#'   \item{`"error"`}{the intervals of [forest_error()] at the training
#'     rows: the out-of-bag prediction plus the quantiles of the out-of-bag
#'     errors pooled through the trees that did not draw the row, as a new
#'     row pools them through every tree, the row's own error left out.}
#'   \item{`"spread"`, `"quantile"`, `"residual"`}{the conformal intervals
#'     of [forest_conformal()], cross-fitted: the scored rows are split at
#'     random into `folds` folds, and each fold's intervals take the score
#'     quantile of the other folds' scores, so that no row calibrates its
#'     own interval. `"spread"` needs `X` (or `spread`).}
#' }
#' Rows without an out-of-bag answer (drawn for every tree) are left out of
#' every method. The folds, and the seed of the spread forest, are drawn
#' with R's random numbers: [set.seed()] repeats them.
#'
#' Deciles are of the rows a method measures, by rank (ties in the order of
#' the rows): of the out-of-bag prediction, and of each method's width at
#' each level. A method whose widths are all equal (`"residual"`) has
#' arbitrary width deciles.
#'
#' @inheritParams forest_conformal
#' @param y The training responses the forest was trained on: a numeric
#'   vector with one value per row of the kernel's training data, without
#'   `NA`.
#' @param level Coverages to check: numbers strictly between 0 and 1. In
#'   `plot()`, the one measured level whose deciles are drawn (by default
#'   0.9 where measured, else the highest).
#' @param method The methods to measure; see Details. By default every one,
#'   less `"spread"` when neither `X` nor `spread` is given; asked for by
#'   name without them, it is an error.
#' @param X The training rows, as given to [forest_kernel()]; needed by
#'   `"spread"`.
#' @param folds The number of folds of the cross-fitted conformal methods:
#'   a whole number of at least 2.
#' @return An object of class `forest_calibration`: a list of `overall` (a
#'   data frame of one row per method and level, with columns `method`,
#'   `level`, `coverage`, `width`, `score` and `rows`, the rows measured),
#'   `by_prediction` and `by_width` (the same per `decile`, 1 to 10), and
#'   `rows`, `unscored` and `folds`. `as.data.frame()` gives `overall` (or,
#'   with `by = "prediction"` or `"width"`, the table by deciles); `print()`
#'   shows it; `plot()` draws the coverage against the level asked for, one
#'   line per method, with the diagonal (`which = "level"`), and the
#'   coverage per decile at one level (`which = "decile"`).
#' @seealso [forest_conformal()], [forest_quantiles()], [forest_error()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   train <- airquality[complete.cases(airquality), ]
#'   fit <- ranger::ranger(Ozone ~ ., data = train, num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, train, threads = 1)
#'   set.seed(1)
#'   cal <- forest_calibration(k, train$Ozone, X = train, threads = 1)
#'   print(cal)
#'   print(head(as.data.frame(cal, by = "prediction")))
#'   plot(cal, level = 0.8)
#' }
#' @export
forest_calibration <- function(kernel, y, level = c(0.5, 0.8, 0.9, 0.95),
                               method = c("quantile_forest", "error", "spread", "quantile",
                                          "residual"),
                               X = NULL, spread = NULL, folds = 5L,
                               threads = default_threads(), ...) {
  check_dots(...)
  check_out_of_bag_kernel(kernel, "out-of-bag intervals")
  threads <- check_threads(threads)
  level <- check_levels(level, "level", lower = 0, upper = 1, open = TRUE)
  if (anyDuplicated(level)) {
    abort_arg("level", sprintf("holds %s more than once; give each level once.",
                               format(level[anyDuplicated(level)])))
  }
  choices <- c("quantile_forest", "error", "spread", "quantile", "residual")
  if (identical(method, choices)) {
    method <- setdiff(choices, if (is.null(X) && is.null(spread)) "spread")
  } else {
    method <- unique(vapply(method, function(m) check_choice(m, choices, "method"), ""))
    if (!length(method)) abort_arg("method", "must name at least one method.")
  }
  folds <- check_number(folds, "folds", lower = 2, integer = TRUE)
  n <- kernel_n_rows(kernel)
  if (is.factor(y)) {
    abort_arg("y", paste0(
      "must be numeric: forest_calibration() checks intervals of a numeric response; for ",
      "classes, forest_conformal() gives prediction sets."))
  }
  y <- check_response(y, n)
  est <- as.vector(forest_predict(kernel, y, threads = threads))
  probs <- as.vector(rbind(1 - level, 1 + level) / 2)
  Q <- if (any(c("quantile_forest", "quantile") %in% method)) {
    forest_quantiles(kernel, y, probs = probs, threads = threads)
  }
  E <- if ("error" %in% method) forest_error_quantiles(kernel, y, probs, threads = threads)
  fold <- sample(rep_len(seq_len(folds), n))
  spread_fit <- if ("spread" %in% method) {
    conformal_training(kernel, y, "spread", level[[1L]], X, spread, threads)
  }
  intervals <- list()
  for (m in method) {
    for (j in seq_along(level)) {
      cols <- 2L * j - 1:0
      iv <- switch(m,
        quantile_forest = list(lower = Q[, cols[[1L]]], upper = Q[, cols[[2L]]]),
        error = list(lower = est + E[, cols[[1L]]], upper = est + E[, cols[[2L]]]),
        cross_fitted(
          if (m == "spread") spread_fit else
            conformal_training(kernel, y, m, level[[j]], NULL, NULL, threads,
                               quantiles = Q[, cols, drop = FALSE]),
          y, level[[j]], fold, folds))
      intervals[[length(intervals) + 1L]] <- c(list(method = m, level = level[[j]]), iv)
    }
  }
  answered <- !is.na(est)
  tables <- lapply(intervals, function(iv) {
    rows <- which(answered & !is.na(iv$lower) & !is.na(iv$upper))
    interval_tables(iv$method, iv$level, y[rows], iv$lower[rows], iv$upper[rows], est[rows])
  })
  bind <- function(part) {
    out <- do.call(rbind, lapply(tables, `[[`, part))
    rownames(out) <- NULL
    out
  }
  structure(list(overall = bind("overall"), by_prediction = bind("by_prediction"),
                 by_width = bind("by_width"), rows = sum(answered),
                 unscored = sum(!answered), folds = folds),
            class = "forest_calibration")
}

# A conformal method's intervals at the training rows, each fold's from the
# score quantile of the other folds' scored rows.
cross_fitted <- function(train, y, level, fold, folds) {
  lower <- upper <- rep(NA_real_, length(y))
  for (f in seq_len(folds)) {
    here <- which(fold == f & train$scored)
    q <- conformal_quantile(train$score[train$scored & fold != f], level)
    b <- conformal_bounds(train$lo[here], train$hi[here], train$scale[here], q)
    lower[here] <- b$lower
    upper[here] <- b$upper
  }
  list(lower = lower, upper = upper)
}

# Coverage, mean width and mean interval score of one method at one level,
# overall and per decile of the prediction and of the width.
interval_tables <- function(method, level, y, lower, upper, pred) {
  alpha <- 1 - level
  width <- upper - lower
  cover <- y >= lower & y <= upper
  score <- width + 2 / alpha * (pmax(lower - y, 0) + pmax(y - upper, 0))
  measure <- function(rows) {
    data.frame(coverage = mean(cover[rows]), width = mean(width[rows]),
               score = mean(score[rows]), rows = length(rows))
  }
  head <- data.frame(method = method, level = level)
  by_decile <- function(v) {
    d <- as.integer(ceiling(10 * rank(v, ties.method = "first") / length(v)))
    parts <- lapply(sort(unique(d)), function(k) cbind(head, decile = k, measure(which(d == k))))
    if (length(parts)) do.call(rbind, parts)
    else cbind(head, decile = integer(), measure(integer()))[0L, ]
  }
  list(overall = cbind(head, measure(seq_along(y))), by_prediction = by_decile(pred),
       by_width = by_decile(width))
}

#' @rdname forest_calibration
#' @param x A `forest_calibration` object.
#' @param row.names,optional Not used.
#' @param by `"overall"` (the default), `"prediction"` or `"width"`: the
#'   table overall or by deciles.
#' @export
as.data.frame.forest_calibration <- function(x, row.names = NULL, optional = FALSE,
                                             by = c("overall", "prediction", "width"), ...) {
  by <- check_choice(by, c("overall", "prediction", "width"), "by")
  switch(by, overall = x$overall, prediction = x$by_prediction, width = x$by_width)
}

#' @rdname forest_calibration
#' @param digits Significant digits printed.
#' @export
print.forest_calibration <- function(x, digits = 3, ...) {
  cat(sprintf(paste0("<forest_calibration> out-of-bag intervals of %s training rows",
                     "%s; conformal methods cross-fitted over %d folds\n"),
              fmt_count(x$rows),
              if (x$unscored > 0) sprintf(" (%s never out of bag left out)", fmt_count(x$unscored))
              else "", x$folds))
  print(x$overall, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname forest_calibration
#' @param which `"level"` (coverage against the level asked for), `"decile"`
#'   (coverage per decile at `level`), or both (the default), side by side.
#' @param decile For `which = "decile"`: deciles of `"prediction"` (the
#'   default) or `"width"`.
#' @export
plot.forest_calibration <- function(x, which = c("level", "decile"), level = NULL,
                                    decile = c("prediction", "width"), ...) {
  if (!is.character(which) || !length(which) || !all(which %in% c("level", "decile"))) {
    abort_arg("which", sprintf("must be \"level\", \"decile\" or both, not %s.", describe(which)))
  }
  decile <- check_choice(decile, c("prediction", "width"), "decile")
  levels <- sort(unique(x$overall$level))
  if (is.null(level)) level <- if (0.9 %in% levels) 0.9 else levels[[length(levels)]]
  if (!is.numeric(level) || length(level) != 1L || !level %in% levels) {
    abort_arg("level", sprintf("must be one of the levels measured (%s), not %s.",
                               paste(format(levels), collapse = ", "), describe(level)))
  }
  methods <- unique(x$overall$method)
  colours <- seq_along(methods)
  if (length(unique(which)) == 2L) {
    old <- graphics::par(mfrow = c(1L, 2L))
    on.exit(graphics::par(old))
  }
  if ("level" %in% which) {
    o <- x$overall
    graphics::plot(range(0, 1), range(0, 1), type = "n", xlab = "level asked for",
                   ylab = "out-of-bag coverage", main = "Coverage by level", ...)
    graphics::abline(0, 1, col = "grey")
    for (i in seq_along(methods)) {
      r <- o[o$method == methods[[i]], ]
      graphics::lines(r$level, r$coverage, type = "b", col = colours[[i]], pch = i)
    }
    graphics::legend("topleft", methods, col = colours, pch = seq_along(methods), lty = 1,
                     bty = "n", cex = 0.8)
  }
  if ("decile" %in% which) {
    d <- if (decile == "prediction") x$by_prediction else x$by_width
    d <- d[d$level == level, ]
    graphics::plot(c(1, 10), range(0, 1, d$coverage), type = "n",
                   xlab = sprintf("decile of the %s", decile), ylab = "out-of-bag coverage",
                   main = sprintf("Coverage by decile at level %s", format(level)), ...)
    graphics::abline(h = level, col = "grey")
    for (i in seq_along(methods)) {
      r <- d[d$method == methods[[i]], ]
      graphics::lines(r$decile, r$coverage, type = "b", col = colours[[i]], pch = i)
    }
  }
  invisible(x)
}
