# A kernel kept compact: Z as its structure with values made on request, in-bag counts sparse where most are 0, and answers as from the whole matrices.

# A ranger forest grown on small samples (a tenth of the rows, drawn without
# replacement), whose in-bag counts are mostly 0.
small_sample_case <- function(n = 300L, trees = 12L, seed = 3L) {
  set.seed(seed)
  X <- data.frame(a = rnorm(n), b = runif(n), c = sample(1:5, n, replace = TRUE))
  y <- X$a + 2 * X$b + rnorm(n, sd = 0.3)
  fit <- ranger::ranger(x = X, y = y, num.trees = trees, sample.fraction = 0.1, replace = FALSE,
                        min.node.size = 3, keep.inbag = TRUE, seed = seed, num.threads = 1)
  list(fit = fit, X = X, y = y, Xnew = X[1:25, ] + 0.01)
}

# The kernel with its in-bag counts kept as a dense matrix of bytes.
with_dense_counts <- function(k) {
  ns <- asNamespace("kelpieWeights")
  ns$new_forest_kernel(replace(ns$kernel_parts(k), "inbag", list(ns$narrow_counts(k$inbag))))
}

test_that("Z built on request is the matrix the mapping of the training rows gives, for every weighting", {
  d <- small_kernel_case(40, 5, 6)
  rownames(d$X) <- sprintf("r%02d", seq_len(nrow(d$X)))
  leaves <- ref_leaf_nodes(d$forest, d$X)
  for (weighting in c("count", "mean", "forest")) {
    for (trees in list(NULL, c(5L, 2L))) {
      k <- forest_kernel(d$forest, d$X, weighting = weighting, trees = trees, threads = 2)
      info <- paste(weighting, length(trees))
      Z <- k$Z
      expect_s4_class(Z, "dgCMatrix")
      expect_identical(Z, drop_attrs(leaf_membership(k, d$X, threads = 1)), info = info)
      expect_identical(k[["Z"]], Z, info = info)
      expect_identical(rownames(Z), rownames(d$X), info = info)
      # the structure the package reads is Z's, without its values
      expect_identical(kernel_rows(k), Z@i, info = info)
      expect_identical(kernel_starts(k), Z@p, info = info)
      # plain R: one column per distinct leaf of each tree, values by weighting
      used <- if (is.null(trees)) seq_len(ncol(leaves)) else trees
      ref <- ref_membership(leaves[, used, drop = FALSE])
      total <- ncol(leaves)
      size <- diff(ref@p)
      ref@x <- switch(weighting, count = rep(1, length(ref@i)),
                      mean = rep(1 / sqrt(total), length(ref@i)),
                      forest = rep(1 / sqrt(total * size), size))
      Z@Dimnames <- list(NULL, NULL)
      expect_equal(Z, ref, tolerance = 1e-15, info = info)
    }
  }
  # a kernel keeps no values, and no dgCMatrix
  k <- forest_kernel(d$forest, d$X, threads = 1)
  held <- ls(.subset2(k, 1L))
  expect_false("Z" %in% held)
  expect_false(any(vapply(mget(held, .subset2(k, 1L)), is.double, logical(1)) &
                 lengths(mget(held, .subset2(k, 1L))) >= length(kernel_rows(k))))
})

