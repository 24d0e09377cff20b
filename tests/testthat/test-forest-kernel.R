# The fitted forest kernel: new rows in the training columns, forest weights against their definition and ranger, kernel ridge.

# `warns`: whether the new rows' unmatched leaves pass the share that warns
small_cases <- list(
  list(name = "inbag, every tree reached", n_train = 40, n_new = 9, trees = 4, inbag = TRUE,
       warns = FALSE),
  list(name = "no inbag", n_train = 40, n_new = 9, trees = 3, inbag = FALSE, warns = FALSE),
  list(name = "few training rows: unmatched leaves", n_train = 4, n_new = 12, trees = 5,
       inbag = TRUE, warns = TRUE),
  list(name = "one tree, one new row", n_train = 7, n_new = 1, trees = 1, inbag = FALSE,
       warns = FALSE)
)

test_that("forest weights of new and training rows match the plain-R definition in every cell", {
  for (cs in small_cases) {
    d <- small_kernel_case(cs$n_train, cs$n_new, cs$trees)
    inbag <- if (cs$inbag) d$inbag
    k <- forest_kernel(d$forest, d$X, inbag = inbag, threads = 1)
    tl <- leaf_nodes(d$forest, d$X)
    nl <- leaf_nodes(d$forest, d$Xnew)

    W <- with_unmatched_warning(forest_weights(k, d$Xnew, threads = 1), cs$warns)
    ref <- ref_forest_weights(tl, nl, inbag)
    expect_equal(as.matrix(drop_attrs(W)), drop_attrs(ref), tolerance = 1e-14, info = cs$name)
    used <- attr(W, "trees")
    expect_equal(Matrix::rowSums(W)[used > 0], rep(1, sum(used > 0)), tolerance = 1e-14,
                 info = cs$name)
    expect_identical(attr(W, "unmatched"), attr(ref, "unmatched"), info = cs$name)

    in_sample <- forest_weights(k, oob = FALSE, threads = 2)
    expect_equal(as.matrix(drop_attrs(in_sample)), drop_attrs(ref_forest_weights(tl, tl, inbag)),
                 tolerance = 1e-14, info = cs$name)
    if (cs$inbag) {
      O <- forest_weights(k, threads = 1)
      expect_equal(as.matrix(drop_attrs(O)), drop_attrs(ref_forest_weights(tl, tl, inbag, oob = TRUE)),
                   tolerance = 1e-14, info = cs$name)
      # no row weighs itself; rows left without trees are empty
      expect_true(all(Matrix::diag(O) == 0), info = cs$name)
      ref_oob <- ref_forest_weights(tl, tl, inbag, oob = TRUE)
      expect_identical(attr(O, "trees"), attr(ref_oob, "trees"), info = cs$name)
      expect_true(all(attr(O, "trees") <= rowSums(inbag == 0)), info = cs$name)
      expect_true(all(Matrix::rowSums(O)[attr(O, "trees") == 0] == 0), info = cs$name)
      expect_identical(forest_weights(k, threads = 2), O, info = cs$name)
    }
  }
})

test_that("new rows land in the training columns with the kernel's values", {
  for (cs in small_cases) {
    d <- small_kernel_case(cs$n_train, cs$n_new, cs$trees)
    tl <- leaf_nodes(d$forest, d$X)
    nl <- leaf_nodes(d$forest, d$Xnew)
    cols <- ref_kernel_columns(tl, nl)
    n_tree <- ncol(tl)
    Zcount <- leaf_membership(tl)
    sizes <- Matrix::colSums(Zcount)
    for (weighting in c("count", "mean", "forest")) {
      k <- forest_kernel(d$forest, d$X, weighting = weighting, threads = 1)
      value <- switch(weighting, count = rep(1, ncol(Zcount)),
                      mean = rep(1 / sqrt(n_tree), ncol(Zcount)),
                      forest = 1 / sqrt(n_tree * sizes))
      info <- paste(cs$name, weighting)
      # the training rows themselves give exactly the training Z, which is
      # the leaf matrix's Z with the weighting's values
      expect_identical(drop_attrs(leaf_membership(k, d$X, threads = 1)), k$Z, info = info)
      expect_equal(k$Z, Zcount %*% Matrix::Diagonal(x = value), tolerance = 0, info = info,
                   ignore_attr = TRUE)
      expect_identical(k$leaf_size, as.integer(sizes), info = info)

      Znew <- with_unmatched_warning(leaf_membership(k, d$Xnew, threads = 2), cs$warns)
      hit <- !is.na(cols)
      ref <- Matrix::sparseMatrix(i = row(cols)[hit], j = cols[hit], x = value[cols[hit]],
                                  dims = c(nrow(nl), ncol(Zcount)))
      expect_identical(as.matrix(drop_attrs(Znew)), as.matrix(ref), info = info)
      expect_identical(attr(Znew, "unmatched"), as.double(sum(!hit)), info = info)
    }
  }
})

test_that("results do not depend on the number of threads", {
  d <- small_kernel_case(300, 2500, 7)
  k <- forest_kernel(d$forest, d$X, weighting = "forest", inbag = d$inbag, threads = 1)
  expect_identical(forest_kernel(d$forest, d$X, weighting = "forest", inbag = d$inbag,
                                 threads = 2), k)
  expect_identical(leaf_membership(k, d$Xnew, threads = 2), leaf_membership(k, d$Xnew, threads = 1))
  expect_identical(forest_weights(k, d$Xnew, threads = 2), forest_weights(k, d$Xnew, threads = 1))
  expect_identical(forest_weights(k, threads = 2), forest_weights(k, threads = 1))
})

