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
