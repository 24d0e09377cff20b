# Kernels with double column starts: the bound lowered so that small kernels take the form of those past 2^31 - 1 entries.

# Runs `code` with every kernel built (and every Z refused) as past an int's
# entry count, then restores the bound.
with_wide_starts <- function(code) {
  ns <- asNamespace("kelpieWeights")
  old <- get("wide_starts_from", envir = ns)
  utils::assignInNamespace("wide_starts_from", function() 0, "kelpieWeights")
  on.exit(utils::assignInNamespace("wide_starts_from", old, "kelpieWeights"), add = TRUE)
  force(code)
}

# Z' s and Z (Z' s) in plain R from a kernel's structure, each sum from 0 in
# entry order (R's sum() accumulates in extended precision, so it is not
# used): the oracle of the ridge fit's last products.
ref_column_products <- function(rows, starts, value, s) {
  L <- length(starts) - 1L
  leaf <- matrix(0, L, ncol(s))
  fitted <- matrix(0, nrow(s), ncol(s))
  for (k in seq_len(ncol(s))) {
    for (c in seq_len(L)) {
      e <- seq_len(starts[[c + 1L]] - starts[[c]]) + starts[[c]]
      acc <- 0
      for (a in rows[e] + 1L) acc <- acc + value[[c]] * s[a, k]
      leaf[c, k] <- acc
      for (a in rows[e] + 1L) fitted[a, k] <- fitted[a, k] + value[[c]] * acc
    }
  }
  list(leaf = leaf, fitted = fitted)
}
