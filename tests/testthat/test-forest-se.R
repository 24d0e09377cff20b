# forest_se(): ranger's standard errors, a plain-R reference for randomForest, threads, refusals and negative variances.

test_that("regression standard errors are ranger's, with and without replacement", {
  skip_if_not_installed("ranger")
  d <- se_data(150, 40, 1)
  for (replace in c(TRUE, FALSE)) {
    fit <- ranger::ranger(y ~ a + b + c, d$train, num.trees = 40, replace = replace,
                          keep.inbag = TRUE, seed = 3, num.threads = 1)
    k <- forest_kernel(fit, d$train, threads = 1)
    pred <- predict(fit, d$new, predict.all = TRUE, num.threads = 1)$predictions
    inbag <- simplify2array(fit$inbag.counts)
    inbag <- inbag[rowSums(inbag == 0) > 0, , drop = FALSE]
    ref <- ranger:::rInfJack(pred, inbag, calibrate = FALSE)
    se <- suppressWarnings(forest_se(k, d$train$y, d$new, calibrate = FALSE, threads = 1))
    expect_named(se, c("estimate", "se", "variance"))
    expect_identical(row.names(se), row.names(d$new))
    expect_equal(se$estimate, ref$y.hat, tolerance = 1e-12)
    expect_lt(max(abs(se$variance - ref$var.hat)), 1e-9 * max(abs(ref$var.hat)))
    expect_equal(se$variance, se_reference(pred, inbag), tolerance = 1e-9)
    expect_equal(se$se, sqrt(pmax(se$variance, 0)))

    jack <- predict(fit, d$new, type = "se", se.method = "jack", seed = 1, num.threads = 1)
    sj <- suppressWarnings(forest_se(k, d$train$y, d$new, method = "jack", threads = 1))
    expect_lt(max(abs(sj$se - jack$se)), 1e-9 * max(jack$se))
    expect_equal(sj$variance, se_reference(pred, inbag, "jack"), tolerance = 1e-9)

    # calibrated under the same seed: ranger's calibration is itself this
    # sensitive to the last bits of its input, hence the looser tolerance
    set.seed(7)
    cal <- predict(fit, d$new, type = "se", seed = 1, num.threads = 1)
    set.seed(7)
    sc <- forest_se(k, d$train$y, d$new, threads = 1)
    expect_lt(max(abs(sc$variance - cal$se^2)), 1e-4 * max(cal$se^2))
    expect_true(all(sc$variance >= 0))
    expect_identical(attr(sc, "negative"), 0L)
  }
})

test_that("class probabilities' standard errors are ranger's, classes calibrated in ranger's order", {
  skip_if_not_installed("ranger")
  d <- se_data(150, 40, 2)
  # the classes first appear in y as lo, hi, mid: not the order of the levels
  expect_identical(as.character(unique(d$train$cls)), c("lo", "hi", "mid"))
  lev <- levels(d$train$cls)
  for (replace in c(TRUE, FALSE)) {
    fit <- ranger::ranger(cls ~ a + b + c, d$train, num.trees = 40, probability = TRUE,
                          replace = replace, keep.inbag = TRUE, seed = 3, num.threads = 1)
    k <- forest_kernel(fit, d$train, threads = 1)
    pred <- predict(fit, d$new, predict.all = TRUE, num.threads = 1)$predictions
    inbag <- simplify2array(fit$inbag.counts)
    inbag <- inbag[rowSums(inbag == 0) > 0, , drop = FALSE]
    ref <- sapply(seq_along(lev), function(j) {
      ranger:::rInfJack(pred[, j, ], inbag, calibrate = FALSE)$var.hat
    })
    se <- suppressWarnings(forest_se(k, d$train$cls, d$new, calibrate = FALSE, threads = 1))
    expect_named(se, paste0(rep(c("estimate", "se", "variance"), each = 3), ".", lev))
    V <- as.matrix(se[paste0("variance.", lev)])
    expect_lt(max(abs(V - ref)), 1e-9 * max(abs(ref)))
    expect_equal(unname(as.matrix(se[paste0("estimate.", lev)])),
                 unname(apply(pred, c(1, 2), mean)), tolerance = 1e-12)

    set.seed(5)
    cal <- predict(fit, d$new, type = "se", seed = 1, num.threads = 1)
    set.seed(5)
    sc <- forest_se(k, d$train$cls, d$new, threads = 1)
    expect_lt(max(abs(as.matrix(sc[paste0("variance.", lev)]) - cal$se^2)),
              1e-4 * max(cal$se^2))
    # the jackknife, which ranger gives for regression only, against the reference
    sj <- suppressWarnings(forest_se(k, d$train$cls, d$new, method = "jack", threads = 1))
    expect_equal(unname(as.matrix(sj[paste0("variance.", lev)])),
                 sapply(seq_along(lev), function(j) se_reference(pred[, j, ], inbag, "jack")),
                 tolerance = 1e-9)
  }
})

