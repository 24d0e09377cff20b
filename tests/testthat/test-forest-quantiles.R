# Forest predictions, quantiles, distribution functions and pooled errors against dense-weight oracles, a peer, and bad input.

# `warns`: whether the new rows' unmatched leaves pass the share that warns
response_cases <- list(
  list(name = "inbag", n_train = 40, n_new = 9, trees = 4, inbag = TRUE, warns = FALSE),
  list(name = "no inbag", n_train = 40, n_new = 9, trees = 3, inbag = FALSE, warns = FALSE),
  list(name = "few training rows: unmatched leaves", n_train = 4, n_new = 12, trees = 5,
       inbag = TRUE, warns = TRUE),
  list(name = "one tree: training rows without out-of-bag trees", n_train = 12, n_new = 3,
       trees = 1, inbag = TRUE, warns = FALSE)
)

# Responses with many ties, and a second column on another scale.
tied_response <- function(n) {
  cbind(round(stats::rnorm(n), 1) %/% 0.5, stats::runif(n) * 100)
}

test_that("W Y equals the weight matrix times Y, for new rows and out of bag, on any threads", {
  for (cs in response_cases) {
    d <- small_kernel_case(cs$n_train, cs$n_new, cs$trees)
    k <- forest_kernel(d$forest, d$X, inbag = if (cs$inbag) d$inbag, threads = 1)
    Y <- tied_response(cs$n_train)
    queries <- list(list(newdata = d$Xnew, oob = FALSE), list(newdata = NULL, oob = FALSE))
    if (cs$inbag) queries <- c(queries, list(list(newdata = NULL, oob = TRUE)))
    for (qu in queries) {
      info <- paste(cs$name, if (is.null(qu$newdata)) "training" else "new", qu$oob)
      warns <- cs$warns && !is.null(qu$newdata)
      W <- with_unmatched_warning(forest_weights(k, qu$newdata, oob = qu$oob, threads = 1), warns)
      used <- attr(W, "trees") > 0
      ref <- as.matrix(W %*% Y)
      ref[!used, ] <- NA
      P <- with_unmatched_warning(forest_predict(k, Y, qu$newdata, oob = qu$oob, threads = 1),
                                  warns)
      expect_equal(unname(drop_attrs(P)), ref, tolerance = 1e-12, info = info)
      expect_identical(attr(P, "trees"), attr(W, "trees"), info = info)
      expect_identical(attr(P, "unmatched"), attr(W, "unmatched"), info = info)
      expect_identical(suppressWarnings(forest_predict(k, Y, qu$newdata, oob = qu$oob, threads = 2),
                                        classes = "kelpieWeights_warning_unmatched"), P,
                       info = info)
      v <- suppressWarnings(forest_predict(k, Y[, 2], qu$newdata, oob = qu$oob, threads = 2),
                            classes = "kelpieWeights_warning_unmatched")
      expect_identical(as.vector(drop_attrs(v)), unname(P[, 2]), info = info)
    }
  }
})

