# The fitted forest kernel: the training rows' membership matrix with the tables that map later rows into its columns.

#' A forest kernel fitted on training rows
#'
#' Drops the training rows `X` down every tree of `forest` and keeps what is
#' needed to put any later rows into the same leaf columns: per tree, a table
#' from node to leaf column; the training membership matrix Z; the number of
#' training rows in each leaf; the forest; and, where the forest recorded
#' them, its in-bag counts. The kernel is \eqn{K = Z Z^T}: entry (a, c) sums,
#' over the trees in which rows a and c share a leaf, the product of their
#' values in Z.
#'
#' @section Weightings:
#' The values of Z set the kernel:
#' \describe{
#'   \item{`"mean"` (the default)}{each entry is \eqn{1/\sqrt{T}}, so that
#'     \eqn{K = Z Z^T} holds the share of the T trees in which two rows
#'     share a leaf, between 0 and 1, with 1 on the diagonal. A value of
#'     `lambda` in [kernel_ridge()] or [kernel_solve()] then means the same
#'     at any number of trees.}
#'   \item{`"count"`}{each entry is 1: K counts the shared trees (the
#'     matrix of [leaf_membership()] on a leaf matrix), T times the mean
#'     kernel.}
#'   \item{`"forest"`}{each entry is \eqn{1/\sqrt{T |\ell|}}, \eqn{|\ell|}
#'     the number of training rows in the leaf: K(a, c) is
#'     \eqn{(1/T) \sum_t 1\{a, c \textrm{ share leaf } \ell_t\} / |\ell_t|},
#'     the weight the forest gives training row c when it predicts at row a
#'     (without in-bag counts; see [forest_weights()]).}
#' }
#' Every weighting keeps Z a matrix with one entry per row and tree, so the
#' matrix-free solver serves them all.
#'
#' @section Memory:
#' A kernel holds Z (12 bytes per row and tree, plus 4 bytes per leaf), one
#' 4-byte table entry per node of the forest (trees have about twice as many
#' nodes as leaves), the leaf sizes (4 bytes per leaf), the forest itself,
#' and the in-bag counts when recorded (4 bytes per row and tree). At 100,000
#' rows and 500 trees that is about 600 MB for Z and 40 MB for the tables;
#' `print()` reports the sizes.
#'
#' @param forest A forest, as for [leaf_nodes()]: a fit of `ranger::ranger()`
#'   (or its `forest` element) or `randomForest::randomForest()` (converted
#'   with [as_leaf_forest()]), a forest that [as_leaf_forest()] returned, or
#'   a forest list, which keeps its own rule for missing values.
#' @param X The training rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]. For in-bag counts to mean anything,
#'   these must be the rows the forest was trained on, in the same order.
#' @param weighting The values of Z: `"mean"`, `"count"` or `"forest"` (see
#'   Weightings).
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @param inbag In-bag counts: an integer matrix with one row per row of `X`
#'   and one column per tree, the number of times each row was drawn for
#'   each tree. By default they are taken from a `ranger` fit trained with
#'   `keep.inbag = TRUE` or a `randomForest` fit trained with
#'   `keep.inbag = TRUE`, and are otherwise absent. They are needed for
#'   out-of-bag weights and for weights that reproduce the forest's own
#'   predictions (see [forest_weights()]).
#' @param trees `NULL` for every tree, or the numbers (from 1) of the trees
#'   whose kernel to build; see "A kernel of some trees".
#' @param ... Unused.
#' @section A kernel of some trees:
#' With `trees`, the kernel holds those trees only, in the order given: its
#' columns are their leaves, its `forest` is the forest cut to them (so
#' `leaf_membership(kernel, newdata)` maps new rows into the same columns),
#' and in-bag counts (given for every tree of the forest, or for the given
#' trees) are cut to them. The weighting still divides by the forest's whole
#' number of trees (kept as `total_trees`), so the kernels of disjoint sets of
#' trees add up to the kernel of their union: entry by entry, Z of a shard
#' holds the values of the whole forest's Z in the shard's columns, and the
#' \eqn{Z Z^T} of a partition of the trees sum to the whole forest's. This is
#' how a kernel is split over the processes of a cluster for
#' `kernel_solve(comm = )` and `kernel_ridge(comm = )` (see the vignette "On
#' a cluster"); on one machine it gives, for example, the kernel of the first
#' 100 trees. [kernel_ridge()] fits such a kernel alone as it is (the part of
#' the whole kernel its trees make up). [forest_weights()],
#' [forest_predict()], [forest_quantiles()], [forest_cdf()] and
#' [forest_error()] need every tree and refuse it: they shard by query rows.
#' @return An object of class `"forest_kernel"`, a list with the elements
#'   `forest`, `Z` (the n x L `dgCMatrix` of the training rows), `table`,
#'   `table_start`, `leaf_start`, `leaf_size`, `inbag` (or `NULL`),
#'   `weighting`, `n_trees` and, for a kernel of some trees, `trees` and
#'   `total_trees`. Its elements are read by the package's
#'   functions and should not be changed; a changed kernel is refused.
#' @seealso [leaf_membership()] for new rows, [forest_weights()],
#'   [kernel_ridge()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 20, num.threads = 1,
#'                         seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars, threads = 1)
#'   print(k)
#'   Znew <- leaf_membership(k, mtcars[1:3, ], threads = 1)
#'   print(dim(Znew))
#'   print(Matrix::tcrossprod(Znew, k$Z)[, 1:5])  # shares of trees with training rows
#' }
#' @export
forest_kernel <- function(forest, X, weighting = c("mean", "count", "forest"),
                          threads = default_threads(), inbag = default_inbag(forest),
                          trees = NULL, ...) {
  weighting <- check_weighting(weighting)
  threads <- check_threads(threads)
  lf <- forest_arg(forest)
  total_trees <- length(lf[["_child_nodes"]])
  trees <- check_trees(trees, total_trees)
  if (!is.null(trees)) {
    lf <- forest_trees(lf, trees)
    if (is.matrix(inbag) && ncol(inbag) == total_trees) inbag <- inbag[, trees, drop = FALSE]
  }
  check_rows(X, "X")
  leaves <- leaf_nodes(lf, X, threads = threads)
  n_tree <- ncol(leaves)
  if (n_tree != length(lf[["_child_nodes"]])) {
    abort_arg("forest", sprintf("has %d trees to walk (`_num_trees`) but node vectors for %d.",
                                n_tree, length(lf[["_child_nodes"]])))
  }
  inbag <- check_inbag(inbag, nrow(leaves), n_tree)
  parts <- .Call(`_kelpieWeights_forest_kernel_build_cpp`, leaves, node_counts(lf),
                 weighting_code(weighting), if (is.null(trees)) n_tree else total_trees, threads)
  shard <- if (is.null(trees)) NULL else list(trees = trees, total_trees = total_trees)
  structure(c(list(
    forest = lf,
    Z = new_dgc(parts$i, parts$p, parts$x, parts$nrow, parts$ncol),
    table = parts$table,
    table_start = parts$table_start,
    leaf_start = parts$leaf_start,
    leaf_size = parts$leaf_size,
    inbag = inbag,
    weighting = weighting,
    n_trees = n_tree
  ), shard), class = "forest_kernel")
}

