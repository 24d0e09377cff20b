# Plain-R oracles and small forests for the forest kernel, forest weights and kernel ridge tests.

# Column (1-based, in the training numbering) of each query row's leaf per
# tree, NA where no training row reached that leaf.
ref_kernel_columns <- function(train_leaves, query_leaves) {
  out <- matrix(NA_integer_, nrow(query_leaves), ncol(query_leaves))
  offset <- 0L
  for (t in seq_len(ncol(train_leaves))) {
    u <- unique(train_leaves[, t])
    out[, t] <- match(query_leaves[, t], u) + offset
    offset <- offset + length(u)
  }
  out
}

# Forest weights written out from their definition, one query row and one
# tree at a time; the attribute "unmatched" counts the (row, tree) pairs
# skipped for a leaf without training rows or without in-bag weight, and
# "trees" the trees used for each row.
ref_forest_weights <- function(train_leaves, query_leaves, inbag = NULL, oob = FALSE) {
  n <- nrow(train_leaves)
  w <- if (is.null(inbag)) matrix(1, n, ncol(train_leaves)) else inbag
  W <- matrix(0, nrow(query_leaves), n)
  skipped <- 0
  trees <- integer(nrow(query_leaves))
  for (r in seq_len(nrow(query_leaves))) {
    acc <- numeric(n)
    used <- 0
    for (t in seq_len(ncol(train_leaves))) {
      if (oob && w[r, t] > 0) next
      in_leaf <- train_leaves[, t] == query_leaves[r, t]
      total <- sum(w[in_leaf, t])
      if (total == 0) {
        skipped <- skipped + 1
        next
      }
      used <- used + 1
      acc <- acc + in_leaf * w[, t] / total
    }
    if (used > 0) W[r, ] <- acc / used
    trees[r] <- as.integer(used)
  }
  attr(W, "unmatched") <- skipped
  attr(W, "trees") <- trees
  W
}

# A small random forest in the list format with training and new data.
small_kernel_case <- function(n_train, n_new, n_trees, size = 15L, p = 3L, seed = 1L) {
  set.seed(seed)
  forest <- random_forest_list(n_trees, size, p)
  list(forest = forest, X = random_X(n_train, p), Xnew = random_X(n_new, p),
       inbag = matrix(sample(0:2, n_train * n_trees, replace = TRUE, prob = c(0.4, 0.4, 0.2)),
                      n_train, n_trees))
}

# The value of `expr`, which warns that too many of its new rows' leaves
# are unmatched exactly when `warns` is TRUE, and gives no other warning.
with_unmatched_warning <- function(expr, warns) {
  if (warns) {
    expect_warning(value <- expr, class = "kelpieWeights_warning_unmatched")
  } else {
    expect_no_warning(value <- expr)
  }
  value
}

drop_attrs <- function(M, names = c("unmatched", "trees")) {
  for (a in names) attr(M, a) <- NULL
  M
}

# A small ranger regression forest with in-bag counts, on held-out rows.
ranger_case <- function(seed = 1L, replace = TRUE) {
  set.seed(seed)
  d <- airquality[complete.cases(airquality), ]
  train <- seq_len(80)
  fit <- ranger::ranger(Ozone ~ ., d[train, ], num.trees = 40, seed = seed, num.threads = 1,
                        keep.inbag = TRUE, replace = replace)
  list(fit = fit, train = d[train, ], test = d[-train, ], y = d$Ozone[train])
}

# Held-out error of kernel ridge per lambda from dense solves: each fold
# fitted on the others; a held-out row predicted through all trees, or with
# `inbag` through the trees that did not draw it, scaled by T / T_oob.
ref_ridge_cv <- function(leaves, y, lambda, fold, inbag = NULL) {
  n_tree <- ncol(leaves)
  share <- function(a, rows, trees) {
    vapply(rows, function(c) sum(leaves[a, trees] == leaves[c, trees]), numeric(1)) / n_tree
  }
  vapply(lambda, function(l) {
    sse <- 0
    scored <- 0
    for (f in unique(fold)) {
      train <- which(fold != f)
      K <- outer(train, train, Vectorize(function(a, c) sum(leaves[a, ] == leaves[c, ]))) / n_tree
      center <- mean(y[train])
      s <- solve(K + l * diag(length(train)), y[train] - center)
      for (a in which(fold == f)) {
        trees <- if (is.null(inbag)) seq_len(n_tree) else which(inbag[a, ] == 0)
        if (!length(trees)) next
        pred <- center + sum(share(a, train, trees) * s) * n_tree / length(trees)
        sse <- sse + (y[a] - pred)^2
        scored <- scored + 1
      }
    }
    sse / scored
  }, numeric(1))
}

# Z's values for scoring held-out rows through their out-of-bag trees,
# entry by entry, from the n x T in-bag matrix: 0 in the trees that drew the
# row, the rest scaled by T / T_oob (as value, times 1, times the scale).
ref_oob_values <- function(k) {
  Z <- k$Z
  inbag <- k$inbag
  tree <- rep.int(seq_len(k$n_trees), diff(Z@p[k$leaf_start + 1L]))
  out <- inbag[cbind(Z@i + 1L, tree)] == 0L
  n_oob <- rowSums(inbag == 0L)
  Z@x * out * (k$n_trees / pmax(n_oob, 1))[Z@i + 1L]
}

