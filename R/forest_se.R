# Standard errors of forest predictions: the bias-corrected infinitesimal jackknife and jackknife-after-bootstrap, with empirical-Bayes calibration.

#' Standard errors of a forest's predictions
#'
#' Estimates, for each new row, the sampling variance of the forest's
#' prediction over the bootstrap of its trees, from the forest's own tree
#' predictions and in-bag counts:
#' \describe{
#'   \item{`"infjack"`}{the bias-corrected infinitesimal jackknife:
#'     \eqn{\sum_i \mathrm{cov}_t(N_{it}, p_t)^2}{sum_i cov_t(N_it, p_t)^2}
#'     over the training rows i, \eqn{N_{it}}{N_it} their in-bag counts and
#'     \eqn{p_t} the trees' predictions at the row, less
#'     \eqn{n\,\bar v_N\, \mathrm{var}_t(p_t) / B}{n v_N var_t(p_t) / B}
#'     (\eqn{\bar v_N}{v_N} the mean over rows of the variance of a row's
#'     counts over the \eqn{B} trees) for the Monte-Carlo noise of a finite
#'     forest; times \eqn{1 / (1 - \bar N)^2}{1 / (1 - mean(N))^2} when the
#'     forest drew its rows without replacement (every count 0 or 1);}
#'   \item{`"jack"`}{the bias-corrected jackknife-after-bootstrap:
#'     \eqn{(n - 1)/n \sum_i (\bar p_{(i)} - \bar p)^2}{(n - 1)/n sum_i
#'     (pbar_(i) - pbar)^2}, \eqn{\bar p_{(i)}}{pbar_(i)} the mean
#'     prediction of the trees for which row i was out of bag, less
#'     \eqn{(e - 1)\, n / B^2 \sum_t (p_t - \bar p)^2}{(e - 1) n / B^2 sum_t
#'     (p_t - pbar)^2}.}
#' }
#' Only the training rows out of bag in at least one tree count, and `n` is
#' their number: a row drawn for every tree is left out. These are the
#' estimators of the ranger package's `predict(type = "se")` (its
#' `se.method`), with the same corrections. A tree's prediction is its
#' leaf's in-bag-weighted mean of `y`; the counts are folded once per call
#' into a matrix over pairs of trees, so that each new row costs
#' \eqn{O(B^2)} whatever the number of training rows, and no matrix over
#' training and new rows is formed.
#'
#' @section Calibration:
#' With `calibrate = TRUE` (the default) and more than 20 new rows, the
#' infinitesimal jackknife variances are shrunk by empirical Bayes: the same
#' estimate on a random half of the trees (`ceiling(B / 2)` of them, drawn
#' with [sample.int()], so [set.seed()] makes it repeatable) measures the
#' estimates' own Monte-Carlo noise; a prior on the true variances, a
#' log-quadratic density on \eqn{[0, \infty)}{[0, Inf)} mixed with 10 \%
#' of a uniform one, is fitted to the estimates by maximum likelihood under
#' that noise; each variance is replaced by its posterior mean, computed at
#' five points, the estimates' minimum, quartiles and maximum, and
#' interpolated linearly between them (as ranger does). Where the noise is nil or the estimates all equal, the variances
#' are only clamped at 0. Where the fit fails, a warning says so and the
#' variances stay uncalibrated. With 20 new rows or fewer, a warning says
#' that nothing is calibrated. The calibrated variances are never negative.
#' Calibration applies to the infinitesimal jackknife only. For class
#' probabilities, each class is calibrated on its own half-forest, drawn
#' for the classes in the order in which they first appear in `y`; under
#' the same seed, the calibrated variances are those of ranger's
#' `predict(fit, newdata, type = "se", seed = <any>)`.
#'
#' @section Negative variances:
#' The bias correction can exceed the raw estimate, most often with few
#' trees: the `variance` column then holds the negative corrected
#' variance as computed, the standard error `se` is 0 (as ranger's jackknife
#' clamps it), the attribute `negative` counts these (row, class) entries
#' and a warning of class `kelpieWeights_warning_negative_variance` says
#' how many. More trees, or `calibrate = TRUE`, avoid them.
#'
#' @param kernel A [forest_kernel()] holding the forest's in-bag counts
#'   (train the forest with `keep.inbag = TRUE`).
#' @param y The training responses the forest was trained on, one per row of
#'   the kernel's training data, without `NA`: a numeric vector for a
#'   regression forest, a factor for the class probabilities of a
#'   probability forest.
#' @param newdata The rows to predict: a matrix or data frame holding the
#'   forest's variables, as for [leaf_nodes()].
#' @param method `"infjack"` (the default) or `"jack"`; see Details.
#' @param calibrate Whether to calibrate the infinitesimal jackknife
#'   variances; see Calibration. Not used by `"jack"`.
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @return A data frame with one row per row of `newdata` (and its row
#'   names). For a numeric `y`, the columns `estimate` (the forest's
#'   prediction), `se` (its standard error) and `variance` (the
#'   bias-corrected, and calibrated where asked, variance, whose square root
#'   `se` is). For a factor `y`, the columns `estimate.<class>` for every
#'   level of `y` in order (the probability forest's estimate of the
#'   class's probability), then `se.<class>`, then `variance.<class>`.
#'   Attributes: `negative`, the number of negative variances (see above);
#'   `unmatched`, the number of (row, tree) pairs whose leaf holds no in-bag
#'   training row, as elsewhere in the package; and `unestimated`, the
#'   number of rows with such a pair: their prediction is not the forest's,
#'   and their row is `NA` (as are rows the forest does not place). Any
#'   such row warns (class `kelpieWeights_warning_unmatched`).
#' @seealso [forest_predict()] for predictions alone, [forest_error()] for
#'   prediction errors.
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   # uncalibrated: with 100 trees, some rows' corrected variance is negative
#'   # (se 0, and a warning)
#'   se <- forest_se(k, mtcars$mpg[1:25], mtcars[26:32, ], calibrate = FALSE, threads = 1)
#'   print(se)
#'   # class probabilities, calibrated (more than 20 new rows)
#'   train <- iris[-(1:30 * 5), ]
#'   pf <- ranger::ranger(Species ~ ., data = train, num.trees = 100, probability = TRUE,
#'                        num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   kp <- forest_kernel(pf, train, threads = 1)
#'   set.seed(1)
#'   head(forest_se(kp, train$Species, iris[1:30 * 5, ], threads = 1))
#' }
#' @export
forest_se <- function(kernel, y, newdata, method = c("infjack", "jack"), calibrate = TRUE,
                      threads = default_threads()) {
  se_answers(kernel, y, newdata, method, calibrate, threads)
}

# forest_se(), with the leaves' in-bag means of a numeric y where a leaf
# summary holds them already (`means`, its native summary of y).
se_answers <- function(kernel, y, newdata, method, calibrate, threads, means = NULL) {
  check_out_of_bag_kernel(kernel, "standard errors")
  method <- check_choice(method, names(codes$se_method), "method")
  calibrate <- check_flag(calibrate, "calibrate")
  threads <- check_threads(threads)
  if (missing(newdata) || is.null(newdata)) {
    abort_arg("newdata", "must hold the rows to estimate standard errors for (a matrix or data frame).")
  }
  n <- kernel_n_rows(kernel)
  resp <- response_columns(y, n)
  Y <- matrix(resp$Y, nrow = n)
  levels <- resp$levels
  q <- check_query(kernel, newdata, FALSE, threads, "standard errors", walk = FALSE)
  B <- as.integer(kernel$n_trees)
  moments <- .Call(`_kelpieWeights_forest_se_moments_cpp`, kernel_handle(kernel),
                   codes$se_method[[method]], threads)
  if (moments$rows == 0) {
    abort_arg("kernel", paste0(
      "holds no training row that is out of bag in any tree, and standard errors need such ",
      "rows: grow more trees, or draw fewer rows per tree."),
      class = "kelpieWeights_error_no_oob")
  }
  M <- moments$moments
  K <- ncol(Y)
  forms <- lapply(seq_len(K), function(k) {
    list(column = k - 1L, trees = seq_len(B) - 1L, matrix = centre_both(M))
  })
  # the half-forests are drawn before any row is read, one per response, in
  # the order in which the classes first appear in y
  halves <- NULL
  if (method == "infjack" && calibrate) {
    if (q$n <= 20L) {
      warn_class("kelpieWeights_warning_no_calibration", sprintf(
        "Only %d new rows: too few to calibrate the variances; they are left uncalibrated.", q$n))
    } else {
      order <- if (is.null(levels)) 1L else order(match(seq_len(K), as.integer(y)))
      halves <- vector("list", K)
      for (k in order) halves[[k]] <- sample.int(B, ceiling(B / 2))
      forms <- c(forms, lapply(seq_len(K), function(k) {
        S <- halves[[k]]
        list(column = k - 1L, trees = S - 1L, matrix = centre_both(M[S, S, drop = FALSE]))
      }))
    }
  }
  summary <- means %||% native_summary(kernel, FALSE, NULL, Y, threads)
  # any unmatched pair leaves its row without an estimate, which
  # se_result() warns of row by row: the warning on the share of pairs
  # would say less, later
  parts <- withCallingHandlers(
    by_blocks(kernel, q, function(rows) {
      walked <- inherits(rows, "query_data")
      .Call(`_kelpieWeights_forest_se_rows_cpp`, if (walked) rows$data else rows,
            kernel_handle(kernel), summary$mean, forms, q$threads, if (walked) rows$forest)
    }, walk = TRUE),
    kelpieWeights_warning_unmatched = function(w) invokeRestart("muffleWarning"))
  variance <- function(f, S) se_variance(method, parts, f, S, M, moments, B)
  V <- vapply(seq_len(K), function(k) variance(k, seq_len(B)), numeric(q$n))
  V <- matrix(V, q$n, K)
  if (!is.null(halves)) {
    for (k in seq_len(K)) {
      V[, k] <- calibrate_variances(V[, k], variance(K + k, halves[[k]]), ceiling(B / 2) / B)
    }
  }
  se_result(matrix(parts$estimate, q$n, K), V, levels, q$row_names, parts$unmatched)
}

# The bias-corrected variances of answer column f over the trees S (all of
# them, or a calibration's half) from the native pass's quadratic forms
# (`quad`) and spreads of the tree predictions (`spread`), and the in-bag
# counts' moments M over pairs of trees.
se_variance <- function(method, parts, f, S, M, moments, B) {
  rows <- moments$rows
  m <- length(S)
  if (method == "jack") {
    return((rows - 1) / rows * parts$quad[, f] - (exp(1) - 1) * rows / m^2 * parts$spread[, f])
  }
  MS <- M[S, S, drop = FALSE]
  count_var <- (sum(diag(MS)) / m - sum(MS) / m^2) / rows
  v <- parts$quad[, f] / m^2 - rows * count_var * (parts$spread[, f] / m) / m
  # drawn without replacement, every count is 0 or 1
  if (moments$count_max == 1L) v <- v / (1 - moments$count_sum / (rows * B))^2
  v
}

# The data frame of estimates, standard errors and variances (a block of
# columns per class for probabilities), with the counts of rows without an
# estimate (from the `unmatched` (row, tree) pairs) and of negative
# variances, each warned of.
se_result <- function(est, V, levels, row_names, unmatched) {
  # the native pass gives NaN where a tree's leaf has no in-bag row; rows
  # the forest does not place are NA
  unestimated <- sum(is.nan(est[, 1L]))
  est[is.nan(est)] <- NA
  V[is.nan(V)] <- NA
  negative <- sum(V < 0, na.rm = TRUE)
  if (unestimated > 0) {
    warn_class("kelpieWeights_warning_unmatched", sprintf(paste0(
      "%d new rows reach, in some tree, a leaf without in-bag training rows, where the tree ",
      "predicts nothing (%s (row, tree) pairs): their estimates and standard errors are NA."),
      unestimated, fmt_count(unmatched)))
  }
  if (negative > 0) {
    warn_class("kelpieWeights_warning_negative_variance", sprintf(paste0(
      "%d of %d variances are negative after the bias correction; their standard error is ",
      "set to 0. More trees, or calibrate = TRUE, avoid them."), negative, sum(!is.na(V))))
  }
  SE <- sqrt(pmax(V, 0))
  out <- if (is.null(levels)) {
    data.frame(estimate = est[, 1L], se = SE[, 1L], variance = V[, 1L])
  } else {
    blocks <- Map(function(x, prefix) {
      stats::setNames(as.data.frame(x), paste0(prefix, ".", levels))
    }, list(est, SE, V), c("estimate", "se", "variance"))
    do.call(cbind, unname(blocks))
  }
  if (!is.null(row_names)) row.names(out) <- row_names
  attr(out, "negative") <- negative
  attr(out, "unmatched") <- unmatched
  attr(out, "unestimated") <- unestimated
  out
}

# H M H for the centring H = I - 11'/m: the quadratic form of centred
# vectors unchanged, without the large common part that the centred
# vectors would cancel only to rounding.
centre_both <- function(M) {
  M - rowMeans(M) - rep(colMeans(M), each = nrow(M)) + mean(M)
}

# Calibrated variances from the full forest's (v) and a `share` of its
# trees' (v_half) estimates: the half-forest's spread around the whole
# one's, scaled to the whole forest's noise, is the noise the prior is
# fitted under. Rows without a variance stay NA.
calibrate_variances <- function(v, v_half, share) {
  ok <- !is.na(v)
  noise <- mean((v_half[ok] - v[ok])^2)
  noise <- (share^2 + (1 - share)^2) / (2 * (1 - share)^2) * noise
  out <- tryCatch(eb_shrink(v[ok], noise), error = function(e) {
    warn_class("kelpieWeights_warning_no_calibration", paste0(
      "The calibration of the variances failed (", conditionMessage(e), "); they are left ",
      "uncalibrated."))
    NULL
  })
  if (!is.null(out)) v[ok] <- out
  v
}

# Posterior means of true variances behind estimates `v` observed with
# Gaussian noise of variance `noise`, under the prior fitted to them by
# eb_prior(); taken at the estimates' minimum, quartiles and maximum and
# interpolated between them, which is what ranger's calibration computes.
eb_shrink <- function(v, noise) {
  if (noise <= 0 || min(v) == max(v)) return(pmax(v, 0))
  sigma <- sqrt(noise)
  prior <- eb_prior(v, sigma)
  at <- unique(stats::quantile(v, probs = seq(0, 1, by = 0.25), names = FALSE))
  post <- vapply(at, function(x0) {
    w <- stats::dnorm((prior$x - x0) / sigma) * prior$g
    w <- w / sum(w)
    sum(w * prior$x)
  }, numeric(1))
  stats::approx(x = at, y = post, xout = v)$y
}

# The prior density of the true variances, on a grid of `bins` points
# reaching two standard deviations past the estimates and including 0: on
# the grid's non-negative points, exp(eta_1 x + ... + eta_degree x^degree)
# normalised, mixed with a `flat` share of the uniform density there; eta
# maximises the likelihood of the estimates under Gaussian noise of sd
# `sigma` (the density convolved with the noise on the grid, read between
# grid points linearly).
eb_prior <- function(v, sigma, degree = 2, bins = 1000, flat = 0.1) {
  spread <- stats::sd(v)
  grid <- seq(min(min(v) - 2 * spread, 0), max(max(v) + 2 * spread, spread), length.out = bins)
  step <- grid[2] - grid[1]
  zero <- max(which(grid <= 0))
  # the noise density on the grid, rotated so that the circular convolution
  # below lines its centre up with the grid point 0
  noise <- stats::dnorm(grid / sigma) * step / sigma
  if (zero > 1) noise <- noise[c(zero:length(grid), 1:(zero - 1))]
  support <- as.numeric(grid >= 0)
  powers <- sapply(1:degree, function(j) grid^j * support)
  density <- function(eta) {
    raw <- exp(powers %*% eta) * support
    main <- raw / sum(raw)
    (1 - flat) * main + flat * support / sum(grid >= 0)
  }
  minus_loglik <- function(eta) {
    raw <- exp(powers %*% eta) * support
    # a density that overflows or vanishes is no candidate: a large penalty
    # sends the search back
    if ((sum(raw) == Inf) | (sum(raw) <= 100 * .Machine$double.eps)) {
      return(1000 * (length(v) + sum(eta^2)))
    }
    observed <- stats::convolve(density(eta), noise)
    sum(stats::approx(grid, -log(pmax(observed, 1e-07)), v)$y)
  }
  eta <- stats::nlm(minus_loglik, rep(-1, degree))$estimate
  list(x = grid, g = as.vector(density(eta)))
}
