# The registered routines by stem, their direct-call wrappers, and condition helpers.

# The routines the installed library registers, with their argument counts:
# the one source of the routines the tests cover.
registered_routines <- function() {
  routines <- getDLLRegisteredRoutines("kelpieWeights")$.Call
  stats::setNames(vapply(routines, function(r) as.integer(r$numParameters), 1L),
                  vapply(routines, function(r) r$name, ""))
}

# The tests' name (stem) of each registered routine: the symbol without its
# prefix and suffix, but for the routines the tests knew by other names
# first. The stems of the routines that run on threads give the position of
# the thread count.
routine_aliases <- c(
  "_kelpieWeights_get_leaf_nodes_cpp" = "leaf_nodes",
  "_kelpieWeights_remap_leaves_cpp" = "global_leaves",
  "_kelpieWeights_build_Z_cpp" = "leaf_membership",
  "_kelpieWeights_forest_kernel_build_cpp" = "forest_kernel",
  # the same work with a thread count and a progress flag (and, for the leaf
  # lookup, the label of the progress line)
  "_kelpieWeights_leaf_nodes_cpp" = "leaf_nodes_threads",
  "_kelpieWeights_global_leaves_cpp" = "global_leaves_threads",
  "_kelpieWeights_leaf_membership_cpp" = "leaf_membership_threads"
)
thread_positions <- c(kernel_solve = 6L, forest_kernel = 3L, forest_kernel_map = 3L,
                      forest_weights = 4L, leaf_summary = 5L, leaf_query = 8L,
                      forest_proximity = 7L, leaf_nodes_threads = 3L,
                      global_leaves_threads = 2L, leaf_membership_threads = 2L,
                      gram_operator = 2L, forest_pack = 3L, forest_se_moments = 3L,
                      forest_se_rows = 5L)

# One row per registered routine: its symbol, its argument count and, for
# the routines that run on threads, the position of the thread count. The
# test wrappers, the corpus (which must cover every row), its arity cases and
# the gctorture calls all come from this table.
native_routines <- local({
  arity <- registered_routines()
  symbols <- names(arity)
  stems <- ifelse(symbols %in% names(routine_aliases), routine_aliases[symbols],
                  sub("^_kelpieWeights_(.*)_cpp$", "\\1", symbols))
  stats::setNames(lapply(seq_along(symbols), function(k) {
    c(list(symbol = symbols[[k]], arity = arity[[k]]),
      if (stems[[k]] %in% names(thread_positions)) list(threads = thread_positions[[stems[[k]]]]))
  }), stems)
})

# Calls the routine of `stem` with the arguments as they stand, past the R
# function's own checks.
native_call <- function(stem, args) {
  do.call(.Call, c(list(native_routines[[stem]]$symbol), args, list(PACKAGE = "kelpieWeights")),
          quote = TRUE)
}

# A kernel's handle as the native routines take it, the environment of its
# parts: a kernel's own, or one made from a list of parts, with `part`
# replaced by `value` (NULL removes it), as code that went round the
# kernel's lock could leave it.
native_handle <- function(parts, part = NULL, value = NULL) {
  if (inherits(parts, "forest_kernel")) parts <- kernel_handle(parts)
  if (is.environment(parts)) parts <- as.list(parts, all.names = TRUE)
  if (!is.null(part)) parts[[part]] <- value
  list2env(parts, parent = emptyenv())
}

# The handle of the parts the native build gives (i, p, table, table_start,
# leaf_start), for n training rows under a weighting (its name).
built_handle <- function(built, n, weighting, total_trees, inbag = NULL) {
  native_handle(list(rows = built$i, starts = built$p, n_rows = as.integer(n),
                     table = built$table, table_start = built$table_start,
                     leaf_start = built$leaf_start, inbag = inbag,
                     weighting = weighting,
                     n_trees = length(built$leaf_start) - 1L,
                     total_trees = as.integer(total_trees)))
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
# over shards; the rows ordered from `order_rows_from` rows on; `keep` NULL
# or, for a kernel, the rows it picks.
native_kernel_solve <- function(Z, B, lambda, tol, max_iter, threads = 1L, reduce = NULL,
                                order_rows_from = codes$order_rows_from, keep = NULL) {
  native_call("kernel_solve", list(Z, B, lambda, tol, max_iter, threads, reduce, order_rows_from,
                                   keep))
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
