# Runs the test suite against the installed package and prints "N passed, N failed".
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1L]] else .libPaths()[1L]
.libPaths(c(lib, .libPaths()))
library(testthat)
res <- testthat::test_dir("tests/testthat", package = "kelpieWeights",
                          load_package = "installed", stop_on_failure = FALSE,
                          stop_on_warning = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
kinds <- unlist(lapply(res, function(test) {
  vapply(test$results, function(e) class(e)[1L], character(1))
}))
passed <- sum(kinds == "expectation_success")
failed <- sum(kinds %in% c("expectation_failure", "expectation_error"))
skipped <- sum(kinds == "expectation_skip")
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
