# Times the conversion and walk of a partykit cforest against partykit's own node prediction.
#
# Run with `make bench` or, after `make install`,
#   R_LIBS=_build/lib Rscript bench/cforest.R
# A regression cforest of 100 trees on 2,000 rows of numbers and factors;
# 2,000 new rows. "convert" is as_leaf_forest(), "walk" leaf_nodes() on the
# converted forest at 1 thread; partykit is predict(type = "node"). Its
# ratio to convert + walk is what a first leaf_nodes() call on the fit saves.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(partykit))
bench_header("as_leaf_forest() and leaf_nodes() on a cforest, against predict(type = \"node\")")

set.seed(1)
n <- 2000L
d <- data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n),
                f3 = factor(sample(letters[1:3], n, TRUE)),
                f10 = factor(sample(LETTERS[1:10], n, TRUE)))
d$y <- d$x1 + as.integer(d$f3) + 2 * (d$f10 %in% c("A", "C", "E")) + rnorm(n)
# majority = TRUE: partykit sends what it cannot place as the conversion
# does, so that the leaves can be compared
fit <- cforest(y ~ ., data = d, ntree = 100L, majority = TRUE)
new <- d[sample(n, n, TRUE), ]
new$x1 <- rnorm(n)

forest <- as_leaf_forest(fit)
own <- do.call(cbind, predict(fit, newdata = new, type = "node"))
stopifnot(all(leaf_nodes(forest, new, threads = 1) == own))
reps <- 5L
times <- replicate(reps, c(
  convert = median_time(function() as_leaf_forest(fit), 1L),
  walk = median_time(function() leaf_nodes(forest, new, threads = 1, progress = FALSE), 1L),
  partykit = median_time(function() predict(fit, newdata = new, type = "node"), 1L)))
t <- apply(times, 1L, median)
cat(sprintf(paste0("trees = 100, training rows = %d, new rows = %d, nodes/tree = %.0f (medians of %d)\n",
                   "  convert %.3f s, walk %.3f s, partykit %.3f s; partykit / (convert + walk) %.1fx, ",
                   "partykit / walk %.0fx\n"),
            n, nrow(new), mean(lengths(forest$`_split_vars`)), reps, t[["convert"]], t[["walk"]],
            t[["partykit"]], t[["partykit"]] / (t[["convert"]] + t[["walk"]]),
            t[["partykit"]] / t[["walk"]]))
