# Queries of no rows: every function that takes new rows answers them as predict() does, with a result of no rows in the form of its answer to one.

no_rows_fixture <- function() {
  set.seed(6)
  d <- data.frame(a = stats::runif(50), b = stats::rnorm(50),
                  g = factor(sample(c("p", "q", "r"), 50, replace = TRUE)),
                  row.names = sprintf("train%02d", 1:50))
  d$y <- d$a + (d$g == "q") + stats::rnorm(50, sd = 0.3)
  d$cls <- factor(ifelse(d$y > stats::median(d$y), "high", "low"))
  fit <- ranger::ranger(y ~ a + b + g, d, num.trees = 12, min.node.size = 3, seed = 2,
                        num.threads = 1, keep.inbag = TRUE)
  X <- d[c("a", "b", "g")]
  # a leaf function that no model would call with no rows
  leaf_fun <- function(rows) {
    stopifnot(nrow(rows) > 0L)
    cbind(1 + (rows$a > 0.5) + 2 * (rows$b > 0), as.integer(rows$g))
  }
  list(d = d, fit = fit, X = X, kernel = forest_kernel(fit, X, threads = 1),
       shard = forest_kernel(fit, X, threads = 1, trees = 4:9),
       leaf_kernel = forest_kernel(tree_leaves(leaf_fun), X, threads = 1))
}

test_that("no query rows give the one-row answer with its row dropped, for every function", {
  skip_if_not_installed("ranger")
  f <- no_rows_fixture()
  k <- f$kernel
  y <- f$d$y
  cls <- f$d$cls
  s <- leaf_summary(k, y, threads = 1)
  ridge <- kernel_ridge(k, y, lambda = 1, threads = 1)
  ridge_cls <- kernel_ridge(k, cls, lambda = 1, threads = 1)
  # the training rows' names go to the columns; query rows without names
  # give answers without row names either way
  one <- f$X[7, ]
  rownames(one) <- NULL
  none <- f$X[0, ]
  cases <- list(
    leaf_nodes = function(X) leaf_nodes(f$fit, X, threads = 1),
    leaf_membership = function(X) leaf_membership(k, X, threads = 1),
    `leaf_membership, some trees` = function(X) leaf_membership(f$shard, X, threads = 1),
    `leaf_membership, leaf function` = function(X) leaf_membership(f$leaf_kernel, X, threads = 1),
    forest_weights = function(X) forest_weights(k, X, threads = 1),
    forest_predict = function(X) forest_predict(k, y, X, threads = 1),
    `forest_predict, matrix` = function(X) forest_predict(k, cbind(u = y, v = -y), X, threads = 1),
    `forest_predict, factor` = function(X) forest_predict(k, cls, X, threads = 1),
    forest_quantiles = function(X) forest_quantiles(k, y, X, probs = c(0.2, 0.5), threads = 1),
    forest_cdf = function(X) forest_cdf(k, y, c(0, 1, 2), X, threads = 1),
    forest_error = function(X) forest_error(k, y, X, alpha = c(0.1, 0.3), threads = 1),
    forest_error_cdf = function(X) forest_error_cdf(k, y, c(-1, 0, 1), X, threads = 1),
    forest_error_quantiles = function(X) forest_error_quantiles(k, y, c(0.1, 0.9), X, threads = 1),
    `forest_error, factor` = function(X) {
      forest_error(k, cls, X, threads = 1, pred = cls[seq_len(nrow(X))], oob_pred = cls)
    },
    # a row's bias-corrected variance may be negative, which is warned of
    forest_se = function(X) {
      suppressWarnings(forest_se(k, y, X, calibrate = FALSE, threads = 1),
                       classes = "kelpieWeights_warning_negative_variance")
    },
    `forest_se, jack, factor` = function(X) {
      suppressWarnings(forest_se(k, cls, X, method = "jack", threads = 1),
                       classes = "kelpieWeights_warning_negative_variance")
    },
    forest_proximity = function(X) forest_proximity(k, X, threads = 1),
    `forest_proximity, k` = function(X) forest_proximity(k, X, k = 3, threads = 1),
    `forest_proximity, rfgap` = function(X) forest_proximity(k, X, type = "rfgap", threads = 1),
    `leaf_summary mean` = function(X) predict(s, X, threads = 1),
    `leaf_summary quantiles` = function(X) predict(s, X, type = "quantiles", threads = 1),
    `leaf_summary cdf` = function(X) predict(s, X, type = "cdf", at = 1, threads = 1),
    `leaf_summary interval` = function(X) predict(s, X, type = "interval", threads = 1),
    `leaf_summary se` = function(X) {
      suppressWarnings(predict(s, X, type = "se", calibrate = FALSE, threads = 1),
                       classes = "kelpieWeights_warning_negative_variance")
    },
    `leaf_summary conformal` = function(X) {
      predict(s, X, type = "conformal", method = "residual", threads = 1)
    },
    kernel_ridge = function(X) predict(ridge, X, threads = 1),
    `kernel_ridge, probabilities` = function(X) predict(ridge_cls, X, threads = 1),
    `kernel_ridge, classes` = function(X) predict(ridge_cls, X, type = "class", threads = 1)
  )
  for (name in names(cases)) {
    answer <- cases[[name]](one)
    expect_identical(NROW(answer), 1L, label = name)
    expect_identical(cases[[name]](none), without_rows(answer), label = name)
  }
})

test_that("no rows are still refused where they cannot make sense", {
  skip_if_not_installed("ranger")
  f <- no_rows_fixture()
  # a kernel needs training rows; rows that are not a table are no rows
  err <- expect_error(forest_kernel(f$fit, f$X[0, ], threads = 1), class = "kelpieWeights_error")
  expect_identical(err$arg, "X")
  for (bad in list(numeric(0), list())) {
    err <- expect_error(forest_predict(f$kernel, f$d$y, bad, threads = 1),
                        class = "kelpieWeights_error")
    expect_identical(err$arg, "newdata")
    err <- expect_error(leaf_membership(f$kernel, bad, threads = 1), class = "kelpieWeights_error")
    expect_identical(err$arg, "newdata")
  }
})
