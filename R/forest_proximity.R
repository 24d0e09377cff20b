# Forest proximities: shares of trees between rows, their k nearest training rows, outlier scores and a classical-scaling embedding.

#' Proximities of new or training rows to the training rows
#'
#' How close the forest puts each query row to each training row, computed
#' sparsely, one query row at a time, from the kernel's leaves: only the
#' training rows that share a leaf with the query row are visited, and the
#' n x n matrix is never formed.
#'
#' @section Types:
#' \describe{
#'   \item{`"all"`}{the share of the T trees in which the two rows share a
#'     leaf, whatever the bootstrap; 1 on the diagonal of the training rows.
#'     This is the proximity of randomForest, to the last bit: for the
#'     training rows, its `proximity = TRUE` with `oob.prox = FALSE`. For new
#'     rows, its `predict(fit, newdata, proximity = TRUE)` gives the
#'     proximities among the new rows only; the new rows' proximities to the
#'     training rows are the block of
#'     `predict(fit, rbind(newdata, train), proximity = TRUE)$proximity`
#'     whose rows are the new rows (`1:nrow(newdata)`) and whose columns are
#'     the training rows, and equal those given here exactly. It is defined
#'     on the leaves, not on the kernel's weighting, so it is the same for
#'     every weighting.}
#'   \item{`"oob"`}{(training rows only; in-bag counts needed) the number of
#'     trees in which both rows are out of bag and share a leaf, divided by
#'     the number of trees in which both are out of bag (0 where no tree
#'     leaves both out); 1 on the diagonal. This is randomForest's
#'     proximity with `oob.prox = TRUE`.}
#'   \item{`"rfgap"`}{(in-bag counts needed) the RF-GAP proximities of
#'     Rhodes, Cutler and Moon (2023): for a training row i, the average over
#'     the trees in which i is out of bag of \eqn{c_j(t) / M_i(t)}, where
#'     \eqn{c_j(t)} is the number of times training row j was drawn for tree
#'     t and \eqn{M_i(t)} the number of draws in i's leaf; for a new row, the
#'     same over all trees. These are exactly the forest weights of
#'     [forest_weights()] (out-of-bag weights for the training rows, the
#'     forest's own weights for new rows) and come from the same native
#'     pass, so each row sums to 1 (or is empty where no tree weighs it),
#'     the diagonal is 0, and the product with the training responses is
#'     the forest's out-of-bag prediction (training rows) or prediction
#'     (new rows).}
#' }
#'
#' @section Memory:
#' With `k`, the result holds at most k entries per query row: the memory is
#' that of the result (12 bytes per entry) plus, per thread, about 28 bytes
#' per training row, whatever the number of rows. Without `k`, a first pass
#' counts the entries, and the call is refused with an error of class
#' `kelpieWeights_error_too_large` giving the size when the result would take
#' more than `max_size` bytes; at its peak the call takes about twice the
#' result. The training rows' proximities with the default 5 rows per leaf
#' and 500 trees can hold a few thousand entries per row.
#'
#' @param kernel A fitted [forest_kernel()]; `"oob"` and `"rfgap"` need its
#'   in-bag counts (train the forest with `keep.inbag = TRUE`).
#' @param newdata Query rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]. `NULL` (the default) takes the
#'   kernel's training rows. No rows give a 0-row matrix.
#' @param type `"all"`, `"oob"` or `"rfgap"` (see Types).
#' @param k `NULL` (the default) for every proximity, or a whole number from
#'   1 to the number of training rows: the k largest proximities of each
#'   query row, ties going to the earlier training row.
#' @param max_size Without `k`, the largest result accepted, in bytes
#'   (default 4 GB).
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @return A `dgCMatrix` with one row per query row and one column per
#'   training row. For new rows, the attribute `unmatched` counts the (row,
#'   tree) pairs whose leaf holds no training row (for `"rfgap"`, none with
#'   an in-bag count); a call warns past 20 % of the pairs (see "New rows in
#'   leaves without training rows" in [forest_kernel()]).
#' @references Rhodes, J. S., Cutler, A. and Moon, K. R. (2023). Geometry-
#'   and accuracy-preserving random forest proximities. *IEEE Transactions
#'   on Pattern Analysis and Machine Intelligence* 45(9), 10947-10959.
#' @seealso [forest_outlier()], [forest_embedding()], [forest_weights()]
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- randomForest::randomForest(Species ~ ., iris, ntree = 50, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, iris[, 1:4], threads = 1)
#'   P <- forest_proximity(k, threads = 1)
#'   P[1:3, 1:6]
#'   # the 5 nearest training rows of two new flowers
#'   new <- data.frame(Sepal.Length = c(5, 6.5), Sepal.Width = c(3.4, 3),
#'                     Petal.Length = c(1.5, 5.2), Petal.Width = c(0.2, 2))
#'   near <- forest_proximity(k, new, k = 5, threads = 1)
#'   apply(near, 1, function(p) which(p > 0))
#'   # RF-GAP proximities reproduce the out-of-bag class votes
#'   G <- forest_proximity(k, type = "rfgap", threads = 1)
#'   head(as.matrix(G %*% stats::model.matrix(~ Species - 1, iris)))
#' }
#' @export
forest_proximity <- function(kernel, newdata = NULL, type = c("all", "oob", "rfgap"), k = NULL,
                             max_size = 4e9, threads = default_threads()) {
  q <- check_proximity_query(kernel, newdata, type, threads, "proximities")
  n <- kernel_n_rows(kernel)
  k <- if (is.null(k)) 0L else check_number(k, "k", lower = 1, upper = n, integer = TRUE)
  max_size <- check_number(max_size, "max_size", lower = 0)
  parts <- proximity_call(kernel, q, k = k, max_size = max_size)
  if (!is.null(parts$needed)) {
    rows <- if (is.null(newdata)) n else nrow(q$leaves)
    cnd <- structure(list(
      message = sprintf(paste0(
        "The %s proximities of %d rows would hold %.0f entries, %s, more than `max_size` (%s). ",
        "Ask for the k largest per row with `k` (e.g. k = 10), or raise `max_size`."),
        q$type, rows, parts$entries, format_bytes(parts$needed), format_bytes(max_size)),
      call = NULL, needed = parts$needed, entries = parts$entries),
      class = c("kelpieWeights_error_too_large", "kelpieWeights_error", "error", "condition"))
    stop(cnd)
  }
  P <- spread_rows(new_dgc(parts$i, parts$p, parts$x, parts$nrow, parts$ncol), q$n, q$unplaced)
  P@Dimnames <- list(q$row_names, kernel_row_names(kernel))
  if (length(q$unplaced)) attr(P, "unplaced") <- q$unplaced
  if (!is.null(newdata)) {
    attr(P, "unmatched") <- parts$unmatched
    warn_unmatched(parts$unmatched, q$n, kernel$n_trees)
  }
  P
}

