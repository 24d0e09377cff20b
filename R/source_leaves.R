# The leaf-function source: kernels of any tree model that gives each row's leaf id per tree.

#' Leaves of any tree model, as a source for a forest kernel
#'
#' Makes a source that [forest_kernel()] takes in place of a forest, for tree
#' models whose trees the package cannot walk but which give the leaf each
#' row reaches in each tree: boosted trees, random forests of other
#' libraries, models in another language. `leaf_fun(X)` returns the leaf
#' matrix of rows `X`; the kernel keeps the function and calls it for new
#' rows, so proximities ([forest_proximity()], [forest_outlier()]),
#' embeddings ([forest_embedding()]), [kernel_ridge()] with predictions at
#' new rows, [kernel_solve()] on the kernel's `Z` and
#' `leaf_membership(kernel, newdata)` work as for a forest.
#'
#' @section Leaf ids:
#' `leaf_fun(X)` must return a matrix with one row per row of `X` and one
#' column per tree, of whole numbers >= 0 (integers or doubles): leaf ids
#' within each tree, which may start at 0 and need not be contiguous, as
#' with node numbers. Only equality within a tree matters: rows share a leaf
#' of tree t when their ids in column t are equal. Every call's result is
#' checked (the error, of class `kelpieWeights_error_leaf_ids`, names the
#' tree and the row): a matrix of other dimensions, `NA`, negative or
#' fractional ids (predictions rather than leaf ids) and a number of trees
#' that differs from the training rows' are refused. The leaf matrices of
#' common libraries:
#' \itemize{
#'   \item xgboost: `function(X) predict(booster, as.matrix(X), predleaf = TRUE)`;
#'   \item LightGBM: `function(X) predict(booster, as.matrix(X), type = "leaf")`;
#'   \item scikit-learn through reticulate: `function(X) model$apply(as.matrix(X))`;
#'   \item ranger: `function(X) predict(fit, X, type = "terminalNodes")$predictions`
#'     (though [forest_kernel()] takes a ranger fit itself).
#' }
#' The kernel numbers each tree's leaves that the training rows reach. A
#' new row that reaches, in some tree, a leaf that no training row reached
#' has no entry for that tree in `leaf_membership(kernel, newdata)`, and is
#' counted in its attribute `unmatched`, as for a forest. Every leaf of a
#' boosted tree grew from training rows, so new rows of a kernel built on the
#' model's own training rows reach no such leaf; a call on new rows warns
#' (class `kelpieWeights_warning_unmatched`) when more than 20 % of its
#' (row, tree) pairs do (see "New rows in leaves without training rows" in
#' [forest_kernel()]).
#'
#' @section The model behind leaf_fun:
#' The kernel keeps `leaf_fun`, not the model: a function that finds its
#' model by name, such as `function(X) predict(booster, X, predleaf = TRUE)`
#' with a global `booster`, finds whatever model holds that name when it is
#' called. After `saveRDS()` and `readRDS()` in another session, or once
#' `booster` is refitted, that may be another model of the same shape, whose
#' leaves give answers without meaning. So the kernel keeps nine of its
#' training rows (the first, the last and seven spread evenly between them;
#' all of them when there are fewer) with the leaves `leaf_fun` gave them,
#' and every call of `leaf_fun` on new rows (and [forest_kernel()] on a
#' kernel's `forest`) calls it on those rows first: where any of their leaves
#' differs, the call is refused with an error of class
#' `kelpieWeights_error_model_changed`. Restore the model the kernel was
#' built from, or build the kernel again. Another model gives most of those
#' rows other leaves in most trees, so the check misses it only when the two
#' models are alike tree for tree. A function that keeps its model in its
#' own environment (`local({ b <- booster; function(X) predict(b, X, ...) })`)
#' is saved with the kernel, model and all. The check also refuses a
#' `leaf_fun` whose leaves for a row depend on the other rows of its call
#' (factor codes made per call, say), which would misplace new rows too.
#'
#' @section What the model must be:
#' The kernel, the proximities, the embeddings and kernel ridge regression
#' use the leaves alone and suit any tree model. Forest weights
#' ([forest_weights()]) and what rests on them ([forest_predict()],
#' [forest_quantiles()], [forest_cdf()], [forest_error()]) reproduce a model
#' that predicts by averaging, over its trees, the mean response of the
#' training rows in the leaf, as a random forest does; and out-of-bag
#' scores (out-of-bag weights, proximities of type `"oob"` or `"rfgap"`,
#' `kernel_ridge(oob = TRUE)`) take a row to be untouched by the trees
#' whose sample left it out. Neither holds for boosted trees, whose leaves
#' hold steps fitted to residuals, and whose every tree is shaped by all
#' the rows through the trees before it. So these functions refuse a kernel
#' of this source (error class `kelpieWeights_error_not_averaging`) unless
#' the source is declared with `averaging = TRUE`, and the out-of-bag ones
#' also need `inbag`.
#'
#' @section Trees and cost:
#' `forest_kernel(source, X, trees = )` builds the kernel of some of the
#' trees (see [forest_kernel()]): `leaf_fun` is still called for every
#' tree, and its other columns are dropped. The kernel keeps, per tree, the
#' ids of the leaves its training rows reach (4 bytes each; 8 for ids past
#' 2^31 - 1) and looks new rows' ids up among them by hashing, one tree at
#' a time. `leaf_fun` is called once per call on all the rows (per block of
#' rows, for functions that walk new rows in blocks), and once more on the
#' nine rows of the model's check; its own cost comes on top.
#'
#' @param leaf_fun A function of one argument, rows in whatever form the
#'   model takes (a matrix or data frame, as passed to [forest_kernel()]
#'   and [leaf_membership()]), that returns their leaf matrix (see Leaf
#'   ids).
#' @param leaves Optional: the leaf matrix of the training rows, when it is
#'   at hand, so that [forest_kernel()] does not call `leaf_fun` on every
#'   training row. The rows the kernel keeps to check its model (see The
#'   model behind leaf_fun) are checked against `leaf_fun` on those rows of
#'   `X`, which catches a matrix of other rows or in another order in nearly
#'   every case; it must be the leaf matrix of the rows of `X`, in their
#'   order. Checked as `leaf_fun`'s results.
#' @param inbag Optional in-bag counts: an integer matrix with one row per
#'   training row and one column per tree, the number of times each row was
#'   drawn for each tree; needs `averaging = TRUE` (see What the model must
#'   be). Checked by [forest_kernel()] as its own `inbag`.
#' @param averaging `TRUE` to declare that the model predicts by averaging,
#'   over its trees, the mean response of the training rows (with in-bag
#'   counts: of the rows drawn for the tree) in the leaf, as a random forest
#'   does; this lets forest weights and, with `inbag`, out-of-bag scores be
#'   computed. `FALSE` (the default) for boosted trees and any other model.
#' @return A source of class `"tree_leaves"` for [forest_kernel()]: a list
#'   with `leaf_fun`, `leaves`, `inbag` and `averaging`. A kernel built from
#'   it keeps as its `forest` a copy without `leaves` and `inbag` (the
#'   kernel holds those) but with, per tree, the training rows' leaf ids,
#'   and the rows of the model's check with their leaves (`model`).
#' @seealso [forest_kernel()]
#' @examples
#' # Three small trees written in R, as a leaf function: any model that gives
#' # a leaf id per row and tree fits in the same way.
#' leaf_fun <- function(X) {
#'   cbind(1 + 2 * (X$wt > 3.2) + (X$hp > 150),        # leaves 1..4
#'         10 * (X$disp > 200) + (X$qsec > 18),        # leaves 0, 1, 10, 11
#'         ifelse(X$cyl > 4, 7, 3 + (X$am == 1)))      # leaves 3, 4, 7
#' }
#' train <- mtcars[1:25, ]
#' test <- mtcars[26:32, ]
#' src <- tree_leaves(leaf_fun)
#' k <- forest_kernel(src, train, threads = 1)
#' k
#' P <- forest_proximity(k, test, threads = 1)  # shares of trees with training rows
#' round(as.matrix(P)[, 1:6], 2)
#' # one lambda: the leaves grew on every training row, so cross-validation
#' # over several would be optimistic (see ?kernel_ridge)
#' kr <- kernel_ridge(k, train$mpg, lambda = 0.3, threads = 1)
#' predict(kr, test, threads = 1)
#' Znew <- leaf_membership(k, test, threads = 1)
#' attr(Znew, "unmatched")  # (row, tree) pairs in leaves no training row reached
#' @export
tree_leaves <- function(leaf_fun, leaves = NULL, inbag = NULL, averaging = FALSE) {
  if (!is.function(leaf_fun)) {
    abort_arg("leaf_fun", sprintf(paste0(
      "must be a function that returns the leaf matrix of its rows (e.g. function(X) ",
      "predict(booster, as.matrix(X), predleaf = TRUE)), not %s."), describe(leaf_fun)))
  }
  averaging <- check_flag(averaging, "averaging")
  if (!is.null(leaves)) {
    if (!is.matrix(leaves) || !(is.integer(leaves) || is.double(leaves)) || is.object(leaves) ||
        nrow(leaves) == 0L || ncol(leaves) == 0L) {
      abort_arg("leaves", sprintf(paste0(
        "must be the leaf matrix of the training rows (a numeric matrix with one row per row ",
        "and one column per tree), or NULL, not %s."), describe(leaves)),
        class = "kelpieWeights_error_leaf_ids")
    }
  }
  if (!is.null(inbag) && !averaging) {
    abort_arg("inbag", paste0(
      "serves out-of-bag scores and forest weights only, which need a model that averages its ",
      "trees: give averaging = TRUE if the model does (a random forest of another library), or ",
      "leave inbag NULL (see ?tree_leaves)."), class = "kelpieWeights_error_not_averaging")
  }
  structure(list(leaf_fun = leaf_fun, leaves = leaves, inbag = inbag, averaging = averaging),
            class = "tree_leaves")
}

