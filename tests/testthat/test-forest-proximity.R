# Forest proximities, outlier scores and the embedding against randomForest, dense oracles and cmdscale(), and bad input.

test_that("proximities equal randomForest's own, training rows, to the last bit, on any threads", {
  skip_if_not_installed("randomForest")
  cases <- list(
    list(name = "classification, all", regression = FALSE, oob = FALSE),
    list(name = "classification, out of bag", regression = FALSE, oob = TRUE),
    list(name = "regression, all", regression = TRUE, oob = FALSE),
    list(name = "regression, out of bag", regression = TRUE, oob = TRUE),
    list(name = "classification, a factor split into subsets", regression = FALSE, oob = FALSE,
         factors = TRUE),
    list(name = "regression, a factor split into subsets, out of bag", regression = TRUE,
         oob = TRUE, factors = TRUE)
  )
  for (cs in cases) {
    rc <- rf_proximity_case(cs$regression, cs$oob, factors = isTRUE(cs$factors))
    type <- if (cs$oob) "oob" else "all"
    P <- forest_proximity(rc$kernel, type = type, threads = 1)
    expect_s4_class(P, "dgCMatrix")
    expect_equal(as.matrix(P), unname(rc$fit$proximity), tolerance = 1e-12, info = cs$name)
    expect_identical(forest_proximity(rc$kernel, type = type, threads = 2), P, info = cs$name)
    expect_identical(Matrix::diag(P), rep(1, nrow(P)), info = cs$name)
  }
})

test_that("new rows' proximities are the new x training block of randomForest's on new and training rows", {
  skip_if_not_installed("randomForest")
  for (regression in c(FALSE, TRUE)) {
    rc <- rf_proximity_case(regression, oob_prox = FALSE)
    new <- proximity_data(15L, seed = 7L)$X
    ref <- stats::predict(rc$fit, rbind(new, rc$X), proximity = TRUE)$proximity
    P <- forest_proximity(rc$kernel, new, threads = 2)
    expect_equal(dim(P), c(15L, nrow(rc$X)))
    # the new x training block of the combined rows' proximities, bit for bit
    expect_identical(as.matrix(P), unname(ref[1:15, -(1:15)]),
                     info = paste("regression", regression))
  }
})

test_that("proximities follow the leaves, not the kernel's weighting, and match dense oracles", {
  # few training rows: new rows reach leaves that no training row reached,
  # and one training row is drawn for every tree
  d <- small_kernel_case(6, 12, 5)
  d$inbag[1, ] <- 1L
  train_leaves <- leaf_nodes(d$forest, d$X, threads = 1)
  new_leaves <- leaf_nodes(d$forest, d$Xnew, threads = 1)
  for (w in c("mean", "count", "forest")) {
    k <- forest_kernel(d$forest, d$X, weighting = w, inbag = d$inbag, threads = 1)
    # past the share of unmatched (row, tree) pairs that warns
    P <- with_unmatched_warning(forest_proximity(k, d$Xnew, threads = 1), TRUE)
    expect_equal(as.matrix(P), ref_proximity_all(new_leaves, train_leaves), tolerance = 1e-12,
                 info = w)
    expect_identical(attr(P, "unmatched"), ref_unmatched(train_leaves, new_leaves), info = w)
    expect_equal(as.matrix(forest_proximity(k, threads = 1)),
                 ref_proximity_all(train_leaves, train_leaves), tolerance = 1e-12, info = w)
    expect_equal(as.matrix(forest_proximity(k, type = "oob", threads = 1)),
                 ref_proximity_oob(train_leaves, d$inbag), tolerance = 1e-12, info = w)
  }
})

test_that("RF-GAP proximities are the forest weights and reproduce the forest's predictions", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  G <- forest_proximity(k, type = "rfgap", threads = 2)
  W <- forest_weights(k, threads = 1)
  expect_identical(G, drop_attrs(W))
  used <- attr(W, "trees") > 0
  expect_equal(as.vector(G %*% rc$y)[used], rc$fit$predictions[used], tolerance = 1e-12)
  expect_identical(unname(Matrix::diag(G)), rep(0, nrow(G)))
  Gnew <- forest_proximity(k, rc$test, type = "rfgap", threads = 1)
  Wnew <- forest_weights(k, rc$test, threads = 1)
  expect_identical(drop_attrs(Gnew), drop_attrs(Wnew))
  expect_identical(attr(Gnew, "unmatched"), attr(Wnew, "unmatched"))
  expect_equal(as.vector(Gnew %*% rc$y), predict(rc$fit, rc$test, num.threads = 1)$predictions,
               tolerance = 1e-12)
})

