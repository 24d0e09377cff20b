# Times predict() of kernel_ridge() at new rows against ranger's predict() of the same rows, and the fit with and without its lambda path.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/kernel_ridge_predict.R [rows] [trees] [sample fraction]
# (default 1,000,000 training rows of 10 variables, 50 trees, ranger's
# default samples; as many new rows as training rows; 2 threads). Prints
# the medians of 3 runs of: ranger's predict() of the new rows; predict()
# of a kernel_ridge() fit at one lambda (the new rows walked in the query
# blocks, as forest_predict() walks them); and the product it replaced, the
# new rows' membership matrix (leaf_membership()) times the leaf
# coefficients. Then, on 100,000 of the rows, kernel_ridge() with its
# default grid of 9 values keeping the path (the default) and without it
# (path = FALSE), one run each: the cost of the path is one more block
# solve of all the rows.
source(file.path("bench", "common.R"))

args <- as.numeric(bench_size_args(character()))
n <- if (length(args) >= 1L) as.integer(args[[1L]]) else 1000000L
n_tree <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
fraction <- if (length(args) >= 3L) args[[3L]] else NA
threads <- 2L
reps <- 3L

bench_header(sprintf("predict() of kernel_ridge(), %s training and %s new rows x 10 variables, %d trees%s",
                     format(n, big.mark = ","), format(n, big.mark = ","), n_tree,
                     if (is.na(fraction)) "" else sprintf(", samples of %g", fraction)), threads)
d <- simulate_data(2L * n, 10L)
train <- seq_len(n)
X <- d$X[train, , drop = FALSE]
Xnew <- d$X[-train, , drop = FALSE]
y <- d$y[train]
rm(d)
forest_args <- list(x = X, y = y, num.trees = n_tree, num.threads = threads, seed = 1L)
if (!is.na(fraction)) forest_args$sample.fraction <- fraction
fit <- do.call(ranger, forest_args)
k <- forest_kernel(fit, X, threads = threads)
kr <- kernel_ridge(k, y, lambda = 0.3, threads = threads)
cat(format(k)[[4L]], "\n")

invisible(gc())
t_ranger <- median_time(function() predict(fit, Xnew, num.threads = threads), reps)
t_ridge <- median_time(function() predict(kr, Xnew, threads = threads), reps)
t_product <- median_time(function() {
  as.vector(leaf_membership(kr$kernel, Xnew, threads = threads, progress = FALSE) %*% kr$leaf_coef)
}, reps)
pred <- predict(kr, Xnew, threads = threads)
old <- as.vector(leaf_membership(kr$kernel, Xnew, threads = threads, progress = FALSE) %*%
                   kr$leaf_coef) + kr$center
cat(sprintf("largest difference from the membership product: %.3g\n", max(abs(pred - old))))
cat(sprintf("%-50s %8.2f s\n", "ranger predict()", t_ranger))
cat(sprintf("%-50s %8.2f s  ratio to ranger %.2f\n", "kernel_ridge predict() (query blocks)", t_ridge,
            t_ridge / t_ranger))
cat(sprintf("%-50s %8.2f s  ratio to ranger %.2f\n", "membership matrix times leaf coefficients",
            t_product, t_product / t_ranger))
rm(kr, k, fit, pred, old)
invisible(gc())

# the fit with its path, on fewer rows: the grid's cross-validation runs
# five block solves before the final ones
m <- min(n, 100000L)
fit <- ranger(x = X[seq_len(m), ], y = y[seq_len(m)], num.trees = n_tree, num.threads = threads,
              seed = 1L, keep.inbag = TRUE)
k <- forest_kernel(fit, X[seq_len(m), ], threads = threads)
timed <- function(expr) system.time(expr)[["elapsed"]]
set.seed(1)
t_path <- timed(with_path <- suppressWarnings(kernel_ridge(k, y[seq_len(m)], threads = threads)))
set.seed(1)
t_lean <- timed(lean <- suppressWarnings(kernel_ridge(k, y[seq_len(m)], path = FALSE,
                                                      threads = threads)))
cat(sprintf("kernel_ridge() on %s rows, default grid: path kept %.1f s, path = FALSE %.1f s (ratio %.2f); chosen lambda %.3g, iterations %d in the chosen solve, %d at the grid's smallest value\n",
            format(m, big.mark = ","), t_path, t_lean, t_path / t_lean, with_path$lambda,
            with_path$iters[[1L]], max(with_path$path$iters)))
cat(sprintf("path memory: %.1f MB beside the fit's %.1f MB\n",
            as.numeric(utils::object.size(with_path$path)) / 2^20,
            as.numeric(utils::object.size(lean[c("s", "leaf_coef", "fitted")])) / 2^20))
