# Times forest_se() against ranger's predict(type = "se") on the same forest and query rows.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/forest_se.R [n_train] [trees] [n_new]
# (default 1,000,000 training rows, 50 trees, 10,000 new rows). Medians of
# a few runs in one process, one thread each; the forest grows on 2 threads,
# untimed, with min.node.size = 5. Both sides are calibrated (the default)
# under the same seed, and their variances compared; the uncalibrated
# infinitesimal jackknife and the jackknife are timed too. ranger forms a
# sparse training rows x trees matrix of counts and, for the jackknife, a
# dense new rows x training rows one: the jackknife is timed on 1,000 new
# rows only.
source(file.path("bench", "common.R"))

args <- as.numeric(commandArgs(trailingOnly = TRUE))
n_train <- if (length(args) >= 1L) as.integer(args[[1L]]) else 1000000L
trees <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
n_new <- if (length(args) >= 3L) as.integer(args[[3L]]) else 10000L
n_jack <- min(n_new, 1000L)
p <- 10L
runs <- 3L

bench_header("forest standard errors against ranger's predict(type = \"se\")")
d <- simulate_data(n_train, p)
Xnew <- simulate_data(n_new, p, seed = 2L)$X
fit <- ranger(x = d$X, y = d$y, num.trees = trees, num.threads = 2L, seed = 1L,
              keep.inbag = TRUE, min.node.size = 5L)
k <- forest_kernel(fit, d$X, threads = 2L)
cat(sprintf("%s training rows x %d variables, %d trees, %s new rows, 1 thread\n",
            format(n_train, big.mark = ","), p, trees, format(n_new, big.mark = ",")))

timed <- function(f, reps = runs) {
  value <- NULL
  t <- median_time(function() value <<- f(), reps)
  list(time = t, value = value)
}
ours_cal <- timed(function() {
  set.seed(3)
  forest_se(k, d$y, Xnew, threads = 1L)
})
peer_cal <- timed(function() {
  set.seed(3)
  predict(fit, Xnew, type = "se", seed = 1L, num.threads = 1L)
})
ours_raw <- timed(function() {
  suppressWarnings(forest_se(k, d$y, Xnew, calibrate = FALSE, threads = 1L))
})
ours_jack <- timed(function() {
  suppressWarnings(forest_se(k, d$y, Xnew[seq_len(n_jack), ], method = "jack", threads = 1L))
})
peer_jack <- timed(function() {
  predict(fit, Xnew[seq_len(n_jack), ], type = "se", se.method = "jack", seed = 1L,
          num.threads = 1L)
}, 1L)

tab <- data.frame(
  what = c("forest_se(), calibrated", "ranger predict(type = \"se\"), calibrated",
           "forest_se(calibrate = FALSE)",
           sprintf("forest_se(method = \"jack\"), %d rows", n_jack),
           sprintf("ranger se.method = \"jack\", %d rows", n_jack)),
  median_s = signif(c(ours_cal$time, peer_cal$time, ours_raw$time, ours_jack$time,
                      peer_jack$time), 3))
print(tab, row.names = FALSE)
cat(sprintf("ranger / forest_se(), calibrated infinitesimal jackknife: %.1fx\n",
            peer_cal$time / ours_cal$time))
cat(sprintf("ranger / forest_se(), jackknife: %.1fx\n", peer_jack$time / ours_jack$time))
v_peer <- peer_cal$value$se^2
cat(sprintf("largest difference of the calibrated variances: %.2g (largest variance %.3g)\n",
            max(abs(ours_cal$value$variance - v_peer)), max(v_peer)))
cat(sprintf("largest difference of the jackknife standard errors: %.2g (largest %.3g)\n",
            max(abs(ours_jack$value$se - peer_jack$value$se)), max(peer_jack$value$se)))