test_that("W Y of a factor gives each level's weighted share", {
  d <- small_kernel_case(30, 6, 4)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  f <- factor(sample(c("a", "b", "c"), 30, replace = TRUE), levels = c("a", "b", "c", "d"))
  W <- as.matrix(forest_weights(k, d$Xnew, threads = 1))
  P <- forest_predict(k, f, d$Xnew, threads = 1)
  expect_identical(colnames(P), levels(f))
  expect_equal(unname(drop_attrs(P)), W %*% stats::model.matrix(~ f - 1), tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("the forest's own predictions come back from W Y on ranger fits", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  expect_equal(as.vector(drop_attrs(forest_predict(k, rc$y, rc$test, threads = 2))),
               predict(rc$fit, rc$test, num.threads = 1)$predictions, tolerance = 1e-12)
  oob <- forest_predict(k, rc$y, threads = 2)
  ok <- !is.na(oob)
  expect_equal(as.vector(oob)[ok], rc$fit$predictions[ok], tolerance = 1e-12)
})

test_that("quantiles and distribution functions match the dense-weight oracle in every cell", {
  probs <- c(0.9, 0, 0.1, 0.25, 0.5, 0.5, 1)
  for (cs in response_cases) {
    d <- small_kernel_case(cs$n_train, cs$n_new, cs$trees)
    k <- forest_kernel(d$forest, d$X, inbag = if (cs$inbag) d$inbag, threads = 1)
    y <- tied_response(cs$n_train)[, 1]
    at <- c(sort(unique(y)), -Inf, Inf, min(y) - 1, mean(y))
    queries <- list(list(newdata = d$Xnew, oob = FALSE), list(newdata = NULL, oob = FALSE))
    if (cs$inbag) queries <- c(queries, list(list(newdata = NULL, oob = TRUE)))
    for (qu in queries) {
      info <- paste(cs$name, if (is.null(qu$newdata)) "training" else "new", qu$oob)
      warns <- cs$warns && !is.null(qu$newdata)
      Wq <- with_unmatched_warning(forest_weights(k, qu$newdata, oob = qu$oob, threads = 1), warns)
      W <- as.matrix(Wq)
      Q <- with_unmatched_warning(
        forest_quantiles(k, y, qu$newdata, probs = probs, oob = qu$oob, threads = 1), warns)
      expect_identical(unname(drop_attrs(Q)), ref_quantiles(W, y, probs), info = info)
      expect_identical(attr(Q, "unmatched"), attr(Wq, "unmatched"), info = info)
      expect_identical(suppressWarnings(forest_quantiles(k, y, qu$newdata, probs = probs,
                                                         oob = qu$oob, threads = 2),
                                        classes = "kelpieWeights_warning_unmatched"), Q,
                       info = info)
      C <- with_unmatched_warning(forest_cdf(k, y, at, qu$newdata, oob = qu$oob, threads = 2),
                                  warns)
      expect_equal(unname(drop_attrs(C)), ref_cdf(W, y, at), tolerance = 1e-13, info = info)
      expect_identical(attr(C, "unmatched"), attr(Wq, "unmatched"), info = info)
      # the quantile at p is where the distribution function first reaches p
      none <- rowSums(W) == 0
      expect_true(all(is.na(Q[none, ])) && !anyNA(Q[!none, ]), info = info)
    }
  }
  expect_identical(colnames(forest_quantiles(k, y, d$Xnew, probs = c(0.1, 0.5), threads = 1)),
                   c("10%", "50%"))
})

test_that("a probability reached exactly by the cumulative weight gives the lower value", {
  skip_if_not_installed("ranger")
  # one leaf per tree: every one of the ten rows weighs 1/10, and the
  # cumulative weight reaches k/10 exactly (up to rounding) at the k-th value
  X <- data.frame(x = seq_len(10))
  fit <- ranger::ranger(x = X, y = seq_len(10) + 0, num.trees = 3, min.node.size = 100,
                        num.threads = 1, seed = 1)
  k <- forest_kernel(fit, X, inbag = NULL, threads = 1)
  y <- c(3, 1, 4, 2, 5, 10, 9, 8, 7, 6)
  Q <- forest_quantiles(k, y, X[1:2, , drop = FALSE], probs = seq_len(10) / 10, threads = 1)
  expect_identical(unname(Q[1, ]), as.double(1:10))
  above <- forest_quantiles(k, y, X[1, , drop = FALSE], probs = seq_len(9) / 10 + 1e-6,
                            threads = 1)
  expect_identical(unname(above[1, ]), as.double(2:10))
  expect_equal(unname(forest_cdf(k, y, at = c(0.5, 1, 3.5, 10), X[1, , drop = FALSE],
                                 threads = 1)[1, ]), c(0, 0.1, 0.3, 1), tolerance = 1e-15)
})

test_that("pooled out-of-bag errors match the leaf-by-leaf oracle", {
  for (cs in response_cases[c(1, 3)]) {
    d <- small_kernel_case(cs$n_train, cs$n_new, cs$trees)
    k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
    y <- tied_response(cs$n_train)[, 2]
    alpha <- c(0.05, 0.2)
    # new rows past the share of unmatched leaves warn in every call
    quietly <- function(expr) suppressWarnings(expr, classes = "kelpieWeights_warning_unmatched")
    E <- with_unmatched_warning(forest_error(k, y, d$Xnew, alpha = alpha, threads = 1), cs$warns)
    oob <- as.vector(forest_predict(k, y, threads = 1))
    pred <- as.vector(quietly(forest_predict(k, y, d$Xnew, threads = 1)))
    errors <- ifelse(is.na(oob), 0, y - oob)
    train_leaves <- leaf_nodes(d$forest, d$X)
    new_leaves <- leaf_nodes(d$forest, d$Xnew)
    ref <- ref_forest_error(train_leaves, new_leaves, d$inbag, errors, pred, alpha)
    # pooled errors count the leaves no training row reached
    expect_identical(attr(E, "unmatched"), ref_unmatched(train_leaves, new_leaves), info = cs$name)
    expect_identical(names(E), c("pred", "mspe", "bias", "lower_0.05", "lower_0.2", "upper_0.2",
                                 "upper_0.05"), info = cs$name)
    expect_equal(unname(as.matrix(E[, -1])), ref, tolerance = 1e-12, info = cs$name)
    expect_identical(quietly(forest_error(k, y, d$Xnew, alpha = alpha, threads = 2)), E,
                     info = cs$name)
    # given predictions replace the kernel's; with a factor, the pooled
    # errors are 0/1 mismatches and their mean is the misclassification rate
    # (a row whose out-of-bag trees hold no training weight in its leaves
    # pools an error of 0, as when its prediction is its response)
    given <- quietly(forest_error(k, y, d$Xnew, alpha = alpha, threads = 1, pred = pred + 1,
                                  oob_pred = ifelse(is.na(oob), y, oob)))
    expect_equal(given$pred, pred + 1, info = cs$name)
    expect_equal(unname(as.matrix(given[, 2:3])), ref[, 1:2], tolerance = 1e-12, info = cs$name)
    cls <- factor(y > stats::median(y), labels = c("lo", "hi"))
    oob_cls <- ifelse(is.na(oob), as.character(cls), as.character(rev(cls)))
    new_cls <- factor(sample(levels(cls), nrow(d$Xnew), replace = TRUE))
    M <- with_unmatched_warning(forest_error(k, cls, d$Xnew, threads = 2, pred = new_cls,
                                             oob_pred = oob_cls), cs$warns)
    expect_identical(attr(M, "unmatched"), attr(E, "unmatched"), info = cs$name)
    mismatch <- as.double(as.character(cls) != oob_cls)
    ref_m <- ref_forest_error(leaf_nodes(d$forest, d$X), leaf_nodes(d$forest, d$Xnew), d$inbag,
                              mismatch, rep(0, nrow(d$Xnew)), 0.5)
    expect_identical(names(M), c("pred", "mcr"), info = cs$name)
    expect_identical(M$pred, new_cls, info = cs$name)
    expect_equal(M$mcr, -ref_m[, 2], tolerance = 1e-15, info = cs$name)
  }
})

test_that("forest_error equals forestError's estimates on ranger and randomForest fits", {
  skip_if_not_installed("forestError")
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  data_sets <- list(
    airquality = {
      a <- airquality[complete.cases(airquality), ]
      list(X = a[, -1], y = a$Ozone)
    },
    mtcars = list(X = mtcars[, -1], y = mtcars$mpg)
  )
  for (nm in names(data_sets)) {
    ds <- data_sets[[nm]]
    n <- nrow(ds$X)
    train <- seq_len(round(0.7 * n))
    Xtr <- ds$X[train, ]
    Xte <- ds$X[-train, ]
    ytr <- ds$y[train]
    set.seed(3)
    fits <- list(
      ranger = ranger::ranger(x = Xtr, y = ytr, num.trees = 60, num.threads = 1, seed = 2,
                              keep.inbag = TRUE),
      randomForest = randomForest::randomForest(Xtr, ytr, ntree = 60, keep.inbag = TRUE)
    )
    for (fn in names(fits)) {
      info <- paste(nm, fn)
      fit <- fits[[fn]]
      k <- forest_kernel(fit, Xtr, threads = 1)
      ours <- forest_error(k, ytr, Xte, alpha = c(0.05, 0.2), threads = 2)
      peer <- forestError::quantForestError(fit, Xtr, Xte, ytr, what = c("mspe", "bias", "interval"),
                                            alpha = c(0.05, 0.2))
      expect_identical(names(ours), names(peer), info = info)
      # the query rows' names are ours to keep; the peer numbers its rows
      expect_identical(rownames(ours), rownames(Xte), info = info)
      # new rows of a forest reach leaves of its training rows in every tree
      expect_identical(attr(ours, "unmatched"), 0, info = info)
      expect_equal(`rownames<-`(drop_attrs(ours), NULL), peer, tolerance = 1e-10, info = info)
    }
  }
})

test_that("forest_error's misclassification rates equal forestError's on classification fits", {
  skip_if_not_installed("forestError")
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  set.seed(5)
  n2 <- 160
  X2 <- data.frame(a = stats::rnorm(n2), b = stats::runif(n2), c = stats::rnorm(n2))
  two <- factor(ifelse(X2$a + X2$b + stats::rnorm(n2, sd = 0.7) > 0.5, "yes", "no"))
  data_sets <- list(iris = list(X = iris[, -5], y = iris$Species, test = 1:30 * 5),
                    two_class = list(X = X2, y = two, test = 1:40 * 4))
  # The peer predicts the query rows anew, and both forests break tied votes
  # at random: an odd number of trees keeps two classes from tying. Few trees
  # leave training rows in bag for every tree, whose out-of-bag predictions
  # are NA.
  cases <- list(list(data = "iris", trees = 41), list(data = "two_class", trees = 41),
                list(data = "two_class", trees = 5))
  for (cs in cases) {
    trees <- cs$trees
    nm <- cs$data
    {
      ds <- data_sets[[nm]]
      Xtr <- ds$X[-ds$test, ]
      Xte <- ds$X[ds$test, ]
      ytr <- ds$y[-ds$test]
      set.seed(7)
      fits <- list(
        ranger = ranger::ranger(x = Xtr, y = ytr, num.trees = trees, num.threads = 1, seed = 2,
                                keep.inbag = TRUE),
        randomForest = randomForest::randomForest(Xtr, ytr, ntree = trees, keep.inbag = TRUE)
      )
      own <- list(
        ranger = function(fit) list(pred = predict(fit, Xte, num.threads = 1)$predictions,
                                    oob = fit$predictions),
        randomForest = function(fit) list(pred = predict(fit, Xte), oob = fit$predicted)
      )
      for (fn in names(fits)) {
        info <- paste(nm, fn, trees)
        fit <- fits[[fn]]
        p <- own[[fn]](fit)
        k <- forest_kernel(fit, Xtr, threads = 1)
        ours <- forest_error(k, ytr, Xte, threads = 2, pred = p$pred, oob_pred = p$oob)
        peer <- suppressWarnings(forestError::quantForestError(fit, Xtr, Xte, ytr))
        expect_identical(attr(ours, "unmatched"), 0, info = info)
        expect_equal(`rownames<-`(drop_attrs(ours), NULL), peer, tolerance = 1e-10, info = info)
      }
    }
  }
})

test_that("bad input is refused with a classed error naming the argument", {
  d <- small_kernel_case(20, 4, 3)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  ki <- forest_kernel(d$forest, d$X, inbag = NULL, threads = 1)
  y <- stats::rnorm(20)
  cases <- list(
    list(call = quote(forest_predict(k, y[-1])), arg = "y"),
    list(call = quote(forest_predict(k, c(NA, y[-1]))), arg = "y"),
    list(call = quote(forest_predict(k, as.character(y))), arg = "y"),
    list(call = quote(forest_predict(k, factor(c(NA, rep("a", 19))))), arg = "y"),
    list(call = quote(forest_predict(k, as.list(y))), arg = "y"),
    list(call = quote(forest_predict(k, matrix(y, 10))), arg = "y"),
    list(call = quote(forest_predict(k, array(y, c(20, 1, 1)))), arg = "y"),
    list(call = quote(forest_predict(ki, y)), arg = "oob", class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_predict(k, y, d$Xnew, oob = TRUE)), arg = "oob"),
    list(call = quote(forest_predict(k, y, as.list(d$Xnew))), arg = "newdata"),
    list(call = quote(forest_predict(list(), y)), arg = "kernel"),
    list(call = quote(forest_predict(k, y, threads = 0)), arg = "threads"),
    list(call = quote(forest_quantiles(k, factor(y > 0))), arg = "y"),
    list(call = quote(forest_quantiles(k, c(y[-1], Inf))), arg = "y"),
    list(call = quote(forest_quantiles(k, cbind(y, y))), arg = "y"),
    list(call = quote(forest_quantiles(k, y, probs = c(0.5, 1.1))), arg = "probs"),
    list(call = quote(forest_quantiles(k, y, probs = -0.1)), arg = "probs"),
    list(call = quote(forest_quantiles(k, y, probs = c(0.5, NA))), arg = "probs"),
    list(call = quote(forest_quantiles(k, y, probs = numeric())), arg = "probs"),
    list(call = quote(forest_quantiles(k, y, probs = "0.5")), arg = "probs"),
    list(call = quote(forest_cdf(k, y, at = c(0, NA))), arg = "at"),
    list(call = quote(forest_cdf(k, y, at = numeric())), arg = "at"),
    list(call = quote(forest_cdf(k, y, at = "1")), arg = "at"),
    list(call = quote(forest_error(ki, y, d$Xnew)), arg = "kernel",
         class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_error(k, y, pred = y)), arg = "pred"),
    list(call = quote(forest_error_cdf(k, factor(y > 0), at = 0)), arg = "y"),
    list(call = quote(forest_error_cdf(k, y, at = c(0, NA))), arg = "at"),
    list(call = quote(forest_error_quantiles(k, y, probs = 1.5)), arg = "probs"),
    list(call = quote(forest_error_quantiles(ki, y)), arg = "kernel",
         class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_error(k, factor(y > 0), d$Xnew)), arg = "pred"),
    list(call = quote(forest_error(k, factor(y > 0), d$Xnew, pred = factor(1:4 > 2))),
         arg = "oob_pred"),
    list(call = quote(forest_error(k, factor(c(NA, y[-1] > 0)), d$Xnew)), arg = "y"),
    list(call = quote(forest_error(k, factor(y > 0), d$Xnew, pred = factor(1:3 > 2),
                                   oob_pred = factor(y > 0))), arg = "pred"),
    list(call = quote(forest_error(k, factor(y > 0), d$Xnew, pred = factor(1:4 > 2),
                                   oob_pred = as.double(y > 0))), arg = "oob_pred"),
    list(call = quote(forest_error(k, factor(y > 0), d$Xnew, pred = factor(1:4 > 2),
                                   oob_pred = rep(NA_character_, 20))), arg = "oob_pred"),
    list(call = quote(forest_error(k, y, d$Xnew, pred = c(1, NA, 1, 1))), arg = "pred"),
    list(call = quote(forest_error(k, y, d$Xnew, oob_pred = y[-1])), arg = "oob_pred"),
    list(call = quote(forest_error(k, y[-1], d$Xnew)), arg = "y"),
    list(call = quote(forest_error(k, y, d$Xnew, alpha = 0)), arg = "alpha"),
    list(call = quote(forest_error(k, y, d$Xnew, alpha = 1)), arg = "alpha"),
    list(call = quote(forest_error(k, y, d$Xnew, alpha = c(0.1, NA))), arg = "alpha"),
    list(call = quote(forest_error(k, y, d$Xnew, alpha = numeric())), arg = "alpha")
  )
  for (cs in cases) {
    cnd <- tryCatch(eval(cs$call), error = identity)
    label <- deparse(cs$call)[[1L]]
    expect_s3_class(cnd, c(cs$class, "kelpieWeights_error"))
    expect_identical(cnd$arg, cs$arg, label = label)
  }
})

