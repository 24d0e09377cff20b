# Leaf summaries: a kernel's leaves summarised once for a response, and the means, quantiles, distribution functions and intervals read from them block by block.

#' Summarise a forest kernel's leaves for one response
#'
#' Sorts, once, the weighted training rows of every leaf of `kernel` by the
#' response `y`, with their running weights and per-leaf sums (and, for
#' intervals, the same of the training rows' out-of-bag errors). Predictions,
#' quantiles, distribution functions and prediction intervals at any rows
#' then read each leaf a query row reaches once: a mean costs one read per
#' tree, a quantile or a distribution value a search within each leaf, and no
#' query needs scratch the size of the training set. The answers are those of
#' [forest_predict()], [forest_quantiles()], [forest_cdf()] and
#' [forest_error()] (which build such a summary for one call): pay for the
#' summary once when asking many questions of one response.
#'
#' @section Memory:
#' A summary holds, per leaf, its weight and sum (12 bytes), and per distinct
#' response within a leaf a rank and a running weight (8 bytes; only rows
#' with in-bag weight count, about 1 % of the rows and trees for forests grown
#' on 1 % samples). With `errors = TRUE` it holds the same for the rows out
#' of bag in each tree (8 bytes per such row and tree, fewer where errors
#' tie), and the out-of-bag predictions (8 bytes per row). The summary keeps
#' the response (8 bytes per row) and the kernel, so the two live together.
#'
#' @inheritParams forest_weights
#' @param y The training response: a numeric vector, one finite value per row
#'   of the kernel's training data.
#' @param errors Whether to summarise the out-of-bag errors too, for
#'   `predict(type = "interval")`. They need the forest's in-bag counts; by
#'   default they are summarised when the kernel holds them.
#' @return An object of class `"leaf_summary"`, with `predict()`, `print()`,
#'   `format()`, `summary()` and `plot()` methods. `summary()` gives a list
#'   of class `"summary_leaf_summary"`: `rows`, `trees` and `leaves`; the
#'   response's `range`, its number of `distinct` values and its `kind`
#'   (`"one value"`, `"two values"`, `"whole numbers"` or `"numbers"`);
#'   and, for a summary built with `errors = TRUE`, `oob`: the number of
#'   training rows with an out-of-bag prediction (`rows`; a row drawn for
#'   every tree has none), their mean squared out-of-bag error (`mse`) and
#'   the share of the response's variance over those rows that the
#'   predictions explain (`rsq`, `1 - mse / var(y)`, as ranger reports
#'   them), or `NULL`. It prints as a few lines. `plot()` draws the
#'   out-of-bag predictions against the response, with the line on which
#'   they would be equal, for a summary built with `errors = TRUE`, and
#'   otherwise a histogram of the number of training rows per leaf; it
#'   returns `x`, invisibly.
#' @seealso [predict.leaf_summary()], [forest_quantiles()], [forest_error()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars[1:25, ], num.trees = 50,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, mtcars[1:25, ], threads = 1)
#'   s <- leaf_summary(k, mtcars$mpg[1:25], threads = 1)
#'   s
#'   summary(s)
#'   plot(s)
#'   new <- mtcars[26:32, ]
#'   predict(s, new, threads = 1)
#'   predict(s, new, type = "quantiles", probs = c(0.1, 0.9), threads = 1)
#'   predict(s, new, type = "cdf", at = c(15, 25), threads = 1)
#'   predict(s, new, type = "interval", alpha = 0.2, threads = 1)
#' }
#' @export
leaf_summary <- function(kernel, y, errors = !is.null(kernel_inbag(kernel)),
                         threads = default_threads()) {
  check_kernel(kernel)
  check_whole_kernel(kernel, "leaf summaries")
  check_averaging(kernel, "leaf summaries")
  threads <- check_threads(threads)
  errors <- check_flag(errors, "errors")
  if (errors) check_error_inbag(kernel, "errors")
  y <- check_response(y, kernel_n_rows(kernel))
  parts <- response_summary(kernel, y, threads, ranks = TRUE)
  if (errors) {
    oob_pred <- as.vector(summary_answers(kernel, training_query(kernel, threads), parts$mean,
                                          "mean", oob = TRUE)$fit)
    # a training row drawn for every tree has no out-of-bag prediction and
    # is never pooled (as in forest_error())
    errors <- y - oob_pred
    errors[is.na(errors)] <- 0
    parts <- c(parts, error_summary(kernel, errors, threads), list(oob_pred = oob_pred))
  }
  env <- list2env(c(list(kernel = kernel, n = length(y), y = y), parts), parent = emptyenv())
  lockEnvironment(env, bindings = TRUE)
  structure(list(parts = env), class = "leaf_summary")
}

