# Conversion of source fits (ranger, randomForest, cforest) into the list format, and its print and summary methods.

#' Convert a trained forest into the list format
#'
#' Turns a forest trained by ranger, randomForest or partykit's `cforest()`
#' into the named list of
#' per-tree node vectors that [leaf_nodes()] walks, together with what
#' [leaf_nodes()] needs to treat new data the way the source package does:
#' the names of the forest's variables, the level order of its factors, and
#' its rule for missing values. [leaf_nodes()] converts such a fit by
#' itself; call `as_leaf_forest()` to convert once and
#' walk many data sets.
#'
#' @section Leaf numbers:
#' The leaf numbers that [leaf_nodes()] gives for a converted forest are the
#' source's own: ranger's terminal node IDs plus 1 (`predict(fit, data, type
#' = "terminalNodes")` numbers nodes from 0), randomForest's node numbers
#' (`attr(predict(fit, data, nodes = TRUE), "nodes")`) unchanged, and
#' cforest's node ids (`predict(fit, data, type = "node")`) unchanged.
#'
#' @section Factors and character columns:
#' The data's factor and character columns are turned into the numbers the
#' trees split on as the source's `predict()` does:
#' \itemize{
#'   \item ranger, `respect.unordered.factors = "order"`: the fit keeps each
#'     factor's level order (ordered factors included); values are coded by
#'     their position in it, and levels the forest never saw come after all
#'     of its levels, as in ranger.
#'   \item ranger, `respect.unordered.factors = "ignore"`, and randomForest's
#'     ordered factors: the fit keeps no levels, so factors are coded by their
#'     own level order and character columns by their sorted distinct values,
#'     as the source does. A kernel ([forest_kernel()]) does better: it keeps
#'     the levels of its training rows and codes later rows by label, so
#'     that levels in another order give the same leaves, and it refuses
#'     labels the training rows did not have.
#'   \item Unordered factors split into subsets of levels: randomForest's
#'     unordered factors (up to its 53 levels) and ranger's
#'     `respect.unordered.factors = "partition"` (the default with
#'     `splitrule = "extratrees"`; up to 53 levels). Each such split keeps
#'     the set of levels that go left, exactly as the source's
#'     `predict()` sends them. randomForest keeps the training levels:
#'     values are matched by label, and a level it never saw is refused, as
#'     its `predict()` refuses it. ranger keeps none in this mode: its
#'     `predict()` codes a factor by the data's own level order, and a level
#'     past the training levels' count goes left; a bare walk does the same,
#'     and a kernel codes by the training rows' labels and refuses new ones.
#' }
#'
#' Columns of other classes: `Date` and `POSIXct` (and `POSIXlt`) columns
#' are the numbers the source trained on (days, seconds); a 64-bit integer
#' (`integer64`, read with the bit64 package) is read as its value where a
#' double holds it exactly and refused otherwise; time differences, whose
#' number depends on their units, complex and list columns are refused.
#'
#' @section Missing values:
#' ranger's `predict()` refuses data with missing values, and so does
#' [leaf_nodes()] for a ranger forest. randomForest's `predict()` gives `NA`
#' for an observation with a missing value when the forest was fitted with a
#' formula (and refuses the data otherwise); [leaf_nodes()] gives that
#' observation `NA` leaves in every tree (or refuses the data). A cforest
#' forest walks them by a fixed rule, below.
#'
#' @section partykit's cforest:
#' \itemize{
#'   \item Variables: the columns of the fit's model frame that the right-hand
#'     side of its formula names (`attr(fit$predictf, "variables")`), taken
#'     by name. A term that transforms a variable, such as `log(x)`, is a
#'     column of that name holding the transformed values: for such a fit,
#'     pass `model.frame(fit$predictf, newdata, na.action = na.pass)`.
#'   \item Factors, ordered or not, are coded by the position of each label
#'     among the training levels, so data with its levels in another order,
#'     or as characters, reaches the same leaves. The training levels are
#'     those that a training row holds: partykit drops the others when it
#'     fits, and so levels that a factor lists but no value holds are
#'     dropped here too, in the training rows and in new ones. A value at a
#'     level that the forest never saw is refused (class
#'     `kelpieWeights_error_levels`), as partykit's `predict()` refuses it.
#'   \item Missing values: partykit cannot place a missing value, a level
#'     that none of a node's training rows held (`NA` in the split's
#'     `index`), nor the infinity that its bins leave out (`-Inf`; `Inf` for
#'     a split with `right = FALSE`). It sends such a value by the node's
#'     surrogate splits in turn, then at random, each kid with its share of
#'     the node's training rows (the split's `prob`), so two calls of its
#'     `predict()` can differ. The converted forest follows the surrogate
#'     splits as partykit does and then sends the value to the kid with the
#'     largest share (the last among equal shares), where partykit sends it
#'     for a forest fitted with `majority = TRUE`. For such a forest, for
#'     MIA splits (`MIA = TRUE`, whose shares are 0 and 1), and for data that
#'     no split fails to place, the leaves are partykit's own; otherwise they
#'     are those of the majority rule, the most likely of partykit's draws.
#'   \item Training rows with missing values: partykit grows a tree by the
#'     same rule, so with `majority = FALSE` (its default) it sends a drawn
#'     row that no split places to a kid at random, and it records no
#'     row's leaf (its `predict(fit, type = "node")` draws anew). A kernel
#'     ([forest_kernel()]) places such training rows by the majority rule
#'     too: a few of them can then sit in another leaf than the one they
#'     helped grow, and the kernel's leaf sizes, forest weights and
#'     out-of-bag weights count them there. For leaves exactly as grown,
#'     fit with `majority = TRUE` (`cforest(..., majority = TRUE)`, which
#'     keeps cforest's other defaults, or `control = ctree_control(majority
#'     = TRUE, ...)`), with MIA splits, or on rows without missing values
#'     (nor `-Inf`). The check of the training rows ([forest_kernel()])
#'     allows for a few such rows; where a forest grown with `majority =
#'     FALSE` on rows with missing values fails it, its error (class
#'     `kelpieWeights_error_random_missing`) names both causes, rows placed
#'     at random or rows that are not the training rows, and the fix.
#'   \item Surrogate splits (`maxsurrogate > 0`) become nodes that test
#'     whether each split places the value; a split's kids are then reached
#'     from several nodes, and such trees take the slower walk that tests
#'     every step.
#'   \item In-bag counts ([forest_kernel()] takes them by itself): the fit's
#'     case weights per tree, `fit$weights` (0 or 1 for the default
#'     subsamples, counts with `perturb = list(replace = TRUE)`), or for an
#'     honest forest its `honest_weights`, which its `predict()` uses. The
#'     forest weights ([forest_weights()]) are then partykit's
#'     `predict(fit, newdata, type = "weights")` with each column divided by
#'     its sum, the weights of its default `scale = TRUE` (its `scale =
#'     FALSE`, which pools the counts over trees before it divides, is not
#'     reproduced), and the out-of-bag weights of the training rows are
#'     those of `predict(fit, type = "weights", OOB = TRUE)`: both leave out
#'     the trees whose sample holds the row, and a row in every tree's
#'     sample has none. partykit gives an honest forest no out-of-bag
#'     weights (it ignores `OOB`); the out-of-bag weights of the kernel then
#'     leave out the trees whose honest sample holds the row.
#' }
#'
#' @param x A fitted `ranger` object (or its `forest` element) trained with
#'   `write.forest = TRUE`, or a `randomForest` object trained with
#'   `keep.forest = TRUE`, or a `cforest` object of partykit. A forest that
#'   is already converted is returned as it is.
#' @param ... Unused.
#' @return A forest of class `"leaf_forest"`: a list with the elements
#'   `_num_trees`, `_root_nodes`, `_child_nodes`, `_split_vars`,
#'   `_split_values` and `_send_missing_left` described in [leaf_nodes()],
#'   and `variable_names` (the variables in the order in which the split
#'   variables index them), `n_variables`, `variable_levels` (per variable,
#'   the recorded level order or `NULL`), `variable_types` (per variable,
#'   `"numeric"` or `"factor"` as trained, `NA` where the source does not
#'   record it; data whose column changes kind is refused), `unseen_levels`
#'   (for levels the forest never saw: `"last"`, `"refuse"`, or
#'   `"drop_unused"`, refused only where a value holds them), `missing`
#'   (`"refuse"`, `"na"`, or `"walk"`: by the flags of `_send_missing_left`)
#'   and `source`; a forest with subset splits has
#'   `_subset_splits` (see [leaf_nodes()]), and a cforest forest
#'   `infinite_missing` (per variable, the infinity that its splits take for
#'   a missing value, or `NA`).
#' @seealso [leaf_nodes()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mag ~ lat + long + depth + stations, data = quakes,
#'                         num.trees = 10, num.threads = 1, seed = 1)
#'   forest <- as_leaf_forest(fit)
#'   forest
#'   leaves <- leaf_nodes(forest, quakes[1:5, ], threads = 1)
#'   # ranger's own terminal nodes, plus 1
#'   own <- predict(fit, quakes[1:5, ], type = "terminalNodes",
#'                  num.threads = 1)$predictions
#'   all(leaves == own + 1)
#' }
#' if (requireNamespace("partykit", quietly = TRUE)) {
#'   fit <- partykit::cforest(mag ~ lat + long + depth, data = quakes[1:300, ],
#'                            ntree = 10)
#'   # partykit's own node ids
#'   own <- do.call(cbind, predict(fit, quakes[1:5, ], type = "node"))
#'   all(leaf_nodes(fit, quakes[1:5, ], threads = 1) == own)
#' }
#' @export
as_leaf_forest <- function(x, ...) UseMethod("as_leaf_forest")

