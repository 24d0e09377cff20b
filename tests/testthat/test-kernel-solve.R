# Kernel solve: stops and their iteration counts, the matrix view's checks, argument conversion, agreement with dense solves.

test_that("worked cases stop where and with what they should", {
  one <- function(v) dgc(1, 1, 1, 1, v)
  eye2 <- dgc(2, 2, 1:2, 1:2)
  case <- function(name, Z, b, tol, max_iter, lambda, s, iters) {
    list(name = name, Z = Z, b = b, tol = tol, max_iter = max_iter, lambda = lambda, s = s,
         iters = iters)
  }
  cases <- list(
    case("no iteration", one(1), 2, 1e-8, 0L, 0, 0, 0L),
    case("negative cap", eye2, c(1, 2), 1e-8, -3L, 1, c(0, 0), 0L),
    case("b zero: breakdown", eye2, c(0, 0), 1e-8, 10L, 1, c(0, 0), 1L),
    case("no rows", dgc(0, 0), numeric(0), 1e-8, 10L, 1, numeric(0), 1L),
    case("no rows, no iteration", dgc(0, 0), numeric(0), 1e-8, 0L, 1, numeric(0), 0L),
    case("no columns, no shift", dgc(2, 0), c(1, 1), 1e-8, 10L, 0, c(0, 0), 1L),
    case("no columns, shift", dgc(2, 0), c(1, 1), 1e-8, 10L, 2, c(0.5, 0.5), 1L),
    case("stored value used", one(2), 4, 1e-12, 10L, 0, 1, 1L),
    case("converged", one(1), 2, 1e-10, 10L, 0, 2, 1L),
    case("strict test: zero residual fails < 0", one(1), 2, 0, 10L, 0, 2, 2L),
    case("cap", one(1), 2, 0, 1L, 0, 2, 1L),
    case("negative tol never converges", one(1), 2, -1, 10L, 0, 2, 2L),
    case("NaN tol never converges", one(1), 2, NaN, 10L, 0, 2, 2L),
    case("negative shift: breakdown", one(1), 1, 1e-8, 10L, -2, 0, 1L),
    case("-0 skips the shift", dgc(2, 0), c(1, 1), 1e-8, 10L, -0, c(0, 0), 1L),
    case("NaN in b runs to the cap", eye2, c(1, NaN), 1e-8, 7L, 1, c(NaN, NaN), 7L),
    case("NaN shift runs to the cap", one(1), 1, 1e-8, 3L, NaN, NaN, 3L)
  )
  for (cs in cases) {
    res <- native_cg_solve(cs$Z, cs$b, cs$tol, cs$max_iter, cs$lambda)
    expect_identical(res, structure(cs$s, iters = cs$iters), label = cs$name)
  }
})

test_that("the one-pass operator gives the two-pass iteration bit for bit", {
  set.seed(11)
  unit <- ref_membership(random_leaves(40, 8, seq_len(6)))
  weighted <- unit
  weighted@x <- runif(length(weighted@x), 0.5, 2)
  b <- rnorm(40)
  for (Z in list(unit, weighted)) {
    for (lambda in c(0, 0.7)) {
      expect_identical(native_cg_solve(Z, b, 1e-9, 25L, lambda), cg_two_pass(Z, b, 1e-9, 25L, lambda))
    }
  }
})

test_that("long, empty and window-filling columns keep the two-pass result bit for bit", {
  # Columns are summed in runs of up to 16384 entries: a column longer than
  # that, one that fills a run exactly, runs that end between short columns
  # and empty columns anywhere must all give the stored-order product.
  set.seed(12)
  n <- 17000L
  sizes <- c(16385L, 0L, 16384L, sample(0:6, 3000, replace = TRUE), 16384L, 1L,
             sample(0:3, 500, replace = TRUE), 0L, 0L)
  i <- unlist(lapply(sizes, function(k) sort(sample.int(n, k))))
  j <- rep(seq_along(sizes), sizes)
  unit <- dgc(n, length(sizes), i, j)
  weighted <- dgc(n, length(sizes), i, j, runif(length(i), 0.5, 2))
  b <- rnorm(n)
  for (Z in list(unit, weighted)) {
    expect_identical(native_cg_solve(Z, b, 0, 3L, 0.5), cg_two_pass(Z, b, 0, 3L, 0.5))
  }
})

