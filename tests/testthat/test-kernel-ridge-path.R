# Kernel ridge predictions at new rows, and the fit's answers at every lambda of its grid.

test_that("predict() of kernel_ridge gives the kernel rows times the solution for every weighting, numbers and classes", {
  d <- small_kernel_case(60, 40, 8)
  train_leaves <- leaf_nodes(d$forest, d$X, threads = 1)
  new_leaves <- leaf_nodes(d$forest, d$Xnew, threads = 1)
  set.seed(3)
  y <- rnorm(60)
  cls <- factor(sample(c("a", "b", "c"), 60, replace = TRUE))
  pairs <- nrow(d$Xnew) * 8
  for (weighting in c("count", "mean", "forest")) {
    k <- forest_kernel(d$forest, d$X, weighting = weighting, threads = 1)
    for (response in list(y, cls)) {
      info <- paste(weighting, class(response))
      fit <- kernel_ridge(k, response, lambda = 0.3, threads = 1)
      ref <- ref_ridge_predict(train_leaves, new_leaves, fit$s, fit$center, weighting)
      pred <- with_unmatched_warning(predict(fit, d$Xnew, threads = 2),
                                     attr(ref, "unmatched") > 0.2 * pairs)
      expect_equal(unname(drop_attrs(pred)), drop_attrs(ref), tolerance = 1e-12, info = info)
      expect_identical(attr(pred, "unmatched"), attr(ref, "unmatched"), info = info)
      # the same bits as the new rows' membership matrix times the leaf
      # coefficients, the product predictions were once made with
      Znew <- suppressWarnings(leaf_membership(k, d$Xnew, threads = 1),
                               classes = "kelpieWeights_warning_unmatched")
      raw <- as.matrix(Znew %*% fit$leaf_coef) + rep(fit$center, each = nrow(Znew))
      if (is.factor(response)) {
        expect_identical(unname(drop_attrs(pred)), unname(kelpieWeights:::class_probabilities(raw)),
                         info = info)
      } else {
        expect_identical(unname(drop_attrs(pred)), as.vector(raw), info = info)
      }
    }
  }
})

test_that("predict() of kernel_ridge on many rows is the same on one and two threads and leaves unplaced rows NA", {
  d <- small_kernel_case(80, 3000, 6, seed = 4)
  k <- forest_kernel(d$forest, d$X, threads = 1)
  set.seed(5)
  fit <- kernel_ridge(k, rnorm(80), lambda = 0.1, threads = 1)
  quiet <- function(expr) suppressWarnings(expr, classes = "kelpieWeights_warning_unmatched")
  one <- quiet(predict(fit, d$Xnew, threads = 1))
  expect_identical(quiet(predict(fit, d$Xnew, threads = 2)), one)
  ref <- ref_ridge_predict(leaf_nodes(d$forest, d$X, threads = 1),
                           leaf_nodes(d$forest, d$Xnew, threads = 1), fit$s, fit$center, "mean")
  expect_equal(unname(drop_attrs(one)), drop_attrs(ref), tolerance = 1e-12)
  # no rows give none
  expect_identical(length(predict(fit, d$Xnew[0, , drop = FALSE], threads = 1)), 0L)
})

