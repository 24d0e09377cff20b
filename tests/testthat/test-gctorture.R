# Representative calls of every routine, succeeding and failing, under gctorture (set KELPIE_GCTORTURE=true).

test_that("every routine gives the same value, error or warnings under gctorture", {
  skip_if_not(identical(Sys.getenv("KELPIE_GCTORTURE"), "true"), "KELPIE_GCTORTURE is not true")
  base <- corpus_base()
  f <- base$forest
  cycle <- make_forest(list(cycle_tree(2L, 1L, "left")))
  # every routine's valid call, then the paths by which calls fail or warn
  answers <- corpus_answers(base)
  valid <- Map(function(stem, answer) function() native_call(stem, answer$args),
               names(answers), answers)
  calls <- c(valid, list(
    leaf_nodes_conversion = function() native_leaf_nodes(f, matrix("a")),
    leaf_nodes_walk_error = function() native_leaf_nodes(cycle, base$X),
    leaf_nodes_bounds_warning = function() {
      native_leaf_nodes(make_forest(list(stump(var = 1L))), matrix(c(1, 9)))
    },
    leaf_nodes_warning_as_error = function() {
      old <- options(warn = 2)
      on.exit(options(old))
      native_leaf_nodes(make_forest(list(stump(var = 1L))), matrix(c(1, 9)))
    },
    leaf_nodes_as_list_error = function() native_leaf_nodes(new("externalptr"), base$X),
    global_leaves_conversion = function() native_global_leaves(matrix("a")),
    leaf_membership_not_matrix = function() native_leaf_membership(1:3),
    cg_solve_conversion = function() native_cg_solve(base$Z, base$b, 1e-8, 20L, "a"),
    cg_solve_structure = function() {
      native_cg_solve(set_slot(base$Z, "p", c(0L, 3L, 2L, 4L, 6L)), base$b, 1e-8, 20L, 1)
    },
    cg_solve_short_p = function() {
      native_cg_solve(set_slot(base$Z, "p", 0:2), base$b, 1e-8, 20L, 1)
    }
  ))
  # conditions compare by class and message: their calls hold the thunks
  outcome <- function(res) {
    v <- res$value
    if (inherits(v, "condition")) v <- list(class(v), conditionMessage(v))
    # a Gram operator is a new pointer on every call
    if (typeof(v) == "externalptr") v <- "an external pointer"
    list(v, res$warnings)
  }
  # a handler that records warnings also keeps warn = 2 from turning them into errors
  observe <- function(name) {
    if (name == "leaf_nodes_warning_as_error") list(value = tryCatch(calls[[name]](), error = identity))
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
  expect_match(outcome(observe("leaf_nodes_warning_as_error"))[[1]][[2]], "converted from warning")
})
