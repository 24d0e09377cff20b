# Shared set-up for the benchmarks: simulated data, cached ranger forests, timing helpers.
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(ranger)
})

bench_sizes <- list(
  small = list(n = 20000L, p = 10L, trees = 200L),
  large = list(n = 100000L, p = 10L, trees = 500L),
  direct = list(n = 5000L, p = 10L, trees = 200L)  # where a dense kernel is still feasible
)

simulate_data <- function(n, p, seed = 1L) {
  set.seed(seed)
  X <- matrix(runif(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- rowSums(sin(3 * X)) + rnorm(n, sd = 0.3)
  list(X = X, y = y)
}

# Training the large forest takes minutes; keep it between runs of the benches
# when KELPIE_BENCH_CACHE names a folder. `inbag` keeps its in-bag counts.
bench_forest <- function(size, inbag = FALSE) {
  s <- bench_sizes[[size]]
  d <- simulate_data(s$n, s$p)
  cache <- Sys.getenv("KELPIE_BENCH_CACHE")
  name <- sprintf(if (inbag) "forest-inbag-%s.rds" else "forest-%s.rds", size)
  file <- if (nzchar(cache)) file.path(cache, name) else ""
  if (nzchar(file) && file.exists(file)) {
    rf <- readRDS(file)
  } else {
    rf <- ranger(x = d$X, y = d$y, num.trees = s$trees, num.threads = 2L, seed = 1L,
                 keep.inbag = inbag)
    if (nzchar(file)) {
      dir.create(cache, showWarnings = FALSE, recursive = TRUE)
      saveRDS(rf, file)
    }
  }
  c(d, list(rf = rf, size = s))
}

# The leaf matrix of a bench forest, on its own training data.
bench_leaves <- function(b) leaf_nodes(as_leaf_forest(b$rf), b$X)

median_time <- function(expr_fun, reps) {
  times <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(expr_fun())[["elapsed"]]
  }, numeric(1))
  median(times)
}

# The title, the machine and, when more than one thread is timed, the
# machine's own ceiling for a speed-up (see bench_ceiling()).
bench_header <- function(title, threads = 1L) {
  cat(sprintf("%s\nmachine: %d cores, R %s\n", title, parallel::detectCores(),
              getRversion()))
  top <- max(threads)
  if (top > 1L) {
    cat(sprintf(paste0("ceiling: %d processes running a pure-R loop at once do %.2fx the work per second of one ",
                       "(the most any code can gain from %d threads here)\n"), top, bench_ceiling(top), top))
  }
}

# What `threads` threads can gain on this machine at best: the same pure-R
# loop, which touches no shared memory, run in `threads` forked processes at
# once against one process alone, as work per second; median of three. Virtual
# and shared cores often give less than their count.
bench_ceiling <- function(threads) {
  work <- function(i) {
    s <- 0
    for (k in seq_len(2e7)) s <- s + k
    s
  }
  gain <- vapply(1:3, function(rep) {
    one <- system.time(work(1L))[["elapsed"]]
    all <- system.time(parallel::mclapply(seq_len(threads), work, mc.cores = threads))[["elapsed"]]
    threads * one / all
  }, numeric(1))
  median(gain)
}

# The thread counts to time: `--threads=1,2` on the command line, else the
# environment variable KELPIE_BENCH_THREADS ("1,2,4"), else 1 and 2.
bench_threads <- function(args = commandArgs(trailingOnly = TRUE)) {
  opt <- sub("^--threads=", "", grep("^--threads=", args, value = TRUE))
  given <- if (length(opt)) opt[[length(opt)]] else Sys.getenv("KELPIE_BENCH_THREADS", "1,2")
  threads <- as.integer(strsplit(given, ",", fixed = TRUE)[[1]])
  if (!length(threads) || anyNA(threads) || any(threads < 1L)) stop("bad thread list: ", given)
  sort(unique(threads))
}

# The sizes named on the command line (arguments that are not options), else `all`.
bench_size_args <- function(all, args = commandArgs(trailingOnly = TRUE)) {
  sizes <- grep("^--", args, value = TRUE, invert = TRUE)
  if (length(sizes)) sizes else all
}

# Peak memory of one call in a fresh R process, so that no memory freed by
# earlier work in this process can hide it: the process loads the call's
# inputs, then reports its peak resident set (VmHWM, reset through
# clear_refs) less its resident set before the call, in MB.
peak_mb <- function(inputs, call) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(inputs, file)
  code <- sprintf(paste(
    "suppressPackageStartupMessages({library(Matrix); library(kelpieWeights)})",
    "attach(readRDS('%s'))",
    "mb <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE))) / 1024",
    "invisible(gc()); before <- mb('VmRSS')",
    "ok <- tryCatch({cat('5\\n', file = '/proc/self/clear_refs'); TRUE}, error = function(e) FALSE)",
    "res <- %s",
    "cat(if (ok) mb('VmHWM') - before else NA)", sep = "; "), file, call)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}
