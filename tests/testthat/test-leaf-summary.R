# Leaf summaries: predict() against the one-call functions and the dense-weight oracles, both ways of finding a quantile, blocks of query rows, serialisation and bad input.

test_that("predict() of a summary gives the one-call functions' answers, on any threads", {
  d <- small_kernel_case(60, 25, 6)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  y <- round(stats::rnorm(60), 1)
  s <- leaf_summary(k, y, threads = 1)
  expect_identical(predict(leaf_summary(k, y, threads = 2), d$Xnew, threads = 2),
                   predict(s, d$Xnew, threads = 1))
  for (query in list(list(newdata = d$Xnew, oob = FALSE), list(newdata = NULL, oob = TRUE),
                     list(newdata = NULL, oob = FALSE))) {
    args <- list(s, query$newdata, oob = query$oob, threads = 2)
    expect_identical(do.call(predict, args),
                     forest_predict(k, y, query$newdata, oob = query$oob, threads = 1))
    expect_identical(do.call(predict, c(args, type = "quantiles", list(probs = c(0, 0.3, 1)))),
                     forest_quantiles(k, y, query$newdata, probs = c(0, 0.3, 1), oob = query$oob,
                                      threads = 1))
    expect_identical(do.call(predict, c(args, type = "cdf", list(at = c(-Inf, 0, 0.25)))),
                     forest_cdf(k, y, c(-Inf, 0, 0.25), query$newdata, oob = query$oob,
                                threads = 1))
  }
  expect_identical(predict(s, d$Xnew, type = "interval", alpha = c(0.1, 0.5), threads = 2),
                   forest_error(k, y, d$Xnew, alpha = c(0.1, 0.5), threads = 1))
  # the training rows' intervals, out of bag; "mean" is the old name of "response"
  expect_identical(predict(s, type = "interval", alpha = c(0.1, 0.5), threads = 2),
                   forest_error(k, y, alpha = c(0.1, 0.5), threads = 1))
  expect_identical(predict(s, d$Xnew, type = "mean", threads = 1),
                   predict(s, d$Xnew, type = "response", threads = 1))
})

test_that("predict() of a summary gives forest_se() and forest_conformal() at new rows", {
  skip_if_not_installed("ranger")
  d <- conformal_sim(120, 5)
  fit <- ranger::ranger(y ~ ., d$X, num.trees = 30, keep.inbag = TRUE, seed = 1, num.threads = 1)
  k <- forest_kernel(fit, d$X, threads = 1)
  s <- leaf_summary(k, d$X$y, threads = 1)
  new <- conformal_sim(30, 6)$X
  for (args in list(list(), list(method = "jack"), list(calibrate = FALSE))) {
    set.seed(3)
    ours <- suppressWarnings(do.call(predict, c(list(s, new, type = "se", threads = 2), args)),
                             classes = "kelpieWeights_warning_negative_variance")
    set.seed(3)
    direct <- suppressWarnings(do.call(forest_se, c(list(k, d$X$y, new, threads = 1), args)),
                               classes = "kelpieWeights_warning_negative_variance")
    expect_identical(ours, direct)
  }
  set.seed(4)
  ours <- predict(s, new, type = "conformal", level = 0.8, X = d$X, threads = 1)
  set.seed(4)
  expect_identical(ours, forest_conformal(k, d$X$y, new, level = 0.8, X = d$X, threads = 1))
  expect_identical(predict(s, new, type = "conformal", method = "quantile", threads = 2),
                   forest_conformal(k, d$X$y, new, method = "quantile", threads = 1))
})

