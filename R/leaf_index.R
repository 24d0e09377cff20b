# Global leaf numbering and the observation-by-leaf membership matrix of a leaf matrix.

#' Global leaf numbers of a leaf matrix
#'
#' Numbers the leaves of all trees with one sequence 1, ..., L. Within a tree
#' (a column of `leaves`) the leaves are numbered in the order in which they
#' first occur from the first row down, and each tree's numbers continue after
#' the last number of the trees before it.
#'
#' Only the equality of ids within one column matters: ids may be any
#' integers, and the same id in two columns denotes two different leaves. A
#' double matrix of whole numbers is taken as integers. `NA` is refused:
#' [leaf_nodes()] gives `NA` for an observation that the forest does not
#' place, and such rows have no leaves to number; drop them first.
#'
#' @param leaves An integer matrix with one row per observation and one column
#'   per tree, such as [leaf_nodes()] returns: element (r, t) identifies the
#'   leaf of tree t that holds observation r.
#' @param threads The number of threads to use, at least 1; the result does
#'   not depend on it. See [default_threads()].
#' @param progress Whether to report progress on the console when the call
#'   runs for more than a few seconds; by default only in interactive
#'   sessions.
#' @return An integer matrix of the same dimensions, with no other attribute:
#'   element (r, t) is the global number of that leaf. Global number g is
#'   column g of [leaf_membership()].
#' @seealso [leaf_membership()]
#' @examples
#' leaves <- matrix(c(3L, 7L, 3L,
#'                    5L, 5L, 2L), nrow = 3)
#' global_leaves(leaves, threads = 1)
#' @export
global_leaves <- function(leaves, threads = default_threads(), progress = interactive()) {
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  leaves <- check_leaves(leaves)
  .Call(`_kelpieWeights_global_leaves_cpp`, leaves, threads, progress)
}

#' Observation-by-leaf membership matrix
#'
#' Builds the sparse matrix Z with one row per observation and one column per
#' leaf of the forest, over all trees, holding a 1 where the observation falls
#' into the leaf. Every row holds one 1 per tree and every column at least one.
#' Columns follow the numbering of [global_leaves()]. The product
#' \eqn{Z Z^T} counts, for each pair of observations, the trees in which they
#' share a leaf.
#'
#' @section Size limit:
#' Z holds one entry per observation and tree, and a `dgCMatrix` holds fewer
#' than \eqn{2^{31}} entries: `nrow(leaves) * ncol(leaves)` must be below
#' \eqn{2^{31}} (about 2.1e9). For more, use fewer trees, or build one matrix
#' per group of trees, `leaf_membership(leaves[, trees])`: \eqn{Z Z^T} is the
#' sum of the groups' products.
#'
#' @param leaves An integer matrix with one row per observation and one column
#'   per tree, such as [leaf_nodes()] returns (see [global_leaves()]), or a
#'   fitted [forest_kernel()].
#' @param threads The number of threads; see [default_threads()].
#' @param progress For a leaf matrix: whether to report progress on the
#'   console when the call runs for more than a few seconds; by default only
#'   in interactive sessions.
#' @param ... Further arguments of the methods.
#' @return A `dgCMatrix` with `nrow(leaves)` rows and L columns. For a
#'   forest kernel, one row per row of `newdata` and one column per leaf of
#'   the kernel's training rows, with the attribute `unmatched` (a call warns
#'   when more than 20 % of the (row, tree) pairs are unmatched; see "New
#'   rows in leaves without training rows" in [forest_kernel()]).
#' @seealso [global_leaves()], [leaf_nodes()], [forest_kernel()]
#' @examples
#' leaves <- matrix(c(3L, 7L, 3L,
#'                    5L, 5L, 2L), nrow = 3)
#' Z <- leaf_membership(leaves, threads = 1)
#' Z
#' Matrix::tcrossprod(Z)  # trees shared by each pair of observations
#' @importClassesFrom Matrix dgCMatrix
#' @export
leaf_membership <- function(leaves, ...) UseMethod("leaf_membership")

#' @describeIn leaf_membership The membership matrix of a leaf matrix, its
#'   columns numbered as by [global_leaves()].
#' @export
leaf_membership.default <- function(leaves, threads = default_threads(), progress = interactive(),
                                    ...) {
  if (...length()) {
    abort_arg("...", paste0("is not used for a leaf matrix: new rows (`newdata`) need a fitted ",
                            "forest_kernel() as the first argument."))
  }
  if (!is.null(dim(threads))) {
    abort_arg("threads", paste0("is a matrix or data frame: new rows (`newdata`) need a fitted ",
                                "forest_kernel() as the first argument."))
  }
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  leaves <- check_leaves(leaves)
  if (as.double(nrow(leaves)) * ncol(leaves) > .Machine$integer.max) {
    abort_arg("leaves", sprintf(
      "has %s rows x %s trees = %s entries, more than a dgCMatrix holds (2^31 - 1): use fewer trees, or build one matrix per group of trees (leaf_membership(leaves[, trees])) and add up their products.",
      fmt_count(nrow(leaves)), fmt_count(ncol(leaves)),
      fmt_count(as.double(nrow(leaves)) * ncol(leaves))), class = "kelpieWeights_error_size")
  }
  parts <- .Call(`_kelpieWeights_leaf_membership_cpp`, leaves, threads, progress)
  new_dgc(parts$i, parts$p, parts$x, parts$nrow, parts$ncol)
}

# A leaf matrix as the routines take it: integer ids, no NA.
check_leaves <- function(leaves, arg = "leaves") {
  if (!is.matrix(leaves) || !(is.integer(leaves) || is.double(leaves)) || is.object(leaves)) {
    abort_arg(arg, sprintf("must be an integer matrix with one row per observation and one column per tree, such as leaf_nodes() returns, not %s.",
                           describe_matrix(leaves)))
  }
  if (is.double(leaves)) {
    ok <- is.na(leaves) | (leaves == trunc(leaves) & abs(leaves) <= .Machine$integer.max)
    if (!all(ok)) {
      bad <- which(!ok)[1L]
      abort_arg(arg, sprintf("must hold whole numbers within the integer range, as leaf ids do; element %d is %s.",
                             bad, format(leaves[bad])))
    }
    storage.mode(leaves) <- "integer"
  }
  if (anyNA(leaves)) {
    rows <- which(rowSums(is.na(leaves)) > 0L)
    abort_arg(arg, sprintf(
      "has NA in %s %s: leaf_nodes() gives NA to observations the forest does not place (missing values). Drop those rows first, e.g. leaves[complete.cases(leaves), , drop = FALSE].",
      ngettext(length(rows), "row", "rows"), row_text(rows)), class = "kelpieWeights_error_missing")
  }
  leaves
}
