# Times the routines that read a kernel (the solver on the kernel and on a fold of its rows, the ridge fit with its out-of-bag grid, the embedding's Gram products) at the bench's small size.
#
# Run after installing with
#   R_LIBS=_build/lib Rscript bench/kernel_reads.R [small|large] [reps]
# (the forest is cached in KELPIE_BENCH_CACHE when that names a folder).
# Prints the median of `reps` runs (default 5) of each call, on 2 threads.
source(file.path("bench", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
size <- if (length(args) >= 1L) args[[1L]] else "small"
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 5L
threads <- 2L
s <- bench_sizes[[size]]
d <- simulate_data(s$n, s$p)
cache <- Sys.getenv("KELPIE_BENCH_CACHE")
file <- if (nzchar(cache)) file.path(cache, sprintf("forest-inbag-%s.rds", size)) else ""
if (nzchar(file) && file.exists(file)) {
  fit <- readRDS(file)
} else {
  fit <- ranger(x = d$X, y = d$y, num.trees = s$trees, num.threads = threads, seed = 1L,
                keep.inbag = TRUE)
  if (nzchar(file)) {
    dir.create(cache, showWarnings = FALSE, recursive = TRUE)
    saveRDS(fit, file)
  }
}
k <- forest_kernel(fit, d$X, threads = threads)
rm(fit)
bench_header(sprintf("kernel reads, %d rows x %d trees, median of %d runs", s$n, s$trees, reps), threads)
b <- d$y - mean(d$y)
lambda <- s$trees * c(0.01, 0.1, 1)
keep <- rep_len(c(TRUE, TRUE, TRUE, TRUE, FALSE), s$n)
calls <- list(
  `kernel_solve(kernel), 3 lambdas` = function() kernel_solve(k, b, lambda = lambda, threads = threads),
  `kernel_ridge(), default grid, out of bag` = function() {
    set.seed(1)
    suppressWarnings(kernel_ridge(k, d$y, threads = threads))
  },
  `kernel_ridge(), one lambda` = function() kernel_ridge(k, d$y, lambda = s$trees / 3, threads = threads)
)
if (requireNamespace("RSpectra", quietly = TRUE)) {
  calls$`forest_embedding(), k = 2` <- function() forest_embedding(k, k = 2, threads = threads)
}
for (name in names(calls)) {
  cat(sprintf("  %-42s %8.3f s\n", name, median_time(calls[[name]], reps)))
}
