# Long calls end soon after an interrupt, with R's interrupt condition, their memory freed and no thread left running.

test_that("an interrupt ends a long call within a second and frees its memory", {
  # it forks, sends signals and holds about half a gigabyte: not under R CMD check
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"),
          "R CMD check")
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status to read the RSS from")
  for (stem in names(long_calls)) {
    res <- run_interrupt_trial(long_calls[[stem]])
    expect(!is.null(res), paste(stem, ": the child gave no answer"))
    if (is.null(res)) next
    expect(!inherits(res, "try-error") && is.list(res), paste(stem, ": the child failed"))
    n_calls <- length(long_calls[[stem]]$delay)
    expect_identical(res$outcome, rep("interrupted", n_calls), label = stem)
    for (k in seq_len(n_calls)) {
      expect_lt(as.numeric(difftime(res$ended[[k]], res$sent[[k]], units = "secs")), 1)
    }
    # R's heap is back where it was before the first call; the process's
    # memory after the last call is where the call before left it (not under
    # AddressSanitizer, whose allocator keeps freed memory in quarantine)
    last <- res$memory[[n_calls + 1L]]
    expect_lt(last[["r_heap"]] - res$memory[[1]][["r_heap"]], 2^20)
    if (!identical(Sys.getenv("KELPIE_SANITIZE"), "true")) {
      expect_lt(last[["rss"]] - res$memory[[n_calls]][["rss"]], 4 * 2^20)
    }
    expect_lt(res$idle_cpu, 0.2)
    if (long_calls[[stem]]$progress) {
      expect_match(paste(res$messages, collapse = "\n"), paste0(stem, ": +[0-9]+% done"))
    }
  }
})
