# forest_conformal() and forest_calibration(): ranger's out-of-bag answers as the oracle, the rank rule at small n, held-out coverage under heteroscedastic noise, class sets, refusals.

test_that("residual intervals are ranger's out-of-bag residuals' conformal quantile around its prediction", {
  skip_if_not_installed("ranger")
  d <- conformal_sim(300, 1)
  new <- conformal_sim(50, 2)$X
  fit <- ranger::ranger(y ~ ., d$X, num.trees = 60, keep.inbag = TRUE, seed = 1, num.threads = 1)
  k <- forest_kernel(fit, d$X, threads = 1)
  ok <- !is.na(fit$predictions)
  for (level in c(0.5, 0.9)) {
    q <- conformal_rank_ref(abs(d$X$y - fit$predictions)[ok], level)
    ci <- forest_conformal(k, d$X$y, new, level = level, method = "residual", threads = 1)
    pred <- predict(fit, new, num.threads = 1)$predictions
    expect_s3_class(ci, "forest_conformal")
    expect_equal(attr(ci, "quantile"), q, tolerance = 1e-12)
    expect_equal(ci$estimate, pred, tolerance = 1e-12)
    expect_equal(ci$lower, pred - q, tolerance = 1e-12)
    expect_equal(ci$upper, pred + q, tolerance = 1e-12)
    expect_identical(c(attr(ci, "scored"), attr(ci, "unscored")), c(sum(ok), sum(!ok)))
  }
  expect_output(print(ci), "90 % intervals \\(method \"residual\"\\)")
})

test_that("quantile and spread intervals follow their scores' definitions", {
  skip_if_not_installed("ranger")
  d <- conformal_sim(300, 3)
  new <- conformal_sim(40, 4)$X
  fit <- ranger::ranger(y ~ ., d$X, num.trees = 60, keep.inbag = TRUE, seed = 2, num.threads = 1)
  k <- forest_kernel(fit, d$X, threads = 1)
  y <- d$X$y
  oob <- fit$predictions
  floor_ref <- function(s) unname(sort(s)[ceiling(0.05 * length(s))])

  # conformalised quantile regression on the kernel's out-of-bag quantiles
  Q <- forest_quantiles(k, y, probs = c(0.1, 0.9), threads = 1)
  w <- pmax(Q[, 2] - Q[, 1], floor_ref(Q[, 2] - Q[, 1]))
  q <- conformal_rank_ref(pmax(Q[, 1] - y, y - Q[, 2]) / w, 0.8)
  ci <- forest_conformal(k, y, new, level = 0.8, method = "quantile", threads = 1)
  Qn <- forest_quantiles(k, y, new, probs = c(0.1, 0.9), threads = 1)
  wn <- pmax(Qn[, 2] - Qn[, 1], floor_ref(Q[, 2] - Q[, 1]))
  expect_equal(attr(ci, "quantile"), q)
  expect_equal(ci$lower, unname(Qn[, 1] - q * wn))
  expect_equal(ci$upper, unname(Qn[, 2] + q * wn))

  # the spread forest: grown on the residuals, its out-of-bag predictions
  # the training scales; reused, it gives the same intervals unchanged
  set.seed(5)
  ci <- forest_conformal(k, y, new, level = 0.8, X = d$X, threads = 1)
  sf <- attr(ci, "spread")
  expect_s3_class(sf, "ranger")
  s <- sf$predictions
  expect_length(s, 300)
  f <- floor_ref(s)
  q <- conformal_rank_ref(abs(y - oob) / pmax(s, f), 0.8)
  sn <- pmax(predict(sf, as.matrix(setNames(new[, 1:4], paste0("v", 1:4))),
                     num.threads = 1)$predictions, f)
  pred <- predict(fit, new, num.threads = 1)$predictions
  expect_equal(attr(ci, "quantile"), q)
  expect_equal(ci$lower, pred - q * sn)
  expect_equal(ci$upper, pred + q * sn)
  # the response column of X is not a predictor of the spread
  expect_equal(sf$num.independent.variables, 4)
  again <- forest_conformal(k, y, new, level = 0.8, spread = sf, threads = 1)
  expect_equal(again, ci)
  # set.seed() repeats the spread forest, whatever the thread count
  set.seed(5)
  expect_equal(forest_conformal(k, y, new, level = 0.8, X = d$X, threads = 2), ci)
})

