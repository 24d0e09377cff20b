# Leaf functions written in R and plain-R oracles for kernels of the leaf-function source.

# Random axis-aligned trees of depth `depth` on p columns, written in R, as
# a leaf function. Each tree names its leaves with arbitrary distinct ids
# (0 among them, the rest with gaps), as boosted-tree libraries do; with
# `huge`, the last tree's ids lie past 2^31, so the function returns
# doubles, and integers otherwise.
r_tree_leaf_fun <- function(n_trees, depth, p, huge = FALSE, seed = 1L) {
  set.seed(seed)
  n_leaf <- 2L^depth
  trees <- lapply(seq_len(n_trees), function(t) {
    ids <- sample(c(0, 3 * sample.int(5000L, n_leaf - 1L)))
    if (huge && t == n_trees) ids <- ids + 2^33
    list(var = sample.int(p, n_leaf - 1L, replace = TRUE), cut = round(rnorm(n_leaf - 1L), 1),
         ids = ids)
  })
  function(X) {
    X <- as.matrix(X)
    n <- nrow(X)
    out <- matrix(0, n, n_trees)
    for (t in seq_len(n_trees)) {
      tr <- trees[[t]]
      # heap numbering: the children of node k are 2k and 2k + 1
      node <- rep(1L, n)
      for (level in seq_len(depth)) {
        node <- 2L * node + (X[cbind(seq_len(n), tr$var[node])] > tr$cut[node])
      }
      out[, t] <- tr$ids[node - n_leaf + 1L]
    }
    if (!huge) storage.mode(out) <- "integer"
    out
  }
}

r_tree_X <- function(n, p) matrix(round(rnorm(n * p), 2), n, p)

# The number of trees in which each row of A shares its leaf with each row
# of B, from the leaf matrices by equality of ids.
ref_shared_trees <- function(A, B) {
  out <- matrix(0, nrow(A), nrow(B))
  for (t in seq_len(ncol(A))) out <- out + outer(A[, t], B[, t], "==")
  out
}

# (row, tree) pairs of `query` whose id no training row has in that tree.
ref_unmatched <- function(train, query) {
  sum(vapply(seq_len(ncol(train)), function(t) sum(!query[, t] %in% train[, t]), numeric(1)))
}

# Kernel ridge at one lambda by a dense solve in the mean kernel of shared
# trees: fitted values at the training rows and predictions at new ones.
ref_ridge_fit <- function(train, query, y, lambda) {
  T <- ncol(train)
  K <- ref_shared_trees(train, train) / T
  center <- mean(y)
  s <- solve(K + lambda * diag(nrow(K)), y - center)
  list(fitted = as.vector(K %*% s) + center,
       pred = as.vector((ref_shared_trees(query, train) / T) %*% s) + center)
}

# ranger's own terminal nodes (0-based) as a leaf function.
ranger_leaf_fun <- function(fit) {
  force(fit)
  function(X) predict(fit, X, type = "terminalNodes", num.threads = 1)$predictions
}

# A leaf function that counts the rows it is called on.
counting_leaf_fun <- function(fun) {
  calls <- new.env()
  calls$rows <- integer(0)
  list(fun = function(X) {
    calls$rows <- c(calls$rows, nrow(X))
    fun(X)
  }, calls = calls)
}
