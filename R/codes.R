# The codes, limits and switch defaults the package shares with its native code, read from it when the package loads.

# The native library's table (codes_cpp in src/init.cpp), so that no code or
# limit is written in both languages: `weighting`, `proximity`, `query` and
# `se_method` name each code of the native enums (codes$weighting[["mean"]]);
# `max_threads` is the largest thread count, `byte_count_max` the largest
# in-bag count kept in a byte, `packed_record_bytes` the size of a packed
# tree's node record; `order_rows_from` and `ladder_rows_from` are the
# defaults of the switches (see `switches`).
codes <- new.env(parent = emptyenv())

# The switches of the native code that choose how it computes, not what:
# the row count from which kernel_solve() runs the rows in an order of its
# own (which changes the last bits of its solutions), and the share of a
# tree's rows from which a leaf summary builds its ladders row by row (the
# same bits either way). The R functions pass them to the routines; tests and
# benchmarks set others through with_switches().
switches <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  list2env(.Call(`_kelpieWeights_codes_cpp`), envir = codes)
  list2env(mget(c("order_rows_from", "ladder_rows_from"), envir = codes), envir = switches)
  invisible()
}

# Evaluates `expr` with the switches in the named list `values` set (NA
# for a switch's default), and restores them after.
with_switches <- function(values, expr) {
  stopifnot(is.list(values), all(names(values) %in% ls(switches)))
  old <- mget(names(values), envir = switches)
  on.exit(list2env(old, envir = switches))
  for (name in names(values)) {
    switches[[name]] <- if (is.na(values[[name]])) codes[[name]] else values[[name]]
  }
  expr
}
