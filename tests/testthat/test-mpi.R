# Solves sharded by trees over MPI ranks under mpirun, against the single process.

test_that("1 and 2 ranks give the single-process solve, fit and predictions, and repeat bit for bit", {
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "MPI runs are left out of R CMD check")
  why <- mpi_unavailable()
  skip_if(nzchar(why), paste("MPI test skipped:", why, "- `make test` installs it where it can"))
  p <- mpi_problem()
  ref <- mpi_results(p)
  rel <- function(a, b) max(abs(unclass(a) - unclass(b))) / max(abs(unclass(b)))
  for (np in 1:2) {
    ranks <- run_mpi_script(np)
    expect_identical(vapply(ranks, `[[`, 1, "rank"), seq_len(np) - 1)
    # the ranks' shards partition the trees
    expect_identical(sort(unlist(lapply(ranks, `[[`, "trees"))), seq_len(p$n_tree))
    for (r in ranks) {
      expect_true(r$repeated, label = sprintf("a repeated run on rank %d of %d", r$rank, np))
      expect_identical(r$results, ranks[[1]]$results, label = sprintf("rank %d of %d", r$rank, np))
    }
    got <- ranks[[1]]$results
    if (np == 1L) {
      expect_identical(got, ref)
      next
    }
    for (what in c("path", "one", "s", "fitted", "cv", "default_lambda", "predict")) {
      expect_lt(rel(got[[what]], ref[[what]]), 1e-12, label = sprintf("%s on %d ranks", what, np))
    }
    for (what in c("path", "one")) {
      expect_lte(max(abs(attr(got[[what]], "iters") - attr(ref[[what]], "iters"))), 1L)
      expect_true(all(attr(got[[what]], "converged")))
    }
  }
})
