# The ranger source: its trees in the list format, its in-bag counts.

#' @describeIn as_leaf_forest A forest from `ranger::ranger()`. Ranger numbers
#'   nodes from 0 and stores 0 for a missing child, as the list format does;
#'   its split variables index `forest$independent.variable.names` from 0, and
#'   an observation goes left when its value is `<=` the split value.
#' @export
as_leaf_forest.ranger <- function(x, ...) {
  if (is.null(x$forest)) {
    abort_arg("x", "holds no forest: train it with write.forest = TRUE.",
              class = "kelpieWeights_error_not_a_forest")
  }
  as_leaf_forest.ranger.forest(x$forest)
}

#' @export
as_leaf_forest.ranger.forest <- function(x, ...) {
  f <- x
  parts <- c("child.nodeIDs", "split.varIDs", "split.values", "independent.variable.names")
  if (!all(parts %in% names(f)) || !is.list(f$child.nodeIDs)) {
    abort_arg("x", "is a ranger forest without its node vectors: refit it with write.forest = TRUE.",
              class = "kelpieWeights_error_not_a_forest")
  }
  if (!is.null(f$dependent.varID)) {
    abort_arg("x", "was grown by a ranger version before 0.11.5, whose split variables count the response: refit it with a current version.",
              class = "kelpieWeights_error_not_a_forest")
  }
  vars <- f$independent.variable.names
  levels <- rep(list(NULL), length(vars))
  # with levels recorded (respect.unordered.factors = "order"), a variable
  # without them was numeric; otherwise ranger keeps no kinds
  kinds <- rep(NA_character_, length(vars))
  if (!is.null(f$covariate.levels)) {
    levels <- unname(f$covariate.levels)
    kinds <- ifelse(vapply(levels, is.null, logical(1)), "numeric", "factor")
  }
  left <- lapply(f$child.nodeIDs, function(ch) as.integer(ch[[1L]]))
  right <- lapply(f$child.nodeIDs, function(ch) as.integer(ch[[2L]]))
  split_vars <- lapply(f$split.varIDs, as.integer)
  values <- lapply(f$split.values, as.double)
  # Unordered factors under respect.unordered.factors = "partition" split
  # into subsets: the level coded k goes right when bit k - 1 of the split
  # value is set. At most 53 levels (ranger's limit), so the complement in
  # 53 bits is the set that goes left, exactly.
  unordered <- if (!is.null(f$is.ordered)) which(!f$is.ordered) - 1L
  subsets <- NULL
  if (length(unordered)) {
    kinds[unordered + 1L] <- "factor"
    subsets <- lapply(seq_along(left), function(t) {
      which((left[[t]] != 0L | right[[t]] != 0L) & split_vars[[t]] %in% unordered) - 1L
    })
    values <- Map(function(v, nodes) {
      v[nodes + 1L] <- 2^53 - 1 - floor(v[nodes + 1L])
      v
    }, values, subsets)
  }
  new_leaf_forest(left, right, split_vars, values,
    variable_names = vars, n_variables = length(vars), levels = levels, kinds = kinds,
    unseen_levels = "last", missing = "refuse", source = "ranger", subsets = subsets
  )
}


#' @export
source_counts.ranger <- function(forest) {
  counts <- forest$inbag.counts
  if (is.null(counts)) return(NULL)
  if (!is.list(counts) || length(unique(lengths(counts))) > 1L) {
    abort_arg("forest", "holds in-bag counts of unequal lengths per tree; refit it with keep.inbag = TRUE.")
  }
  if (!length(counts)) return(compact_counts(forest_inbag(forest)))
  compact_tree_counts(counts)
}

#' @export
forest_inbag.ranger <- function(forest) {
  counts <- forest$inbag.counts
  if (is.null(counts)) return(NULL)
  if (!is.list(counts) || length(unique(lengths(counts))) > 1L) {
    abort_arg("forest", "holds in-bag counts of unequal lengths per tree; refit it with keep.inbag = TRUE.")
  }
  matrix(as.integer(unlist(counts, use.names = FALSE)), ncol = length(counts))
}