test_that("solutions agree with dense solves on random and real forests", {
  set.seed(3)
  X <- as.matrix(mtcars[, -1])
  fit <- ranger::ranger(x = X, y = mtcars$mpg, num.trees = 40, seed = 5, num.threads = 1)
  forests <- list(
    random = ref_membership(random_leaves(60, 25, seq_len(7))),
    ranger = ref_membership(leaf_nodes(as_leaf_forest(fit), X))
  )
  for (name in names(forests)) {
    Z <- forests[[name]]
    b <- rnorm(nrow(Z))
    for (lambda in c(0.5, 4)) {
      s <- native_cg_solve(Z, b, 1e-10, 1000L, lambda)
      dense <- solve(tcrossprod(as.matrix(Z)) + lambda * diag(nrow(Z)), b)
      expect_equal(as.vector(s), dense, tolerance = 1e-8, label = paste(name, lambda))
    }
  }
  s <- kernel_solve(forests$ranger, b <- mtcars$mpg, lambda = 2)
  old <- native_cg_solve(forests$ranger, b, 1e-8 * sqrt(sum(b^2)), 1000L, 2)
  expect_identical(as.vector(s), as.vector(old))
  expect_identical(attr(s, "iters"), attr(old, "iters"))
})

test_that("classes: dgCMatrix and its subclasses only, slots read in order", {
  env <- new.env()
  methods::setClass("leafZ", contains = "dgCMatrix", where = env)
  methods::setClass("fourSlots", where = env, representation(
    Dim = "integer", i = "integer", p = "integer", x = "numeric"))
  methods::setClass("noP", where = env, representation(
    Dim = "integer", i = "integer", x = "numeric"))
  methods::setClass("charDim", where = env, representation(
    Dim = "character", i = "integer", p = "integer", x = "numeric"))
  methods::setClass("unrelated", where = env, representation(y = "numeric"))
  Z <- dgc(2, 2, c(1, 2, 1), c(1, 1, 2), c(1, 2, 3))
  expect_identical(native_cg_solve(methods::new("leafZ", Z), c(1, 2), 1e-10, 10L, 1),
                   native_cg_solve(Z, c(1, 2), 1e-10, 10L, 1))
  invalid <- c("std::invalid_argument", "C++Error", "error", "condition")
  case <- function(Z, message, class) list(Z = Z, message = message, class = class)
  cases <- list(
    case(methods::new("fourSlots", Dim = c(1L, 1L), i = 0L, p = c(0L, 1L), x = 1),
         "Need S4 class dgCMatrix for a mapped sparse matrix", invalid),
    case(methods::new("noP", Dim = c(1L, 1L), i = 0L, x = 1), "No such slot: p.",
         c("Rcpp::no_such_slot", "C++Error", "error", "condition")),
    case(methods::new("unrelated"), "No such slot: Dim.", NULL),
    case(methods::new("charDim", Dim = c("a", "b")),
         "Not compatible with requested type: [type=character; target=integer].", NULL),
    case(diag(1), "Not an S4 object.", NULL)
  )
  for (cs in cases) {
    err <- expect_error(native_cg_solve(cs$Z, 1, 1e-8, 10L, 1), cs$message, fixed = TRUE)
    if (!is.null(cs$class)) expect_identical(class(err), cs$class)
  }
})

test_that("the block routine takes exactly dgCMatrix or ngCMatrix, tested before any slot is read", {
  env <- new.env()
  methods::setClass("leafZ3", contains = "dgCMatrix", where = env)
  methods::setClass("noSlots", where = env, representation(y = "numeric"))
  Z <- dgc(2, 2, c(1, 2, 1), c(1, 1, 2))
  B <- matrix(c(1, 2))
  expect_identical(native_kernel_solve(methods::as(Z, "nMatrix"), B, 1, 1e-10, 10L),
                   native_kernel_solve(Z, B, 1, 1e-10, 10L))
  # a triplet matrix has no slot p, and noSlots no slot at all: read first,
  # they would raise "No such slot" instead
  refused <- list(subclass = methods::new("leafZ3", Z), triplet = methods::as(Z, "TsparseMatrix"),
                  no_slots = methods::new("noSlots"), dense = diag(2))
  for (name in names(refused)) {
    err <- expect_error(native_kernel_solve(refused[[name]], B, 1, 1e-10, 10L),
                        "Z must be a dgCMatrix or an ngCMatrix.", fixed = TRUE, label = name)
    expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"))
  }
})

