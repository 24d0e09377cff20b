# The leaf every observation reaches in every tree, with the forest and data normalisers it walks through.

#' Leaf reached by every observation in every tree
#'
#' Drops every row of `X` down every tree of `forest` and returns the node
#' number of the leaf it reaches.
#'
#' @section Columns of X:
#' When the forest names its variables (every converted forest does, as does
#' a forest list with a `variable_names` element) and `X` has column names,
#' every variable of the forest must be among them: they are taken by name,
#' in the forest's order, and other columns are ignored. A matrix without
#' column names is taken by position and must have one column per variable
#' of the forest; when the forest names its variables this raises a warning
#' (class `kelpieWeights_warning_by_position`), since columns in another
#' order would silently give other leaves: name the columns, or set
#' `options(kelpieWeights.by_position = TRUE)` to take them by position
#' without a word. A forest list without variable names takes the columns of
#' `X` by position: its split variables index them from 0.
#'
#' @section Factors, characters and missing values:
#' For a forest from [as_leaf_forest()] (or a ranger, randomForest or cforest fit),
#' factor and character columns are coded as the source package's
#' `predict()` codes them, and missing values (`NA`, `NaN`) are treated as
#' it treats them: a ranger forest refuses them, a randomForest forest
#' fitted with a formula gives the observation `NA` in every tree, and a
#' cforest forest sends them by its surrogate splits and then to the
#' majority kid. See
#' [as_leaf_forest()] for the details. A forest list takes numbers only, and
#' sends a missing value to the side its `_send_missing_left` flag names.
#' Infinite values compare as numbers.
#'
#' @section The forest list:
#' `forest` may also be a named list with these elements (others are
#' ignored):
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
#'   \item{`_subset_splits`}{optional: per tree, an integer vector of the
#'     0-based nodes whose split is a subset of levels rather than a
#'     threshold. Such a node's `_split_values` entry is the set of levels
#'     that go left, as a whole number: the level coded k (1, 2, ...) goes
#'     left when bit k - 1 is set, that is when
#'     `floor(value / 2^(k - 1)) %% 2 == 1`; any other value (another
#'     level, a number that is no level code) goes right, and a missing one
#'     by `_send_missing_left`. Converted forests code a factor column by
#'     the position of its label among the training levels.}
#'   \item{`variable_names`}{optional: the names of the variables that the
#'     split variables index, in that order.}
#' }
#'
#' @section Malformed forest lists:
#' A read past the end of a per-tree vector (or of `X`, for a split variable
#' beyond its columns) raises the warning "subscript out of bounds" and reads
#' as `NA`. A negative or `NA` root, child link or split variable met by the
#' walk is an error naming the tree (counted from 1) and the node (its 0-based
#' index), as is a node past the end of its tree's vectors that the walk
#' cannot leave, and a walk that passes more links than the tree has nodes:
#' its child links form a cycle. A negative or `NA` `_num_trees` is an error.
#'
#' @param forest A forest: a fit of `ranger::ranger()`,
#'   `randomForest::randomForest()` or `partykit::cforest()` (converted by
#'   [as_leaf_forest()]), a
#'   forest that [as_leaf_forest()] returned, or a forest list as described
#'   below.
#' @param X The data, one row per observation: a data frame or a numeric
#'   matrix (integer and logical values count as numbers). See the sections
#'   below for how its columns are matched to the forest's variables.
#' @param threads The number of threads to use, at least 1; the result does
#'   not depend on it. See [default_threads()].
#' @param progress Whether to report progress on the console when the call
#'   runs for more than a few seconds; by default only in interactive
#'   sessions.
#' @return An integer matrix with one row per observation and one column per
#'   tree: the 1-based node number of the leaf reached (node index + 1), or
#'   `NA` for an observation that the forest does not place.
#' @seealso [as_leaf_forest()], [global_leaves()], [leaf_membership()]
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
#' leaf_nodes(stump, matrix(c(4, 5, 6, NA)), threads = 1)
#'
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mag ~ lat + long + depth, data = quakes,
#'                         num.trees = 5, num.threads = 1, seed = 1)
#'   head(leaf_nodes(fit, quakes, threads = 1))
#' }
#' @export
leaf_nodes <- function(forest, X, threads = default_threads(), progress = interactive()) {
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  leaves <- walk_rows(forest, X, threads, progress)
  # removing an attribute copies the matrix, so only when there is one
  if (!is.null(attr(leaves, "unplaced"))) attr(leaves, "unplaced") <- NULL
  leaves
}