test_that("trees with more leaves than two bytes number map new rows like trees with few", {
  # Tree 1 has 70,000 leaves, past what the mapping keeps in two bytes a
  # leaf; tree 2 a few hundred. Nodes no training row reached leave new rows
  # unmatched in both.
  set.seed(7)
  n <- 70000L
  nodes <- 80000L
  tl <- cbind(sample.int(nodes, n), sample.int(400L, n, replace = TRUE))
  nl <- cbind(sample.int(nodes, 3000L, replace = TRUE), sample.int(450L, 3000L, replace = TRUE))
  counts <- c(nodes, 450L)
  cols <- ref_kernel_columns(tl, nl)
  hit <- !is.na(cols)
  # the build makes Z's structure only: the weighting is the handle's
  k <- native_call("forest_kernel", list(tl, counts, 1L, FALSE))
  for (weighting in c("count", "mean", "forest")) {
    value <- switch(weighting, count = rep(1, k$ncol), mean = rep(1 / sqrt(2), k$ncol),
                    forest = 1 / sqrt(2 * diff(k$p)))
    ref <- Matrix::sparseMatrix(i = row(cols)[hit], j = cols[hit], x = value[cols[hit]],
                                dims = c(nrow(nl), k$ncol))
    for (threads in 1:2) {
      m <- native_call("forest_kernel_map", list(nl, built_handle(k, nrow(tl), weighting, 2L),
                                                 threads))
      info <- sprintf("weighting %s, %d threads", weighting, threads)
      expect_identical(m$i, ref@i, info = info)
      expect_identical(m$p, ref@p, info = info)
      expect_identical(m$x, ref@x, info = info)
      expect_identical(m$unmatched, as.double(sum(!hit)), info = info)
    }
  }
})

test_that("the forest weighting's kernel is the in-sample forest weights", {
  d <- small_kernel_case(30, 5, 6)
  k <- forest_kernel(d$forest, d$X, weighting = "forest", threads = 1)
  expect_equal(as.matrix(Matrix::tcrossprod(k$Z)),
               as.matrix(drop_attrs(forest_weights(k, oob = FALSE, threads = 1))),
               tolerance = 1e-14)
})

test_that("with in-bag counts, forest weights reproduce ranger's predictions and out-of-bag predictions", {
  skip_if_not_installed("ranger")
  for (replace in c(TRUE, FALSE)) {
    rc <- ranger_case(replace = replace)
    k <- forest_kernel(rc$fit, rc$train, threads = 2)
    expect_false(is.null(k$inbag))
    pred <- as.vector(forest_weights(k, rc$test, threads = 2) %*% rc$y)
    expect_equal(pred, predict(rc$fit, rc$test, num.threads = 1)$predictions, tolerance = 1e-10)
    O <- forest_weights(k, threads = 2)
    oob_pred <- as.vector(O %*% rc$y)
    has_oob <- attr(O, "trees") > 0
    expect_equal(oob_pred[has_oob], rc$fit$predictions[has_oob], tolerance = 1e-10)
    expect_true(all(is.nan(rc$fit$predictions[!has_oob])))
  }
})

test_that("with in-bag counts, forest weights reproduce randomForest's predictions", {
  skip_if_not_installed("randomForest")
  d <- airquality[complete.cases(airquality), ]
  set.seed(3)
  fit <- randomForest::randomForest(Ozone ~ ., d[1:80, ], ntree = 30, keep.inbag = TRUE)
  k <- forest_kernel(fit, d[1:80, ], threads = 1)
  pred <- as.vector(forest_weights(k, d[-(1:80), ], threads = 1) %*% d$Ozone[1:80])
  expect_equal(pred, unname(predict(fit, d[-(1:80), ])), tolerance = 1e-10)
})

test_that("kernel_ridge solves the system, predicts the training rows as fitted and handles factors", {
  d <- small_kernel_case(60, 10, 8)
  k <- forest_kernel(d$forest, d$X, threads = 1)
  set.seed(2)
  y <- rnorm(60)
  fit <- kernel_ridge(k, y, lambda = 0.5, threads = 1)
  expect_null(fit$cv)
  K <- as.matrix(Matrix::tcrossprod(k$Z))
  expect_equal(as.vector((K + 0.5 * diag(60)) %*% fit$s), y - mean(y), tolerance = 1e-6)
  # predictions at new rows carry their count of unmatched (row, tree) pairs
  expect_equal(predict(fit, d$X, threads = 1), fitted(fit), tolerance = 1e-12,
               ignore_attr = "unmatched")
  expect_equal(predict(fit, d$Xnew, threads = 1),
               mean(y) + as.vector(as.matrix(Matrix::tcrossprod(
                 leaf_membership(k, d$Xnew, threads = 1), k$Z)) %*% fit$s), tolerance = 1e-12,
               ignore_attr = TRUE)

  # several lambda: the CV table holds each, and the chosen one has the least error
  # the best of these lies at the top of the grid, which is worth a warning,
  # as are folds of a kernel without in-bag counts
  expect_warning(expect_warning(
    path <- kernel_ridge(k, y, lambda = c(3, 0.1, 1), folds = rep(1:3, 20), threads = 1),
    class = "kelpieWeights_warning_dishonest_cv"), class = "kelpieWeights_warning_lambda_edge")
  expect_identical(path$cv$lambda, c(0.1, 1, 3))
  expect_identical(path$lambda, path$cv$lambda[which.min(path$cv$mse)])
  # one block solve per fold gives the held-out errors of separate dense solves
  fold <- rep(1:3, 20)
  dense_cv <- vapply(path$cv$lambda, function(l) {
    sum(vapply(1:3, function(f) {
      test <- fold == f
      center <- mean(y[!test])
      s <- solve(K[!test, !test] + l * diag(sum(!test)), y[!test] - center)
      sum((y[test] - center - K[test, !test] %*% s)^2)
    }, numeric(1))) / 60
  }, numeric(1))
  expect_equal(path$cv$mse, dense_cv, tolerance = 1e-6)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(path), path)
  expect_error(plot(fit), class = "kelpieWeights_bad_argument")

  cls <- factor(sample(c("a", "b", "c"), 60, replace = TRUE))
  expect_warning(fc <- kernel_ridge(k, cls, lambda = c(0.1, 1), folds = 3, threads = 1),
                 class = "kelpieWeights_warning_dishonest_cv")
  prob <- predict(fc, d$Xnew, threads = 1)
  expect_identical(colnames(prob), c("a", "b", "c"))
  expect_equal(rowSums(prob), rep(1, 10), tolerance = 1e-12)
  expect_true(all(prob >= 0))
  classes <- predict(fc, d$Xnew, type = "class", threads = 1)
  expect_identical(levels(classes), c("a", "b", "c"))
  expect_identical(as.character(classes), colnames(prob)[max.col(prob, ties.method = "first")])
  expect_equal(predict(fc, d$X, threads = 1), fitted(fc), tolerance = 1e-12,
               ignore_attr = "unmatched")
})