test_that("a malformed matrix or b is refused before the first iteration", {
  Z <- dgc(2, 2, c(1, 2, 1), c(1, 1, 2))
  with_slot <- function(name, value) {
    methods::slot(Z, name, check = FALSE) <- value
    Z
  }
  # the bounds warning is the one the reads of a short slot raise, if any
  case <- function(Z, b, message, warning = NULL) {
    list(Z = Z, b = b, message = message, warning = warning)
  }
  cases <- list(
    case(with_slot("Dim", 2L), c(1, 2), "Slot Dim of Z must hold 2 entries",
         "subscript out of bounds (index 1 >= vector size 1)"),
    case(with_slot("Dim", c(-1L, 2L)), c(1, 2), "Dimensions of Z must be counts, not -1 x 2."),
    case(with_slot("Dim", c(2L, NA)), c(1, 2), "Dimensions of Z must be counts, not 2 x NA."),
    case(with_slot("p", c(0L, 2L)), c(1, 2), "Slot p of Z must hold ncol + 1 = 3 entries, not 2.",
         "subscript out of bounds (index 2 >= vector size 2)"),
    case(with_slot("p", c(1L, 2L, 3L)), c(1, 2), "Slot p of Z must start at 0, not 1."),
    case(with_slot("p", c(0L, 3L, 2L)), c(1, 2), "p[2] = 2 follows p[1] = 3."),
    case(with_slot("p", c(0L, 2L, 9L)), c(1, 2), "Slot p of Z ends at 9, past the 3 entries"),
    case(with_slot("x", c(1, 1)), c(1, 2), "past the 3 entries of slot i or the 2 of slot x."),
    case(with_slot("i", c(0L, 2L, 0L)), c(1, 2), "Row index 2 at entry 1 of slot i of Z lies outside the 2 rows"),
    case(with_slot("i", c(0L, -1L, 0L)), c(1, 2), "Row index -1 at entry 1"),
    case(with_slot("i", c(0L, NA, 0L)), c(1, 2), "Row index NA at entry 1"),
    case(Z, c(1, 2, 3), "Length of b (3) differs from the number of rows of Z (2).")
  )
  for (cs in cases) {
    call <- function() native_cg_solve(cs$Z, cs$b, 1e-8, 10L, 1)
    if (!is.null(cs$warning)) {
      err <- expect_error(expect_warning(call(), cs$warning, fixed = TRUE), cs$message, fixed = TRUE)
    } else {
      err <- expect_error(call(), cs$message, fixed = TRUE)
    }
    expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"))
  }
})

test_that("arguments are converted as for every routine, lambda first and Z last", {
  Z <- dgc(1, 1, 1, 1)
  case <- function(args, message) list(args = args, message = message)
  cases <- list(
    case(list(Z, 1, numeric(0), 5L, 1), "Expecting a single value: [extent=0]."),
    case(list(Z, 1, c(1, 2), 5L, 1), "Expecting a single value: [extent=2]."),
    case(list(Z, 1, "a", 5L, 1), "Not compatible with requested type: [type=character; target=double]."),
    case(list(diag(1), 1, 1e-8, 5L, "a"), "Not compatible with requested type: [type=character; target=double]."),
    case(list(diag(1), "b", 1e-8, 5L, 1), "Not compatible with requested type: [type=character; target=double]."),
    case(list(diag(1), 1, 1e-8, 5L, 1), "Not an S4 object.")
  )
  for (cs in cases) expect_error(do.call(native_cg_solve, cs$args), cs$message, fixed = TRUE)
  expect_identical(attr(native_cg_solve(Z, NaN, 1e-8, 50.9, 1), "iters"), 50L)
  expect_identical(native_cg_solve(Z, 3, 1e-8, 5L, TRUE), native_cg_solve(Z, 3, 1e-8, 5L, 1))
  expect_identical(native_cg_solve(Z, 3L, 0L, 5L, 1), native_cg_solve(Z, 3, 0, 5L, 1))
})