#' Outlier scores from forest proximities
#'
#' randomForest's outlier measure, computed from the sparse proximities of
#' [forest_proximity()] without forming them: for each training row, n (the
#' number of training rows) divided by the sum of its squared proximities to
#' the rows of its own class (itself included), then, within each class,
#' centred by the class median and divided by the class's median absolute
#' deviation ([stats::mad()]). Large values mark rows that the forest seldom
#' puts with their own class. With the same forest and proximities, the
#' scores equal those of `randomForest::outlier()`: `outlier(prox, classes)`
#' for classes, and for a regression forest `outlier(prox)`, all rows one
#' class (`outlier()` of the regression fit itself refuses to score it).
#'
#' A class whose scores have no spread (its median absolute deviation is 0,
#' as for a class of one row) cannot be scaled: its rows at the class median
#' score 0 and the others `Inf` or `-Inf`. randomForest gives `NaN` for the
#' former, and fails on a class of one row. No score is `NaN`.
#'
#' @param kernel A fitted [forest_kernel()]; `type = "oob"` needs its in-bag
#'   counts.
#' @param y The classes of the training rows (one value per row, without
#'   `NA`): a factor, characters or logicals. Numbers (not a factor) are
#'   taken as a regression response, as ranger and randomForest take a
#'   numeric response: the scores are then those of one class, as with
#'   `NULL` (the default). For classes coded as numbers, pass `factor(y)`;
#'   numbers with at most 5 distinct values warn (class
#'   `kelpieWeights_warning_numeric_classes`), since they look like such
#'   codes.
#' @param type `"all"` or `"oob"`, the proximities of [forest_proximity()].
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @return A numeric vector with one score per training row.
#' @seealso [forest_proximity()]
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- randomForest::randomForest(Species ~ ., iris, ntree = 50)
#'   k <- forest_kernel(fit, iris[, 1:4], threads = 1)
#'   out <- forest_outlier(k, iris$Species, threads = 1)
#'   head(order(out, decreasing = TRUE), 5)  # the 5 most outlying flowers
#' }
#' @export
forest_outlier <- function(kernel, y = NULL, type = c("all", "oob"), threads = default_threads()) {
  check_kernel(kernel)
  if (identical(type, c("all", "oob"))) type <- "all"
  if (!is.character(type) || length(type) != 1L || is.na(type) || !type %in% c("all", "oob")) {
    abort_arg("type", sprintf("must be \"all\" or \"oob\", not %s.", describe(type)))
  }
  q <- check_proximity_query(kernel, NULL, type, threads, "outlier scores", query_rows = FALSE)
  n <- kernel_n_rows(kernel)
  code <- rep(1L, n)
  if (!is.null(y)) {
    if (!is.atomic(y) || !is.null(dim(y))) {
      abort_arg("y", sprintf("must be a vector or factor of classes, not %s.", describe(y)))
    }
    if (length(y) != n) {
      abort_arg("y", sprintf("has %d values; give one class per training row of the kernel (%d).",
                             length(y), n))
    }
    if (anyNA(y)) abort_arg("y", "holds NA; give a class for every training row.")
    if (is.numeric(y) && !is.factor(y)) {
      # A numeric response: taking each value as a class would leave classes
      # of one row, whose scores cannot be scaled.
      distinct <- length(unique(y))
      if (distinct <= 5L) {
        warning(structure(class = c("kelpieWeights_warning_numeric_classes", "kelpieWeights_warning",
                                    "warning", "condition"),
          list(message = sprintf(paste0(
            "`y` is numeric, so it is taken as a regression response and the scores are those ",
            "of one class; its %d distinct values look like class codes: for classes, pass ",
            "factor(y)."), distinct), call = NULL)))
      }
    } else {
      code <- as.integer(factor(y))
    }
  }
  sumsq <- proximity_call(kernel, q, within = code)$sumsq
  out <- n / ifelse(sumsq == 0, 1, sumsq)
  for (lev in unique(code)) {
    in_class <- code == lev
    d <- out[in_class] - stats::median(out[in_class])
    spread <- stats::mad(out[in_class])
    # without spread, d / 0 is what randomForest gives, but 0 / 0 is NaN for
    # the rows at the median, which are not outlying at all
    out[in_class] <- if (spread > 0) d / spread else ifelse(d == 0, 0, d * Inf)
  }
  out
}