#' Predictions, quantiles, distribution functions, intervals and standard errors from a leaf summary
#'
#' One fitted object for repeated questions about one response: the answers
#' of the package's functions for the summary's kernel and response, at new
#' rows or (`newdata = NULL`) at the training rows, out of bag where such
#' answers exist.
#'
#' @param object A summary from [leaf_summary()].
#' @param newdata Query rows: a matrix or data frame holding the forest's
#'   variables, as for [leaf_nodes()]; `NULL` (the default) for the training
#'   rows, out of bag by default. No rows give a result of none, of the
#'   form and with the columns it has for rows.
#' @param type What to give:
#'   \describe{
#'     \item{`"response"`}{the forest's prediction, as [forest_predict()]
#'       (`"mean"` is the same);}
#'     \item{`"quantiles"`}{conditional quantiles at `probs`, as
#'       [forest_quantiles()] (with its rule for ties and rounding);}
#'     \item{`"cdf"`}{the conditional distribution function at `at`, as
#'       [forest_cdf()];}
#'     \item{`"interval"`}{the prediction with the mean squared error, bias
#'       and intervals of the pooled out-of-bag errors at the levels
#'       `alpha`, as [forest_error()]: for the training rows, out of bag,
#'       each without its own error. Needs a summary built with
#'       `errors = TRUE`;}
#'     \item{`"se"`}{the prediction with its standard error, as
#'       [forest_se()] (new rows only; `...` passes `method` and
#'       `calibrate`);}
#'     \item{`"conformal"`}{conformal intervals, as [forest_conformal()]
#'       (new rows only; `...` passes `level`, `method`, `X` and `spread`).}
#'   }
#'   `"response"`, `"quantiles"` and `"cdf"` read the summary; `"interval"`
#'   reads its summary of errors; `"se"` reads its leaf means; `"conformal"`
#'   calls [forest_conformal()] on the summary's kernel and response.
#' @param probs Probabilities in \[0, 1\] for `type = "quantiles"`.
#' @param at Values for `type = "cdf"`: a numeric vector without `NA`.
#' @param alpha Levels of the intervals for `type = "interval"`, strictly
#'   between 0 and 1 (0.05 gives 95 % intervals).
#' @param oob For the training rows (`newdata = NULL`), whether each row is
#'   weighed by the trees it was out of bag in; needs in-bag counts.
#'   Intervals of the training rows are always out of bag.
#' @param threads The number of threads; see [default_threads()]. Results
#'   do not depend on it.
#' @param ... For `type = "se"` and `"conformal"`, further arguments of
#'   [forest_se()] and [forest_conformal()]; for the other types nothing:
#'   any argument here is refused.
#' @return As the function named under `type`: a numeric vector (with
#'   attributes `trees` and `unmatched`), a matrix, or a data frame (each
#'   with the attribute `unmatched`; a call on new rows warns when more than
#'   20 % of its (row, tree) pairs are unmatched, see [forest_kernel()]).
#'   Query rows are walked and answered in blocks, so memory grows with the
#'   result, not with the number of rows times trees.
#' @seealso [leaf_summary()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   train <- airquality[complete.cases(airquality), ]
#'   fit <- ranger::ranger(Ozone ~ ., data = train[-(1:25), ], num.trees = 100,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   k <- forest_kernel(fit, train[-(1:25), ], threads = 1)
#'   s <- leaf_summary(k, train$Ozone[-(1:25)], threads = 1)
#'   new <- train[1:25, ]
#'   head(predict(s, new, threads = 1))
#'   head(predict(s, new, type = "interval", alpha = 0.2, threads = 1))
#'   # calibrated standard errors (more than 20 new rows)
#'   head(predict(s, new, type = "se", threads = 1))
#'   head(predict(s, new, type = "conformal", level = 0.8, method = "residual", threads = 1))
#'   # out of bag at the training rows
#'   head(predict(s, type = "interval", alpha = 0.2, threads = 1))
#' }
#' @export
predict.leaf_summary <- function(object, newdata = NULL,
                                 type = c("response", "quantiles", "cdf", "interval", "se",
                                          "conformal"),
                                 probs = c(0.1, 0.5, 0.9), at = NULL, alpha = 0.05,
                                 oob = is.null(newdata), threads = default_threads(), ...) {
  check_leaf_summary(object, "object")
  if (missing(type)) type <- "response"
  type <- check_choice(type, c("response", "mean", "quantiles", "cdf", "interval", "se",
                               "conformal"), "type")
  if (!type %in% c("se", "conformal")) check_dots(...)
  s <- object$parts
  kernel <- s$kernel
  if (type %in% c("se", "conformal")) {
    if (is.null(newdata)) {
      abort_arg("newdata", sprintf(paste0(
        "must hold the rows to give %s for (a matrix or data frame): they have no out-of-bag ",
        "form at the training rows."),
        if (type == "se") "standard errors" else "conformal intervals"))
    }
    if (is.null(s$y)) {
      abort_arg("object", paste0("holds no response (a summary saved by an earlier version): ",
                                 "build it again with leaf_summary()."))
    }
    if (type == "conformal") {
      return(forest_conformal(kernel, s$y, newdata, threads = threads, ...))
    }
    return(se_call(kernel, s, newdata, threads, ...))
  }
  if (type == "interval") {
    if (is.null(s$error)) {
      abort_arg("object", paste0(
        "holds no summary of out-of-bag errors, which intervals need: build it with ",
        "leaf_summary(kernel, y, errors = TRUE) from a kernel with in-bag counts."),
        class = "kelpieWeights_error_no_inbag")
    }
    if (is.null(newdata) && !isTRUE(oob)) {
      abort_arg("oob", paste0("must be TRUE for intervals of the training rows, which pool ",
                              "out-of-bag errors: give `newdata` for new rows."))
    }
    if (is.null(newdata) && is.null(s$error$row_rank)) {
      abort_arg("object", paste0(
        "holds no error rank of each training row, which their out-of-bag intervals need to ",
        "leave each row's own error out (a summary saved by an earlier version): build it ",
        "again with leaf_summary(), or give `newdata` for new rows."))
    }
    q <- if (is.null(newdata)) training_query(kernel, check_threads(threads))
         else check_query(kernel, newdata, FALSE, threads, "prediction intervals", walk = FALSE)
    alpha <- check_levels(alpha, "alpha", lower = 0, upper = 1, open = TRUE)
    out <- interval_answers(kernel, q, s, NULL, alpha)
    if (is.null(newdata)) attr(out, "never_oob") <- sum(kernel_drawn_everywhere(kernel))
    return(out)
  }
  q <- check_query(kernel, newdata, oob, threads, "predictions", walk = FALSE)
  switch(type,
         response = ,
         mean = mean_answers(kernel, q, s$mean, oob, NULL),
         quantiles = quantile_answers(kernel, q, s, oob,
                                      check_levels(probs, "probs", lower = 0, upper = 1,
                                                   open = FALSE)),
         cdf = cdf_answers(kernel, q, s, oob, check_at(at)))
}

