# Oracles and cases for forest proximities: dense proximities from leaf matrices, the k largest of dense rows, and randomForest fits.

# Shares of trees in which each query row shares a leaf with each training
# row, from their leaf matrices in the same forest.
ref_proximity_all <- function(query_leaves, train_leaves) {
  P <- matrix(0, nrow(query_leaves), nrow(train_leaves))
  for (t in seq_len(ncol(train_leaves))) P <- P + outer(query_leaves[, t], train_leaves[, t], "==")
  P / ncol(train_leaves)
}

# Trees in which both training rows are out of bag and share a leaf, over
# the trees in which both are out of bag; 1 on the diagonal.
ref_proximity_oob <- function(train_leaves, inbag) {
  n <- nrow(train_leaves)
  shared <- both <- matrix(0, n, n)
  for (t in seq_len(ncol(train_leaves))) {
    out <- inbag[, t] == 0
    b <- outer(out, out, "&")
    both <- both + b
    shared <- shared + (b & outer(train_leaves[, t], train_leaves[, t], "=="))
  }
  P <- ifelse(both > 0, shared / pmax(both, 1), 0)
  diag(P) <- 1
  P
}

# The k largest positive entries of each row of a dense matrix, ties to the
# earlier column, as a dense matrix of the same shape.
ref_top_k <- function(D, k) {
  out <- matrix(0, nrow(D), ncol(D))
  for (r in seq_len(nrow(D))) {
    o <- order(-D[r, ], seq_len(ncol(D)))
    o <- o[D[r, o] > 0][seq_len(min(k, sum(D[r, ] > 0)))]
    out[r, o] <- D[r, o]
  }
  out
}

# A classification and regression problem on which every class has spread
# in its outlier scores.
proximity_data <- function(n = 120L, seed = 1L, factors = FALSE) {
  set.seed(seed)
  X <- data.frame(a = stats::rnorm(n), b = stats::rnorm(n), c = stats::runif(n),
                  d = sample(1:5, n, replace = TRUE))
  cls <- factor(ifelse(X$a + X$b * X$c + stats::rnorm(n, sd = 0.7) > 0, "up",
                       ifelse(X$d > 2, "mid", "low")))
  y <- 2 * X$a + X$b + stats::rnorm(n)
  if (factors) {
    # an unordered factor of 6 levels that moves both responses: split into subsets
    X$e <- factor(sample(c("p", "q", "r", "s", "t", "u"), n, replace = TRUE))
    y <- y + 1.5 * (X$e %in% c("q", "t"))
    cls[X$e %in% c("p", "s")] <- "mid"
  }
  list(X = X, cls = cls, y = y)
}

# A randomForest fit with its own training proximities and in-bag counts,
# with the kernel built from it.
rf_proximity_case <- function(regression, oob_prox, n = 120L, ntree = 25L, seed = 1L,
                              factors = FALSE) {
  d <- proximity_data(n, seed, factors)
  set.seed(seed)
  response <- if (regression) d$y else d$cls
  fit <- randomForest::randomForest(d$X, response, ntree = ntree, proximity = TRUE,
                                    oob.prox = oob_prox, keep.inbag = TRUE)
  list(fit = fit, X = d$X, cls = d$cls, y = d$y,
       kernel = forest_kernel(fit, d$X, threads = 1))
}