# Matrices for the block and multi-shift routine: a membership matrix (every
# row one entry per tree), weighted values, rows missing from some trees
# (spare positions of the row layout), and a matrix with no tree structure,
# which runs the serial column operator.
solver_matrices <- function() {
  set.seed(21)
  unit <- ref_membership(random_leaves(40, 8, seq_len(6)))
  weighted <- unit
  weighted@x <- runif(length(weighted@x), 0.5, 2)
  holes <- unit
  holes@x[sample(length(holes@x), 60)] <- 0
  holes <- Matrix::drop0(holes)
  scattered <- dgc(40, 60, unlist(lapply(1:60, function(j) sort(sample(40, 12)))), rep(1:60, each = 12),
                   runif(720))
  list(unit = unit, weighted = weighted, holes = holes, scattered = scattered)
}

test_that("one b and one lambda give the one-vector solver's result bit for bit, at any thread count", {
  b <- rnorm(40)
  for (name in names(mats <- solver_matrices())) {
    Z <- mats[[name]]
    for (lambda in c(0, 0.7)) {
      old <- cg_two_pass(Z, b, 1e-9, 25L, lambda)
      for (threads in c(1L, 2L, 7L)) {
        new <- native_kernel_solve(Z, matrix(b), lambda, 1e-9, 25L, threads)
        label <- sprintf("%s, lambda %g, %d threads", name, lambda, threads)
        expect_identical(as.vector(new$x), as.vector(old), label = label)
        expect_identical(new$iters[1, 1], attr(old, "iters"), label = label)
      }
    }
    s <- kernel_solve(Z, b, lambda = 0.7, threads = 2)
    old <- native_cg_solve(Z, b, 1e-8 * sqrt(sum(b^2)), 1000L, 0.7)
    expect_identical(as.vector(s), as.vector(old), label = name)
    expect_identical(attributes(s)[c("iters", "converged")], list(iters = attr(old, "iters"), converged = TRUE))
    expect_equal(attr(s, "residual"), true_residual(Z, b, 0.7, s), tolerance = 1e-6, label = name)
  }
})

# Groups of the given widths over 40 rows; group g holds every row but row
# g + 1 (whose sum then comes from the group's spare position), and its
# columns past its last row are empty. The widths decide how wide the row
# layout's positions are (a group of 65,535 columns is the widest whose spare
# position fits two bytes) and, past 2^18 column sums in all, that the
# operator forms them in several rounds.
wide_groups <- function(widths, weighted = FALSE) {
  starts <- cumsum(c(0, widths))
  rows <- lapply(seq_along(widths), function(g) setdiff(1:40, g + 1))
  cols <- unlist(lapply(seq_along(widths), function(g) starts[g] + floor((0:38) * widths[g] / 39) + 1))
  x <- if (weighted) runif(length(cols), 0.5, 2) else rep(1, length(cols))
  dgc(40, sum(widths), unlist(rows), cols, x)
}

test_that("very wide groups keep the one-vector solver's result bit for bit", {
  set.seed(8)
  cases <- list(
    two_byte = wide_groups(c(65535, 300, 20)),
    four_byte = wide_groups(c(65536, 40)),
    rounds_weighted = wide_groups(c(100000, 200000, 50, 100000), weighted = TRUE)
  )
  b <- rnorm(40)
  for (name in names(cases)) {
    Z <- cases[[name]]
    old <- native_cg_solve(Z, b, 1e-9, 60L, 0.5)
    for (threads in c(1L, 2L, 7L)) {
      new <- native_kernel_solve(Z, matrix(b), 0.5, 1e-9, 60L, threads)
      expect_identical(as.vector(new$x), as.vector(old), label = sprintf("%s, %d threads", name, threads))
      expect_identical(new$iters[1, 1], attr(old, "iters"), label = name)
    }
    dense <- solve(as.matrix(Matrix::tcrossprod(Z)) + 0.5 * diag(40), b)
    expect_equal(as.vector(old), dense, tolerance = 1e-8, label = name)
  }
})

