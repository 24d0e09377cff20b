# Times one kernel_solve() iteration per stored entry with the rows in Z's order and in leaf order, at 1 and 2 threads, on an idle and on a busy machine.
# Rerun: R_LIBS=_build/lib Rscript bench/kernel_solve_layout.R [small] [large] [busy] [--threads=1,2] [--ranger]
#   small: 100,000 rows x 100 trees of fully grown leaves (about 5 rows each)
#   large: 2,000,000 rows x 50 trees of leaves of about 285 rows (trees grown on 1% samples);
#          KELPIE_LAYOUT_N sets other rows (4e6: about 10 GB of memory at the peak)
#   busy:  the small solve at 1 and 2 threads with two busy processes on the machine
#   --ranger: the large leaf matrix from a ranger forest (sample.fraction = 0.01) instead of the synthetic one
# KELPIE_BENCH_BASE_LIB names a library holding an earlier build of the package: the busy
# case then times it too, in a separate process, for a before and after.
# Each row prints the size, the median ns per entry per iteration over the repetitions, and
# the ratio of leaf order to Z's order. An iteration's time is the difference between solves
# of 1 + k and of 1 iterations, so the set-up (the layout, the ordering) is not counted.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Matrix))

# A leaf matrix with a forest's structure: rows are points in [0, 1]^3, and each tree
# cuts two of the three coordinates at random points into a grid of cells of about
# `leaf_rows` rows, its leaves. Rows close in the data share leaves in many trees, as
# in a forest; rows come in random order, as data do.
synthetic_leaves <- function(n, trees, leaf_rows, seed = 1L) {
  set.seed(seed)
  n <- as.integer(n)
  X <- matrix(runif(n * 3), n, 3)
  cells <- max(1, round(n / leaf_rows))
  b1 <- max(1L, round(sqrt(cells)))
  b2 <- max(1L, round(cells / b1))
  i <- p <- vector("list", trees)
  offset <- 0L
  for (t in seq_len(trees)) {
    dims <- sample(3, 2)
    leaf <- findInterval(X[, dims[1]], sort(runif(b1 - 1))) * b2 +
      findInterval(X[, dims[2]], sort(runif(b2 - 1)))
    leaf <- match(leaf, sort(unique(leaf)))
    i[[t]] <- order(leaf) - 1L
    p[[t]] <- offset + cumsum(tabulate(leaf))
    offset <- offset + n
  }
  new("ngCMatrix", i = unlist(i), p = c(0L, unlist(p)),
      Dim = c(n, as.integer(sum(lengths(p)))))
}

ranger_leaves <- function(n, trees) {
  d <- simulate_data(n, 5L)
  rf <- ranger(x = d$X, y = d$y, num.trees = trees, sample.fraction = 0.01, num.threads = 2L,
               seed = 1L)
  leaf_membership(leaf_nodes(as_leaf_forest(rf), d$X, threads = 2L), threads = 2L)
}

elapsed <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]

# ns per stored entry of one iteration with the rows in Z's order and in leaf order,
# medians over `reps` repetitions that take the two orders in turn (so that the
# machine's other work weighs on both alike): wall time, and CPU time (user and
# system, which on a busy machine counts less of the others' work; with 2
# threads it also counts the time the threads wait).
per_entry <- function(Z, b, threads, k, reps) {
  solve <- function(from, iters) {
    kelpieWeights:::with_switches(list(order_rows_from = from), suppressWarnings(
      kernel_solve(Z, b, lambda = 1, tol = 0, max_iter = iters, threads = threads)))
  }
  times <- function(from, iters) {
    s <- system.time(solve(from, iters), gcFirst = FALSE)
    c(wall = s[["elapsed"]], cpu = s[["user.self"]] + s[["sys.self"]])
  }
  froms <- c(z = .Machine$integer.max, leaf = 1)
  t <- array(NA_real_, c(reps, 2, 2), list(NULL, names(froms), c("wall", "cpu")))
  for (r in seq_len(reps)) {
    for (o in names(froms)) t[r, o, ] <- (times(froms[[o]], 1L + k) - times(froms[[o]], 1L)) / k
  }
  ns <- apply(t, c(2, 3), median) / length(Z@i) * 1e9
  x <- lapply(froms, function(from) solve(from, 3L))
  list(ns = ns, diff = max(abs(x$leaf - x$z)) / max(abs(x$z)))
}

