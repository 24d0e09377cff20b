# Kernels of some trees, and the solver's reduce hook, on one process.

shard_data <- function() {
  set.seed(3)
  X <- data.frame(a = runif(150), b = rnorm(150))
  y <- X$a * 2 + X$b + rnorm(150, sd = 0.1)
  fit <- ranger::ranger(x = X, y = y, num.trees = 12, num.threads = 1, seed = 5, keep.inbag = TRUE)
  list(X = X, y = y, fit = fit)
}

test_that("kernels of disjoint trees hold the whole kernel's values and sum to its Gram matrix", {
  skip_if_not_installed("ranger")
  d <- shard_data()
  parts <- list(1:4, c(9L, 5L, 12L), c(6:8, 10:11))
  for (w in c("mean", "count", "forest")) {
    whole <- forest_kernel(d$fit, d$X, weighting = w, threads = 1)
    gram <- Matrix::tcrossprod(whole$Z)
    sum_gram <- 0
    for (trees in parts) {
      k <- forest_kernel(d$fit, d$X, weighting = w, threads = 2, trees = trees)
      cols <- unlist(lapply(trees, function(t) seq(whole$leaf_start[t] + 1L, whole$leaf_start[t + 1L])))
      # the same columns, entry by entry, bit for bit
      expect_identical(k$Z, whole$Z[, cols], label = sprintf("%s, trees %s", w, toString(trees)))
      expect_identical(k$inbag, whole$inbag[, trees], label = w)
      expect_identical(c(k$n_trees, k$total_trees), c(length(trees), 12L))
      expect_identical(k$trees, trees)
      sum_gram <- sum_gram + Matrix::tcrossprod(k$Z)
      # new rows land in the shard's columns with the forest's weighting
      new <- leaf_membership(k, d$X[1:20, ], threads = 1)
      # (the data frame's rows 1 to 20 name the new rows)
      expect_identical(unname(`attr<-`(new, "unmatched", NULL)), unname(k$Z[1:20, ]))
    }
    expect_lt(max(abs(as.matrix(sum_gram - gram))), 1e-14)
  }
  # every tree given is the whole kernel with the shard's bookkeeping
  all <- forest_kernel(d$fit, d$X, threads = 1, trees = 1:12)
  whole <- forest_kernel(d$fit, d$X, threads = 1)
  expect_identical(all$Z, whole$Z)
})

test_that("trees are checked, and what needs every tree refuses the kernel of some trees", {
  skip_if_not_installed("ranger")
  d <- shard_data()
  for (bad in list(0, 13, c(1, 1), 1.5, NA, "1", integer(0), matrix(1:2))) {
    expect_error(forest_kernel(d$fit, d$X, threads = 1, trees = bad),
                 class = "kelpieWeights_bad_argument", label = deparse(bad))
  }
  k <- forest_kernel(d$fit, d$X, threads = 1, trees = 3:6)
  expect_output(print(k), "trees 3-6 of the forest's 12")
  # each refusal names what its function computes
  cases <- list(
    list(quote(forest_weights(k, d$X[1:3, ], threads = 1)), "forest weights"),
    list(quote(forest_predict(k, d$y, d$X[1:3, ], threads = 1)), "predictions"),
    list(quote(forest_quantiles(k, d$y, d$X[1:3, ], threads = 1)), "quantiles"),
    list(quote(forest_cdf(k, d$y, 0, d$X[1:3, ], threads = 1)), "distribution functions"),
    list(quote(forest_error(k, d$y, d$X[1:3, ], threads = 1)), "prediction errors"),
    list(quote(forest_proximity(k, d$X[1:3, ], threads = 1)), "proximities"),
    list(quote(forest_outlier(k, threads = 1)), "outlier scores"),
    list(quote(forest_embedding(k, threads = 1)), "embedding coordinates"))
  for (cs in cases) {
    label <- deparse(cs[[1]])
    err <- expect_error(eval(cs[[1]]), class = "kelpieWeights_error_shard_kernel", label = label)
    expect_identical(err$arg, "kernel")
    expect_match(conditionMessage(err), paste0("; ", cs[[2]], " need every tree"), label = label)
  }
  # kernel_ridge fits the shard's kernel as it is
  kr <- kernel_ridge(k, d$y, lambda = 0.1, threads = 1)
  s <- kernel_solve(k$Z, d$y - mean(d$y), lambda = 0.1, threads = 1)
  expect_identical(as.vector(kr$s), as.vector(s))
})

test_that("comm is checked before any MPI call", {
  Z <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 1, 2, 3), x = 1)
  for (bad in list("0", -1, 1.5, c(0, 1), NA, TRUE, list(0))) {
    err <- expect_error(kernel_solve(Z, c(1, 2), comm = bad, threads = 1),
                        class = "kelpieWeights_bad_argument", label = deparse(bad))
    expect_identical(err$arg, "comm")
  }
  # a summing function stands for another MPI binding; one process's sum is its argument
  plain <- kernel_solve(Z, cbind(c(1, 2), c(0, 1)), lambda = c(0.5, 2), threads = 1)
  expect_identical(kernel_solve(Z, cbind(c(1, 2), c(0, 1)), lambda = c(0.5, 2), threads = 1,
                                comm = function(x) x), plain)
  err <- expect_error(kernel_solve(Z, c(1, 2), threads = 1, comm = function(x) x[-1]),
                      class = "kelpieWeights_bad_argument")
  expect_identical(err$arg, "comm")
})

test_that("the solver goes on with the block the reduce returns, and unwinds an R error in it", {
  set.seed(9)
  Z <- Matrix::rsparsematrix(60, 25, density = 0.15, rand.x = function(k) sample(1:3, k, TRUE))
  B <- matrix(rnorm(120), 60)
  lambda <- c(0.5, 3)
  plain <- native_kernel_solve(Z, B, lambda, 1e-10, 300L, 2L)
  # one rank's reduce returns the block itself: the solve is that of no reduce
  expect_identical(native_kernel_solve(Z, B, lambda, 1e-10, 300L, 2L, reduce = identity), plain)
  # products scaled by 4 are those of 2 Z exactly: the iterates follow the returned block
  calls <- 0L
  quadruple <- function(q) {
    calls <<- calls + 1L
    stopifnot(is.matrix(q), nrow(q) == 60L)
    4 * q
  }
  expect_identical(native_kernel_solve(Z, B, lambda, 1e-10, 300L, 1L, reduce = quadruple),
                   native_kernel_solve(2 * Z, B, lambda, 1e-10, 300L, 1L))
  expect_gt(calls, max(native_kernel_solve(2 * Z, B, lambda, 1e-10, 300L, 1L)$iters))
  expect_error(native_kernel_solve(Z, B, lambda, 1e-10, 300L, 2L, reduce = function(q) stop("rank lost")),
               "rank lost")
  expect_cpp_error(native_kernel_solve(Z, B, lambda, 1e-10, 300L, 2L, reduce = function(q) q[, 1]),
                   "std::invalid_argument")
})
