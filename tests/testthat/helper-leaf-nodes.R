# Forest generators and a plain-R reference walker shared by the leaf lookup tests.

# A forest list from per-tree pieces; `trees` is a list of lists with root,
# left, right, vars, values, send_missing_left.
make_forest <- function(trees, num_trees = length(trees)) {
  list(
    `_num_trees` = num_trees,
    `_root_nodes` = lapply(trees, `[[`, "root"),
    `_child_nodes` = lapply(trees, function(tr) list(tr$left, tr$right)),
    `_split_vars` = lapply(trees, `[[`, "vars"),
    `_split_values` = lapply(trees, `[[`, "values"),
    `_send_missing_left` = lapply(trees, `[[`, "send_missing_left")
  )
}

# `forest` with its element `name` replaced by `value` (NULL included).
with_element <- function(forest, name, value) {
  forest[name] <- list(value)
  forest
}

# Node 0 splits column `var` at `value`: x <= value goes to node 1, else node 2.
stump <- function(value = 5, send_missing_left = TRUE, var = 0L) {
  list(root = 0L, left = c(1L, 0L, 0L), right = c(2L, 0L, 0L),
       vars = c(var, 0L, 0L), values = c(value, 0, 0),
       send_missing_left = c(send_missing_left, FALSE, FALSE))
}

# A random binary tree of about `size` nodes over `p` columns. Its first
# `complete` levels hold no leaf (as in most grown trees) when `size` allows.
# With `one_sided`, some inner nodes lose a child link (0), which sends the
# walk to node 0, a leaf; the root is then never node 0. Leaves carry junk
# split variables and thresholds, which the walk must never read.
random_tree <- function(size, p, one_sided = FALSE, na_values = FALSE, complete = 0L) {
  left <- right <- 0L
  k <- 1L
  while (k + 2L <= size) {
    leaves <- which(left == 0L & right == 0L)
    # the first leaf in creation order is the next one breadth first
    u <- if (k < 2^(complete + 1L) - 1L) leaves[[1L]] else leaves[sample.int(length(leaves), 1L)]
    left[u] <- k + 1L
    right[u] <- k + 2L
    left[k + 1:2] <- 0L
    right[k + 1:2] <- 0L
    k <- k + 2L
  }
  inner <- which(left != 0L)
  # ids: creation index -> 0-based node id
  if (one_sided) {
    k <- k + 1L                      # an extra leaf that becomes node 0
    left[k] <- right[k] <- 0L
    id <- c(sample.int(k - 1L), 0L)  # nodes 1..k-1 get ids 1..k-1 in random order
    cut <- inner[runif(length(inner)) < 0.3]
    side <- runif(length(cut)) < 0.5
    left[cut[side]] <- k
    right[cut[!side]] <- k
  } else {
    id <- sample.int(k) - 1L
  }
  map <- function(links) ifelse(links == 0L, 0L, id[pmax(links, 1L)])
  ord <- order(id)
  is_inner <- left != 0L | right != 0L
  vars <- ifelse(is_inner, sample.int(p, k, replace = TRUE) - 1L,
                 sample(c(-7L, NA_integer_, 99999L), k, replace = TRUE))
  values <- round(rnorm(k), 1)
  if (na_values) values[runif(k) < 0.2] <- NA
  list(root = id[1L],
       left = as.integer(map(left)[ord]), right = as.integer(map(right)[ord]),
       vars = as.integer(vars[ord]), values = values[ord],
       send_missing_left = sample(c(TRUE, FALSE, NA), k, replace = TRUE))
}

random_forest_list <- function(n_trees, size, p, ...) {
  make_forest(lapply(seq_len(n_trees), function(t) random_tree(size, p, ...)))
}

# Data with missing values, infinities and values equal to thresholds.
random_X <- function(n, p, thresholds = numeric(0)) {
  X <- matrix(round(rnorm(n * p), 1), n, p)
  cells <- length(X)
  X[sample.int(cells, cells %/% 10)] <- NA
  X[sample.int(cells, cells %/% 20)] <- NaN
  X[sample.int(cells, cells %/% 20)] <- Inf
  X[sample.int(cells, cells %/% 20)] <- -Inf
  if (length(thresholds)) {
    X[sample.int(cells, cells %/% 10)] <- sample(thresholds, cells %/% 10, replace = TRUE)
  }
  X
}

# The walk written out in R, for well-formed forests.
ref_leaf_nodes <- function(forest, X) {
  n_trees <- as.integer(forest$`_num_trees`)
  out <- matrix(0L, nrow(X), n_trees)
  for (t in seq_len(n_trees)) {
    node <- NULL
    ch <- forest$`_child_nodes`[[t]]
    left <- ch[[1]]; right <- ch[[2]]
    vars <- forest$`_split_vars`[[t]]
    values <- forest$`_split_values`[[t]]
    send_missing_left <- forest$`_send_missing_left`[[t]]
    for (i in seq_len(nrow(X))) {
      node <- forest$`_root_nodes`[[t]]
      repeat {
        l <- left[node + 1L]
        r <- right[node + 1L]
        if (l == 0L && r == 0L) break
        x <- X[i, vars[node + 1L] + 1L]
        v <- values[node + 1L]
        go_left <- if (is.na(x)) {
          is.na(send_missing_left[node + 1L]) || send_missing_left[node + 1L] || is.na(v)
        } else {
          !is.na(v) && x <= v
        }
        node <- if (go_left) l else r
      }
      out[i, t] <- node + 1L
    }
  }
  out
}
