# Times the k nearest training rows by forest proximity, against randomForest's dense proximity on the same forest, and the embedding.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/forest_proximity.R [rows] [trees] [--only-topk]
# (default 100000 rows and 500 trees; the dense comparison runs at 5,000
# rows and 500 trees). --only-topk stops after the top-10 proximities at
# [rows] x [trees], e.g. `... forest_proximity.R 1000000 100 --only-topk`
# for the 1,000,000-row run (a dense proximity there would need 8 TB). Medians of a few runs, 2 threads for ours; peak
# memory of a call is measured in a fresh process (VmHWM, see peak_mb()).
# randomForest's proximity is a loop over all pairs of rows for every tree
# (T n^2 / 2 tests) into an n x n matrix; ours visits, per row, the training
# rows of its T leaves and keeps the k largest.
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(Matrix)
})
source(file.path("bench", "common.R"))

args <- as.integer(bench_size_args(character()))
only_topk <- "--only-topk" %in% commandArgs(trailingOnly = TRUE)
n_large <- if (length(args) >= 1L) args[[1L]] else 100000L
trees_large <- if (length(args) >= 2L) args[[2L]] else 500L
threads <- 2L

mb <- function(x) as.numeric(object.size(x)) / 2^20
kernel_mb <- function(k) sum(summary(k)$memory) / 2^20  # Z, tables, forest (and in-bag counts)

bench_header("forest proximities", threads)

# At scale: top-10 "all" proximities of the training rows, and the embedding.
d <- simulate_data(n_large, 10L)
t_fit <- system.time(fit <- ranger(x = d$X, y = d$y, num.trees = trees_large, num.threads = threads,
                                   seed = 1L))[["elapsed"]]
t_kernel <- system.time(k <- forest_kernel(fit, d$X, threads = threads))[["elapsed"]]
cat(sprintf("\n%d rows x 10 variables, %d trees: ranger %.1f s, forest_kernel() %.1f s, kernel %.0f MB\n",
            n_large, trees_large, t_fit, t_kernel, kernel_mb(k)))
print(k)
# Median of 3 runs, or the one run when it takes a minute or more.
t_top <- system.time(top <- forest_proximity(k, k = 10, threads = threads))[["elapsed"]]
runs <- if (t_top < 60) 3L else 1L
if (runs > 1L) t_top <- median(c(t_top, replicate(2L, median_time(function()
  forest_proximity(k, k = 10, threads = threads), 1L))))
peak <- peak_mb(list(k = k), sprintf("forest_proximity(k, k = 10, threads = %dL)", threads))
cat(sprintf(paste0("top-10 \"all\" proximities: %s %.2f s, result %.1f MB, peak %.1f MB ",
                   "(%.2fx the result, %.2fx the result plus the kernel; goal at most 2x)\n"),
            if (runs > 1L) "median of 3" else "1 run", t_top, mb(top), peak, peak / mb(top),
            peak / (mb(top) + kernel_mb(k))))
if (only_topk) quit(save = "no")
if (requireNamespace("RSpectra", quietly = TRUE)) {
  t_emb <- system.time(emb <- forest_embedding(k, k = 2, threads = threads))[["elapsed"]]
  cat(sprintf("embedding, k = 2: %.1f s, %d products with the proximity, %d restarts\n", t_emb,
              emb$products, emb$iterations))
}
rm(k, top, fit)
invisible(gc())

# At 5,000 rows: the same randomForest forest, its dense proximity against ours.
n_small <- 5000L
d <- simulate_data(n_small, 10L)
set.seed(1)
rf <- randomForest::randomForest(d$X, d$y, ntree = 500)
k <- forest_kernel(rf, d$X, threads = threads)
t_rf <- median_time(function() predict(rf, d$X, proximity = TRUE), 1L)
t_full <- median_time(function() forest_proximity(k, threads = threads), 3L)
t_top10 <- median_time(function() forest_proximity(k, k = 10, threads = threads), 3L)
t_full1 <- median_time(function() forest_proximity(k, threads = 1L), 3L)
full <- forest_proximity(k, threads = threads)
stopifnot(isTRUE(all.equal(as.matrix(full), unname(predict(rf, d$X, proximity = TRUE)$proximity),
                           tolerance = 1e-12)))
cat(sprintf("\n%d rows, 500 trees (randomForest, the same forest for both):\n", n_small))
tab <- data.frame(
  what = c("randomForest predict(proximity = TRUE), dense", "forest_proximity(), all, 2 threads",
           "forest_proximity(), all, 1 thread", "forest_proximity(), top 10, 2 threads"),
  median_s = signif(c(t_rf, t_full, t_full1, t_top10), 3))
tab$randomForest_over_this <- round(t_rf / tab$median_s, 1)
print(tab, row.names = FALSE)
cat(sprintf("full result: %.0f entries (%.1f%% of n^2), %.1f MB against %.1f MB dense\n",
            length(full@x), 100 * length(full@x) / n_small^2, mb(full), 8 * n_small^2 / 2^20))
if (requireNamespace("RSpectra", quietly = TRUE)) {
  t_emb <- median_time(function() forest_embedding(k, k = 2, threads = threads), 3L)
  t_cmd <- median_time(function() stats::cmdscale(sqrt(2 * (1 - as.matrix(full))), k = 2), 1L)
  cat(sprintf("embedding, k = 2: %.2f s; cmdscale() of the dense matrix %.1f s\n", t_emb, t_cmd))
}
