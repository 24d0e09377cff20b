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
