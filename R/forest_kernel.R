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
#' A kernel keeps Z as its structure alone: the row of each entry (4 bytes
#' per row and tree) and the start of each column (4 bytes per leaf). Every
#' entry of a column holds the same value, which the weighting, the forest's
#' tree count and the leaf size give, so no values are kept. `kernel$Z` (and
#' `kernel[["Z"]]`) builds the `dgCMatrix` on request, with the training
#' rows' names: it costs 12 bytes per row and tree, each time it is read, so
#' keep it in a variable where it is used more than once. The package's own
#' functions read the kept structure and never build it; [kernel_ridge()]
#' makes the in-bag counts a matrix for its out-of-bag scores. [kernel_solve()]
#' takes the kernel itself in place of `kernel$Z`.
#'
#' Besides Z, a kernel holds one 4-byte table entry per node of the forest
#' (trees have about twice as many nodes as leaves), the leaf sizes (4 bytes
#' per leaf), the forest with its trees packed for the walk (16 bytes per
#' node, in place of the 24 of its node vectors) and the in-bag counts when
#' recorded. Those are kept as a matrix of a byte per row and tree (4 bytes
#' when some count passes 255), or, where most of them are 0 (trees grown on
#' small samples, such as ranger's `sample.fraction = 0.01`), as the rows
#' drawn for each tree with their counts (5 bytes per row drawn, 8 when some
#' count passes 255), whichever takes less memory. `kernel$inbag` gives them
#' as an integer matrix, built on request from the sparse form (4 bytes per
#' row and tree). A ranger regression forest with its default leaf size and
#' bootstrap has about a third of a leaf per row and tree, which comes to
#' about 21 bytes per row and tree in all: at 100,000 rows and 100 trees, Z
#' takes 51 MB, the tables 39 MB, the forest 104 MB and the in-bag counts 10
#' MB. A forest grown on 1% samples of 10,000,000 rows has few nodes per row,
#' and its kernel takes little more than the 4 bytes per row and tree of Z's
#' rows. `forest_kernel()` writes Z's rows over the leaf matrix of its walk,
#' so that it needs little more than the kernel's size while it builds it.
#' Z holds one entry per training row and tree, which may pass the
#' 2,147,483,647 entries of a `dgCMatrix` (10,000,000 rows and 215 trees
#' already do): the kernel then keeps its column starts as doubles (8 bytes
#' per leaf), and every function of the package that takes the kernel works
#' on it, but `kernel$Z` is refused with an error of class
#' `kelpieWeights_error_too_large`, as is `leaf_membership()` for new rows
#' whose matrix would pass that size: pass the kernel itself instead
#' (`kernel_solve(kernel, b)`, `kernel_ridge(kernel, y)`, `forest_predict()`
#' and the other query functions), or map fewer rows at a time.
#' [utils::object.size()] does not measure a kernel: its parts live in an
#' environment, which it does not count, so it reports a few hundred bytes
#' whatever the kernel's size. `print()` and `format()` report the size of
#' each part as kept (Z's structure, the tables, the forest and the in-bag
#' counts, in MB) and the bytes per row and tree in all;
#' `summary(kernel)$memory` holds the bytes of each part, and their `sum()`
#' is the kernel's size.
#'
#' @section Training rows:
#' A tree of ranger, randomForest or cforest grows its leaves from rows drawn
#' for it, so with in-bag counts a leaf that the training rows reach nearly
#' always holds a row that the counts say was drawn. Rows in another order,
#' other rows, or another forest's counts leave leaves without a drawn row
#' about as often as chance does: a leaf of m rows, where d of the n rows
#' were drawn for the tree, holds none of them with chance C(n - d, m) / C(n,
#' m). `forest_kernel()` counts such leaves for a converted forest in one
#' pass over Z (about 0.7 s of CPU per 100 trees at 100,000 rows) and
#' refuses the rows, with an error of class
#' `kelpieWeights_error_training_rows`, when they reach half of chance's
#' count (and at least 3). The training rows stay far below: none for
#' ranger, and for randomForest regression, whose stored split points now
#' and then send every drawn row of a node one way, at most 4 % of chance's
#' count on the fits we measured. A forest whose leaves are all large gives
#' the check little to go on, and it then passes rows it cannot tell apart.
#' Without in-bag counts nothing ties
#' the rows to the training rows, so a kernel on other rows is built as
#' asked; its forest weights and out-of-bag scores are then not the
#' forest's. For a forest list with in-bag counts the check is not made,
#' since nothing says how its trees were grown.
#'
#' @section New rows in leaves without training rows:
#' A new row that reaches, in some tree, a leaf that no training row of the
#' kernel reached gets nothing from that tree: no entry in
#' [leaf_membership()], no proximity, no weight or prediction. Every result
#' on new rows (`leaf_membership(kernel, newdata)`, [forest_proximity()],
#' [forest_weights()], [forest_predict()], [forest_quantiles()],
#' [forest_cdf()], [forest_error()], `predict()` of [kernel_ridge()] and of
#' [leaf_summary()]) counts such (row, tree) pairs in its attribute
#' `unmatched` (the functions of forest weights also count a leaf whose
#' training rows all have an in-bag count of 0). A kernel built on the rows
#' its model was trained on has none: every leaf of a ranger, randomForest
#' or cforest tree, and of a boosted tree, grew from training rows, and
#' however unlike the training rows new rows are, they reach such leaves.
#' Measured on new rows, a kernel built on half of a ranger or randomForest
#' regression forest's training rows leaves 3 to 14 % of the pairs unmatched
#' (32 % with leaves of one row), and a kernel whose [tree_leaves()] model
#' was replaced by another of the same shape 34 to 48 %. So a call on new
#' rows warns, with class `kelpieWeights_warning_unmatched`, when more than
#' 20 % of its (row, tree) pairs are unmatched: its answers then rest on few
#' trees, and the kernel's training rows are not those the model was trained
#' on, or its model is another. Silence it with
#' `suppressWarnings(classes = "kelpieWeights_warning_unmatched")` where
#' that is meant.
#'
#' @section Column kinds:
#' The kernel records whether each variable was a factor (or characters) or
#' numbers in `X`, and new rows whose column changes kind are refused: the
#' source's `predict()` would code such a column differently, or not at all,
#' and give other leaves.
#'
#' @param forest A forest, as for [leaf_nodes()]: a fit of `ranger::ranger()`
#'   (or its `forest` element), `randomForest::randomForest()` or
#'   `partykit::cforest()` (converted with [as_leaf_forest()]), a forest
#'   that [as_leaf_forest()] returned, or a forest list, which keeps its own
#'   rule for missing values. For other tree models (boosted trees, forests
#'   of other libraries), a source from [tree_leaves()], which gives the
#'   leaves of rows by a function.
#' @param X The training rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]. For in-bag counts to mean anything,
#'   these must be the rows the forest was trained on, in the same order
#'   (see Training rows). Rows that the forest does not place (missing
#'   values under a randomForest formula fit) are refused.
#' @param weighting The values of Z: `"mean"`, `"count"` or `"forest"` (see
#'   Weightings).
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @param inbag In-bag counts: an integer matrix with one row per row of `X`
#'   and one column per tree, the number of times each row was drawn for
#'   each tree. By default they are taken from a `ranger` fit trained with
#'   `keep.inbag = TRUE`, a `randomForest` fit trained with
#'   `keep.inbag = TRUE`, or a `cforest` fit (its case weights per tree; see
#'   [as_leaf_forest()]), and are otherwise absent. They are needed for
#'   out-of-bag weights and for weights that reproduce the forest's own
#'   predictions (see [forest_weights()]).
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
#' @param progress Whether to report progress of the walk down the trees on
#'   the console when it runs for more than a few seconds; by default only
#'   in interactive sessions.
#' @param trees `NULL` for every tree, or the numbers (from 1) of the trees
#'   whose kernel to build; see "A kernel of some trees".
#' @param ... Nothing: any argument here (a misspelt name, say) is refused.
#' @return An object of class `"forest_kernel"` whose parts read as list
#'   elements (`kernel$Z`, `kernel[["inbag"]]`): `forest` (the converted
#'   forest, with the kind of each variable in the training rows, its trees
#'   packed for the walk; see [leaf_forest]), `Z` (the
#'   n x L `dgCMatrix` of the training rows, with their row names, built on
#'   each read from the kernel's compact parts; see Memory), `table`,
#'   `table_start`, `leaf_start`, `leaf_size`, `inbag` (an integer matrix,
#'   built on each read where the kernel keeps the counts sparse, or `NULL`),
#'   `weighting`, `n_trees` and, for a kernel of some trees, `trees` and
#'   `total_trees`. The parts cannot be changed: `kernel$weighting
#'   <- "count"` and every other assignment into a kernel is an error (of
#'   class `kelpieWeights_error_kernel_locked`), since the parts must agree
#'   with each other; build another kernel instead. They are kept in a locked
#'   environment, so copies of a kernel share them.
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
                          threads = default_threads(), inbag = forest_inbag(forest),
                          progress = interactive(), trees = NULL, ...) {
  check_dots(...)
  weighting <- check_weighting(weighting)
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  # the counts in their compact form before the walk: a matrix of them is
  # then gone before the leaf matrix is made, and the two never add up; the
  # source's own counts are compacted without one where it can
  inbag <- if (missing(inbag)) source_counts(forest) else compact_counts(check_inbag_values(inbag))
  src <- kernel_source(forest, X, trees, threads, progress)
  lf <- src$forest
  leaves <- src$leaves
  trees <- src$trees
  total_trees <- src$total_trees
  rm(src)
  if (!is.null(trees) && !is.null(inbag) && counts_dim(inbag)[[2L]] == total_trees) {
    inbag <- counts_trees(inbag, trees)
  }
  n_tree <- ncol(leaves)
  n <- nrow(leaves)
  unplaced <- attr(leaves, "unplaced")
  if (length(unplaced)) {
    abort_arg("X", sprintf(paste0(
      "has missing values in %s %s, which the forest does not place: a kernel needs every ",
      "training row in a leaf. Drop those rows (e.g. X[complete.cases(X), ]), and their rows ",
      "of `inbag`, as the forest dropped them in training."),
      ngettext(length(unplaced), "row", "rows"), row_text(unplaced)),
      class = "kelpieWeights_error_missing")
  }
  if (!is.null(inbag) && !source_averages(lf)) {
    abort_arg("inbag", paste0(
      "serves out-of-bag scores and forest weights only, which need a model that averages its ",
      "trees: the source was built with averaging = FALSE. Pass inbag = NULL, or build the ",
      "source with averaging = TRUE if the model does average its trees (see ?tree_leaves)."),
      class = "kelpieWeights_error_not_averaging")
  }
  check_inbag_shape(inbag, n, n_tree)
  # the leaf matrix is the source's fresh one, given up: the build writes Z's
  # row indices over it
  parts <- .Call(`_kelpieWeights_forest_kernel_build_cpp`, leaves, node_counts(lf), threads, TRUE)
  # `leaves` may now be the row indices themselves
  rm(leaves)
  shard <- if (is.null(trees)) NULL else list(trees = trees, total_trees = total_trees)
  kernel <- new_forest_kernel(c(list(
    forest = lf,
    rows = parts$i,
    starts = kept_starts(parts$p, length(parts$i)),
    n_rows = as.integer(n),
    row_names = data_row_names(X),
    table = parts$table,
    table_start = parts$table_start,
    leaf_start = parts$leaf_start,
    inbag = inbag,
    weighting = weighting,
    n_trees = n_tree
  ), shard))
  if (!is.null(inbag) && inherits(lf, "leaf_forest")) {
    check_training_rows(kernel, isTRUE(lf$random_missing) && missing_values(X, lf$variable_names))
  }
  kernel
}

