# Times the fitted forest kernel: mapping new rows, forest weights against the Matrix product, predict against a dense kernel block.
#
# Run after `make install` with
#   R_LIBS=_build/lib KELPIE_BENCH_CACHE=<folder> Rscript bench/forest_kernel.R [small|large]... [--threads=1,2]
# Medians of several runs in one process. Mapping is timed on the native
# routine alone (the leaf matrix of the new rows is computed once), against
# global_leaves() on the same leaf matrix; forest weights likewise, against
# Znew %*% Diagonal(1 / colSums(Ztrain)) %*% t(Ztrain) / T on the same Z.
#
# The kernel's size and the peak memory of forest_kernel(), for this build and
# optionally an earlier one installed elsewhere (e.g. `git worktree add` of an
# earlier commit, then `R CMD INSTALL --library=<dir>` of it):
#   R_LIBS=_build/lib KELPIE_BENCH_CACHE=<folder> Rscript bench/forest_kernel.R memory [--before=<library>] [--runs=3]
# at 200,000 rows x 50 trees grown on 1% samples (ranger sample.fraction =
# 0.01) and 100,000 rows x 100 trees with ranger's defaults, in-bag counts
# kept. Each run builds the kernel in a fresh R process that has loaded the
# forest and the rows: its peak resident set (VmHWM, reset through
# clear_refs) less its resident set before the call is the peak beyond the
# inputs; R's own heap peak (gc's "max used", reset before the call) is shown
# beside it. Sizes, medians over the runs, and the ratios of the two builds.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Matrix))

memory_cases <- list(
  sampled = list(n = 200000L, p = 10L, trees = 50L, sample.fraction = 0.01,
                 label = "200,000 x 50, 1% samples"),
  default = list(n = 100000L, p = 10L, trees = 100L, sample.fraction = NULL,
                 label = "100,000 x 100, defaults")
)

# The forest and rows of a memory case, trained once and kept in the cache
# (or a temporary folder).
memory_inputs <- function(name) {
  s <- memory_cases[[name]]
  cache <- Sys.getenv("KELPIE_BENCH_CACHE", tempdir())
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(cache, sprintf("kernel-memory-%s.rds", name))
  if (!file.exists(file)) {
    d <- simulate_data(s$n, s$p)
    args <- list(x = d$X, y = d$y, num.trees = s$trees, num.threads = 2L, seed = 1L,
                 keep.inbag = TRUE)
    if (!is.null(s$sample.fraction)) args$sample.fraction <- s$sample.fraction
    saveRDS(list(fit = do.call(ranger, args), X = d$X), file)
  }
  file
}

# One build in a fresh process with `lib` first on the library path: the
# kernel's bytes (its parts as kernel_memory() counts them), its bytes per
# row and tree, the peak beyond the inputs (process and R heap, bytes) and the
# elapsed seconds.
memory_run <- function(file, lib) {
  code <- paste(
    "suppressPackageStartupMessages({library(Matrix); library(ranger); library(kelpieWeights)})",
    sprintf("inp <- readRDS('%s')", file),
    "status <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE))) * 1024",
    "invisible(gc()); before <- status('VmRSS')",
    "ok <- tryCatch({cat('5\n', file = '/proc/self/clear_refs'); TRUE}, error = function(e) FALSE)",
    "g0 <- gc(reset = TRUE); used0 <- sum(g0[, 2L]) * 2^20",
    "t <- system.time(k <- forest_kernel(inp$fit, inp$X, threads = 1L))[['elapsed']]",
    "g1 <- gc(); heap <- sum(g1[, 6L]) * 2^20 - used0",
    "peak <- if (ok) status('VmHWM') - before else NA",
    "bytes <- sum(kelpieWeights:::kernel_memory(k))",
    "cells <- nrow(inp$X) * k$n_trees",
    "cat(bytes, bytes / cells, peak, heap, t, '\n')", sep = "; ")
  env <- sprintf("R_LIBS=%s", paste(c(lib, .libPaths()), collapse = ":"))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = env)
  stats::setNames(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]),
                  c("bytes", "per_cell", "peak", "heap", "seconds"))
}

