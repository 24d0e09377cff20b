# Text for messages and printing: values described, counts, names and row numbers.

# A short description of a value for messages: its class and length.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- paste(class(x), collapse = "/")
  if (is.atomic(x) && length(x) == 1L) return(sprintf("%s %s", cls, format(x)))
  sprintf("%s %s of length %d", if (grepl("^[aeiouAEIOU]", cls)) "an" else "a", cls, length(x))
}

# Data that should have rows: its row count when it has dimensions, since
# that is what was wrong with it, else what it is.
describe_rows <- function(X) {
  if (is.null(dim(X))) describe(X) else sprintf("%d rows", NROW(X))
}

# A base matrix by its type ("a character matrix"), anything else as describe().
describe_matrix <- function(x) {
  if (is.matrix(x) && !is.object(x)) return(sprintf("a %s matrix", typeof(x)))
  describe(x)
}

# A data frame column by its kind, for "column 'a' must hold numbers, not ...".
describe_column <- function(col) {
  if (!is.null(dim(col))) return("a matrix column")
  if (is.data.frame(col)) return("a data frame column")
  if (is.list(col)) return("a list column")
  if (is.factor(col)) return("a factor")
  if (is.object(col)) return(sprintf("of class %s", paste(class(col), collapse = "/")))
  sprintf("of type %s", typeof(col))
}

# "an object of class \"lm\"", "NULL", ... for messages.
class_text <- function(x) {
  if (is.null(x)) return("NULL")
  sprintf("an object of class %s", paste0("\"", class(x), "\"", collapse = "/"))
}

# A count with thousands separators and never in scientific notation.
fmt_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# Names quoted for messages, a long list cut short.
quote_names <- function(x, max = 8L) {
  q <- paste0("'", x, "'")
  if (length(q) > max) q <- c(q[seq_len(max)], sprintf("and %d more", length(q) - max))
  paste(q, collapse = ", ")
}

# Row numbers for messages, a long list cut short.
row_text <- function(rows, max = 6L) {
  if (length(rows) > max) {
    return(paste0(paste(rows[seq_len(max)], collapse = ", "), sprintf(" and %d more", length(rows) - max)))
  }
  paste(rows, collapse = ", ")
}