test_that("blocks of 1, 3, 5 and 9 columns give each column's one-vector result, in row chunks and sub-blocks", {
  # A block's product walks the rows in chunks (256 rows for 8 columns, 682
  # for 3), so a few thousand rows end chunks inside the matrix; a block
  # whose sums in the widest group would pass 2^18 doubles goes through the
  # product in sub-blocks, of four columns for 65,536 columns (spare included)
  # and of one for 200,001. On the forests, columns that converge first
  # leave the block, so the widths in between are met too.
  set.seed(31)
  chunked <- ref_membership(random_leaves(3001, 6, seq_len(400)))
  chunked_weighted <- chunked
  chunked_weighted@x <- runif(length(chunked@x), 0.5, 2)
  cases <- list(chunked = chunked, chunked_weighted = chunked_weighted,
                sub_blocks_of_4 = wide_groups(c(65535, 300, 20)),
                sub_blocks_of_1 = wide_groups(c(100000, 200000, 50, 100000), weighted = TRUE))
  for (name in names(cases)) {
    Z <- cases[[name]]
    B <- matrix(rnorm(nrow(Z) * 9), ncol = 9)
    tol <- 1e-9 * sqrt(colSums(B^2))
    for (k in c(1L, 3L, 5L, 9L)) {
      block <- native_kernel_solve(Z, B[, seq_len(k), drop = FALSE], 0.5, tol[seq_len(k)], 200L, 1L)
      expect_identical(native_kernel_solve(Z, B[, seq_len(k), drop = FALSE], 0.5, tol[seq_len(k)], 200L, 2L),
                       block, label = sprintf("%s, %d columns, 2 threads", name, k))
      for (c in seq_len(k)) {
        label <- sprintf("%s, column %d of %d", name, c, k)
        single <- native_cg_solve(Z, B[, c], tol[c], 200L, 0.5)
        expect_identical(block$x[, c, 1], as.vector(single), label = label)
        expect_identical(block$iters[c, 1], attr(single, "iters"), label = label)
      }
    }
    expect_true(all(block$converged), label = name)
    if (startsWith(name, "chunked")) expect_gt(length(unique(block$iters[, 1])), 1, label = name)
  }
})

test_that("block and multi-shift solves agree with separate solves on random and ranger forests", {
  forests <- c(solver_forests(), solver_matrices()[c("holes", "scattered")])
  lambdas <- c(0.3, 1, 3.5, 20, 200)
  for (name in names(forests)) {
    Z <- forests[[name]]
    n <- nrow(Z)
    B <- cbind(rnorm(n), 100 * rnorm(n), rep(1, n))
    tol <- 1e-10 * sqrt(colSums(B^2))
    res <- native_kernel_solve(Z, B, lambdas, tol, 2000L, 2L)
    expect_true(all(res$converged), label = name)
    for (c in seq_len(ncol(B))) {
      # Each column of a block is the solve of that column alone, bit for bit.
      alone <- native_kernel_solve(Z, B[, c, drop = FALSE], lambdas, tol[c], 2000L, 1L)
      expect_identical(alone$x[, 1, ], res$x[, c, ], label = paste(name, c))
      expect_identical(alone$iters[1, ], res$iters[c, ], label = paste(name, c))
      for (i in seq_along(lambdas)) {
        label <- sprintf("%s, column %d, lambda %g", name, c, lambdas[i])
        single <- native_cg_solve(Z, B[, c], tol[c], 2000L, lambdas[i])
        if (i == 1) expect_identical(res$x[, c, i], as.vector(single), label = label)
        expect_equal(res$x[, c, i], as.vector(single), tolerance = 1e-8, label = label)
        expect_equal(res$x[, c, i], dense_solve(Z, B[, c], lambdas[i]), tolerance = 1e-8, label = label)
        # The reported residual is the true one, and within a small factor of tol.
        r <- true_residual(Z, B[, c], lambdas[i], res$x[, c, i])
        expect_equal(res$residual[c, i], r, tolerance = 1e-3, label = label)
        expect_lt(r, 10 * tol[c], label = label)
        # Larger shifts converge no later than the smallest.
        expect_lte(res$iters[c, i], res$iters[c, 1], label = label)
      }
    }
  }
})

test_that("results are identical for 1, 2 and 7 threads", {
  forests <- c(solver_forests(), solver_matrices()["weighted"])
  for (name in names(forests)) {
    Z <- forests[[name]]
    B <- matrix(rnorm(nrow(Z) * 4), ncol = 4)
    one <- native_kernel_solve(Z, B, c(0.5, 2, 30), 1e-9, 500L, 1L)
    expect_identical(native_kernel_solve(Z, B, c(0.5, 2, 30), 1e-9, 500L, 2L), one, label = name)
    expect_identical(native_kernel_solve(Z, B, c(0.5, 2, 30), 1e-9, 500L, 7L), one, label = name)
  }
})