test_that("randomForest's standard errors follow the definitions", {
  skip_if_not_installed("randomForest")
  d <- se_data(120, 30, 3)
  set.seed(4)
  rf <- randomForest::randomForest(d$train[c("a", "b", "c")], d$train$y, ntree = 30,
                                   keep.inbag = TRUE)
  k <- forest_kernel(rf, d$train[c("a", "b", "c")], threads = 1)
  pred <- predict(rf, d$new, predict.all = TRUE)$individual
  for (method in c("infjack", "jack")) {
    se <- suppressWarnings(forest_se(k, d$train$y, d$new, method = method, calibrate = FALSE,
                                     threads = 1))
    expect_equal(se$estimate, unname(rowMeans(pred)), tolerance = 1e-12)
    ref <- se_reference(pred, rf$inbag, method)
    expect_lt(max(abs(se$variance - ref)), 1e-9 * max(abs(ref)), label = method)
  }
})

test_that("results are identical at one and two threads, across row groups and query blocks", {
  skip_if_not_installed("ranger")
  d <- se_data(17000, 2100, 5)
  fit <- ranger::ranger(y ~ a + b + c, d$train, num.trees = 12, keep.inbag = TRUE, seed = 1,
                        num.threads = 1, min.node.size = 50)
  k <- forest_kernel(fit, d$train, threads = 2)
  for (method in c("infjack", "jack")) {
    one <- suppressWarnings(forest_se(k, d$train$y, d$new, method = method, calibrate = FALSE,
                                      threads = 1))
    two <- suppressWarnings(forest_se(k, d$train$y, d$new, method = method, calibrate = FALSE,
                                      threads = 2))
    expect_identical(one, two)
  }
})

test_that("negative corrected variances give se 0, are counted and warned of", {
  skip_if_not_installed("ranger")
  d <- se_data(100, 30, 6)
  # few trees: the Monte-Carlo correction overshoots for some rows
  fit <- ranger::ranger(y ~ a + b + c, d$train, num.trees = 8, keep.inbag = TRUE, seed = 2,
                        num.threads = 1)
  k <- forest_kernel(fit, d$train, threads = 1)
  expect_warning(se <- forest_se(k, d$train$y, d$new, calibrate = FALSE, threads = 1),
                 class = "kelpieWeights_warning_negative_variance")
  neg <- se$variance < 0
  expect_true(any(neg))
  expect_identical(attr(se, "negative"), sum(neg))
  expect_identical(se$se[neg], rep(0, sum(neg)))
  expect_false(anyNA(se))
  # too few rows to calibrate: said, and left uncalibrated
  expect_warning(few <- suppressWarnings(forest_se(k, d$train$y, d$new[1:20, ], threads = 1),
                                         classes = "kelpieWeights_warning_negative_variance"),
                 class = "kelpieWeights_warning_no_calibration")
  expect_equal(few$variance, se$variance[1:20])
})