test_that("solves, folds and the Gram operator read a kernel's parts as they read Z", {
  d <- small_kernel_case(60, 5, 8)
  set.seed(2)
  B <- matrix(rnorm(120), 60, 2)
  for (weighting in c("count", "mean", "forest")) {
    k <- forest_kernel(d$forest, d$X, weighting = weighting, threads = 1)
    Z <- k$Z
    for (threads in 1:2) {
      expect_identical(kernel_solve(k, B, lambda = c(0.3, 2), threads = threads),
                       kernel_solve(Z, B, lambda = c(0.3, 2), threads = threads),
                       info = weighting)
    }
    # a fold's rows, read in place, solve as the fold's own matrix
    # the default grid's scale: the bits of the mean over every squared entry
    expect_identical(mean_square_entry(k), mean(Z@x^2), info = weighting)
    keep <- rep(c(TRUE, FALSE, TRUE), 20)
    expect_identical(as.vector(solve_rows(k, keep, B[keep, ], lambda = 1, threads = 1)$x),
                     as.vector(kernel_solve(Z[keep, ], B[keep, ], lambda = 1, threads = 1)),
                     info = weighting)
    S <- matrix(rnorm(2 * sum(keep)), sum(keep))
    held <- !keep
    expect_identical(
      native_call("fold_predict", list(kernel_handle(k), keep, S, held, NULL)),
      as.matrix(Z[held, ] %*% Matrix::crossprod(Z[keep, ], S)), info = weighting)
  }
  # the embedding reads the pattern of the kernel's structure
  skip_if_not_installed("RSpectra")
  k <- forest_kernel(d$forest, d$X, threads = 1)
  emb <- forest_embedding(k, k = 2, threads = 1)
  P <- as.matrix(Matrix::tcrossprod(methods::as(k$Z, "nMatrix") * 1)) / k$n_trees
  J <- diag(60) - 1 / 60
  expect_equal(emb$eigenvalues, eigen(J %*% P %*% J, symmetric = TRUE)$values[1:2], tolerance = 1e-8)
})

test_that("sparse and dense in-bag counts give the same counts and the same answers", {
  skip_if_not_installed("ranger")
  sc <- small_sample_case()
  k <- forest_kernel(sc$fit, sc$X, threads = 2)
  counts <- do.call(cbind, lapply(sc$fit$inbag.counts, as.integer))
  expect_s3_class(kernel_inbag(k), "sparse_counts")
  expect_identical(k$inbag, counts)
  expect_identical(k[["inbag"]], counts)
  expect_identical(kernel_inbag_rows(k, c(3L, 1L, 300L)), counts[c(3L, 1L, 300L), ])
  # compacted tree by tree from the fit, as from the matrix
  expect_identical(kernel_inbag(k), compact_counts(counts))
  for (counts_of in list(function(m) m, function(m) m * 300L, function(m) m * 0L,
                         function(m) m[0L, , drop = FALSE], function(m) 1L - (m > 0L))) {
    m <- counts_of(counts)
    expect_identical(compact_tree_counts(lapply(seq_len(ncol(m)), function(t) m[, t])),
                     compact_counts(m))
  }
  expect_error(compact_tree_counts(list(c(1, 0.5), c(0, 1))), class = "kelpieWeights_error")
  dense <- with_dense_counts(k)
  expect_true(is.raw(kernel_inbag(dense)))
  expect_lt(kernel_memory(k)[["inbag"]], kernel_memory(dense)[["inbag"]])

  same <- function(expr) {
    e <- substitute(expr)
    env <- parent.frame()
    f <- function(kernel) eval(e, list(kernel = kernel), env)
    expect_identical(f(k), f(dense), label = deparse(e)[[1L]])
  }
  same(forest_weights(kernel, threads = 2))
  same(forest_weights(kernel, sc$Xnew, threads = 1))
  same(forest_predict(kernel, sc$y, threads = 2))
  same(forest_quantiles(kernel, sc$y, threads = 1))
  same(forest_cdf(kernel, sc$y, at = c(0, 1, 2), threads = 1))
  same(forest_error(kernel, sc$y, sc$Xnew, threads = 1))
  same(forest_proximity(kernel, type = "oob", threads = 2))
  same(forest_proximity(kernel, type = "rfgap", threads = 1))
  same(forest_outlier(kernel, type = "oob", threads = 1))
  same({set.seed(1); kernel_ridge(kernel, sc$y, threads = 1)[c("s", "cv", "fitted", "leaf_coef")]})
  # the out-of-bag weights are the plain-R ones
  leaves <- leaf_nodes(sc$fit, sc$X, threads = 1)
  expect_equal(as.matrix(drop_attrs(forest_weights(k, threads = 1))),
               drop_attrs(ref_forest_weights(leaves, leaves, counts, oob = TRUE)),
               tolerance = 1e-14, ignore_attr = TRUE)

  # the counts given for every tree, cut to a shard's trees, and back
  shard <- forest_kernel(sc$fit, sc$X, trees = c(9L, 4L), inbag = counts, threads = 1)
  expect_identical(shard$inbag, counts[, c(9L, 4L)])
  # rows in another order break the drawn rows' test in the sparse form too
  expect_error(forest_kernel(sc$fit, sc$X[c(2:300, 1L), ], threads = 1),
               class = "kelpieWeights_error_training_rows")
  # bootstrap counts, most of them nonzero, stay a matrix of bytes
  skip_if_not_installed("ranger")
  rc <- ranger_case()
  expect_true(is.raw(kernel_inbag(forest_kernel(rc$fit, rc$train, threads = 1))))
})

