# cforest fits on data with every kind of predictor, partykit's own leaves and weights, and forests rewritten so that partykit's predict() is deterministic.

# Numbers with ties (values at the breaks), whole numbers, and factors of 2,
# 3 and 10 levels and an ordered one, all moving the response, so that the
# trees split on each; a class response beside the numeric one.
cforest_data <- function(n = 240, seed = 1) {
  set.seed(seed)
  d <- data.frame(
    x = round(stats::rnorm(n), 1),
    k = sample(1:6, n, TRUE),
    f2 = factor(sample(c("no", "yes"), n, TRUE)),
    f3 = factor(sample(c("a", "b", "c"), n, TRUE)),
    f10 = factor(sample(LETTERS[1:10], n, TRUE)),
    o4 = factor(sample(c("lo", "mid", "hi", "top"), n, TRUE),
                levels = c("lo", "mid", "hi", "top"), ordered = TRUE)
  )
  d$y <- d$x + 0.3 * d$k + (d$f2 == "yes") + as.integer(d$f3) +
    1.5 * (d$f10 %in% c("A", "C", "E", "G")) + 0.5 * as.integer(d$o4) + stats::rnorm(n, sd = 0.5)
  d$class <- factor(ifelse(d$y > stats::quantile(d$y, 0.6), "high",
                           ifelse(d$f3 == "a", "low", "mid")))
  d
}

# The same data with missing values in every predictor.
with_missing <- function(d, share = 0.1, seed = 2) {
  set.seed(seed)
  for (v in c("x", "k", "f3", "f10", "o4")) d[[v]][stats::runif(nrow(d)) < share] <- NA
  d
}

fit_cforest <- function(formula, data, ntree = 20, seed = 1, ...) {
  set.seed(seed)
  partykit::cforest(formula, data = data, ntree = ntree, ...)
}

# partykit's leaves: one column per tree.
party_leaves <- function(fit, newdata = NULL) {
  unname(do.call(cbind, predict(fit, newdata = newdata, type = "node")))
}

# partykit's forest weights, one row per query row, each divided by its sum.
party_weights <- function(fit, newdata = NULL, OOB = FALSE) {
  w <- predict(fit, newdata = newdata, type = "weights", OOB = OOB)
  unname(t(w) / colSums(w))
}

# Every split of a fit: tree, variable name, whether it has breaks, kids,
# whether its index leaves levels NA, and its number of surrogate splits.
cforest_splits <- function(fit) {
  rows <- list()
  visit <- function(node, t) {
    if (is.null(node$kids)) return()
    s <- node$split
    rows[[length(rows) + 1L]] <<- data.frame(
      tree = t, var = names(fit$data)[s$varid], breaks = !is.null(s$breaks),
      kids = length(node$kids), index_na = anyNA(s$index), surrogates = length(node$surrogates))
    for (kid in node$kids) visit(kid, t)
  }
  for (t in seq_along(fit$nodes)) visit(fit$nodes[[t]], t)
  do.call(rbind, rows)
}

# The fit with every split modified by f(split), surrogates included.
map_splits <- function(fit, f) {
  visit <- function(node) {
    if (is.null(node$kids)) return(node)
    node$split <- f(node$split)
    if (length(node$surrogates)) node$surrogates <- lapply(node$surrogates, f)
    node$kids <- lapply(node$kids, visit)
    node
  }
  fit$nodes <- lapply(fit$nodes, visit)
  fit
}

# partykit with `majority = TRUE`: each split's prob all on its largest
# share (the last among ties), so that its predict() sends what it cannot
# place there and not at random.
with_majority <- function(fit) {
  map_splits(fit, function(s) {
    if (length(s$prob)) {
      top <- max(which(s$prob == max(s$prob)))
      s$prob <- as.double(seq_along(s$prob) == top)
    }
    s
  })
}

# Numeric splits with their breaks on the other side: x < break goes to the
# first bin for right = FALSE.
with_side <- function(fit, right) {
  map_splits(fit, function(s) {
    if (!is.null(s$breaks)) s$right <- right
    s
  })
}

# The breaks of a fit's splits on variable `var`.
split_breaks <- function(fit, var) {
  out <- numeric(0)
  map_splits(fit, function(s) {
    if (!is.null(s$breaks) && names(fit$data)[s$varid] == var) out <<- c(out, s$breaks)
    s
  })
  unique(out)
}

# Largest absolute difference, for comparisons to 1e-12.
max_diff <- function(a, b) max(abs(as.matrix(a) - as.matrix(b)))

# Cars93 as partykit users meet it: a price and a car type to predict from
# numbers and factors, with the missing values of Rear.seat.room and
# Luggage.room (13 rows).
cars93 <- function() {
  MASS::Cars93[c("Price", "Type", "AirBags", "DriveTrain", "Horsepower", "Rear.seat.room",
                 "Luggage.room", "Weight")]
}

# A cforest of deep trees (no stopping by the test, leaves down to
# `minbucket` rows) under cforest's own control defaults, with `majority`
# as given: FALSE, partykit's default, grows each tree sending the drawn
# rows that no split places to a kid at random.
fit_deep_cforest <- function(formula, data, majority, seed, minbucket = 1L, ntree = 20L) {
  set.seed(seed)
  partykit::cforest(formula, data = data, ntree = ntree, control = partykit::ctree_control(
    teststat = "quad", testtype = "Univ", mincriterion = 0, saveinfo = FALSE,
    minsplit = 2L * minbucket, minbucket = minbucket, majority = majority))
}

# The table of deep Cars93 fits, made once: regression and classification,
# majority FALSE and TRUE, each with its own seed and leaf size, on the rows
# with missing values, and one of partykit's default on the complete rows,
# where it sends nothing at random. `exact`: whether every drawn row grew
# its tree by the rule the kernel follows.
cars93_fits <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      d <- cars93()
      cases <- data.frame(response = c("Price", "Type", "Price", "Price", "Type", "Type"),
                          majority = c(FALSE, FALSE, FALSE, TRUE, TRUE, FALSE),
                          minbucket = c(1L, 1L, 2L, 1L, 2L, 1L),
                          complete = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE))
      cases$seed <- seq_len(nrow(cases))
      cache <<- lapply(seq_len(nrow(cases)), function(i) {
        cs <- cases[i, ]
        rows <- if (cs$complete) d[stats::complete.cases(d), ] else d
        if (cs$response == "Type") rows$Price <- NULL
        list(fit = fit_deep_cforest(stats::reformulate(".", cs$response), rows, cs$majority,
                                    cs$seed, cs$minbucket),
             data = rows, exact = cs$majority || cs$complete)
      })
      names(cache) <<- with(cases, sprintf("%s%s, majority = %s, minbucket %d, seed %d", response,
                                           ifelse(complete, " on complete rows", ""), majority,
                                           minbucket, seed))
    }
    cache
  }
})

# The fits of `fits` for which forest_kernel() on their rows, in the order
# that `orders` gives (per fit, a function of the row numbers), does not
# give `expected` ("kernel", or a class of its error): each as its name and
# what it gave instead.
kernel_misses <- function(fits, expected, orders = rep(list(identity), length(fits))) {
  got <- vapply(seq_along(fits), function(j) {
    d <- fits[[j]]$data
    tryCatch({
      forest_kernel(fits[[j]]$fit, d[orders[[j]](seq_len(nrow(d))), ], threads = 1)
      "kernel"
    }, error = function(cnd) if (inherits(cnd, expected)) expected else class(cnd)[[1L]])
  }, character(1))
  miss <- got != expected
  sprintf("%s: %s", names(fits)[miss], got[miss])
}