#' @export
print.forest_kernel <- function(x, ...) {
  check_kernel(x, "x")
  mb <- function(obj) as.numeric(utils::object.size(obj)) / 2^20
  what <- c(mean = "Z Z' / T, shares of trees", count = "Z Z', counts of trees",
            forest = "leaf-size normalised forest weights")
  cat(sprintf("<forest_kernel> %d trees, %d training rows, %d leaves\n", x$n_trees,
              nrow(x$Z), ncol(x$Z)))
  if (!is.null(x$total_trees)) cat(sprintf("  a shard: trees %s of the forest's %d\n",
                                           format_trees(x$trees), x$total_trees))
  cat(sprintf("  weighting: %s (%s)\n", x$weighting, what[[x$weighting]]))
  cat(sprintf("  in-bag counts: %s\n", if (is.null(x$inbag)) "not recorded" else "recorded"))
  cat(sprintf("  memory: Z %.1f MB, tables %.1f MB, forest %.1f MB%s\n", mb(x$Z),
              mb(x$table) + mb(x$leaf_size), mb(x$forest),
              if (is.null(x$inbag)) "" else sprintf(", in-bag counts %.1f MB", mb(x$inbag))))
  invisible(x)
}

# In-bag counts recorded by the source forest, as an n x T integer matrix, or
# NULL.
default_inbag <- function(forest) {
  if (inherits(forest, "ranger")) {
    counts <- forest$inbag.counts
    if (is.null(counts)) return(NULL)
    if (!is.list(counts) || length(unique(lengths(counts))) > 1L) {
      abort_arg("forest", "holds in-bag counts of unequal lengths per tree; refit it with keep.inbag = TRUE.")
    }
    return(matrix(as.integer(unlist(counts, use.names = FALSE)), ncol = length(counts)))
  }
  if (inherits(forest, "randomForest")) {
    counts <- forest$inbag
    if (is.null(counts)) return(NULL)
    return(matrix(as.integer(counts), nrow = NROW(counts)))
  }
  NULL
}

