# Held-out coverage, width and interval score of forest_conformal()'s methods against split-conformal quantile intervals.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/forest_conformal.R
# A simulation with noise that grows tenfold across x1 (20,000 training and
# 20,000 held-out rows, ranger 300 trees), then quakes (mag ~ .),
# airquality's complete cases (Ozone ~ .) and MASS's Boston (medv ~ .), each
# split at random into two thirds to train and a third held out, 20 times
# (10 for quakes), 300 trees. "split" is conformalised quantile regression
# with half the training rows held out to calibrate: the forest grows on
# the other half, and the scores are max(l - y, y - h) of its quantiles.
# "forest" is the forest's own quantiles, uncalibrated. Two threads.
source(file.path("bench", "common.R"))

levels <- c(0.8, 0.9, 0.95)
trees <- 300L
threads <- 2L

grow <- function(formula, data) {
  fit <- ranger(formula, data, num.trees = trees, keep.inbag = TRUE, num.threads = threads,
                seed = sample.int(1e6, 1L))
  list(fit = fit, kernel = forest_kernel(fit, data, threads = threads))
}

measure <- function(y, lower, upper, level) {
  a <- 1 - level
  c(coverage = mean(y >= lower & y <= upper), width = mean(upper - lower),
    score = mean(upper - lower + 2 / a * (pmax(lower - y, 0) + pmax(y - upper, 0))))
}

# Every method's intervals at the held-out rows, one list per level.
intervals <- function(formula, train, test) {
  response <- all.vars(formula)[[1L]]
  y <- train[[response]]
  g <- grow(formula, train)
  half <- sample(nrow(train), nrow(train) %/% 2L)
  s <- grow(formula, train[half, ])
  ys <- y[half]
  calib <- train[-half, ]
  out <- list()
  for (level in levels) {
    probs <- c(1 - level, 1 + level) / 2
    ivs <- list()
    for (m in c("spread", "quantile", "residual")) {
      ci <- forest_conformal(g$kernel, y, test, level = level, method = m, X = train,
                             threads = threads)
      ivs[[m]] <- ci[, c("lower", "upper")]
    }
    Q <- forest_quantiles(g$kernel, y, test, probs = probs, threads = threads)
    ivs$forest <- data.frame(lower = Q[, 1], upper = Q[, 2])
    Qc <- forest_quantiles(s$kernel, ys, calib, probs = probs, threads = threads)
    scores <- pmax(Qc[, 1] - calib[[response]], calib[[response]] - Qc[, 2])
    k <- ceiling((length(scores) + 1) * level)
    q <- if (k > length(scores)) Inf else sort(scores)[k]
    Qt <- forest_quantiles(s$kernel, ys, test, probs = probs, threads = threads)
    ivs$split <- data.frame(lower = Qt[, 1] - q, upper = Qt[, 2] + q)
    out[[as.character(level)]] <- ivs
  }
  out
}

table_of <- function(runs, y_of) {
  rows <- list()
  for (level in as.character(levels)) {
    for (m in names(runs[[1L]][[level]])) {
      v <- rowMeans(vapply(seq_along(runs), function(r) {
        iv <- runs[[r]][[level]][[m]]
        measure(y_of(r), iv$lower, iv$upper, as.numeric(level))
      }, numeric(3)))
      rows[[length(rows) + 1L]] <- data.frame(level = as.numeric(level), method = m,
                                              coverage = v[["coverage"]], width = v[["width"]],
                                              score = v[["score"]])
    }
  }
  do.call(rbind, rows)
}

bench_header("conformal intervals from out-of-bag scores: held-out coverage, width and interval score")

# --- simulation
sim <- function(n, seed) {
  set.seed(seed)
  X <- data.frame(x1 = runif(n), x2 = runif(n), x3 = runif(n), x4 = runif(n), x5 = runif(n))
  sd <- 0.2 + 2 * X$x1
  X$y <- 3 * sin(3 * X$x2) + 2 * X$x3 + rnorm(n, sd = sd)
  list(X = X, sd = sd)
}
tr <- sim(20000L, 1L)
te <- sim(20000L, 2L)
set.seed(3)
t0 <- proc.time()[["elapsed"]]
runs <- list(intervals(y ~ ., tr$X, te$X))
cat(sprintf("\nsimulation: 20,000 training and 20,000 held-out rows, %d trees (%.0f s)\n", trees,
            proc.time()[["elapsed"]] - t0))
print(table_of(runs, function(r) te$X$y), digits = 3, row.names = FALSE)
decile <- ceiling(10 * rank(te$sd, ties.method = "first") / length(te$sd))
cat("\ncoverage at 0.9 by decile of the true noise sd (1 = least noisy)\n")
by_noise <- t(vapply(runs[[1L]][["0.9"]], function(iv) {
  tapply(te$X$y >= iv$lower & te$X$y <= iv$upper, decile, mean)
}, numeric(10)))
print(round(by_noise, 3))
set.seed(4)
g <- grow(y ~ ., tr$X)
cal <- forest_calibration(g$kernel, tr$X$y, level = levels, X = tr$X, threads = threads)
cat("\nforest_calibration() on the training rows alone (out of bag), to compare with the held-out table\n")
print(cal)

# --- real data sets
data(Boston, package = "MASS")
sets <- list(
  quakes = list(formula = mag ~ ., data = quakes, reps = 10L),
  airquality = list(formula = Ozone ~ ., data = airquality[complete.cases(airquality), ], reps = 20L),
  Boston = list(formula = medv ~ ., data = Boston, reps = 20L))
for (name in names(sets)) {
  s <- sets[[name]]
  set.seed(5)
  t0 <- proc.time()[["elapsed"]]
  tests <- list()
  runs <- lapply(seq_len(s$reps), function(r) {
    rows <- sample(nrow(s$data), round(2 * nrow(s$data) / 3))
    tests[[r]] <<- s$data[-rows, ]
    intervals(s$formula, s$data[rows, ], s$data[-rows, ])
  })
  response <- all.vars(s$formula)[[1L]]
  cat(sprintf("\n%s: %d rows, %d random splits of two thirds to train, a third held out (%.0f s)\n",
              name, nrow(s$data), s$reps, proc.time()[["elapsed"]] - t0))
  print(table_of(runs, function(r) tests[[r]][[response]]), digits = 3, row.names = FALSE)
}
