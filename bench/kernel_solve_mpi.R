# Sharded solves over MPI against the single-process solve: time per iteration, reduce time per iteration, memory per rank.
# Run as `Rscript bench/kernel_solve_mpi.R`: it times the single process, then runs itself under
# `mpirun -np 1` and `-np 2`. KELPIE_MPI_N and KELPIE_MPI_TREES set the size (default 100,000 x 500).
rank_mode <- nzchar(Sys.getenv("OMPI_COMM_WORLD_SIZE"))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(dirname(script), "common.R"))

n <- as.integer(Sys.getenv("KELPIE_MPI_N", "100000"))
n_tree <- as.integer(Sys.getenv("KELPIE_MPI_TREES", "500"))
mu <- 1 / 3  # lambda in the mean kernel's units

peak_mb <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", st, value = TRUE))) / 1024
}

if (rank_mode) {
  args <- commandArgs(trailingOnly = TRUE)
  suppressPackageStartupMessages(library(Rmpi))
  rank <- mpi.comm.rank(0L)
  size <- mpi.comm.size(0L)
  forest <- readRDS(args[[1L]])
  d <- simulate_data(n, 10L)
  trees <- which(((seq_len(n_tree) - 1L) * size) %/% n_tree == rank)
  k <- forest_kernel(forest, d$X, trees = trees, threads = 1L)
  forest <- NULL
  gc()
  b <- d$y - mean(d$y)
  mpi.barrier(0L)
  t <- system.time(s <- kernel_solve(k$Z, b, lambda = mu, threads = 1L, comm = 0L))[["elapsed"]]
  # the reduce alone: the same gathers and sums on an n-vector
  reps <- 50L
  mpi.barrier(0L)
  tr <- system.time(for (i in seq_len(reps)) kelpieWeights:::comm_sum(b, 0L))[["elapsed"]] / reps
  out <- list(rank = rank, size = size, trees = length(trees), iters = attr(s, "iters"),
              per_iter = t / attr(s, "iters"), reduce = tr, z_mb = as.numeric(object.size(k$Z)) / 2^20,
              peak_mb = peak_mb(), s = as.vector(s))
  saveRDS(out, sprintf("%s-%d.rds", args[[2L]], rank))
  mpi.barrier(0L)
  mpi.finalize()
  quit(save = "no")
}

cat(sprintf("kernel_solve over MPI: %d rows x %d trees, lambda = %.3f (mean kernel), 1 thread per rank\n",
            n, n_tree, mu))
d <- simulate_data(n, 10L)
t_train <- system.time(rf <- ranger(x = d$X, y = d$y, num.trees = n_tree, num.threads = 2L,
                                    seed = 1L))[["elapsed"]]
forest_file <- tempfile(fileext = ".rds")
saveRDS(as_leaf_forest(rf), forest_file)
cat(sprintf("forest trained in %.0f s\n", t_train))
k <- forest_kernel(rf, d$X, threads = 1L)
rf <- NULL
b <- d$y - mean(d$y)
t1 <- system.time(s1 <- kernel_solve(k$Z, b, lambda = mu, threads = 1L))[["elapsed"]]
cat(sprintf("single process, 1 thread: %d iterations, %.1f ms per iteration, Z %.0f MB, peak %.0f MB\n",
            attr(s1, "iters"), 1000 * t1 / attr(s1, "iters"), as.numeric(object.size(k$Z)) / 2^20, peak_mb()))
t2 <- system.time(s2 <- kernel_solve(k$Z, b, lambda = mu, threads = 2L))[["elapsed"]]
cat(sprintf("single process, 2 threads: %.1f ms per iteration\n", 1000 * t2 / attr(s2, "iters")))
ns_entry <- 1e9 * t1 / attr(s1, "iters") / length(k$Z@x)
cat(sprintf("local work: %.2f ns per stored entry and iteration\n", ns_entry))
k <- NULL
gc()

env <- c("OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", "OMP_NUM_THREADS=1")
for (np in 1:2) {
  out <- tempfile("mpi-bench-")
  log <- system2("mpirun", c("--oversubscribe", "-np", np, file.path(R.home("bin"), "Rscript"),
                             "--vanilla", script, forest_file, out),
                 env = c(env, paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))),
                 stdout = TRUE, stderr = TRUE)
  files <- paste0(out, "-", seq_len(np) - 1L, ".rds")
  if (!all(file.exists(files))) {
    cat(log, sep = "\n")
    stop("mpirun -np ", np, " failed")
  }
  ranks <- lapply(files, readRDS)
  r0 <- ranks[[1L]]
  rel <- max(abs(r0$s - as.vector(s1))) / max(abs(s1))
  cat(sprintf(paste0("mpirun -np %d: %d iterations, %.1f ms per iteration, reduce %.2f ms per ",
                     "iteration; per rank: %s trees, Z %s MB, peak %s MB; relative difference ",
                     "from the single process %.1e\n"),
              np, r0$iters, 1000 * r0$per_iter, 1000 * r0$reduce,
              paste(vapply(ranks, `[[`, 1, "trees"), collapse = "/"),
              paste(sprintf("%.0f", vapply(ranks, `[[`, 1, "z_mb")), collapse = "/"),
              paste(sprintf("%.0f", vapply(ranks, `[[`, 1, "peak_mb")), collapse = "/"), rel))
  unlink(files)
}
unlink(forest_file)
