# The registered routines by stem, their direct-call wrappers, and condition helpers.

# One row per routine: the registered name, its argument count and, for the
# routines that run on threads, the position of the thread count. The test
# wrappers, the corpus, its arity cases and the gctorture calls all come from
# this table.
native_routines <- list(
  leaf_nodes = list(symbol = "_kelpieWeights_get_leaf_nodes_cpp", arity = 2L),
  global_leaves = list(symbol = "_kelpieWeights_remap_leaves_cpp", arity = 1L),
  leaf_membership = list(symbol = "_kelpieWeights_build_Z_cpp", arity = 1L),
  cg_solve = list(symbol = "_kelpieWeights_cg_solve_cpp", arity = 5L),
  kernel_solve = list(symbol = "_kelpieWeights_kernel_solve_cpp", arity = 7L, threads = 6L),
  forest_kernel = list(symbol = "_kelpieWeights_forest_kernel_build_cpp", arity = 5L, threads = 5L),
  forest_kernel_map = list(symbol = "_kelpieWeights_forest_kernel_map_cpp", arity = 8L, threads = 8L),
  forest_weights = list(symbol = "_kelpieWeights_forest_weights_cpp", arity = 10L, threads = 10L),
  leaf_summary = list(symbol = "_kelpieWeights_leaf_summary_cpp", arity = 11L, threads = 11L),
  leaf_query = list(symbol = "_kelpieWeights_leaf_query_cpp", arity = 14L, threads = 14L),
  forest_proximity = list(symbol = "_kelpieWeights_forest_proximity_cpp", arity = 13L,
                          threads = 13L),
  # the same work with a thread count and a progress flag (and, for the leaf
  # lookup, the label of the progress line)
  leaf_nodes_threads = list(symbol = "_kelpieWeights_leaf_nodes_cpp", arity = 5L, threads = 3L),
  global_leaves_threads = list(symbol = "_kelpieWeights_global_leaves_cpp", arity = 3L, threads = 2L),
  leaf_membership_threads = list(symbol = "_kelpieWeights_leaf_membership_cpp", arity = 3L,
                                 threads = 2L)
)

# Calls the routine of `stem` with the arguments as they stand, past the R
# function's own checks.
native_call <- function(stem, args) {
  do.call(.Call, c(list(native_routines[[stem]]$symbol), args, list(PACKAGE = "kelpieWeights")),
          quote = TRUE)
}

native_leaf_nodes <- function(forest, X) native_call("leaf_nodes", list(forest, X))
native_global_leaves <- function(leaves) native_call("global_leaves", list(leaves))
native_leaf_membership <- function(leaves) native_call("leaf_membership", list(leaves))
# The one-vector conjugate gradients, the reference the block solve keeps to.
native_cg_solve <- function(Z, b, tol, max_iter, lambda) {
  native_call("cg_solve", list(Z, b, tol, max_iter, lambda))
}
# The block and multi-shift solve as kernel_solve() calls it: B a matrix,
# lambda increasing; `reduce` NULL or the function that sums the products
# over shards.
native_kernel_solve <- function(Z, B, lambda, tol, max_iter, threads = 1L, reduce = NULL) {
  native_call("kernel_solve", list(Z, B, lambda, tol, max_iter, threads, reduce))
}

native_leaf_nodes_threads <- function(forest, X, threads = 2L, progress = FALSE) {
  native_call("leaf_nodes_threads", list(forest, X, threads, progress, "leaf_nodes"))
}
native_global_leaves_threads <- function(leaves, threads = 2L, progress = FALSE) {
  native_call("global_leaves_threads", list(leaves, threads, progress))
}
native_leaf_membership_threads <- function(leaves, threads = 2L, progress = FALSE) {
  native_call("leaf_membership_threads", list(leaves, threads, progress))
}

# The stem whose routine a threaded routine repeats ("leaf_nodes" for
# "leaf_nodes_threads"); other stems are their own.
serial_stem <- function(stem) sub("_threads$", "", stem)

# Expects an error of the class the entry layer gives a C++ exception.
expect_cpp_error <- function(expr, class, message) {
  cnd <- tryCatch(expr, error = identity)
  expect_s3_class(cnd, "error")
  expect_identical(class(cnd), c(class, "C++Error", "error", "condition"))
  expect_identical(names(cnd), c("message", "call", "cppstack"))
  if (!missing(message)) expect_identical(conditionMessage(cnd), message)
  invisible(cnd)
}

# Evaluates `expr`, muffling its warnings; returns its value (or error) and
# the warning messages in order.
with_warnings <- function(expr) {
  w <- character(0)
  value <- withCallingHandlers(
    tryCatch(expr, error = identity),
    warning = function(cnd) {
      w <<- c(w, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = w)
}
