#' Leaf reached by every observation in every tree
#'
#' Drops every row of `X` down every tree of `forest` and returns the node
#' number of the leaf it reaches.
#'
#' @section The forest list:
#' `forest` is a named list with these elements (others are ignored):
#' \describe{
#'   \item{`_num_trees`}{the number of trees T to walk.}
#'   \item{`_root_nodes`}{per tree, the 0-based index of the root node (a list
#'     or an integer vector).}
#'   \item{`_child_nodes`}{per tree, a list of two integer vectors: the left
#'     and the right child of every node, 0-based; 0 means no child. A node
#'     is a leaf when both its children are 0; a node with one zero child is
#'     an inner node whose zero side leads to node 0.}
#'   \item{`_split_vars`}{per tree, the 0-based column of `X` each node tests.}
#'   \item{`_split_values`}{per tree, each node's threshold: an observation
#'     goes left when its value is `<=` the threshold.}
#'   \item{`_send_missing_left`}{per tree, a logical per node: whether a
#'     missing (`NA` or `NaN`) value goes left. `NA` counts as `TRUE`; a
#'     missing value also goes left when the threshold is missing, and a
#'     present value goes right of a missing threshold.}
#' }
#'
#' @section Malformed forests:
#' A read past the end of a per-tree vector (or of `X`, for a split variable
#' beyond its columns) raises the warning "subscript out of bounds" and reads
#' as `NA`. A negative or `NA` root, child link or split variable met by the
#' walk is an error naming the tree (counted from 1) and the node (its 0-based
#' index), as is a walk that passes more links than the tree has nodes: its
#' child links form a cycle. A negative or `NA` `_num_trees` is an error.
#'
#' @param forest A forest in the list format described below, for example
#'   from [as_leaf_forest()].
#' @param X A numeric matrix or a data frame of numeric columns, one row per
#'   observation and one column per variable (integer and logical columns
#'   are converted). When `forest` names its variables (as the forests of
#'   [as_leaf_forest()] do) and `X` has all of them among its column names,
#'   those columns are taken in the forest's order; otherwise the columns are
#'   used as they stand.
#' @param threads The number of threads to use, by default
#'   [default_threads()]. The result does not depend on it.
#' @param progress Whether to report progress on the console when the call
#'   runs for more than a few seconds; by default only in interactive
#'   sessions.
#' @return An integer matrix with one row per observation and one column per
#'   tree: the 1-based node number of the leaf reached (node index + 1).
#' @seealso [global_leaves()], [leaf_membership()]
#' @examples
#' # One split on column 1 at 5: node 0 sends x <= 5 to node 1, else node 2.
#' stump <- list(
#'   `_num_trees` = 1L,
#'   `_root_nodes` = list(0L),
#'   `_child_nodes` = list(list(c(1L, 0L, 0L), c(2L, 0L, 0L))),
#'   `_split_vars` = list(c(0L, 0L, 0L)),
#'   `_split_values` = list(c(5, 0, 0)),
#'   `_send_missing_left` = list(c(TRUE, FALSE, FALSE))
#' )
#' leaf_nodes(stump, matrix(c(4, 5, 6, NA)))
#' @export
leaf_nodes <- function(forest, X, threads = default_threads(), progress = interactive()) {
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  X <- forest_columns(X, if (is.list(forest)) forest[["variable_names"]])
  .Call(`_kelpieWeights_leaf_nodes_cpp`, forest, X, threads, progress)
}

# X as the routine wants it: the forest's variables in its order where X
# names them all, data frames as numeric matrices.
forest_columns <- function(X, vars) {
  has_vars <- is.character(vars) && length(vars) > 0L
  if (is.data.frame(X)) {
    if (has_vars && all(vars %in% names(X))) X <- X[vars]
    numeric_col <- vapply(X, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(numeric_col)) {
      bad <- names(X)[!numeric_col]
      stop(sprintf("%s %s of X %s not numeric", ngettext(length(bad), "column", "columns"),
                   paste(sQuote(bad, FALSE), collapse = ", "),
                   ngettext(length(bad), "is", "are")), call. = FALSE)
    }
    return(as.matrix(X))
  }
  if (has_vars && is.matrix(X) && !identical(colnames(X), vars) &&
      all(vars %in% colnames(X))) {
    X <- X[, vars, drop = FALSE]
  }
  X
}
