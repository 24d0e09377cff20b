# Classed errors and warnings, and the argument checks that several of the package's R functions share.

# Signals an error of class `class` (and "kelpieWeights_error") naming the
# argument at fault. `message` says what is wrong and what to do; the
# condition keeps the argument's name in `arg` for handlers.
abort_arg <- function(arg, message, class = "kelpieWeights_bad_argument", call = NULL) {
  cnd <- structure(
    list(message = paste0("`", arg, "` ", message), call = call, arg = arg),
    class = unique(c(class, "kelpieWeights_bad_argument", "kelpieWeights_error", "error",
                     "condition"))
  )
  stop(cnd)
}

# Signals a warning of class `class` (and "kelpieWeights_warning"), which
# users silence by its class: suppressWarnings(classes = class).
warn_class <- function(class, message) {
  warning(structure(
    list(message = message, call = NULL),
    class = c(class, "kelpieWeights_warning", "warning", "condition")))
}

# A single number, finite, within [lower, upper]; integer = TRUE asks for a
# whole number. Returns it as a double (or integer).
check_number <- function(x, arg, lower = -Inf, upper = Inf, integer = FALSE) {
  what <- if (integer) "a whole number" else "a number"
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) || length(x) != 1L || is.na(x) ||
      !is.finite(x)) {
    abort_arg(arg, sprintf("must be %s, finite and not NA, not %s.", what, describe(x)))
  }
  if (integer && x != trunc(x)) abort_arg(arg, sprintf("must be %s, not %s.", what, format(x)))
  if (x < lower || x > upper) {
    range <- if (is.finite(upper)) sprintf("between %s and %s", format(lower), format(upper))
             else sprintf(">= %s", format(lower))
    abort_arg(arg, sprintf("must be %s, not %s.", range, format(x)))
  }
  if (integer) as.integer(x) else as.double(x)
}

# A single TRUE or FALSE.
check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(arg, sprintf("must be TRUE or FALSE, not %s.", describe(x)))
  }
  x
}

# The `threads` argument of a user function, checked. The native routines
# refuse more threads than codes$max_threads (and fewer than 1), so the R
# side refuses them first, with the argument's or the setting's name.
check_threads <- function(threads) {
  max_threads <- codes$max_threads
  if (is.logical(threads) && length(threads) == 1L && !is.na(threads)) {
    abort_arg("threads", sprintf("must be a whole number of threads from 1 to %d, not %s: TRUE and FALSE are not counts.",
                                 max_threads, format(threads)))
  }
  check_number(threads, "threads", lower = 1, upper = max_threads, integer = TRUE)
}

# Shifts of the kernel solve, as both kernel_solve() and kernel_ridge() take
# them: finite, >= 0, each value once. A repeated value is refused rather
# than dropped, since a path solve reports one column per given value and a
# cross-validation table one row.
check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || is.object(lambda) || length(lambda) == 0L) {
    abort_arg("lambda", sprintf("must be a numeric vector of at least one value, not %s.", describe(lambda)))
  }
  if (anyNA(lambda) || !all(is.finite(lambda)) || any(lambda < 0)) {
    bad <- lambda[is.na(lambda) | !is.finite(lambda) | lambda < 0][1L]
    abort_arg("lambda", sprintf("must be finite and >= 0, not %s; a negative or missing lambda has no solution to report.",
                                format(bad)))
  }
  if (anyDuplicated(lambda)) {
    abort_arg("lambda", sprintf("holds %s more than once; give each value once, e.g. unique(lambda).",
                                format(lambda[anyDuplicated(lambda)])))
  }
  as.double(lambda)
}

# Arguments caught by `...` are misspelt or misplaced ones: refuse them
# rather than let them pass unread.
check_dots <- function(...) {
  if (...length()) {
    names <- names(list(...)) %||% rep("", ...length())
    shown <- ifelse(nzchar(names), paste0("`", names, "`"), "an unnamed value")
    abort_arg("...", sprintf("holds %s, which this function does not take: check the spelling of the argument names.",
                             paste(unique(shown), collapse = ", ")),
              class = "kelpieWeights_error_unknown_argument")
  }
}

# An argument given as one of `choices`; the whole vector (the default)
# stands for the first.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    quoted <- paste0("\"", choices, "\"")
    listed <- if (length(quoted) > 1L) {
      paste(paste(quoted[-length(quoted)], collapse = ", "), "or", quoted[[length(quoted)]])
    } else quoted
    abort_arg(arg, sprintf("must be one of %s, not %s.", listed, describe(x)))
  }
  x
}
