# Kernels past 2^31 - 1 entries, run small: double column starts through the build, the solver, the folds and the ridge fit, and Z refused.

wide_fixture <- function(weighting = "mean", trees = NULL) {
  skip_if_not_installed("ranger")
  set.seed(11)
  d <- data.frame(x1 = runif(120), x2 = runif(120), x3 = rnorm(120))
  d$y <- sin(4 * d$x1) + d$x2 + rnorm(120, sd = 0.2)
  fit <- ranger::ranger(y ~ ., data = d, num.trees = 24, num.threads = 1, seed = 3,
                        keep.inbag = TRUE, min.node.size = 3)
  X <- d[, 1:3]
  list(d = d, X = X, narrow = forest_kernel(fit, X, weighting, threads = 1, trees = trees),
       wide = with_wide_starts(forest_kernel(fit, X, weighting, threads = 1, trees = trees)))
}

ns <- asNamespace("kelpieWeights")

test_that("past the bound a kernel keeps its starts as doubles, the same structure, and prints alike", {
  for (trees in list(NULL, 5:16)) {
    f <- wide_fixture(trees = trees)
    expect_type(ns$kernel_starts(f$wide), "double")
    expect_type(ns$kernel_starts(f$narrow), "integer")
    expect_identical(ns$kernel_starts(f$wide), as.double(ns$kernel_starts(f$narrow)))
    expect_identical(ns$kernel_rows(f$wide), ns$kernel_rows(f$narrow))
    expect_identical(f$wide$leaf_size, f$narrow$leaf_size)
    # the parts other than the starts' type, and the account of them
    expect_identical(summary(f$wide)[c("rows", "leaves", "leaves_per_tree", "rows_per_leaf")],
                     summary(f$narrow)[c("rows", "leaves", "leaves_per_tree", "rows_per_leaf")])
    expect_identical(format(f$wide)[1:3], format(f$narrow)[1:3])
    expect_output(print(f$wide), "forest_kernel")
    # a wide kernel below the true bound still gives its Z once the bound is back
    expect_identical(f$wide$Z, f$narrow$Z)
  }
})

test_that("Z and membership matrices past the bound are refused with a classed error naming the sizes", {
  f <- wide_fixture()
  with_wide_starts({
    err <- expect_error(f$wide$Z, class = "kelpieWeights_error_too_large")
    expect_match(conditionMessage(err), "2,880 entries, more than the 0 ")
    expect_match(conditionMessage(err), "Pass the kernel itself")
    expect_error(f$wide[["Z"]], class = "kelpieWeights_error_too_large")
    # by the entry count, whatever the starts' type
    expect_error(f$narrow$Z, class = "kelpieWeights_error_too_large")
    err <- expect_error(leaf_membership(f$wide, f$X[1:10, ], threads = 1),
                        class = "kelpieWeights_error_too_large")
    expect_match(conditionMessage(err), "^`newdata` has 10 rows.*240 entries")
  })
})

test_that("kernel_solve() on double starts gives the bits of integer starts and of the two-pass oracle", {
  f <- wide_fixture("forest")
  b <- f$d$y - mean(f$d$y)
  B <- cbind(b, rev(b), 1)
  one <- kernel_solve(f$narrow, b, lambda = 0.5, threads = 1)
  with_wide_starts({
    expect_identical(kernel_solve(f$wide, b, lambda = 0.5, threads = 1), one)
    # several lambdas run the warm multi-shift path, several columns the block solve
    expect_identical(kernel_solve(f$wide, B, lambda = c(0.1, 1, 3), threads = 2),
                     kernel_solve(f$narrow, B, lambda = c(0.1, 1, 3), threads = 2))
  })
  Z <- f$narrow$Z
  ref <- cg_two_pass(Z, b, 1e-8 * sqrt(sum(b^2)), 1000L, 0.5)
  expect_equal(as.vector(one), as.vector(ref), tolerance = 1e-10)
})

test_that("the column layout: long columns, runs and rows out of order", {
  # rows out of order in a column keep the solver off the row layout; a
  # column past the run size goes on its own. Only a matrix takes this
  # layout, so its starts are ints: a kernel always suits the row layout.
  set.seed(5)
  n <- 20000L
  cols <- list(rev(seq_len(n)) - 1L, sample(n, 50) - 1L, sample(n, 3) - 1L, integer(0), sample(n, 7) - 1L)
  p <- c(0L, cumsum(lengths(cols)))
  unsorted <- ns$new_dgc(unlist(cols), p, rep(1, p[[6L]]), n, 5L)
  Z <- Matrix::sparseMatrix(i = unlist(cols) + 1L, j = rep(seq_along(cols), lengths(cols)), x = 1,
                            dims = c(n, 5))
  b <- rnorm(n)
  for (lambda in list(1, c(0.5, 2))) {
    a <- native_kernel_solve(unsorted, cbind(b, -b), lambda, 1e-8, 50L)
    a1 <- native_kernel_solve(unsorted, cbind(b), lambda, 1e-8, 50L)
    expect_identical(a$x[, 1L, , drop = FALSE], a1$x)
    expect_equal(as.vector(a1$x), as.vector(kernel_solve(Z, b, lambda = lambda, tol = 1e-8,
                                                         max_iter = 50L, threads = 1)),
                 tolerance = 1e-12)
  }
})

