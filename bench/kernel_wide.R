# A kernel past 2^31 - 1 entries: build time, memory, a capped solve and new-row predictions at 1% samples.
# Rerun as `R_LIBS=_build/lib Rscript bench/kernel_wide.R 1e7 250 [--fraction=0.002]` (rows, trees;
# takes about 17 GB and an idle machine), or as a smoke run on double starts with small sizes:
# `R_LIBS=_build/lib Rscript bench/kernel_wide.R 2e4 20 --wide`, which lowers the bound at which a
# kernel keeps its column starts as doubles to 0.
suppressPackageStartupMessages(library(kelpieWeights))

args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(if (length(args) >= 1L) args[[1L]] else 2e4)
n_tree <- as.integer(if (length(args) >= 2L) args[[2L]] else 20)
wide <- "--wide" %in% args
# --fraction=f: the share of the rows each tree is grown on (default 1 %); a
# smaller share grows the forest faster and leaves the kernel as large
fraction <- as.numeric(sub("^--fraction=", "", c(grep("^--fraction=", args, value = TRUE), "--fraction=0.01")[[1L]]))
threads <- 2L
if (wide) utils::assignInNamespace("wide_starts_from", function() 0, "kelpieWeights")

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}
elapsed <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]

set.seed(1)
p <- 10L
X <- matrix(runif(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
y <- X[, 1] + sin(6 * X[, 2]) + rnorm(n, sd = 0.3)
cat(sprintf("kernel_wide: %s rows x %d trees grown on %g %% samples%s, %d threads\n",
            format(n, big.mark = ","), n_tree, 100 * fraction,
            if (wide) " (double starts forced)" else "", threads))
# ranger holds an n-vector of 8-byte in-bag counts per tree until its fit
# ends (20 GB at 10,000,000 rows x 250 trees), so the forest is grown in
# fits of at most 50 trees and their converted trees are joined
chunk <- 50L
grow <- function(trees, seed) {
  fit <- ranger::ranger(x = X, y = y, num.trees = trees, sample.fraction = fraction,
                        keep.inbag = FALSE, oob.error = FALSE, num.threads = threads, seed = seed,
                        verbose = FALSE)
  list(forest = as_leaf_forest(fit), fit = fit)
}
join <- function(a, b) {
  for (name in c("_root_nodes", "_child_nodes", "_split_vars", "_split_values",
                 "_send_missing_left")) a[[name]] <- c(a[[name]], b[[name]])
  a[["_num_trees"]] <- a[["_num_trees"]] + b[["_num_trees"]]
  a
}
Xref <- matrix(runif(1e4 * p), 1e4, p, dimnames = list(NULL, colnames(X)))
ref <- numeric(nrow(Xref))
t_fit <- elapsed({
  forest <- NULL
  for (from in seq(1L, n_tree, by = chunk)) {
    trees <- min(chunk, n_tree - from + 1L)
    part <- grow(trees, from)
    # ranger's predictions, weighted by the part's share of the trees
    ref <- ref + predict(part$fit, Xref, num.threads = threads)$predictions * trees / n_tree
    forest <- if (is.null(forest)) part$forest else join(forest, part$forest)
    rm(part)
    invisible(gc())
  }
})
cat(sprintf("forest: %.1f s\n", t_fit))
t_build <- elapsed(k <- forest_kernel(forest, X, threads = threads, inbag = NULL, progress = FALSE))
ns <- asNamespace("kelpieWeights")
entries <- length(ns$kernel_rows(k))
mem <- sum(summary(k)$memory)
cat(sprintf("kernel: %s entries, starts %s; %.2f bytes per row and tree (Z %.2f); build %.1f s\n",
            format(entries, big.mark = ","), typeof(ns$kernel_starts(k)), mem / (n * n_tree),
            summary(k)$memory[["Z"]] / (n * n_tree), t_build))
cat(sprintf("peak memory so far (VmHWM): %.0f MB\n", peak_mb()))

# ten capped iterations less one, so that set-up is not counted
b <- y - mean(y)
t1 <- elapsed(suppressWarnings(kernel_solve(k, b, lambda = 1, tol = 0, max_iter = 1L, threads = threads)))
t11 <- elapsed(suppressWarnings(kernel_solve(k, b, lambda = 1, tol = 0, max_iter = 11L, threads = threads)))
cat(sprintf("kernel_solve: %.2f s for 11 iterations, %.3f ns per entry and iteration\n", t11,
            (t11 - t1) / 10 / entries * 1e9))
cat(sprintf("peak memory (VmHWM): %.0f MB\n", peak_mb()))

res <- tryCatch({
  t_pred <- elapsed(pred <- forest_predict(k, y, newdata = Xref, threads = threads))
  sprintf(paste0("forest_predict: 10,000 rows in %.2f s, largest difference to ranger's %.3g ",
                 "(without in-bag counts the kernel weighs every training row of a leaf, ranger the drawn ones)"),
          t_pred, max(abs(as.vector(pred) - ref)))
}, error = function(e) sprintf("forest_predict: not yet (%s)", conditionMessage(e)))
cat(res, "\n", sep = "")
cat(sprintf("peak memory (VmHWM): %.0f MB\n", peak_mb()))