test_that("bad input gets a classed error naming the argument", {
  d <- small_kernel_case(20, 4, 3)
  k <- forest_kernel(d$forest, d$X, threads = 1)
  ki <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  cases <- list(
    list(call = quote(forest_kernel(stats::lm(mpg ~ wt, mtcars), d$X)), arg = "forest"),
    list(call = quote(forest_kernel(NULL, d$X)), arg = "forest"),
    list(call = quote(forest_kernel(d$forest, d$X[0, ])), arg = "X"),
    list(call = quote(forest_kernel(d$forest, 1:3)), arg = "X"),
    list(call = quote(forest_kernel(d$forest, d$X, weighting = "median")), arg = "weighting"),
    list(call = quote(forest_kernel(d$forest, d$X, threads = 0)), arg = "threads"),
    list(call = quote(forest_kernel(d$forest, d$X, inbag = d$inbag[-1, ])), arg = "inbag"),
    list(call = quote(forest_kernel(d$forest, d$X, inbag = d$inbag[, -1])), arg = "inbag"),
    list(call = quote(forest_kernel(d$forest, d$X, inbag = -d$inbag)), arg = "inbag"),
    list(call = quote(forest_kernel(d$forest, d$X, inbag = "a")), arg = "inbag"),
    list(call = quote(leaf_membership(k, as.list(d$Xnew))), arg = "newdata"),
    list(call = quote(leaf_membership(d$X, d$Xnew)), arg = "threads"),
    list(call = quote(leaf_membership(d$X, newdata = d$Xnew)), arg = "..."),
    list(call = quote(leaf_membership(k, d$Xnew, threads = NA)), arg = "threads"),
    list(call = quote(forest_weights(k)), arg = "oob", class = "kelpieWeights_error_no_inbag"),
    list(call = quote(forest_weights(ki, d$Xnew, oob = TRUE)), arg = "oob"),
    list(call = quote(forest_weights(ki, oob = NA)), arg = "oob"),
    list(call = quote(forest_weights(list(), d$Xnew)), arg = "kernel"),
    list(call = quote(kernel_ridge(k, rnorm(19))), arg = "y"),
    list(call = quote(kernel_ridge(k, c(NA, rnorm(19)))), arg = "y"),
    list(call = quote(kernel_ridge(k, factor(c(NA, rep("a", 19))))), arg = "y"),
    list(call = quote(kernel_ridge(k, as.list(rnorm(20)))), arg = "y"),
    list(call = quote(kernel_ridge(k, matrix(rnorm(20), 10))), arg = "y"),
    list(call = quote(kernel_ridge(k, rnorm(20), lambda = -1)), arg = "lambda"),
    list(call = quote(kernel_ridge(k, rnorm(20), lambda = c(1, Inf))), arg = "lambda"),
    list(call = quote(kernel_ridge(k, rnorm(20), lambda = numeric())), arg = "lambda"),
    list(call = quote(kernel_ridge(k, rnorm(20), folds = 1)), arg = "folds"),
    list(call = quote(kernel_ridge(k, rnorm(20), folds = 1:3)), arg = "folds")
  )
  for (cs in cases) {
    cnd <- tryCatch(eval(cs$call), error = identity)
    label <- deparse(cs$call)[[1L]]
    expect_s3_class(cnd, c(cs$class, "kelpieWeights_error"))
    expect_identical(cnd$arg, cs$arg, label = label)
  }
})

test_that("kernel_ridge() and kernel_solve() refuse the same lambda values with the same message", {
  d <- small_kernel_case(20, 4, 3)
  k <- forest_kernel(d$forest, d$X, threads = 1)
  y <- rnorm(20)
  for (bad in list(c(1, 0.5, 1), c(0, 0), -1, c(1, NA), c(0, Inf), numeric(0), "1", factor(1))) {
    label <- deparse(bad)
    ridge <- tryCatch(kernel_ridge(k, y, lambda = bad, folds = 2, threads = 1), error = identity)
    solve <- tryCatch(kernel_solve(k$Z, y, lambda = bad, threads = 1), error = identity)
    expect_s3_class(ridge, "kelpieWeights_bad_argument")
    expect_identical(ridge$arg, "lambda", label = label)
    expect_identical(conditionMessage(ridge), conditionMessage(solve), label = label)
  }
})

test_that("forest_kernel() takes every forest leaf_nodes() takes, and refuses the same others", {
  d <- small_kernel_case(30, 5, 4)
  # a hand-built list keeps its own rule for missing values: the flags send them
  X_na <- d$X
  X_na[2, 1] <- NA
  k <- forest_kernel(d$forest, X_na, weighting = "count", threads = 1)
  expect_identical(leaf_nodes(k$forest, d$Xnew, threads = 1), leaf_nodes(d$forest, d$Xnew, threads = 1))
  expect_identical(k$Z, ref_membership(leaf_nodes(d$forest, X_na, threads = 1)), ignore_attr = TRUE)
  # a classed list with every element is a forest list too
  classed <- structure(d$forest, class = "my_forest")
  expect_identical(forest_kernel(classed, d$X, threads = 1)$Z, forest_kernel(d$forest, d$X, threads = 1)$Z)

  if (requireNamespace("ranger", quietly = TRUE)) {
    rc <- ranger_case()
    from_fit <- forest_kernel(rc$fit, rc$train, inbag = NULL, threads = 1)
    expect_identical(forest_kernel(rc$fit$forest, rc$train, threads = 1), from_fit)
    expect_identical(forest_kernel(as_leaf_forest(rc$fit), rc$train, threads = 1), from_fit)
    expect_s3_class(from_fit$forest, "leaf_forest")
    leaves <- leaf_nodes(rc$fit, rc$train, threads = 1)
    expect_identical(rownames(from_fit$Z), rownames(rc$train))
    expect_equal(`dimnames<-`(as.matrix(from_fit$Z), NULL), as.matrix(ref_membership(leaves)) / sqrt(ncol(leaves)), tolerance = 0,
                 ignore_attr = TRUE)
  }

  refused <- list(
    lm = stats::lm(mpg ~ wt, mtcars), null = NULL, number = 1, data_frame = as.data.frame(d$X),
    short = d$forest[-6], classed_empty = structure(list(), class = "my_forest"),
    bad_names = `[[<-`(d$forest, "variable_names", c("a", NA, "c")),
    ranger_without_forest = structure(list(), class = "ranger")
  )
  for (name in names(refused)) {
    by_kernel <- tryCatch(forest_kernel(refused[[name]], d$X, threads = 1), error = identity)
    by_walk <- tryCatch(leaf_nodes(refused[[name]], d$X, threads = 1), error = identity)
    expect_s3_class(by_kernel, "kelpieWeights_error")
    expect_identical(by_kernel$arg, "forest", label = name)
    expect_identical(conditionMessage(by_kernel), conditionMessage(by_walk), label = name)
    expect_identical(class(by_kernel), class(by_walk), label = name)
  }
})

