# Plain-R oracles for forest predictions, quantiles, distribution functions and pooled out-of-bag errors, from dense weights or leaf matrices.

# Weighted quantiles of y under each row of the dense weight matrix W, by
# the package's definition: distinct values in order, cumulative weight
# compared with (p - 1e-10) times the row's total; NA for an all-zero row.
ref_quantiles <- function(W, y, probs) {
  out <- matrix(NA_real_, nrow(W), length(probs))
  for (r in seq_len(nrow(W))) {
    w <- W[r, ]
    if (!any(w > 0)) next
    s <- w > 0
    vals <- sort(unique(y[s]))
    cw <- cumsum(vapply(vals, function(v) sum(w[s][y[s] == v]), numeric(1)))
    for (c in seq_along(probs)) {
      k <- which(cw >= (probs[[c]] - 1e-10) * cw[[length(cw)]])
      out[r, c] <- vals[[if (length(k)) k[[1L]] else length(vals)]]
    }
  }
  out
}

# The weighted distribution function of y under each row of W at `at`.
ref_cdf <- function(W, y, at) {
  out <- matrix(NA_real_, nrow(W), length(at))
  for (r in seq_len(nrow(W))) {
    w <- W[r, ]
    if (!any(w > 0)) next
    out[r, ] <- vapply(at, function(a) sum(w[y <= a]) / sum(w), numeric(1))
  }
  out
}

# Pooled out-of-bag errors of the training rows over each query row's
# leaves (one per tree in which the training row was out of bag and shares
# the leaf), summarised as forest_error() defines it.
ref_forest_error <- function(train_leaves, query_leaves, inbag, errors, pred, alpha) {
  probs <- c(alpha / 2, rev(1 - alpha / 2))
  out <- matrix(NA_real_, nrow(query_leaves), 2L + length(probs))
  for (r in seq_len(nrow(query_leaves))) {
    pooled <- unlist(lapply(seq_len(ncol(train_leaves)), function(t) {
      errors[train_leaves[, t] == query_leaves[r, t] & inbag[, t] == 0]
    }))
    if (!length(pooled)) next
    s <- sort(pooled)
    out[r, ] <- c(mean(pooled^2), -mean(pooled),
                  pred[[r]] + vapply(probs, function(p) s[[ceiling(length(s) * p)]], numeric(1)))
  }
  out
}

# A leaf summary from a kernel's parts in plain R: per column of Z, the
# entries counted (with in-bag weight, or out of bag with weight 1; every
# entry with weight 1 without counts) summed by rank in increasing rank
# (steps: rank, running weight, ...), the weights, and the weighted sums of
# the values' columns (added in Z's order).
ref_leaf_summary <- function(handle, inbag, out_of_bag, rank, values) {
  starts <- as.double(handle$starts)
  L <- length(starts) - 1L
  tree <- findInterval(seq_len(L) - 1L, handle$leaf_start)
  steps <- vector("list", L)
  weight <- integer(L)
  sums <- matrix(0, ncol(values), L)
  for (c in seq_len(L)) {
    j <- handle$rows[seq_len(starts[[c + 1L]] - starts[[c]]) + starts[[c]]] + 1L
    w <- if (is.null(inbag)) rep(1L, length(j))
         else if (out_of_bag) as.integer(inbag[j, tree[[c]]] == 0L) else inbag[j, tree[[c]]]
    for (q in seq_len(ncol(values))) {
      sums[q, c] <- Reduce(`+`, w * values[j, q], 0)
    }
    weight[[c]] <- sum(w)
    by_rank <- tapply(w[w > 0], rank[j][w > 0], sum)
    steps[[c]] <- rbind(as.integer(names(by_rank)), cumsum(as.integer(by_rank)))
  }
  list(weight = weight, sums = sums,
       start = c(0, cumsum(as.double(lengths(steps) / 2))),
       steps = as.vector(unlist(steps)))
}

# The out-of-bag errors pooled at each query row: through every tree, the
# errors of the training rows out of bag there that share its leaf. With
# query_leaves NULL, the training rows themselves, out of bag: only the
# trees that did not draw the row, and never its own error.
ref_error_pools <- function(train_leaves, query_leaves, inbag, errors) {
  training <- is.null(query_leaves)
  if (training) query_leaves <- train_leaves
  lapply(seq_len(nrow(query_leaves)), function(r) {
    trees <- if (training) which(inbag[r, ] == 0) else seq_len(ncol(train_leaves))
    unlist(lapply(trees, function(t) {
      same <- train_leaves[, t] == query_leaves[r, t] & inbag[, t] == 0
      if (training) same[[r]] <- FALSE
      errors[same]
    }))
  })
}

# The pools' mean square, negative mean and prediction plus quantiles at
# alpha / 2 and 1 - alpha / 2 (one row per pool, NA for an empty one), as
# forest_error() defines them; the quantile at p the ceiling(N p)-th
# smallest, the smallest at p = 0.
ref_pool_quantile <- function(e, p) sort(e)[[max(1, ceiling(length(e) * p))]]
ref_pool_summary <- function(pools, pred, alpha) {
  probs <- c(alpha / 2, rev(1 - alpha / 2))
  t(vapply(seq_along(pools), function(r) {
    e <- pools[[r]]
    if (!length(e)) return(rep(NA_real_, 2L + length(probs)))
    c(mean(e^2), -mean(e), pred[[r]] + vapply(probs, function(p) ref_pool_quantile(e, p), 0))
  }, numeric(2L + length(probs))))
}

# A randomForest regression on two columns (a formula fit, so that new rows
# with NA are left unplaced), its kernel and its summary, from `seed`.
rf_formula_summary <- function(seed, n, ntree) {
  set.seed(seed)
  train <- data.frame(a = stats::rnorm(n), b = stats::runif(n))
  train$y <- train$a + stats::rnorm(n)
  fit <- randomForest::randomForest(y ~ a + b, train, ntree = ntree, keep.inbag = TRUE,
                                    na.action = stats::na.omit)
  k <- forest_kernel(fit, train[, c("a", "b")], threads = 1)
  list(kernel = k, summary = leaf_summary(k, train$y, threads = 1))
}