test_that("the k largest proximities of each row are those of the dense row, ties to the earlier row", {
  d <- small_kernel_case(40, 9, 6, size = 7L)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  queries <- list(list(type = "all", newdata = NULL), list(type = "all", newdata = d$Xnew),
                  list(type = "oob", newdata = NULL), list(type = "rfgap", newdata = NULL),
                  list(type = "rfgap", newdata = d$Xnew))
  for (qu in queries) {
    full <- as.matrix(forest_proximity(k, qu$newdata, type = qu$type, threads = 1))
    for (kk in c(1L, 3L, 40L)) {
      info <- paste(qu$type, is.null(qu$newdata), kk)
      top <- forest_proximity(k, qu$newdata, type = qu$type, k = kk, threads = 1)
      expect_identical(as.matrix(top), ref_top_k(full, kk), info = info)
      expect_true(all(tabulate(top@i + 1L, nrow(top)) <= kk), info = info)
      expect_identical(forest_proximity(k, qu$newdata, type = qu$type, k = kk, threads = 2), top,
                       info = info)
    }
  }
})

test_that("a full result past max_size is refused with its size, and k still works", {
  d <- small_kernel_case(30, 5, 4)
  k <- forest_kernel(d$forest, d$X, threads = 1)
  P <- forest_proximity(k, threads = 1)
  need <- 12 * length(P@x) + 4 * (nrow(P) + 1)
  cnd <- tryCatch(forest_proximity(k, max_size = need - 1, threads = 1), error = identity)
  expect_s3_class(cnd, "kelpieWeights_error_too_large")
  expect_identical(cnd$needed, need)
  expect_match(conditionMessage(cnd), "`k`")
  expect_identical(forest_proximity(k, max_size = need, threads = 1), P)
  expect_identical(forest_proximity(k, k = 30, max_size = 0, threads = 1), P)
})

test_that("outlier scores equal randomForest's outlier() on its proximities", {
  skip_if_not_installed("randomForest")
  for (oob in c(FALSE, TRUE)) {
    for (regression in c(FALSE, TRUE)) {
      rc <- rf_proximity_case(regression, oob)
      type <- if (oob) "oob" else "all"
      info <- paste(type, regression)
      got <- forest_outlier(rc$kernel, rc$cls, type = type, threads = 2)
      expect_equal(got, unname(randomForest::outlier(rc$fit$proximity, rc$cls)),
                   tolerance = 1e-12, info = info)
      expect_false(anyNA(got), info = info)
      expect_equal(forest_outlier(rc$kernel, type = type, threads = 1),
                   unname(randomForest::outlier(rc$fit$proximity)), tolerance = 1e-12, info = info)
    }
  }
})

test_that("a numeric response is one class, as randomForest scores a regression forest", {
  skip_if_not_installed("randomForest")
  rc <- rf_proximity_case(regression = TRUE, oob_prox = FALSE)
  ref <- unname(randomForest::outlier(rc$fit$proximity))
  got <- forest_outlier(rc$kernel, rc$y, threads = 2)
  expect_equal(got, ref, tolerance = 1e-12)
  expect_identical(got, forest_outlier(rc$kernel, threads = 1))
  # randomForest cannot take the distinct values as classes: a class of one row fails it
  expect_error(randomForest::outlier(rc$fit$proximity, rc$y))
  # numbers that look like class codes warn, and are still a response
  codes <- as.integer(rc$cls)
  expect_warning(as_codes <- forest_outlier(rc$kernel, codes, threads = 1),
                 class = "kelpieWeights_warning_numeric_classes")
  expect_identical(as_codes, got)
  expect_equal(forest_outlier(rc$kernel, factor(codes), threads = 1),
               unname(randomForest::outlier(rc$fit$proximity, codes)), tolerance = 1e-12)
})

test_that("a class without spread scores 0 at its median and +-Inf elsewhere, never NaN", {
  skip_if_not_installed("randomForest")
  d <- proximity_data(60L)
  d$X[2, ] <- d$X[1, ]  # rows 1 and 2 share every leaf, so their scores tie
  set.seed(2)
  fit <- randomForest::randomForest(d$X, d$cls, ntree = 20, proximity = TRUE, oob.prox = FALSE)
  k <- forest_kernel(fit, d$X, threads = 1)
  cls <- factor(as.character(d$cls), levels = c(levels(d$cls), "trio", "alone"))
  cls[1:3] <- "trio"
  ref <- unname(randomForest::outlier(fit$proximity, cls))
  got <- forest_outlier(k, cls, threads = 1)
  expect_true(all(is.nan(ref[1:2])))
  expect_identical(got[1:2], c(0, 0))
  expect_true(is.infinite(ref[3]))
  expect_equal(got[-(1:2)], ref[-(1:2)], tolerance = 1e-12)
  # a class of one row (which randomForest's outlier() fails on) is at its median
  cls[4] <- "alone"
  alone <- forest_outlier(k, cls, threads = 1)
  expect_identical(alone[4], 0)
  expect_false(anyNA(alone))
})