test_that("a kernel altered by hand is refused before native code reads it", {
  d <- small_kernel_case(20, 4, 3)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  # `$<-` cannot reach a kernel's parts (see the next test): altered kernels
  # are rebuilt from altered parts, as code that went round the lock would
  replace <- function(k, name, value) {
    new_forest_kernel(base::replace(kernel_parts(k), name, value))
  }
  alter <- list(
    class = function(k) unclass(k),
    n_trees = function(k) replace(k, "n_trees", list(5L)),
    table = function(k) replace(k, "table", list(k$table[-1])),
    table_double = function(k) replace(k, "table", list(as.double(k$table))),
    table_start = function(k) replace(k, "table_start", list(rev(k$table_start))),
    leaf_start = function(k) replace(k, "leaf_start", list(k$leaf_start[-1])),
    Z_rows = function(k) replace(k, "Z", list(k$Z[-1, ])),
    Z_dense = function(k) replace(k, "Z", list(as.matrix(k$Z))),
    inbag = function(k) replace(k, "inbag", list(k$inbag[, -1])),
    weighting = function(k) replace(k, "weighting", list("median")),
    forest = function(k) replace(k, "forest", list(list()))
  )
  for (name in names(alter)) {
    bad <- alter[[name]](k)
    calls <- list(quote(forest_weights(bad, d$Xnew)), quote(kernel_ridge(bad, rnorm(20))))
    # without its class the list is no kernel to dispatch on
    if (name != "class") calls <- c(calls, quote(leaf_membership(bad, d$Xnew)), quote(print(bad)))
    for (call in calls) {
      cnd <- tryCatch(eval(call), error = identity)
      expect_s3_class(cnd, "kelpieWeights_error")
      expect_true(cnd$arg %in% c("leaves", "kernel", "x"), label = paste(name, deparse(call)))
    }
  }

  # contents that only the native code reads are tested there
  native <- list(
    table_column = function(k) replace(k, "table", list(base::replace(k$table, k$table >= 0, 1e6L))),
    table_node = function(k) replace(k, "table", list(base::replace(k$table, k$table >= 0, -7L))),
    Z_row = function(k) { Z <- k$Z; Z@i[3] <- 10000L; replace(k, "Z", list(Z)) },
    Z_pointers = function(k) { Z <- k$Z; Z@p[2:3] <- Z@p[3:2]; replace(k, "Z", list(Z)) },
    # a packed tree whose root links past its records
    packed_link = function(k) {
      f <- k$forest
      f$`_packed_nodes`[[1]][13:16] <- as.raw(c(0xff, 0xff, 0xff, 0x0f))
      replace(k, "forest", list(f))
    },
    packed_length = function(k) {
      f <- k$forest
      f$`_packed_nodes`[[2]] <- f$`_packed_nodes`[[2]][-1]
      replace(k, "forest", list(f))
    }
  )
  for (name in names(native)) {
    bad <- native[[name]](k)
    res <- list(
      map = tryCatch(leaf_membership(bad, d$X), error = identity),
      weights = tryCatch(forest_weights(bad, d$X, oob = FALSE), error = identity),
      oob = tryCatch(forest_weights(bad), error = identity)
    )
    errors <- vapply(res, function(r) inherits(r, "error"), logical(1))
    expect_true(any(errors), label = name)
    for (r in res[errors]) expect_match(conditionMessage(r), "altered|not a node", label = name)
  }
})

test_that("a kernel keeps its trees packed and its in-bag counts in bytes, and answers as before", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  lf <- as_leaf_forest(rc$fit)
  expect_s3_class(k$forest, c("packed_forest", "leaf_forest"), exact = TRUE)
  expect_null(k$forest[["_child_nodes"]])
  for (threads in 1:2) {
    expect_identical(leaf_nodes(k$forest, rc$test, threads = threads),
                     leaf_nodes(rc$fit, rc$test, threads = threads))
  }
  expect_identical(format(k$forest), format(lf))
  expect_identical(summary(k$forest), summary(lf))
  # a kernel of the packed forest is the same kernel, also for some trees
  expect_identical(forest_kernel(k$forest, rc$train, inbag = k$inbag, threads = 2), k)
  expect_identical(forest_kernel(k$forest, rc$train, trees = c(5, 2), threads = 1)$Z,
                   forest_kernel(rc$fit, rc$train, trees = c(5, 2), threads = 1)$Z)

  # counts read as integers, kept in a byte each
  counts <- do.call(cbind, lapply(rc$fit$inbag.counts, as.integer))
  expect_identical(k$inbag, counts)
  expect_identical(k[["inbag"]], counts)
  expect_true(is.raw(kernel_inbag(k)))
  expect_lt(kernel_memory(k)[["inbag"]], 1.1 * length(counts))

  # counts past a byte stay integers; the weights do not depend on the width
  d <- small_kernel_case(40, 6, 5)
  narrow <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  wide <- forest_kernel(d$forest, d$X, inbag = d$inbag * 200L, threads = 1)
  expect_true(is.raw(kernel_inbag(narrow)))
  expect_true(is.integer(kernel_inbag(wide)))
  expect_identical(wide$inbag, d$inbag * 200L)
  expect_equal(forest_weights(wide, threads = 1), forest_weights(narrow, threads = 1),
               tolerance = 1e-14)
  expect_equal(forest_proximity(wide, type = "oob", threads = 1),
               forest_proximity(narrow, type = "oob", threads = 1), tolerance = 0)
  # new rows of a forest list, taken by position, need every column it splits on
  expect_error(leaf_membership(narrow, d$Xnew[, 1:2], threads = 1),
               "splits on column 3, but X has 2 columns")

  # a tree the packing cannot lay out (a split column that only rows never
  # given would read) keeps the forest's lists, walked as before
  stump <- list(root = 0L, left = c(1L, 0L, 3L, 0L, 0L), right = c(2L, 0L, 4L, 0L, 0L),
                vars = c(0L, 0L, 7L, 0L, 0L), values = c(5, 0, 0, 0, 0),
                send_missing_left = logical(5))
  f <- make_forest(list(stump))
  X <- matrix(c(1, 2, 3), 3, 1)
  kl <- forest_kernel(f, X, threads = 1)
  expect_identical(kl$forest, f)
  expect_identical(kl$Z, forest_kernel(f, X, threads = 2)$Z)
  expect_equal(drop_attrs(leaf_membership(kl, X, threads = 1)), kl$Z)
})