# forest_se() of a summary's response, reading its leaf means.
se_call <- function(kernel, s, newdata, threads, method = c("infjack", "jack"),
                    calibrate = TRUE, ...) {
  check_dots(...)
  se_answers(kernel, s$y, newdata, method, calibrate, threads, means = s$mean)
}

#' @rdname leaf_summary
#' @param x A summary from [leaf_summary()].
#' @param ... Unused by `format()`, `print()` and `summary()`; for `plot()`,
#'   passed to [graphics::plot()] (or [graphics::hist()]), e.g. `col`, `pch`,
#'   `main`.
#' @export
format.leaf_summary <- function(x, ...) {
  check_leaf_summary(x, "x")
  s <- x$parts
  k <- s$kernel
  bytes <- sum(vapply(c("mean", "error"), function(p) {
    as.numeric(utils::object.size(s[[p]]))
  }, numeric(1)))
  c(sprintf("<leaf_summary> of a response over %s training rows, %s trees, %s leaves",
            fmt_count(s$n), fmt_count(k$n_trees), fmt_count(kernel_n_leaves(k))),
    sprintf("  %s distinct responses; %s ladder steps%s", fmt_count(length(s$values)),
            fmt_count(length(s$mean$steps) / 2),
            if (is.null(s$error)) "; no out-of-bag errors (no intervals)"
            else sprintf("; out-of-bag errors: %s steps", fmt_count(length(s$error$steps) / 2))),
    sprintf("  memory: %.1f MB beside the kernel", bytes / 2^20))
}