#' @export
forest_inbag.tree_leaves <- function(forest) forest$inbag

#' @export
source_averages.tree_leaves <- function(forest) isTRUE(forest$averaging)

# The kernel's copy keeps, per kernel tree, the ids its training rows reach
# (`ids`); `columns`, the columns of leaf_fun's matrix that are its trees
# (NULL for all); `n_columns`, the width of that matrix; and `model`, a few
# training rows (`rows`, at rows `at` of X) with leaf_fun's matrix for them
# (`leaves`), which every later call checks leaf_fun against. Node numbers
# are positions in `ids`, and one past the end, a node no training row
# reaches, takes every unseen id: the kernel's tables say it has no column.
#' @export
node_counts.tree_leaves <- function(lf) {
  ids <- lf$ids
  n_columns <- lf$n_columns
  model <- lf$model
  if (!is.function(lf$leaf_fun) || !is.list(ids) ||
      !all(vapply(ids, function(u) is.integer(u) || is.double(u), logical(1))) ||
      !is.numeric(n_columns) || length(n_columns) != 1L || is.na(n_columns) ||
      !(is.null(lf$columns) || (is.integer(lf$columns) && length(lf$columns) == length(ids))) ||
      (is.null(lf$columns) && n_columns != length(ids)) ||
      !is.list(model) || !is.integer(model$at) || length(dim(model$rows)) != 2L ||
      !is.matrix(model$leaves) || !identical(dim(model$leaves), c(length(model$at), n_columns)) ||
      NROW(model$rows) != length(model$at)) {
    return(NULL)
  }
  lengths(ids) + 1L
}