test_that("a kernel's parts cannot be changed, and reading them still works", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  before <- kernel_parts(k)
  edits <- list(
    weighting = quote(k$weighting <- "count"),
    Z = quote(k$Z <- k$Z * 2),
    inbag_count = quote(k$inbag[1, 1] <- 9L),
    inbag_removed = quote(k$inbag <- NULL),
    split_value = quote(k$forest$`_split_values`[[1]][1] <- 0),
    brackets = quote(k[["Z"]] <- k$Z),
    single_bracket = quote(k["weighting"] <- list("count")),
    parts_env = quote(assign("weighting", "count", envir = .subset2(k, 1L)))
  )
  for (name in names(edits)) {
    cnd <- tryCatch(eval(edits[[name]]), error = identity)
    expect_s3_class(cnd, "error")
    expect_identical(kernel_parts(k), before, label = name)
  }
  expect_s3_class(tryCatch(k$Z <- 1, error = identity), "kelpieWeights_error_kernel_locked")
  # reading works as for a list, and a copy shares the parts
  expect_identical(k[["inbag"]], k$inbag)
  expect_identical(names(k), names(before))
  expect_output(print(k), "in-bag counts: recorded")
  expect_match(format(k), "bytes per row and tree", all = FALSE)
  sk <- summary(k)
  expect_identical(sk$leaves_per_tree, diff(k$leaf_start))
  expect_equal(sum(sk$rows_per_leaf), nrow(k$Z) * k$n_trees)
  expect_output(print(sk), "rows per leaf")
  # plot() draws its two panels, gives the kernel back invisibly and leaves
  # the device's layout as it found it; hist()'s arguments reach both panels
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(expect_invisible(plot(k)), k)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
  expect_invisible(plot(k, main = "mine", col = "red", breaks = 3))
  # a saved kernel keeps its lock
  path <- tempfile(fileext = ".rds")
  saveRDS(k, path)
  k2 <- readRDS(path)
  expect_identical(forest_weights(k2, rc$test, threads = 1), forest_weights(k, rc$test, threads = 1))
  expect_error(k2$weighting <- "count", class = "kelpieWeights_error_kernel_locked")
})

test_that("rows that contradict the in-bag counts are refused; the training rows pass", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  d <- airquality[complete.cases(airquality), ]
  set.seed(4)
  fits <- list(
    ranger = ranger::ranger(Ozone ~ ., d[1:80, ], num.trees = 30, seed = 1, num.threads = 1,
                            keep.inbag = TRUE),
    ranger_no_replace = ranger::ranger(Ozone ~ ., d[1:80, ], num.trees = 30, seed = 1,
                                       num.threads = 1, keep.inbag = TRUE, replace = FALSE),
    ranger_class = ranger::ranger(x = d[1:80, -1], y = factor(d$Ozone[1:80] > 40), num.trees = 30,
                                  seed = 1, num.threads = 1, keep.inbag = TRUE),
    randomForest = randomForest::randomForest(Ozone ~ ., d[1:80, ], ntree = 30, keep.inbag = TRUE)
  )
  others <- list(permuted = d[sample(80), ], reversed = d[80:1, ], other_rows = d[31:110, ])
  # randomForest keeps splits that send every row one way, whose other leaf
  # no training row reaches: such leaves are no evidence of other rows
  set.seed(2)
  quakes_fit <- randomForest::randomForest(mag ~ ., quakes, ntree = 50, keep.inbag = TRUE)
  expect_gt(sum(summary(as_leaf_forest(quakes_fit))$leaves) -
              ncol(forest_kernel(quakes_fit, quakes, inbag = NULL, threads = 1)$Z), 0)
  expect_s3_class(forest_kernel(quakes_fit, quakes, threads = 1), "forest_kernel")
  expect_error(forest_kernel(quakes_fit, quakes[1000:1, ], threads = 1),
               class = "kelpieWeights_error_training_rows")
  for (name in names(fits)) {
    expect_s3_class(forest_kernel(fits[[name]], d[1:80, ], threads = 1), "forest_kernel")
    for (rows in names(others)) {
      cnd <- tryCatch(forest_kernel(fits[[name]], others[[rows]], threads = 1), error = identity)
      expect_s3_class(cnd, "kelpieWeights_error_training_rows")
      expect_identical(cnd$arg, "X", label = paste(name, rows))
      expect_match(conditionMessage(cnd), "training order")
      # without in-bag counts nothing can be checked
      expect_s3_class(forest_kernel(fits[[name]], others[[rows]], inbag = NULL, threads = 1),
                      "forest_kernel")
    }
  }
  # counts past a byte are kept as integers and checked the same way
  big <- kelpieWeights:::forest_inbag(fits$ranger) * 300L
  k <- forest_kernel(fits$ranger, d[1:80, ], inbag = big, threads = 1)
  expect_identical(k$inbag, big)
  expect_error(forest_kernel(fits$ranger, d[80:1, ], inbag = big, threads = 1),
               class = "kelpieWeights_error_training_rows")
})