run_memory <- function(args = commandArgs(trailingOnly = TRUE)) {
  before <- sub("^--before=", "", grep("^--before=", args, value = TRUE))
  runs <- as.integer(sub("^--runs=", "", grep("^--runs=", args, value = TRUE)))
  if (!length(runs)) runs <- 3L
  libs <- c(now = find.package("kelpieWeights"))
  libs[["now"]] <- dirname(libs[["now"]])
  if (length(before)) libs <- c(before = normalizePath(before), libs)
  bench_header(sprintf("forest kernel: size and peak memory of forest_kernel(), medians of %d runs, 1 thread", runs))
  for (name in names(memory_cases)) {
    file <- memory_inputs(name)
    cat(sprintf("\n== %s\n", memory_cases[[name]]$label))
    cat(sprintf("%-8s %12s %14s %14s %14s %12s %10s\n", "build", "kernel MB", "bytes/row+tree",
                "peak MB", "R heap peak MB", "peak/kernel", "seconds"))
    med <- list()
    for (lib in names(libs)) {
      got <- vapply(seq_len(runs), function(r) memory_run(file, libs[[lib]]), numeric(5))
      m <- apply(got, 1L, stats::median)
      med[[lib]] <- m
      cat(sprintf("%-8s %12.1f %14.2f %14.1f %14.1f %11.2fx %10.2f\n", lib, m[["bytes"]] / 2^20,
                  m[["per_cell"]], m[["peak"]] / 2^20, m[["heap"]] / 2^20,
                  m[["peak"]] / m[["bytes"]], m[["seconds"]]))
    }
    if (length(med) == 2L) {
      r <- med$now / med$before
      cat(sprintf("%-8s %12.2fx %13.2fx %13.2fx %13.2fx %12s %9.2fx\n", "now/before", r[["bytes"]],
                  r[["per_cell"]], r[["peak"]], r[["heap"]], "", r[["seconds"]]))
    }
  }
}

if ("memory" %in% commandArgs(trailingOnly = TRUE)) {
  run_memory()
  quit(save = "no")
}

mb <- function(x) as.numeric(object.size(x)) / 2^20

n_new <- 10000L