#' @export
kernel_source.tree_leaves <- function(forest, X, trees, threads, progress) {
  check_rows(X, "X")
  n <- nrow(X)
  width <- forest$n_columns
  # a kernel's copy must be whole, and still have its model
  if (!is.null(forest$ids)) {
    if (is.null(node_counts(forest))) {
      abort_arg("forest", paste0(
        "is a kernel's leaf source that was altered: take it from a kernel that forest_kernel() ",
        "built, or make a source with tree_leaves()."), class = "kelpieWeights_bad_kernel")
    }
    check_model(forest)
  }
  given <- if (is.null(forest$leaves)) "leaf_fun" else "leaves"
  L <- if (given == "leaf_fun") call_leaf_fun(forest, X, "X", width) else forest$leaves
  if (given == "leaves") check_leaf_shape(L, n, width, "leaves", "is %s for the rows of `X`")
  # a kernel's copy of a source for some trees is a source of those trees
  base <- forest$columns %||% seq_len(ncol(L))
  trees <- check_trees(trees, length(base))
  columns <- if (is.null(trees)) forest$columns else base[trees]
  keep <- columns %||% base
  nodes <- matrix(0L, n, length(keep))
  ids <- vector("list", length(keep))
  for (t in seq_along(keep)) {
    col <- checked_ids(L[, keep[[t]]], keep[[t]], "X", given)
    u <- unique(col)
    nodes[, t] <- match(col, u)
    ids[[t]] <- u
  }
  at <- model_rows(n)
  model <- list(at = at, rows = X[at, , drop = FALSE], leaves = L[at, , drop = FALSE])
  if (given == "leaves") check_given_leaves(forest, model)
  lf <- structure(list(leaf_fun = forest$leaf_fun, averaging = isTRUE(forest$averaging),
                       ids = ids, columns = columns, n_columns = ncol(L), model = model),
                  class = "tree_leaves")
  list(forest = lf, leaves = nodes, trees = trees, total_trees = length(base))
}