test_that("a column that changes kind between training and new rows is refused", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  d <- airquality[complete.cases(airquality), ]
  as_factor <- function(x, col) { x[[col]] <- factor(x[[col]]); x }
  as_number <- function(x, col) { x[[col]] <- as.numeric(as.character(x[[col]])); x }
  dm <- as_factor(d, "Month")
  set.seed(5)
  cases <- list(
    # ranger codes a factor of numbers by its level codes, silently
    list(name = "ranger numeric as factor",
         fit = ranger::ranger(Ozone ~ ., d, num.trees = 5, seed = 1, num.threads = 1),
         train = d, new = as_factor(d, "Wind")),
    list(name = "ranger ignore-mode factor as numbers",
         fit = ranger::ranger(Ozone ~ ., dm, num.trees = 5, seed = 1, num.threads = 1),
         train = dm, new = as_number(dm, "Month")),
    list(name = "ranger order-mode numeric as factor",
         fit = ranger::ranger(Ozone ~ ., dm, num.trees = 5, seed = 1, num.threads = 1,
                              respect.unordered.factors = "order"),
         train = dm, new = as_factor(dm, "Wind")),
    list(name = "randomForest numeric as factor",
         fit = randomForest::randomForest(Ozone ~ ., d, ntree = 5),
         train = d, new = as_factor(d, "Wind")),
    list(name = "randomForest ordered factor as numbers",
         fit = randomForest::randomForest(Ozone ~ ., within(d, Month <- factor(Month, ordered = TRUE)),
                                          ntree = 5),
         train = within(d, Month <- factor(Month, ordered = TRUE)), new = d),
    list(name = "randomForest without formula, numeric as factor",
         fit = randomForest::randomForest(d[, -1], d$Ozone, ntree = 5),
         train = d[, -1], new = as_factor(d[, -1], "Wind"))
  )
  for (cs in cases) {
    k <- forest_kernel(cs$fit, cs$train, inbag = NULL, threads = 1)
    for (call in list(quote(leaf_membership(k, cs$new, threads = 1)),
                      quote(forest_weights(k, cs$new, threads = 1)))) {
      cnd <- tryCatch(eval(call), error = identity)
      expect_s3_class(cnd, "kelpieWeights_error_columns")
      expect_identical(cnd$arg, "newdata", label = cs$name)
      expect_match(conditionMessage(cnd), "^`newdata` column '(Wind|Month)'", label = cs$name)
    }
    # the same kinds are taken
    expect_identical(drop_attrs(leaf_membership(k, cs$train, threads = 1)), k$Z, label = cs$name)
  }
  # where the source records kinds, leaf_nodes() refuses the change too, as
  # randomForest's predict() does
  rf <- cases[[4]]$fit
  expect_error(predict(rf, as_factor(d, "Wind")))
  expect_error(leaf_nodes(rf, as_factor(d, "Wind"), threads = 1), class = "kelpieWeights_error_columns")
})

test_that("a matrix without column names for a forest that names its variables warns", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  X <- as.matrix(rc$test[, k$forest$variable_names])
  unnamed <- unname(X)
  expect_warning(W <- forest_weights(k, unnamed, threads = 1),
                 class = "kelpieWeights_warning_by_position")
  expect_equal(unname(as.matrix(W)), unname(as.matrix(forest_weights(k, X, threads = 1))),
               ignore_attr = TRUE)
  expect_no_warning(forest_weights(k, X, threads = 1))
  old <- options(kelpieWeights.by_position = TRUE)
  on.exit(options(old))
  expect_no_warning(forest_weights(k, unnamed, threads = 1))
})

test_that("rows the forest does not place are empty rows and NA predictions", {
  skip_if_not_installed("randomForest")
  d <- airquality[complete.cases(airquality), ]
  set.seed(6)
  fit <- randomForest::randomForest(Ozone ~ ., d[1:80, ], ntree = 20, keep.inbag = TRUE)
  k <- forest_kernel(fit, d[1:80, ], threads = 1)
  new <- d[81:90, ]
  new$Wind[c(2, 5)] <- NA
  W <- forest_weights(k, new, threads = 1)
  expect_identical(attr(W, "unplaced"), c(2L, 5L))
  expect_identical(attr(W, "trees")[c(2, 5)], c(0L, 0L))
  expect_equal(Matrix::rowSums(W), c(1, 0, 1, 1, 0, 1, 1, 1, 1, 1), tolerance = 1e-14,
               ignore_attr = TRUE)
  expect_identical(rownames(W), rownames(new))
  placed <- forest_weights(k, new[-c(2, 5), ], threads = 1)
  expect_equal(as.matrix(W[-c(2, 5), ]), as.matrix(placed), ignore_attr = TRUE)
  Znew <- leaf_membership(k, new, threads = 1)
  expect_identical(attr(Znew, "unplaced"), c(2L, 5L))
  expect_identical(diff(Znew@p) >= 0, rep(TRUE, ncol(Znew)))
  expect_equal(Matrix::rowSums(Znew != 0)[c(2, 5)], c(0, 0), ignore_attr = TRUE)
  kr <- kernel_ridge(k, d$Ozone[1:80], lambda = 0.1, threads = 1)
  pred <- predict(kr, new, threads = 1)
  expect_identical(which(is.na(pred)), c(2L, 5L), ignore_attr = TRUE)
  expect_identical(names(pred), rownames(new))
  expect_equal(pred[-c(2, 5)], drop_attrs(predict(kr, new[-c(2, 5), ], threads = 1)))
  # the response functions leave the same rows NA and agree with the weights elsewhere
  y <- d$Ozone[1:80]
  fp <- forest_predict(k, y, new, threads = 1)
  expect_identical(which(is.na(fp)), c(2L, 5L), ignore_attr = TRUE)
  expect_equal(unname(fp[-c(2, 5)]), as.vector(placed %*% y), tolerance = 1e-12)
  fq <- forest_quantiles(k, y, new, threads = 1)
  expect_identical(unname(which(is.na(fq[, 1]))), c(2L, 5L))
  expect_identical(unname(fq[-c(2, 5), ]),
                   unname(drop_attrs(forest_quantiles(k, y, new[-c(2, 5), ], threads = 1))))
  fe <- forest_error(k, y, new, threads = 1)
  expect_identical(unname(which(is.na(fe$mspe))), c(2L, 5L))
  # training rows must all be placed
  expect_error(forest_kernel(fit, new, inbag = NULL, threads = 1), class = "kelpieWeights_error_missing")
})

