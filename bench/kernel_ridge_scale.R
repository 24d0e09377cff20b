# Times kernel_ridge() end to end with its default lambda grid, stage by stage, and forest_kernel() against ranger's terminal nodes on the same rows.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/kernel_ridge_scale.R [rows] [trees]
# (default 100,000 rows of 10 variables and 500 trees, 2 threads; the forest
# is cached in KELPIE_BENCH_CACHE when that names a folder). The
# stages: the leaf walk (leaf_nodes() of the fit), the rest of
# forest_kernel() (packing, Z and its tables, the training-row check), the
# choice of lambda (kernel_ridge()'s scores over its default grid of 9
# values, out of bag) and the final solve (kernel_ridge() at the chosen
# lambda alone). forest_kernel() is set against ranger's
# predict(type = "terminalNodes") on the same rows, which gives the leaves
# alone. One run each: the stages take minutes at this size.
source(file.path("bench", "common.R"))

args <- as.integer(bench_size_args(character()))
n <- if (length(args) >= 1L) args[[1L]] else 100000L
n_tree <- if (length(args) >= 2L) args[[2L]] else 500L
threads <- 2L
timed <- function(expr) system.time(expr)[["elapsed"]]

bench_header(sprintf("kernel_ridge() end to end, %d rows x 10 variables, %d trees", n, n_tree), threads)
d <- simulate_data(n, 10L)
# the forest is kept between runs when KELPIE_BENCH_CACHE names a folder
cache <- Sys.getenv("KELPIE_BENCH_CACHE")
file <- if (nzchar(cache)) file.path(cache, sprintf("forest-inbag-%d-%d.rds", n, n_tree)) else ""
t_fit <- NA_real_
if (nzchar(file) && file.exists(file)) {
  fit <- readRDS(file)
} else {
  t_fit <- timed(fit <- ranger(x = d$X, y = d$y, num.trees = n_tree, num.threads = threads,
                               seed = 1L, keep.inbag = TRUE))
  if (nzchar(file)) {
    dir.create(cache, showWarnings = FALSE, recursive = TRUE)
    saveRDS(fit, file)
  }
}
invisible(gc())
t_nodes <- timed(predict(fit, d$X, type = "terminalNodes", num.threads = threads))
t_walk <- timed(leaf_nodes(fit, d$X, threads = threads))
invisible(gc())
t_kernel <- timed(k <- forest_kernel(fit, d$X, threads = threads))
invisible(gc())
t_ridge <- suppressWarnings(timed(kr <- kernel_ridge(k, d$y, threads = threads)))
t_final <- timed(kernel_ridge(k, d$y, lambda = kr$lambda, threads = threads))
cells <- as.double(n) * n_tree
cat(sprintf("ranger training %s; kernel: %s\n",
            if (is.na(t_fit)) "not timed (cached forest)" else sprintf("%.0f s", t_fit), format(k)[[4L]]))
cat(sprintf(paste0("forest_kernel() %.1f s (%.1f ns per row and tree) against ranger's terminal nodes ",
                   "%.1f s (%.1f ns): ratio %.2f\n"),
            t_kernel, t_kernel / cells * 1e9, t_nodes, t_nodes / cells * 1e9, t_kernel / t_nodes))
stages <- c(`leaf walk` = t_walk, `kernel build` = t_kernel - t_walk,
            `lambda scores (9 values, out of bag)` = t_ridge - t_final, `final solve` = t_final)
cat(sprintf("kernel_ridge() with the default grid after forest_kernel(): %.1f s; chosen lambda %.3g, %d iterations in the final solve\n",
            t_ridge, kr$lambda, kr$iters[[1L]]))
for (s in names(stages)) {
  cat(sprintf("  %-38s %7.1f s  %5.1f%% of forest_kernel() + kernel_ridge()\n", s, stages[[s]],
              100 * stages[[s]] / (t_kernel + t_ridge)))
}