test_that("the training rows' pooled errors leave out their own, through the trees that did not draw them", {
  for (cs in response_cases[c(1, 4)]) {
    d <- small_kernel_case(cs$n_train, cs$n_new, cs$trees)
    inbag <- d$inbag
    inbag[1, ] <- 1L  # drawn for every tree: never out of bag
    k <- forest_kernel(d$forest, d$X, inbag = inbag, threads = 1)
    y <- tied_response(cs$n_train)[, 1]
    alpha <- c(0.1, 0.5)
    oob <- as.vector(forest_predict(k, y, threads = 1))
    errors <- ifelse(is.na(oob), 0, y - oob)
    train_leaves <- leaf_nodes(d$forest, d$X)
    pools <- ref_error_pools(train_leaves, NULL, inbag, errors)
    E <- forest_error(k, y, alpha = alpha, threads = 1)
    expect_equal(E$pred, oob, info = cs$name)
    expect_equal(unname(as.matrix(E[, -1])), ref_pool_summary(pools, oob, alpha),
                 tolerance = 1e-12, info = cs$name)
    expect_identical(attr(E, "never_oob"), sum(rowSums(inbag == 0) == 0), info = cs$name)
    expect_true(all(is.na(E[1, ])), info = cs$name)
    expect_identical(forest_error(k, y, alpha = alpha, threads = 2), E, info = cs$name)
    # the distribution functions of the same pools, at training and new rows
    at <- c(-Inf, -1, 0, 0.5, 3)
    probs <- c(0, 0.2, 0.5, 1)
    new_pools <- ref_error_pools(train_leaves, leaf_nodes(d$forest, d$Xnew), inbag, errors)
    for (pl in list(list(pools = pools, newdata = NULL), list(pools = new_pools, newdata = d$Xnew))) {
      empty <- lengths(pl$pools) == 0L
      cdf <- t(vapply(pl$pools, function(e) vapply(at, function(a) mean(e <= a), 0), at))
      qs <- t(vapply(pl$pools, function(e) {
        if (length(e)) vapply(probs, function(p) ref_pool_quantile(e, p), 0) else probs * NA
      }, probs))
      expect_equal(unname(drop_attrs(forest_error_cdf(k, y, at, pl$newdata, threads = 2),
                                     c("unmatched", "never_oob", "dimnames"))),
                   cdf, tolerance = 1e-15, info = cs$name)
      expect_identical(unname(drop_attrs(forest_error_quantiles(k, y, probs, pl$newdata,
                                                                threads = 1),
                                         c("unmatched", "never_oob", "dimnames"))),
                       qs, info = cs$name)
    }
    # a factor's mismatches, given out-of-bag classes
    cls <- factor(y > stats::median(y), labels = c("lo", "hi"))
    oob_cls <- ifelse(rowSums(inbag == 0) == 0, NA, as.character(rev(cls)))
    M <- forest_error(k, cls, oob_pred = oob_cls, threads = 1)
    mismatch <- ifelse(is.na(oob_cls), 0, as.double(as.character(cls) != oob_cls))
    ref_m <- ref_pool_summary(ref_error_pools(train_leaves, NULL, inbag, mismatch), oob, 0.5)
    expect_identical(as.character(M$pred), oob_cls, info = cs$name)
    expect_equal(M$mcr, ref_m[, 1], tolerance = 1e-15, info = cs$name)
  }
})

