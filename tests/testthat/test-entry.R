# Argument conversion, error conditions and the bounds warning, seen from R.

test_that("arguments are converted, or refused with the conversion's class and message", {
  f <- make_forest(list(stump()))
  X <- matrix(c(4, 5, 6))
  case <- function(forest, X, class, message) {
    list(forest = forest, X = X, class = class, message = message)
  }
  refused <- list(
    case(f, data.frame(a = 1), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=list; target=double]."),
    case(f, c(4, 5, 6), "Rcpp::not_a_matrix", "Not a matrix."),
    case(f, matrix("a"), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    case(f, NULL, "Rcpp::not_compatible",
         "Not compatible with requested type: [type=NULL; target=double]."),
    # a bad X is reported before a bad forest
    case(quote(x), 1:3, "Rcpp::not_a_matrix", "Not a matrix."),
    # NULL becomes an empty list, which has no names
    case(NULL, X, "Rcpp::index_out_of_bounds", "Object was created without names.")
  )
  for (cs in refused) expect_cpp_error(native_leaf_nodes(cs$forest, cs$X), cs$class, cs$message)

  expected <- matrix(c(2L, 2L, 3L))
  expect_identical(native_leaf_nodes(f, matrix(4:6)), expected)               # integer matrix
  expect_identical(native_leaf_nodes(f, matrix(c(TRUE, TRUE, FALSE))), matrix(c(2L, 2L, 2L)))
})

test_that("an R error inside as.list reaches the caller unchanged", {
  cnd <- tryCatch(native_leaf_nodes(new("externalptr"), matrix(1)), error = identity)
  expect_false(inherits(cnd, "C++Error"))
  expect_match(conditionMessage(cnd), "cannot coerce type .externalptr. to vector of type .list.")
  # and the session goes on as if nothing had failed
  expect_identical(native_leaf_nodes(make_forest(list(stump())), matrix(6)), matrix(3L))
})

test_that("R refuses a wrong argument count before any conversion", {
  expect_error(native_call("leaf_nodes", list(1)),
               "Incorrect number of arguments \\(1\\), expecting 2")
  expect_error(native_call("cg_solve", list(1, 2, 3, 4)), "expecting 5")
})

test_that("a read past the end warns with its position and length, and the call goes on", {
  # split column 1 of a one-column X: row 1 reads position 0 + 1 * 5 of 5
  f <- make_forest(list(stump(var = 1L)))
  X <- matrix(c(1, 2, 3, 4, 5))
  w <- character(0)
  res <- withCallingHandlers(native_leaf_nodes(f, X), warning = function(cnd) {
    w <<- c(w, conditionMessage(cnd))
    invokeRestart("muffleWarning")
  })
  expect_identical(w, sprintf("subscript out of bounds (index %d >= vector size 5)", 5:9))
  # the read yields NA: a missing value, sent left by the flag
  expect_identical(res, matrix(rep(2L, 5)))
  # position 4 of 5 is in range
  expect_silent(native_leaf_nodes(make_forest(list(stump())), matrix(c(1, 2, 3, 4, 5))))
})

test_that("a warning turned into an error unwinds cleanly", {
  f <- make_forest(list(stump(var = 1L)))
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(native_leaf_nodes(f, matrix(1)), "subscript out of bounds \\(index 1 >= vector size 1\\)")
  options(old)
  expect_identical(native_leaf_nodes(make_forest(list(stump())), matrix(5)), matrix(2L))
})

test_that("a coercion warning turned into an error releases the views it passes", {
  # Each call holds views when the coercion of an out-of-range double warns;
  # a jump over their destructors would leave their preservation cells behind,
  # at least one per call.
  Z <- dgc(2, 2, c(1, 2), c(1, 2))
  calls <- list(
    tree_count = function() native_leaf_nodes(modifyList(make_forest(list(stump())),
                                                 list(`_num_trees` = Inf)), matrix(1)),
    tree_vector = function() native_leaf_nodes(make_forest(list(modifyList(stump(),
                                                                   list(vars = c(Inf, 0, 0))))),
                                       matrix(1)),
    matrix_slot = function() native_cg_solve(set_slot(Z, "i", c(0, Inf)), c(1, 2), 1e-8, 5L, 1)
  )
  old <- options(warn = 2)
  on.exit(options(old))
  for (name in names(calls)) {
    expect_error(calls[[name]](), "NAs introduced by coercion to integer range", label = name)
    repeat_call <- function(times) for (k in seq_len(times)) try(calls[[name]](), silent = TRUE)
    used <- function() gc()["Ncells", "used"]
    repeat_call(200)  # first uses fill R's caches
    before <- used()
    repeat_call(1000)
    expect_lt(used() - before, 500, label = name)
  }
  options(old)
  expect_identical(native_leaf_nodes(make_forest(list(stump())), matrix(5)), matrix(2L))
})