test_that("quantiles and pooled errors match the oracles over short and long leaf ladders", {
  # leaves of a few rows merge a row's ladders in one sort; leaves of dozens
  # search each probability's rank through the ladders
  for (n_train in c(40L, 900L)) {
    d <- small_kernel_case(n_train, 30, 5)
    k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
    y <- round(stats::rnorm(n_train), 1)
    s <- leaf_summary(k, y, threads = 2)
    probs <- c(0, 0.1, 0.5, 0.5 + 1e-12, 0.9, 1)
    Wk <- forest_weights(k, d$Xnew, threads = 1)
    W <- as.matrix(Wk)
    info <- sprintf("%d training rows", n_train)
    Q <- predict(s, d$Xnew, type = "quantiles", probs = probs, threads = 1)
    expect_identical(unname(drop_attrs(Q)), ref_quantiles(W, y, probs), info = info)
    expect_identical(attr(Q, "unmatched"), attr(Wk, "unmatched"), info = info)
    one <- predict(s, d$Xnew, type = "quantiles", probs = 0.5, threads = 1)
    expect_identical(unname(one[, 1]), ref_quantiles(W, y, 0.5)[, 1], info = info)
    cdf <- predict(s, d$Xnew, type = "cdf", at = c(-1, 0, 0.3, max(y)), threads = 1)
    expect_equal(unname(drop_attrs(cdf)), ref_cdf(W, y, c(-1, 0, 0.3, max(y))), tolerance = 1e-12,
                 info = info)
    expect_true(all(cdf[, 4] == 1), info = info)
    alpha <- c(0.05, 0.5)
    E <- predict(s, d$Xnew, type = "interval", alpha = alpha, threads = 1)
    oob <- as.vector(predict(s, threads = 1))
    errors <- ifelse(is.na(oob), 0, y - oob)
    ref <- ref_forest_error(leaf_nodes(d$forest, d$X), leaf_nodes(d$forest, d$Xnew), d$inbag,
                            errors, E$pred, alpha)
    expect_equal(unname(as.matrix(E[, -1])), ref, tolerance = 1e-12, info = info)
    expect_equal(E$pred, as.vector(W %*% y), tolerance = 1e-12, info = info)
  }
})

test_that("query rows answered in blocks give the answers of one block, unplaced rows kept", {
  skip_if_not_installed("randomForest")
  s <- rf_formula_summary(3, 80, 15)$summary
  new <- data.frame(a = stats::rnorm(23), b = stats::runif(23))
  new$a[c(2, 8, 9, 23)] <- NA
  whole <- lapply(c("mean", "quantiles", "cdf", "interval"), function(type) {
    predict(s, new, type = type, at = 0, threads = 1)
  })
  ns_rows <- get("query_block_rows", asNamespace("kelpieWeights"))
  utils::assignInNamespace("query_block_rows", function(n_trees) 4L, "kelpieWeights")
  on.exit(utils::assignInNamespace("query_block_rows", ns_rows, "kelpieWeights"), add = TRUE)
  blocks <- lapply(c("mean", "quantiles", "cdf", "interval"), function(type) {
    predict(s, new, type = type, at = 0, threads = 2)
  })
  expect_identical(blocks, whole)
  expect_true(all(is.na(whole[[1]][c(2, 8, 9, 23)])))
  expect_identical(attr(whole[[1]], "trees")[c(2, 8, 9, 23)], rep(0L, 4))
  expect_false(anyNA(whole[[2]][-c(2, 8, 9, 23), ]))
})

test_that("a block walked in the native query answers as its leaf matrix does", {
  skip_if_not_installed("randomForest")
  ns <- asNamespace("kelpieWeights")
  case <- rf_formula_summary(4, 90, 12)
  k <- case$kernel
  s <- case$summary$parts
  new <- data.frame(a = stats::rnorm(30), b = stats::runif(30))
  new$a[c(1, 5, 30)] <- NA
  leaves <- ns$kernel_leaves(k, new, 1L)
  block <- ns$query_data(k, new)
  expect_identical(attr(block$data, "unplaced"), c(1L, 5L, 30L))
  cases <- list(
    mean = list(s$mean, "mean", numeric(), numeric()),
    quantiles = list(s$mean, "quantiles", s$values, c(0, 0.3, 1)),
    cdf = list(s$mean, "cdf", s$values, c(0, 4, 50)),
    errors = list(s$error, "errors", s$error_values, c(0.1, 0.9)))
  for (name in names(cases)) {
    a <- cases[[name]]
    call <- function(rows) ns$summary_call(k, rows, a[[1]], a[[2]], a[[3]], a[[4]], threads = 2L)
    expect_identical(call(block), call(ns$placed_leaves(leaves)), label = name)
  }
  # intervals take the prediction in the same call: the means' own answer
  errors <- ns$summary_call(k, block, s$error, "errors", s$error_values, 0.5, threads = 1L,
                            pred = s$mean)
  expect_identical(errors$pred,
                   as.vector(ns$summary_call(k, block, s$mean, "mean", threads = 1L)$fit))
})

test_that("a summary edited after its build is tested in full and refused", {
  d <- small_kernel_case(40, 10, 3)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  s <- leaf_summary(k, stats::rnorm(40), threads = 1)$parts
  ns <- asNamespace("kelpieWeights")
  leaves <- ns$kernel_leaves(k, d$Xnew, 1L)
  ask <- function(summary) {
    ns$summary_call(k, leaves, summary, "quantiles", s$values, 0.5, threads = 1L)
  }
  expect_no_error(ask(s$mean))
  # the seal stays, but no longer holds the list's vectors
  edits <- list(weight = within(s$mean, weight <- weight + 1L),
                start = within(s$mean, start[2] <- -1),
                steps = within(s$mean, steps <- steps[-(1:2)]))
  for (name in names(edits)) {
    expect_error(ask(edits[[name]]), "altered", label = name)
  }
})