# What a kernel asks of its source, one generic each: the walk down trees
# in the list format is the default, and a source whose leaves come from
# elsewhere has its methods in its source_<name>.R.
#  - kernel_source(): for the build, the source as the kernel keeps it (cut
#    to `trees`), the training rows' leaf matrix in its node numbers, the
#    trees kept (NULL for all) and the source's whole number of trees. The
#    leaf matrix must be one made for the call, which nothing else holds:
#    the build writes Z's row indices over it;
#  - kernel_source_leaves(): the leaf matrix of new rows in those numbers,
#    NA for a row the source does not place (listed in attr "unplaced");
#  - node_counts(): per tree, the range of those numbers, which sizes the
#    kernel's tables;
#  - source_averages(): whether the model predicts by averaging per tree the
#    mean response of the leaf's training rows, as forest weights assume.
kernel_source <- function(forest, X, trees, threads, progress) UseMethod("kernel_source")

#' @export
kernel_source.default <- function(forest, X, trees, threads, progress) {
  lf <- forest_arg(forest)
  total_trees <- forest_tree_count(lf)
  trees <- check_trees(trees, total_trees)
  if (!is.null(trees)) lf <- forest_trees(lf, trees)
  check_rows(X, "X")
  lf <- with_column_kinds(lf, X)
  X_walk <- forest_data(X, lf, "X")
  # packed first: the walk then skips its own packing, and the forest's lists
  # are free before Z is built
  lists <- !inherits(lf, "packed_forest")
  lf <- pack_forest(lf, ncol(X_walk), threads)
  # The lists converted for the packing are garbage now. Collected here, their
  # memory takes the leaf matrix and Z; left to the next collection, those
  # add to it (a third of the peak at the default leaf size).
  if (lists && inherits(lf, "packed_forest")) invisible(gc(verbose = FALSE))
  leaves <- walk_data(lf, X_walk, threads, progress, "forest_kernel")
  rm(X_walk)
  if (ncol(leaves) != forest_tree_count(lf)) {
    abort_arg("forest", sprintf("has %d trees to walk (`_num_trees`) but node vectors for %d.",
                                ncol(leaves), forest_tree_count(lf)))
  }
  list(forest = lf, leaves = leaves, trees = trees, total_trees = total_trees)
}

