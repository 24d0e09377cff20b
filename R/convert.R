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
  new_leaf_forest(
    left = lapply(f$child.nodeIDs, function(ch) as.integer(ch[[1L]])),
    right = lapply(f$child.nodeIDs, function(ch) as.integer(ch[[2L]])),
    vars = lapply(f$split.varIDs, as.integer),
    values = lapply(f$split.values, as.double),
    variable_names = vars
  )
}

#' @describeIn as_leaf_forest A forest from `randomForest::randomForest()`
#'   trained with `keep.forest = TRUE` (the default), for regression or
#'   classification. Its 1-based node numbers become 0-based indices, so the
#'   leaf numbers of [leaf_nodes()] equal the node numbers that
#'   `predict(x, newdata, nodes = TRUE)` reports. Forests that split
#'   factors with more than one level into subsets are refused.
#' @export
as_leaf_forest.randomForest <- function(x, ...) {
  f <- x$forest
  if (is.null(f)) {
    stop("the randomForest object holds no forest: train it with keep.forest = TRUE",
         call. = FALSE)
  }
  vars <- names(f$ncat)
  if (any(f$ncat > 1L)) {
    stop("the forest splits factors into subsets (", paste(vars[f$ncat > 1L], collapse = ", "),
         "), which the list format cannot express", call. = FALSE)
  }
  n_tree <- as.integer(x$ntree)
  daughters <- if (!is.null(f$treemap)) {
    function(t, side) f$treemap[, side, t]
  } else {
    function(t, side) if (side == 1L) f$leftDaughter[, t] else f$rightDaughter[, t]
  }
  trees <- lapply(seq_len(n_tree), function(t) {
    k <- seq_len(f$ndbigtree[t])
    leaf <- f$nodestatus[k, t] == -1L
    link <- function(side) {
      d <- as.integer(daughters(t, side)[k])
      ifelse(leaf | d == 0L, 0L, d - 1L)
    }
    list(left = link(1L), right = link(2L),
         vars = as.integer(pmax(f$bestvar[k, t] - 1L, 0L)),
         values = as.double(f$xbestsplit[k, t]))
  })
  part <- function(name) lapply(trees, `[[`, name)
  new_leaf_forest(part("left"), part("right"), part("vars"), part("values"), vars)
}

# The list format from per-tree node vectors, rooted at node 0. Converted
# forests send missing values left: their peers' training saw none.
new_leaf_forest <- function(left, right, vars, values, variable_names) {
  structure(list(
    `_num_trees` = length(left),
    `_root_nodes` = rep(list(0L), length(left)),
    `_child_nodes` = Map(list, left, right),
    `_split_vars` = vars,
    `_split_values` = values,
    `_send_missing_left` = lapply(lengths(left), function(k) rep(TRUE, k)),
    variable_names = variable_names
  ), class = "leaf_forest")
}
