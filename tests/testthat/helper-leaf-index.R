# Plain-R oracles and generators for the leaf renumbering and membership-matrix tests.

# Global numbers the way a user would write them: first appearance per column
# via match(x, unique(x)), each column offset by the leaf counts before it.
ref_global_leaves <- function(leaves) {
  out <- matrix(0L, nrow(leaves), ncol(leaves))
  offset <- 0L
  for (t in seq_len(ncol(leaves))) {
    col <- leaves[, t]
    out[, t] <- match(col, unique(col)) + offset
    offset <- offset + length(unique(col))
  }
  out
}

# Z from triplets, sorted by Matrix itself.
ref_membership <- function(leaves) {
  g <- ref_global_leaves(leaves)
  n <- nrow(leaves)
  Matrix::sparseMatrix(i = rep(seq_len(n), ncol(leaves)), j = as.vector(g), x = 1,
                       dims = c(n, if (length(g)) max(g) else 0L))
}

# Checks a parts list against its leaf matrix: layout, the properties every Z
# has, and agreement with the renumbering and with the triplet-built Z.
expect_membership_parts <- function(parts, leaves) {
  n <- nrow(leaves)
  n_tree <- ncol(leaves)
  expect_identical(attributes(parts), list(names = c("i", "p", "x", "nrow", "ncol")))
  expect_type(parts$i, "integer")
  expect_type(parts$p, "integer")
  expect_identical(parts$x, rep(1, n * n_tree))
  expect_identical(parts$nrow, n)

  L <- parts$ncol
  expect_length(parts$p, L + 1L)
  expect_identical(parts$p[[L + 1L]], n * n_tree)
  expect_true(all(diff(parts$p) > 0L))                      # no empty column
  col_of_entry <- rep.int(seq_len(L) - 1L, diff(parts$p))
  expect_true(all(diff(parts$i)[diff(col_of_entry) == 0L] > 0L))  # rows increase within a column
  expect_identical(tabulate(parts$i + 1L, n), rep(n_tree, n))     # T entries per row

  # remap(r, t) - 1 is the column of row r's entry for tree t.
  g <- native_global_leaves(leaves)
  key_z <- sort(paste(parts$i, col_of_entry))
  key_g <- sort(paste(rep(seq_len(n) - 1L, n_tree), as.vector(g) - 1L))
  expect_identical(key_z, key_g)

  ref <- ref_membership(leaves)
  expect_identical(parts$i, ref@i)
  expect_identical(parts$p, ref@p)
  expect_identical(L, ncol(ref))
}

# A random leaf matrix: each column draws its ids from at most `k` ids of
# `pool`, chosen afresh per column.
random_leaves <- function(n, n_tree, pool, k = n) {
  cols <- lapply(seq_len(n_tree), function(t) {
    ids <- pool[sample.int(length(pool), min(k, length(pool)))]
    ids[sample.int(length(ids), n, replace = TRUE)]
  })
  matrix(as.integer(unlist(cols)), n, n_tree)
}