check_weighting <- function(weighting) {
  choices <- c("mean", "count", "forest")
  if (identical(weighting, choices)) return("mean")
  if (!is.character(weighting) || length(weighting) != 1L || !weighting %in% choices) {
    abort_arg("weighting", sprintf("must be one of \"mean\", \"count\" or \"forest\", not %s.",
                                   describe(weighting)))
  }
  weighting
}

weighting_code <- function(weighting) match(weighting, c("count", "mean", "forest")) - 1L

# Number of nodes per tree: the length of its longer child vector, the range
# of the leaf numbers that leaf_nodes() can return for it.
node_counts <- function(lf) {
  vapply(lf[["_child_nodes"]], function(ch) max(length(ch[[1L]]), length(ch[[2L]])), integer(1))
}

check_inbag <- function(inbag, n, n_tree) {
  if (is.null(inbag)) return(NULL)
  if (is.data.frame(inbag)) inbag <- as.matrix(inbag)
  if (!is.matrix(inbag) || !(is.numeric(inbag) || is.logical(inbag))) {
    abort_arg("inbag", sprintf("must be a numeric matrix of in-bag counts, not %s.", describe(inbag)))
  }
  if (nrow(inbag) != n || ncol(inbag) != n_tree) {
    abort_arg("inbag", sprintf(paste0(
      "has %d rows and %d columns, but the forest has %d trees and X %d rows: in-bag counts ",
      "need one row per training row and one column per tree. Pass the rows the forest ",
      "was trained on."), nrow(inbag), ncol(inbag), n_tree, n))
  }
  if (anyNA(inbag) || any(inbag < 0) || any(inbag != trunc(inbag)) ||
      any(inbag > .Machine$integer.max)) {
    abort_arg("inbag", "must hold whole numbers >= 0 (the times each row was drawn for each tree), without NA.")
  }
  storage.mode(inbag) <- "integer"
  dimnames(inbag) <- NULL
  inbag
}

