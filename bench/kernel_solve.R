# Times kernel_solve() per iteration against a two-pass RcppEigen solve, and a full solve against sparse Cholesky.
# Run with `make bench` (or R_LIBS=_build/lib Rscript bench/kernel_solve.R); the big forest takes minutes to train.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Matrix))

source(file.path("bench", "two_pass_cg.R"))

bench_Z <- function(size) {
  b <- bench_forest(size)
  list(Z = leaf_membership(bench_leaves(b)), y = b$y - mean(b$y))
}

elapsed <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]

bench_header("kernel_solve(): one iteration against a two-pass RcppEigen solve; a whole solve against sparse Cholesky")

# One iteration is the difference between a solve of 1 + k iterations and one
# of 1, so the set-up (checks, allocation) is not counted. The two solvers
# alternate within each repetition to share the machine's noise.
for (size in list(c(name = "small", k = 10, reps = 7), c(name = "large", k = 4, reps = 5))) {
  n <- bench_sizes[[size[["name"]]]]$n
  n_tree <- bench_sizes[[size[["name"]]]]$trees
  k <- as.integer(size[["k"]])
  reps <- as.integer(size[["reps"]])
  setup <- elapsed(fz <- bench_Z(size[["name"]]))
  Z <- fz$Z
  b <- fz$y
  nnz <- length(Z@i)
  one_pass <- two_pass <- matrix(NA_real_, reps, 2)
  for (rep in seq_len(reps)) {
    for (col in 1:2) {
      iters <- if (col == 1) 1L else 1L + k
      one_pass[rep, col] <- elapsed(s1 <- suppressWarnings(kernel_solve(Z, b, lambda = 1, tol = 0, max_iter = iters, threads = 1)))
      two_pass[rep, col] <- elapsed(s2 <- two_pass_cg(Z, b, 0, iters, 1))
    }
  }
  stopifnot(attr(s1, "iters") == 1 + k, attr(s2, "iters") == 1 + k)
  per_iter <- function(tm) median(tm[, 2] - tm[, 1]) / k
  t1 <- per_iter(one_pass)
  t2 <- per_iter(two_pass)
  cat(sprintf(paste0("n = %d rows, %d trees, %d leaves, %d stored entries (set-up %.0f s)\n",
                     "  kernel_solve(): %8.2f ms/iteration  %.2f ns/entry\n",
                     "  Eigen two-pass: %8.2f ms/iteration  %.2f ns/entry\n",
                     "  ratio kernel_solve()/two-pass: %.2f   max rel. difference of the solutions: %.1e\n"),
              n, n_tree, ncol(Z), nnz, setup, t1 * 1e3, t1 / nnz * 1e9,
              t2 * 1e3, t2 / nnz * 1e9, t1 / t2,
              max(abs(s1 - s2)) / max(abs(s2))))
  rm(Z, fz, b, s1, s2)
  invisible(gc())
}

# A whole solve at a size where a direct method is feasible: Cholesky of the
# formed kernel first, then conjugate gradients stopped at the residual that
# Cholesky reached.
fz <- bench_Z("direct")
Z <- fz$Z
b <- fz$y
lambda <- 1
residual <- function(s) sqrt(sum((b - as.vector(Z %*% crossprod(Z, s)) - lambda * s)^2))
chol_solve <- function() {
  A <- tcrossprod(Z) + lambda * Diagonal(nrow(Z))
  as.vector(solve(Cholesky(A), b))
}
reps <- 3
t_chol <- t_cg <- numeric(reps)
for (rep in seq_len(reps)) {
  t_chol[rep] <- elapsed(s_chol <- chol_solve())
  target <- residual(s_chol)
  t_cg[rep] <- elapsed(s_cg <- kernel_solve(Z, b, lambda = lambda, tol = target, max_iter = 10000L, threads = 1))
}
cat(sprintf(paste0("n = 5000 rows, 200 trees, %d stored entries, lambda = %g\n",
                   "  Cholesky of Z Z' + lambda I: %8.1f ms  residual %.2e\n",
                   "  conjugate gradients       : %8.1f ms  residual %.2e  (%d iterations)\n",
                   "  ratio CG/Cholesky: %.3f\n"),
            length(Z@i), lambda, median(t_chol) * 1e3, target, median(t_cg) * 1e3,
            residual(s_cg), attr(s_cg, "iters"), median(t_cg) / median(t_chol)))