test_that("a summary survives saveRDS() and prints what it holds", {
  d <- small_kernel_case(50, 10, 4)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  y <- stats::rnorm(50)
  s <- leaf_summary(k, y, threads = 1)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(s, file)
  back <- readRDS(file)
  expect_identical(predict(back, d$Xnew, type = "interval", threads = 1),
                   predict(s, d$Xnew, type = "interval", threads = 1))
  # one saved before the summaries kept each training row's error rank:
  # new rows as before, the training rows' intervals refused by name
  parts <- as.list(s$parts)
  parts$error$row_rank <- NULL
  env <- list2env(parts, parent = emptyenv())
  lockEnvironment(env, bindings = TRUE)
  older <- structure(list(parts = env), class = "leaf_summary")
  expect_identical(predict(older, d$Xnew, type = "interval", threads = 1),
                   predict(s, d$Xnew, type = "interval", threads = 1))
  expect_error(predict(older, type = "interval", threads = 1),
               class = "kelpieWeights_bad_argument", regexp = "`object` holds no error rank")
  text <- format(s)
  expect_match(text[[1]], "<leaf_summary> of a response over 50 training rows, 4 trees")
  expect_match(text[[2]], "out-of-bag errors")
  expect_output(print(s), "<leaf_summary>")
  expect_match(format(leaf_summary(k, y, errors = FALSE, threads = 1))[[2]], "no intervals")
})

test_that("summary() reports the response and ranger's own out-of-bag error; plot() draws them", {
  skip_if_not_installed("ranger")
  train <- mtcars[1:25, ]
  y <- train$mpg
  for (trees in c(40L, 3L)) {
    # with 3 trees some rows are drawn for every tree and have no out-of-bag prediction
    fit <- ranger::ranger(mpg ~ ., data = train, num.trees = trees, num.threads = 1, seed = 1,
                          keep.inbag = TRUE)
    k <- forest_kernel(fit, train, threads = 1)
    sm <- summary(leaf_summary(k, y, threads = 1))
    expect_s3_class(sm, "summary_leaf_summary")
    expect_identical(sm[c("rows", "trees", "leaves", "range", "distinct", "kind")],
                     list(rows = 25L, trees = trees, leaves = length(k$leaf_size), range = range(y),
                          distinct = length(unique(y)), kind = "numbers"))
    has <- !is.nan(fit$predictions)
    expect_identical(sm$oob$rows, sum(has), label = paste(trees, "trees"))
    expect_equal(sm$oob$mse, mean((y[has] - fit$predictions[has])^2), tolerance = 1e-12)
    expect_equal(sm$oob$rsq, 1 - sm$oob$mse / stats::var(y[has]), tolerance = 1e-12)
  }
  expect_lt(sum(has), 25L)
  # all rows out of bag somewhere: ranger's own account of its error
  fit <- ranger::ranger(mpg ~ ., data = train, num.trees = 40, num.threads = 1, seed = 1,
                        keep.inbag = TRUE)
  k <- forest_kernel(fit, train, threads = 1)
  s <- leaf_summary(k, y, threads = 1)
  expect_equal(summary(s)$oob$mse, fit$prediction.error, tolerance = 1e-12)
  expect_equal(summary(s)$oob$rsq, fit$r.squared, tolerance = 1e-12)
  expect_output(print(summary(s)), sprintf(
    "25 training rows, 40 trees.*numbers from 10.4 to 33.9 \\(20 distinct\\).*mean square %s",
    format(fit$prediction.error, digits = 4)))
  kinds <- list(`one value` = rep(2.5, 25), `two values` = train$am,
                `whole numbers` = train$cyl)
  for (kind in names(kinds)) {
    sm <- summary(leaf_summary(k, kinds[[kind]], errors = FALSE, threads = 1))
    expect_identical(sm$kind, kind)
    expect_null(sm$oob)
  }
  expect_output(print(sm), "out-of-bag error: not summarised")
  expect_error(summary(s, digits = 3), class = "kelpieWeights_error")
  # the out-of-bag predictions against the response, or without them the
  # leaf sizes; each gives the summary back invisibly
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(expect_invisible(plot(s)), s)
  usr <- graphics::par("usr")
  expect_true(usr[[1]] <= min(y) && usr[[2]] >= max(y))
  expect_invisible(plot(s, main = "mine", pch = 19))
  no_errors <- leaf_summary(k, y, errors = FALSE, threads = 1)
  expect_identical(expect_invisible(plot(no_errors, col = "red")), no_errors)
})

