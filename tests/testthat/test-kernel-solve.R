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
    res <- native_kernel_solve(cs$Z, cs$b, cs$tol, cs$max_iter, cs$lambda)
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
      expect_identical(native_kernel_solve(Z, b, 1e-9, 25L, lambda), cg_two_pass(Z, b, 1e-9, 25L, lambda))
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
    expect_identical(native_kernel_solve(Z, b, 0, 3L, 0.5), cg_two_pass(Z, b, 0, 3L, 0.5))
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
      s <- native_kernel_solve(Z, b, 1e-10, 1000L, lambda)
      dense <- solve(tcrossprod(as.matrix(Z)) + lambda * diag(nrow(Z)), b)
      expect_equal(as.vector(s), dense, tolerance = 1e-8, label = paste(name, lambda))
    }
  }
  expect_equal(kernel_solve(forests$ranger, b <- mtcars$mpg, lambda = 2),
               native_kernel_solve(forests$ranger, b, 1e-8 * sqrt(sum(b^2)), 1000L, 2))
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
  expect_identical(native_kernel_solve(methods::new("leafZ", Z), c(1, 2), 1e-10, 10L, 1),
                   native_kernel_solve(Z, c(1, 2), 1e-10, 10L, 1))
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
    err <- expect_error(native_kernel_solve(cs$Z, 1, 1e-8, 10L, 1), cs$message, fixed = TRUE)
    if (!is.null(cs$class)) expect_identical(class(err), cs$class)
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
    call <- function() native_kernel_solve(cs$Z, cs$b, 1e-8, 10L, 1)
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
  for (cs in cases) expect_error(do.call(native_kernel_solve, cs$args), cs$message, fixed = TRUE)
  expect_identical(attr(native_kernel_solve(Z, NaN, 1e-8, 50.9, 1), "iters"), 50L)
  expect_identical(native_kernel_solve(Z, 3, 1e-8, 5L, TRUE), native_kernel_solve(Z, 3, 1e-8, 5L, 1))
  expect_identical(native_kernel_solve(Z, 3L, 0L, 5L, 1), native_kernel_solve(Z, 3, 0, 5L, 1))
})
