# Representative calls of every routine, succeeding and failing, under gctorture (set KELPIE_GCTORTURE=true).

test_that("every routine gives the same value, error or warnings under gctorture", {
  skip_if_not(identical(Sys.getenv("KELPIE_GCTORTURE"), "true"), "KELPIE_GCTORTURE is not true")
  base <- corpus_base()
  f <- base$forest
  cycle <- make_forest(list(cycle_tree(2L, 1L, "left")))
  calls <- list(
    leaf = function() leaf_call(f, base$X),
    leaf_conversion = function() leaf_call(f, matrix("a")),
    leaf_walk_error = function() leaf_call(cycle, base$X),
    leaf_bounds_warning = function() leaf_call(make_forest(list(stump(var = 1L))), matrix(c(1, 9))),
    leaf_warning_as_error = function() {
      old <- options(warn = 2)
      on.exit(options(old))
      leaf_call(make_forest(list(stump(var = 1L))), matrix(c(1, 9)))
    },
    leaf_as_list_error = function() leaf_call(new("externalptr"), base$X),
    remap = function() remap_cpp(base$leaves),
    remap_conversion = function() remap_cpp(matrix("a")),
    build_z = function() build_z_cpp(base$leaves),
    build_z_not_matrix = function() build_z_cpp(1:3),
    cg = function() cg_solve(base$Z, base$b, 1e-8, 20L, 1),
    cg_conversion = function() cg_solve(base$Z, base$b, 1e-8, 20L, "a"),
    cg_structure = function() cg_solve(set_slot(base$Z, "p", c(0L, 3L, 2L, 4L, 6L)), base$b,
                                       1e-8, 20L, 1),
    cg_short_p = function() cg_solve(set_slot(base$Z, "p", 0:2), base$b, 1e-8, 20L, 1)
  )
  # conditions compare by class and message: their calls hold the thunks
  outcome <- function(res) {
    v <- res$value
    if (inherits(v, "condition")) v <- list(class(v), conditionMessage(v))
    list(v, res$warnings)
  }
  # a handler that records warnings also keeps warn = 2 from turning them into errors
  observe <- function(name) {
    if (name == "leaf_warning_as_error") list(value = tryCatch(calls[[name]](), error = identity))
    else with_warnings(calls[[name]]())
  }
  tortured <- function(name) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
    observe(name)
  }
  for (name in names(calls)) {
    expected <- outcome(observe(name))
    expect_identical(outcome(tortured(name)), expected, label = name)
  }
  expect_match(outcome(observe("leaf_warning_as_error"))[[1]][[2]], "converted from warning")
})