test_that("counts up to a byte's largest are kept in bytes, by the native compaction and by R", {
  top <- codes$byte_count_max
  expect_identical(top, 255L)
  for (largest in c(top, top + 1L)) {
    byte <- largest <= top
    dense <- matrix(c(largest, 1L, 2L, 1L), 2)  # no zero: the matrix is kept, narrowed by R
    sparse <- matrix(c(largest, rep(0L, 39)), 20)  # mostly zeros: the native sparse form
    info <- sprintf("largest count %d", largest)
    expect_identical(is.raw(compact_counts(dense)), byte, info = info)
    expect_identical(is.raw(compact_tree_counts(list(dense[, 1], dense[, 2]))), byte, info = info)
    expect_identical(is.raw(compact_counts(sparse)$counts), byte, info = info)
    expect_identical(counts_matrix(compact_counts(sparse)), sparse, info = info)
  }
})

test_that("a kernel's memory is that of its compact parts", {
  skip_if_not_installed("ranger")
  sc <- small_sample_case(n = 2000L, trees = 10L)
  k <- forest_kernel(sc$fit, sc$X, threads = 2)
  mem <- kernel_memory(k)
  n <- kernel_n_rows(k)
  size <- function(x) as.numeric(utils::object.size(x))
  expect_equal(mem[["Z"]], size(kernel_rows(k)) + size(kernel_starts(k)) + size(NULL) + size(n))
  expect_equal(mem[["inbag"]], size(kernel_inbag(k)))
  # 4 bytes per row and tree of row indices, a few more for the leaves,
  # tables and the counts of a tenth of the rows, against 12 for a whole Z
  per_cell <- (mem[["Z"]] + mem[["inbag"]]) / (n * k$n_trees)
  expect_lt(per_cell, 5)
  expect_gt(size(k$Z) / (n * k$n_trees), 11.9)
  expect_match(format(k), sprintf("%.1f bytes per row and tree", sum(mem) / (n * k$n_trees)),
               all = FALSE, fixed = TRUE)
  expect_identical(summary(k)$memory, mem)
})

test_that("the build writes Z's rows over a leaf matrix only when it is given up", {
  p <- 3L
  fun <- r_tree_leaf_fun(4, 3, p)
  X <- r_tree_X(30, p)
  M <- fun(X)
  before <- M + 0L
  # a source's leaves given by the user stay theirs
  k <- forest_kernel(tree_leaves(fun, leaves = M), X, threads = 1)
  expect_identical(M, before)
  expect_identical(k$Z, forest_kernel(tree_leaves(fun), X, threads = 1)$Z)
  # the source's leaf ids as node numbers from 1
  L <- apply(M, 2L, function(v) match(v, unique(v)))
  kept <- L + 0L
  nodes <- apply(L, 2L, max)
  parts <- native_call("forest_kernel", list(L, nodes, 1L, FALSE))
  expect_identical(L, kept)
  expect_identical(parts$i, kernel_rows(k))
  expect_null(parts$x)
  parts <- native_call("forest_kernel", list(L, nodes, 2L, TRUE))
  expect_identical(L, kernel_rows(k))
  expect_identical(parts, native_call("forest_kernel", list(kept, nodes, 1L, FALSE)))
})

