# Kernels of any tree model from a leaf function: identities with the ranger kernel, plain-R oracles, refusals.

test_that("a leaf source of ranger's terminal nodes gives the ranger kernel itself", {
  skip_if_not_installed("ranger")
  d <- ranger_case()
  src <- tree_leaves(ranger_leaf_fun(d$fit))
  for (weighting in c("mean", "count", "forest")) {
    kr <- forest_kernel(d$fit, d$train, weighting = weighting, inbag = NULL, threads = 1)
    kl <- forest_kernel(src, d$train, weighting = weighting, threads = 1)
    for (part in c("Z", "leaf_start", "leaf_size", "n_trees", "weighting")) {
      expect_identical(kl[[part]], kr[[part]], info = paste(weighting, part))
    }
    # new rows, unmatched ones included, land in the same columns
    expect_identical(leaf_membership(kl, d$test, threads = 1),
                     leaf_membership(kr, d$test, threads = 1), info = weighting)
    expect_identical(forest_proximity(kl, d$test, threads = 1),
                     forest_proximity(kr, d$test, threads = 1), info = weighting)
    expect_identical(forest_proximity(kl, k = 5, threads = 2),
                     forest_proximity(kr, k = 5, threads = 2), info = weighting)
    expect_identical(forest_outlier(kl, d$y > 40, threads = 1),
                     forest_outlier(kr, d$y > 40, threads = 1), info = weighting)
    # the folds are drawn at random; neither kernel has in-bag counts
    set.seed(7)
    expect_warning(fit_l <- kernel_ridge(kl, d$y, lambda = c(0.05, 0.5), threads = 1),
                   class = "kelpieWeights_warning_dishonest_cv")
    set.seed(7)
    expect_warning(fit_r <- kernel_ridge(kr, d$y, lambda = c(0.05, 0.5), threads = 1),
                   class = "kelpieWeights_warning_dishonest_cv")
    expect_identical(fit_l$cv, fit_r$cv, info = weighting)
    expect_identical(predict(fit_l, d$test, threads = 1), predict(fit_r, d$test, threads = 1),
                     info = weighting)
  }
  # the kernel of some trees: the ranger shard's columns and values
  trees <- c(9L, 2L, 31L, 3L)
  kr <- forest_kernel(d$fit, d$train, inbag = NULL, trees = trees, threads = 1)
  kl <- forest_kernel(src, d$train, trees = trees, threads = 1)
  for (part in c("Z", "leaf_size", "trees", "total_trees")) {
    expect_identical(kl[[part]], kr[[part]], info = part)
  }
  expect_identical(leaf_membership(kl, d$test, threads = 1), leaf_membership(kr, d$test, threads = 1))
  # a kernel's source is a source of its trees, as a ranger kernel's forest is
  again <- forest_kernel(kl$forest, d$test, trees = 2:3, threads = 1)
  expect_identical(again$Z, forest_kernel(kr$forest, d$test, trees = 2:3, threads = 1)$Z)
  expect_identical(again$total_trees, 4L)
})

