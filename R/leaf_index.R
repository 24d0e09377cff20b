# Global leaf numbering and the observation-by-leaf membership matrix of a leaf matrix.

#' Global leaf numbers of a leaf matrix
#'
#' Numbers the leaves of all trees with one sequence 1, ..., L. Within a tree
#' (a column of `leaves`) the leaves are numbered in the order in which they
#' first occur from the first row down, and each tree's numbers continue after
#' the last number of the trees before it.
#'
#' Only the equality of ids within one column matters: ids may be any integers,
#' `NA` included (all `NA`s of a column are one leaf), and the same id in two
#' columns denotes two different leaves. A double matrix is truncated toward
#' zero and a logical one read as 0 and 1; anything else that is not a matrix
#' is an error.
#'
#' @param leaves An integer matrix with one row per observation and one column
#'   per tree, such as [leaf_nodes()] returns: element (r, t) identifies the
#'   leaf of tree t that holds observation r.
#' @param threads The number of threads to use, by default
#'   [default_threads()]. The result does not depend on it.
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
#' global_leaves(leaves)
#' @export
global_leaves <- function(leaves, threads = default_threads(), progress = interactive()) {
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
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
#' @inheritParams global_leaves
#' @return A `dgCMatrix` with `nrow(leaves)` rows and L columns.
#' @seealso [global_leaves()], [leaf_nodes()]
#' @examples
#' leaves <- matrix(c(3L, 7L, 3L,
#'                    5L, 5L, 2L), nrow = 3)
#' Z <- leaf_membership(leaves)
#' Z
#' Matrix::tcrossprod(Z)  # trees shared by each pair of observations
#' @importClassesFrom Matrix dgCMatrix
#' @export
leaf_membership <- function(leaves, threads = default_threads(), progress = interactive()) {
  threads <- check_threads(threads)
  progress <- check_flag(progress, "progress")
  parts <- .Call(`_kelpieWeights_leaf_membership_cpp`, leaves, threads, progress)
  # The native code already guarantees what validity would test (sorted rows
  # within each column, column pointers from 0 to nnz), so the slots are set
  # directly instead of through new()'s validating initializer.
  Z <- methods::new("dgCMatrix")
  Z@i <- parts$i
  Z@p <- parts$p
  Z@x <- parts$x
  Z@Dim <- c(parts$nrow, parts$ncol)
  Z
}