test_that("kernel_ridge() on double starts: fit, products, out-of-bag and k-fold scores, predictions", {
  for (weighting in c("mean", "forest")) {
    f <- wide_fixture(weighting)
    y <- f$d$y
    lambda <- c(0.05, 0.3)  # two values: the grid edge warning needs three
    set.seed(2); narrow <- kernel_ridge(f$narrow, y, lambda = lambda, threads = 1)
    set.seed(2); narrow_kf <- kernel_ridge(f$narrow, y, lambda = lambda, oob = FALSE, threads = 1)
    set.seed(2); narrow_grid <- suppressWarnings(kernel_ridge(f$narrow, y, oob = FALSE, threads = 1))
    pred <- predict(narrow, f$X[1:30, ], threads = 1)
    with_wide_starts({
      set.seed(2); wide <- kernel_ridge(f$wide, y, lambda = lambda, threads = 1)
      set.seed(2); wide_kf <- kernel_ridge(f$wide, y, lambda = lambda, oob = FALSE, threads = 1)
      set.seed(2); wide_grid <- suppressWarnings(kernel_ridge(f$wide, y, oob = FALSE, threads = 1))
      expect_identical(predict(wide, f$X[1:30, ], threads = 1), pred)
      expect_identical(residuals(wide), residuals(narrow))
    })
    for (part in c("lambda", "s", "leaf_coef", "fitted", "cv", "iters")) {
      expect_identical(wide[[part]], narrow[[part]], label = paste(weighting, part))
      expect_identical(wide_kf[[part]], narrow_kf[[part]], label = paste(weighting, "k-fold", part))
    }
    # the default grid from the column counts: the mean squared entry within
    # the last bits of the mean over every entry
    expect_equal(wide_grid$cv$lambda, narrow_grid$cv$lambda, tolerance = 1e-14)
    expect_equal(wide_grid$fitted, narrow_grid$fitted, tolerance = 1e-10)
    # the last products against the plain-R oracle, bit for bit
    ref <- ref_column_products(ns$kernel_rows(f$narrow), ns$kernel_starts(f$narrow),
                               ns$kernel_column_values(f$narrow), narrow$s)
    expect_identical(wide$leaf_coef, ref$leaf)
    expect_identical(wide$fitted, sweep(ref$fitted, 2L, wide$center, "+"))
  }
})

test_that("forest_embedding() on double starts gives the coordinates of integer starts", {
  skip_if_not_installed("RSpectra")
  f <- wide_fixture("forest")
  narrow <- forest_embedding(f$narrow, k = 3, threads = 1)
  with_wide_starts({
    expect_identical(forest_embedding(f$wide, k = 3, threads = 2), narrow)
  })
  # the leaves' 0/1 pattern as the pattern matrix of package Matrix gives
  # the same products: the weighting does not reach the proximities
  B <- methods::as(methods::as(f$narrow$Z, "nMatrix"), "CsparseMatrix")
  v <- f$d$y
  op <- native_call("gram_operator", list(B, 1L))
  wide_op <- native_call("gram_operator", list(ns$kernel_handle(f$wide), 1L))
  expect_identical(native_call("gram_apply", list(wide_op, v)), native_call("gram_apply", list(op, v)))
})

test_that("a shard's kernel on double starts fits and solves as on integer starts", {
  f <- wide_fixture(trees = 3:14)
  y <- f$d$y
  set.seed(4); narrow <- kernel_ridge(f$narrow, y, lambda = c(0.1, 1), threads = 1, comm = identity)
  with_wide_starts({
    set.seed(4); wide <- kernel_ridge(f$wide, y, lambda = c(0.1, 1), threads = 1, comm = identity)
    expect_identical(predict(wide, f$X[1:5, ], threads = 1), predict(narrow, f$X[1:5, ], threads = 1))
  })
  for (part in c("lambda", "s", "leaf_coef", "fitted", "cv")) {
    expect_identical(wide[[part]], narrow[[part]], label = part)
  }
})

test_that("a fold of a kernel's rows solves on double starts as on integer starts and as its own matrix", {
  f <- wide_fixture("forest")
  keep <- rep(c(TRUE, FALSE, TRUE), 40)
  B <- cbind(f$d$y[keep], 1)
  expect_type(ns$kernel_starts(f$wide), "double")
  narrow <- ns$solve_rows(f$narrow, keep, B, lambda = c(0.2, 1), threads = 2)
  expect_identical(ns$solve_rows(f$wide, keep, B, lambda = c(0.2, 1), threads = 1), narrow)
  own <- kernel_solve(f$narrow$Z[keep, ], B, lambda = c(0.2, 1), threads = 1)
  expect_identical(narrow$x, array(as.vector(own), dim(narrow$x)))
})

test_that("the solver and the fold routines refuse a kernel whose double starts are broken", {
  f <- wide_fixture()
  held <- as.list(ns$kernel_handle(f$wide), all.names = TRUE)
  p <- held$starts
  L <- length(p) - 1L
  broken <- list(altered = replace(p, 5L, p[[4L]] - 1), truncated = p[-length(p)],
                 not_whole = replace(p, 3L, p[[3L]] + 0.5), nan = replace(p, 3L, NaN),
                 na = replace(p, 3L, NA), past_end = replace(p, L + 1L, p[[L + 1L]] + 1),
                 short_of_end = replace(p, L + 1L, p[[L + 1L]] - 1), infinite = replace(p, 2L, Inf),
                 negative = replace(p, 2L, -1))
  B <- cbind(f$d$y)
  for (m in names(broken)) {
    h <- native_handle(held, part = "starts", value = broken[[m]])
    expect_error(native_kernel_solve(h, B, 1, 1e-8, 20L), "column starts", label = m)
    expect_error(native_call("column_products", list(h, B)), "column starts", label = m)
  }
})