#' @export
kernel_source_leaves.tree_leaves <- function(forest, newdata, threads, progress, arg, what) {
  check_model(forest)
  # no rows to ask about: a model's own predict() may refuse them
  if (nrow(newdata) == 0L) return(matrix(0L, 0L, length(forest$ids)))
  L <- call_leaf_fun(forest, newdata, arg, forest$n_columns)
  keep <- forest$columns %||% seq_len(ncol(L))
  nodes <- matrix(0L, nrow(L), length(keep))
  for (t in seq_along(keep)) {
    u <- forest$ids[[t]]
    nodes[, t] <- match(checked_ids(L[, keep[[t]]], keep[[t]], arg, "leaf_fun"), u,
                        nomatch = length(u) + 1L)
  }
  nodes
}

# leaf_fun's matrix for the rows of `X` (named `arg`), checked for its shape:
# one row per row of X and, once the training rows set it, `width` columns.
call_leaf_fun <- function(forest, X, arg, width = NULL) {
  L <- forest$leaf_fun(X)
  check_leaf_shape(L, nrow(X), width, "leaf_fun", sprintf("returned %%s for `%s`", arg))
  L
}

check_leaf_shape <- function(L, n, width, arg, said) {
  if (!is.matrix(L) || !(is.integer(L) || is.double(L)) || is.object(L)) {
    what <- if (is.matrix(L) && !is.object(L)) sprintf("a %s matrix", typeof(L)) else describe(L)
    abort_arg(arg, sprintf(paste0(
      "%s: leaf ids come as a numeric matrix with one row per row and one column per tree ",
      "(see ?tree_leaves)."), sprintf(said, what)), class = "kelpieWeights_error_leaf_ids")
  }
  if (nrow(L) != n || ncol(L) == 0L) {
    abort_arg(arg, sprintf(paste0(
      "%s: it must have one row per row (%d) and one column per tree (at least one)."),
      sprintf(said, sprintf("a %d x %d matrix", nrow(L), ncol(L))), n),
      class = "kelpieWeights_error_leaf_ids")
  }
  if (!is.null(width) && ncol(L) != width) {
    abort_arg(arg, sprintf(paste0(
      "%s, but leaves of %d trees for the training rows: the model's number of trees must not ",
      "change. Build the kernel again for a changed model."),
      sprintf(said, sprintf("leaves of %d trees", ncol(L))), width),
      class = "kelpieWeights_error_leaf_ids")
  }
}

# The training rows a kernel keeps, with their leaves, as the mark of its
# model: nine rows spread evenly from the first to the last (fewer when
# there are fewer), the first, middle and last among them. Another model
# gives most of them another leaf in most trees.
model_rows <- function(n) unique(as.integer(round(seq(1, n, length.out = min(n, 9L)))))

# The first (row, tree) pair of `own` that differs from `kept`, as c(row,
# tree), or NULL; the number of differing pairs in attr "count".
first_difference <- function(own, kept) {
  differ <- which(own != kept | is.na(own) != is.na(kept), arr.ind = TRUE)
  if (!length(differ)) return(NULL)
  structure(differ[1L, ], count = nrow(differ))
}

# The given training leaf matrix against leaf_fun on the kept rows of X: a
# matrix of other rows, or in another order, differs there in nearly every
# case.
check_given_leaves <- function(forest, model) {
  own <- call_leaf_fun(forest, model$rows, "X", ncol(model$leaves))
  d <- first_difference(own, model$leaves)
  if (!is.null(d)) {
    r <- d[[1L]]
    t <- d[[2L]]
    abort_arg("leaves", sprintf(paste0(
      "is not the leaf matrix of the rows of `X`: row %d has leaf %s in tree %d, but leaf_fun ",
      "gives %s. Give the leaves of the rows of `X`, in their order, or leave `leaves` NULL."),
      model$at[[r]], format(model$leaves[r, t]), t, format(own[r, t])),
      class = "kelpieWeights_error_leaf_ids")
  }
}