test_that("altered or truncated compact parts are refused", {
  skip_if_not_installed("ranger")
  sc <- small_sample_case()
  k <- forest_kernel(sc$fit, sc$X, threads = 1)
  ns <- asNamespace("kelpieWeights")
  parts <- as.list(.subset2(k, 1L))
  rebuilt <- function(...) ns$new_forest_kernel(utils::modifyList(parts, list(...)))
  ib <- kernel_inbag(k)
  alter <- list(
    rows_truncated = rebuilt(rows = parts$rows[-1L]),
    rows_double = rebuilt(rows = as.double(parts$rows)),
    starts_truncated = rebuilt(starts = parts$starts[-2L]),
    starts_shifted = rebuilt(starts = parts$starts + 1L),
    n_rows = rebuilt(n_rows = parts$n_rows + 1L),
    n_rows_double = rebuilt(n_rows = as.double(parts$n_rows)),
    row_names = rebuilt(row_names = c("a", "b")),
    inbag_rows_truncated = rebuilt(inbag = `[[<-`(ib, "rows", ib$rows[-1L])),
    inbag_start_truncated = rebuilt(inbag = `[[<-`(ib, "start", ib$start[-1L])),
    inbag_other_rows = rebuilt(inbag = `[[<-`(ib, "n", ib$n - 1L)),
    inbag_counts_double = rebuilt(inbag = `[[<-`(ib, "counts", as.double(ib$counts))),
    inbag_dense_short = rebuilt(inbag = k$inbag[-1L, ])
  )
  for (name in names(alter)) {
    for (call in list(quote(forest_weights(bad, threads = 1)), quote(kernel_solve(bad, sc$y)),
                      quote(print(bad)), quote(bad$Z))) {
      bad <- alter[[name]]
      cnd <- tryCatch(eval(call), error = identity)
      expect_s3_class(cnd, "kelpieWeights_bad_kernel")
      expect_true(cnd$arg %in% c("kernel", "x", "Z"), label = paste(name, deparse(call)))
    }
  }
  # contents the native code alone reads: refused there
  native <- list(
    rows_out_of_range = rebuilt(rows = replace(parts$rows, 5L, 10000L)),
    starts_decreasing = rebuilt(starts = replace(parts$starts, 2:3, parts$starts[3:2])),
    inbag_rows_unsorted = rebuilt(inbag = `[[<-`(ib, "rows", rev(ib$rows))),
    inbag_zero_count = rebuilt(inbag = `[[<-`(ib, "counts", replace(ib$counts, 1L, as.raw(0))))
  )
  # the solver, the Gram operator and the ridge fit read Z's rows as they
  # go: a row out of range is met there, not by a pass of its own
  for (name in names(native)) {
    for (call in list(quote(forest_weights(bad, threads = 1)), quote(kernel_solve(bad, sc$y)),
                      quote(kernel_ridge(bad, sc$y, lambda = c(0.1, 1), threads = 1)),
                      quote(forest_embedding(bad, threads = 1)))) {
      if (identical(call[[1]], quote(forest_embedding)) && !requireNamespace("RSpectra", quietly = TRUE)) next
      bad <- native[[name]]
      cnd <- tryCatch(eval(call), error = identity)
      expect_s3_class(cnd, "error")
      expect_match(conditionMessage(cnd), "altered", label = paste(name, deparse(call)))
    }
  }
})

test_that("a kernel saved and read back solves, fits and embeds as before", {
  skip_if_not_installed("ranger")
  sc <- small_sample_case()
  k <- forest_kernel(sc$fit, sc$X, weighting = "forest", threads = 1)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(k, file)
  back <- readRDS(file)
  fit <- function(kernel) {
    set.seed(1)
    kernel_ridge(kernel, sc$y, lambda = c(0.1, 1), threads = 2)[c("s", "cv", "fitted", "leaf_coef")]
  }
  expect_identical(fit(back), fit(k))
  expect_identical(kernel_solve(back, sc$y, lambda = 0.5, threads = 1),
                   kernel_solve(k, sc$y, lambda = 0.5, threads = 1))
  skip_if_not_installed("RSpectra")
  expect_identical(forest_embedding(back, k = 2, threads = 1), forest_embedding(k, k = 2, threads = 1))
})
