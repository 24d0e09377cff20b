# Forest weights: the share of the forest's prediction at a row that each training row carries.

#' Forest weights of new or training rows
#'
#' The weight that the forest gives each training row when it predicts at a
#' query row x:
#' \deqn{\alpha_i(x) = \frac{1}{T_x} \sum_t \frac{w_{ti} 1\{i \in \ell_t(x)\}}{\sum_{j \in \ell_t(x)} w_{tj}},}{alpha_i(x) = (1/T_x) sum_t w_ti 1{i in leaf_t(x)} / sum_{j in leaf_t(x)} w_tj,}
#' where \eqn{\ell_t(x)} is the leaf of tree t that x reaches, \eqn{w_{ti}}
#' the in-bag count of training row i in tree t when the kernel holds in-bag
#' counts (1 otherwise), and the sum runs over the \eqn{T_x} trees that can
#' weigh x. Each row of the result sums to 1, and the weighted mean of the
#' training responses is the forest's regression prediction: with in-bag
#' counts, `forest_weights(kernel, newdata) %*% y` is what a ranger or
#' randomForest regression forest predicts for `newdata`, and the out-of-bag
#' weights reproduce its out-of-bag predictions. Quantile and distributional
#' estimates from forests use the same weights. They stand for a model that
#' averages its trees' leaf means: a kernel of a [tree_leaves()] source
#' (boosted trees, say) is refused unless the source declares
#' `averaging = TRUE`.
#'
#' One exception: randomForest sometimes keeps a split that sends every
#' training row one way. The rows that grew the leaf on its other side then
#' reach its sibling, whose stored prediction is not the mean of the in-bag
#' rows that now reach it (about 1 leaf in 10,000 on small data sets). No
#' forest weights reproduce `predict()` for a query row that reaches such a
#' leaf in some tree; the weights are then those of the rows that reach it.
#'
#' A tree does not weigh x when x reaches a leaf that no training row
#' reached (possible only for rows unlike the training rows, or a kernel not
#' fitted on the forest's training data) or whose training rows all have an
#' in-bag count of 0; the attribute `unmatched` counts such (row, tree)
#' pairs. For out-of-bag weights, the trees in which a training row was
#' drawn are left out for that row (so no row weighs itself). A row that no
#' tree weighs (for example a training row drawn for every tree) is all
#' zero; the attribute `trees` gives \eqn{T_x} for every row, so such rows
#' are those with `trees == 0`.
#'
#' A query row that the forest does not place (a missing value under a
#' randomForest formula fit, see [as_leaf_forest()]) is an empty row with
#' `trees == 0`, and is listed in the attribute `unplaced`; drop such rows
#' first (`newdata[complete.cases(newdata), ]`) to have none. Rows and
#' columns carry the row names of `newdata` and of the kernel's training
#' rows where those had names.
#'
#' The result is built row by row in native code, two passes over each query
#' row's T leaves with a marker array over the training rows, and written
#' straight into compressed columns, without a dense or transposed copy.
#' Working memory beyond the result: per thread, 16 bytes per training row
#' and about 4 KB per tree; 4 bytes per training row for each block of
#' query rows (at most 64 blocks); with in-bag counts, 8 bytes per leaf and 4
#' bytes per row and tree; for the training rows' own weights, another 4
#' bytes per row and tree.
#'
#' @param kernel A fitted [forest_kernel()].
#' @param newdata Query rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]. `NULL` (the default) takes the
#'   kernel's training rows. No rows give a result of none, of the form
#'   and with the columns it has for rows.
#' @param oob For the training rows only: `TRUE` (the default without
#'   `newdata`) gives out-of-bag weights, which need in-bag counts (train
#'   the forest with `keep.inbag = TRUE`); `FALSE` gives their in-sample
#'   weights.
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @return A `dgCMatrix` with one row per query row and one column per
#'   training row, with the attributes `unmatched` (a count) and `trees` (an
#'   integer per query row). A call on new rows warns when more than 20 % of
#'   their (row, tree) pairs are unmatched (see "New rows in leaves without
#'   training rows" in [forest_kernel()]).
#' @seealso [forest_kernel()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 50,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   W <- forest_weights(k, mtcars[26:32, ], threads = 1)
#'   print(Matrix::rowSums(W))
#'   print(cbind(weights = as.vector(W %*% mtcars$mpg[1:25]),
#'               ranger = predict(fit, mtcars[26:32, ], num.threads = 1)$predictions))
#'   oob <- forest_weights(k, threads = 1)  # out-of-bag weights of the training rows
#'   used <- attr(oob, "trees") > 0  # rows drawn for every tree have none
#'   print(all.equal(as.vector(oob %*% mtcars$mpg[1:25])[used], fit$predictions[used]))
#' }
#' @export
forest_weights <- function(kernel, newdata = NULL, oob = is.null(newdata),
                           threads = default_threads()) {
  q <- check_query(kernel, newdata, oob, threads, "forest weights")
  parts <- .Call(`_kelpieWeights_forest_weights_cpp`, q$leaves, kernel_handle(kernel), oob,
                 q$threads)
  W <- spread_rows(new_dgc(parts$i, parts$p, parts$x, parts$nrow, parts$ncol), q$n, q$unplaced)
  W@Dimnames <- list(q$row_names, kernel_row_names(kernel))
  attr(W, "unmatched") <- parts$unmatched
  attr(W, "trees") <- spread_values(parts$trees, q$n, q$unplaced, 0L)
  if (length(q$unplaced)) attr(W, "unplaced") <- q$unplaced
  if (!is.null(newdata)) warn_unmatched(parts$unmatched, q$n, kernel$n_trees)
  W
}