# A forest_kernel as forest_kernel() made it: every element of the type and
# length the native code relies on. The native routines test the contents
# again before reading them.
check_kernel <- function(kernel, arg = "kernel") {
  if (!inherits(kernel, "forest_kernel") || !is.list(kernel)) {
    abort_arg(arg, sprintf("must be a forest kernel from forest_kernel(), not %s.", describe(kernel)))
  }
  bad <- function(what) {
    abort_arg(arg, sprintf("was altered (%s); build it again with forest_kernel().", what),
              class = "kelpieWeights_bad_kernel")
  }
  int_vec <- function(name) {
    v <- kernel[[name]]
    if (!is.integer(v) || !is.null(dim(v))) bad(sprintf("`%s` is not an integer vector", name))
    v
  }
  n_tree <- kernel$n_trees
  if (!is.numeric(n_tree) || length(n_tree) != 1L || is.na(n_tree) || n_tree < 0) bad("`n_trees`")
  if (!is.character(kernel$weighting) || length(kernel$weighting) != 1L ||
      !kernel$weighting %in% c("mean", "count", "forest")) bad("`weighting`")
  if (!is.list(kernel$forest) || !is.list(kernel$forest[["_child_nodes"]])) {
    bad("`forest` is not a forest")
  }
  if (!identical(length(kernel$forest[["_child_nodes"]]), as.integer(n_tree))) {
    bad("`forest` does not have `n_trees` trees")
  }
  table <- int_vec("table")
  table_start <- int_vec("table_start")
  leaf_start <- int_vec("leaf_start")
  leaf_size <- int_vec("leaf_size")
  Z <- kernel$Z
  if (!methods::is(Z, "dgCMatrix")) bad("`Z` is not a dgCMatrix")
  n <- nrow(Z)
  L <- ncol(Z)
  if (length(table_start) != n_tree + 1L || length(leaf_start) != n_tree + 1L) {
    bad("`table_start` or `leaf_start` does not have one element per tree plus one")
  }
  if (table_start[[1L]] != 0L || table_start[[n_tree + 1L]] != length(table) ||
      is.unsorted(table_start) || !identical(table_start[-1L] - table_start[-(n_tree + 1L)],
                                             node_counts(kernel$forest))) {
    bad("`table_start` does not match the forest's trees")
  }
  if (leaf_start[[1L]] != 0L || leaf_start[[n_tree + 1L]] != L || is.unsorted(leaf_start)) {
    bad("`leaf_start` does not match the columns of `Z`")
  }
  if (length(leaf_size) != L || length(Z@p) != L + 1L || length(Z@i) != as.double(n) * n_tree ||
      length(Z@x) != length(Z@i)) {
    bad("`Z` or `leaf_size` does not have one entry per row and tree and one column per leaf")
  }
  if (!is.null(kernel$inbag)) {
    ib <- kernel$inbag
    if (!is.integer(ib) || !identical(dim(ib), c(n, as.integer(n_tree)))) {
      bad("`inbag` is not an integer matrix with one row per training row and one column per tree")
    }
  }
  invisible(kernel)
}

# Rows for a kernel: leaf_nodes() takes data without rows, a kernel has no use
# for them.
check_rows <- function(X, arg) {
  if (is.null(dim(X)) || NROW(X) == 0L) {
    abort_arg(arg, sprintf("must be a matrix or data frame with at least one row, not %s.",
                           describe_rows(X)))
  }
}

# Leaf matrix of new rows in the kernel's forest.
kernel_leaves <- function(kernel, newdata, threads) {
  check_rows(newdata, "newdata")
  leaves <- leaf_nodes(kernel$forest, newdata, threads = threads)
  if (ncol(leaves) != kernel$n_trees) {
    abort_arg("newdata", "gave a leaf matrix whose trees do not match the kernel's.")
  }
  leaves
}

#' @describeIn leaf_membership The membership matrix of new rows in a fitted
#'   [forest_kernel()]'s training columns: column k is the same leaf as column
#'   k of the kernel's `Z`, and entries carry the kernel's weighting, so that
#'   `leaf_membership(kernel, newdata) %*% t(kernel$Z)` is the kernel between
#'   the new and the training rows. A new row that reaches, in some tree, a
#'   leaf that no training row reached has no entry for that tree; the
#'   attribute `unmatched` counts such (row, tree) pairs. Mapping the
#'   training rows themselves gives `kernel$Z` exactly. For the kernel of
#'   some trees (`forest_kernel(trees = )`), new rows go into the columns of
#'   its trees, with the whole forest's weighting.
#' @param newdata New rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()].
#' @export
leaf_membership.forest_kernel <- function(leaves, newdata, threads = default_threads(), ...) {
  check_kernel(leaves, "leaves")
  threads <- check_threads(threads)
  new_leaves <- kernel_leaves(leaves, newdata, threads)
  parts <- .Call(`_kelpieWeights_forest_kernel_map_cpp`, new_leaves, leaves$table,
                 leaves$table_start, leaves$leaf_start, leaves$leaf_size,
                 weighting_code(leaves$weighting), kernel_total_trees(leaves), threads)
  Z <- new_dgc(parts$i, parts$p, parts$x, parts$nrow, parts$ncol)
  attr(Z, "unmatched") <- parts$unmatched
  Z
}
