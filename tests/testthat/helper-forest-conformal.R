# Plain-R references for forest_conformal() and forest_calibration(): the conformal rank rule, interval scores written from their definitions, and the heteroscedastic simulation.

# y = 3 sin(3 x2) + 2 x3 + noise whose sd grows from 0.2 to 2.2 with x1.
conformal_sim <- function(n, seed) {
  set.seed(seed)
  X <- data.frame(x1 = runif(n), x2 = runif(n), x3 = runif(n), x4 = runif(n))
  sd <- 0.2 + 2 * X$x1
  X$y <- 3 * sin(3 * X$x2) + 2 * X$x3 + rnorm(n, sd = sd)
  list(X = X, sd = sd)
}

# The ceiling((n + 1) level)-th smallest score, Inf past n.
conformal_rank_ref <- function(scores, level) {
  k <- ceiling((length(scores) + 1) * level)
  if (k > length(scores)) Inf else sort(scores)[k]
}

covered <- function(y, ci) mean(y >= ci$lower & y <= ci$upper)
