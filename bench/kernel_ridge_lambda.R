# Held-out error of the lambda that kernel_ridge() chooses (out-of-bag and k-fold scores) against the best lambda of its grid.
# Run with R_LIBS=_build/lib Rscript bench/kernel_ridge_lambda.R; prints one row per data set and scoring.
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(ranger)
})
threads <- 2L

friedman <- function(n, seed) {
  set.seed(seed)
  X <- matrix(runif(n * 10), n, 10, dimnames = list(NULL, paste0("x", 1:10)))
  y <- 10 * sin(pi * X[, 1] * X[, 2]) + 20 * (X[, 3] - 0.5)^2 + 10 * X[, 4] + 5 * X[, 5] +
    rnorm(n)
  data.frame(y = y, X)
}

# Each data set: a data frame whose column "y" is the response, split at
# random into training and held-out rows.
datasets <- list(
  friedman = friedman(3000, 1),
  quakes = transform(quakes, y = mag, mag = NULL),
  boston = transform(MASS::Boston, y = medv, medv = NULL),
  airquality = transform(airquality[complete.cases(airquality), ], y = Ozone, Ozone = NULL)
)

rows <- list()
for (name in names(datasets)) {
  d <- datasets[[name]]
  set.seed(2)
  train <- sort(sample(nrow(d), round(0.6 * nrow(d))))
  fit <- ranger(y ~ ., d[train, ], num.trees = 300, keep.inbag = TRUE, seed = 1,
                num.threads = threads)
  k <- forest_kernel(fit, d[train, ], threads = threads, progress = FALSE)
  test <- d[-train, ]
  held_out <- function(lambda) {
    mean((predict(kernel_ridge(k, d$y[train], lambda = lambda, threads = threads), test,
                  threads = threads) - test$y)^2)
  }
  for (oob in c(TRUE, FALSE)) {
    set.seed(3)
    chosen <- withCallingHandlers(
      kernel_ridge(k, d$y[train], oob = oob, threads = threads),
      kelpieWeights_warning_lambda_edge = function(w) invokeRestart("muffleWarning"))
    grid <- chosen$cv$lambda
    test_mse <- vapply(grid, held_out, numeric(1))
    best <- which.min(test_mse)
    pick <- match(chosen$lambda, grid)
    rows[[length(rows) + 1L]] <- data.frame(
      data = name, n_train = length(train), n_test = nrow(test), scoring = chosen$cv_method,
      chosen_lambda = signif(chosen$lambda, 3), best_lambda = signif(grid[best], 3),
      edge = pick %in% c(1L, length(grid)),
      chosen_test_mse = signif(test_mse[pick], 4), best_test_mse = signif(test_mse[best], 4),
      excess_pct = round(100 * (test_mse[pick] / test_mse[best] - 1), 2),
      forest_test_mse = signif(mean((predict(fit, test, num.threads = threads)$predictions -
                                       test$y)^2), 4))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
