# Kernels over a subset of the trees and sums across MPI ranks: the pieces of solves sharded by trees.

# The trees of a shard: distinct whole numbers within 1..n_tree, in the order
# given (the kernel's columns follow it). NULL stands for every tree.
check_trees <- function(trees, n_tree) {
  if (is.null(trees)) return(NULL)
  if (!is.numeric(trees) || is.object(trees) || !is.null(dim(trees)) || length(trees) == 0L ||
      anyNA(trees) || any(trees != trunc(trees)) || any(trees < 1) || any(trees > n_tree) ||
      anyDuplicated(trees)) {
    abort_arg("trees", sprintf(
      "must be distinct tree numbers from 1 to %d (the forest's trees), at least one, not %s.",
      n_tree, if (is.numeric(trees) && length(trees) %in% 1:5) paste(format(trees), collapse = ", ")
              else describe(trees)))
  }
  as.integer(trees)
}

# The forest list cut to the given trees: every per-tree element is subset,
# the rest (variables, levels, source) kept.
forest_trees <- function(lf, trees) {
  for (name in c(setdiff(forest_elements, "_num_trees"), "_subset_splits", packed_elements)) {
    if (!is.null(lf[[name]])) lf[[name]] <- lf[[name]][trees]
  }
  lf[["_num_trees"]] <- length(trees)
  lf
}

# The number of trees whose count the kernel's weighting divides by: the
# whole forest's, also for the kernel of some of its trees.
kernel_total_trees <- function(kernel) {
  total <- kernel$total_trees
  if (is.null(total)) return(as.integer(kernel$n_trees))
  if (!is.numeric(total) || length(total) != 1L || is.na(total) || total < kernel$n_trees) {
    abort_arg("kernel", "was altered (`total_trees`); build it again with forest_kernel().",
              class = c("kelpieWeights_bad_kernel", "kelpieWeights_bad_argument"))
  }
  as.integer(total)
}

# What the forest computes for one row (weights, predictions, quantiles,
# errors, proximities) sums over every tree: it needs the kernel of all trees.
# `what` names what the calling function computes; what works on query rows
# shards by them (`query_rows`) instead of by trees.
check_whole_kernel <- function(kernel, what, query_rows = TRUE, arg = "kernel") {
  total <- kernel_total_trees(kernel)
  if (total != kernel$n_trees) {
    abort_arg(arg, sprintf(paste0(
      "is the kernel of %d of the forest's %d trees; %s need every tree: build the kernel of ",
      "all trees%s."), kernel$n_trees, total, what,
      if (query_rows) " and give each process its own query rows (newdata) instead" else
        " (forest_kernel() without `trees`)"),
      class = "kelpieWeights_error_shard_kernel")
  }
  invisible(kernel)
}

# Forest weights, predictions, quantiles, CDFs and errors, and every
# out-of-bag score, stand for a model that predicts by averaging per tree the
# mean response of the leaf's training rows, as random forests do. Boosted
# trees do not: their leaves hold steps fitted to residuals, and a row left
# out of one tree's sample shaped every tree before it, so it is never out
# of bag. A source declares which it is (tree_leaves(averaging = )); `what`
# names what was asked for.
check_averaging <- function(kernel, what, arg = "kernel") {
  if (!source_averages(kernel$forest)) {
    abort_arg(arg, sprintf(paste0(
      "holds the leaves of a tree model that is not declared to average its trees, so it has ",
      "no %s: those stand for a model that predicts by averaging per tree the mean response ",
      "of the leaf's training rows, which boosted trees do not (and a row left out of a ",
      "boosted tree's sample still shaped the trees before it). Proximities (type = \"all\"), ",
      "embeddings, kernel_ridge(oob = FALSE) and leaf_membership() need no such model. For a ",
      "model that does average its trees (a random forest of another library), build the ",
      "source with tree_leaves(averaging = TRUE)."), what),
      class = "kelpieWeights_error_not_averaging")
  }
  invisible(kernel)
}

# `comm` as an MPI communicator number of package Rmpi, a function that
# sums its argument over the processes (another MPI binding's allreduce), or
# NULL.
check_comm <- function(comm) {
  if (is.null(comm) || is.function(comm)) return(comm)
  if (!is.numeric(comm) || is.object(comm) || length(comm) != 1L || is.na(comm) ||
      comm != trunc(comm) || comm < 0) {
    abort_arg("comm", sprintf(
      "must be NULL, an MPI communicator number of package Rmpi (0, the world communicator, under mpirun), or a function that sums its argument over the processes, not %s.",
      describe(comm)))
  }
  if (!requireNamespace("Rmpi", quietly = TRUE)) {
    abort_arg("comm", paste0("needs package Rmpi for its MPI communicator, and Rmpi is not installed: ",
                             "install it (Debian: r-cran-rmpi) or leave comm NULL."),
              class = "kelpieWeights_error_no_mpi")
  }
  comm <- as.integer(comm)
  size <- tryCatch(rmpi("mpi.comm.size")(comm), error = function(e) 0L)
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1L) {
    abort_arg("comm", sprintf("= %d is not an MPI communicator in use on this process.", comm),
              class = "kelpieWeights_error_no_mpi")
  }
  comm
}