test_that("kernel_solve() shapes: vector, matrix, path and array, in the order lambda is given", {
  Z <- solver_forests()$ranger
  b <- mtcars$mpg - mean(mtcars$mpg)
  B <- cbind(mpg = b, hp = mtcars$hp / 100)
  lambdas <- c(10, 0.5, 3)
  sorted <- sort(lambdas)
  path <- kernel_solve(Z, b, lambda = lambdas, threads = 1)
  arr <- kernel_solve(Z, B, lambda = lambdas, threads = 2)
  mat <- kernel_solve(Z, B, lambda = 3, threads = 2)
  expect_identical(dim(path), c(32L, 3L))
  expect_identical(dimnames(path), list(NULL, lambda = c("10", "0.5", "3")))
  expect_identical(dim(arr), c(32L, 2L, 3L))
  expect_identical(dimnames(arr), list(NULL, c("mpg", "hp"), lambda = c("10", "0.5", "3")))
  expect_identical(attr(arr, "lambda"), lambdas)
  expect_identical(dimnames(mat), list(NULL, c("mpg", "hp")))
  expect_type(attr(path, "iters"), "integer")
  expect_identical(names(attr(path, "converged")), c("10", "0.5", "3"))
  expect_identical(dim(attr(arr, "residual")), c(2L, 3L))
  # The given order is the sorted solve, permuted.
  sorted_path <- kernel_solve(Z, b, lambda = sorted, threads = 1)
  expect_identical(unname(path[, "0.5"]), unname(sorted_path[, "0.5"]))
  expect_identical(as.vector(arr[, "mpg", ]), as.vector(path))
  # The smallest lambda of a path is the single solve.
  from_path <- kernel_solve(Z, B, lambda = c(30, 3), threads = 2)
  expect_identical(as.vector(mat), as.vector(from_path[, , "3"]))
  expect_identical(attr(mat, "iters"), attr(from_path, "iters")[, "3"])
  for (i in seq_along(lambdas)) {
    expect_equal(unname(arr[, "hp", i]), dense_solve(Z, B[, "hp"], lambdas[i]), tolerance = 1e-6)
  }
})

test_that("kernel_solve() accepts every matrix class with the same result", {
  Z <- solver_forests()$random
  b <- rnorm(nrow(Z))
  env <- new.env()
  methods::setClass("leafZ2", contains = "dgCMatrix", where = env)
  ref <- kernel_solve(Z, b, lambda = 2, threads = 1)
  forms <- list(
    triplet = methods::as(Z, "TsparseMatrix"),
    row = methods::as(Z, "RsparseMatrix"),
    pattern = methods::as(Z, "nMatrix"),
    logical = methods::as(Z, "lMatrix"),
    subclass = methods::new("leafZ2", Z),
    dense = as.matrix(Z),
    dense_logical = as.matrix(Z) > 0,
    dense_Matrix = methods::as(Z, "denseMatrix")
  )
  for (name in names(forms)) {
    expect_identical(kernel_solve(forms[[name]], b, lambda = 2, threads = 1), ref, label = name)
  }
  S <- Matrix::forceSymmetric(Matrix::tcrossprod(Z[1:20, ]))
  expect_identical(kernel_solve(S, b[1:20], lambda = 2, threads = 1),
                   kernel_solve(methods::as(methods::as(S, "generalMatrix"), "CsparseMatrix"), b[1:20],
                                lambda = 2, threads = 1))
})

test_that("a run that stops short warns and says so; an exact breakdown does not", {
  Z <- solver_forests()$random
  b <- rnorm(nrow(Z))
  expect_warning(s <- kernel_solve(Z, cbind(b, 2 * b), lambda = 0.1, max_iter = 3, threads = 1),
                 class = "kelpieWeights_warning_not_converged")
  expect_identical(unname(attr(s, "converged")), c(FALSE, FALSE))
  expect_identical(unname(attr(s, "iters")), c(3L, 3L))
  expect_gt(min(attr(s, "residual")), 1e-3)
  expect_silent(zero <- kernel_solve(Z, numeric(nrow(Z)), lambda = 1, threads = 1))
  expect_identical(attributes(zero), list(iters = 1L, converged = TRUE, residual = 0))
  expect_true(all(zero == 0))
})