test_that("the error distribution functions equal forestError's perror and qerror", {
  skip_if_not_installed("forestError")
  skip_if_not_installed("ranger")
  a <- airquality[complete.cases(airquality), ]
  train <- seq_len(80)
  Xtr <- a[train, -1]
  Xte <- a[-train, -1]
  ytr <- a$Ozone[train]
  fit <- ranger::ranger(x = Xtr, y = ytr, num.trees = 60, num.threads = 1, seed = 2,
                        keep.inbag = TRUE)
  k <- forest_kernel(fit, Xtr, threads = 1)
  peer <- forestError::quantForestError(fit, Xtr, Xte, ytr, what = c("p.error", "q.error"))
  at <- c(-30, -5.5, 0, 2, 40)
  probs <- c(0.025, 0.1, 0.5, 0.9, 1)
  xs <- c(3, 1, 10)
  expect_equal(unname(drop_attrs(forest_error_cdf(k, ytr, at, Xte[xs, ], threads = 2),
                                 c("unmatched", "dimnames"))),
               unname(as.matrix(peer$perror(at, xs))), tolerance = 1e-12)
  expect_equal(unname(drop_attrs(forest_error_quantiles(k, ytr, probs, Xte, threads = 2),
                                 c("unmatched", "dimnames"))),
               unname(as.matrix(peer$qerror(probs))), tolerance = 1e-12)
})