kernel_source_leaves <- function(forest, newdata, threads, progress, arg, what) {
  UseMethod("kernel_source_leaves")
}

#' @export
kernel_source_leaves.default <- function(forest, newdata, threads, progress, arg, what) {
  walk_rows(forest, newdata, threads, progress, arg, what)
}

source_averages <- function(forest) UseMethod("source_averages")

#' @export
source_averages.default <- function(forest) TRUE

# The parts a kernel keeps. Z is kept as its structure alone (the rows of
# its entries, in entry order, and its column starts, with the training rows'
# count and names): every entry of a column holds the same value, which the
# weighting, the forest's tree count and the leaf size give, so the values
# are made when they are asked for (kernel_Z()).
kernel_part_names <- c("forest", "rows", "starts", "n_rows", "row_names", "table", "table_start",
                       "leaf_start", "inbag", "weighting", "n_trees", "trees",
                       "total_trees")
# The parts as users read them.
user_part_names <- c("forest", "Z", "table", "table_start", "leaf_start", "leaf_size", "inbag",
                     "weighting", "n_trees", "trees", "total_trees")
shard_part_names <- c("trees", "total_trees")

# The parts live in a locked environment: `$<-` and its kin cannot reach
# them, so a kernel keeps the parts forest_kernel() made, and checking that
# costs a few binding tests per call rather than a pass over Z. The list
# around the environment carries the class and nothing else. Parts that hold
# a whole Z (kernel_parts() of a kernel) keep its structure only.
new_forest_kernel <- function(parts) {
  if ("Z" %in% names(parts)) {
    Z <- parts$Z
    structure_of <- if (methods::is(Z, "CsparseMatrix")) {
      list(rows = Z@i, starts = Z@p, n_rows = nrow(Z), row_names = rownames(Z))
    } else {
      list(rows = NULL, starts = NULL, n_rows = NULL, row_names = NULL)
    }
    parts <- c(parts[setdiff(names(parts), c("Z", names(structure_of)))], structure_of)
  }
  parts <- parts[intersect(kernel_part_names, names(parts))]
  # a kernel of every tree holds no shard parts at all
  parts <- parts[!(names(parts) %in% shard_part_names & vapply(parts, is.null, logical(1)))]
  env <- list2env(parts, parent = emptyenv())
  lockEnvironment(env, bindings = TRUE)
  structure(list(parts = env), class = "forest_kernel")
}

# Names of the training rows, where X had them.
kernel_row_names <- function(kernel) kernel_part(kernel, "row_names")

# Z's structure as the package's code reads it: the 0-based row of each
# entry, in entry order (column by column, rows increasing within a column),
# and the column starts (one per leaf, plus the entry count). Neither builds
# Z. The starts are an integer vector while the entries fit an int, and
# doubles holding whole numbers past wide_starts_from() entries, where Z
# cannot be a dgCMatrix either (see kernel_Z()).
kernel_rows <- function(kernel) kernel_part(kernel, "rows")
kernel_starts <- function(kernel) kernel_part(kernel, "starts")
# The training rows' count and Z's column (leaf) count.
kernel_n_rows <- function(kernel) kernel_part(kernel, "n_rows")
kernel_n_leaves <- function(kernel) length(kernel_starts(kernel)) - 1L

# The most entries a kernel keeps with integer starts and builds Z of: the
# limit of an int, which R's sparse matrices count their entries in. Tests
# lower it to run every path on double starts with small kernels.
wide_starts_from <- function() .Machine$integer.max

# Whether a kernel of `entries` entries keeps its starts as doubles and has
# no Z as a dgCMatrix.
wide_entries <- function(entries) as.double(entries) > wide_starts_from()

# The starts as a kernel keeps them: the build gives ints up to an int's
# entry count, and doubles past it.
kept_starts <- function(starts, entries) {
  if (is.integer(starts) && wide_entries(entries)) as.double(starts) else starts
}

# Whether Z can be built as a dgCMatrix.
kernel_is_wide <- function(kernel) wide_entries(length(kernel_rows(kernel)))

# The error of a membership matrix of `entries` entries past the limit: the
# argument at fault and `what` (which follows its name) and what to use
# instead.
abort_too_large <- function(arg, what, entries, instead) {
  abort_arg(arg, sprintf(paste0(
    "%s, %s entries, more than the %s a sparse matrix of package Matrix (a dgCMatrix) can ",
    "hold. %s"), what, fmt_count(as.double(entries)), fmt_count(wide_starts_from()), instead),
    class = "kelpieWeights_error_too_large")
}

# The value that every entry of each column of Z holds, from the native
# code's one weighting formula, over the forest's whole tree count: bitwise
# the values of the new rows' matrices.
kernel_column_values <- function(kernel) {
  .Call(`_kelpieWeights_forest_kernel_values_cpp`, kernel_handle(kernel))
}

