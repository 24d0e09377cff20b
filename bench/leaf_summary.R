# Times predictions, quantiles, distribution functions and intervals from leaf summaries against ranger's predict() on the same forest.
#
# Run after `make install` with
#   R_LIBS=_build/lib Rscript bench/leaf_summary.R [small] [large] [sample] [--threads=1,2]
#   R_LIBS=_build/lib Rscript bench/leaf_summary.R 1e7 50 [--new=1e6] [--threads=1,2] [--ridge]
# small and large are the package's usual sizes (20,000 x 200 and 100,000 x
# 500, default leaf size); sample is 1,000,000 rows x 50 trees grown on 1 %
# samples (leaves of about 285 training rows); "N T" grows T trees on N rows
# of 10 variables with sample.fraction = 0.01 (the ten-million-row run is
# `1e7 50`). Every time is a median of runs in one process, quoted with its
# ratio to ranger's predict() of the same rows on the same threads. The
# one-call functions (forest_predict() and kin) build a summary per call;
# predict(<leaf_summary>) reads one built before. A build of an earlier
# version without leaf_summary() times the one-call functions only, so two
# builds compare by their ratios. At sizes grown on samples it also times the
# solver (ns per entry and iteration, at 1 thread and the most given),
# kernel_ridge() at one lambda (with
# --ridge) and top-10 proximities of 10,000 query rows.
source(file.path("bench", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  v <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), args, value = TRUE))
  if (length(v)) as.numeric(v[[length(v)]]) else default
}
threads <- bench_threads(args)
sizes <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(sizes)) sizes <- c("small", "large")
custom <- suppressWarnings(as.numeric(sizes))
runs <- if (anyNA(custom)) sizes else list(list(n = custom[[1]], trees = custom[[2]]))
probs <- c(0.1, 0.5, 0.9)
has_summary <- exists("leaf_summary", envir = asNamespace("kelpieWeights"))
peak <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024
}

run <- function(size) {
  if (is.character(size)) {
    s <- switch(size, small = bench_sizes$small, large = bench_sizes$large,
                sample = list(n = 1e6, p = 10L, trees = 50L, fraction = 0.01))
    if (size == "sample") s$new <- 1e5
  } else {
    s <- list(n = size$n, p = 10L, trees = size$trees, fraction = 0.01)
  }
  n_new <- as.integer(opt("new", if (is.null(s$new)) 1e4 else s$new))
  reps <- if (s$n * s$trees > 5e7) 1L else 3L
  d <- simulate_data(s$n, s$p)
  Xnew <- simulate_data(n_new, s$p, seed = 2L)$X
  frac <- if (is.null(s$fraction)) 1 else s$fraction
  fit <- ranger(x = d$X, y = d$y, num.trees = s$trees, num.threads = 2L, seed = 1L,
                keep.inbag = TRUE, sample.fraction = frac,
                oob.error = FALSE)
  t_kernel <- system.time(k <- forest_kernel(fit, d$X, threads = max(threads)))[["elapsed"]]
  mem <- summary(k)$memory
  cat(sprintf(paste0("\n%s training rows x %d variables, %d trees (sample fraction %g), %s query ",
                     "rows\nkernel: %.1f s to build, %.0f MB (%.1f bytes per row and tree); ",
                     "peak of the process so far %.0f MB\n"),
              fmt(s$n), s$p, s$trees, frac, fmt(n_new), t_kernel, sum(mem) / 2^20,
              sum(mem) / (s$n * s$trees), peak()))
  d$X <- NULL
  for (th in threads) {
    t_ranger <- median_time(function() predict(fit, Xnew, num.threads = th), reps)
    time <- function(f) median_time(f, reps)
    rows <- list(
      "ranger predict()" = t_ranger,
      "forest_predict()" = time(function() forest_predict(k, d$y, Xnew, threads = th)),
      "forest_quantiles(), 3 probs" = time(function() {
        forest_quantiles(k, d$y, Xnew, probs = probs, threads = th)
      }),
      "forest_cdf(), 3 values" = time(function() {
        forest_cdf(k, d$y, at = c(-1, 0, 1), newdata = Xnew, threads = th)
      }),
      "forest_error(), 1 level" = time(function() forest_error(k, d$y, Xnew, threads = th)))
    if (has_summary) {
      s_build <- system.time(summ <- leaf_summary(k, d$y, threads = th))[["elapsed"]]
      rows <- c(rows, list(
        "leaf_summary() build, with errors" = s_build,
        "predict(<summary>, type = \"mean\")" = time(function() predict(summ, Xnew, threads = th)),
        "predict(type = \"quantiles\")" = time(function() {
          predict(summ, Xnew, type = "quantiles", probs = probs, threads = th)
        }),
        "predict(type = \"cdf\")" = time(function() {
          predict(summ, Xnew, type = "cdf", at = c(-1, 0, 1), threads = th)
        }),
        "predict(type = \"interval\")" = time(function() {
          predict(summ, Xnew, type = "interval", threads = th)
        })))
      rm(summ)
    }
    t <- unlist(rows)
    cat(sprintf("%d thread%s\n", th, if (th > 1L) "s" else ""))
    print(data.frame(what = names(t), median_s = signif(t, 3), vs_ranger = round(t / t_ranger, 2)),
          row.names = FALSE)
  }
  if (!is.character(size) || size == "sample") solve_and_proximity(k, d$y, Xnew, threads)
  cat(sprintf("peak of the process: %.0f MB\n", peak()))
}

# At sizes grown on samples: ns per entry of Z per solver iteration (a solve
# capped at 20 iterations, on each thread count), kernel_ridge() at one
# lambda to the end (with --ridge), and the top-10 proximities of 10,000
# query rows.
solve_and_proximity <- function(k, y, Xnew, threads) {
  entries <- as.double(length(y)) * k$n_trees
  for (th in sort(unique(c(1L, threads)))) {
    t <- system.time(s <- suppressWarnings(kernel_solve(k, y, lambda = 1, max_iter = 20L, tol = 0,
                                                        threads = th)))[["elapsed"]]
    iters <- as.vector(attr(s, "iters"))
    cat(sprintf("kernel_solve(), %d thread%s: %d iterations in %.1f s, %.2f ns per entry and iteration\n",
                th, if (th > 1L) "s" else "", iters, t, 1e9 * t / (iters * entries)))
  }
  q <- Xnew[seq_len(min(10000L, nrow(Xnew))), , drop = FALSE]
  t <- system.time(forest_proximity(k, q, k = 10, threads = max(threads)))[["elapsed"]]
  cat(sprintf("top-10 proximities of %s query rows, %d threads: %.1f s\n", fmt(nrow(q)),
              max(threads), t))
  if (any(grepl("^--ridge", args))) {
    t <- system.time(fit <- kernel_ridge(k, y, lambda = 1, threads = max(threads)))[["elapsed"]]
    cat(sprintf("kernel_ridge(lambda = 1), %d threads: %.1f s, %s iterations; peak %.0f MB\n",
                max(threads), t, paste(fit$iters, collapse = ", "), peak()))
  }
}

fmt <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
bench_header("Leaf summaries against ranger's predict()", threads)
for (size in runs) run(size)
