# Run under mpirun: every rank solves with the kernel of its own trees and saves what it got.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1L]], .libPaths()))
source(args[[2L]])
suppressPackageStartupMessages(library(Rmpi))
rank <- mpi.comm.rank(0L)
size <- mpi.comm.size(0L)
p <- mpi_problem()
trees <- mpi_shard(p$n_tree, rank, size)
first <- mpi_results(p, trees, comm = 0L)
again <- mpi_results(p, trees, comm = 0L)
saveRDS(list(rank = rank, size = size, trees = trees, results = first,
             repeated = identical(first, again)),
        sprintf("%s-%d.rds", args[[3L]], rank))
mpi.barrier(0L)
mpi.finalize()