test_that("a kernel_ridge fit answers at every lambda of its grid as a fit with that lambda alone", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  fold <- rep(1:4, 20)
  lambda <- c(5, 0.05, 0.5)
  cls <- cut(rc$y, quantile(rc$y, 0:3 / 3), include.lowest = TRUE)
  for (response in list(rc$y, cls)) {
    fit <- suppressWarnings(kernel_ridge(k, response, lambda = lambda, folds = fold, threads = 1),
                            classes = "kelpieWeights_warning_lambda_edge")
    expect_identical(fit$lambda_path, sort(lambda))
    # the chosen value's answers are those of its own fit, bit for bit
    alone <- kernel_ridge(k, response, lambda = fit$lambda, threads = 1)
    expect_identical(coef(fit, lambda = fit$lambda), coef(alone))
    expect_identical(predict(fit, rc$test, threads = 1), predict(alone, rc$test, threads = 1))
    for (l in lambda) {
      info <- paste(class(response), l)
      single <- kernel_ridge(k, response, lambda = l, threads = 1)
      expect_equal(coef(fit, lambda = l), coef(single), tolerance = 1e-10, info = info)
      expect_equal(fitted(fit, lambda = l), fitted(single), tolerance = 1e-10, info = info)
      expect_equal(residuals(fit, lambda = l), residuals(single), tolerance = 1e-10, info = info)
      expect_equal(predict(fit, rc$test, lambda = l, threads = 2),
                   predict(single, rc$test, threads = 1), tolerance = 1e-10, info = info)
    }
    # values differ from lambda to lambda, so no answer came from another
    expect_false(isTRUE(all.equal(coef(fit, lambda = 0.05), coef(fit, lambda = 5))))
  }
  expect_output(print(fit), "kept at all 3 values of lambda")
  # a grid kept at the chosen value alone answers as one fit
  lean <- suppressWarnings(kernel_ridge(k, rc$y, lambda = lambda, folds = fold, path = FALSE,
                                        threads = 1), classes = "kelpieWeights_warning_lambda_edge")
  expect_identical(lean$lambda_path, lean$lambda)
  expect_null(lean$path)
  expect_identical(coef(lean), coef(kernel_ridge(k, rc$y, lambda = lean$lambda, threads = 1)))
  expect_error(coef(lean, lambda = setdiff(lambda, lean$lambda)[[1L]]),
               class = "kelpieWeights_error_lambda_not_fitted")
  expect_error(kernel_ridge(k, rc$y, path = NA), class = "kelpieWeights_bad_argument")
})

test_that("lambda values outside a fit's grid are refused, and values a few ulps off it match", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  grid <- c(0.05, 0.5, 5)
  fit <- suppressWarnings(kernel_ridge(k, rc$y, lambda = grid, folds = rep(1:4, 20), threads = 1),
                          classes = "kelpieWeights_warning_lambda_edge")
  expect_identical(coef(fit, lambda = 0.5 * (1 + 2 * .Machine$double.eps)), coef(fit, lambda = 0.5))
  expect_identical(coef(fit, lambda = 5L), coef(fit, lambda = 5))
  cases <- list(list(lambda = 0.3, class = "kelpieWeights_error_lambda_not_fitted"),
                list(lambda = 0.5 * (1 + 1e-9), class = "kelpieWeights_error_lambda_not_fitted"),
                list(lambda = "0.5"), list(lambda = c(0.05, 0.5)), list(lambda = NA_real_),
                list(lambda = Inf), list(lambda = numeric()))
  for (case in cases) {
    label <- deparse(case$lambda)
    for (call in list(quote(predict(fit, rc$test, lambda = case$lambda, threads = 1)),
                      quote(predict(fit, lambda = case$lambda)), quote(fitted(fit, lambda = case$lambda)),
                      quote(coef(fit, lambda = case$lambda)), quote(residuals(fit, lambda = case$lambda)))) {
      err <- expect_error(eval(call), class = case$class %||% "kelpieWeights_bad_argument",
                          label = paste(label, deparse(call)))
      expect_identical(err$arg, "lambda")
    }
  }
  err <- expect_error(predict(fit, rc$test, lambda = 0.3, threads = 1),
                      class = "kelpieWeights_error_lambda_not_fitted")
  expect_match(conditionMessage(err), "the 3 values of its `lambda_path`, from 0.05 to 5")
})

test_that("a fit saved before fits kept their path predicts at its chosen lambda and refuses others", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  fit <- suppressWarnings(kernel_ridge(k, rc$y, lambda = c(0.05, 0.5, 5), folds = rep(1:4, 20),
                                       threads = 1), classes = "kelpieWeights_warning_lambda_edge")
  old <- fit
  old$lambda_path <- NULL
  old$path <- NULL
  expect_identical(predict(old, rc$test, threads = 1), predict(fit, rc$test, threads = 1))
  expect_identical(predict(old, rc$test, lambda = fit$lambda, threads = 1),
                   predict(fit, rc$test, threads = 1))
  expect_identical(fitted(old), fitted(fit))
  expect_identical(coef(old), coef(fit))
  expect_output(print(old), "lambda = ")
  other <- setdiff(fit$lambda_path, fit$lambda)[[1L]]
  err <- expect_error(predict(old, rc$test, lambda = other, threads = 1),
                      class = "kelpieWeights_error_lambda_not_fitted")
  expect_match(conditionMessage(err), "answers for its lambda alone")
})