# Z as a dgCMatrix, built anew on each call (12 bytes per row and tree);
# refused past wide_starts_from() entries.
kernel_Z <- function(kernel, arg = "kernel") {
  if (kernel_is_wide(kernel)) {
    abort_too_large(arg, "has a membership matrix Z of one entry per training row and tree",
                    length(kernel_rows(kernel)), paste0(
      "Pass the kernel itself where Z would go: kernel_solve(), kernel_ridge() and the other ",
      "functions of the package take it and read Z's compact structure."))
  }
  starts <- kernel_starts(kernel)
  if (is.double(starts)) starts <- as.integer(starts)
  Z <- new_dgc(kernel_rows(kernel), starts,
               rep.int(kernel_column_values(kernel), diff(starts)),
               kernel_n_rows(kernel), kernel_n_leaves(kernel))
  names <- kernel_row_names(kernel)
  if (!is.null(names)) Z@Dimnames[[1L]] <- names
  Z
}

# The parts as a plain list, for code that rebuilds a kernel from them: Z
# whole, the rest as kept; Z's structure as kept where Z cannot be built.
kernel_parts <- function(kernel) {
  held <- names(kernel)
  if (kernel_is_wide(kernel)) {
    held <- c(setdiff(held, "Z"), "rows", "starts", "n_rows", "row_names")
  }
  stats::setNames(lapply(held, function(name) {
    if (identical(name, "Z")) kernel_Z(kernel) else kernel_part(kernel, name)
  }), held)
}

#' @export
`$.forest_kernel` <- function(x, name) user_part(x, name)

#' @export
`[[.forest_kernel` <- function(x, i, ...) {
  if (!is.character(i) || length(i) != 1L) {
    abort_arg("i", "must name one part of the kernel, e.g. kernel[[\"Z\"]].")
  }
  user_part(x, i)
}

# A part as users read it: in-bag counts as integers, whatever width the
# kernel keeps them in. The package's own code reads the kept parts.
user_part <- function(x, name) {
  if (identical(name, "Z")) {
    check_kernel(x, "x")
    return(kernel_Z(x, "x"))
  }
  # the leaf sizes are Z's column lengths, kept nowhere else
  if (identical(name, "leaf_size")) return(as.integer(diff(kernel_starts(x))))
  part <- kernel_part(x, name)
  if (identical(name, "inbag") && !is.null(part)) part <- counts_matrix(part)
  part
}

# In-bag counts in the narrowest type that holds them: a byte each when no
# count passes a byte's largest (as with bootstrap draws, almost always),
# else an int; the native compaction narrows by the same bound.
narrow_counts <- function(inbag) {
  if (is.null(inbag) || length(inbag) == 0L || max(inbag) > codes$byte_count_max) return(inbag)
  storage.mode(inbag) <- "raw"
  inbag
}

# In-bag counts as a kernel keeps them: where most are 0 (trees grown on
# small samples), per tree the rows drawn, in increasing order, and their
# counts, a byte each where every count fits one (class "sparse_counts": n,
# start, rows (0-based), counts), when that takes less memory than the
# matrix; else the matrix, narrowed.
compact_counts <- function(inbag) {
  if (is.null(inbag)) return(NULL)
  sparse <- .Call(`_kelpieWeights_inbag_compact_cpp`, inbag)
  if (is.null(sparse)) narrow_counts(inbag) else structure(sparse, class = "sparse_counts")
}

# The in-bag counts of a source, compacted: by default its forest_inbag()
# matrix; a source that keeps them per tree compacts them tree by tree.
source_counts <- function(forest) UseMethod("source_counts")

#' @export
source_counts.default <- function(forest) compact_counts(check_inbag_values(forest_inbag(forest)))

# Counts given per tree (a list of T vectors of n counts each) compacted tree
# by tree, as compact_counts() would compact their matrix, without making
# the integer matrix (nor garbage of its size).
compact_tree_counts <- function(counts) {
  out <- .Call(`_kelpieWeights_inbag_compact_cpp`, counts)
  if (is.integer(out) && length(out) == 1L && is.na(out)) {
    abort_arg("inbag", "must hold whole numbers >= 0 (the times each row was drawn for each tree), without NA.")
  }
  if (is.list(out)) structure(out, class = "sparse_counts") else out
}

# The counts as an integer n x T matrix, whatever form they are kept in.
counts_matrix <- function(inbag) {
  if (!inherits(inbag, "sparse_counts")) {
    if (is.raw(inbag)) storage.mode(inbag) <- "integer"
    return(inbag)
  }
  dims <- counts_dim(inbag)
  out <- matrix(0L, dims[[1L]], dims[[2L]])
  tree <- rep.int(seq_len(dims[[2L]]), diff(inbag$start))
  out[inbag$rows + 1 + as.double(dims[[1L]]) * (tree - 1L)] <- as.integer(inbag$counts)
  out
}

counts_dim <- function(inbag) {
  if (inherits(inbag, "sparse_counts")) c(inbag$n, length(inbag$start) - 1L) else dim(inbag)
}

# The counts of some trees, in the form those trees' counts alone would
# take.
counts_trees <- function(inbag, trees) {
  compact_counts(counts_matrix(inbag)[, trees, drop = FALSE])
}

# The counts of some training rows, as an integer matrix.
# Whether each training row is drawn for every tree of the kernel, so never
# out of bag.
kernel_drawn_everywhere <- function(kernel) {
  inbag <- kernel_inbag(kernel)
  dims <- counts_dim(inbag)
  if (!inherits(inbag, "sparse_counts")) return(rowSums(counts_matrix(inbag) != 0L) == dims[[2L]])
  tabulate(inbag$rows[as.integer(inbag$counts) != 0L] + 1L, dims[[1L]]) == dims[[2L]]
}

kernel_inbag_rows <- function(kernel, rows) {
  inbag <- kernel_inbag(kernel)
  if (!inherits(inbag, "sparse_counts")) return(counts_matrix(inbag[rows, , drop = FALSE]))
  dims <- counts_dim(inbag)
  rows <- seq_len(dims[[1L]])[rows]
  at <- match(inbag$rows + 1L, rows)
  tree <- rep.int(seq_len(dims[[2L]]), diff(inbag$start))
  out <- matrix(0L, length(rows), dims[[2L]])
  drawn <- !is.na(at)
  out[cbind(at[drawn], tree[drawn])] <- as.integer(inbag$counts[drawn])
  out
}

