# Times global_leaves() and leaf_membership() against the plain-R idiom on ranger forests' leaf matrices.
#
# Run with `make bench` or, after `make install`,
#   R_LIBS=_build/lib Rscript bench/leaf_index.R [small|large]... [--threads=1,2]
# (or KELPIE_BENCH_THREADS=1,2,4). Medians of several runs in one process;
# ratios are R idiom time / package time, speed-ups the package's time with
# 1 thread over its time with the given count.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Matrix))

# What a user would write: first-appearance numbers per column with offsets,
# then Matrix's triplet constructor.
idiom_global <- function(leaves) {
  out <- leaves
  offset <- 0L
  for (t in seq_len(ncol(leaves))) {
    col <- leaves[, t]
    u <- unique(col)
    out[, t] <- match(col, u) + offset
    offset <- offset + length(u)
  }
  out
}
idiom_membership <- function(leaves) {
  g <- idiom_global(leaves)
  Matrix::sparseMatrix(i = rep(seq_len(nrow(leaves)), ncol(leaves)), j = as.vector(g), x = 1)
}

# Resident-set size in MB; writing 5 to clear_refs resets the peak (VmHWM), so
# the peak after a call, less the size before it, is what the call added,
# native working memory included.
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
peak_mb <- function(f) {
  gc()
  before <- status_mb("VmRSS")
  reset <- tryCatch({ cat("5\n", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  res <- f()
  peak <- status_mb("VmHWM")
  rm(res)
  gc()
  if (reset) peak - before else NA_real_
}

run_size <- function(name, runs) {
  t_train <- system.time(b <- bench_forest(name))[["elapsed"]]
  n <- b$size$n
  n_tree <- b$size$trees
  leaves <- bench_leaves(b)
  rm(b)
  gc()

  Z <- leaf_membership(leaves)
  stopifnot(identical(global_leaves(leaves), idiom_global(leaves)),
            identical(Z, as(idiom_membership(leaves), "CsparseMatrix")))
  cat(sprintf("\n== %s: %d rows x %d trees (forest trained or loaded in %.0f s); L = %d leaves, nnz = %.0f; Z holds %.0f MB\n",
              name, n, n_tree, t_train, ncol(Z), length(Z@x), as.numeric(object.size(Z)) / 2^20))
  rm(Z)

  jobs <- list(
    "global numbers" = list(pkg = function(th) global_leaves(leaves, threads = th, progress = FALSE),
                            idiom = function() idiom_global(leaves)),
    "Z (dgCMatrix)" = list(pkg = function(th) leaf_membership(leaves, threads = th, progress = FALSE),
                           idiom = function() idiom_membership(leaves))
  )
  cat(sprintf("%-15s %7s %12s %12s %8s %9s %14s %14s\n", "", "threads", "package (s)", "R idiom (s)",
              "ratio", "speed-up", "package peak", "idiom peak"))
  for (job in names(jobs)) {
    f <- jobs[[job]]
    t_idiom <- median_time(f$idiom, runs)
    idiom_peak <- peak_mb(f$idiom)
    want <- f$pkg(1L)
    t_one <- NA_real_
    for (th in threads) {
      stopifnot(identical(f$pkg(th), want))
      t_pkg <- median_time(function() f$pkg(th), runs)
      if (th == 1L) t_one <- t_pkg
      cat(sprintf("%-15s %7d %12.3f %12.3f %7.1fx %8.2fx %11.0f MB %11.0f MB\n", job, th, t_pkg,
                  t_idiom, t_idiom / t_pkg, t_one / t_pkg, peak_mb(function() f$pkg(th)), idiom_peak))
    }
  }
}

runs <- c(small = 7L, large = 3L)
which_sizes <- bench_size_args(names(runs))
threads <- bench_threads()
bench_header(sprintf("leaf indexing: package against the R idiom, medians of %d (small) and %d (large) runs; threads %s",
                     runs[["small"]], runs[["large"]], paste(threads, collapse = ", ")), threads)
for (s in which_sizes) run_size(s, runs[[s]])
