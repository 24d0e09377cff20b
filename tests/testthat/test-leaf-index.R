# Global leaf renumbering and the membership-matrix parts, against plain-R oracles.

test_that("the worked example gives the documented numbers and parts", {
  leaves <- matrix(c(3L, 7L, 3L, 5L, 5L, 2L), 3)
  expect_identical(native_global_leaves(leaves), matrix(c(1L, 2L, 1L, 3L, 3L, 4L), 3))
  expect_identical(native_leaf_membership(leaves),
                   list(i = c(0L, 2L, 1L, 0L, 1L, 2L), p = c(0L, 2L, 3L, 5L, 6L),
                        x = rep(1, 6), nrow = 3L, ncol = 4L))
})

test_that("edge cases are numbered by first appearance per column", {
  na <- NA_integer_
  cases <- list(
    list(name = "no trees", leaves = matrix(integer(), 4, 0),
         want = matrix(integer(), 4, 0)),
    list(name = "no observations", leaves = matrix(integer(), 0, 3),
         want = matrix(integer(), 0, 3)),
    list(name = "all equal, same id in both columns", leaves = matrix(5L, 2, 2),
         want = matrix(c(1L, 1L, 2L, 2L), 2)),
    list(name = "all distinct", leaves = matrix(c(9L, 4L, 6L, 6L, 9L, 4L), 3),
         want = matrix(1:6, 3)),
    list(name = "NA and negative ids", leaves = matrix(c(na, -3L, na, 0L, -3L, na), 3),
         want = matrix(c(1L, 2L, 1L, 3L, 4L, 5L), 3)),
    list(name = "extreme ids", leaves = matrix(c(.Machine$integer.max, -.Machine$integer.max,
                                                 na, .Machine$integer.max), 4),
         want = matrix(c(1L, 2L, 3L, 1L), 4)),
    list(name = "dimnames dropped",
         leaves = matrix(c(2L, 2L, 1L, 3L), 2, dimnames = list(c("a", "b"), c("t1", "t2"))),
         want = matrix(c(1L, 1L, 2L, 3L), 2)),
    list(name = "doubles truncated toward zero", leaves = matrix(c(2.9, 2, -2.9, -2, 1), 5, 1),
         want = matrix(c(1L, 1L, 2L, 2L, 3L), 5, 1)),
    list(name = "logicals as 0 and 1", leaves = matrix(c(TRUE, FALSE, NA, TRUE, TRUE, NA), 3),
         want = matrix(c(1L, 2L, 3L, 4L, 4L, 5L), 3))
  )
  for (case in cases) {
    expect_identical(native_global_leaves(case$leaves), case$want, label = case$name)
    storage.mode(case$leaves) <- "integer"
    expect_membership_parts(native_leaf_membership(case$leaves), case$leaves)
  }
})

test_that("arguments that are not matrices or not numbers are refused", {
  for (f in list(native_global_leaves, native_leaf_membership)) {
    expect_error(f(1:3), "Not a matrix.", fixed = TRUE, class = "Rcpp::not_a_matrix")
    expect_error(f(matrix("a")), "[type=character; target=integer]", fixed = TRUE,
                 class = "Rcpp::not_compatible")
  }
  # the R functions refuse them before the routines see them
  for (f in list(global_leaves, leaf_membership)) {
    expect_error(f(1:3), "`leaves` must be an integer matrix", class = "kelpieWeights_error")
    expect_error(f(matrix("a")), "not a character matrix", class = "kelpieWeights_error")
  }
})

test_that("random leaf matrices match the oracles through both numbering paths", {
  set.seed(20261216)
  big <- .Machine$integer.max
  # Node numbers 1..m give a dense id range: the direct table. Ids spread over
  # the whole integer range, or an NA (the smallest integer) beside small ids,
  # give a range far beyond the column length: the hash table, which must
  # also grow past its first size for the 3000-distinct-id columns.
  shapes <- list(
    list(n = 50, T = 7, pool = 1:30),
    list(n = 400, T = 5, pool = 1:1000, k = 40),
    list(n = 60, T = 6, pool = c(-big:(-big + 20L), (big - 20L):big)),
    list(n = 200, T = 4, pool = c(NA, 1:10)),
    list(n = 3000, T = 3, pool = sample.int(big, 10000)),
    list(n = 1, T = 9, pool = c(NA, -5:5))
  )
  for (s in shapes) {
    leaves <- random_leaves(s$n, s$T, s$pool, if (is.null(s$k)) s$n else s$k)
    expect_identical(native_global_leaves(leaves), ref_global_leaves(leaves))
    expect_membership_parts(native_leaf_membership(leaves), leaves)
  }
  # Columns alternating between the two paths, with shifted ranges, so that
  # entries left in a table by earlier columns are met again.
  mixed <- cbind(random_leaves(500, 2, 1:50), random_leaves(500, 1, sample.int(big, 600)),
                 random_leaves(500, 2, 1001:1040), random_leaves(500, 1, 1:50))
  expect_identical(native_global_leaves(mixed), ref_global_leaves(mixed))
  expect_membership_parts(native_leaf_membership(mixed), mixed)
})

test_that("the leaf matrix of a ranger forest gives a valid membership matrix", {
  skip_if_not_installed("ranger")
  set.seed(3)
  rf <- ranger::ranger(Sepal.Length ~ ., data = iris[, 1:4], num.trees = 20, num.threads = 1)
  X <- as.matrix(iris[, rf$forest$independent.variable.names])
  leaves <- leaf_nodes(as_leaf_forest(rf), X)

  expect_identical(global_leaves(leaves), ref_global_leaves(leaves))
  expect_membership_parts(native_leaf_membership(leaves), leaves)
  Z <- leaf_membership(leaves)
  expect_s4_class(Z, "dgCMatrix")
  expect_true(validObject(Z))
  expect_identical(Z, ref_membership(leaves))
  expect_equal(Matrix::diag(Matrix::tcrossprod(Z)), rep(20, nrow(X)))
})

test_that("more non-zeros than 32-bit counts allow are refused before any element is read", {
  # A real matrix with more than 2^31 - 1 elements takes 8 GB; a tiny vector
  # whose serialized dim claims 65536 x 32768 reaches the routine the same way,
  # and reading any element past the 15 it holds would crash. The other two
  # limits (L + 1 and, for the renumbering, L) need that many elements for real
  # and are not tested.
  raw_obj <- serialize(matrix(0L, 3, 5), NULL, xdr = TRUE)
  dims <- as.raw(c(0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5))
  at <- which(vapply(seq_len(length(raw_obj) - 11L), function(k) {
    identical(raw_obj[k:(k + 11L)], dims)
  }, logical(1)))
  expect_length(at, 1)
  raw_obj[at + 4:11] <- as.raw(c(0, 1, 0, 0, 0, 0, 0x80, 0))
  huge <- unserialize(raw_obj)
  expect_identical(attr(huge, "dim"), c(65536L, 32768L))
  expect_error(native_leaf_membership(huge), "65536 x 32768 = 2147483648 elements", class = "std::invalid_argument")
})
