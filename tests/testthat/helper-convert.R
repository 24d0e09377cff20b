# Fits of the peers on small data with factor, ordered and character columns, and their own leaves.

# quakes with an unordered factor, an ordered factor and a character column
# that move the response, so that the trees split on them.
quakes_mixed <- function() {
  set.seed(11)
  q <- datasets::quakes
  q$region <- factor(sample(c("north", "south", "east", "west"), nrow(q), TRUE))
  q$band <- cut(q$depth, 4, labels = c("shallow", "mid", "deep", "deepest"), ordered_result = TRUE)
  q$site <- sample(c("a", "b", "c"), nrow(q), TRUE)
  q$mag <- q$mag + 0.4 * (q$region == "east") - 0.3 * (q$region == "west") + 0.3 * (q$site == "b")
  q
}

# ranger's terminal node IDs + 1, and randomForest's node numbers.
peer_leaves <- function(fit, data) {
  if (inherits(fit, "ranger")) {
    p <- predict(fit, data, type = "terminalNodes", num.threads = 1)$predictions
    return(array(as.integer(p) + 1L, dim(p)))
  }
  unname(attr(predict(fit, data, nodes = TRUE), "nodes"))
}

fit_ranger <- function(formula, data, ...) {
  ranger::ranger(formula, data, num.trees = 10, seed = 1, num.threads = 1, ...)
}

# Expects a classed error of this package naming `arg`; returns it.
expect_arg_error <- function(expr, arg, pattern = NULL, class = "kelpieWeights_error") {
  cnd <- tryCatch(expr, error = identity)
  expect_s3_class(cnd, class)
  expect_s3_class(cnd, "kelpieWeights_error")
  expect_identical(cnd$arg, arg)
  expect_match(conditionMessage(cnd), paste0("^`", arg, "` "))
  if (!is.null(pattern)) expect_match(conditionMessage(cnd), pattern, fixed = TRUE)
  invisible(cnd)
}

# A response moved by an unordered factor f of `levels` levels, a numeric x
# and a two-level factor g.
factor_data <- function(n, levels, seed) {
  set.seed(seed)
  lev <- sprintf("L%02d", seq_len(levels))
  f <- factor(sample(lev, n, TRUE), levels = lev)
  x <- runif(n)
  g <- factor(sample(c("a", "b"), n, TRUE))
  data.frame(y = rnorm(n, sd = 0.5) + (as.integer(f) %% 3) + x + (g == "b"), f = f, x = x, g = g)
}

# New rows drawn from d's columns, levels as in d.
factor_rows <- function(d, n, seed) {
  set.seed(seed)
  out <- as.data.frame(lapply(d, function(col) col[sample(nrow(d), n, TRUE)]))
  out
}

# Fits that split unordered factors into subsets of levels: randomForest's
# (up to its 53 levels) and ranger's partitions (exhaustive up to 10 levels
# here; extratrees draws subsets at 53).
factor_split_fits <- function() {
  fits <- list()
  for (levels in c(2, 3, 10, 53)) {
    d <- factor_data(400, levels, seed = levels)
    dc <- transform(d, y = factor(y > stats::median(y)))
    fits[[paste0("randomForest_regression_", levels)]] <- list(
      fit = randomForest::randomForest(y ~ ., d, ntree = 15, keep.inbag = TRUE), data = d)
    fits[[paste0("randomForest_classification_", levels)]] <- list(
      fit = randomForest::randomForest(y ~ ., dc, ntree = 15, keep.inbag = TRUE), data = dc)
    rule <- if (levels <= 10) list(respect.unordered.factors = "partition") else list(splitrule = "extratrees")
    fits[[paste0("ranger_partition_", levels)]] <- list(
      fit = do.call(fit_ranger, c(list(y ~ ., d, keep.inbag = TRUE), rule)), data = d)
  }
  fits
}

peer_predict <- function(fit, data) {
  if (inherits(fit, "ranger")) return(predict(fit, data, num.threads = 1)$predictions)
  predict(fit, data)
}

# Rows of `rows` that reach, in some tree of a randomForest regression, a leaf
# whose stored prediction is not the mean of the in-bag rows that reach it:
# randomForest keeps splits that send every row one way, and the rows of the
# other side then reach a leaf grown without them. No forest weights give
# such a row the forest's prediction. ranger's leaves always agree.
reaches_stale_leaf <- function(fit, train, rows) {
  if (!inherits(fit, "randomForest")) return(rep(FALSE, nrow(rows)))
  own <- peer_leaves(fit, train)
  new <- peer_leaves(fit, rows)
  stale <- rep(FALSE, nrow(rows))
  for (t in seq_len(ncol(own))) {
    w <- fit$inbag[, t]
    mean_of <- tapply(w * train$y, own[, t], sum) / tapply(w, own[, t], sum)
    kept <- fit$forest$nodepred[as.integer(names(mean_of)), t]
    bad <- as.integer(names(mean_of))[abs(kept - mean_of) > 1e-9 | is.na(mean_of)]
    stale <- stale | new[, t] %in% bad
  }
  stale
}
