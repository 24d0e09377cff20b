# Plain-R references for forest_se(): the jackknife variance estimates written straight from their definitions, with a dense matrix over training and new rows.

# The bias-corrected variances of one response from the trees' predictions
# `pred` (new rows x trees) and the in-bag counts (training rows x trees):
# the training rows drawn for every tree are left out, as the estimators
# require.
se_reference <- function(pred, inbag, method = c("infjack", "jack")) {
  method <- match.arg(method)
  pred <- as.matrix(pred)
  N <- inbag[rowSums(inbag == 0) > 0, , drop = FALSE]
  n <- nrow(N)
  B <- ncol(N)
  centred <- pred - rowMeans(pred)
  if (method == "infjack") {
    # covariance over trees of each training row's count and the prediction
    cov <- (N - rowMeans(N)) %*% t(centred) / B
    noise <- n * mean(apply(N, 1, function(x) mean((x - mean(x))^2))) * rowSums(centred^2) / B^2
    v <- colSums(cov^2) - noise
    if (max(N) == 1) v <- v / (1 - mean(N))^2
    return(v)
  }
  out <- N == 0
  # each training row's out-of-bag mean prediction, minus the forest's
  loo <- (pred %*% t(out)) / rep(rowSums(out), each = nrow(pred)) - rowMeans(pred)
  (n - 1) / n * rowSums(loo^2) - (exp(1) - 1) * n / B^2 * rowSums(centred^2)
}

# A small regression and a three-class problem, training and new rows.
se_data <- function(n, n_new, seed) {
  set.seed(seed)
  X <- data.frame(a = rnorm(n + n_new), b = rnorm(n + n_new), c = runif(n + n_new))
  X$y <- 2 * X$a + X$b^2 + rnorm(n + n_new)
  X$cls <- factor(ifelse(X$a + rnorm(n + n_new) > 0.5, "hi",
                         ifelse(X$b + rnorm(n + n_new) > 0, "mid", "lo")),
                  levels = c("hi", "lo", "mid"))
  list(train = X[seq_len(n), ], new = X[n + seq_len(n_new), c("a", "b", "c")])
}
