# The problem that the MPI test solves, shared by the test and its script under mpirun, and the runner of that script.

# A fixed regression problem: training rows, new rows, a ranger forest,
# a two-column right-hand side and fixed folds. Every rank builds the same.
mpi_problem <- function(n = 400L, n_new = 30L, n_tree = 24L) {
  set.seed(42)
  X <- data.frame(x1 = runif(n + n_new), x2 = runif(n + n_new), x3 = rnorm(n + n_new))
  y <- sin(6 * X$x1) + X$x2^2 + 0.3 * X$x3 + rnorm(n + n_new, sd = 0.2)
  train <- seq_len(n)
  fit <- ranger::ranger(x = X[train, ], y = y[train], num.trees = n_tree, num.threads = 1L,
                        seed = 7L, min.node.size = 3L)
  list(fit = fit, X = X[train, ], y = y[train], Xnew = X[-train, ],
       B = cbind(y[train], cos(seq_len(n))), lambda = c(0.05, 0.4, 2), folds = rep_len(1:4, n),
       n_tree = n_tree)
}

# The trees of rank r of `size` ranks: contiguous, as even as they come.
mpi_shard <- function(n_tree, rank, size) {
  which(((seq_len(n_tree) - 1L) * size) %/% n_tree == rank)
}

# The results of the shard solves that the test compares: a block path, one
# vector, and a kernel ridge fit with its predictions. With comm NULL and
# every tree, the single-process reference.
mpi_results <- function(p, trees = NULL, comm = NULL) {
  k <- kelpieWeights::forest_kernel(p$fit, p$X, trees = trees, threads = 1L)
  path <- kelpieWeights::kernel_solve(k$Z, p$B, lambda = p$lambda, threads = 1L, comm = comm)
  one <- kelpieWeights::kernel_solve(k$Z, p$y, lambda = 0.3, threads = 2L, comm = comm)
  # the grids may end at the best value; the choice is compared, not judged
  ridge <- function(...) {
    suppressWarnings(kelpieWeights::kernel_ridge(k, p$y, folds = p$folds, threads = 1L,
                                                 comm = comm, ...),
                     classes = "kelpieWeights_warning_lambda_edge")
  }
  fit <- ridge(lambda = p$lambda)
  list(path = path, one = one, s = fit$s, fitted = fitted(fit), cv = fit$cv$mse,
       default_lambda = ridge()$lambda,
       predict = predict(fit, p$Xnew, threads = 1L))
}

# Why the MPI test cannot run here, or "" when it can.
mpi_unavailable <- function() {
  if (!nzchar(Sys.which("mpirun"))) return("mpirun is not installed (Debian: openmpi-bin)")
  # Loading Rmpi here would start MPI in this process, whose environment the
  # ranks of mpirun would then inherit: its presence is enough.
  if (!nzchar(system.file(package = "Rmpi"))) return("Rmpi is not installed (Debian: r-cran-rmpi)")
  if (!requireNamespace("ranger", quietly = TRUE)) return("ranger is not installed")
  ""
}

# Runs tests/testthat/mpi/solve.R on `np` ranks against the installed
# package; returns every rank's results (rank order), or stops with the
# ranks' output.
run_mpi_script <- function(np) {
  lib <- dirname(system.file(package = "kelpieWeights"))
  out <- tempfile("mpi-")
  on.exit(unlink(Sys.glob(paste0(out, "*"))), add = TRUE)
  # OpenMPI refuses root without these; CI runs as root
  env <- c("OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
           "OMPI_MCA_btl_vader_single_copy_mechanism=none", "OMP_NUM_THREADS=1")
  args <- c("--oversubscribe", "-np", np, file.path(R.home("bin"), "Rscript"), "--vanilla",
            normalizePath(file.path("mpi", "solve.R")), lib, normalizePath("helper-mpi.R"), out)
  log <- suppressWarnings(system2("mpirun", args, env = env, stdout = TRUE, stderr = TRUE))
  files <- paste0(out, "-", seq_len(np) - 1L, ".rds")
  if (!all(file.exists(files))) {
    stop("mpirun -np ", np, " gave no results:\n", paste(utils::tail(log, 30), collapse = "\n"))
  }
  lapply(files, readRDS)
}