#' @rdname leaf_summary
#' @export
print.leaf_summary <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @rdname leaf_summary
#' @param object A summary from [leaf_summary()].
#' @export
summary.leaf_summary <- function(object, ...) {
  check_dots(...)
  check_leaf_summary(object, "object")
  s <- object$parts
  values <- s$values
  kind <- if (length(values) <= 2L) c("one value", "two values")[[length(values)]]
          else if (all(values == trunc(values))) "whole numbers" else "numbers"
  oob <- NULL
  # a summary saved by an earlier version holds no response to score
  if (!is.null(s$oob_pred) && !is.null(s$y)) {
    has <- !is.na(s$oob_pred)
    y <- s$y[has]
    mse <- mean((y - s$oob_pred[has])^2)
    oob <- list(rows = sum(has), mse = mse, rsq = 1 - mse / stats::var(y))
  }
  structure(list(rows = s$n, trees = s$kernel$n_trees, leaves = kernel_n_leaves(s$kernel),
                 range = values[c(1L, length(values))], distinct = length(values), kind = kind,
                 oob = oob),
            class = "summary_leaf_summary")
}

#' @export
print.summary_leaf_summary <- function(x, ...) {
  num <- function(v) format(v, digits = 4L)
  cat(sprintf("<leaf_summary> %s training rows, %s trees, %s leaves\n", fmt_count(x$rows),
              fmt_count(x$trees), fmt_count(x$leaves)))
  cat(sprintf("response: %s from %s to %s (%s distinct)\n", x$kind, num(x$range[[1L]]),
              num(x$range[[2L]]), fmt_count(x$distinct)))
  cat(if (is.null(x$oob)) {
    "out-of-bag error: not summarised (build with errors = TRUE, from a kernel with in-bag counts)\n"
  } else {
    sprintf("out-of-bag error: mean square %s, R-squared %s, over %s rows\n", num(x$oob$mse),
            num(x$oob$rsq), fmt_count(x$oob$rows))
  })
  invisible(x)
}

#' @rdname leaf_summary
#' @export
plot.leaf_summary <- function(x, ...) {
  check_leaf_summary(x, "x")
  s <- x$parts
  if (is.null(s$oob_pred) || is.null(s$y)) {
    # without out-of-bag predictions, how many rows each leaf's answers rest on
    count_histogram(s$kernel$leaf_size, "Training rows per leaf", "rows in the leaf", list(...))
    return(invisible(x))
  }
  args <- utils::modifyList(list(main = "Out-of-bag predictions", xlab = "response",
                                 ylab = "out-of-bag prediction"), list(...))
  # by name, as in count_histogram(): nothing deparsed
  response <- s$y
  prediction <- s$oob_pred
  do.call(graphics::plot, c(list(quote(response), quote(prediction)), args))
  graphics::abline(0, 1, lty = 2L, col = "grey40")
  invisible(x)
}

