# The number of threads the package's functions use by default, by R's conventions.

#' Number of threads used by default
#'
#' Every function of the package that can use several threads takes a
#' `threads` argument. Its default comes, in this order, from the
#' environment variable `R_KELPIEWEIGHTS_NUM_THREADS`, the option
#' `kelpieWeights.num.threads`, and otherwise 2 (the limit CRAN sets for
#' examples and tests). Results do not depend on the number of threads.
#'
#' A thread count is a whole number from 1 to 1024. An environment variable
#' or option that holds anything else is an error (of class
#' `kelpieWeights_error_setting`) that names it, raised by every call that
#' takes its default: set it to such a count, or unset it.
#'
#' @return A whole number from 1 to 1024.
#' @examples
#' default_threads()
#' old <- options(kelpieWeights.num.threads = 1)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() {
  env <- Sys.getenv("R_KELPIEWEIGHTS_NUM_THREADS")
  if (nzchar(env)) {
    return(threads_setting(
      suppressWarnings(as.numeric(env)), "R_KELPIEWEIGHTS_NUM_THREADS", sprintf("\"%s\"", env),
      "set the environment variable to such a count, or unset it (Sys.unsetenv(\"R_KELPIEWEIGHTS_NUM_THREADS\")) to fall back on the option kelpieWeights.num.threads or 2."))
  }
  opt <- getOption("kelpieWeights.num.threads")
  if (!is.null(opt)) {
    n <- if ((is.numeric(opt) || is.logical(opt)) && !is.object(opt) && length(opt) == 1L) opt
         else NA
    shown <- if (is.numeric(opt) && length(opt) == 1L) format(opt) else describe(opt)
    return(threads_setting(
      n, "kelpieWeights.num.threads", shown,
      "set the option to such a count, or to NULL (options(kelpieWeights.num.threads = NULL)) to fall back on 2."))
  }
  2L
}

# A thread count read from a setting rather than an argument. A bad one would
# otherwise fail every call with a message about `threads` that the user never
# passed, so the error names the setting and how to change it.
threads_setting <- function(n, name, shown, fix) {
  if (is.na(n) || !is.finite(n) || n != trunc(n) || n < 1 || n > codes$max_threads) {
    abort_arg(name, sprintf("must be a whole number of threads from 1 to %d, not %s: %s",
                            codes$max_threads, shown, fix), class = "kelpieWeights_error_setting")
  }
  as.integer(n)
}
