# partykit's cforest as a source: leaves, weights and predictions against partykit's own.

# Fits shared by the tests below, made once.
cforest_fits <- local({
  cache <- new.env()
  function(name) {
    if (is.null(cache[[name]])) {
      d <- cforest_data()
      dm <- with_missing(d)
      cache[[name]] <- switch(name,
        data = d,
        missing_data = dm,
        regression = fit_cforest(y ~ x + k + f2 + f3 + f10 + o4, d, majority = TRUE),
        classes = fit_cforest(class ~ x + k + f2 + f3 + f10 + o4, d, majority = TRUE),
        missing = fit_cforest(y ~ x + k + f2 + f3 + f10 + o4, dm, majority = TRUE),
        missing_default = fit_cforest(y ~ x + k + f2 + f3 + f10 + o4, dm),
        missing_mia = fit_cforest(y ~ x + k + f2 + f3 + f10 + o4, dm, MIA = TRUE),
        surrogates = fit_cforest(y ~ x + k + f2 + f3 + f10 + o4, dm, majority = TRUE,
                                 maxsurrogate = 2, mtry = 4)
      )
    }
    cache[[name]]
  }
})

test_that("leaves are partykit's node ids for numbers and factors of 2, 3 and 10 levels, ordered too", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  fit <- cforest_fits("regression")
  # every kind of predictor is split on, unordered factors by subsets with
  # levels some nodes never saw
  splits <- cforest_splits(fit)
  expect_setequal(unique(splits$var), c("x", "k", "f2", "f3", "f10", "o4"))
  expect_true(all(splits$breaks[splits$var %in% c("x", "k", "o4")]))
  expect_false(any(splits$breaks[splits$var %in% c("f2", "f3", "f10")]))
  expect_true(any(splits$index_na))
  new <- cforest_data(300, seed = 9)
  own <- party_leaves(fit, new)
  expect_identical(leaf_nodes(fit, new, threads = 1), own)
  expect_identical(leaf_nodes(fit, new, threads = 2), own)
  expect_identical(leaf_nodes(fit, d, threads = 1), party_leaves(fit))
  # levels are matched by label: other level orders, characters, columns in
  # another order with more of them give the same leaves
  variants <- list(
    reordered = transform(new, f3 = factor(f3, levels = c("c", "a", "b")),
                          f10 = factor(f10, levels = rev(LETTERS[1:10])),
                          o4 = factor(o4, levels = c("top", "lo", "hi", "mid"), ordered = TRUE)),
    characters = transform(new, f2 = as.character(f2), f3 = as.character(f3),
                           f10 = as.character(f10)),
    unordered = transform(new, o4 = factor(as.character(o4))),
    shuffled = cbind(extra = 1, new[rev(names(new))])
  )
  for (v in names(variants)) {
    expect_identical(leaf_nodes(fit, variants[[v]], threads = 1), own, label = v)
  }
  expect_identical(party_leaves(fit, variants$reordered), own)
  forest <- as_leaf_forest(fit)
  expect_identical(forest$variable_levels[[5]], LETTERS[1:10])
  expect_identical(forest$variable_levels[[6]], c("lo", "mid", "hi", "top"))
  expect_identical(summary(forest)$leaves,
                   vapply(fit$nodes, function(n) as.integer(partykit::width(n)), integer(1)))
})

test_that("values at a break go to partykit's side of it, right = TRUE or FALSE", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  fit <- fit_cforest(y ~ x + k, d, ntree = 10, majority = TRUE)
  # every break of x and of k, and the doubles next to it on both sides
  at <- function(v) {
    b <- split_breaks(fit, v)
    c(b, b - abs(b) * 2^-52 - (b == 0) * 2^-1074, b + abs(b) * 2^-52 + (b == 0) * 2^-1074)
  }
  bx <- at("x")
  bk <- at("k")
  expect_gt(length(bx), 3)
  expect_gt(length(bk), 3)
  # and the infinities, one of which partykit's bins leave out
  probe <- data.frame(x = c(bx, rep(0, length(bk)), -Inf, Inf, 0, 0),
                      k = c(rep(3, length(bx)), bk, 3, 3, -Inf, Inf))
  for (right in c(TRUE, FALSE)) {
    sided <- with_side(fit, right)
    expect_identical(leaf_nodes(sided, probe, threads = 1), party_leaves(sided, probe),
                     label = paste("right =", right))
  }
  # the side matters for these rows
  expect_false(identical(party_leaves(with_side(fit, FALSE), probe), party_leaves(fit, probe)))
})