# A kernel's leaf function against the leaves it gave the kept training rows
# when the kernel was built: the same model gives them again, to the bit. A
# function that finds its model by name (a global `booster`) finds whatever
# holds that name now, e.g. in another session after readRDS(); a kernel on
# the leaves of another model gives answers without meaning, and no error.
check_model <- function(forest) {
  model <- forest$model
  own <- call_leaf_fun(forest, model$rows, "X", forest$n_columns)
  d <- first_difference(own, model$leaves)
  if (is.null(d)) return(invisible())
  r <- d[[1L]]
  t <- d[[2L]]
  abort_arg("leaf_fun", sprintf(paste0(
    "no longer gives the kernel's training rows the leaves they had when the kernel was ",
    "built: training row %d reached leaf %s of tree %d, and leaf_fun now gives it %s (%s of ",
    "the %s leaves of the %d training rows the kernel keeps for this check differ). The model ",
    "behind leaf_fun has changed (a restored kernel whose function finds its model by name ",
    "finds whatever model holds that name now, say), so the kernel belongs to another model: ",
    "restore the model the kernel was built from, or build the kernel again with ",
    "forest_kernel() from the model at hand. If the model is the same, leaf_fun gives a row ",
    "leaves that depend on the other rows of its call (factor codes made per call, say), and ",
    "must not."),
    model$at[[r]], format(model$leaves[r, t]), t, format(own[r, t]),
    fmt_count(attr(d, "count")), fmt_count(length(own)), length(model$at)),
    class = "kelpieWeights_error_model_changed")
}

# One tree's column of leaf ids, checked: whole numbers >= 0 without NA, as
# integers where they fit. Column `t` of the matrix that `source` (leaf_fun
# or leaves) gave for the rows of `arg`.
checked_ids <- function(col, t, arg, source) {
  fail <- function(row, what) {
    said <- if (source == "leaf_fun") sprintf("returned %s for `%s`", what, arg)
            else sprintf("holds %s", what)
    abort_arg(source, sprintf(
      "%s in tree %d, row %d: leaf ids must be whole numbers >= 0, without NA%s.", said, t, row,
      if (what == "NA") "" else " (leaf indices, not predictions)"),
      class = "kelpieWeights_error_leaf_ids")
  }
  if (anyNA(col)) fail(which(is.na(col))[[1L]], "NA")
  if (min(col) < 0) {
    r <- which(col < 0)[[1L]]
    fail(r, sprintf("the negative id %s", format(col[[r]])))
  }
  if (is.double(col)) {
    hi <- max(col)
    if (!is.finite(hi)) fail(which(!is.finite(col))[[1L]], "an infinite id")
    if (hi <= .Machine$integer.max) {
      whole <- as.integer(col)
      if (any(whole != col)) {
        r <- which(whole != col)[[1L]]
        fail(r, sprintf("the id %s", format(col[[r]], digits = 15)))
      }
      col <- whole
    } else if (any(col != trunc(col))) {
      r <- which(col != trunc(col))[[1L]]
      fail(r, sprintf("the id %s", format(col[[r]], digits = 15)))
    }
  }
  col
}

#' @export
format.tree_leaves <- function(x, ...) {
  c(sprintf("<tree_leaves> leaves from a leaf function; %s",
            if (isTRUE(x$averaging)) "a model that averages its trees"
            else "not declared to average its trees"),
    if (is.null(x$ids)) {
      sprintf("  in-bag counts %s; training leaf matrix %s",
              if (is.null(x$inbag)) "not given" else "given",
              if (is.null(x$leaves)) "not given" else {
                sprintf("given (%s rows, %s trees)", fmt_count(nrow(x$leaves)),
                        fmt_count(ncol(x$leaves)))
              })
    } else {
      sprintf("  in a kernel: %s trees (of the leaf function's %s), %s leaves reached",
              fmt_count(length(x$ids)), fmt_count(x$n_columns), fmt_count(sum(lengths(x$ids))))
    })
}

#' @export
print.tree_leaves <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}