# The query of a forest pass: the kernel and arguments checked, and the
# query rows' leaf matrix (NULL for the training rows), or with walk = FALSE
# the rows themselves, for a caller that walks them in blocks. `what` names
# the caller's results in the refusal of a kernel of some trees.
check_query <- function(kernel, newdata, oob, threads, what, walk = TRUE) {
  check_kernel(kernel)
  check_whole_kernel(kernel, what)
  check_averaging(kernel, what)
  oob <- check_flag(oob, "oob")
  threads <- check_threads(threads)
  if (oob && !is.null(newdata)) {
    abort_arg("oob", paste0("= TRUE asks for the training rows' own out-of-bag weights; ",
                            "leave `newdata` NULL, or set oob = FALSE for new rows."))
  }
  if (oob && is.null(kernel_inbag(kernel))) {
    abort_arg("oob", paste0(
      "= TRUE needs the forest's in-bag counts, which this kernel lacks: train the forest with ",
      "keep.inbag = TRUE (ranger or randomForest) and build the kernel from that fit, or pass ",
      "`inbag` to forest_kernel(); oob = FALSE gives in-sample weights."),
      class = "kelpieWeights_error_no_inbag")
  }
  row_names <- if (is.null(newdata)) kernel_row_names(kernel) else data_row_names(newdata)
  if (!walk) {
    # the caller walks the rows block by block (see by_blocks())
    if (!is.null(newdata)) check_rows(newdata, "newdata", empty_ok = TRUE)
    return(list(newdata = newdata, n = if (is.null(newdata)) kernel_n_rows(kernel) else NROW(newdata),
                row_names = row_names, threads = threads))
  }
  leaves <- if (is.null(newdata)) NULL else kernel_leaves(kernel, newdata, threads)
  # rows the forest does not place (missing values under a source that gives
  # them NA leaves) stay out of the native pass; the callers give them empty
  # or NA rows at their places
  list(leaves = if (!is.null(leaves)) placed_leaves(leaves), unplaced = attr(leaves, "unplaced"),
       n = if (is.null(leaves)) kernel_n_rows(kernel) else nrow(leaves),
       row_names = row_names, threads = threads)
}
