# The floor of a block solve's cost: the bare product for a block of 8 against eight one-vector products, by instruction set.
#
# Run with
#   Rscript bench/block_floor.R
# It compiles bench/block_floor.cpp twice, with R's flags and with AVX2 as
# well, and times the bare row-layout product (no chunks, sub-blocks or
# threads) on random leaves of the bench sizes. bench/kernel_path.R's block
# ratio (a whole block solve against eight one-vector solves, iterations
# being equal) cannot go much below this product's ratio: the block adds 8
# values per entry where one vector adds 1.
suppressPackageStartupMessages(library(Rcpp))
sizes <- list(small = c(n = 20000, trees = 200, leaves = 6736),
              large = c(n = 100000, trees = 100, leaves = 33694))  # 100 of the 500 trees
for (flags in c("", "-mavx2")) {
  Sys.setenv(PKG_CXXFLAGS = flags)
  sourceCpp(file.path("bench", "block_floor.cpp"), rebuild = TRUE, cacheDir = tempfile())
  for (size in names(sizes)) {
    s <- sizes[[size]]
    set.seed(1)
    r <- block_floor(s[["n"]], s[["trees"]], s[["leaves"]], if (size == "small") 7L else 3L)
    cat(sprintf("%-5s %-13s one vector %.4f s, block of 8 %.4f s: ratio %.2f\n", size,
                if (nzchar(flags)) flags else "R's flags", r[["one"]], r[["block8"]], r[["ratio"]]))
  }
}
