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