# The leaf matrix of the rows of X, whose argument is named `arg` in
# messages; rows with NA leaves are listed in attr "unplaced". `what` labels
# the progress line.
walk_rows <- function(forest, X, threads, progress, arg = "X", what = "leaf_nodes") {
  forest <- forest_arg(forest)
  walk_data(forest, forest_data(X, forest, arg), threads, progress, what)
}

# The same for X as forest_data() gave it.
walk_data <- function(forest, X, threads, progress, what) {
  leaves <- .Call(`_kelpieWeights_leaf_nodes_cpp`, forest, X, threads, progress, what)
  unplaced <- attr(X, "unplaced")
  if (length(unplaced)) {
    leaves[unplaced, ] <- NA_integer_
    attr(leaves, "unplaced") <- unplaced
  }
  leaves
}

# A converted forest with the kind ("numeric" or "factor") of each variable
# taken from the training rows X where the source does not record it
# (ranger's respect.unordered.factors = "ignore", randomForest without a
# formula): a kernel then refuses new rows whose columns change kind, which
# the source's predict() would code differently without a word. The levels
# of factor and character columns are kept too where the source keeps none,
# flagged in `levels_from_data`: new rows are then coded by label, as in
# training, where the source's predict() codes them by their own level
# order, and labels the training rows did not have are refused.
with_column_kinds <- function(forest, X) {
  if (!inherits(forest, "leaf_forest")) return(forest)
  vars <- forest$variable_names
  n_var <- forest$n_variables %||% length(vars)
  cols <- if (length(vars) && !is.null(colnames(X))) match(vars, colnames(X))
          else if (ncol(X) == n_var) seq_len(n_var)
  if (is.null(cols)) return(forest)
  # a matrix's columns share its type, which a column without rows shows
  column <- function(j) if (is.data.frame(X)) X[[j]] else X[0L, j]
  kinds <- vapply(cols, function(j) {
    if (is.na(j)) NA_character_ else column_kind(column(j))
  }, character(1))
  known <- forest$variable_types %||% rep(NA_character_, n_var)
  forest$variable_types <- ifelse(is.na(known), kinds, known)
  if (is.data.frame(X)) {
    levels <- forest$variable_levels %||% rep(list(NULL), n_var)
    from_data <- vapply(seq_len(n_var), function(v) {
      is.null(levels[[v]]) && !is.na(cols[[v]]) && column_kind(column(cols[[v]])) == "factor"
    }, logical(1))
    for (v in which(from_data)) {
      col <- column(cols[[v]])
      levels[v] <- list(if (is.factor(col)) levels(col) else levels(factor(col)))
    }
    forest$variable_levels <- levels
    forest$levels_from_data <- from_data
  }
  forest
}

column_kind <- function(col) if (is.factor(col) || is.character(col)) "factor" else "numeric"

forest_elements <- c("_num_trees", "_root_nodes", "_child_nodes", "_split_vars",
                     "_split_values", "_send_missing_left")

# The forest with its trees packed for the walk through data of n_cols
# columns, as a kernel keeps it: one 16-byte record per node in place of five
# R vectors, and no packing on each later walk. A forest with a tree that the
# packing cannot lay out (links or split variables out of range, values that
# need a conversion) keeps its lists.
pack_forest <- function(forest, n_cols, threads) {
  if (inherits(forest, "packed_forest")) return(forest)
  packed <- .Call(`_kelpieWeights_forest_pack_cpp`, forest, n_cols, threads)
  if (is.null(packed)) return(forest)
  out <- forest[setdiff(names(forest), c(forest_elements, "_subset_splits"))]
  out[["_num_trees"]] <- length(packed$nodes)
  out[["_packed_nodes"]] <- packed$nodes
  out[["_packed_depths"]] <- packed$depths
  out[["_node_counts"]] <- node_counts(forest)
  structure(out, class = c("packed_forest", intersect(class(forest), "leaf_forest")))
}