test_that("bad arguments are refused naming the argument", {
  skip_if_not_installed("ranger")
  d <- se_data(60, 5, 7)
  fit <- ranger::ranger(y ~ a + b + c, d$train, num.trees = 10, keep.inbag = TRUE, seed = 1,
                        num.threads = 1)
  k <- forest_kernel(fit, d$train, threads = 1)
  y <- d$train$y
  no_inbag <- forest_kernel(fit, d$train, inbag = NULL, threads = 1)
  cases <- list(
    list(quote(forest_se(no_inbag, y, d$new)), "kernel", "need the in-bag counts",
         "kelpieWeights_error_no_inbag"),
    list(quote(forest_se(k, y[-1], d$new)), "y", "has 59 values", "kelpieWeights_error"),
    list(quote(forest_se(k, replace(y, 3, NA), d$new)), "y", "NA", "kelpieWeights_error"),
    list(quote(forest_se(k, factor(replace(y > 0, 3, NA)), d$new)), "y", "NA",
         "kelpieWeights_error"),
    list(quote(forest_se(k, y)), "newdata", "must hold the rows", "kelpieWeights_error"),
    list(quote(forest_se(k, y, d$new$a)), "newdata", "matrix or data frame", "kelpieWeights_error"),
    list(quote(forest_se(k, y, d$new, method = "boot")), "method", "\"infjack\" or \"jack\"",
         "kelpieWeights_error"),
    list(quote(forest_se(k, y, d$new, calibrate = NA)), "calibrate", "TRUE or FALSE",
         "kelpieWeights_error"),
    list(quote(forest_se(k, y, d$new, threads = 0)), "threads", NULL, "kelpieWeights_error"),
    list(quote(forest_se(y, y, d$new)), "kernel", "forest kernel", "kelpieWeights_error")
  )
  for (cs in cases) expect_arg_error(eval(cs[[1]]), cs[[2]], cs[[3]], class = cs[[4]])
  # leaves of a model not declared to average its trees
  leaf_k <- forest_kernel(tree_leaves(function(X) cbind(X[, 1] > 0, X[, 2] > 0) + 1L),
                          as.matrix(d$train[c("a", "b")]), threads = 1)
  expect_arg_error(forest_se(leaf_k, y, as.matrix(d$new[c("a", "b")]), threads = 1), "kernel",
                   "not declared to average", class = "kelpieWeights_error_not_averaging")
  # every row drawn for every tree: nothing is out of bag
  all_in <- forest_kernel(fit, d$train, inbag = matrix(1L, 60, 10), threads = 1)
  expect_arg_error(forest_se(all_in, y, d$new, threads = 1), "kernel", "out of bag",
                   class = "kelpieWeights_error_no_oob")
})

test_that("a row some tree sends to a leaf without drawn rows is NA, counted and warned of", {
  set.seed(1)
  n <- 40
  L <- cbind(rep(1:2, each = 20), sample(rep(1:4, 10)), sample(rep(1:4, 10)))
  inbag <- matrix(rbinom(n * 3, 2, 0.5), n, 3)
  inbag[21:40, 1] <- 0L  # tree 1's second leaf holds no drawn row
  L[30, 2] <- 5L  # nor row 30's own leaf in tree 2
  inbag[30, 2] <- 0L
  k <- forest_kernel(tree_leaves(function(X) X, averaging = TRUE, inbag = inbag), L, threads = 1)
  y <- rnorm(n)
  new <- L[c(1, 21, 5, 30), ]
  empty <- sapply(1:3, function(t) sapply(1:4, function(r) sum(inbag[L[, t] == new[r, t], t]) == 0))
  expect_identical(which(rowSums(empty) > 0), c(2L, 4L))
  expect_warning(se <- forest_se(k, y, new, calibrate = FALSE, threads = 1),
                 class = "kelpieWeights_warning_unmatched")
  # (row, tree) pairs, as every other function counts them, and the rows
  expect_identical(attr(se, "unmatched"), as.double(sum(empty)))
  expect_identical(attr(se, "unestimated"), 2L)
  expect_true(all(is.na(se[c(2, 4), ])))
  # the other rows as the definitions give them from the leaves' in-bag means
  pred <- t(sapply(c(1, 5), function(r) {
    sapply(1:3, function(t) {
      same <- L[, t] == L[r, t]
      sum(inbag[same, t] * y[same]) / sum(inbag[same, t])
    })
  }))
  expect_equal(se$estimate[c(1, 3)], rowMeans(pred))
  expect_equal(se$variance[c(1, 3)], se_reference(pred, inbag), tolerance = 1e-12)
})