args <- commandArgs(trailingOnly = TRUE)
threads <- bench_threads()
todo <- bench_size_args(c("small", "large", "busy"))
bench_header("kernel_solve(): ns per entry per iteration, rows in Z's order and in leaf order", threads)
cat(sprintf("load average at the start: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))

for (size in intersect(c("small", "large"), todo)) {
  if (size == "small") {
    n <- 1e5; trees <- 100L; leaf_rows <- 5; k <- 10L; reps <- 7L
  } else {
    n <- as.numeric(Sys.getenv("KELPIE_LAYOUT_N", "2e6")); trees <- 50L; leaf_rows <- 285; k <- 12L; reps <- 5L
  }
  setup <- elapsed(Z <- if (size == "large" && "--ranger" %in% args) ranger_leaves(n, trees)
                        else synthetic_leaves(n, trees, leaf_rows))
  set.seed(2)
  b <- rnorm(nrow(Z))
  cat(sprintf("\n%s: n = %d rows, %d trees, %d leaves (%.0f rows a leaf), %d stored entries (Z built in %.0f s)\n",
              size, nrow(Z), trees, ncol(Z), nrow(Z) * trees / ncol(Z), length(Z@i), setup))
  for (th in threads) {
    m <- per_entry(Z, b, th, k, reps)
    cat(sprintf(paste0("  %d thread%s: wall: Z's order %5.2f  leaf order %5.2f ns/entry  ratio %.2f | ",
                       "cpu: Z's order %5.2f  leaf order %5.2f ns/entry  ratio %.2f  ",
                       "(max rel. difference after 3 iterations %.1e)\n"),
                th, if (th > 1) "s" else " ", m$ns["z", "wall"], m$ns["leaf", "wall"],
                m$ns["leaf", "wall"] / m$ns["z", "wall"], m$ns["z", "cpu"], m$ns["leaf", "cpu"],
                m$ns["leaf", "cpu"] / m$ns["z", "cpu"], m$diff))
  }
  rm(Z)
  invisible(gc())
}

# A whole solve of the small problem on an idle machine, then with two busy processes
# running (the machine's two cores taken), at 1 and 2 threads; with a base library, the
# same for the earlier build.
if ("busy" %in% todo) {
  Z <- synthetic_leaves(1e5, 100L, 5)
  set.seed(2)
  b <- rnorm(nrow(Z))
  file <- tempfile(fileext = ".rds")
  saveRDS(list(Z = Z, b = b), file)
  libs <- c(this = "")
  base <- Sys.getenv("KELPIE_BENCH_BASE_LIB")
  if (nzchar(base)) libs <- c(before = base, libs)
  # median seconds of a 60-iteration solve in a fresh process with library `lib` first
  time_solve <- function(lib, th) {
    code <- paste(c(
      if (nzchar(lib)) sprintf(".libPaths(c('%s', .libPaths()))", lib),
      "suppressPackageStartupMessages({library(Matrix); library(kelpieWeights)})",
      sprintf("p <- readRDS('%s')", file),
      sprintf(paste0("t <- replicate(5, system.time(suppressWarnings(kernel_solve(p$Z, p$b, lambda = 1, tol = 0, ",
                     "max_iter = 60L, threads = %dL)))[['elapsed']])"), th),
      "cat(median(t))"), collapse = "; ")
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
    as.numeric(out[length(out)])
  }
  spin <- function() {
    parallel::mcparallel({
      repeat {
        s <- 0
        for (i in 1:1e6) s <- s + i
      }
    }, silent = TRUE)
  }
  cat(sprintf("\nbusy: a 60-iteration solve, n = 100,000 rows x 100 trees (%d stored entries), median of 5, seconds\n",
              length(Z@i)))
  for (lib in names(libs)) {
    idle <- vapply(threads, function(th) time_solve(libs[[lib]], th), 1)
    hogs <- list(spin(), spin())
    loaded <- tryCatch(vapply(threads, function(th) time_solve(libs[[lib]], th), 1),
                       finally = for (h in hogs) tools::pskill(h$pid))
    parallel::mccollect(hogs, wait = FALSE)
    for (i in seq_along(threads)) {
      cat(sprintf("  %-6s %d thread%s: idle %6.2f s  busy %6.2f s  busy/idle %5.2f\n", lib, threads[i],
                  if (threads[i] > 1) "s" else " ", idle[i], loaded[i], loaded[i] / idle[i]))
    }
  }
  unlink(file)
}