#' @export
as_leaf_forest.default <- function(x, ...) not_a_forest(x, "x")

#' @export
as_leaf_forest.leaf_forest <- function(x, ...) x

# What a source knows has one home: a method per source, in the file
# source_<name>.R. as_leaf_forest() gives its trees in the list format,
# with how it codes columns and treats missing values; forest_inbag() gives
# its in-bag counts; a source without trees to walk gives its leaves to a
# kernel through kernel_source(), kernel_source_leaves(), node_counts() and
# source_averages() (R/forest_kernel.R). A new source is one file of methods.

# Whether `x` is a fit of some source that as_leaf_forest() converts.
is_forest_source <- function(x) {
  is.object(x) && !inherits(x, c("leaf_forest", "packed_forest")) &&
    any(vapply(class(x), function(cl) {
      !is.null(utils::getS3method("as_leaf_forest", cl, optional = TRUE))
    }, logical(1)))
}

# In-bag counts recorded by a source forest, as an n x T integer matrix, or
# NULL where it recorded none (or is no fit at all).
forest_inbag <- function(forest) UseMethod("forest_inbag")

#' @export
forest_inbag.default <- function(forest) NULL

# The list format from per-tree node vectors, rooted at node 0, with what
# leaf_nodes() needs to prepare data the way the source does. `subsets`:
# per tree, the 0-based nodes whose split is a subset of levels (see
# ?leaf_nodes), or NULL for none. `missing_left`: per tree, where each node
# sends a missing value, for a source that walks them (missing = "walk");
# other converted forests never walk one (leaf_nodes() refuses it or gives
# NA), so their flags are never read.
new_leaf_forest <- function(left, right, vars, values, variable_names, n_variables, levels,
                            kinds, unseen_levels, missing, source, subsets = NULL,
                            missing_left = NULL) {
  out <- list(
    `_num_trees` = length(left),
    `_root_nodes` = rep(list(0L), length(left)),
    `_child_nodes` = Map(list, left, right),
    `_split_vars` = vars,
    `_split_values` = values,
    `_send_missing_left` = missing_left %||% lapply(lengths(left), function(k) rep(TRUE, k)),
    variable_names = variable_names,
    n_variables = n_variables,
    variable_levels = levels,
    variable_types = kinds,
    unseen_levels = unseen_levels,
    missing = missing,
    source = source
  )
  if (!is.null(subsets)) out[["_subset_splits"]] <- lapply(subsets, as.integer)
  structure(out, class = "leaf_forest")
}

