# Generators of membership matrices and a plain-R conjugate-gradient oracle for the kernel solve tests.

# A sparse matrix from 1-based triplets with explicit dimensions.
dgc <- function(n, m, i = integer(), j = integer(), x = rep(1, length(i))) {
  methods::as(Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(n, m)), "CsparseMatrix")
}

# Conjugate gradients with Z'd and Z t as two separate passes over the stored
# entries, every sum accumulated left to right in double precision (R's sum()
# accumulates in extended precision, so it is not used).
cg_two_pass <- function(Z, b, tol, max_iter, lambda) {
  dot <- function(u, v) {
    acc <- 0
    for (a in seq_along(u)) acc <- acc + u[a] * v[a]
    acc
  }
  rows <- Z@i + 1L
  gram <- function(d) {
    t <- numeric(ncol(Z))
    for (j in seq_len(ncol(Z))) {
      for (e in seq_len(Z@p[j + 1L] - Z@p[j]) + Z@p[j]) t[j] <- t[j] + Z@x[e] * d[rows[e]]
    }
    q <- numeric(nrow(Z))
    for (j in seq_len(ncol(Z))) {
      for (e in seq_len(Z@p[j + 1L] - Z@p[j]) + Z@p[j]) q[rows[e]] <- q[rows[e]] + Z@x[e] * t[j]
    }
    if (lambda != 0) q <- q + lambda * d
    q
  }
  s <- numeric(length(b))
  r <- d <- b
  rho <- dot(r, r)
  k <- 0L
  while (k < max_iter) {
    k <- k + 1L
    q <- gram(d)
    kappa <- dot(d, q)
    if (!is.na(kappa) && kappa <= 0) break
    alpha <- rho / kappa
    s <- s + alpha * d
    r <- r - alpha * q
    rho_next <- dot(r, r)
    if (isTRUE(sqrt(rho_next) < tol)) break
    d <- r + (rho_next / rho) * d
    rho <- rho_next
  }
  structure(s, iters = k)
}
