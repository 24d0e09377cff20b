# Times leaf_nodes() against ranger's own terminal-node prediction on the same forests and data, by thread count.
#
# Run with `make bench` or, after `make install`,
#   R_LIBS=_build/lib Rscript bench/leaf_nodes.R [small|large]... [--threads=1,2]
# (or KELPIE_BENCH_THREADS=1,2,4). Both sides get the same thread count; the
# speed-up is leaf_nodes() with 1 thread over leaf_nodes() with that count.
# "lists" walks the converted forest, which packs its trees on every call;
# "packed" walks the forest as a kernel keeps it (forest_kernel()$forest),
# the path of every function that maps new rows into a kernel.
source(file.path("bench", "common.R"))
threads <- bench_threads()
bench_header(sprintf("leaf_nodes(): leaf matrix of a ranger forest, against predict(type = \"terminalNodes\"); threads %s",
                     paste(threads, collapse = ", ")), threads)

for (size in bench_size_args(c("small", "large"))) {
  b <- bench_forest(size)
  forest <- as_leaf_forest(b$rf)
  X <- b$X
  packed <- kelpieWeights:::pack_forest(forest, ncol(X), 1L)
  stopifnot(inherits(packed, "packed_forest"))
  reps <- if (size == "small") 7L else 3L
  ours <- leaf_nodes(forest, X, threads = 1)
  theirs <- predict(b$rf, X, type = "terminalNodes", num.threads = 1L)$predictions
  stopifnot(identical(dim(ours), dim(theirs)), all(ours == theirs + 1L))
  cat(sprintf("%-5s n = %d, p = %d, trees = %d, nodes/tree = %.0f (medians of %d)\n",
              size, b$size$n, b$size$p, b$size$trees, mean(lengths(forest$`_split_vars`)), reps))
  t_one <- NA_real_
  for (th in threads) {
    stopifnot(identical(leaf_nodes(forest, X, threads = th), ours),
              identical(leaf_nodes(packed, X, threads = th), ours))
    # the three interleaved, run by run
    times <- replicate(reps, c(
      lists = median_time(function() leaf_nodes(forest, X, threads = th, progress = FALSE), 1L),
      packed = median_time(function() leaf_nodes(packed, X, threads = th, progress = FALSE), 1L),
      ranger = median_time(function() {
        predict(b$rf, X, type = "terminalNodes", num.threads = th, verbose = FALSE)
      }, 1L)))
    t <- apply(times, 1L, median)
    if (th == 1L) t_one <- t[["lists"]]
    cat(sprintf(paste0("  threads %d: leaf_nodes lists %.3f s, packed %.3f s, ranger %.3f s; ",
                       "ratio to ranger lists %.3f, packed %.3f (goal at 1 thread <= 0.15); ",
                       "speed-up over 1 thread %.2fx\n"),
                th, t[["lists"]], t[["packed"]], t[["ranger"]], t[["lists"]] / t[["ranger"]],
                t[["packed"]] / t[["ranger"]], t_one / t[["lists"]]))
  }
}