#' Fitted values and residuals of a leaf summary
#'
#' A leaf summary holds a kernel with its response, so it answers as a
#' fitted model does: `fitted()` gives the training rows' predictions,
#' out of bag (each row through the trees that did not draw it) where the
#' kernel holds in-bag counts, as [predict.leaf_summary()] gives them for
#' `newdata = NULL`; `residuals()` the response minus those. Out-of-bag
#' residuals are honest errors of the forest; in-sample ones (a kernel
#' without in-bag counts, or `oob = FALSE`) are not, since every row helped
#' grow the trees that predict it.
#'
#' @param object A summary from [leaf_summary()].
#' @param oob Whether each row is predicted out of bag; needs in-bag
#'   counts, and is their default where the kernel holds them.
#' @param threads The number of threads; see [default_threads()].
#' @param ... Nothing: any argument here is refused.
#' @return A numeric vector with one value per training row, named by the
#'   training rows where they have names; `NA` for a row drawn for every tree
#'   (out of bag, it has no prediction).
#' @seealso [leaf_summary()], [predict.leaf_summary()]
#' @examples
#' if (requireNamespace("ranger", quietly = TRUE)) {
#'   fit <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 50,
#'                         num.threads = 1, seed = 1, keep.inbag = TRUE)
#'   s <- leaf_summary(forest_kernel(fit, mtcars, threads = 1), mtcars$mpg, threads = 1)
#'   all.equal(unname(fitted(s, threads = 1)), fit$predictions)
#'   mean(residuals(s, threads = 1)^2)  # ranger's prediction.error
#' }
#' @name fitted.leaf_summary
#' @export
fitted.leaf_summary <- function(object, oob = !is.null(kernel_inbag(object$parts$kernel)),
                                threads = default_threads(), ...) {
  check_dots(...)
  check_leaf_summary(object, "object")
  s <- object$parts
  fit <- if (isTRUE(oob) && !is.null(s$oob_pred)) {
    stats::setNames(s$oob_pred, kernel_row_names(s$kernel))
  } else {
    predict(object, oob = oob, threads = threads)
  }
  attributes(fit) <- list(names = names(fit))
  fit
}

#' @rdname fitted.leaf_summary
#' @export
residuals.leaf_summary <- function(object, oob = !is.null(kernel_inbag(object$parts$kernel)),
                                   threads = default_threads(), ...) {
  check_dots(...)
  check_leaf_summary(object, "object")
  fit <- fitted(object, oob = oob, threads = threads)
  stats::setNames(object$parts$y - unname(fit), names(fit))
}

#' @export
`$<-.leaf_summary` <- function(x, name, value) refuse_summary_edit()

#' @export
`[[<-.leaf_summary` <- function(x, i, value) refuse_summary_edit()

refuse_summary_edit <- function() {
  abort_arg("object", "cannot be changed: build another summary with leaf_summary().",
            class = "kelpieWeights_error_kernel_locked")
}

check_leaf_summary <- function(object, arg) {
  env <- if (inherits(object, "leaf_summary") && is.list(object) && length(object) == 1L)
           .subset2(object, 1L)
  if (!is.environment(env) || !environmentIsLocked(env) ||
      !all(c("kernel", "n", "values", "mean") %in% ls(env))) {
    abort_arg(arg, sprintf("must be a summary from leaf_summary(), not %s.", describe(object)))
  }
  check_kernel(env$kernel, arg)
  invisible(object)
}

check_at <- function(at) {
  if (!is.numeric(at) || is.object(at) || length(at) == 0L || anyNA(at)) {
    abort_arg("at", sprintf("must be a non-empty numeric vector without NA, not %s.", describe(at)))
  }
  as.double(at)
}

check_error_inbag <- function(kernel, arg = "kernel", what = "out-of-bag errors") {
  if (is.null(kernel_inbag(kernel))) {
    abort_arg(arg, paste0(
      if (arg == "kernel") "has no in-bag counts" else "= TRUE needs in-bag counts the kernel lacks",
      ", and ", what, " need the in-bag counts: train the forest with keep.inbag = TRUE (ranger or ",
      "randomForest) and build the kernel from that fit, or pass `inbag` to forest_kernel()."),
      class = "kelpieWeights_error_no_inbag")
  }
}

# The kernel of a forest that averages its trees, with all its trees and
# the in-bag counts that out-of-bag answers need, for `what`.
check_out_of_bag_kernel <- function(kernel, what) {
  check_kernel(kernel)
  check_whole_kernel(kernel, what)
  check_averaging(kernel, what)
  check_error_inbag(kernel, what = what)
}