packed_elements <- c("_packed_nodes", "_packed_depths", "_node_counts")

# `forest` as a list the routine walks: fits are converted, forest lists
# passed on, anything else refused.
forest_arg <- function(forest, arg = "forest") {
  if (is_forest_source(forest)) {
    # the converter's errors name its own argument
    return(tryCatch(as_leaf_forest(forest), kelpieWeights_error = function(cnd) {
      cnd$message <- sub("^`x` ", paste0("`", arg, "` "), conditionMessage(cnd))
      cnd$arg <- arg
      stop(cnd)
    }))
  }
  if (inherits(forest, c("leaf_forest", "packed_forest"))) return(forest)
  if (!is.list(forest) || is.data.frame(forest)) not_a_forest(forest, arg, lists = TRUE)
  absent <- setdiff(forest_elements, names(forest))
  if (length(absent) == length(forest_elements) && is.object(forest)) {
    not_a_forest(forest, arg, lists = TRUE)
  }
  if (length(absent)) {
    abort_arg(arg, sprintf(
      "is a list without the %s %s: a forest list needs the elements %s (see ?leaf_nodes); or give a fit of ranger::ranger(), randomForest::randomForest() or partykit::cforest().",
      ngettext(length(absent), "element", "elements"), quote_names(absent),
      quote_names(forest_elements)), class = "kelpieWeights_error_not_a_forest")
  }
  vars <- forest[["variable_names"]]
  if (!is.null(vars) && (!is.character(vars) || anyNA(vars))) {
    abort_arg(arg, sprintf("has `variable_names` that are %s: give a character vector, without NA, of the names of the variables the split variables index, or drop the element.",
                           if (is.character(vars)) "NA in places" else describe(vars)))
  }
  forest
}

# X as the routine wants it: a double matrix of the forest's variables in its
# order, factors coded as the source codes them. Rows that the forest does not
# place (missing values under the rule "na") are listed in attr "unplaced".
forest_data <- function(X, forest, arg = "X") {
  if (is.null(X) || !(is.data.frame(X) || is.matrix(X))) {
    abort_arg(arg, sprintf("must be a data frame or a numeric matrix with one row per observation, not %s.",
                           describe(X)))
  }
  vars <- forest[["variable_names"]]
  n_vars <- if (inherits(forest, "leaf_forest")) forest$n_variables else length(vars)
  named_data <- !is.null(colnames(X))
  if (length(vars) && named_data) {
    absent <- setdiff(vars, colnames(X))
    if (length(absent)) {
      abort_arg(arg, sprintf(
        "lacks the forest's %s %s: give data with a column for every variable the forest was trained on (%d in all), named as in training.",
        ngettext(length(absent), "variable", "variables"), quote_names(absent), length(vars)),
        class = "kelpieWeights_error_columns")
    }
    if (!identical(colnames(X), vars)) X <- X[, match(vars, colnames(X)), drop = FALSE]
  } else if (length(n_vars) && n_vars > 0L && ncol(X) != n_vars) {
    abort_arg(arg, sprintf(
      "has %d %s%s, but the forest has %d %s: give one column per variable in the forest's order%s.",
      ncol(X), ngettext(ncol(X), "column", "columns"), if (named_data) "" else " and no column names",
      n_vars, ngettext(n_vars, "variable", "variables"),
      if (length(vars)) ", or name the columns" else ""), class = "kelpieWeights_error_columns")
  } else if (length(vars) && !named_data && !isTRUE(getOption("kelpieWeights.by_position"))) {
    warning(structure(class = c("kelpieWeights_warning_by_position", "warning", "condition"),
      list(message = sprintf(paste0(
        "`%s` has no column names, so its columns are taken by position as the forest's ",
        "variables %s. Name the columns (colnames(%s) <- ...) to have them matched by name, or ",
        "set options(kelpieWeights.by_position = TRUE) to take unnamed columns by position ",
        "without this warning."), arg, quote_names(vars, 4L), arg), call = NULL)))
  }
  X <- numeric_columns(X, forest, arg)
  if (inherits(forest, "leaf_forest") && length(forest$infinite_missing)) {
    X <- infinities_as_missing(X, forest$infinite_missing)
  }
  # a converted forest without a rule predates it: refuse rather than guess
  missing_rule <- if (inherits(forest, "leaf_forest")) forest$missing %||% "refuse"
  if (!is.null(missing_rule) && !identical(missing_rule, "walk") && anyNA(X)) {
    rows <- which(rowSums(is.na(X)) > 0L)
    if (identical(missing_rule, "na")) {
      attr(X, "unplaced") <- rows
    } else {
      cols <- which(colSums(is.na(X)) > 0L)
      col_names <- if (is.null(colnames(X))) as.character(cols) else colnames(X)[cols]
      abort_arg(arg, sprintf(
        "has missing values (NA or NaN) in %s %s, %s %s; a %s forest does not place observations with missing values: remove or impute them first.",
        ngettext(length(cols), "column", "columns"), quote_names(col_names),
        ngettext(length(rows), "row", "rows"), row_text(rows),
        forest$source %||% "converted"), class = "kelpieWeights_error_missing")
    }
  }
  X
}