# kernel_ridge()'s held-out errors per lambda computed with Matrix's own
# products on each fold's rows, one response column and lambda at a time
# (class columns included), as a reference for the one-pass fold routines.
ref_ridge_cv_matrix <- function(k, y, lambda, fold, oob) {
  ns <- asNamespace("kelpieWeights")
  resp <- ns$ridge_response(y, nrow(k$Z))
  Y <- resp$Y
  Z <- k$Z
  Zs <- Z
  # the out-of-bag scoring values, entry by entry
  if (oob) Zs@x <- ref_oob_values(k)
  scored <- if (oob) rowSums(k$inbag == 0L) > 0 else rep(TRUE, nrow(Z))
  sse <- numeric(length(lambda))
  for (f in unique(fold)) {
    test <- fold == f
    held <- test & scored
    center <- colMeans(Y[!test, , drop = FALSE])
    for (l in seq_along(lambda)) {
      pred <- vapply(seq_len(ncol(Y)), function(j) {
        s <- kernel_solve(Z[!test, ], Y[!test, j] - center[[j]], lambda = lambda[[l]],
                          tol = 1e-12, threads = 1)
        as.vector(Zs[held, , drop = FALSE] %*% Matrix::crossprod(Z[!test, ], s)) + center[[j]]
      }, numeric(sum(held)))
      pred <- matrix(pred, sum(held))
      if (ncol(Y) > 1L) pred <- ns$class_probabilities(pred)
      sse[[l]] <- sse[[l]] + sum((Y[held, , drop = FALSE] - pred)^2)
    }
  }
  sse / sum(scored)
}

# Real fits for the training-row check, each with its training rows: the
# randomForest regressions whose stored split points now and then send every
# drawn row of a node one way (Boston at the default 500 trees, esoph), over
# `seeds` seeds, and ranger and randomForest fits with factors, regression
# and classification.
training_row_fits <- function(seeds = 1:20) {
  boston <- MASS::Boston
  fac <- within(airquality[complete.cases(airquality), ], {
    Month <- factor(month.abb[Month], levels = month.abb[5:9])
    High <- factor(Ozone > 40)
  })
  fits <- list()
  for (s in seeds) {
    set.seed(s)
    fits[[sprintf("rf_boston_%d", s)]] <- list(
      fit = randomForest::randomForest(medv ~ ., boston, keep.inbag = TRUE), X = boston)
    fits[[sprintf("rf_esoph_%d", s)]] <- list(
      fit = randomForest::randomForest(ncases ~ ., esoph, ntree = 100, keep.inbag = TRUE),
      X = esoph)
  }
  set.seed(7)
  fits$rf_class_factor <- list(
    fit = randomForest::randomForest(High ~ Solar.R + Wind + Temp + Month, fac, ntree = 50,
                                     keep.inbag = TRUE), X = fac)
  fits$rf_iris <- list(fit = randomForest::randomForest(Species ~ ., iris, ntree = 50,
                                                        keep.inbag = TRUE), X = iris)
  fits$ranger_factor <- list(
    fit = ranger::ranger(Ozone ~ Solar.R + Wind + Temp + Month, fac, num.trees = 50, seed = 1,
                         num.threads = 1, keep.inbag = TRUE), X = fac)
  fits$ranger_class_partition <- list(
    fit = ranger::ranger(High ~ Solar.R + Wind + Temp + Month, fac, num.trees = 50, seed = 2,
                         num.threads = 1, keep.inbag = TRUE, respect.unordered.factors = "partition"),
    X = fac)
  fits$ranger_no_replace <- list(
    fit = ranger::ranger(ncases ~ ., esoph, num.trees = 50, seed = 3, num.threads = 1,
                         keep.inbag = TRUE, replace = FALSE), X = esoph)
  fits
}

# The answer to no query rows as the answer to one with its row dropped:
# the row sliced away, per-row attributes with it, and counts over the rows
# (`unmatched`, `negative`) at 0.
without_rows <- function(x) {
  out <- if (length(dim(x)) == 2L) x[0, , drop = FALSE] else x[integer(0)]
  for (a in setdiff(names(attributes(x)), names(attributes(out)))) {
    attr(out, a) <- attr(x, a)[integer(0)]
  }
  # counts over the rows, which a data frame's rows keep as they are
  for (a in intersect(names(attributes(x)), c("unmatched", "negative"))) attr(out, a) <- attr(x, a) - attr(x, a)
  out
}

# Kernel ridge predictions written out from the kernel's definition: the
# kernel between new row a and training row j sums, over the trees where
# they share a leaf, the square of the leaf's value in Z (1, 1 / T, or
# 1 / (T x the leaf's training rows)); the prediction is the centre plus
# that kernel row times the solution S (one column per response column),
# as class probabilities for several columns. A new row without a leaf
# (NA) is NA; "unmatched" counts (row, tree) pairs in leaves without
# training rows.
ref_ridge_predict <- function(train_leaves, new_leaves, S, center, weighting) {
  n_tree <- ncol(train_leaves)
  K <- matrix(0, nrow(new_leaves), nrow(train_leaves))
  unmatched <- 0
  for (t in seq_len(n_tree)) {
    size <- as.vector(table(train_leaves[, t])[as.character(train_leaves[, t])])
    square <- switch(weighting, count = rep(1, length(size)), mean = rep(1 / n_tree, length(size)),
                     forest = 1 / (n_tree * size))
    same <- outer(new_leaves[, t], train_leaves[, t], "==")
    K <- K + ifelse(is.na(same), 0, same) * rep(square, each = nrow(K))
    unmatched <- unmatched + sum(!is.na(new_leaves[, t]) &
                                   !new_leaves[, t] %in% train_leaves[, t])
  }
  raw <- K %*% as.matrix(S) + rep(center, each = nrow(K))
  raw[rowSums(is.na(new_leaves)) > 0, ] <- NA
  if (ncol(raw) > 1L) {
    raw <- pmax(raw, 0)
    raw <- raw / rowSums(raw)
  }
  structure(if (ncol(raw) == 1L) as.vector(raw) else unname(raw), unmatched = unmatched)
}
