# Small general helpers: a default for NULL and the dgCMatrix that native routines' parts make.

`%||%` <- function(a, b) if (is.null(a)) b else a

# A dgCMatrix from parts the native code built sorted and consistent (rows
# sorted within each column, column pointers from 0 to nnz), set directly
# instead of through new()'s validating initializer, which would test all
# that again at the cost of a pass over every entry.
new_dgc <- function(i, p, x, nrow, ncol) {
  Z <- methods::new("dgCMatrix")
  Z@i <- i
  Z@p <- p
  Z@x <- x
  Z@Dim <- c(nrow, ncol)
  Z
}

# A dgCMatrix of the placed rows widened back to all n rows: the rows in
# `unplaced` come back empty.
spread_rows <- function(M, n, unplaced) {
  if (!length(unplaced)) return(M)
  keep <- seq_len(n)[-unplaced]
  M@i <- keep[M@i + 1L] - 1L
  M@Dim[[1L]] <- as.integer(n)
  M
}

# A vector (or the rows of a matrix) over the placed rows, widened to all n
# rows with `fill` at the unplaced ones.
spread_values <- function(v, n, unplaced, fill = NA) {
  if (!length(unplaced)) return(v)
  if (is.matrix(v)) {
    out <- matrix(fill, n, ncol(v), dimnames = list(NULL, colnames(v)))
    storage.mode(out) <- storage.mode(v)
    out[-unplaced, ] <- v
    return(out)
  }
  out <- rep(fill, n)
  storage.mode(out) <- storage.mode(v)
  out[-unplaced] <- v
  out
}

# Row names a user gave the data: a matrix's, or a data frame's unless R
# numbered the rows itself.
data_row_names <- function(X) {
  if (is.data.frame(X)) {
    if (.row_names_info(X) > 0L) rownames(X)
  } else {
    rownames(X)
  }
}