#' Print and summarise a converted forest
#'
#' `format()` gives a few lines on a forest from [as_leaf_forest()]: its
#' source, trees, variables and nodes, how factors are coded and what
#' happens to missing values; `print()` shows them. `summary()` adds the
#' number of nodes and leaves and the depth of each tree.
#'
#' A kernel's forest (`forest_kernel()$forest`) keeps its trees packed for
#' the walk, one 16-byte record per node (class `"packed_forest"`); it walks,
#' prints and summarises as the forest it was packed from.
#'
#' @param x,object A forest from [as_leaf_forest()], or a kernel's forest.
#' @param ... Unused.
#' @return `format()`: a character vector, one element per line. `print()`:
#'   `x`, invisibly. `summary()`: a list of class `"summary_leaf_forest"`
#'   with `source`, `trees`, `variables`, and the per-tree integer vectors
#'   `nodes`, `leaves` and `depth`; it prints as a short table.
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE)) {
#'   fit <- randomForest::randomForest(mag ~ ., data = quakes, ntree = 5)
#'   forest <- as_leaf_forest(fit)
#'   forest
#'   summary(forest)
#' }
#' @name leaf_forest
NULL

#' @rdname leaf_forest
#' @export
format.leaf_forest <- function(x, ...) {
  vars <- x$variable_names
  n_var <- x$n_variables %||% length(vars)
  var_text <- if (length(vars)) {
    shown <- if (length(vars) > 6L) c(vars[1:5], "...") else vars
    sprintf(" (%s)", paste(shown, collapse = ", "))
  } else ", taken by position"
  nodes <- if (inherits(x, "packed_forest")) sum(as.double(x$`_node_counts`))
           else sum(lengths(lapply(x$`_child_nodes`, `[[`, 1L)))
  kept <- !vapply(x$variable_levels %||% list(), is.null, logical(1))
  from_data <- kept & (x$levels_from_data %||% FALSE)
  factors <- vars[kept & !from_data]
  c(sprintf("<leaf_forest> from %s: %s %s, %s %s%s, %s nodes",
            x$source %||% "a list", fmt_count(x$`_num_trees`),
            ngettext(x$`_num_trees`, "tree", "trees"), fmt_count(n_var),
            ngettext(n_var, "variable", "variables"), var_text, fmt_count(nodes)),
    if (length(factors)) {
      sprintf("  factor levels kept for %s; unseen levels %s", paste(factors, collapse = ", "),
              switch(x$unseen_levels %||% "refuse", last = "go after all known ones",
                     drop_unused = "are refused where a value holds them",
                     "are refused"))
    },
    if (any(from_data)) {
      sprintf("  levels of %s kept from the training rows, matched by label; unseen levels are refused",
              paste(vars[from_data], collapse = ", "))
    },
    sprintf("  missing values in the data: %s",
            switch(x$missing %||% "walk", refuse = "refused, as the source does",
                   na = "give NA leaves, as the source does",
                   walk = "sent by _send_missing_left")))
}

#' @rdname leaf_forest
#' @export
print.leaf_forest <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @rdname leaf_forest
#' @export
summary.leaf_forest <- function(object, ...) {
  shape <- lapply(seq_len(object$`_num_trees`), function(t) {
    if (inherits(object, "packed_forest")) return(packed_shape(object, t))
    ch <- object$`_child_nodes`[[t]]
    tree_shape(ch[[1L]], ch[[2L]], object$`_root_nodes`[[t]])
  })
  structure(list(source = object$source, trees = object$`_num_trees`,
                 variables = object$n_variables %||% length(object$variable_names),
                 nodes = vapply(shape, `[[`, 0L, "nodes"),
                 leaves = vapply(shape, `[[`, 0L, "leaves"),
                 depth = vapply(shape, `[[`, 0L, "depth")),
            class = "summary_leaf_forest")
}

#' @export
print.summary_leaf_forest <- function(x, ...) {
  cat(sprintf("<leaf_forest> from %s: %s trees over %s variables\n", x$source %||% "a list",
              fmt_count(x$trees), fmt_count(x$variables)))
  if (x$trees > 0L) {
    spread <- function(v) c(min(v), sort(v)[ceiling(length(v) / 2)], max(v))
    tab <- rbind(spread(x$nodes), spread(x$leaves), spread(x$depth))
    dimnames(tab) <- list(c("nodes", "leaves", "depth"), c("min", "median", "max"))
    cat("per tree:\n")
    print(tab)
  }
  invisible(x)
}

# Nodes reachable from the root, leaves among them and the depth, by levels.
# A node that several links reach (the steps of a cforest split with
# surrogates share their kids) counts once, at the first level it is met.
tree_shape <- function(left, right, root) {
  level <- root
  seen <- integer(0)
  nodes <- leaves <- 0L
  depth <- -1L
  # a malformed list could link in circles: no tree is deeper than its size
  while (length(level) && depth < length(left)) {
    depth <- depth + 1L
    is_leaf <- left[level + 1L] == 0L & right[level + 1L] == 0L
    fresh <- !level %in% seen
    seen <- c(seen, level[fresh])
    nodes <- nodes + sum(fresh)
    leaves <- leaves + sum(is_leaf[fresh])
    inner <- level[!is_leaf]
    level <- unique(c(left[inner + 1L], right[inner + 1L]))
  }
  list(nodes = nodes, leaves = leaves, depth = max(depth, 0L))
}

#' @rdname leaf_forest
#' @export
format.packed_forest <- function(x, ...) format.leaf_forest(x, ...)

#' @rdname leaf_forest
#' @export
print.packed_forest <- print.leaf_forest

#' @rdname leaf_forest
#' @export
summary.packed_forest <- function(object, ...) summary.leaf_forest(object, ...)

# The same for a packed tree, whose records are its reachable nodes: every
# inner one has two children, so a tree of m records has (m + 1) / 2 leaves.
packed_shape <- function(forest, t) {
  nodes <- length(forest$`_packed_nodes`[[t]]) %/% codes$packed_record_bytes
  list(nodes = nodes, leaves = (nodes + 1L) %/% 2L, depth = forest$`_packed_depths`[[t]])
}

# The error for a value that is not a forest at all.
not_a_forest <- function(x, arg, lists = FALSE) {
  abort_arg(arg, sprintf("must be a trained forest: cannot use %s as a forest. Give a fit of ranger::ranger(), randomForest::randomForest() or partykit::cforest()%s.",
                         class_text(x), if (lists) ", or a forest list as described in ?leaf_nodes" else ""),
            class = "kelpieWeights_error_not_a_forest")
}