# The in-bag counts a kernel keeps (raw or integer), or NULL.
kernel_inbag <- function(kernel) kernel_part(kernel, "inbag")

# The kernel as the native routines take it: the environment of its parts,
# which they read and check once per call.
kernel_handle <- function(kernel) .subset2(kernel, 1L)

kernel_part <- function(x, name) {
  env <- if (is.list(x) && length(x) == 1L) .subset2(x, 1L)
  if (!is.environment(env)) return(NULL)
  get0(name, envir = env, inherits = FALSE)
}

#' @export
names.forest_kernel <- function(x) {
  Filter(function(name) name %in% c("Z", "inbag", "leaf_size") || !is.null(kernel_part(x, name)),
         user_part_names)
}

refuse_kernel_edit <- function(x, ..., value) {
  abort_arg("kernel", paste0(
    "cannot be changed: its parts (Z, the tables, the forest, the in-bag counts, the ",
    "weighting) are fixed when forest_kernel() builds them, since a changed part gives wrong ",
    "answers without an error. Build another kernel with forest_kernel()."),
    class = "kelpieWeights_error_kernel_locked")
}

#' @export
`$<-.forest_kernel` <- refuse_kernel_edit

#' @export
`[[<-.forest_kernel` <- refuse_kernel_edit

#' @export
`[<-.forest_kernel` <- refuse_kernel_edit

#' Print, summarise and plot a forest kernel
#'
#' `format()` gives a few lines on a kernel from [forest_kernel()]: its
#' trees, training rows and leaves, its weighting, whether it holds in-bag
#' counts, and its memory; `print()` shows them. `summary()` adds the number
#' of leaves per tree and the number of training rows per leaf. `plot()`
#' draws those two as histograms side by side: how finely the trees cut the
#' training rows, which sets how many rows share a leaf and so how local the
#' kernel is.
#'
#' @param x,object A kernel from [forest_kernel()].
#' @param ... Unused by `format()`, `print()` and `summary()`. For `plot()`,
#'   passed to [graphics::hist()] for both panels (e.g. `col`, `breaks`, or
#'   `main` in place of the panels' titles).
#' @return `format()`: a character vector, one element per line. `print()`
#'   and `plot()`: `x`, invisibly. `summary()`: a list of class
#'   `"summary_forest_kernel"` with `trees`, `rows`, `leaves`, `weighting`,
#'   `inbag` (a flag), `leaves_per_tree` and `rows_per_leaf` (integer
#'   vectors) and `memory` (bytes per part); it prints as a short table.
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 20, num.threads = 1,
#'                         seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars, threads = 1)
#'   format(k)
#'   summary(k)
#'   plot(k)
#' }
#' @name forest_kernel_summary
NULL

#' @rdname forest_kernel_summary
#' @export
format.forest_kernel <- function(x, ...) {
  check_kernel(x, "x")
  mem <- kernel_memory(x)
  mb <- function(bytes) sprintf("%.1f MB", bytes / 2^20)
  what <- c(mean = "Z Z' / T, shares of trees", count = "Z Z', counts of trees",
            forest = "leaf-size normalised forest weights")
  per_cell <- sum(mem) / (as.double(kernel_n_rows(x)) * max(x$n_trees, 1))
  c(sprintf("<forest_kernel> %s trees, %s training rows, %s leaves", fmt_count(x$n_trees),
            fmt_count(kernel_n_rows(x)), fmt_count(kernel_n_leaves(x))),
    if (!is.null(x$total_trees)) sprintf("  a shard: trees %s of the forest's %d",
                                         format_trees(x$trees), x$total_trees),
    sprintf("  weighting: %s (%s)", x$weighting, what[[x$weighting]]),
    sprintf("  in-bag counts: %s", if (is.null(kernel_inbag(x))) "not recorded" else "recorded"),
    sprintf("  memory: Z %s, tables %s, forest %s%s; %.1f bytes per row and tree in all",
            mb(mem[["Z"]]), mb(mem[["tables"]]), mb(mem[["forest"]]),
            if (is.null(kernel_inbag(x))) "" else sprintf(", in-bag counts %s", mb(mem[["inbag"]])),
            per_cell))
}

#' @rdname forest_kernel_summary
#' @export
print.forest_kernel <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @rdname forest_kernel_summary
#' @export
summary.forest_kernel <- function(object, ...) {
  check_kernel(object, "object")
  structure(list(trees = object$n_trees, rows = kernel_n_rows(object),
                 leaves = kernel_n_leaves(object),
                 weighting = object$weighting, inbag = !is.null(kernel_inbag(object)),
                 leaves_per_tree = diff(object$leaf_start), rows_per_leaf = object$leaf_size,
                 memory = kernel_memory(object)),
            class = "summary_forest_kernel")
}

#' @rdname forest_kernel_summary
#' @export
plot.forest_kernel <- function(x, ...) {
  check_kernel(x, "x")
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old), add = TRUE)
  count_histogram(x$leaf_size, "Training rows per leaf", "rows in the leaf", list(...))
  count_histogram(diff(x$leaf_start), "Leaves per tree", "leaves in the tree", list(...))
  invisible(x)
}

# A histogram of counts with its title and axis label, which `dots` (the
# arguments of a plot() method) may replace. The counts go in by name, so
# that hist() labels nothing by deparsing them (millions of numbers, for a
# kernel's leaves).
count_histogram <- function(counts, main, xlab, dots) {
  args <- utils::modifyList(list(main = main, xlab = xlab, col = "grey85"), dots)
  do.call(graphics::hist, c(list(quote(counts)), args))
}

# A kernel holds the forest's leaves, not a response: the answers a fitted
# model gives come from forest_predict() or a leaf summary, which say what
# they are asked of, where stats' defaults would give NULL or fail obscurely.
#' @export
predict.forest_kernel <- function(object, ...) refuse_kernel_answer(object, "predict")

#' @export
fitted.forest_kernel <- function(object, ...) refuse_kernel_answer(object, "fitted")

#' @export
residuals.forest_kernel <- function(object, ...) refuse_kernel_answer(object, "residuals")

refuse_kernel_answer <- function(object, what) {
  abort_arg("object", sprintf(paste0(
    "is a forest kernel, which holds the forest's leaves but no response, so %s() has nothing ",
    "to answer from: give the response to forest_predict(kernel, y, newdata), or build ",
    "s <- leaf_summary(kernel, y) once and ask %s(s%s)."), what, what,
    if (what == "predict") ", newdata" else ""),
    class = "kelpieWeights_error_no_response")
}

