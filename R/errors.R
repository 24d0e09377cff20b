# Classed errors and argument checks shared by the package's R functions.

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

# A short description of a value for messages: its class and length.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- paste(class(x), collapse = "/")
  if (is.atomic(x) && length(x) == 1L) return(sprintf("%s %s", cls, format(x)))
  sprintf("%s %s of length %d", if (grepl("^[aeiouAEIOU]", cls)) "an" else "a", cls, length(x))
}

# A single TRUE or FALSE.
check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(arg, sprintf("must be TRUE or FALSE, not %s.", describe(x)))
  }
  x
}
