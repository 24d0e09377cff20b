# Leaf matrices of real ranger forests against ranger's own terminal nodes.

ranger_cases <- function() {
  set.seed(7)
  air <- na.omit(airquality)
  list(
    # the response sits between predictors, so an index that counted it would be off
    regression = list(fit = ranger::ranger(Ozone ~ ., air, num.trees = 25, seed = 1,
                                           num.threads = 1),
                      data = air),
    classification = list(fit = ranger::ranger(Species ~ ., iris, num.trees = 25, seed = 1,
                                               num.threads = 1),
                          data = iris),
    xy = list(fit = ranger::ranger(x = as.matrix(mtcars[, -1]), y = mtcars$mpg,
                                   num.trees = 25, seed = 1, num.threads = 1, min.node.size = 1),
              data = mtcars[, -1])
  )
}

test_that("every cell equals ranger's terminal node plus one", {
  skip_if_not_installed("ranger")
  for (name in names(cases <- ranger_cases())) {
    case <- cases[[name]]
    forest <- as_leaf_forest(case$fit)
    X <- as.matrix(case$data[, forest$variable_names])
    ours <- leaf_nodes(forest, X)
    theirs <- predict(case$fit, case$data, type = "terminalNodes", num.threads = 1)$predictions
    expect_identical(ours, array(as.integer(theirs) + 1L, dim(theirs)), info = name)
    # split variables index the predictor names from 0
    used <- unlist(forest$`_split_vars`)
    expect_true(all(used >= 0 & used < length(forest$variable_names)), info = name)
  }
})