#' @export
print.summary_forest_kernel <- function(x, ...) {
  cat(sprintf("<forest_kernel> %s trees, %s training rows, %s weighting, in-bag counts %s\n",
              fmt_count(x$trees), fmt_count(x$rows), x$weighting,
              if (x$inbag) "recorded" else "not recorded"))
  if (x$trees > 0L) {
    spread <- function(v) c(min(v), stats::median(v), max(v))
    tab <- rbind(spread(x$leaves_per_tree), spread(x$rows_per_leaf))
    dimnames(tab) <- list(c("leaves per tree", "rows per leaf"), c("min", "median", "max"))
    print(tab)
  }
  cat(sprintf("memory: %s\n", paste(sprintf("%s %.1f MB", names(x$memory), x$memory / 2^20),
                                   collapse = ", ")))
  invisible(x)
}

# Bytes held by each part of a kernel, as it keeps them: Z is its structure
# and row names, the in-bag counts in their compact form.
kernel_memory <- function(kernel) {
  size <- function(name) as.numeric(utils::object.size(kernel_part(kernel, name)))
  c(Z = size("rows") + size("starts") + size("row_names") + size("n_rows"),
    tables = size("table") + size("table_start") + size("leaf_start"),
    forest = size("forest"), inbag = size("inbag"))
}

# Rows unrelated to the in-bag counts leave a leaf without a drawn row about
# as often as chance says: with d of n rows drawn for a tree, a leaf of m
# rows holds none of them with chance C(n - d, m) / C(n, m), and over a
# forest the empty leaves come close to the sum of those chances. The
# training rows leave almost none: every leaf of ranger and of partykit (with
# `majority = TRUE`) holds a drawn row, and randomForest regression, whose
# stored split points now and then send every drawn row of a node one way,
# leaves at most 4 % of chance's count (measured over randomForest fits on
# Boston and esoph, 10 to 20 seeds each, and on quakes, airquality and
# mtcars). So the rows
# are refused when their empty leaves reach half of chance's count, and at
# least 3 of them: a margin of more than 10 times either way. One pass over
# each tree's columns of Z.
#
# A cforest grown with partykit's default `majority = FALSE` sent the drawn
# rows that no split places (missing values) to a kid at random, where the
# kernel sends them by the majority rule: on such rows their leaves can
# differ from the fit's, and the check cannot tell that from other rows, so
# it says both and how to make the leaves exact (`random_missing`).
check_training_rows <- function(kernel, random_missing = FALSE) {
  leaves <- .Call(`_kelpieWeights_leaves_without_drawn_rows_cpp`, kernel_handle(kernel))
  empty <- sum(as.double(leaves$empty))
  expected <- sum(leaves$expected)
  if (empty < 3 || empty < expected / 2) return(invisible())
  found <- sprintf(paste0(
    "in %s of the %s trees, %s leaves its rows reach hold no row that the in-bag counts say was ",
    "drawn for the tree, as many as rows unrelated to the draws would leave (%s expected)"),
    fmt_count(sum(leaves$empty > 0L)), fmt_count(length(leaves$empty)), fmt_count(empty),
    format(round(expected, 1), big.mark = ","))
  without_inbag <- "or pass inbag = NULL (the kernel then has no out-of-bag weights)."
  if (random_missing) {
    abort_arg("X", paste0(
      "has rows that do not follow the in-bag counts: ", found, ". The forest was grown with ",
      "majority = FALSE, which sends a missing value that no split places to a kid at random, ",
      "and the kernel sends it by the majority rule instead: the rows of `X` with missing ",
      "values may have reached other leaves when the forest grew, or `X` may not hold the ",
      "training rows in training order. Fit the forest with control = ctree_control(majority = ",
      "TRUE) for leaves the kernel can follow exactly, ", without_inbag),
      class = c("kelpieWeights_error_random_missing", "kelpieWeights_error_training_rows"))
  }
  abort_arg("X", paste0(
    "does not hold the forest's training rows in training order: ", found, ", where the ",
    "training rows leave next to none. Pass the rows the forest was trained on, all of them and ",
    "in the same order, with the forest's own in-bag counts; for other rows, ", without_inbag),
    class = "kelpieWeights_error_training_rows")
}

# Whether the rows of X hold a missing value in any of the forest's variables
# (all of X's columns where it names none).
missing_values <- function(X, variables) {
  if (is.null(colnames(X))) return(anyNA(X))
  cols <- intersect(colnames(X), variables)
  if (!length(cols)) cols <- colnames(X)
  if (is.data.frame(X)) any(vapply(X[cols], anyNA, logical(1))) else anyNA(X[, cols])
}

check_weighting <- function(weighting) {
  check_choice(weighting, c("mean", "count", "forest"), "weighting")
}

# Number of nodes per tree: the length of its longer child vector, the range
# of the leaf numbers that leaf_nodes() can return for it; NULL for a forest
# that does not hold them.
node_counts <- function(lf) UseMethod("node_counts")

#' @export
node_counts.default <- function(lf) {
  if (!is.list(lf) || !is.list(lf[["_child_nodes"]])) return(NULL)
  vapply(lf[["_child_nodes"]], function(ch) max(length(ch[[1L]]), length(ch[[2L]])), integer(1))
}

#' @export
node_counts.packed_forest <- function(lf) {
  counts <- lf[["_node_counts"]]
  if (is.integer(counts)) counts
}

# The number of trees that a forest holds node vectors (or packed trees) for.
forest_tree_count <- function(lf) length(node_counts(lf))

# In-bag counts as given, checked for their values and made integer; their
# shape is checked against the rows and trees once the walk gives them.
check_inbag_values <- function(inbag) {
  if (is.null(inbag)) return(NULL)
  if (is.data.frame(inbag)) inbag <- as.matrix(inbag)
  if (!is.matrix(inbag) || !(is.numeric(inbag) || is.logical(inbag))) {
    abort_arg("inbag", sprintf("must be a numeric matrix of in-bag counts, not %s.", describe(inbag)))
  }
  # integers are whole and in range already: one pass for NA, one for the sign
  whole <- if (is.integer(inbag)) !anyNA(inbag) && (length(inbag) == 0L || min(inbag) >= 0L)
           else !anyNA(inbag) && !any(inbag < 0) && all(inbag == trunc(inbag)) &&
             !any(inbag > .Machine$integer.max)
  if (!whole) {
    abort_arg("inbag", "must hold whole numbers >= 0 (the times each row was drawn for each tree), without NA.")
  }
  if (!is.integer(inbag)) storage.mode(inbag) <- "integer"
  # setting dimnames copies the matrix, so only when it has them
  if (!is.null(dimnames(inbag))) dimnames(inbag) <- NULL
  inbag
}

