# Converters from trained forests, against each peer's own terminal nodes, and leaf_nodes()'s data handling.

peer_cases <- function() {
  set.seed(7)
  air <- na.omit(airquality)
  cases <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    terminal <- function(fit, data) {
      p <- predict(fit, data, type = "terminalNodes", num.threads = 1)$predictions
      array(as.integer(p) + 1L, dim(p))
    }
    cases <- c(cases, list(
      # the response sits between predictors, so an index that counted it would be off
      ranger_regression = list(
        fit = ranger::ranger(Ozone ~ ., air, num.trees = 25, seed = 1, num.threads = 1),
        data = air, expected = terminal),
      ranger_classification = list(
        fit = ranger::ranger(Species ~ ., iris, num.trees = 25, seed = 1, num.threads = 1),
        data = iris, expected = terminal),
      ranger_xy = list(
        fit = ranger::ranger(x = as.matrix(mtcars[, -1]), y = mtcars$mpg, num.trees = 25,
                             seed = 1, num.threads = 1, min.node.size = 1),
        data = mtcars[, -1], expected = terminal)
    ))
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    nodes <- function(fit, data) {
      unname(attr(predict(fit, data, nodes = TRUE), "nodes"))
    }
    cases <- c(cases, list(
      rf_regression = list(fit = randomForest::randomForest(Ozone ~ ., air, ntree = 25),
                           data = air, expected = nodes),
      rf_classification = list(fit = randomForest::randomForest(Species ~ ., iris, ntree = 25),
                               data = iris, expected = nodes)
    ))
  }
  cases
}

test_that("converted forests give every peer's own leaves, cell by cell", {
  cases <- peer_cases()
  if (length(cases) == 0L) skip("neither ranger nor randomForest is installed")
  for (name in names(cases)) {
    case <- cases[[name]]
    forest <- as_leaf_forest(case$fit)
    # the whole data frame, response included: columns are picked by name
    ours <- leaf_nodes(forest, case$data)
    expect_identical(ours, case$expected(case$fit, case$data), info = name)
    # split variables index the forest's variable names from 0
    used <- unlist(forest$`_split_vars`)
    expect_true(all(used >= 0 & used < length(forest$variable_names)), info = name)
  }
})

test_that("forests the list format cannot express are refused", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  d <- data.frame(y = rnorm(60), g = factor(rep(letters[1:3], 20)), x = runif(60))
  part <- ranger::ranger(y ~ ., d, num.trees = 3, respect.unordered.factors = "partition",
                         num.threads = 1)
  expect_error(as_leaf_forest(part), "unordered factors into partitions \\(g\\)")
  expect_error(as_leaf_forest(randomForest::randomForest(y ~ ., d, ntree = 3)),
               "factors into subsets \\(g\\)")
  expect_error(as_leaf_forest(ranger::ranger(y ~ ., d, num.trees = 2, write.forest = FALSE,
                                             num.threads = 1)),
               "holds no forest")
  expect_error(as_leaf_forest(lm(y ~ x, d)), "cannot convert an object of class \"lm\"")
})

test_that("data frames are checked and converted, matrices picked by name", {
  f <- make_forest(list(stump(var = 1L)))
  f$variable_names <- c("a", "b")
  d <- data.frame(b = c(4, 6), a = c(9, 9), note = c("x", "y"))
  expect_identical(leaf_nodes(f, d[c("a", "b")]), matrix(c(2L, 3L)))
  expect_identical(leaf_nodes(f, d), matrix(c(2L, 3L)))             # extra column dropped
  expect_identical(leaf_nodes(f, as.matrix(d[c("b", "a")])), matrix(c(2L, 3L)))
  expect_error(leaf_nodes(f, data.frame(a = "1", b = factor("x"))),
               "columns 'a', 'b' of X are not numeric")
  unnamed <- f[names(f) != "variable_names"]
  expect_error(leaf_nodes(unnamed, d), "column 'note' of X is not numeric")
  # the routine's own errors reach the user unchanged
  expect_error(leaf_nodes(f, 1:3), "Not a matrix.", class = "Rcpp::not_a_matrix")
})
