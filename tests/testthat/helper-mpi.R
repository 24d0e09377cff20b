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
  # the grids may end at the best value, and folds of a kernel without
  # in-bag counts are not honest; the choice is compared, not judged
  ridge <- function(...) {
    suppressWarnings(kelpieWeights::kernel_ridge(k, p$y, folds = p$folds, threads = 1L,
                                                 comm = comm, ...),
                     classes = c("kelpieWeights_warning_lambda_edge",
                                 "kelpieWeights_warning_dishonest_cv"))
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

# An in-process stand-in for the Rmpi calls of the rank-ordered sum, for
# `size` ranks: mpi_ranks(size, f) runs f(mpi, rank) for every rank, where
# mpi(name) gives that rank's stand-in of Rmpi's function `name`, and returns
# the ranks' values and the bytes each rank received. The ranks run one after
# another, again and again from the start: a rank that reaches a receive
# whose message was not sent yet (or a collective that not every rank has
# reached, or a blocking send whose receive is not posted, as for a large
# message) stops there, and runs again in the next pass, when the other
# ranks have gone further. Runs are deterministic, so a rerun replays the
# same calls. A pass in which no rank gets further is a deadlock, and an
# error. Messages between two ranks match in the order sent, as in MPI.
mpi_ranks <- function(size, f) {
  world <- new.env()
  world$mail <- list()      # "from>to#k": the k-th message from rank `from` to rank `to`
  world$posted <- list()    # "from>to#k": that message's receive was posted
  world$coll <- list()      # collective call c: every rank's contribution
  blocked <- function() stop(structure(class = c("fake_mpi_blocked", "condition"), list(message = "", call = NULL)))
  rank_mpi <- function(rank) {
    sent <- integer(size)
    got <- integer(size)
    calls <- 0L
    bytes <- 0
    key <- function(from, to, k) sprintf("%d>%d#%d", from, to, k)
    send <- function(x, type, dest, tag, comm = 1L) {
      stopifnot(type == 2L, is.double(x), dest != rank, dest >= 0L, dest < size)
      sent[dest + 1L] <<- sent[dest + 1L] + 1L
      world$mail[[key(rank, dest, sent[dest + 1L])]] <- x
      invisible(NULL)
    }
    recv <- function(x, type, source, tag, comm = 1L, status = 0L) {
      stopifnot(type == 2L, source != rank, source >= 0L, source < size)
      k <- key(source, rank, got[source + 1L] + 1L)
      world$posted[[k]] <- TRUE
      msg <- world$mail[[k]]
      if (is.null(msg)) blocked()
      if (length(msg) != length(x)) stop("a message of ", length(msg), " values into room for ", length(x))
      got[source + 1L] <<- got[source + 1L] + 1L
      bytes <<- bytes + 8 * length(msg)
      msg
    }
    fns <- list(
      mpi.comm.size = function(comm = 1L) size,
      mpi.comm.rank = function(comm = 1L) rank,
      # a blocking send of a large message waits for its receive
      mpi.send = function(x, type, dest, tag, comm = 1L) {
        k <- key(rank, dest, sent[dest + 1L] + 1L)
        send(x, type, dest, tag, comm)
        if (is.null(world$posted[[k]])) blocked()
        invisible(NULL)
      },
      mpi.recv = recv,
      mpi.sendrecv = function(senddata, sendtype, dest, sendtag, recvdata, recvtype, source, recvtag,
                              comm = 1L, status = 0L) {
        send(senddata, sendtype, dest, sendtag, comm)
        recv(recvdata, recvtype, source, recvtag, comm)
      },
      mpi.allgatherv = function(x, type, rdata, rcounts, comm = 1L) {
        stopifnot(type == 2L, length(rcounts) == size, length(rdata) == sum(rcounts))
        if (length(x) != rcounts[rank + 1L]) stop("rank ", rank, " gives ", length(x), " values, rcounts says ", rcounts[rank + 1L])
        calls <<- calls + 1L
        if (length(world$coll) < calls) world$coll[[calls]] <- vector("list", size)
        world$coll[[calls]][rank + 1L] <- list(x)
        parts <- world$coll[[calls]]
        if (any(vapply(parts, is.null, TRUE))) blocked()
        if (!identical(lengths(parts), as.integer(rcounts))) stop("rcounts differ from the contributions")
        bytes <<- bytes + 8 * (sum(rcounts) - rcounts[rank + 1L])
        unlist(parts)
      })
    list(mpi = function(name) {
      fn <- fns[[name]]
      if (is.null(fn)) stop("the stand-in has no ", name)
      fn
    }, bytes = function() bytes)
  }
  values <- vector("list", size)
  bytes <- numeric(size)
  done <- logical(size)
  state <- function() c(length(world$mail), length(world$posted), sum(lengths(world$coll) > 0), sum(done),
                        sum(vapply(world$coll, function(p) sum(!vapply(p, is.null, TRUE)), 1)))
  repeat {
    before <- state()
    for (r in which(!done)) {
      m <- rank_mpi(r - 1L)
      ok <- tryCatch({
        values[r] <- list(f(m$mpi, r - 1L))
        TRUE
      }, fake_mpi_blocked = function(e) FALSE)
      if (ok) {
        done[r] <- TRUE
        bytes[r] <- m$bytes()
      }
    }
    if (all(done)) break
    if (identical(state(), before)) stop("deadlock: ranks ", paste(which(!done) - 1L, collapse = ", "), " wait")
  }
  list(values = values, bytes = bytes)
}