# The native summary of a kernel's leaves (see leaf_summary_cpp): counted
# entries in or out of bag, ranks for the ladders (or NULL), values to sum
# per leaf (an n x m matrix, or NULL).
native_summary <- function(kernel, out_of_bag, rank, values, threads) {
  .Call(`_kelpieWeights_leaf_summary_cpp`, kernel_handle(kernel), out_of_bag, rank, values,
        threads, switches$ladder_rows_from)
}

# The summary of a numeric response: the leaves' weighted sums (with sums;
# quantiles and distribution functions read the ladders alone, and a build
# without sums reads one array less per entry) and, with ranks, its distinct
# values and the leaves' ladders.
response_summary <- function(kernel, y, threads, ranks, sums = TRUE) {
  ranked <- if (ranks) rank_values(y)
  list(values = ranked$values,
       mean = native_summary(kernel, FALSE, ranked$rank, if (sums) matrix(y, ncol = 1L), threads))
}

# The summary of out-of-bag errors: per leaf, the rows out of bag in its
# tree with their errors ranked, and the sums of the errors and their squares;
# with each training row's error rank, which its own pooled errors leave out.
error_summary <- function(kernel, errors, threads) {
  ranked <- rank_values(errors)
  error <- native_summary(kernel, TRUE, ranked$rank, cbind(errors, errors^2, deparse.level = 0),
                          threads)
  list(error_values = ranked$values, error = c(error, list(row_rank = ranked$rank)))
}

# The query rows of the training rows themselves.
training_query <- function(kernel, threads) {
  list(newdata = NULL, n = kernel_n_rows(kernel), row_names = kernel_row_names(kernel),
       threads = threads)
}

# Query rows per block: a block's leaf matrix holds at most 2^24 cells (64
# MB), and at least 1024 rows.
query_block_rows <- function(n_trees) max(1024L, as.integer(2^24 %/% max(n_trees, 1L)))

# Runs answer(leaves) on the query rows of check_query(walk = FALSE), the
# new rows walked block by block (NULL leaves for the training rows): each
# answer is a list of vectors and matrices with one element or row per
# placed row, and of the count `unmatched`, bound in row order (rows the
# forest does not place get NA, 0 for `trees`) and summed. New rows warn
# once for the whole call when too many of their leaves are unmatched. With
# `walk`, a forest the native code walks is handed its block's data instead
# (see query_data()), for an answer that walks and answers the block in one
# native call (summary_call()); the leaf matrix then never comes up to R.
by_blocks <- function(kernel, q, answer, walk = FALSE) {
  if (is.null(q$newdata)) return(answer(NULL))
  walk <- walk && walks_in_native(kernel$forest)
  rows_per_block <- query_block_rows(kernel$n_trees)
  # no query rows are one block of none, which the native pass answers
  starts <- if (q$n == 0L) 1L else seq.int(1L, q$n, by = rows_per_block)
  blocks <- lapply(starts, function(first) {
    rows <- seq.int(first, length.out = min(rows_per_block, q$n - first + 1L))
    data <- if (length(starts) == 1L) q$newdata else q$newdata[rows, , drop = FALSE]
    if (walk) {
      block <- query_data(kernel, data)
      unplaced <- attr(block$data, "unplaced")
    } else {
      leaves <- kernel_leaves(kernel, data, q$threads)
      unplaced <- attr(leaves, "unplaced")
      block <- placed_leaves(leaves)
    }
    parts <- answer(block)
    lapply(stats::setNames(names(parts), names(parts)), function(name) {
      v <- parts[[name]]
      if (name == "unmatched") v else spread_values(v, length(rows), unplaced,
                                                   if (name == "trees") 0L else NA)
    })
  })
  out <- if (length(blocks) == 1L) blocks[[1L]] else {
    lapply(stats::setNames(names(blocks[[1L]]), names(blocks[[1L]])), function(name) {
      pieces <- lapply(blocks, `[[`, name)
      if (name == "unmatched") Reduce(`+`, pieces)
      else if (is.matrix(pieces[[1L]])) do.call(rbind, pieces)
      else unlist(pieces, use.names = FALSE)
    })
  }
  warn_unmatched(out$unmatched, q$n, kernel$n_trees)
  out
}

