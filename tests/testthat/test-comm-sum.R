# The rank-ordered sum over Rmpi ranks by reduce-scatter and all-gather, against the ranks' blocks added in plain R.

test_that("row slices partition the rows in rank order, as even as they come", {
  for (case in list(c(10, 1), c(10, 3), c(10, 4), c(2, 5), c(0, 3), c(1, 1), c(7, 7))) {
    n <- case[1]; size <- case[2]
    s <- kelpieWeights:::row_slices(n, size)
    expect_length(s, size)
    expect_identical(unlist(s), seq_len(n), label = sprintf("n = %d, %d ranks", n, size))
    expect_lte(diff(range(lengths(s))), 1L)
  }
})

test_that("every rank gets the blocks summed in rank order, bit for bit, moving about 2 x 8 bytes a value", {
  # values of very different sizes, so that another order of the additions
  # gives other bits
  block <- function(n, w, r) {
    v <- c(1e16, -1e16, 1, 3.3, -2.2e-8, 7e15)[(seq_len(n * w) + 3L * r) %% 6L + 1L] * (1 + r / 7)
    if (w == 1L) v else matrix(v, n, w, dimnames = list(NULL, letters[seq_len(w)]))
  }
  cases <- list(c(n = 12, w = 2, size = 3), c(n = 10, w = 1, size = 4), c(n = 11, w = 3, size = 5),
                c(n = 2, w = 3, size = 5), c(n = 1, w = 1, size = 4), c(n = 9, w = 2, size = 1),
                c(n = 100, w = 8, size = 7))
  orders_differ <- FALSE
  for (cs in cases) {
    n <- cs[["n"]]; w <- cs[["w"]]; size <- cs[["size"]]
    label <- sprintf("n = %d, w = %d, %d ranks", n, w, size)
    blocks <- lapply(seq_len(size) - 1L, function(r) block(n, w, r))
    want <- blocks[[1]]
    for (b in blocks[-1]) want <- want + b
    orders_differ <- orders_differ || !identical(want, Reduce(`+`, rev(blocks)))
    got <- mpi_ranks(size, function(mpi, rank) kelpieWeights:::comm_sum(blocks[[rank + 1L]], 0L, mpi = mpi))
    for (r in seq_len(size)) expect_identical(got$values[[r]], want, label = sprintf("%s, rank %d", label, r - 1L))
    # into each rank: its slice of every other block and every other summed
    # slice, 2 x 8 bytes a value but for rounding of the slices; a gather of
    # every block would move (size - 1) x 8 bytes a value
    expect_true(all(got$bytes <= 8 * w * (2 * n + size)), label = label)
    if (size > 2 && n >= size) expect_lt(max(got$bytes), (size - 1) * 8 * n * w)
  }
  expect_true(orders_differ)  # the fixture tells the rank order from another
  # the same again, as every run gives
  blocks <- lapply(0:3, function(r) block(10, 2, r))
  one <- mpi_ranks(4, function(mpi, rank) kelpieWeights:::comm_sum(blocks[[rank + 1L]], 0L, mpi = mpi))
  two <- mpi_ranks(4, function(mpi, rank) kelpieWeights:::comm_sum(blocks[[rank + 1L]], 0L, mpi = mpi))
  expect_identical(one, two)
})

test_that("ranks solving with their trees' kernels through the rank-ordered sum get the whole kernel's solve", {
  set.seed(5)
  n <- 60
  leaves <- cbind(sample(5, n, TRUE), sample(4, n, TRUE), sample(6, n, TRUE), sample(3, n, TRUE),
                  sample(7, n, TRUE))
  Z <- leaf_membership(leaves)
  tree <- rep(seq_len(ncol(leaves)), apply(leaves, 2, max))
  B <- cbind(rnorm(n), rnorm(n))
  lambda <- c(0.7, 3)
  whole <- kernel_solve(Z, B, lambda = lambda, threads = 1)
  # the oracle: a dense solve
  K <- as.matrix(Matrix::tcrossprod(Z))
  expect_equal(whole[, , 1], solve(K + lambda[1] * diag(n), B), tolerance = 1e-7, ignore_attr = TRUE)
  for (size in 2:3) {
    shard <- lapply(seq_len(size) - 1L, function(r) Z[, tree %in% which(((seq_len(5) - 1L) * size) %/% 5L == r)])
    got <- mpi_ranks(size, function(mpi, rank) {
      kernel_solve(shard[[rank + 1L]], B, lambda = lambda, threads = 2,
                   comm = function(x) kelpieWeights:::comm_sum(x, 0L, mpi = mpi))
    })
    for (r in seq_len(size)) expect_identical(got$values[[r]], got$values[[1]])
    expect_equal(got$values[[1]], whole, tolerance = 1e-10, ignore_attr = c("residual"))
    expect_true(all(attr(got$values[[1]], "converged")))
  }
})