test_that("the double below a break is the next one down", {
  b <- c(0, 1, 2, 0.5, 3, -1, -2, -0.75, 0.1, -0.1, 123.456, 1e-300, 2^-1022, 3 * 2^-1074,
         -2^-1073, 1e300, 2^1000)
  p <- kelpieWeights:::prev_double(b)
  expect_true(all(p < b))
  # adjacent doubles: nothing lies between them, so their midpoint rounds to one
  mid <- p / 2 + b / 2
  mid[abs(b) < 1] <- ((p + b) / 2)[abs(b) < 1]
  expect_true(all(mid == p | mid == b))
})

test_that("forest weights and predictions are partykit's, for new rows, in-sample and out of bag", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  new <- cforest_data(150, seed = 5)
  cases <- list(
    regression = list(fit = cforest_fits("regression"), y = d$y),
    classes = list(fit = cforest_fits("classes"), y = d$class),
    bootstrap = list(fit = fit_cforest(y ~ x + f3 + f10 + o4, d, perturb = list(replace = TRUE),
                                       majority = TRUE), y = d$y)
  )
  for (name in names(cases)) {
    fit <- cases[[name]]$fit
    y <- cases[[name]]$y
    k <- forest_kernel(fit, d, threads = 1)
    expect_identical(k$inbag, unname(do.call(cbind, fit$weights)), label = name)
    expect_lt(max_diff(forest_weights(k, new, threads = 1), party_weights(fit, new)), 1e-12)
    expect_lt(max_diff(forest_weights(k, oob = FALSE, threads = 1), party_weights(fit)), 1e-12)
    oob <- forest_weights(k, threads = 1)
    used <- attr(oob, "trees") > 0
    expect_gt(sum(used), nrow(d) - 3)
    expect_lt(max_diff(oob[used, ], party_weights(fit, OOB = TRUE)[used, ]), 1e-12)
    # a row drawn for every tree has no out-of-bag weights in either
    expect_true(all(rowSums(k$inbag[!used, , drop = FALSE] > 0) == ncol(k$inbag)))
    if (is.factor(y)) {
      expect_lt(max_diff(forest_predict(k, y, new, threads = 1),
                         predict(fit, new, type = "prob")), 1e-12)
      expect_lt(max_diff(forest_predict(k, y, threads = 1)[used, ],
                         predict(fit, type = "prob", OOB = TRUE)[used, ]), 1e-12)
    } else {
      expect_lt(max_diff(forest_predict(k, y, new, threads = 1), predict(fit, new)), 1e-12)
      expect_lt(max_diff(forest_predict(k, y, threads = 1)[used],
                         predict(fit, OOB = TRUE)[used]), 1e-12)
    }
  }
  expect_gt(max(cases$bootstrap$fit$weights[[1]]), 1)
})

test_that("an honest forest's in-bag counts are its estimation sample, as its predict() weighs", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  fit <- fit_cforest(y ~ x + k + f3 + f10, d, perturb = list(replace = FALSE, fraction = c(0.4, 0.4)),
                     majority = TRUE)
  k <- forest_kernel(fit, d, threads = 1)
  expect_identical(k$inbag, unname(do.call(cbind, fit$honest_weights)))
  new <- cforest_data(100, seed = 6)
  expect_identical(leaf_nodes(fit, new, threads = 1), party_leaves(fit, new))
  expect_lt(max_diff(forest_weights(k, new, threads = 1), party_weights(fit, new)), 1e-12)
})

