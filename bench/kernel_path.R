# Times kernel_solve()'s block and lambda-path solves against separate one-vector solves, and one iteration by threads.
# Run with R_LIBS=_build/lib Rscript bench/kernel_path.R [small|large] [--threads=1,2]; KELPIE_BENCH_CACHE keeps
# the trained forest between runs. The size may also come from KELPIE_BENCH_SIZE (default "large"), the thread
# counts from KELPIE_BENCH_THREADS.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Matrix))

size <- bench_size_args(Sys.getenv("KELPIE_BENCH_SIZE", "large"))[[1]]
thread_list <- bench_threads()
elapsed <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]
quiet <- function(expr) suppressWarnings(expr)  # tol = 0 runs to max_iter on purpose

# Today's one-vector solver, as kernel_solve() called it before blocks and paths.
one_vector <- function(Z, b, tol, max_iter, lambda) {
  .Call("_kelpieWeights_cg_solve_cpp", Z, b, tol, max_iter, lambda, PACKAGE = "kelpieWeights")
}

bench_header(sprintf("kernel_solve(): block and lambda-path solves, and one iteration by threads (%s size)", size),
             thread_list)
setup <- elapsed({
  fb <- bench_forest(size)
  Z <- leaf_membership(bench_leaves(fb))
})
n <- nrow(Z)
n_tree <- fb$size$trees
cat(sprintf("n = %d rows, %d trees, %d leaves, %d stored entries (set-up %.0f s)\n", n, n_tree, ncol(Z),
            length(Z@i), setup))

# Eight responses: the forest's own and seven other smooth functions of the data.
X <- fb$X
B <- cbind(y = fb$y, sapply(1:7, function(j) sin(3 * X[, j]) * X[, j + 1] + rnorm(n, sd = 0.1)))
B <- sweep(B, 2, colMeans(B))
colnames(B) <- c("y", paste0("f", 1:7))
lambda <- n_tree / 10
tol <- 1e-6 * sqrt(colSums(B^2))

# k = 8 right-hand sides: one block solve against eight one-vector solves to the same tolerance.
reps <- 2
t_block <- t_sep <- numeric(reps)
for (rep in seq_len(reps)) {
  t_block[rep] <- elapsed(block <- kernel_solve(Z, B, lambda = lambda, tol = tol, threads = 1))
  t_sep[rep] <- elapsed(sep <- lapply(1:8, function(c) one_vector(Z, B[, c], tol[c], 1000L, lambda)))
}
same <- all(vapply(1:8, function(c) identical(as.vector(block[, c]), as.vector(sep[[c]])), NA))
cat(sprintf(paste0("block of 8 right-hand sides, lambda = %g, tol = 1e-6 x |b| (1 thread):\n",
                   "  iterations per column: %s\n",
                   "  one block solve: %7.2f s   eight one-vector solves: %7.2f s   ratio %.2f (goal <= 0.35)",
                   "   columns identical to one-vector solves: %s\n"),
            lambda, paste(attr(block, "iters"), collapse = " "), median(t_block), median(t_sep),
            median(t_block) / median(t_sep), same))

# A path of 10 lambdas over three decades against the single solve at the smallest.
path <- n_tree * 10^seq(-2, 1, length.out = 10)
y <- B[, "y"]
ty <- tol[["y"]]
t_path <- t_single <- numeric(reps)
for (rep in seq_len(reps)) {
  t_path[rep] <- elapsed(sp <- kernel_solve(Z, y, lambda = path, tol = ty, threads = 1))
  t_single[rep] <- elapsed(s1 <- kernel_solve(Z, y, lambda = path[1], tol = ty, threads = 1))
}
cat(sprintf(paste0("path of 10 lambdas, %g ... %g (1 thread):\n",
                   "  iterations per lambda: %s\n",
                   "  residual / tol, largest: %.2f\n",
                   "  path: %7.2f s   single solve at the smallest lambda: %7.2f s   ratio %.2f (goal <= 1.5)\n"),
            path[1], path[10], paste(attr(sp, "iters"), collapse = " "), max(attr(sp, "residual") / ty),
            median(t_path), median(t_single), median(t_path) / median(t_single)))

# One iteration: the difference between solves of 1 + k iterations and of 1,
# so the set-up (checks, the row layout, the final residual) is not counted.
source(file.path("bench", "two_pass_cg.R"))
# enough iterations that the timer's 1 ms resolution does not matter
k <- if (length(Z@i) < 2e7) 20L else 4L
reps <- 5
per_iter <- function(tm) median(tm[, 2] - tm[, 1]) / k
times <- list()
for (th in thread_list) times[[as.character(th)]] <- matrix(NA_real_, reps, 2)
eigen <- matrix(NA_real_, reps, 2)
for (rep in seq_len(reps)) {
  for (col in 1:2) {
    iters <- if (col == 1) 1L else 1L + k
    for (th in thread_list) {
      times[[as.character(th)]][rep, col] <- elapsed(quiet(kernel_solve(Z, y, lambda = lambda, tol = 0,
                                                                      max_iter = iters, threads = th)))
    }
    eigen[rep, col] <- elapsed(two_pass_cg(Z, y, 0, iters, lambda))
  }
}
t_eigen <- per_iter(eigen)
t1 <- per_iter(times[[1]])
cat(sprintf("one iteration (median of %d, from solves of 1 and %d iterations):\n", reps, 1 + k))
for (th in thread_list) {
  t <- per_iter(times[[as.character(th)]])
  cat(sprintf("  %d thread(s): %8.2f ms/iteration  %.2f ns/entry  speed-up over %d thread %.2f\n", th, t * 1e3,
              t / length(Z@i) * 1e9, thread_list[1], t1 / t))
}
cat(sprintf("  Eigen two-pass: %8.2f ms/iteration  %.2f ns/entry\n", t_eigen * 1e3, t_eigen / length(Z@i) * 1e9))
cat(sprintf("  ratio %d thread/two-pass: %.2f (goal <= 0.2)\n", thread_list[1], t1 / t_eigen))