# The sum of `x` (a double vector or matrix, the same shape on every rank)
# over the ranks of `comm`, every element added in rank order 0, 1, ...:
# every rank gets the same bits, and repeated runs the same result. One rank
# gives `x` itself. Collective: every rank must call it. `mpi` finds the
# Rmpi functions by name (tests pass a stand-in).
comm_sum <- function(x, comm, mpi = rmpi) {
  if (is.null(comm)) return(x)
  if (is.function(comm)) {
    out <- comm(x)
    if (!is.numeric(out) || length(out) != length(x)) {
      abort_arg("comm", sprintf("must return the sum of its argument over the processes: %d numbers, not %s.",
                                length(x), describe(out)))
    }
    out <- as.double(out)
    attributes(out) <- attributes(x)
    return(out)
  }
  size <- mpi("mpi.comm.size")(comm)
  if (size == 1L) return(x)
  sum_by_slices(x, comm, size, mpi)
}

# The rows of each of `size` ranks' slices of `n` rows: contiguous, in rank
# order, as even as they come (some empty when there are more ranks than
# rows).
row_slices <- function(n, size) {
  ends <- as.integer((as.double(n) * seq_len(size)) %/% size)
  starts <- c(0L, ends[-size])
  lapply(seq_len(size), function(r) starts[r] + seq_len(ends[r] - starts[r]))
}

# The rank-ordered sum in two steps that move about 2 x 8 bytes per value
# into each rank, whatever the number of ranks (a gather of every rank's
# block moves (P - 1) x 8 bytes per value). Reduce-scatter: each rank owns
# a slice of the rows, receives that slice of every other rank's block (one
# exchange per other rank, rank r + k sending while rank r - k receives, so
# that every exchange has its partner) and adds the slices in rank order.
# All-gather: every rank receives the summed slices. No MPI reduction runs:
# an MPI library's sum order is its own, while these additions are the same
# on every rank and in every run, and are those of adding the ranks' blocks
# one after another.
sum_by_slices <- function(x, comm, size, mpi) {
  tag <- 7031L
  rank <- mpi("mpi.comm.rank")(comm)
  block <- matrix(as.double(x), NROW(x))
  w <- ncol(block)
  slices <- row_slices(nrow(block), size)
  own <- slices[[rank + 1L]]
  pieces <- vector("list", size)
  pieces[[rank + 1L]] <- as.vector(block[own, , drop = FALSE])
  for (k in seq_len(size - 1L)) {
    dest <- (rank + k) %% size
    from <- (rank - k) %% size
    send <- as.vector(block[slices[[dest + 1L]], , drop = FALSE])
    room <- double(length(own) * w)
    pieces[[from + 1L]] <- if (length(send) && length(room)) {
      mpi("mpi.sendrecv")(send, 2L, dest, tag, room, 2L, from, tag, comm = comm)
    } else if (length(send)) {
      mpi("mpi.send")(send, 2L, dest, tag, comm = comm)
      room
    } else if (length(room)) {
      mpi("mpi.recv")(room, 2L, from, tag, comm = comm)
    } else {
      room
    }
  }
  total <- pieces[[1L]]
  for (r in seq_len(size - 1L)) total <- total + pieces[[r + 1L]]
  counts <- lengths(slices) * w
  all <- mpi("mpi.allgatherv")(total, 2L, double(sum(counts)), counts, comm = comm)
  out <- matrix(0, nrow(block), w)
  ends <- cumsum(counts)
  for (r in which(counts > 0L)) out[slices[[r]], ] <- all[ends[r] - counts[r] + seq_len(counts[r])]
  out <- as.vector(out)
  attributes(out) <- attributes(x)
  out
}

# The reduce hook of the solver: NULL, or the sum over the ranks of comm.
comm_reduce <- function(comm) {
  if (is.null(comm)) return(NULL)
  force(comm)
  function(local) comm_sum(local, comm)
}

# Refuses shards that do not line up across the ranks: a different number of
# rows, or different replicated values (b, lambda, tol), which would send the
# ranks' iterations apart. Every rank sees the same gathered values, so all
# refuse together.
check_shards <- function(comm, n, arg, replicated) {
  if (is.null(comm) || is.function(comm)) return(invisible())
  size <- rmpi("mpi.comm.size")(comm)
  if (size == 1L) return(invisible())
  rows <- rmpi("mpi.allgather")(as.integer(n), 1L, integer(size), comm = comm)
  if (length(unique(rows)) > 1L) {
    abort_arg(arg, sprintf(paste0(
      "has %s rows on ranks %s of comm %d: every rank's shard needs the same rows, ",
      "the rows of the whole data."), paste(rows, collapse = ", "),
      paste(seq_len(size) - 1L, collapse = ", "), comm), class = "kelpieWeights_error_shards")
  }
  for (name in names(replicated)) {
    v <- as.double(replicated[[name]])
    sig <- c(length(v), sum(v), sum(v * seq_along(v)))
    all <- matrix(rmpi("mpi.allgather")(sig, 2L, double(3L * size), comm = comm), 3L)
    if (any(all != all[, 1L])) {
      abort_arg(name, sprintf("differs across the ranks of comm %d; every rank must pass the same %s.",
                              comm, name), class = "kelpieWeights_error_shards")
    }
  }
  invisible()
}

# Tree numbers for print(): runs of consecutive numbers as ranges.
format_trees <- function(trees) {
  breaks <- c(0L, which(diff(trees) != 1L), length(trees))
  runs <- vapply(seq_len(length(breaks) - 1L), function(k) {
    a <- trees[breaks[k] + 1L]
    b <- trees[breaks[k + 1L]]
    if (a == b) as.character(a) else sprintf("%d-%d", a, b)
  }, character(1))
  if (length(runs) > 4L) runs <- c(runs[1:4], "...")
  paste(runs, collapse = ", ")
}

# A function of package Rmpi. Loading Rmpi starts MPI in the process, so
# the package never names it with `::`, which R CMD check resolves by
# loading every package so named, leaving MPI's session files behind.
rmpi <- function(name) getExportedValue("Rmpi", name)
