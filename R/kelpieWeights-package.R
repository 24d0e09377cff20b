#' kelpieWeights: leaf structure and kernel solves for trained random forests
#'
#' A trained forest and a data matrix give the leaf every observation reaches
#' in every tree ([leaf_nodes()]); the leaf matrix gives a global numbering of
#' the leaves ([global_leaves()]) and the sparse observation-by-leaf membership
#' matrix Z ([leaf_membership()]); Z and a right-hand side give the solution of
#' \eqn{(Z Z^T + \lambda I) s = b} by matrix-free conjugate gradients
#' ([kernel_solve()]). Entry (a, c) of \eqn{Z Z^T} counts the trees in which
#' observations a and c share a leaf: the forest's kernel.
#'
#' Forests are handed over as a named list of per-tree node vectors; see
#' [leaf_nodes()] for the format.
#'
#' @keywords internal
#' @useDynLib kelpieWeights, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom methods new
"_PACKAGE"