test_that("missing values, absent levels and -Inf go where partykit's majority rule sends them", {
  skip_if_not_installed("partykit")
  dm <- cforest_fits("missing_data")
  new <- with_missing(cforest_data(200, seed = 7), share = 0.15, seed = 8)
  new$x[1:10] <- -Inf
  new$x[11:15] <- Inf
  # majority = TRUE: partykit itself is deterministic; the default and MIA
  # splits: partykit with each split's shares put on its majority kid
  cases <- list(majority = list(fit = cforest_fits("missing"), oracle = identity),
                default = list(fit = cforest_fits("missing_default"), oracle = with_majority),
                mia = list(fit = cforest_fits("missing_mia"), oracle = with_majority))
  for (name in names(cases)) {
    fit <- cases[[name]]$fit
    oracle <- cases[[name]]$oracle(fit)
    expect_identical(leaf_nodes(fit, new, threads = 1), party_leaves(oracle, new), label = name)
    expect_identical(leaf_nodes(fit, dm, threads = 1), party_leaves(oracle), label = name)
  }
  expect_true(any(cforest_splits(cases$majority$fit)$index_na))
  # -Inf is a missing value to partykit's bins (right = TRUE), Inf is not
  fit <- cases$majority$fit
  gone <- new[1:15, ]
  gone$x <- NA
  expect_identical(leaf_nodes(fit, new[1:10, ], threads = 1), leaf_nodes(fit, gone[1:10, ], threads = 1))
  expect_false(identical(leaf_nodes(fit, new[11:15, ], threads = 1),
                         leaf_nodes(fit, gone[11:15, ], threads = 1)))
  # the default forest sends them at random: its own calls differ
  set.seed(3)
  expect_false(identical(party_leaves(cases$default$fit, new), party_leaves(cases$default$fit, new)))
  # weights with missing training rows, out of bag too
  k <- forest_kernel(fit, dm, threads = 1)
  expect_lt(max_diff(forest_weights(k, new, threads = 1), party_weights(fit, new)), 1e-12)
  oob <- forest_weights(k, threads = 1)
  used <- attr(oob, "trees") > 0
  expect_lt(max_diff(oob[used, ], party_weights(fit, OOB = TRUE)[used, ]), 1e-12)
})

test_that("surrogate splits are followed as partykit follows them", {
  skip_if_not_installed("partykit")
  dm <- cforest_fits("missing_data")
  fit <- cforest_fits("surrogates")
  splits <- cforest_splits(fit)
  expect_gt(mean(splits$surrogates > 0L), 0.9)
  new <- with_missing(cforest_data(200, seed = 7), share = 0.3, seed = 8)
  expect_identical(leaf_nodes(fit, new, threads = 1), party_leaves(fit, new))
  expect_identical(leaf_nodes(fit, dm, threads = 1), party_leaves(fit))
  # the surrogates decide: without them the leaves differ
  bare <- fit
  bare$nodes <- lapply(bare$nodes, function(n) {
    strip <- function(node) {
      node$surrogates <- NULL
      if (!is.null(node$kids)) node$kids <- lapply(node$kids, strip)
      node
    }
    strip(n)
  })
  expect_false(identical(leaf_nodes(bare, new, threads = 1), party_leaves(fit, new)))
  k <- forest_kernel(fit, dm, threads = 1)
  expect_lt(max_diff(forest_weights(k, new, threads = 1), party_weights(fit, new)), 1e-12)
  # a split's kids are reached from several nodes, counted once
  expect_identical(summary(as_leaf_forest(fit))$leaves,
                   vapply(fit$nodes, function(n) as.integer(partykit::width(n)), integer(1)))
})

test_that("multiway splits, and splits with one kid, keep partykit's node ids", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  fit <- fit_cforest(class ~ x + f3 + f10, d, majority = TRUE, multiway = TRUE)
  splits <- cforest_splits(fit)
  expect_true(any(splits$kids > 2L))
  expect_true(any(splits$kids == 1L))
  # levels absent from a node go with its missing values
  expect_true(any(splits$kids > 2L & splits$index_na))
  new <- cforest_data(200, seed = 4)
  new$x[1:20] <- NA
  new$f3[21:40] <- NA
  new$f10[31:60] <- NA
  expect_identical(leaf_nodes(fit, new, threads = 1), party_leaves(fit, new))
  # the majority kid is mostly the last: the forest with it first, then
  # second, sends missing values and absent levels left at another step
  for (kid in 1:2) {
    moved <- map_splits(fit, function(s) {
      if (length(s$prob) > 2L) s$prob <- as.double(seq_along(s$prob) == kid)
      s
    })
    expect_identical(leaf_nodes(moved, new, threads = 1), party_leaves(moved, new),
                     label = paste("missing values to kid", kid))
  }
  k <- forest_kernel(fit, d, threads = 1)
  expect_lt(max_diff(forest_predict(k, d$class, new, threads = 1), predict(fit, new, type = "prob")),
            1e-12)
})