test_that("too few scored rows for the level give infinite bounds; exact products keep their rank", {
  skip_if_not_installed("ranger")
  train <- mtcars[1:19, ]
  fit <- ranger::ranger(mpg ~ ., train, num.trees = 200, keep.inbag = TRUE, seed = 1,
                        num.threads = 1)
  k <- forest_kernel(fit, train, threads = 1)
  expect_false(anyNA(fit$predictions))
  scores <- abs(train$mpg - fit$predictions)
  # ceiling(20 * 0.9) = 18 although 20 * 0.9 is a rounding error above 18
  # in some arithmetic; ceiling(20 * 0.96) = 20 > 19
  cases <- list(list(level = 0.9, q = sort(scores)[18]), list(level = 0.95, q = sort(scores)[19]),
                list(level = 0.96, q = Inf), list(level = 0.999, q = Inf))
  for (case in cases) {
    ci <- forest_conformal(k, train$mpg, mtcars[20:32, ], level = case$level,
                           method = "residual", threads = 1)
    expect_equal(attr(ci, "quantile"), case$q, tolerance = 1e-12)
    if (is.infinite(case$q)) {
      expect_true(all(ci$lower == -Inf & ci$upper == Inf))
    }
  }
  for (m in c("quantile", "spread")) {
    ci <- forest_conformal(k, train$mpg, mtcars[20:32, ], level = 0.96, method = m, X = train,
                           threads = 1)
    expect_true(all(ci$lower == -Inf & ci$upper == Inf))
  }
  # no rows to answer: none, with the columns
  none <- forest_conformal(k, train$mpg, mtcars[0, ], method = "residual", threads = 1)
  expect_identical(dim(none), c(0L, 3L))
})

test_that("held-out coverage is near the level for every method; spread and quantile adapt to the noise", {
  skip_if_not_installed("ranger")
  d <- conformal_sim(2000, 11)
  te <- conformal_sim(2000, 12)
  fit <- ranger::ranger(y ~ ., d$X, num.trees = 100, keep.inbag = TRUE, seed = 3, num.threads = 2)
  k <- forest_kernel(fit, d$X, threads = 2)
  noisy <- te$sd > quantile(te$sd, 0.8)
  set.seed(1)
  cover <- list()
  for (m in c("spread", "quantile", "residual")) {
    ci <- forest_conformal(k, d$X$y, te$X, level = 0.9, method = m, X = d$X, threads = 2)
    expect_lt(abs(covered(te$X$y, ci) - 0.9), 0.03)
    cover[[m]] <- covered(te$X$y[noisy], ci[noisy, ])
  }
  # one width for all: the noisiest fifth is under-covered
  expect_lt(cover$residual, 0.8)
  expect_gt(cover$spread, 0.84)
  expect_gt(cover$quantile, 0.84)
})

test_that("class sets hold the classes whose probability clears the score quantile", {
  skip_if_not_installed("ranger")
  train <- iris[-(1:25 * 6), ]
  new <- iris[1:25 * 6, ]
  fit <- ranger::ranger(Species ~ ., train, num.trees = 80, probability = TRUE, keep.inbag = TRUE,
                        seed = 1, num.threads = 1)
  k <- forest_kernel(fit, train, threads = 1)
  # a probability forest's out-of-bag probabilities are the kernel's shares
  p_true <- fit$predictions[cbind(seq_len(nrow(train)), as.integer(train$Species))]
  P <- predict(fit, new, num.threads = 1)$predictions
  for (level in c(0.8, 0.95)) {
    q <- conformal_rank_ref((1 - p_true)[!is.na(p_true)], level)
    sets <- forest_conformal(k, train$Species, new, level = level, threads = 1)
    expect_identical(attr(sets, "method"), "classes")
    expect_equal(attr(sets, "quantile"), q, tolerance = 1e-12)
    expect_identical(colnames(sets$set), levels(iris$Species))
    clear <- abs(1 - P - q) > 1e-9
    expect_identical(sets$set[clear], (1 - P <= q)[clear])
    expect_identical(as.character(sets$estimate), colnames(P)[max.col(P, "first")])
  }
})

