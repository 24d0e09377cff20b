# The number of threads the package's functions use by default, by R's conventions.

#' Number of threads used by default
#'
#' Every function of the package that can use several threads takes a
#' `threads` argument. Its default comes, in this order, from the
#' environment variable `R_KELPIEWEIGHTS_NUM_THREADS`, the option
#' `kelpieWeights.num.threads`, and otherwise 2 (the limit CRAN sets for
#' examples and tests). Results do not depend on the number of threads.
#'
#' @return A whole number, at least 1.
#' @examples
#' default_threads()
#' old <- options(kelpieWeights.num.threads = 1)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() {
  env <- Sys.getenv("R_KELPIEWEIGHTS_NUM_THREADS")
  if (nzchar(env)) {
    n <- suppressWarnings(as.numeric(env))
    if (length(n) != 1L || is.na(n) || n < 1 || n != trunc(n)) {
      abort_arg("R_KELPIEWEIGHTS_NUM_THREADS",
                sprintf("must be a whole number >= 1, not \"%s\"; unset it or set it to a count of threads.", env))
    }
    return(as.integer(n))
  }
  opt <- getOption("kelpieWeights.num.threads")
  if (!is.null(opt)) return(check_number(opt, "kelpieWeights.num.threads", lower = 1, integer = TRUE))
  2L
}

# The `threads` argument of a user function, checked.
check_threads <- function(threads) {
  check_number(threads, "threads", lower = 1, upper = 1024, integer = TRUE)
}