test_that("out-of-bag and k-fold scores of lambda match dense solves", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  leaves <- leaf_nodes(rc$fit, rc$train, threads = 1)
  fold <- rep(1:4, 20)
  lambda <- c(0.05, 0.5, 5)
  for (oob in c(TRUE, FALSE)) {
    fit <- suppressWarnings(kernel_ridge(k, rc$y, lambda = lambda, folds = fold, oob = oob,
                                         threads = 1))
    ref <- ref_ridge_cv(leaves, rc$y, lambda, fold, if (oob) k$inbag)
    expect_identical(names(fit$cv), c("lambda", "mse", "mse_se"))
    expect_equal(fit$cv$mse, ref, tolerance = 1e-6, info = paste("oob", oob))
    per_fold <- attr(fit$cv, "folds")
    expect_identical(dim(per_fold), c(4L, 3L))
    expect_equal(fit$cv$mse_se, apply(per_fold, 2, sd) / 2, info = paste("oob", oob))
    expect_identical(fit$cv_method, if (oob) "out-of-bag" else "k-fold")
  }
  # a kernel with in-bag counts scores out of bag by default
  set.seed(1)
  expect_identical(suppressWarnings(kernel_ridge(k, rc$y, lambda = lambda, threads = 1))$cv_method,
                   "out-of-bag")
  cls <- factor(rc$y > 40)
  fc <- kernel_ridge(k, cls, lambda = c(0.1, 1), folds = fold, threads = 1)
  expect_identical(names(fc$cv), c("lambda", "brier", "brier_se"))
  # every class column and lambda in the one pass of each fold
  cls3 <- cut(rc$y, quantile(rc$y, 0:3 / 3), include.lowest = TRUE)
  for (oob in c(TRUE, FALSE)) {
    fc <- suppressWarnings(kernel_ridge(k, cls3, lambda = lambda, folds = fold, oob = oob,
                                        threads = 2))
    expect_equal(fc$cv$brier, ref_ridge_cv_matrix(k, cls3, lambda, fold, oob), tolerance = 1e-7,
                 info = paste("oob", oob))
  }
  expect_error(kernel_ridge(forest_kernel(rc$fit, rc$train, inbag = NULL, threads = 1), rc$y,
                            oob = TRUE), class = "kelpieWeights_error_no_inbag")
})

test_that("a kernel_ridge fit answers coef(), residuals(), summary() and keeps row names", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  fit <- kernel_ridge(k, rc$y, lambda = 0.3, threads = 1)
  expect_identical(names(coef(fit)), rownames(rc$train))
  expect_equal(unname(coef(fit)), as.vector(fit$s))
  expect_equal(residuals(fit), rc$y - fitted(fit))
  expect_equal(unname(fitted(fit)),
               mean(rc$y) + as.vector(Matrix::tcrossprod(k$Z) %*% coef(fit)), tolerance = 1e-10)
  expect_identical(names(predict(fit, rc$test, threads = 1)), rownames(rc$test))
  s <- summary(fit)
  expect_equal(s$training_error, mean(residuals(fit)^2))
  expect_output(print(s), "lambda = 0.3, given")
  # with several lambda, the printed summary holds the cross-validation table
  cv_fit <- suppressWarnings(kernel_ridge(k, rc$y, lambda = c(0.03, 0.3, 3), folds = rep(1:4, 20),
                                          threads = 1), classes = "kelpieWeights_warning_lambda_edge")
  printed <- capture.output(print(summary(cv_fit)))
  head_line <- grep("cross-validated mean squared error by lambda", printed)
  expect_length(head_line, 1L)
  expect_match(printed[head_line + 1L], "lambda +mse +mse_se +chosen")
  rows <- printed[head_line + 1L + seq_len(3)]
  expect_identical(as.numeric(sub("^ *([^ ]+) .*", "\\1", rows)), cv_fit$cv$lambda)
  expect_identical(grepl("<-$", rows), cv_fit$cv$lambda == cv_fit$lambda)
  cls <- factor(ifelse(rc$y > 40, "high", "low"))
  fc <- kernel_ridge(k, cls, lambda = 0.3, threads = 1)
  expect_identical(dimnames(coef(fc)), list(rownames(rc$train), c("high", "low")))
  expect_equal(rowSums(residuals(fc)), rep(0, 80), ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(residuals(fc)[, "high"], (cls == "high") - fitted(fc)[, "high"])
  # logical responses are classes too
  expect_identical(kernel_ridge(k, rc$y > 40, lambda = 0.3, threads = 1)$levels, c("FALSE", "TRUE"))
})