check_inbag_shape <- function(inbag, n, n_tree) {
  if (is.null(inbag)) return(invisible())
  dims <- counts_dim(inbag)
  if (dims[[1L]] != n || dims[[2L]] != n_tree) {
    abort_arg("inbag", sprintf(paste0(
      "has %d rows and %d columns, but the forest has %d trees and X %d rows: in-bag counts ",
      "need one row per training row and one column per tree. Pass the rows the forest ",
      "was trained on."), dims[[1L]], dims[[2L]], n_tree, n))
  }
  invisible()
}

# The whole check, for counts given with their rows and trees known.
check_inbag <- function(inbag, n, n_tree) {
  inbag <- check_inbag_values(inbag)
  check_inbag_shape(inbag, n, n_tree)
  inbag
}

# A forest_kernel as forest_kernel() made it, refused with a classed error
# naming the argument: the class, the locked environment with its parts, and
# the shapes of the parts that R itself reads (Z's structure and row names,
# the leaf starts, the in-bag counts, the forest against the tables). What
# only the native code reads (the tables' entries, Z's column starts
# between their ends, the in-bag counts' values) is tested there, once per
# call, by the kernel's view.
check_kernel <- function(kernel, arg = "kernel") {
  if (!inherits(kernel, "forest_kernel") || !is.list(kernel)) {
    abort_arg(arg, sprintf("must be a forest kernel from forest_kernel(), not %s.", describe(kernel)))
  }
  bad <- function(what) {
    abort_arg(arg, sprintf("was altered (%s); build it again with forest_kernel().", what),
              class = "kelpieWeights_bad_kernel")
  }
  env <- if (length(kernel) == 1L) .subset2(kernel, 1L)
  held <- if (is.environment(env)) ls(env, all.names = TRUE)
  # a kernel of some trees holds `trees` and `total_trees` too, or neither
  if (!is.environment(env) || !all(held %in% kernel_part_names) ||
      !all(setdiff(kernel_part_names, shard_part_names) %in% held) ||
      sum(shard_part_names %in% held) == 1L) {
    bad("it does not hold the parts forest_kernel() makes")
  }
  if (!environmentIsLocked(env) ||
      !all(vapply(held, bindingIsLocked, logical(1), env = env))) {
    bad("its parts were unlocked")
  }
  int_vec <- function(name) {
    v <- kernel[[name]]
    if (!is.integer(v) || !is.null(dim(v))) bad(sprintf("`%s` is not an integer vector", name))
    v
  }
  n_tree <- kernel$n_trees
  if (!is.numeric(n_tree) || length(n_tree) != 1L || is.na(n_tree) || n_tree < 0) bad("`n_trees`")
  if (!is.character(kernel$weighting) || length(kernel$weighting) != 1L ||
      !kernel$weighting %in% names(codes$weighting)) bad("`weighting`")
  counts <- node_counts(kernel$forest)
  if (!is.integer(counts)) bad("`forest` is not a forest")
  if (!identical(length(counts), as.integer(n_tree))) {
    bad("`forest` does not have `n_trees` trees")
  }
  table <- int_vec("table")
  table_start <- int_vec("table_start")
  leaf_start <- int_vec("leaf_start")
  rows <- kernel_rows(kernel)
  starts <- kernel_starts(kernel)
  n <- kernel_n_rows(kernel)
  # starts are doubles past an int's entry count (integer ones could not
  # end at it), and may be below it (a kernel built while tests lowered
  # wide_starts_from())
  if (!is.integer(rows) || !is.null(dim(rows)) || !is.null(dim(starts)) ||
      !(is.double(starts) || is.integer(starts)) ||
      !is.integer(n) || length(n) != 1L || is.na(n) || n < 0L) {
    bad("`Z` is not the structure of a sparse matrix")
  }
  names <- kernel_row_names(kernel)
  if (!is.null(names) && (!is.character(names) || length(names) != n)) {
    bad("`Z`'s row names are not one name per training row")
  }
  L <- length(starts) - 1L
  if (length(table_start) != n_tree + 1L || length(leaf_start) != n_tree + 1L) {
    bad("`table_start` or `leaf_start` does not have one element per tree plus one")
  }
  # counts of nodes are not negative, so starts that step by them rise
  if (table_start[[1L]] != 0L || table_start[[n_tree + 1L]] != length(table) ||
      !identical(table_start[-1L] - table_start[-(n_tree + 1L)], counts)) {
    bad("`table_start` does not match the forest's trees")
  }
  if (L < 0L || leaf_start[[1L]] != 0L || leaf_start[[n_tree + 1L]] != L || is.unsorted(leaf_start)) {
    bad("`leaf_start` does not match the columns of `Z`")
  }
  if (length(rows) != as.double(n) * n_tree ||
      starts[[1L]] != 0L || starts[[L + 1L]] != length(rows)) {
    bad("`Z` does not have one entry per row and tree")
  }
  ib <- kernel_inbag(kernel)
  if (inherits(ib, "sparse_counts")) {
    ok <- is.list(ib) && identical(names(ib), c("n", "start", "rows", "counts")) &&
      identical(ib$n, n) && is.integer(ib$start) && length(ib$start) == n_tree + 1L &&
      is.integer(ib$rows) && (is.raw(ib$counts) || is.integer(ib$counts)) &&
      length(ib$counts) == length(ib$rows) && ib$start[[1L]] == 0L &&
      ib$start[[n_tree + 1L]] == length(ib$rows) && !is.unsorted(ib$start)
    if (!ok) bad("`inbag` does not list the rows drawn for each tree of the training rows")
  } else if (!is.null(ib) && (!(is.integer(ib) || is.raw(ib)) ||
                              !identical(dim(ib), c(n, as.integer(n_tree))))) {
    bad("`inbag` is not a matrix of counts with one row per training row and one column per tree")
  }
  invisible(kernel)
}

