# Memory of the session across 100,000 failing calls of every kind (set KELPIE_FAILURE_MEMORY=true; about ten seconds).

test_that("R's heap and the process's memory stay flat across failing calls", {
  skip_if_not(identical(Sys.getenv("KELPIE_FAILURE_MEMORY"), "true"),
              "KELPIE_FAILURE_MEMORY is not true")
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status to read the RSS from")
  base <- corpus_base()
  warn_forest <- make_forest(list(stump(var = 1L)))
  cycle <- make_forest(list(cycle_tree(3L, 1L, "left")))
  inf_count <- with_element(base$forest, "_num_trees", Inf)
  # The warning paths muffle their own warnings: a handler around every call
  # would also keep options(warn = 2) from turning warnings into errors.
  muffled <- function(expr) {
    withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
  }
  warn_as_error <- function(expr) {
    old <- options(warn = 2)
    on.exit(options(old))
    expr
  }
  failures <- list(
    function() native_leaf_nodes(base$forest, matrix("a")),
    function() native_leaf_nodes(base$forest, 1:3),
    function() native_leaf_nodes(unname(base$forest), base$X),
    function() native_leaf_nodes(make_forest(list(modifyList(stump(), list(vars = "a")))), base$X),
    function() native_leaf_nodes(cycle, base$X),
    function() native_leaf_nodes(new("externalptr"), base$X),
    function() muffled(native_leaf_nodes(warn_forest, matrix(c(1, 9, 3)))),
    function() warn_as_error(native_leaf_nodes(warn_forest, matrix(c(1, 9, 3)))),
    function() warn_as_error(native_leaf_nodes(inf_count, base$X)),
    function() native_global_leaves(matrix("a")),
    function() native_leaf_membership(1:3),
    function() native_cg_solve(base$Z, base$b, 1e-8, 20L, "a"),
    function() native_cg_solve(diag(3), base$b, 1e-8, 20L, 1),
    function() native_cg_solve(`attr<-`(base$Z, "p", NULL), base$b, 1e-8, 20L, 1),
    function() native_cg_solve(set_slot(base$Z, "p", c(0L, 3L, 2L, 4L, 6L)), base$b,
                                   1e-8, 20L, 1),
    function() muffled(native_cg_solve(set_slot(base$Z, "p", 0:2), base$b, 1e-8, 20L, 1)),
    function() native_cg_solve(base$Z, c(1, 2), 1e-8, 20L, 1)
  )
  run <- function(calls) {
    for (k in seq_len(calls)) {
      tryCatch(failures[[1L + (k - 1L) %% length(failures)]](), error = function(e) NULL)
    }
  }
  run(10000L)  # first uses fill R's caches
  before <- memory_now()
  run(90000L)
  growth <- memory_now() - before
  # A view's preservation is a cell of Rcpp's precious list: a failing call
  # that skipped a destructor would leave at least one cell behind per call,
  # 5 MB over these calls.
  expect_lt(growth[["r_heap"]], 2^20)
  expect_lt(growth[["rss"]], 2^20)
})