# X with the infinity that a source takes for a missing value (per
# variable, or NA for none) made NaN, so that the walk sends it as one.
infinities_as_missing <- function(X, infinities) {
  for (j in which(!is.na(infinities) & seq_along(infinities) <= ncol(X))) {
    hit <- which(X[, j] == infinities[[j]])
    if (length(hit)) X[hit, j] <- NaN
  }
  X
}

# The columns of X as numbers, by the forest's recorded levels where it has
# them; a double matrix.
numeric_columns <- function(X, forest, arg = "X") {
  converted <- inherits(forest, "leaf_forest")
  levels <- if (converted) forest$variable_levels
  kinds <- if (converted) forest$variable_types
  if (is.matrix(X) && !is.data.frame(X)) {
    if (!(is.numeric(X) || is.logical(X))) {
      abort_arg(arg, sprintf("must be numeric, not a %s matrix: give a data frame to keep factor or character columns.",
                             typeof(X)))
    }
    with_levels <- sort(union(which(!vapply(levels %||% list(), is.null, logical(1))),
                              which(kinds == "factor")))
    if (length(with_levels)) {
      abort_arg(arg, sprintf("is a numeric matrix, but the forest's %s %s: give a data frame whose factor or character columns hold the levels.",
                             ngettext(length(with_levels), "variable", "variables"),
                             paste(quote_names(colnames(X)[with_levels] %||% with_levels),
                                   ngettext(length(with_levels), "is a factor", "are factors"))),
                class = "kelpieWeights_error_columns")
    }
    if (!is.double(X)) storage.mode(X) <- "double"
    return(X)
  }
  from_data <- if (converted) forest$levels_from_data
  cols <- lapply(seq_along(X), function(j) {
    column_number(X[[j]], names(X)[j], if (j <= length(levels)) levels[[j]], forest, converted,
                  if (j <= length(kinds)) kinds[[j]] else NA_character_, arg,
                  isTRUE(from_data[j]))
  })
  out <- matrix(as.double(unlist(cols, use.names = FALSE)), nrow(X), length(cols))
  colnames(out) <- names(X)
  out
}