test_that("calibration: quantile-forest and pooled-error intervals from their definitions, conformal ones cross-fitted", {
  skip_if_not_installed("ranger")
  d <- conformal_sim(200, 21)
  fit <- ranger::ranger(y ~ ., d$X, num.trees = 25, keep.inbag = TRUE, seed = 4, num.threads = 1)
  k <- forest_kernel(fit, d$X, threads = 1)
  y <- d$X$y
  level <- c(0.6, 0.9)
  set.seed(9)
  cal <- forest_calibration(k, y, level = level, X = d$X, folds = 4, threads = 1)
  o <- as.data.frame(cal)
  expect_named(o, c("method", "level", "coverage", "width", "score", "rows"))
  expect_identical(o$method, rep(c("quantile_forest", "error", "spread", "quantile", "residual"),
                                 each = 2))
  expect_equal(o$level, rep(level, 5))
  row_of <- function(m, l) o[o$method == m & o$level == l, ]
  measures <- function(lower, upper, l) {
    a <- 1 - l
    c(coverage = mean(y >= lower & y <= upper), width = mean(upper - lower),
      score = mean(upper - lower + 2 / a * (pmax(lower - y, 0) + pmax(y - upper, 0))))
  }
  oob <- fit$predictions
  leaves <- predict(fit, d$X, type = "terminalNodes", num.threads = 1)$predictions
  inbag <- simplify2array(fit$inbag.counts)
  for (l in level) {
    probs <- c(1 - l, 1 + l) / 2
    Q <- forest_quantiles(k, y, probs = probs, threads = 1)
    expect_equal(unlist(row_of("quantile_forest", l)[3:5]), measures(Q[, 1], Q[, 2], l))
    # through the trees that did not draw the row, its own error left out
    E <- t(vapply(ref_error_pools(leaves, NULL, inbag, y - oob), function(e) {
      vapply(probs, function(p) ref_pool_quantile(e, p), 0)
    }, probs))
    expect_equal(unlist(row_of("error", l)[3:5]), measures(oob + E[, 1], oob + E[, 2], l))
  }
  # the residual method alone draws only its folds: a plain cross-fit
  set.seed(9)
  res <- as.data.frame(forest_calibration(k, y, level = level, method = "residual", folds = 4,
                                          threads = 1))
  set.seed(9)
  fold <- sample(rep_len(1:4, 200))
  r <- abs(y - oob)
  for (l in level) {
    q <- vapply(1:4, function(f) conformal_rank_ref(r[fold != f], l), 0)[fold]
    expect_equal(unlist(res[res$level == l, 3:5]), measures(oob - q, oob + q, l))
    expect_equal(unlist(res[res$level == l, 3:5]), unlist(row_of("residual", l)[3:5]))
  }
  # the deciles split the same rows
  for (by in c("prediction", "width")) {
    t <- as.data.frame(cal, by = by)
    expect_identical(unique(t$decile), 1:10)
    agg <- t[t$method == "quantile" & t$level == 0.9, ]
    expect_equal(sum(agg$rows), 200L)
    expect_equal(sum(agg$coverage * agg$rows) / 200, row_of("quantile", 0.9)$coverage)
  }
  # without X, the spread forest is left out of the default; the pooled
  # errors need no X
  no_x <- as.data.frame(forest_calibration(k, y, level = level, folds = 4, threads = 1))
  expect_identical(unique(no_x$method), c("quantile_forest", "error", "quantile", "residual"))
  expect_identical(no_x[no_x$method == "error", ], o[o$method == "error", ],
                   ignore_attr = "row.names")
  expect_output(print(cal), "cross-fitted over 4 folds")
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(cal), cal)
  expect_identical(plot(cal, which = "decile", level = 0.6, decile = "width"), cal)
})

test_that("bad input is refused by name", {
  skip_if_not_installed("ranger")
  d <- conformal_sim(120, 31)
  fit <- ranger::ranger(y ~ ., d$X, num.trees = 20, keep.inbag = TRUE, seed = 1, num.threads = 1)
  k <- forest_kernel(fit, d$X, threads = 1)
  y <- d$X$y
  new <- d$X[1:5, ]
  refused <- function(expr, arg, class = "kelpieWeights_bad_argument") {
    cnd <- expect_error(expr, class = class)
    expect_identical(cnd$arg, arg)
  }
  refused(forest_conformal(forest_kernel(fit, d$X, inbag = NULL, threads = 1), y, new,
                           method = "residual", threads = 1),
          "kernel", "kelpieWeights_error_no_inbag")
  refused(forest_calibration(forest_kernel(fit, d$X, inbag = NULL, threads = 1), y, threads = 1),
          "kernel", "kelpieWeights_error_no_inbag")
  for (level in list(0, 1, 1.5, -0.1, numeric(), NA_real_, "0.9", c(0.8, 0.9))) {
    refused(forest_conformal(k, y, new, level = level, method = "residual", threads = 1), "level")
  }
  for (level in list(numeric(), 1, c(0.8, 0.8))) {
    refused(forest_calibration(k, y, level = level, threads = 1), "level")
  }
  for (bad in list(y[-1], replace(y, 3, NA), replace(y, 3, Inf), as.character(y),
                   factor(c(NA, rep("a", 119))))) {
    refused(forest_conformal(k, bad, new, method = "residual", threads = 1), "y")
  }
  refused(forest_calibration(k, factor(y > 0), threads = 1), "y")
  refused(forest_conformal(k, y, new, threads = 1), "X", "kelpieWeights_error_no_data")
  refused(forest_conformal(k, y, new, X = d$X[-1, ], threads = 1), "X")
  refused(forest_conformal(k, y, new, spread = fit, threads = 1), "spread")
  # another response's spread forest
  sf <- attr(forest_conformal(k, y, new, X = d$X, threads = 1), "spread")
  refused(forest_conformal(k, rev(y), new, spread = sf, threads = 1), "spread")
  refused(forest_calibration(k, y, method = "spread", threads = 1), "X", "kelpieWeights_error_no_data")
  refused(forest_calibration(k, y, method = "conformal", threads = 1), "method")
  refused(forest_calibration(k, y, folds = 1, threads = 1), "folds")
  refused(forest_conformal(k, y, threads = 1), "newdata")
  refused(forest_conformal(k, y, new, method = "cqr", threads = 1), "method")
  refused(forest_conformal(k, y, new, methd = "residual", threads = 1), "...",
          "kelpieWeights_error_unknown_argument")
})