# Whether the native code walks rows through a kernel's source itself: a
# forest list, packed or not. Other sources (tree_leaves) give their leaves
# from R.
walks_in_native <- function(forest) inherits(forest, c("packed_forest", "leaf_forest"))

# A block of new rows as the native walk takes them: the data as the forest
# reads it (rows it does not place listed in attr "unplaced", as
# kernel_leaves() lists them) and the forest.
query_data <- function(kernel, newdata, arg = "newdata") {
  check_rows(newdata, arg, empty_ok = TRUE)
  forest <- forest_arg(kernel$forest)
  structure(list(data = forest_data(newdata, forest, arg), forest = forest), class = "query_data")
}

# The native answers of one summary for one block of query rows (a leaf
# matrix, NULL for the training rows, or a block of query_data() walked
# in the same call): `type` names the answer (see codes$query). Pooled
# errors come with the weighted means of the summary `pred`, when given.
summary_call <- function(kernel, leaves, summary, type, values = numeric(), targets = numeric(),
                         oob = FALSE, threads, pred = NULL) {
  walked <- inherits(leaves, "query_data")
  .Call(`_kelpieWeights_leaf_query_cpp`, if (walked) leaves$data else leaves,
        kernel_handle(kernel), oob, summary, codes$query[[type]], values, targets, threads,
        if (walked) leaves$forest, pred)
}

summary_answers <- function(kernel, q, summary, type, values = numeric(), targets = numeric(),
                            oob = FALSE) {
  by_blocks(kernel, q, function(leaves) {
    summary_call(kernel, leaves, summary, type, values, targets, oob, q$threads)
  }, walk = TRUE)
}

# Weighted means of the summed values, as forest_predict() returns them
# (`levels` name the columns of a factor's shares).
mean_answers <- function(kernel, q, summary, oob, colnames, vector = TRUE) {
  parts <- summary_answers(kernel, q, summary, "mean", oob = oob)
  fit <- parts$fit
  if (vector) {
    fit <- stats::setNames(as.vector(fit), q$row_names)
  } else {
    dimnames(fit) <- list(q$row_names, colnames)
  }
  attr(fit, "trees") <- parts$trees
  attr(fit, "unmatched") <- parts$unmatched
  fit
}

quantile_answers <- function(kernel, q, s, oob, probs) {
  parts <- summary_answers(kernel, q, s$mean, "quantiles", s$values, probs, oob)
  out <- parts$result
  dimnames(out) <- list(q$row_names, probs_names(probs))
  attr(out, "unmatched") <- parts$unmatched
  out
}

# Column names of probabilities, as stats::quantile() names them.
probs_names <- function(probs) {
  paste0(formatC(100 * probs, format = "fg", width = 1, digits = max(2L, getOption("digits"))), "%")
}

cdf_answers <- function(kernel, q, s, oob, at) {
  cuts <- as.double(findInterval(at, s$values))
  parts <- summary_answers(kernel, q, s$mean, "cdf", s$values, cuts, oob)
  out <- parts$result
  dimnames(out) <- list(q$row_names, format(at, trim = TRUE))
  attr(out, "unmatched") <- parts$unmatched
  out
}

# The prediction (the summary's, unless `pred` is given) and the pooled
# out-of-bag errors of new rows, walked once per block, or of the training
# rows out of bag (each without its own error), as forest_error() returns
# them.
interval_answers <- function(kernel, q, s, pred, alpha) {
  probs <- c(alpha / 2, rev(1 - alpha / 2))
  oob <- is.null(q$newdata)
  parts <- by_blocks(kernel, q, function(leaves) {
    summary_call(kernel, leaves, s$error, "errors", s$error_values, probs, oob,
                 threads = q$threads, pred = if (is.null(pred)) s$mean)
  }, walk = TRUE)
  if (is.null(pred)) pred <- parts$pred
  out <- data.frame(pred = pred, mspe = parts$mspe, bias = parts$bias, row.names = q$row_names)
  if (length(alpha)) {
    bounds <- pred + parts$quantiles
    colnames(bounds) <- paste0(rep(c("lower_", "upper_"), each = length(alpha)),
                               c(alpha, rev(alpha)))
    out <- cbind(out, as.data.frame(bounds))
  }
  attr(out, "unmatched") <- parts$unmatched
  out
}