#' A classical-scaling embedding of the forest proximities
#'
#' Coordinates of the training rows whose distances best match
#' \eqn{d^2 = 2 (1 - P)}, P the `"all"` proximities of [forest_proximity()]:
#' classical scaling, the top k eigenvectors of the doubly centred
#' proximity matrix \eqn{J P J} (J the centring matrix), each scaled by the
#' square root of its eigenvalue, as [stats::cmdscale()] gives them for
#' those distances (up to the sign of each coordinate). Since
#' \eqn{P = B B^T / T} for the 0/1 leaf membership B of the training rows,
#' the eigenvectors are found matrix-free by RSpectra's Lanczos solver with
#' one product \eqn{B B^T v} per step; the n x n matrix is never formed.
#' The products are those of [kernel_solve()], on `threads` threads, over a
#' copy of B laid out by rows (2 bytes per row and tree; 4 when a tree has
#' more than 65,535 leaves), made once per call.
#'
#' randomForest's `MDSplot()` instead scales \eqn{1 - P} as the distances
#' (so squares them), which stretches small differences between close rows;
#' the squared distance \eqn{2 (1 - P)} used here is the distance between
#' rows in the feature space of the leaves, so the embedding is the kernel
#' principal components of the proximity. Both put rows that share many
#' leaves close together.
#'
#' @param kernel A fitted [forest_kernel()].
#' @param k The number of coordinates, a whole number from 1 to the number
#'   of training rows minus 2.
#' @param type `"all"`, the only proximity that is a product of the leaf
#'   membership with itself.
#' @param threads The number of threads of the products; see
#'   [default_threads()]. The eigensolver's own steps run on one. Results
#'   do not depend on it.
#' @return An object of class `"forest_embedding"`: a list with `points`
#'   (an n x k matrix), `eigenvalues`, `iterations` (the eigensolver's
#'   restarts), `products` (its products with the proximity matrix) and
#'   `trace` (the sum of all eigenvalues, for the share each coordinate
#'   explains).
#' @seealso [forest_proximity()], [plot.forest_embedding()]
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE) &&
#'     requireNamespace("RSpectra", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- randomForest::randomForest(Species ~ ., iris, ntree = 50)
#'   k <- forest_kernel(fit, iris[, 1:4], threads = 1)
#'   emb <- forest_embedding(k, threads = 1)
#'   print(emb)
#'   plot(emb, iris$Species)
#' }
#' @export
forest_embedding <- function(kernel, k = 2, type = "all", threads = default_threads()) {
  check_kernel(kernel)
  check_whole_kernel(kernel, "embedding coordinates", query_rows = FALSE)
  if (!identical(type, "all")) {
    abort_arg("type", sprintf(paste0(
      "must be \"all\", not %s: the out-of-bag and RF-GAP proximities are not a product of the ",
      "leaf membership with itself, so their embedding would need the n x n matrix."),
      describe(type)))
  }
  n <- kernel_n_rows(kernel)
  if (n < 3L) abort_arg("kernel", "has fewer than 3 training rows; an embedding needs at least 3.")
  k <- check_number(k, "k", lower = 1, upper = n - 2L, integer = TRUE)
  threads <- check_threads(threads)
  if (!requireNamespace("RSpectra", quietly = TRUE)) {
    stop(structure(list(
      message = "forest_embedding() needs the RSpectra package: install.packages(\"RSpectra\").",
      call = NULL), class = c("kelpieWeights_error_missing_package", "kelpieWeights_error",
                              "error", "condition")))
  }
  T <- kernel$n_trees
  # The solver's product B B' v for the training rows' 0/1 leaf membership B
  # (the native operator reads a kernel so, whatever its weighting), laid
  # out once for every step of the eigensolver; its sums do not depend on
  # the threads, so neither does the embedding.
  gram <- .Call(`_kelpieWeights_gram_operator_cpp`, kernel_handle(kernel), threads)
  on.exit(.Call(`_kelpieWeights_gram_release_cpp`, gram), add = TRUE)
  # J P J v with P = B B' / T: centring v first and the product last.
  op <- function(v, args) {
    v <- v - mean(v)
    w <- .Call(`_kelpieWeights_gram_apply_cpp`, gram, v) / T
    w - mean(w)
  }
  res <- RSpectra::eigs_sym(op, k, n = n, which = "LA",
                            opts = list(ncv = min(n, max(2L * k + 1L, 20L)), maxitr = 1000L))
  if (res$nconv < k) {
    stop(structure(list(message = sprintf(
      "The eigensolver converged for %d of %d coordinates; ask for fewer (`k`).", res$nconv, k),
      call = NULL), class = c("kelpieWeights_error_no_convergence", "kelpieWeights_error",
                              "error", "condition")))
  }
  values <- res$values[seq_len(k)]
  points <- res$vectors[, seq_len(k), drop = FALSE] %*% diag(sqrt(pmax(values, 0)), k)
  colnames(points) <- paste0("dim", seq_len(k))
  # trace(J P J) = trace(P) - sum(P) / n, with trace(P) = n.
  trace <- n - sum(as.double(diff(kernel_starts(kernel)))^2) / (T * n)
  structure(list(points = points, eigenvalues = values, iterations = res$niter,
                 products = res$nops, trace = trace, n_trees = T),
            class = "forest_embedding")
}

