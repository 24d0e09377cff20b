# Times conditional quantiles, W Y and pooled out-of-bag errors from the forest kernel against peers on the same forest.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/forest_quantiles.R [direct|small|large]...
# Medians of several runs in one process, one thread each. ranger's
# quantiles (quantreg = TRUE, predict(type = "quantiles")) keep one randomly
# drawn response per leaf and take plain quantiles across trees: an
# approximation of the weighted quantiles computed here, different from run
# to run. quantregForest's predict() is timed on its own forest of the same
# size when it is installed; forestError's quantForestError() on the same
# query rows as ours (forest_error()'s out-of-bag prediction of every
# training row is a fixed cost, which fewer query rows would overstate).
# At the large size quantregForest's forest takes about an hour to grow and
# forestError hours to run: they join it only with KELPIE_BENCH_PEERS_LARGE=true.
# Forests grow on 2 threads; their growth is not timed.
source(file.path("bench", "common.R"))

n_new <- 10000L
n_error <- n_new
probs <- c(0.1, 0.5, 0.9)

run_size <- function(name, runs) {
  s <- bench_sizes[[name]]
  d <- simulate_data(s$n, s$p)
  Xnew <- simulate_data(n_new, s$p, seed = 2L)$X
  fit <- ranger(x = d$X, y = d$y, num.trees = s$trees, num.threads = 2L, seed = 1L,
                keep.inbag = TRUE, quantreg = TRUE)
  k <- forest_kernel(fit, d$X, threads = 2L)
  slow_peers <- name != "large" || identical(Sys.getenv("KELPIE_BENCH_PEERS_LARGE"), "true")
  cat(sprintf("\n%s: %d training rows x %d variables, %d trees, %d query rows, 1 thread\n",
              name, s$n, s$p, s$trees, n_new))
  t_weights <- median_time(function() forest_weights(k, Xnew, threads = 1L), runs)
  t_predict <- median_time(function() forest_predict(k, d$y, Xnew, threads = 1L), runs)
  t_quant <- median_time(function() forest_quantiles(k, d$y, Xnew, probs = probs, threads = 1L),
                         runs)
  t_leaves <- median_time(function() leaf_nodes(k$forest, Xnew, threads = 1L), runs)
  t_ranger <- median_time(function() {
    predict(fit, Xnew, type = "quantiles", quantiles = probs, num.threads = 1L)
  }, runs)
  rows <- list(
    c("forest_weights()", t_weights, NA),
    c("forest_predict() (W y)", t_predict, t_predict / t_weights),
    c("forest_quantiles(), 3 probs", t_quant, t_quant / t_weights),
    c("  of which the leaf walk", t_leaves, t_leaves / t_weights),
    c("ranger quantiles (approximate)", t_ranger, t_ranger / t_weights)
  )
  if (slow_peers && requireNamespace("quantregForest", quietly = TRUE)) {
    qrf <- quantregForest::quantregForest(d$X, d$y, ntree = s$trees, nodesize = 5)
    t_qrf <- median_time(function() predict(qrf, Xnew, what = probs), max(1L, runs %/% 2L))
    rows <- c(rows, list(c("quantregForest predict() (own forest)", t_qrf, t_qrf / t_weights)))
  }
  tab <- data.frame(what = vapply(rows, `[[`, "", 1L),
                    median_s = as.numeric(vapply(rows, `[[`, "", 2L)))
  tab$vs_forest_weights <- round(tab$median_s / t_weights, 2)
  tab$median_s <- signif(tab$median_s, 3)
  print(tab, row.names = FALSE)
  # what a query row's quantile pass sorts: the distinct training rows of its leaves
  W <- forest_weights(k, Xnew[seq_len(1000L), ], threads = 1L)
  support <- tabulate(W@i + 1L, nrow(W))
  cat(sprintf("support per query row: median %d training rows (max %d)\n",
              as.integer(stats::median(support)), max(support)))
  cat(sprintf("ranger approximate / forest_quantiles(): %.1fx\n", t_ranger / t_quant))
  if (exists("t_qrf")) cat(sprintf("quantregForest / forest_quantiles(): %.1fx\n", t_qrf / t_quant))

  if (slow_peers && requireNamespace("forestError", quietly = TRUE)) {
    Xe <- Xnew[seq_len(n_error), ]
    t_ours <- median_time(function() forest_error(k, d$y, Xe, alpha = 0.2, threads = 1L), runs)
    t_peer <- median_time(function() {
      forestError::quantForestError(fit, d$X, Xe, d$y, what = c("mspe", "bias", "interval"),
                                    alpha = 0.2, n.cores = 1)
    }, 1L)
    cat(sprintf(paste0("pooled errors on %d query rows: forest_error() %.3g s, ",
                       "forestError quantForestError() %.3g s, ratio %.1fx\n"),
                n_error, t_ours, t_peer, t_peer / t_ours))
  }
}

sizes <- commandArgs(trailingOnly = TRUE)
if (!length(sizes)) sizes <- "small"
bench_header("forest quantiles, W Y and pooled errors")
for (size in sizes) run_size(size, runs = if (size == "large") 2L else 3L)