test_that("levels the forest never saw are refused, as partykit refuses them", {
  skip_if_not_installed("partykit")
  fit <- cforest_fits("regression")
  new <- cforest_data(20, seed = 3)
  new$f10 <- factor(as.character(new$f10), levels = c(LETTERS[1:10], "Z"))
  new$f10[2] <- "Z"
  expect_error(predict(fit, new, type = "node"), "new level")
  expect_arg_error(leaf_nodes(fit, new, threads = 1), "X", "'Z'", class = "kelpieWeights_error_levels")
  expect_arg_error(leaf_nodes(fit, transform(new, f10 = as.character(f10)), threads = 1), "X",
                   class = "kelpieWeights_error_levels")
})

test_that("levels that no row holds are dropped, as partykit drops them; values at unseen levels are refused", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("MASS")
  # a subset that keeps all of Cars93's levels: 18 makers, a type and three
  # cylinder counts (an ordered factor) that no row holds, which partykit
  # drops when it fits
  cars <- MASS::Cars93
  cars$Cylinders <- factor(cars$Cylinders, levels = c("3", "4", "5", "6", "8", "rotary"),
                           ordered = TRUE)
  keep <- cars$Origin == "USA" & cars$Type != "Van"
  d <- cars[keep, c("Price", "Manufacturer", "Type", "Cylinders", "AirBags", "Horsepower", "Weight")]
  fit <- fit_cforest(Price ~ ., d, ntree = 10, majority = TRUE, minsplit = 6, minbucket = 3)
  expect_identical(levels(fit$data$Cylinders), c("4", "6", "8"))
  expect_true(all(c("Manufacturer", "Type", "Cylinders") %in% cforest_splits(fit)$var))
  expect_identical(leaf_nodes(fit, d, threads = 1), party_leaves(fit))
  k <- forest_kernel(fit, d, threads = 1)
  expect_identical(k$inbag, unname(do.call(cbind, fit$weights)))
  # new rows listing levels in another order, and labels nobody saw, that
  # no value holds
  set.seed(4)
  new <- d[sample(nrow(d), 60, TRUE), ]
  new$Horsepower <- sample(cars$Horsepower, 60, TRUE)
  new$Weight <- sample(cars$Weight, 60, TRUE)
  new$Manufacturer <- factor(new$Manufacturer, levels = c("Zeta", rev(levels(cars$Manufacturer))))
  new$Cylinders <- factor(new$Cylinders, levels = c("12", levels(cars$Cylinders)), ordered = TRUE)
  own <- party_leaves(fit, new)
  expect_identical(leaf_nodes(fit, new, threads = 1), own)
  expect_lt(max_diff(forest_weights(k, new, threads = 1), party_weights(fit, new)), 1e-12)
  # a value at such a level is refused, by partykit too
  bad <- new[1:3, ]
  bad$Cylinders[2] <- "rotary"
  expect_error(predict(fit, bad, type = "node"), "new levels")
  expect_arg_error(leaf_nodes(fit, bad, threads = 1), "X", "'rotary'", class = "kelpieWeights_error_levels")
  expect_arg_error(leaf_membership(k, bad, threads = 1), "newdata", "'rotary'",
                   class = "kelpieWeights_error_levels")
})