test_that("the embedding is classical scaling of 2 (1 - proximity), up to sign", {
  skip_if_not_installed("RSpectra")
  skip_if_not_installed("randomForest")
  d <- proximity_data(300L)
  set.seed(3)
  fit <- randomForest::randomForest(d$X, d$cls, ntree = 40)
  for (w in c("mean", "forest")) {
    k <- forest_kernel(fit, d$X, weighting = w, threads = 1)
    P <- as.matrix(forest_proximity(k, threads = 1))
    ref <- stats::cmdscale(sqrt(2 * (1 - P)), k = 3, eig = TRUE)
    emb <- forest_embedding(k, k = 3, threads = 1)
    expect_s3_class(emb, "forest_embedding")
    # the products' sums do not depend on the threads, nor on the weighting
    expect_identical(forest_embedding(k, k = 3, threads = 2), emb, info = w)
    if (w == "forest") expect_identical(emb, emb_mean)
    emb_mean <- emb
    signs <- sign(colSums(emb$points * ref$points))
    expect_equal(unname(emb$points %*% diag(signs)), unname(ref$points), tolerance = 1e-8, info = w)
    expect_equal(emb$eigenvalues, ref$eig[1:3], tolerance = 1e-8, info = w)
    expect_equal(emb$trace, sum(diag(P)) - sum(P) / nrow(P), tolerance = 1e-10, info = w)
  }
  expect_output(print(emb), "forest_embedding> 300 training rows in 3 dimensions \\(\\d+ products")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(emb, d$cls), emb)
  expect_identical(plot(emb, d$y, dims = c(1, 3), legend = NULL), emb)
})

test_that("bad input is refused with a classed error naming the argument", {
  d <- small_kernel_case(20, 4, 3)
  with_inbag <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  without <- forest_kernel(d$forest, d$X, threads = 1)
  cases <- list(
    list(call = quote(forest_proximity(with_inbag, k = 0)), arg = "k"),
    list(call = quote(forest_proximity(with_inbag, k = 2.5)), arg = "k"),
    list(call = quote(forest_proximity(with_inbag, k = 21)), arg = "k"),
    list(call = quote(forest_proximity(with_inbag, k = "3")), arg = "k"),
    list(call = quote(forest_proximity(with_inbag, type = "near")), arg = "type"),
    list(call = quote(forest_proximity(without, type = "oob")), arg = "type",
         class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_proximity(without, type = "rfgap")), arg = "type",
         class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_proximity(with_inbag, d$Xnew, type = "oob")), arg = "newdata"),
    list(call = quote(forest_proximity(with_inbag, max_size = -1)), arg = "max_size"),
    list(call = quote(forest_proximity(with_inbag, threads = 0)), arg = "threads"),
    list(call = quote(forest_proximity(list(), threads = 1)), arg = "kernel"),
    list(call = quote(forest_outlier(with_inbag, y = d$X[1:19, 1])), arg = "y"),
    list(call = quote(forest_outlier(with_inbag, y = c(NA, rep("a", 19)))), arg = "y"),
    list(call = quote(forest_outlier(with_inbag, type = "rfgap")), arg = "type"),
    list(call = quote(forest_outlier(without, type = "oob")), arg = "type",
         class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_embedding(with_inbag, k = 0)), arg = "k"),
    list(call = quote(forest_embedding(with_inbag, k = 19)), arg = "k"),
    list(call = quote(forest_embedding(with_inbag, type = "oob")), arg = "type"),
    list(call = quote(forest_embedding(with_inbag, threads = 0)), arg = "threads")
  )
  for (cs in cases) {
    cnd <- tryCatch(eval(cs$call), error = identity)
    info <- deparse(cs$call)
    expect_s3_class(cnd, cs$class %||% "kelpieWeights_bad_argument")
    expect_identical(cnd$arg, cs$arg, info = info)
    expect_match(conditionMessage(cnd), paste0("`", cs$arg, "`"), fixed = TRUE, info = info)
  }
  expect_match(conditionMessage(tryCatch(forest_proximity(without, type = "oob"), error = identity)),
               "keep.inbag = TRUE", fixed = TRUE)
})
