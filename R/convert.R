#' Convert a trained forest into the list format
#'
#' Turns a forest trained by another package into the named list of per-tree
#' node vectors that [leaf_nodes()] walks. The result also holds the names of
#' the variables in the order in which the split variables index them
#' (`variable_names`): the columns of `X` must come in that order.
#'
#' @param x A trained forest.
#' @param ... Unused.
#' @return A named list with the elements `_num_trees`, `_root_nodes`,
#'   `_child_nodes`, `_split_vars`, `_split_values`, `_send_missing_left` and
#'   `variable_names`, of class `"leaf_forest"`.
#' @seealso [leaf_nodes()]
#' @export
as_leaf_forest <- function(x, ...) UseMethod("as_leaf_forest")

#' @export
as_leaf_forest.default <- function(x, ...) {
  stop("cannot convert an object of class ", paste(dQuote(class(x), FALSE), collapse = "/"),
       " into a leaf forest", call. = FALSE)
}

#' @describeIn as_leaf_forest A forest from `ranger::ranger()` trained with
#'   `write.forest = TRUE` (the default). Ranger numbers nodes from 0 and
#'   stores 0 for a missing child, as the list format does; its split
#'   variables index `forest$independent.variable.names` from 0, and an
#'   observation goes left when its value is `<=` the split value. Missing
#'   values are sent left.
#' @export
as_leaf_forest.ranger <- function(x, ...) {
  f <- x$forest
  if (is.null(f)) {
    stop("the ranger object holds no forest: train it with write.forest = TRUE", call. = FALSE)
  }
  vars <- f$independent.variable.names
  if (!is.null(f$is.ordered) && !all(f$is.ordered)) {
    stop("the forest splits unordered factors into partitions (",
         paste(vars[!f$is.ordered], collapse = ", "),
         "), which the list format cannot express; train with ",
         "respect.unordered.factors = \"order\" or \"ignore\"", call. = FALSE)
  }
  n_tree <- f$num.trees
  n_nodes <- lengths(f$split.varIDs)
  structure(list(
    `_num_trees` = as.integer(n_tree),
    `_root_nodes` = rep(list(0L), n_tree),
    `_child_nodes` = lapply(f$child.nodeIDs, function(ch) {
      list(as.integer(ch[[1L]]), as.integer(ch[[2L]]))
    }),
    `_split_vars` = lapply(f$split.varIDs, as.integer),
    `_split_values` = lapply(f$split.values, as.double),
    `_send_missing_left` = lapply(n_nodes, function(k) rep(TRUE, k)),
    variable_names = vars
  ), class = "leaf_forest")
}