test_that("fits the list format cannot hold, and objects that are no fit, are refused", {
  skip_if_not_installed("partykit")
  fit <- cforest_fits("regression")
  # a subset split over more levels than a double holds bits for
  wide <- map_splits(fit, function(s) {
    if (names(fit$data)[s$varid] == "f10") s$index <- rep_len(s$index, 60L)
    s
  })
  wide$data$f10 <- factor(wide$data$f10, levels = c(LETTERS[1:10], paste0("z", 1:50)))
  expect_arg_error(as_leaf_forest(wide), "x", "53 levels", class = "kelpieWeights_error_unsupported_forest")
  # a numeric split with two breaks
  twice <- map_splits(fit, function(s) {
    if (!is.null(s$breaks) && !is.integer(s$breaks)) s$breaks <- c(s$breaks, s$breaks + 1)
    s
  })
  expect_arg_error(as_leaf_forest(twice), "x", class = "kelpieWeights_error_unsupported_forest")
  broken <- fit
  broken$nodes <- NULL
  expect_arg_error(leaf_nodes(broken, cforest_fits("data"), threads = 1), "forest",
                   class = "kelpieWeights_error_not_a_forest")
  expect_match(conditionMessage(tryCatch(leaf_nodes(lm(y ~ x, cforest_fits("data")), cforest_fits("data")),
                                         error = identity)), "partykit::cforest()", fixed = TRUE)
})

test_that("case weights that do not cover the model frame are refused as in-bag counts", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  d$y[1:4] <- NA
  fit <- fit_cforest(y ~ x + f3, d, ntree = 5)
  expect_arg_error(forest_kernel(fit, d, threads = 1), "forest", "inbag = NULL",
                   class = "kelpieWeights_error_no_inbag")
  expect_s3_class(forest_kernel(fit, d, inbag = NULL, threads = 1), "forest_kernel")
})

test_that("trees that are a single leaf give partykit's root id", {
  skip_if_not_installed("partykit")
  d <- cforest_fits("data")
  set.seed(1)
  fit <- partykit::cforest(y ~ x + f3, data = d, ntree = 3,
                           control = partykit::ctree_control(mincriterion = 1, saveinfo = FALSE))
  expect_true(all(vapply(fit$nodes, partykit::is.terminal, logical(1))))
  expect_identical(leaf_nodes(fit, d[1:5, ], threads = 1), party_leaves(fit, d[1:5, ]))
  expect_lt(max_diff(forest_weights(forest_kernel(fit, d, threads = 1), d[1:5, ], threads = 1),
                     party_weights(fit, d[1:5, ])), 1e-12)
})

test_that("deep fits on Cars93 with its missing values take their training rows, and refuse them reordered", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("MASS")
  fits <- cars93_fits()
  exact <- Filter(function(f) f$exact, fits)
  expect_identical(kernel_misses(exact, "kernel"), character(0))
  # rows in another order break practically every tree, for every fit:
  # reversed or shuffled, one order a fit to keep the test short
  set.seed(12)
  expect_identical(kernel_misses(fits, "kelpieWeights_error_training_rows",
                                 rep_len(list(rev, sample), length(fits))), character(0))
  # partykit's default grew these trees sending some drawn rows at random:
  # the drawn rows that its walks send at random (two walks differ there)
  # met the same nodes when the trees grew
  for (f in Filter(function(f) !f$exact, fits)) {
    set.seed(1)
    a <- party_leaves(f$fit)
    set.seed(2)
    b <- party_leaves(f$fit)
    expect_true(any(a != b & do.call(cbind, f$fit$weights) > 0))
  }
})

test_that("partykit's default fits on rows with missing values take their training rows", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("MASS")
  # These trees grew with some drawn rows sent at random (see the test
  # above), which the kernel places by the majority rule: a leaf can then
  # hold none of its tree's drawn rows, as rarely as the training-row check
  # allows for
  fits <- Filter(function(f) !f$exact, cars93_fits())
  expect_identical(kernel_misses(fits, "kernel"), character(0))
})

test_that("a majority = FALSE fit on rows with missing values names the random placement when refused", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("MASS")
  fits <- cars93_fits()
  for (name in names(fits)) {
    f <- fits[[name]]
    n <- nrow(f$data)
    err <- expect_error(forest_kernel(f$fit, f$data[n:1, ], threads = 1),
                        class = "kelpieWeights_error_training_rows")
    random <- !isTRUE(f$fit$info$control$majority) && anyNA(f$data)
    expect_identical(inherits(err, "kelpieWeights_error_random_missing"), random, label = name)
    if (random) expect_match(conditionMessage(err), "majority = TRUE", fixed = TRUE)
  }
})