test_that("bad input is refused with a classed error naming the argument", {
  d <- small_kernel_case(30, 5, 3)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  k0 <- forest_kernel(d$forest, d$X, threads = 1)
  y <- stats::rnorm(30)
  s <- leaf_summary(k, y, threads = 1)
  s0 <- leaf_summary(k0, y, threads = 1)
  cases <- list(
    list(quote(leaf_summary(list(), y)), "kernel", "kelpieWeights_bad_argument"),
    list(quote(leaf_summary(k, y[-1])), "y", "kelpieWeights_bad_argument"),
    list(quote(leaf_summary(k, factor(y > 0))), "y", "kelpieWeights_bad_argument"),
    list(quote(leaf_summary(k, replace(y, 2, NA))), "y", "kelpieWeights_bad_argument"),
    list(quote(leaf_summary(k0, y, errors = TRUE)), "errors", "kelpieWeights_error_no_inbag"),
    list(quote(leaf_summary(k, y, errors = NA)), "errors", "kelpieWeights_bad_argument"),
    list(quote(leaf_summary(forest_kernel(d$forest, d$X, trees = 1:2, threads = 1), y)),
         "kernel", "kelpieWeights_error_shard_kernel"),
    list(quote(predict(s, d$Xnew, type = "median")), "type", "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, type = "quantiles", probs = 2)), "probs",
         "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, type = "cdf")), "at", "kelpieWeights_bad_argument"),
    list(quote(predict(s, type = "interval", oob = FALSE)), "oob", "kelpieWeights_bad_argument"),
    list(quote(predict(s, type = "se")), "newdata", "kelpieWeights_bad_argument"),
    list(quote(predict(s, type = "conformal", level = 0.5)), "newdata",
         "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, type = "se", calibration = FALSE)), "...",
         "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, type = "conformal", levle = 0.5)), "...",
         "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, type = "interval", alpha = 1)), "alpha",
         "kelpieWeights_bad_argument"),
    list(quote(predict(s0, d$Xnew, type = "interval")), "object", "kelpieWeights_error_no_inbag"),
    list(quote(predict(s0, oob = TRUE)), "oob", "kelpieWeights_error_no_inbag"),
    list(quote(predict(s, d$Xnew, oob = TRUE)), "oob", "kelpieWeights_bad_argument"),
    list(quote(predict(s, "a")), "newdata", "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, threads = 0)), "threads", "kelpieWeights_bad_argument"),
    list(quote(predict(s, d$Xnew, tpye = "cdf")), "...", "kelpieWeights_bad_argument"),
    list(quote(predict(structure(list(1), class = "leaf_summary"), d$Xnew)), "object",
         "kelpieWeights_bad_argument"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = identity)
    info <- deparse(cs[[1]])
    expect_s3_class(err, cs[[3]])
    expect_match(conditionMessage(err), sprintf("`%s`", cs[[2]]), fixed = TRUE, info = info)
  }
  expect_error(s$kernel <- k0, class = "kelpieWeights_error_kernel_locked")
  expect_error(s[["mean"]] <- NULL, class = "kelpieWeights_error_kernel_locked")
})

test_that("ladders built leaf by leaf and row by row are the same, and the oracle's", {
  # the build is chosen per tree by the share of rows it counts; the
  # routine's last argument forces either way: 2 leaf by leaf, 0 row by row
  built <- function(way, handle, out_of_bag, rank, values, threads) {
    share <- if (way == "") codes$ladder_rows_from else as.numeric(way)
    native_call("leaf_summary", list(handle, out_of_bag, rank, values, threads, share))
  }
  d <- small_kernel_case(400, 5, 9, size = 31L)
  sparse <- d$inbag
  sparse[sample(length(sparse), 0.9 * length(sparse))] <- 0L
  dense <- native_handle(forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1))
  rows <- dense$rows
  # layouts the row pass refuses: one column's rows decreasing; a row of the
  # first column put in place of a row out of bag in the second, which so
  # sits in no leaf, the row put twice out of bag too or in bag (the in-bag
  # entries then outgrow the rows the tree counts)
  second <- seq_len(dense$starts[[3]] - dense$starts[[2]]) + dense$starts[[2]]
  out <- second[d$inbag[rows[second] + 1L, 1] == 0L][[1]]
  first <- rows[seq_len(dense$starts[[2]])]
  twice <- function(drawn) {
    native_handle(dense, "rows", replace(rows, out, first[(d$inbag[first + 1L, 1] > 0L) == drawn][[1]]))
  }
  kernels <- list(
    dense = list(dense, d$inbag),
    sparse = list(native_handle(forest_kernel(d$forest, d$X, inbag = sparse, threads = 1)), sparse),
    "no counts" = list(native_handle(forest_kernel(d$forest, d$X, threads = 1)), NULL),
    "rows decreasing" = list(native_handle(dense, "rows", replace(rows, second, rev(rows[second]))),
                             d$inbag),
    "a row twice" = list(twice(FALSE), d$inbag),
    "a row twice past the room" = list(twice(TRUE), d$inbag))
  expect_true(is.list(kernels$sparse[[1]]$inbag) && is.raw(kernels$dense[[1]]$inbag))
  # ties among the responses, and errors with -0 beside 0
  y <- round(stats::rnorm(400), 1)
  e <- c(-0, 0, stats::rnorm(398))
  for (name in names(kernels)) {
    handle <- kernels[[name]][[1]]
    inbag <- kernels[[name]][[2]]
    for (oob in if (is.null(inbag)) FALSE else c(FALSE, TRUE)) {
      past <- name == "a row twice past the room" && !oob
      # distinct responses, whose ladders no merged step makes shorter
      v <- if (past) stats::rnorm(400) else if (oob) e else y
      ranked <- kelpieWeights:::rank_values(v)
      values <- cbind(v, v^2, deparse.level = 0)
      info <- sprintf("%s counts, %s", name, if (oob) "out of bag" else "in bag")
      if (past) {
        # more steps than the tree counts rows: refused either way
        for (way in c("2", "0")) {
          expect_error(built(way, handle, oob, ranked$rank, values, 1L), "altered", info = info)
        }
        next
      }
      one <- built("2", handle, oob, ranked$rank, values, 1L)
      for (way in c("2", "0", "")) {
        for (threads in 1:2) {
          expect_identical(built(way, handle, oob, ranked$rank, values, threads), one,
                           info = sprintf("%s; way %s, %d threads", info, way, threads))
        }
      }
      ref <- ref_leaf_summary(handle, inbag, oob, ranked$rank, values)
      expect_identical(one$steps, ref$steps, info = info)
      expect_identical(one$start, ref$start, info = info)
      expect_identical(one$weight, ref$weight, info = info)
      expect_identical(one$sums, ref$sums, info = info)
    }
  }
})

test_that("responses are ranked alike by hashing and by one radix order", {
  rank_values <- kelpieWeights:::rank_values
  # the radix order from 100,000 values without a repeat among a thousand
  # evenly spaced; -0 and 0 one value, the first met kept
  set.seed(5)
  many <- stats::rnorm(2e5)
  many[c(1, 7, 2e5)] <- c(0, -0, 0)
  many[c(10, 12)] <- many[c(11, 13)]
  for (y in list(many, -many, round(many, 1), c(-0, 0, 1, 0), c(3, 3), numeric())) {
    values <- sort(unique(y))
    expected <- list(values = values, rank = match(y, values) - 1L)
    got <- rank_values(y)
    expect_identical(got, expected)
    expect_identical(1 / got$values, 1 / values)
  }
})

test_that("a leaf summary's fitted values and residuals are the forest's out-of-bag ones", {
  skip_if_not_installed("ranger")
  fit <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 60, num.threads = 1, seed = 3,
                        keep.inbag = TRUE)
  k <- forest_kernel(fit, mtcars, threads = 1)
  oob_rows <- rowSums(simplify2array(fit$inbag.counts) == 0) > 0
  for (errors in c(TRUE, FALSE)) {
    s <- leaf_summary(k, mtcars$mpg, errors = errors, threads = 1)
    f <- fitted(s, threads = 1)
    expect_identical(names(f), rownames(mtcars))
    expect_equal(unname(f[oob_rows]), fit$predictions[oob_rows], tolerance = 1e-12)
    r <- residuals(s, threads = 2)
    expect_equal(unname(r), mtcars$mpg - unname(f), tolerance = 0)
    expect_equal(mean(r^2, na.rm = TRUE), fit$prediction.error, tolerance = 1e-12)
  }
  # in sample, every tree: the in-bag means
  expect_equal(unname(fitted(s, oob = FALSE, threads = 1)),
               as.vector(forest_predict(k, mtcars$mpg, mtcars, threads = 1)), tolerance = 1e-14)
  expect_error(fitted(s, type = "x"), class = "kelpieWeights_error")
  # a kernel has no response to answer from: a classed error, not NULL
  for (f in list(predict, fitted, residuals)) {
    err <- expect_error(f(k), class = "kelpieWeights_error_no_response")
    expect_match(conditionMessage(err), "leaf_summary\\(kernel, y\\)")
  }
})
