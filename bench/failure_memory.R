# Memory of the session across 100,000 failing calls of every kind: R's cells and the process RSS must stay flat.
# Run with `make bench` (or R_LIBS=_build/lib Rscript bench/failure_memory.R); takes about ten seconds.
suppressPackageStartupMessages(library(kelpieWeights))
for (f in list.files("tests/testthat", "^helper-.*[.]R$", full.names = TRUE)) source(f)

base <- corpus_base()
warn_forest <- make_forest(list(stump(var = 1L)))
cycle <- make_forest(list(cycle_tree(3L, 1L, "left")))
unnamed <- unname(base$forest)
inf_count <- modifyList(base$forest, list(`_num_trees` = Inf))
# Each kind of failure that the routines can meet. The warning paths muffle
# their own warnings (and then return a value): a handler around every call
# would also keep options(warn = 2) from turning warnings into errors.
muffled <- function(expr) withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning"))
failures <- list(
  leaf_not_compatible = function() leaf_call(base$forest, matrix("a")),
  leaf_not_a_matrix = function() leaf_call(base$forest, 1:3),
  leaf_no_names = function() leaf_call(unnamed, base$X),
  leaf_tree_conversion = function() leaf_call(make_forest(list(modifyList(stump(), list(vars = "a")))), base$X),
  leaf_cycle = function() leaf_call(cycle, base$X),
  leaf_as_list_r_error = function() leaf_call(new("externalptr"), base$X),
  leaf_bounds_warnings = function() muffled(leaf_call(warn_forest, matrix(c(1, 9, 3)))),
  leaf_warning_as_error = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    leaf_call(warn_forest, matrix(c(1, 9, 3)))
  },
  leaf_coercion_warning_as_error = function() {
    old <- options(warn = 2)
    on.exit(options(old))
    leaf_call(inf_count, base$X)
  },
  remap_not_compatible = function() remap_cpp(matrix("a")),
  build_z_not_a_matrix = function() build_z_cpp(1:3),
  cg_not_compatible = function() cg_solve(base$Z, base$b, 1e-8, 20L, "a"),
  cg_not_s4 = function() cg_solve(diag(3), base$b, 1e-8, 20L, 1),
  cg_no_slot = function() cg_solve(`attr<-`(base$Z, "p", NULL), base$b, 1e-8, 20L, 1),
  cg_decreasing_p = function() cg_solve(set_slot(base$Z, "p", c(0L, 3L, 2L, 4L, 6L)), base$b,
                                        1e-8, 20L, 1),
  cg_short_p_warning = function() muffled(cg_solve(set_slot(base$Z, "p", 0:2), base$b, 1e-8, 20L, 1)),
  cg_b_mismatch = function() cg_solve(base$Z, c(1, 2), 1e-8, 20L, 1)
)

run <- function(calls) {
  kinds <- names(failures)
  for (k in seq_len(calls)) {
    tryCatch(failures[[1L + (k - 1L) %% length(kinds)]](), error = function(e) NULL)
  }
}

snapshot <- function() {
  g <- gc(full = TRUE)
  status <- readLines("/proc/self/status")
  rss_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
  c(ncells = g["Ncells", "used"], vcells = g["Vcells", "used"], rss_kb = rss_kb)
}
r_bytes <- function(s) s[["ncells"]] * 56 + s[["vcells"]] * 8

total <- 100000L
warm_up <- 10000L
before <- snapshot()
t0 <- proc.time()[["elapsed"]]
run(warm_up)
after_warm_up <- snapshot()
run(total - warm_up)
at_end <- snapshot()
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("%d failing calls over %d kinds in %.1f s\n", total, length(failures), elapsed))
figures <- rbind(before = before, after_warm_up = after_warm_up, at_end = at_end)
print(figures)
growth_r <- r_bytes(at_end) - r_bytes(after_warm_up)
growth_rss <- (at_end[["rss_kb"]] - after_warm_up[["rss_kb"]]) * 1024
cat(sprintf("growth after warm-up: Ncells %+d, Vcells %+d, R heap %+.0f bytes, RSS %+.0f bytes\n",
            as.integer(at_end[["ncells"]] - after_warm_up[["ncells"]]),
            as.integer(at_end[["vcells"]] - after_warm_up[["vcells"]]), growth_r, growth_rss))
flat <- growth_r < 2^20 && growth_rss < 2^20
cat(if (flat) "memory stayed flat (growth < 1 MB)\n" else "memory grew by 1 MB or more\n")
# A view's preservation is a cell of Rcpp's precious list: a failing call that
# skipped a destructor would leave at least one Ncell behind per call.
