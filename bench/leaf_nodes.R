# Times leaf_nodes() against ranger's own terminal-node prediction on the same forests and data.
source(file.path("bench", "common.R"))
bench_header("leaf_nodes(): leaf matrix of a ranger forest, against predict(type = \"terminalNodes\")")

for (size in c("small", "large")) {
  b <- bench_forest(size)
  forest <- as_leaf_forest(b$rf)
  X <- b$X
  reps <- if (size == "small") 7L else 5L
  ours <- leaf_nodes(forest, X)
  theirs <- predict(b$rf, X, type = "terminalNodes", num.threads = 1L)$predictions
  stopifnot(identical(dim(ours), dim(theirs)), all(ours == theirs + 1L))
  t_ours <- median_time(function() leaf_nodes(forest, X), reps)
  t_theirs <- median_time(function() {
    predict(b$rf, X, type = "terminalNodes", num.threads = 1L)
  }, reps)
  cat(sprintf(paste0("%-5s n = %d, p = %d, trees = %d, nodes/tree = %.0f: ",
                     "leaf_nodes %.3f s, ranger %.3f s (medians of %d), ratio %.3f\n"),
              size, b$size$n, b$size$p, b$size$trees, mean(lengths(forest$`_split_vars`)),
              t_ours, t_theirs, reps, t_ours / t_theirs))
}