# One column as numbers. `lev`: the training levels, by which a factor or
# character column is coded; `from_data`: whether they were kept from the
# training rows (no unseen label then has a place). A forest whose
# unseen_levels is "drop_unused" was fitted on levels that some row holds,
# so a level that only a factor's levels() lists, no value, is no new level.
column_number <- function(col, name, lev, forest, converted, kind = NA_character_, arg = "X",
                          from_data = FALSE) {
  what <- sprintf("column '%s'", name)
  if (inherits(col, "POSIXlt")) col <- as.POSIXct(col)
  if (!is.null(dim(col)) || is.list(col)) {
    abort_arg(arg, sprintf("%s must be a plain column of numbers, not %s.", what, describe_column(col)),
              class = "kelpieWeights_error_columns")
  }
  if (!is.null(lev)) {
    if (!(is.factor(col) || is.character(col))) {
      abort_arg(arg, sprintf("%s is %s, but the forest was trained on it as a factor: give a factor or character column with the training levels (%s).",
                             what, describe_column(col), quote_names(lev, 5L)),
                class = "kelpieWeights_error_columns")
    }
    values <- if (!is.factor(col)) sort(unique(col))
              else if (identical(forest$unseen_levels, "drop_unused") && !from_data) {
                levels(col)[tabulate(col, nlevels(col)) > 0L]
              } else levels(col)
    unseen <- setdiff(values[!is.na(values)], lev)
    if (length(unseen) && (from_data || !identical(forest$unseen_levels, "last"))) {
      abort_arg(arg, sprintf("%s has %s %s that the forest never saw: %s.",
                             what, ngettext(length(unseen), "the level", "levels"),
                             quote_names(unseen), "give only the training levels"),
                class = "kelpieWeights_error_levels")
    }
    # ranger places unseen levels after the known ones, in the data's own order
    if (is.character(col)) col <- factor(col)
    return(match(as.character(col), c(lev, setdiff(levels(col), lev))))
  }
  if (identical(kind, "factor") && !(is.factor(col) || is.character(col))) {
    abort_arg(arg, sprintf("%s is %s, but the forest was trained on it as a factor, which it codes by level: give it as a factor with the training levels.",
                           what, describe_column(col)), class = "kelpieWeights_error_columns")
  }
  if (identical(kind, "numeric") && (is.factor(col) || is.character(col))) {
    abort_arg(arg, sprintf("%s is a %s, but the forest was trained on it as numbers: give it as numbers (as.numeric(as.character(x)) turns labels that are numbers back into them).",
                           what, if (is.factor(col)) "factor" else "character vector"),
              class = "kelpieWeights_error_columns")
  }
  if (is.factor(col) || is.character(col)) {
    if (!converted) {
      abort_arg(arg, sprintf("%s is a %s, but this forest list records no level codes: give its numeric codes, or a forest from as_leaf_forest(), which codes factors as its source does.",
                             what, if (is.factor(col)) "factor" else "character vector"),
                class = "kelpieWeights_error_columns")
    }
    # the source's predict() codes by the data's own levels: data.matrix()
    if (is.character(col)) col <- factor(col)
    # ranger's subset splits hold 53 levels: a code past them has no place
    if (identical(kind, "factor") && identical(forest$source, "ranger") && nlevels(col) > 53L) {
      abort_arg(arg, sprintf("%s has %d levels, but the forest's splits on it hold at most 53: give only the training levels.",
                             what, nlevels(col)), class = "kelpieWeights_error_levels")
    }
    return(as.integer(col))
  }
  if (inherits(col, "integer64")) return(integer64_number(col, what, arg))
  if (inherits(col, "difftime")) {
    abort_arg(arg, sprintf("%s is a time difference, whose number depends on its units: give it as numbers in the units of training, e.g. as.numeric(x, units = \"secs\").",
                           what), class = "kelpieWeights_error_columns")
  }
  if (is.numeric(col) || is.logical(col) || inherits(col, c("Date", "POSIXct"))) {
    return(as.double(col))
  }
  abort_arg(arg, sprintf("%s must hold numbers%s, not %s.", what,
                         if (converted) ", a factor or characters" else "", describe_column(col)),
            class = "kelpieWeights_error_columns")
}

# A 64-bit integer column as doubles, where each value is one exactly: a
# 64-bit integer read as a double is its bit pattern, not its value.
integer64_number <- function(col, what, arg) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    abort_arg(arg, sprintf("%s is a 64-bit integer (integer64), which needs the bit64 package to be read: install it, or give the column as numbers.",
                           what), class = "kelpieWeights_error_columns")
  }
  # bit64 warns of the precision lost, which is refused below
  x <- suppressWarnings(as.double(col))
  big <- !is.na(x) & abs(x) >= 2^53
  if (any(big)) {
    abort_arg(arg, sprintf("%s holds 64-bit integers that no double holds exactly (first in row %d): give the column as numbers the forest was trained on.",
                           what, which(big)[[1L]]), class = "kelpieWeights_error_columns")
  }
  x
}
