# Peak memory of kernel_ridge() beyond its kernel, per row and tree, with the default lambda grid scored out of bag.
#
# Run after installing with
#   R_LIBS=_build/lib Rscript bench/kernel_ridge_memory.R [rows] [trees] [sample fraction]
# (default 200,000 rows of 10 variables, 50 trees, ranger's default sample
# fraction, 2 threads). The peak is the process's resident high-water mark
# (VmHWM), reset through /proc/self/clear_refs just before the call, less
# the resident set then: everything kernel_ridge() holds at its worst,
# native work arrays included, which R's own gc() counts miss.
source(file.path("bench", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1L]]) else 200000L
n_tree <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
fraction <- if (length(args) >= 3L) as.double(args[[3L]]) else NA_real_
threads <- 2L

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

bench_header(sprintf("kernel_ridge() peak memory, %d rows x 10 variables, %d trees%s", n, n_tree,
                     if (is.na(fraction)) "" else sprintf(", sample fraction %g", fraction)), threads)
d <- simulate_data(n, 10L)
fit <- if (is.na(fraction)) {
  ranger(x = d$X, y = d$y, num.trees = n_tree, num.threads = threads, seed = 1L, keep.inbag = TRUE)
} else {
  ranger(x = d$X, y = d$y, num.trees = n_tree, num.threads = threads, seed = 1L, keep.inbag = TRUE,
         sample.fraction = fraction, min.node.size = 1L)
}
k <- forest_kernel(fit, d$X, threads = threads)
y <- d$y
rm(fit, d)
invisible(gc(full = TRUE))
cells <- as.double(n) * n_tree
before <- status_kb("VmRSS")
writeLines("5", "/proc/self/clear_refs")  # resets VmHWM to the resident set
set.seed(1)
t <- system.time(kr <- suppressWarnings(kernel_ridge(k, y, threads = threads)))[["elapsed"]]
peak <- status_kb("VmHWM") - before
cat(sprintf("kernel: %s\n", format(k)[[4L]]))
cat(sprintf("kernel_ridge(): %.1f s, lambda %.4g, %d iterations in the final solve\n", t, kr$lambda,
            kr$iters[[1L]]))
cat(sprintf("peak beyond the kernel: %.0f MB = %.2f bytes per row and tree (%.0f bytes per row)\n",
            peak / 2^20, peak / cells, peak / n))
