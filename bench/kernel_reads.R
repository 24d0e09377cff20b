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
d <- bench_forest(size, inbag = TRUE)
s <- d$size
k <- forest_kernel(d$rf, d$X, threads = threads)
d$rf <- NULL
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
