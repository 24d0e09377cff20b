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
#' @return An integer matrix of the same dimensions, with no other attribute:
#'   element (r, t) is the global number of that leaf. Global number g is
#'   column g of [leaf_membership()].
#' @seealso [leaf_membership()]
#' @examples
#' leaves <- matrix(c(3L, 7L, 3L,
#'                    5L, 5L, 2L), nrow = 3)
#' global_leaves(leaves)
#' @export
global_leaves <- function(leaves) {
  .Call(`_kelpieWeights_remap_leaves_cpp`, leaves)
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
#' @param leaves An integer matrix with one row per observation and one column
#'   per tree, such as [leaf_nodes()] returns (see [global_leaves()]), or a
#'   fitted [forest_kernel()].
#' @param ... Further arguments of the methods.
#' @return A `dgCMatrix` with `nrow(leaves)` rows and L columns. For a
#'   forest kernel, one row per row of `newdata` and one column per leaf of
#'   the kernel's training rows, with the attribute `unmatched`.
#' @seealso [global_leaves()], [leaf_nodes()], [forest_kernel()]
#' @examples
#' leaves <- matrix(c(3L, 7L, 3L,
#'                    5L, 5L, 2L), nrow = 3)
#' Z <- leaf_membership(leaves)
#' Z
#' Matrix::tcrossprod(Z)  # trees shared by each pair of observations
#' @importClassesFrom Matrix dgCMatrix
#' @export
leaf_membership <- function(leaves, ...) UseMethod("leaf_membership")

#' @describeIn leaf_membership The membership matrix of a leaf matrix, its
#'   columns numbered as by [global_leaves()].
#' @export
leaf_membership.default <- function(leaves, ...) {
  if (...length()) {
    abort_arg("...", paste0("is not used for a leaf matrix: new rows (`newdata`) need a fitted ",
                            "forest_kernel() as the first argument."))
  }
  parts <- .Call(`_kelpieWeights_build_Z_cpp`, leaves)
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