test_that("cross-validating a kernel without in-bag counts warns, and its summary says why", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  fold <- rep(1:4, 20)
  # two values: no warning of a choice at the end of the grid
  lambda <- c(0.1, 1)
  without <- forest_kernel(rc$fit, rc$train, inbag = NULL, threads = 1)
  with <- forest_kernel(rc$fit, rc$train, threads = 1)
  cnd <- expect_warning(fit <- kernel_ridge(without, rc$y, lambda = lambda, folds = fold, threads = 1),
                        class = "kelpieWeights_warning_dishonest_cv")
  expect_s3_class(cnd, "kelpieWeights_warning")
  # the honest alternatives, and how to silence it
  expect_match(conditionMessage(cnd), "held-out set", fixed = TRUE)
  expect_match(conditionMessage(cnd), "folds whose model is refitted", fixed = TRUE)
  expect_match(conditionMessage(cnd), "keep.inbag = TRUE", fixed = TRUE)
  expect_match(conditionMessage(cnd), "suppressWarnings(classes =", fixed = TRUE)
  expect_no_warning(silenced <- suppressWarnings(
    kernel_ridge(without, rc$y, lambda = lambda, folds = fold, threads = 1),
    classes = "kelpieWeights_warning_dishonest_cv"))
  expect_identical(silenced$cv, fit$cv)
  expect_output(print(summary(fit)), paste0(
    "cross-validation: not honest: the kernel's leaves were grown on every training row"),
    fixed = TRUE)
  # one lambda, and out-of-bag scores, are not cross-validated on all trees
  expect_no_warning(kernel_ridge(without, rc$y, lambda = 0.3, threads = 1))
  expect_no_warning(oob_fit <- kernel_ridge(with, rc$y, lambda = lambda, folds = fold, threads = 1))
  expect_null(summary(oob_fit)$cv_dishonest)
  expect_false(any(grepl("not honest", capture.output(print(summary(oob_fit))))))
  # k-fold scores asked of a kernel with in-bag counts: the choice was made,
  # and the summary still says what it means
  expect_no_warning(kfold <- kernel_ridge(with, rc$y, lambda = lambda, folds = fold, oob = FALSE,
                                          threads = 1))
  expect_identical(kfold$cv, fit$cv)
  expect_match(summary(kfold)$cv_dishonest, "scored through the trees that drew them")
})

test_that("a forest's new rows reach leaves of its training rows; a kernel on other rows warns", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  rc <- ranger_case()
  d <- airquality[complete.cases(airquality), ]
  set.seed(3)
  rf <- randomForest::randomForest(Ozone ~ ., d[1:80, ], ntree = 30, keep.inbag = TRUE)
  for (fit in list(rc$fit, rf)) {
    k <- forest_kernel(fit, rc$train, threads = 1)
    expect_identical(attr(with_unmatched_warning(forest_predict(k, rc$y, rc$test, threads = 1),
                                                 FALSE), "unmatched"), 0)
    # the kernel of a quarter of the training rows leaves most leaves empty
    few <- forest_kernel(fit, rc$train[1:20, ], inbag = NULL, threads = 1)
    P <- with_unmatched_warning(forest_proximity(few, rc$test, threads = 1), TRUE)
    expect_gt(attr(P, "unmatched"), 0.2 * nrow(rc$test) * few$n_trees)
  }
})

test_that("mistakes in calls get classed errors naming what the user passed", {
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  k <- forest_kernel(rc$fit, rc$train, threads = 1)
  fit <- kernel_ridge(k, rc$y, lambda = 0.3, threads = 1)
  swapped <- fit
  swapped$kernel <- forest_kernel(rc$fit, rc$train, weighting = "count", threads = 1)
  other <- fit
  other$kernel <- forest_kernel(rc$fit, rc$test, inbag = NULL, threads = 1)
  cases <- list(
    list(call = quote(kernel_ridge(k, as.character(rc$y))), arg = "y", match = "factor\\(y\\)"),
    list(call = quote(forest_kernel(rc$fit, rc$train, threds = 1)), arg = "...",
         match = "`threds`"),
    list(call = quote(forest_kernel(rc$fit, rc$train, threads = TRUE)), arg = "threads"),
    list(call = quote(predict(fit, rc$test, type = "class")), arg = "type"),
    list(call = quote(predict(swapped, rc$test)), arg = "object",
         class = "kelpieWeights_error_kernel_swapped"),
    list(call = quote(predict(other, rc$test)), arg = "object",
         class = "kelpieWeights_error_kernel_swapped"),
    list(call = quote(coef(swapped)), arg = "object"),
    list(call = quote(predict(fit, rc$test[, 1:2])), arg = "newdata", match = "^`newdata` lacks"),
    list(call = quote(forest_weights(k, rc$test[, 1:2])), arg = "newdata"),
    list(call = quote(leaf_membership(k, rc$test, nthreads = 1)), arg = "...")
  )
  for (cs in cases) {
    cnd <- tryCatch(eval(cs$call), error = identity)
    label <- deparse(cs$call)[[1L]]
    expect_s3_class(cnd, c(cs$class, "kelpieWeights_error"))
    expect_identical(cnd$arg, cs$arg, label = label)
    if (!is.null(cs$match)) expect_match(conditionMessage(cnd), cs$match, label = label)
  }
})

test_that("the training-row check accepts every real fit's own rows and refuses unrelated ones", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  skip_if_not_installed("MASS")
  fits <- training_row_fits()
  refused <- character()
  for (name in names(fits)) {
    f <- fits[[name]]
    k <- tryCatch(forest_kernel(f$fit, f$X, threads = 2), kelpieWeights_error_training_rows = identity)
    if (inherits(k, "error")) refused <- c(refused, name)
  }
  expect_identical(refused, character())
  # rows unrelated to the draws, for one fit of each kind: the counts are
  # the forest's own but the rows are not, or the rows are but the counts
  # are another fit's of the same shape
  set.seed(11)
  kinds <- c("rf_boston_1", "rf_esoph_1", "rf_class_factor", "rf_iris", "ranger_factor",
             "ranger_class_partition", "ranger_no_replace")
  for (name in kinds) {
    f <- fits[[name]]
    n <- nrow(f$X)
    counts <- kelpieWeights:::forest_inbag(f$fit)
    other_counts <- counts[, c(2:ncol(counts), 1L)]
    wrong <- list(permuted = list(f$X[sample(n), ], counts),
                  reversed = list(f$X[n:1, ], counts),
                  shifted = list(f$X[c(2:n, 1L), ], counts),
                  halves_swapped = list(f$X[c((n %/% 2 + 1):n, 1:(n %/% 2)), ], counts),
                  other_counts = list(f$X, other_counts))
    for (case in names(wrong)) {
      expect_error(forest_kernel(f$fit, wrong[[case]][[1]], inbag = wrong[[case]][[2]], threads = 1),
                   class = "kelpieWeights_error_training_rows", label = paste(name, case))
    }
    # a subset of the rows with the forest's counts is refused for its shape
    expect_error(forest_kernel(f$fit, f$X[seq_len(n - 5L), ], threads = 1),
                 class = "kelpieWeights_error")
  }
})