test_that("kernel_solve() refuses bad input with classed errors naming the argument", {
  Z <- dgc(3, 2, c(1, 2, 3), c(1, 1, 2))
  b <- c(1, 2, 3)
  bad_Z <- Z
  bad_Z@x[2] <- NA
  cases <- list(
    list(arg = "b", call = list(Z, c(1, NA, 3)), msg = "first at element 2"),
    list(arg = "b", call = list(Z, c(1, Inf, 3)), msg = "NA, NaN or infinite"),
    list(arg = "b", call = list(Z, cbind(b, c(1, 2, NaN))), msg = "row 3, column 2"),
    list(arg = "b", call = list(Z, factor(b)), msg = "must be numeric, not a factor"),
    list(arg = "b", call = list(Z, b > 1), msg = "must be numeric"),
    list(arg = "b", call = list(Z, as.character(b)), msg = "must be numeric"),
    list(arg = "b", call = list(Z, NULL), msg = "must be numeric"),
    list(arg = "b", call = list(Z, c(1, 2)), msg = "has 2 elements but Z has 3 rows"),
    list(arg = "b", call = list(Z, matrix(1, 2, 2)), msg = "has 2 rows but Z has 3 rows"),
    list(arg = "b", call = list(Z, matrix(0, 3, 0)), msg = "has no columns"),
    list(arg = "b", call = list(Z, data.frame(b = b)), msg = "as.matrix()"),
    list(arg = "b", call = list(Z, array(1, c(3, 1, 1))), msg = "not an array"),
    list(arg = "lambda", call = list(Z, b, -1), msg = "must be finite and >= 0, not -1"),
    list(arg = "lambda", call = list(Z, b, NA_real_), msg = "must be finite and >= 0"),
    list(arg = "lambda", call = list(Z, b, c(1, Inf)), msg = "must be finite and >= 0"),
    list(arg = "lambda", call = list(Z, b, c(1, 2, 1)), msg = "holds 1 more than once"),
    list(arg = "lambda", call = list(Z, b, numeric(0)), msg = "at least one value"),
    list(arg = "lambda", call = list(Z, b, "1"), msg = "at least one value"),
    list(arg = "tol", call = list(Z, b, 1, -1), msg = "finite number >= 0"),
    list(arg = "tol", call = list(Z, b, 1, NA), msg = "finite number >= 0"),
    list(arg = "tol", call = list(Z, b, 1, c(1, 1)), msg = "one per column of b (1)"),
    list(arg = "max_iter", call = list(Z, b, 1, 1e-8, 0), msg = "between 1 and"),
    list(arg = "max_iter", call = list(Z, b, 1, 1e-8, 2.5), msg = "whole number"),
    list(arg = "max_iter", call = list(Z, b, 1, 1e-8, NA), msg = "whole number"),
    list(arg = "threads", call = list(Z, b, 1, 1e-8, 10, 0), msg = "between 1 and"),
    list(arg = "Z", call = list(list(Z), b), msg = "sparse matrix of package Matrix"),
    list(arg = "Z", call = list(NULL, b), msg = "not NULL"),
    list(arg = "Z", call = list(matrix("a", 3, 2), b), msg = "not a character matrix"),
    list(arg = "Z", call = list(data.frame(a = 1:3), b), msg = "sparse matrix of package Matrix"),
    list(arg = "Z", call = list(bad_Z, b), msg = "finite values"),
    list(arg = "Z", call = list(dgc(0, 2), numeric(0)), msg = "has no rows")
  )
  for (case in cases) {
    err <- expect_error(do.call(kernel_solve, case$call), class = "kelpieWeights_bad_argument",
                        label = case$msg)
    expect_identical(err$arg, case$arg, label = case$msg)
    expect_match(conditionMessage(err), case$msg, fixed = TRUE, label = case$msg)
  }
})

test_that("a process forked after a threaded solve still solves, on threads of its own", {
  skip_on_os("windows")
  Z <- solver_forests()$random
  B <- matrix(rnorm(nrow(Z) * 2), ncol = 2)
  one <- native_kernel_solve(Z, B, c(0.5, 2), 1e-9, 200L, 1L)
  expect_identical(native_kernel_solve(Z, B, c(0.5, 2), 1e-9, 200L, 2L), one)
  job <- parallel::mcparallel(native_kernel_solve(Z, B, c(0.5, 2), 1e-9, 200L, 2L))
  got <- parallel::mccollect(job, wait = FALSE, timeout = 20)
  if (is.null(got)) tools::pskill(job$pid)
  expect_identical(got[[1]], one)
})
