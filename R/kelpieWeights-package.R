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
#' A kernel fitted on training rows ([forest_kernel()]) puts new rows into
#' the training columns ([leaf_membership()]), gives the forest weights of
#' new rows and the out-of-bag weights of the training rows
#' ([forest_weights()]), and fits kernel ridge regression with predictions
#' for new rows ([kernel_ridge()]).
#'
#' Forests are handed over as a named list of per-tree node vectors; see
#' [leaf_nodes()] for the format.
#'
#' @keywords internal
#' @useDynLib kelpieWeights, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom methods new
"_PACKAGE"
