# The randomForest source: its trees in the list format, its in-bag counts.

#' @describeIn as_leaf_forest A forest from `randomForest::randomForest()`,
#'   for regression or classification. Its 1-based
#'   node numbers become 0-based indices, so the leaf numbers of
#'   [leaf_nodes()] equal the node numbers that `predict(x, newdata, nodes =
#'   TRUE)` reports.
#' @export
as_leaf_forest.randomForest <- function(x, ...) {
  f <- x$forest
  if (is.null(f)) {
    abort_arg("x", "holds no forest: train it with keep.forest = TRUE.",
              class = "kelpieWeights_error_not_a_forest")
  }
  parts <- c("ncat", "ndbigtree", "nodestatus", "bestvar", "xbestsplit")
  if (!all(parts %in% names(f)) || !(!is.null(f$treemap) || !is.null(f$leftDaughter)) ||
      !is.numeric(x$ntree) || length(x$ntree) != 1L || length(f$ndbigtree) < x$ntree) {
    abort_arg("x", "is a randomForest fit without its node matrices: refit it with keep.forest = TRUE.",
              class = "kelpieWeights_error_not_a_forest")
  }
  vars <- names(f$ncat)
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
    vars <- as.integer(pmax(f$bestvar[k, t] - 1L, 0L))
    # a split on an unordered factor holds the set of levels that go left:
    # the level coded j when bit j - 1 is set
    list(left = link(1L), right = link(2L), vars = vars,
         values = as.double(f$xbestsplit[k, t]),
         subsets = which(!leaf & f$ncat[vars + 1L] > 1L) - 1L)
  })
  part <- function(name) lapply(trees, `[[`, name)
  # randomForest keeps levels only for unordered factors
  levels <- lapply(seq_along(f$ncat), function(v) {
    lev <- f$xlevels[[v]]
    if (is.character(lev)) lev
  })
  # a formula fit keeps the kinds of its variables in its terms
  classes <- attr(x$terms, "dataClasses")
  kinds <- if (!is.null(classes) && !is.null(vars) && all(vars %in% names(classes))) {
    unname(c(numeric = "numeric", logical = "numeric", factor = "factor", ordered = "factor",
             character = "factor")[classes[vars]])
  } else rep(NA_character_, length(f$ncat))
  new_leaf_forest(part("left"), part("right"), part("vars"), part("values"),
                  variable_names = vars, n_variables = length(f$ncat), levels = levels,
                  kinds = kinds,
                  unseen_levels = "refuse",
                  missing = if (inherits(x, "randomForest.formula")) "na" else "refuse",
                  source = "randomForest",
                  subsets = if (any(f$ncat > 1L)) part("subsets"))
}


#' @export
forest_inbag.randomForest <- function(forest) {
  counts <- forest$inbag
  if (is.null(counts)) return(NULL)
  matrix(as.integer(counts), nrow = NROW(counts))
}