test_that("declared averaging with in-bag counts gives ranger's forest weights and out-of-bag scores", {
  skip_if_not_installed("ranger")
  d <- ranger_case()
  inbag <- forest_inbag(d$fit)
  src <- tree_leaves(ranger_leaf_fun(d$fit), inbag = inbag, averaging = TRUE)
  kr <- forest_kernel(d$fit, d$train, threads = 1)
  kl <- forest_kernel(src, d$train, threads = 1)
  expect_identical(kl$inbag, kr$inbag)
  expect_identical(forest_weights(kl, d$test, threads = 1), forest_weights(kr, d$test, threads = 1))
  expect_identical(forest_weights(kl, threads = 1), forest_weights(kr, threads = 1))
  expect_equal(forest_predict(kl, d$y, d$test, threads = 1),
               predict(d$fit, d$test, num.threads = 1)$predictions, tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_identical(forest_quantiles(kl, d$y, d$test, threads = 1),
                   forest_quantiles(kr, d$y, d$test, threads = 1))
  expect_identical(forest_error(kl, d$y, d$test, threads = 1),
                   forest_error(kr, d$y, d$test, threads = 1))
  for (type in c("oob", "rfgap")) {
    expect_identical(forest_proximity(kl, type = type, threads = 1),
                     forest_proximity(kr, type = type, threads = 1), info = type)
  }
  set.seed(7)
  oob_l <- kernel_ridge(kl, d$y, lambda = c(0.1, 1), threads = 1)
  set.seed(7)
  oob_r <- kernel_ridge(kr, d$y, lambda = c(0.1, 1), threads = 1)
  expect_identical(oob_l$cv_method, "out-of-bag")
  expect_identical(oob_l$cv, oob_r$cv)
})

test_that("proximities, new rows and kernel ridge match plain-R counts of shared leaves", {
  cases <- list(
    list(name = "integer ids with gaps", trees = 6, depth = 3, n = 60, n_new = 25, huge = FALSE,
         warns = FALSE),
    list(name = "double ids past 2^31", trees = 4, depth = 4, n = 50, n_new = 30, huge = TRUE,
         warns = FALSE),
    # few training rows leave most leaves empty: new rows often unmatched,
    # past the share that warns
    list(name = "few training rows", trees = 5, depth = 4, n = 6, n_new = 40, huge = FALSE,
         warns = TRUE),
    list(name = "one tree", trees = 1, depth = 2, n = 12, n_new = 5, huge = FALSE, warns = FALSE)
  )
  for (cs in cases) {
    p <- 3L
    fun <- r_tree_leaf_fun(cs$trees, cs$depth, p, huge = cs$huge)
    X <- r_tree_X(cs$n, p)
    Xnew <- r_tree_X(cs$n_new, p)
    A <- fun(X)
    B <- fun(Xnew)
    expect_identical(is.double(A), cs$huge, info = cs$name)
    k <- forest_kernel(tree_leaves(fun), X, threads = 1)
    T <- cs$trees
    P <- with_unmatched_warning(forest_proximity(k, Xnew, threads = 1), cs$warns)
    expect_equal(as.matrix(P), ref_shared_trees(B, A) / T, tolerance = 1e-14, info = cs$name,
                 ignore_attr = TRUE)
    expect_identical(attr(P, "unmatched"), ref_unmatched(A, B), info = cs$name)
    expect_equal(as.matrix(forest_proximity(k, threads = 2)), ref_shared_trees(A, A) / T,
                 tolerance = 1e-14, info = cs$name, ignore_attr = TRUE)
    Znew <- with_unmatched_warning(leaf_membership(k, Xnew, threads = 1), cs$warns)
    expect_equal(as.matrix(Matrix::tcrossprod(Znew, k$Z)), ref_shared_trees(B, A) / T,
                 tolerance = 1e-14, info = cs$name, ignore_attr = TRUE)
    expect_identical(attr(Znew, "unmatched"), ref_unmatched(A, B), info = cs$name)
    cols <- ref_kernel_columns(A, B)
    hit <- !is.na(cols)
    expect_identical(which(as.matrix(Znew) != 0),
                     sort(as.integer((cols[hit] - 1) * nrow(B) + row(cols)[hit])),
                     info = cs$name)
    expect_identical(drop_attrs(leaf_membership(k, X, threads = 1)), k$Z, info = cs$name)

    y <- X[, 1] + rnorm(cs$n, sd = 0.1)
    fit <- kernel_ridge(k, y, lambda = 0.3, threads = 1)
    ref <- ref_ridge_fit(A, B, y, 0.3)
    expect_equal(unname(fitted(fit)), ref$fitted, tolerance = 1e-6, info = cs$name)
    pred <- with_unmatched_warning(predict(fit, Xnew, threads = 1), cs$warns)
    expect_equal(unname(drop_attrs(pred)), ref$pred, tolerance = 1e-6, info = cs$name)
    expect_identical(attr(pred, "unmatched"), ref_unmatched(A, B), info = cs$name)
    s <- kernel_solve(k$Z, y, lambda = 0.3, tol = 1e-12, threads = 1)
    expect_equal(as.vector(s), as.vector(solve(ref_shared_trees(A, A) / T + 0.3 * diag(cs$n), y)),
                 tolerance = 1e-8, info = cs$name)
  }
})

test_that("an id that no training row had lands in no column, whatever its value", {
  # the leaf function is the identity: the rows are their own leaf ids
  src <- tree_leaves(function(X) X)
  A <- cbind(c(0, 5, 5, 9), c(1L, 1L, 2L, 2L))
  k <- forest_kernel(src, A, weighting = "count", threads = 1)
  expect_identical(k$leaf_size, c(1L, 2L, 1L, 2L, 2L))
  # 3 and 4 are the node numbers the kernel's tables hold past tree 1's
  # seen ids and tree 2's; 2^40 needs a double; 0 is an unseen id of tree 2
  B <- cbind(c(3, 4, 9, 2^40, 0, 5), c(3, 0, 2, 1, 4, 7))
  Znew <- with_unmatched_warning(leaf_membership(k, B, threads = 1), TRUE)
  ref <- matrix(0, 6, 5)
  ref[cbind(c(3, 5, 6, 3, 4), c(3, 1, 2, 5, 4))] <- 1
  expect_identical(as.matrix(drop_attrs(Znew)), ref)
  expect_identical(attr(Znew, "unmatched"), 7)
  expect_identical(attr(Znew, "unmatched"), ref_unmatched(A, B))
})

test_that("malformed leaf matrices are refused with the tree and the row at fault", {
  X <- cbind(c(0, 2, 4), c(1, 1, 3))
  cases <- list(
    list(fun = function(X) X[, 1], pattern = "returned an integer|returned a numeric|returned a double"),
    list(fun = function(X) as.data.frame(X), pattern = "a data.frame"),
    list(fun = function(X) matrix(as.character(X), nrow(X)), pattern = "character"),
    list(fun = function(X) X[-1, , drop = FALSE], pattern = "a 2 x 2 matrix"),
    list(fun = function(X) X[, 0, drop = FALSE], pattern = "a 3 x 0 matrix"),
    list(fun = function(X) replace(X, 5, NA), pattern = "returned NA for `X` in tree 2, row 2"),
    list(fun = function(X) replace(X, 3, NaN), pattern = "returned NA for `X` in tree 1, row 3"),
    list(fun = function(X) replace(X, c(4, 6), c(-1, -3)),
         pattern = "the negative id -1 for `X` in tree 2, row 1"),
    list(fun = function(X) X + 0.5, pattern = "the id 0.5 for `X` in tree 1, row 1"),
    list(fun = function(X) replace(X, 6, Inf), pattern = "an infinite id for `X` in tree 2, row 3"),
    list(fun = function(X) replace(X, 2, 2^40 + 0.5), pattern = "in tree 1, row 2"),
    list(fun = function(X) X > 1, pattern = "logical")
  )
  for (cs in cases) {
    cnd <- expect_arg_error(forest_kernel(tree_leaves(cs$fun), X, threads = 1), "leaf_fun",
                            class = "kelpieWeights_error_leaf_ids")
    expect_match(conditionMessage(cnd), cs$pattern, info = cs$pattern)
  }
  # new rows are checked as the training rows are, and must keep the model's trees
  k <- forest_kernel(tree_leaves(function(X) X), X, threads = 1)
  expect_arg_error(leaf_membership(k, cbind(X, 7), threads = 1), "leaf_fun",
                   "returned leaves of 3 trees for `newdata`, but leaves of 2 trees",
                   class = "kelpieWeights_error_leaf_ids")
  expect_arg_error(forest_proximity(k, X - 1, threads = 1), "leaf_fun",
                   "the negative id -1 for `newdata` in tree 1, row 1",
                   class = "kelpieWeights_error_leaf_ids")
  ridge <- kernel_ridge(k, 1:3, lambda = 1, threads = 1)
  expect_arg_error(predict(ridge, X[, 1, drop = FALSE], threads = 1), "leaf_fun",
                   "leaves of 1 trees", class = "kelpieWeights_error_leaf_ids")

  # the constructor's own arguments
  expect_arg_error(tree_leaves(X), "leaf_fun", "must be a function")
  expect_arg_error(tree_leaves(identity, averaging = NA), "averaging")
  expect_arg_error(tree_leaves(identity, leaves = as.data.frame(X)), "leaves",
                   class = "kelpieWeights_error_leaf_ids")
  expect_arg_error(tree_leaves(identity, inbag = matrix(1L, 3, 2)), "inbag",
                   class = "kelpieWeights_error_not_averaging")
  expect_arg_error(forest_kernel(tree_leaves(identity), X, inbag = matrix(1L, 3, 2), threads = 1),
                   "inbag", class = "kelpieWeights_error_not_averaging")
  expect_arg_error(forest_kernel(tree_leaves(identity, inbag = matrix(1L, 3, 5), averaging = TRUE),
                                 X, threads = 1), "inbag", "one column per tree")
  expect_arg_error(forest_kernel(tree_leaves(identity), X, trees = 3, threads = 1), "trees")
})

test_that("a given training leaf matrix spares the training rows' call and is checked", {
  p <- 3L
  fun <- r_tree_leaf_fun(5, 3, p)
  X <- r_tree_X(40, p)
  counted <- counting_leaf_fun(fun)
  k <- forest_kernel(tree_leaves(counted$fun, leaves = fun(X)), X, threads = 1)
  # only the rows kept for the model's check
  expect_identical(counted$calls$rows, 9L)
  expect_identical(k$Z, forest_kernel(tree_leaves(fun), X, threads = 1)$Z)
  expect_identical(nrow(k$forest$ids[[1L]]), NULL)
  expect_null(k$forest$leaves)

  # rows in another order, other rows, ids off by one and a wrong count
  wrong <- list(fun(X[c(2:40, 1), ]), fun(X + 1), fun(X) + 1L)
  for (L in wrong) {
    expect_arg_error(forest_kernel(tree_leaves(fun, leaves = L), X, threads = 1), "leaves",
                     "is not the leaf matrix of the rows of `X`",
                     class = "kelpieWeights_error_leaf_ids")
  }
  expect_arg_error(forest_kernel(tree_leaves(fun, leaves = fun(X)[-1, ]), X, threads = 1),
                   "leaves", "a 39 x 5 matrix", class = "kelpieWeights_error_leaf_ids")
  bad <- replace(fun(X), 100, -2L)
  expect_arg_error(forest_kernel(tree_leaves(fun, leaves = bad), X, threads = 1), "leaves",
                   "holds the negative id -2 in tree 3, row 20", class = "kelpieWeights_error_leaf_ids")
})

test_that("forest weights and out-of-bag scores need a model declared to average its trees", {
  p <- 3L
  fun <- r_tree_leaf_fun(4, 3, p)
  X <- r_tree_X(30, p)
  Xnew <- r_tree_X(6, p)
  y <- X[, 2]
  calls <- list(
    quote(forest_weights(k, Xnew, threads = 1)),
    quote(forest_weights(k, oob = FALSE, threads = 1)),
    quote(forest_weights(k, threads = 1)),
    quote(forest_predict(k, y, Xnew, threads = 1)),
    quote(forest_quantiles(k, y, Xnew, probs = 0.5, threads = 1)),
    quote(forest_cdf(k, y, at = 0, Xnew, threads = 1)),
    quote(forest_error(k, y, Xnew, threads = 1)),
    quote(forest_proximity(k, type = "oob", threads = 1)),
    quote(forest_proximity(k, Xnew, type = "rfgap", threads = 1)),
    quote(forest_outlier(k, type = "oob", threads = 1)),
    quote(kernel_ridge(k, y, oob = TRUE, threads = 1))
  )
  k <- forest_kernel(tree_leaves(fun), X, threads = 1)
  for (call in calls) {
    expect_arg_error(eval(call), "kernel", "not declared to average its trees",
                     class = "kelpieWeights_error_not_averaging")
  }
  # what needs no averaging model works
  expect_s4_class(forest_proximity(k, Xnew, threads = 1), "dgCMatrix")
  expect_warning(fit <- kernel_ridge(k, y, threads = 1), class = "kelpieWeights_warning_dishonest_cv")
  expect_identical(fit$cv_method, "k-fold")

  # declared averaging: in-sample forest weights are those of the definition,
  # and out-of-bag ones want in-bag counts
  k <- forest_kernel(tree_leaves(fun, averaging = TRUE), X, threads = 1)
  A <- fun(X)
  W <- forest_weights(k, Xnew, threads = 1)
  expect_equal(as.matrix(drop_attrs(W)), drop_attrs(ref_forest_weights(A, fun(Xnew))),
               tolerance = 1e-14)
  expect_equal(forest_predict(k, y, Xnew, threads = 1), as.vector(W %*% y), tolerance = 1e-12,
               ignore_attr = TRUE)
  for (call in calls[c(3, 7, 8, 10, 11)]) {
    expect_error(eval(call), class = "kelpieWeights_error_no_inbag")
  }
  inbag <- matrix(rpois(30 * 4, 1), 30, 4)
  k <- forest_kernel(tree_leaves(fun, inbag = inbag, averaging = TRUE), X, threads = 1)
  expect_equal(as.matrix(drop_attrs(forest_weights(k, threads = 1))),
               drop_attrs(ref_forest_weights(A, A, inbag, oob = TRUE)), tolerance = 1e-14)
})

test_that("a leaf-source kernel passes the kernel check, and altered ones do not", {
  p <- 3L
  fun <- r_tree_leaf_fun(3, 2, p)
  X <- r_tree_X(20, p)
  k <- forest_kernel(tree_leaves(fun), X, threads = 1)
  expect_silent(check_kernel(k))
  expect_match(format(k)[[1L]], "3 trees, 20 training rows")
  expect_match(format(k$forest), "in a kernel: 3 trees", all = FALSE)
  expect_match(format(tree_leaves(fun, averaging = TRUE)), "averages its trees", all = FALSE)
  expect_match(format(tree_leaves(fun, leaves = fun(X))), "given \\(20 rows, 3 trees\\)",
               all = FALSE)
  replace <- function(k, name, value) {
    new_forest_kernel(base::replace(kernel_parts(k), name, value))
  }
  # the kernel with one element of its source changed
  edit <- function(name, value) {
    forest <- k$forest
    forest[name] <- list(value)
    replace(k, "forest", list(forest))
  }
  alter <- list(
    ids_dropped = edit("ids", k$forest$ids[-1L]),
    ids_shorter = edit("ids", lapply(k$forest$ids, `[`, -1L)),
    ids_text = edit("ids", lapply(k$forest$ids, as.character)),
    no_function = edit("leaf_fun", NULL),
    width = edit("n_columns", 7L),
    columns = edit("columns", 1:2),
    not_a_source = replace(k, "forest", list(unclass(k$forest)))
  )
  for (name in names(alter)) {
    expect_arg_error(leaf_membership(alter[[name]], X, threads = 1), "leaves",
                     class = "kelpieWeights_bad_kernel")
    expect_arg_error(forest_proximity(alter[[name]], threads = 1), "kernel",
                     class = "kelpieWeights_bad_kernel")
  }
})

test_that("an xgboost fit's leaves give the kernel of shared leaves", {
  skip_if_not_installed("xgboost")
  # looked up by name: xgboost is no declared dependency, only used where present
  xgb <- function(name) getExportedValue("xgboost", name)
  X <- as.matrix(mtcars[, -1])
  y <- mtcars$mpg
  train <- 1:24
  booster <- xgb("xgb.train")(
    params = list(max_depth = 3, eta = 0.3, nthread = 1, objective = "reg:squarederror"),
    data = xgb("xgb.DMatrix")(X[train, ], label = y[train]), nrounds = 15, verbose = 0)
  fun <- function(X) predict(booster, xgb("xgb.DMatrix")(as.matrix(X)), predleaf = TRUE)
  A <- fun(X[train, ])
  B <- fun(X[-train, ])
  k <- forest_kernel(tree_leaves(fun), X[train, ], threads = 1)
  expect_identical(k$n_trees, ncol(A))
  P <- forest_proximity(k, X[-train, ], threads = 1)
  expect_equal(as.matrix(P), ref_shared_trees(B, A) / ncol(A), tolerance = 1e-14,
               ignore_attr = TRUE)
  expect_identical(attr(leaf_membership(k, X[-train, ], threads = 1), "unmatched"),
                   ref_unmatched(A, B))
  fit <- kernel_ridge(k, y[train], lambda = 0.2, threads = 1)
  expect_equal(unname(predict(fit, X[-train, ], threads = 1)),
               ref_ridge_fit(A, B, y[train], 0.2)$pred, tolerance = 1e-6, ignore_attr = TRUE)
  expect_error(forest_predict(k, y[train], X[-train, ], threads = 1),
               class = "kelpieWeights_error_not_averaging")
})

test_that("a kernel refuses a leaf function whose model changed, and a restored one answers as before", {
  p <- 3L
  X <- r_tree_X(40, p)
  Xnew <- r_tree_X(12, p)
  y <- X[, 1] + X[, 2]
  # The leaf function finds its model by name in the global environment, as
  # a function of a global booster does; the kernel is saved without it.
  assign(".kelpie_test_model", r_tree_leaf_fun(6, 3, p, seed = 1), envir = globalenv())
  on.exit(rm(".kelpie_test_model", envir = globalenv()), add = TRUE)
  leaf_fun <- function(X) .kelpie_test_model(X)
  environment(leaf_fun) <- globalenv()
  k <- forest_kernel(tree_leaves(leaf_fun), X, threads = 1)
  fit <- kernel_ridge(k, y, lambda = 0.3, threads = 1)
  Z <- leaf_membership(k, Xnew, threads = 1)
  P <- forest_proximity(k, Xnew, threads = 1)
  pred <- predict(fit, Xnew, threads = 1)
  # the rows kept for the check: spread from the first row to the last
  expect_identical(k$forest$model$at, c(1L, 6L, 11L, 16L, 20L, 25L, 30L, 35L, 40L))
  expect_identical(k$forest$model$leaves, leaf_fun(X[k$forest$model$at, ]))

  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  saveRDS(list(kernel = k, fit = fit), file)
  saved <- readRDS(file)
  expect_identical(leaf_membership(saved$kernel, Xnew, threads = 1), Z)
  expect_identical(forest_proximity(saved$kernel, Xnew, threads = 2), P)
  expect_identical(predict(saved$fit, Xnew, threads = 1), pred)

  # another model of the same shape under the name, and one that renumbers
  # the leaves of one tree only: new rows in that tree would all be
  # unmatched, a sixth of the pairs, too few to warn
  others <- list(
    other = r_tree_leaf_fun(6, 3, p, seed = 2),
    renumbered = local({
      own <- r_tree_leaf_fun(6, 3, p, seed = 1)
      function(X) {
        L <- own(X)
        L[, 4] <- L[, 4] + 1L
        L
      }
    }))
  for (name in names(others)) {
    assign(".kelpie_test_model", others[[name]], envir = globalenv())
    saved <- readRDS(file)
    calls <- list(quote(leaf_membership(saved$kernel, Xnew, threads = 1)),
                  quote(forest_proximity(saved$kernel, Xnew, threads = 1)),
                  quote(predict(saved$fit, Xnew, threads = 1)),
                  quote(forest_kernel(saved$kernel$forest, Xnew, threads = 1)))
    for (call in calls) {
      cnd <- expect_arg_error(eval(call), "leaf_fun", "no longer gives the kernel's training rows",
                              class = "kelpieWeights_error_model_changed")
      expect_match(conditionMessage(cnd), "restore the model", info = name)
    }
    # the kernel still answers for its training rows, which need no call
    expect_identical(fitted(saved$fit), fitted(fit))
  }
  cnd <- expect_arg_error(leaf_membership(k, Xnew, threads = 1), "leaf_fun",
                          "training row 1 reached leaf", class = "kelpieWeights_error_model_changed")
  expect_match(conditionMessage(cnd), "in tree 4|of tree 4")
  expect_match(conditionMessage(cnd), "9 of the 54 leaves")
  # the model restored, the kernel answers again
  assign(".kelpie_test_model", r_tree_leaf_fun(6, 3, p, seed = 1), envir = globalenv())
  expect_identical(leaf_membership(readRDS(file)$kernel, Xnew, threads = 1), Z)
})

test_that("the rows kept for the model's check span the training rows", {
  cases <- list(list(n = 1L, at = 1L), list(n = 4L, at = 1:4), list(n = 9L, at = 1:9),
                list(n = 10L, at = c(1L, 2L, 3L, 4L, 6L, 7L, 8L, 9L, 10L)),
                list(n = 1001L, at = c(1L, 126L, 251L, 376L, 501L, 626L, 751L, 876L, 1001L)))
  for (cs in cases) expect_identical(model_rows(cs$n), cs$at, info = cs$n)
  # a data frame's rows keep their factor levels, which leaf functions may code
  fun <- function(X) cbind(as.integer(X$g), 1L + (X$x > 0))
  X <- data.frame(g = factor(c("b", "a", "c", "a"), levels = c("c", "b", "a")), x = c(-1, 1, 2, -2))
  k <- forest_kernel(tree_leaves(fun), X, threads = 1)
  expect_identical(levels(k$forest$model$rows$g), c("c", "b", "a"))
  new <- data.frame(g = factor("a", levels = c("c", "b", "a")), x = 3)
  expect_identical(attr(leaf_membership(k, new, threads = 1), "unmatched"), 0)
})

test_that("every result on new rows counts its unmatched pairs and warns past a fifth of them", {
  p <- 3L
  fun <- r_tree_leaf_fun(5, 4, p)
  Xnew <- r_tree_X(30, p)
  B <- fun(Xnew)
  pairs <- 30 * 5
  # many training rows reach nearly every leaf; four leave most leaves empty
  for (n in c(200L, 4L)) {
    X <- r_tree_X(n, p)
    A <- fun(X)
    inbag <- matrix(rpois(n * 5, 1), n, 5)
    y <- X[, 1] + rnorm(n, sd = 0.1)
    k <- forest_kernel(tree_leaves(fun, inbag = inbag, averaging = TRUE), X, threads = 1)
    # leaves without training rows, and (for what in-bag counts weigh)
    # without in-bag ones
    plain <- ref_unmatched(A, B)
    weighed <- attr(ref_forest_weights(A, B, inbag), "unmatched")
    expect_identical(c(plain, weighed) / pairs > 0.2, rep(n == 4L, 2L), info = n)
    s <- leaf_summary(k, y, threads = 1)
    fit <- kernel_ridge(k, y, lambda = 0.3, threads = 1)
    calls <- list(
      list(quote(leaf_membership(k, Xnew, threads = 1)), plain),
      list(quote(forest_proximity(k, Xnew, threads = 1)), plain),
      list(quote(forest_proximity(k, Xnew, type = "rfgap", k = 3, threads = 2)), weighed),
      list(quote(forest_weights(k, Xnew, threads = 1)), weighed),
      list(quote(forest_predict(k, y, Xnew, threads = 1)), weighed),
      list(quote(forest_quantiles(k, y, Xnew, threads = 1)), weighed),
      list(quote(forest_cdf(k, y, 0, Xnew, threads = 1)), weighed),
      list(quote(forest_error(k, y, Xnew, threads = 1)), plain),
      list(quote(predict(fit, Xnew, threads = 1)), plain),
      list(quote(predict(s, Xnew, type = "quantiles", threads = 1)), weighed),
      list(quote(predict(s, Xnew, type = "interval", threads = 1)), plain))
    for (cl in calls) {
      out <- with_unmatched_warning(eval(cl[[1L]]), n == 4L)
      expect_identical(attr(out, "unmatched"), as.double(cl[[2L]]),
                       info = paste(n, deparse(cl[[1L]])))
    }
    # the training rows' own weights warn of nothing, however many leaves
    # hold no in-bag row
    W <- with_unmatched_warning(forest_weights(k, oob = FALSE, threads = 1), FALSE)
    expect_identical(attr(W, "unmatched"), as.double(attr(ref_forest_weights(A, A, inbag),
                                                          "unmatched")))
  }
  # the share that warns is more than a fifth: one tree of five does not
  k <- forest_kernel(tree_leaves(function(X) X), matrix(1:10, 2, 5), threads = 1)
  Z <- with_unmatched_warning(leaf_membership(k, matrix(c(1, 3, 5, 7, 0), 1), threads = 1), FALSE)
  expect_identical(attr(Z, "unmatched"), 1)
  cnd <- expect_warning(leaf_membership(k, matrix(c(1, 3, 5, 0, 0), 1), threads = 1),
                        class = "kelpieWeights_warning_unmatched")
  expect_match(conditionMessage(cnd), "2 of the 5 (row, tree) pairs of the new rows (40.0%)",
               fixed = TRUE)
  expect_s3_class(cnd, "kelpieWeights_warning")
  expect_no_warning(suppressWarnings(leaf_membership(k, matrix(0, 1, 5), threads = 1),
                                     classes = "kelpieWeights_warning_unmatched"))

  # rows answered in blocks warn once for the call, of the whole call's count
  k <- forest_kernel(tree_leaves(fun, averaging = TRUE), r_tree_X(4, p), threads = 1)
  y <- 1:4 + 0
  whole <- suppressWarnings(forest_predict(k, y, Xnew, threads = 1))
  ns_rows <- get("query_block_rows", asNamespace("kelpieWeights"))
  utils::assignInNamespace("query_block_rows", function(n_trees) 4L, "kelpieWeights")
  on.exit(utils::assignInNamespace("query_block_rows", ns_rows, "kelpieWeights"), add = TRUE)
  said <- character()
  blocks <- withCallingHandlers(forest_predict(k, y, Xnew, threads = 1),
                                kelpieWeights_warning_unmatched = function(w) {
                                  said <<- c(said, conditionMessage(w))
                                  invokeRestart("muffleWarning")
                                })
  expect_identical(blocks, whole)
  expect_length(said, 1L)
  expect_match(said, sprintf("^%s of the 150 ", attr(whole, "unmatched")))
})