# Rows for a kernel, or (empty_ok) query rows. A kernel has no use for data
# without rows; a query of none has the answer of none, as predict() gives
# it, so that code slicing its rows needs no special case.
check_rows <- function(X, arg, empty_ok = FALSE) {
  if (is.null(dim(X))) {
    abort_arg(arg, sprintf("must be a matrix or data frame%s, not %s.",
                           if (empty_ok) "" else " with at least one row", describe(X)))
  }
  if (!empty_ok && NROW(X) == 0L) {
    abort_arg(arg, sprintf("must be a matrix or data frame with at least one row, not %s.",
                           describe_rows(X)))
  }
}

# Leaf matrix of new rows in the kernel's forest, named after the argument
# that holds them. Rows the forest does not place (missing values under a
# randomForest formula fit) have NA leaves and are listed in attr "unplaced".
kernel_leaves <- function(kernel, newdata, threads, progress = FALSE, arg = "newdata",
                          what = "leaf_nodes") {
  check_rows(newdata, arg, empty_ok = TRUE)
  leaves <- kernel_source_leaves(kernel$forest, newdata, threads, progress, arg, what)
  if (ncol(leaves) != kernel$n_trees) {
    abort_arg(arg, "gave a leaf matrix whose trees do not match the kernel's.")
  }
  leaves
}

# The placed rows of a leaf matrix, for native routines that take no NA.
placed_leaves <- function(leaves) {
  unplaced <- attr(leaves, "unplaced")
  if (length(unplaced)) leaves[-unplaced, , drop = FALSE] else leaves
}

#' @describeIn leaf_membership The membership matrix of new rows in a fitted
#'   [forest_kernel()]'s training columns: column k is the same leaf as column
#'   k of the kernel's `Z`, and entries carry the kernel's weighting, so that
#'   `leaf_membership(kernel, newdata) %*% t(kernel$Z)` is the kernel between
#'   the new and the training rows. A new row that reaches, in some tree, a
#'   leaf that no training row reached has no entry for that tree; the
#'   attribute `unmatched` counts such (row, tree) pairs. Mapping the
#'   training rows themselves gives `kernel$Z` exactly.
#'   A row that the forest does not place (a missing value under a
#'   randomForest formula fit, see [as_leaf_forest()]) is a row without
#'   entries, listed in the attribute `unplaced`. Rows keep the row names of
#'   `newdata`. For the kernel of some trees (`forest_kernel(trees = )`), new
#'   rows go into the columns of its trees, with the whole forest's weighting.
#' @param newdata New rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]. No rows give a 0-row matrix.
#' @export
leaf_membership.forest_kernel <- function(leaves, newdata, threads = default_threads(),
                                          progress = interactive(), ...) {
  check_dots(...)
  check_kernel(leaves, "leaves")
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  if (!is.null(dim(newdata)) && wide_entries(as.double(NROW(newdata)) * leaves$n_trees)) {
    abort_too_large("newdata", sprintf(
      "has %s rows, whose membership matrix would hold an entry per row and tree of the kernel's %s trees",
      fmt_count(NROW(newdata)), fmt_count(leaves$n_trees)),
      as.double(NROW(newdata)) * leaves$n_trees, paste0(
      "Map fewer rows at a time, or pass the kernel and the rows to the function that needs ",
      "them (predict() of kernel_ridge(), forest_predict() and the other query functions), ",
      "which do not build it."))
  }
  Z <- map_new_rows(leaves, newdata, threads, progress)
  warn_unmatched(attr(Z, "unmatched"), nrow(Z), leaves$n_trees)
  Z
}

# The share of a call's (row, tree) pairs on new rows in leaves without
# training rows past which the call warns. A kernel built on the rows its
# model was trained on has none: every leaf of a ranger, randomForest or
# cforest tree, and of a boosted tree, grew from training rows. Measured on
# new rows (Boston housing and simulated data): 3 to 14 % for a kernel on half
# of the model's training rows with leaves of 5 rows, 32 % with leaves of one,
# 45 to 66 % on a fifth of them, and 34 to 48 % for a kernel whose model was
# replaced by another of the same shape.
unmatched_warning_share <- 0.2

# Warns when more than unmatched_warning_share of the (row, tree) pairs of
# `rows` new rows in `trees` trees are unmatched: their answers rest on few
# trees, and the kernel does not belong to the model and rows behind them.
warn_unmatched <- function(unmatched, rows, trees) {
  pairs <- as.double(rows) * trees
  if (is.null(unmatched) || pairs == 0 || unmatched <= unmatched_warning_share * pairs) {
    return(invisible())
  }
  warn_class("kelpieWeights_warning_unmatched", sprintf(paste0(
    "%s of the %s (row, tree) pairs of the new rows (%.1f%%) fall in leaves without training ",
    "rows of the kernel, so those trees give them nothing; past %.0f%% this warns, as a kernel ",
    "built on its model's own training rows has none. Its training rows are not those the ",
    "model was trained on, or its model was replaced by another: build the kernel again from ",
    "the model and its training rows (see \"New rows in leaves without training rows\" in ",
    "?forest_kernel). The result's attribute `unmatched` holds the count."),
    fmt_count(unmatched), fmt_count(pairs), 100 * unmatched / pairs,
    100 * unmatched_warning_share))
}

# The dgCMatrix of new rows in a kernel's columns, as leaf_membership()
# gives it, for rows whose entries fit one.
map_new_rows <- function(kernel, newdata, threads, progress = FALSE) {
  leaves <- kernel
  new_leaves <- kernel_leaves(leaves, newdata, threads, progress, what = "leaf_membership")
  parts <- .Call(`_kelpieWeights_forest_kernel_map_cpp`, placed_leaves(new_leaves),
                 kernel_handle(leaves), threads)
  Z <- spread_rows(new_dgc(parts$i, parts$p, parts$x, parts$nrow, parts$ncol),
                   nrow(new_leaves), attr(new_leaves, "unplaced"))
  if (!is.null(data_row_names(newdata))) Z@Dimnames[[1L]] <- data_row_names(newdata)
  attr(Z, "unmatched") <- parts$unmatched
  if (length(attr(new_leaves, "unplaced"))) attr(Z, "unplaced") <- attr(new_leaves, "unplaced")
  Z
}
