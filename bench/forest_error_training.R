# The training rows' out-of-bag intervals of forest_error() (each row through the trees that did not draw it, its own error left out) against the same rows asked as new rows, and the out-of-bag coverage they reach.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/forest_error_training.R
# 20,000 rows of a simulation whose noise grows with x2, ranger 200 trees
# with in-bag counts; one leaf summary, then predict(type = "interval") at
# two levels on one and two threads. The coverage of the out-of-bag 80 %
# intervals is what forest_calibration()'s "error" method reports.
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(ranger)
})
set.seed(1)
n <- 20000L
X <- data.frame(x1 = runif(n), x2 = runif(n), x3 = runif(n))
y <- sin(6 * X$x1) + X$x2 * rnorm(n)
fit <- ranger(x = X, y = y, num.trees = 200, num.threads = 2, seed = 1, keep.inbag = TRUE)
k <- forest_kernel(fit, X, threads = 2)
s <- leaf_summary(k, y, threads = 2)
for (threads in 1:2) {
  oob <- system.time(E <- predict(s, type = "interval", alpha = c(0.05, 0.2),
                                  threads = threads))[["elapsed"]]
  new <- system.time(predict(s, X, type = "interval", alpha = c(0.05, 0.2),
                             threads = threads))[["elapsed"]]
  cat(sprintf("threads %d: training rows out of bag %.2f s; the same rows as new rows %.2f s\n",
              threads, oob, new))
}
cat(sprintf("out-of-bag coverage of the 80 %% intervals: %.3f\n",
            mean(y >= E$lower_0.2 & y <= E$upper_0.2, na.rm = TRUE)))