#' @export
print.forest_embedding <- function(x, ...) {
  k <- ncol(x$points)
  cat(sprintf("<forest_embedding> %d training rows in %d dimensions (%d products, %d restarts)\n",
              nrow(x$points), k, x$products, x$iterations))
  cat(sprintf("  eigenvalues: %s (%s of the trace)\n",
              paste(format(x$eigenvalues, digits = 4), collapse = ", "),
              paste(sprintf("%.1f%%", 100 * x$eigenvalues / x$trace), collapse = ", ")))
  invisible(x)
}

#' Plot a forest embedding
#'
#' Draws two coordinates of a [forest_embedding()], coloured by the classes
#' or values of `y`.
#'
#' @param x A [forest_embedding()].
#' @param y `NULL`, or one value per training row: a factor (or characters,
#'   or logicals) colours by class, with a legend; a numeric vector colours
#'   along a blue-to-red ramp.
#' @param dims The two coordinates to draw.
#' @param legend Where to put the legend of classes ([graphics::legend()]'s
#'   positions), or `NULL` for none.
#' @param ... Passed to [graphics::plot()] (e.g. `pch`, `main`).
#' @return `x`, invisibly.
#' @export
plot.forest_embedding <- function(x, y = NULL, dims = c(1L, 2L), legend = "topright", ...) {
  n <- nrow(x$points)
  if (!is.numeric(dims) || length(dims) != 2L || anyNA(dims) || any(dims < 1) ||
      any(dims > ncol(x$points)) || any(dims != trunc(dims))) {
    abort_arg("dims", sprintf("must be two coordinates between 1 and %d, not %s.",
                              ncol(x$points), describe(dims)))
  }
  col <- "black"
  classes <- NULL
  if (!is.null(y)) {
    if (!is.atomic(y) || length(y) != n) {
      abort_arg("y", sprintf("must hold one value per training row (%d), not %s.", n, describe(y)))
    }
    if (is.numeric(y) && !is.factor(y)) {
      ramp <- grDevices::colorRampPalette(c("blue", "grey", "red"))(64)
      span <- range(y, finite = TRUE)
      pos <- if (diff(span) > 0) (y - span[1L]) / diff(span) else rep(0.5, n)
      col <- ramp[1L + floor(63 * pos)]
    } else {
      classes <- factor(y)
      col <- grDevices::palette.colors(max(2L, nlevels(classes)), "Okabe-Ito")[as.integer(classes)]
      if (nlevels(classes) > 8L) col <- grDevices::hcl.colors(nlevels(classes))[as.integer(classes)]
    }
  }
  pts <- x$points[, dims, drop = FALSE]
  graphics::plot(pts[, 1L], pts[, 2L], col = col, xlab = colnames(pts)[1L],
                 ylab = colnames(pts)[2L], ...)
  if (!is.null(classes) && !is.null(legend)) {
    lev_col <- col[match(levels(classes), classes)]
    graphics::legend(legend, legend = levels(classes), col = lev_col, pch = 1, bty = "n")
  }
  invisible(x)
}

