# The solver's own order of the rows (from a size on, or from any size when its switch asks): same results for every thread count, and those of Z's order to rounding.

# Solves with the rows in leaf order from `from` rows on (NA: the default).
with_order_from <- function(from, expr) with_switches(list(order_rows_from = from), expr)

test_that("leaf order gives the same bits on every thread count and Z's order's solution to rounding", {
  set.seed(21)
  n <- 700
  # a membership matrix, and a weighted matrix whose first group leaves rows out
  leaves <- sapply(c(9, 40, 3, 25, 12, 60), function(k) sample(k, n, TRUE))
  member <- leaf_membership(leaves)
  weighted <- member * runif(n, 0.5, 2)
  weighted[sample(n, 60), seq_len(9)] <- 0  # rows that the first tree leaves out
  weighted <- Matrix::drop0(weighted)
  B <- cbind(rnorm(n), rnorm(n), rnorm(n))
  lambda <- c(0.4, 2, 9)
  for (name in c("member", "weighted")) {
    Z <- get(name)
    z_order <- with_order_from(.Machine$integer.max, kernel_solve(Z, B, lambda = lambda, tol = 1e-11, threads = 1))
    leaf_order <- lapply(c(1, 2), function(th) with_order_from(1, kernel_solve(Z, B, lambda = lambda, tol = 1e-11, threads = th)))
    for (got in leaf_order[-1]) expect_identical(got, leaf_order[[1]], label = name)
    # the order changes sums, not results: near Z's order and the dense solve
    expect_equal(unclass(leaf_order[[1]]), unclass(z_order), tolerance = 1e-9, ignore_attr = TRUE, label = name)
    expect_false(identical(unclass(leaf_order[[1]]), unclass(z_order)))  # the order was taken
    K <- as.matrix(Matrix::tcrossprod(Z))
    for (i in seq_along(lambda)) {
      expect_equal(leaf_order[[1]][, , i], solve(K + lambda[i] * diag(n), B), tolerance = 1e-8,
                   ignore_attr = TRUE, label = sprintf("%s, lambda %g", name, lambda[i]))
    }
    expect_true(all(attr(leaf_order[[1]], "converged")))
    expect_true(all(attr(leaf_order[[1]], "residual") <= 1e-11 * 1.01))
  }
})

test_that("small solves, shards and the one-vector routine keep Z's order", {
  set.seed(22)
  n <- 300
  Z <- leaf_membership(sapply(c(7, 20, 11), function(k) sample(k, n, TRUE)))
  b <- rnorm(n)
  z_order <- with_order_from(.Machine$integer.max, kernel_solve(Z, b, lambda = 0.5, threads = 2))
  # below a million rows by default
  expect_identical(with_order_from(NA, kernel_solve(Z, b, lambda = 0.5, threads = 2)), z_order)
  # a shard sums its products over the ranks in Z's order
  expect_identical(with_order_from(1, kernel_solve(Z, b, lambda = 0.5, threads = 2, comm = function(x) x)),
                   z_order)
  Zd <- as(as(Z, "generalMatrix"), "dMatrix")
  expect_identical(with_order_from(1, native_cg_solve(Zd, b, 1e-10, 500L, 0.5)),
                   with_order_from(.Machine$integer.max, native_cg_solve(Zd, b, 1e-10, 500L, 0.5)))
})

test_that("the bound is the routine's argument: a million rows by default, refused when no count", {
  set.seed(23)
  n <- 200
  Z <- leaf_membership(sapply(c(6, 15), function(k) sample(k, n, TRUE)))
  B <- cbind(rnorm(n))
  from <- function(bound) native_kernel_solve(Z, B, 0.5, 1e-10, 200L, order_rows_from = bound)
  expect_identical(from(n), with_order_from(n + 1, from(1L)))  # the argument, not the switch
  expect_false(identical(from(n), from(n + 1L)))
  expect_identical(codes$order_rows_from, 1000000L)
  expect_identical(switches$order_rows_from, codes$order_rows_from)
  for (bad in list(-1L, NA_integer_)) {
    expect_cpp_error(native_kernel_solve(Z, B, 0.5, 1e-10, 200L, order_rows_from = bad),
                     "std::invalid_argument")
  }
})