run_size <- function(name, runs, thread_list) {
  b <- bench_forest(name)
  n <- b$size$n
  n_tree <- b$size$trees
  Xnew <- simulate_data(n_new, b$size$p, seed = 2L)$X
  forest <- as_leaf_forest(b$rf)
  train_leaves <- leaf_nodes(forest, b$X)
  new_leaves <- leaf_nodes(forest, Xnew)
  k <- forest_kernel(forest, b$X, weighting = "count", threads = max(thread_list))
  cat(sprintf("\n== %s: %d training rows x %d trees, %d new rows; L = %d leaves; Z %.0f MB built (%.0f MB kept), tables %.1f MB\n",
              name, n, n_tree, n_new, ncol(k$Z), mb(k$Z), kelpieWeights:::kernel_memory(k)[["Z"]] / 2^20,
              mb(k$table)))

  # building the kernel against the renumbering and Z of the same leaf matrix
  build <- function(th) .Call("_kelpieWeights_forest_kernel_build_cpp", train_leaves,
                              kelpieWeights:::node_counts(forest), th, FALSE,
                              PACKAGE = "kelpieWeights")
  handle <- kelpieWeights:::kernel_handle(k)
  map <- function(th) .Call("_kelpieWeights_forest_kernel_map_cpp", new_leaves, handle, th,
                            PACKAGE = "kelpieWeights")
  weights <- function(th) .Call("_kelpieWeights_forest_weights_cpp", new_leaves, handle, FALSE, th,
                                PACKAGE = "kelpieWeights")
  t_remap_train <- median_time(function() global_leaves(train_leaves), runs)
  t_z_train <- median_time(function() leaf_membership(train_leaves), runs)
  t_remap_new <- median_time(function() global_leaves(new_leaves), runs)
  per <- function(t, rows) 1e9 * t / (rows * n_tree)
  cat(sprintf("global_leaves(): %.2f ns per row x tree on the training leaves, %.2f on the new rows'; leaf_membership(): %.2f\n",
              per(t_remap_train, n), per(t_remap_new, n_new), per(t_z_train, n)))
  cat(sprintf("%-34s %8s %12s %16s\n", "", "threads", "ns/row x tree", "/ global_leaves"))
  for (th in thread_list) {
    t_build <- median_time(function() build(th), runs)
    t_map <- median_time(function() map(th), runs)
    cat(sprintf("%-34s %8d %12.2f %15.2fx\n", "kernel build (tables, Z)", th,
                per(t_build, n), t_build / t_remap_train))
    cat(sprintf("%-34s %8d %12.2f %15.2fx\n", "map new rows (leaf_membership)", th,
                per(t_map, n_new), t_map / t_remap_new))
  }

  # forest weights against the Matrix product on the same Z
  Znew <- leaf_membership(k, Xnew, threads = 1)
  attr(Znew, "unmatched") <- NULL
  Ztrain <- k$Z
  matrix_weights <- function() Znew %*% Diagonal(x = 1 / colSums(Ztrain)) %*% t(Ztrain) / n_tree
  W <- weights(1L)
  W <- kelpieWeights:::new_dgc(W$i, W$p, W$x, W$nrow, W$ncol)
  M <- as(matrix_weights(), "CsparseMatrix")
  diff <- max(abs(W - M))
  stopifnot(diff <= 1e-12, identical(W@i, M@i), identical(W@p, M@p))
  result_mb <- mb(W)
  rm(M)
  t_matrix <- median_time(matrix_weights, runs)
  peak_matrix <- peak_mb(list(Znew = Znew, Ztrain = Ztrain, n_tree = n_tree),
                         "Znew %*% Diagonal(x = 1 / colSums(Ztrain)) %*% t(Ztrain) / n_tree")
  native_inputs <- list(new_leaves = new_leaves, table = k$table, table_start = k$table_start,
                        leaf_start = k$leaf_start, zi = kelpieWeights:::kernel_rows(k),
                        zp = kelpieWeights:::kernel_starts(k), n = n)
  cat(sprintf("forest weights: %d x %d, %.0f non-zeros (%.1f per new row), result %.0f MB; max |difference| to Matrix %.1e\n",
              nrow(W), ncol(W), length(W@x), length(W@x) / n_new, result_mb, diff))
  cat(sprintf("%-34s %8s %10s %10s %12s %14s\n", "", "threads", "median s", "Matrix / us", "peak MB",
              "peak / result"))
  cat(sprintf("%-34s %8s %10.3f %10s %12.0f %13.2fx\n", "Matrix product", "1", t_matrix, "",
              peak_matrix, peak_matrix / result_mb))
  for (th in thread_list) {
    t_w <- median_time(function() weights(th), runs)
    peak_w <- peak_mb(native_inputs, sprintf(paste0(
      ".Call('_kelpieWeights_forest_weights_cpp', new_leaves, table, table_start, leaf_start, ",
      "zi, zp, n, NULL, FALSE, %dL, PACKAGE = 'kelpieWeights')"), th))
    cat(sprintf("%-34s %8d %10.3f %9.1fx %12.0f %13.2fx\n", "forest_weights (native)", th, t_w,
                t_matrix / t_w, peak_w, peak_w / result_mb))
  }
  rm(W)

  # predict: a ridge fit's predictions at the new rows, against the dense kernel block that
  # the same predictions would need; the block is formed for a slice of rows and scaled up.
  km <- forest_kernel(forest, b$X, threads = max(thread_list))
  fit <- kernel_ridge(km, b$y, lambda = 1, threads = max(thread_list))
  slice <- seq_len(if (n <= 20000L) 1000L else 250L)
  Zslice <- leaf_membership(km, Xnew[slice, , drop = FALSE], threads = 1)
  dense <- function() as.matrix(tcrossprod(Zslice, km$Z)) %*% fit$s
  stopifnot(isTRUE(all.equal(as.vector(dense()) + fit$center,
                             predict(fit, Xnew[slice, , drop = FALSE], threads = 1))))
  t_dense <- median_time(dense, runs) * n_new / length(slice)
  cat(sprintf("predict for %d new rows (after a fit in %d CG iterations); dense block %d x %d = %.0f MB, timed on %d rows and scaled:\n",
              n_new, fit$iters, n_new, n, 8 * n_new * n / 2^20, length(slice)))
  cat(sprintf("%-34s %8s %10s %12s\n", "", "threads", "median s", "dense / us"))
  cat(sprintf("%-34s %8s %10.3f %12s\n", "dense kernel block %*% s", "1", t_dense, ""))
  for (th in thread_list) {
    t_pred <- median_time(function() predict(fit, Xnew, threads = th), runs)
    cat(sprintf("%-34s %8d %10.3f %11.1fx\n", "predict(fit, newdata)", th, t_pred,
                t_dense / t_pred))
  }
}

thread_list <- bench_threads()
runs <- c(small = 5L, large = 3L)
which_sizes <- bench_size_args(names(runs))
bench_header(sprintf("forest kernel: mapping, forest weights and predict; medians of %d (small) and %d (large) runs",
                     runs[["small"]], runs[["large"]]), thread_list)
for (s in which_sizes) run_size(s, runs[[s]], thread_list)