# The checked query of a proximity: the type, the threads and the query
# rows' leaf matrix (NULL for the training rows). `what` and `query_rows` name
# the caller's results in the refusal of a kernel of some trees.
check_proximity_query <- function(kernel, newdata, type, threads, what, query_rows = TRUE) {
  check_kernel(kernel)
  check_whole_kernel(kernel, what, query_rows)
  type <- check_choice(type, c("all", "oob", "rfgap"), "type")
  threads <- check_threads(threads)
  if (type == "oob" && !is.null(newdata)) {
    abort_arg("newdata", paste0(
      "must be NULL for type = \"oob\": out-of-bag proximities are between training rows; ",
      "use type = \"all\" or \"rfgap\" for new rows."))
  }
  if (type != "all") {
    check_averaging(kernel, c(oob = "out-of-bag proximities", rfgap = "RF-GAP proximities")[[type]])
  }
  if (type != "all" && is.null(kernel_inbag(kernel))) {
    abort_arg("type", sprintf(paste0(
      "= \"%s\" needs the forest's in-bag counts, which this kernel lacks: train the forest with ",
      "keep.inbag = TRUE (ranger or randomForest) and build the kernel from that fit, or pass ",
      "`inbag` to forest_kernel(); type = \"all\" needs none."), type),
      class = "kelpieWeights_error_no_inbag")
  }
  leaves <- if (is.null(newdata)) NULL else kernel_leaves(kernel, newdata, threads)
  # rows the forest does not place stay out of the native pass and come back
  # as empty rows
  list(type = type, threads = threads, leaves = if (!is.null(leaves)) placed_leaves(leaves),
       unplaced = attr(leaves, "unplaced"),
       n = if (is.null(leaves)) kernel_n_rows(kernel) else nrow(leaves),
       row_names = if (is.null(newdata)) kernel_row_names(kernel) else data_row_names(newdata))
}

proximity_call <- function(kernel, q, k = 0L, max_size = Inf, within = NULL) {
  .Call(`_kelpieWeights_forest_proximity_cpp`, q$leaves, kernel_handle(kernel),
        codes$proximity[[q$type]], k, as.double(max_size), within, q$threads)
}

format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("no limit")
  units <- c("bytes", "KB", "MB", "GB", "TB")
  p <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  sprintf("%.1f %s", bytes / 1024^p, units[p + 1])
}
