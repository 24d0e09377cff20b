# Converters from trained forests, against each peer's own terminal nodes, and leaf_nodes()'s data handling.

peer_cases <- function() {
  set.seed(7)
  air <- na.omit(airquality)
  cases <- list()
  if (requireNamespace("ranger", quietly = TRUE)) {
    terminal <- function(fit, data) {
      p <- predict(fit, data, type = "terminalNodes", num.threads = 1)$predictions
      array(as.integer(p) + 1L, dim(p))
    }
    cases <- c(cases, list(
      # the response sits between predictors, so an index that counted it would be off
      ranger_regression = list(
        fit = ranger::ranger(Ozone ~ ., air, num.trees = 25, seed = 1, num.threads = 1),
        data = air, expected = terminal),
      ranger_classification = list(
        fit = ranger::ranger(Species ~ ., iris, num.trees = 25, seed = 1, num.threads = 1),
        data = iris, expected = terminal),
      ranger_xy = list(
        fit = ranger::ranger(x = as.matrix(mtcars[, -1]), y = mtcars$mpg, num.trees = 25,
                             seed = 1, num.threads = 1, min.node.size = 1),
        data = mtcars[, -1], expected = terminal)
    ))
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    nodes <- function(fit, data) {
      unname(attr(predict(fit, data, nodes = TRUE), "nodes"))
    }
    cases <- c(cases, list(
      rf_regression = list(fit = randomForest::randomForest(Ozone ~ ., air, ntree = 25),
                           data = air, expected = nodes),
      rf_classification = list(fit = randomForest::randomForest(Species ~ ., iris, ntree = 25),
                               data = iris, expected = nodes)
    ))
  }
  cases
}

test_that("converted forests give every peer's own leaves, cell by cell", {
  cases <- peer_cases()
  if (length(cases) == 0L) skip("neither ranger nor randomForest is installed")
  for (name in names(cases)) {
    case <- cases[[name]]
    forest <- as_leaf_forest(case$fit)
    # the whole data frame, response included: columns are picked by name
    ours <- leaf_nodes(forest, case$data)
    expect_identical(ours, case$expected(case$fit, case$data), info = name)
    # split variables index the forest's variable names from 0
    used <- unlist(forest$`_split_vars`)
    expect_true(all(used >= 0 & used < length(forest$variable_names)), info = name)
  }
})

test_that("data frames are checked and converted, matrices picked by name", {
  f <- make_forest(list(stump(var = 1L)))
  f$variable_names <- c("a", "b")
  d <- data.frame(b = c(4, 6), a = c(9, 9), note = c("x", "y"))
  expect_identical(leaf_nodes(f, d[c("a", "b")]), matrix(c(2L, 3L)))
  expect_identical(leaf_nodes(f, d), matrix(c(2L, 3L)))             # extra column dropped
  expect_identical(leaf_nodes(f, as.matrix(d[c("b", "a")])), matrix(c(2L, 3L)))
  expect_identical(leaf_nodes(f, data.frame(a = c(TRUE, NA), b = 4:5)), matrix(c(2L, 2L)))
  expect_arg_error(leaf_nodes(f, data.frame(a = "1", b = factor("x"))), "X",
                   "column 'a' is a character vector", class = "kelpieWeights_error_columns")
  unnamed <- f[names(f) != "variable_names"]
  expect_arg_error(leaf_nodes(unnamed, d), "X", "column 'note' is a character vector",
                   class = "kelpieWeights_error_columns")
  # not a matrix: refused by the R function before the routine sees it
  expect_arg_error(leaf_nodes(f, 1:3), "X", "must be a data frame or a numeric matrix")
})

test_that("a forest variable missing from the data is an error, not a substitute column", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  q <- datasets::quakes
  fits <- list(ranger = fit_ranger(mag ~ lat + long + depth + stations, q),
               randomForest = randomForest::randomForest(mag ~ lat + long + depth + stations, q,
                                                         ntree = 10))
  vars <- c("lat", "long", "depth", "stations")
  for (name in names(fits)) {
    fit <- fits[[name]]
    want <- peer_leaves(fit, q)
    case <- function(X, leaves = NULL, pattern = NULL) list(X = X, leaves = leaves, pattern = pattern)
    cases <- list(
      # mag stood in for stations: 78% of ranger's leaves were wrong
      mag_for_stations = case(q[, c("lat", "long", "depth", "mag")], pattern = "variable 'stations'"),
      three_columns = case(q[, 1:3], pattern = "variable 'stations'"),
      unnamed_three = case(unname(as.matrix(q[, 1:3])), pattern = "has 3 columns and no column names"),
      unnamed_five = case(unname(as.matrix(q)), pattern = "has 5 columns and no column names"),
      unnamed_in_order = case(unname(as.matrix(q[vars])), leaves = want),
      named_reordered = case(as.matrix(q[rev(vars)]), leaves = want),
      extra_columns = case(cbind(junk = 1, q), leaves = want)
    )
    for (cn in names(cases)) {
      cs <- cases[[cn]]
      label <- paste(name, cn)
      if (is.null(cs$leaves)) {
        expect_arg_error(leaf_nodes(fit, cs$X, threads = 1), "X", cs$pattern,
                         class = "kelpieWeights_error_columns")
      } else {
        # columns taken by position are worth a warning: the forest knows names
        warned <- FALSE
        got <- withCallingHandlers(
          leaf_nodes(fit, cs$X, threads = 1),
          kelpieWeights_warning_by_position = function(w) {
            warned <<- TRUE
            invokeRestart("muffleWarning")
          })
        expect_identical(got, cs$leaves, label = label)
        expect_identical(warned, is.null(colnames(cs$X)), label = label)
      }
    }
  }
})

test_that("factor and character columns are coded as each peer codes them", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  q <- quakes_mixed()
  f <- mag ~ lat + long + region + band + site
  fits <- list(
    ranger_order = fit_ranger(f, q, respect.unordered.factors = "order"),
    ranger_ignore = fit_ranger(f, q, respect.unordered.factors = "ignore"),
    ranger_order_extratrees = fit_ranger(f, q, respect.unordered.factors = "order",
                                         splitrule = "extratrees"),
    randomForest = randomForest::randomForest(mag ~ lat + long + band + site, q, ntree = 10)
  )
  # levels the forest never saw, and data that lacks some
  unseen <- q[1:40, ]
  unseen$region <- factor(as.character(unseen$region), levels = c("zone9", levels(q$region)))
  unseen$region[1:5] <- "zone9"
  unseen$site[6:8] <- "d"
  data <- list(training = q, no_site_a = q[q$site != "a", ], one_row = q[7, ],
               region_as_character = transform(q, region = as.character(region)),
               unseen_levels = unseen)
  for (fn in names(fits)) {
    for (dn in names(data)) {
      expect_identical(leaf_nodes(fits[[fn]], data[[dn]], threads = 1),
                       peer_leaves(fits[[fn]], data[[dn]]), label = paste(fn, dn))
    }
  }
  # the order mode's codes follow ranger's level order, not the factor's:
  # the codes a user would write by hand give other leaves
  order_fit <- fits$ranger_order
  expect_false(identical(unname(order_fit$forest$covariate.levels$region), levels(q$region)))
  by_hand <- transform(q, region = as.integer(region), site = as.integer(factor(site)),
                       band = as.integer(band))
  expect_arg_error(leaf_nodes(order_fit, by_hand, threads = 1), "X",
                   "column 'region' is of type integer, but the forest was trained on it as a factor",
                   class = "kelpieWeights_error_columns")
  expect_arg_error(leaf_nodes(order_fit, data.matrix(q), threads = 1), "X",
                   "the forest's variables 'region', 'band', 'site' are factors",
                   class = "kelpieWeights_error_columns")
  # a forest list records no levels: factors are refused, not coded silently
  stump_list <- make_forest(list(stump()))
  expect_arg_error(leaf_nodes(stump_list, data.frame(g = factor(c("a", "b"))), threads = 1), "X",
                   "column 'g' is a factor", class = "kelpieWeights_error_columns")
})

test_that("subset splits of unordered factors give each source's own leaves and predictions", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  fits <- factor_split_fits()
  for (name in names(fits)) {
    fit <- fits[[name]]$fit
    d <- fits[[name]]$data
    new_rows <- factor_rows(d, 150, seed = 3)
    forest <- as_leaf_forest(fit)
    expect_gt(sum(lengths(forest$`_subset_splits`)), 0)
    for (rows in list(d, new_rows)) {
      expect_identical(leaf_nodes(fit, rows, threads = 2), peer_leaves(fit, rows), label = name)
    }
    k <- forest_kernel(fit, d, threads = 2)
    # levels matched by label: the same rows with their levels reversed land alike
    flipped <- new_rows
    flipped$f <- factor(flipped$f, levels = rev(levels(flipped$f)))
    expect_identical(leaf_membership(k, flipped, threads = 1), leaf_membership(k, new_rows, threads = 1),
                     label = name)
    if (is.numeric(d$y)) {
      ok <- !reaches_stale_leaf(fit, d, new_rows)
      expect_gt(mean(ok), 0.9)
      expect_equal(forest_predict(k, d$y, new_rows, threads = 2)[ok],
                   unname(peer_predict(fit, new_rows))[ok], tolerance = 1e-10, label = name)
    }
  }
})

test_that("unseen levels: refused where the source refuses or the labels were taken from the training rows", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  fits <- factor_split_fits()[c("randomForest_regression_3", "ranger_partition_3")]
  for (name in names(fits)) {
    d <- fits[[name]]$data
    unseen <- d[1:6, ]
    unseen$f <- factor(c("zz", as.character(unseen$f[-1])))
    k <- forest_kernel(fits[[name]]$fit, d, threads = 1)
    expect_arg_error(leaf_membership(k, unseen, threads = 1), "newdata", "'zz'",
                     class = "kelpieWeights_error_levels")
  }
  # randomForest's predict() refuses new levels, and so does a bare walk;
  # unlike partykit, it refuses one that no value holds too
  rf <- fits$randomForest_regression_3
  expect_arg_error(leaf_nodes(rf$fit, unseen, threads = 1), "X", "'zz'",
                   class = "kelpieWeights_error_levels")
  unused <- rf$data[1:6, ]
  unused$f <- factor(unused$f, levels = c(levels(unused$f), "zz"))
  expect_error(predict(rf$fit, unused), "New factor levels")
  expect_arg_error(leaf_nodes(rf$fit, unused, threads = 1), "X", "'zz'",
                   class = "kelpieWeights_error_levels")
  # ranger records no levels in "partition" or "ignore" mode: a bare walk codes
  # by the data's own levels, as ranger's predict() does
  part <- fits$ranger_partition_3$fit
  expect_identical(leaf_nodes(part, unseen, threads = 1), peer_leaves(part, unseen))
})

test_that("a kernel matches new rows' factor levels by label whatever their order", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  q <- quakes_mixed()
  f <- mag ~ lat + long + region + band + site
  fits <- list(
    ranger_ignore = fit_ranger(f, q, respect.unordered.factors = "ignore", keep.inbag = TRUE),
    randomForest_ordered = randomForest::randomForest(mag ~ lat + long + band, q, ntree = 10,
                                                      keep.inbag = TRUE)
  )
  relevel <- transform(q[1:200, ], region = factor(region, levels = rev(levels(region))),
                       band = factor(band, levels = rev(levels(band)), ordered = TRUE),
                       site = factor(site, levels = c("c", "a", "b")))
  for (name in names(fits)) {
    k <- forest_kernel(fits[[name]], q, threads = 1)
    expect_identical(leaf_membership(k, relevel, threads = 1), leaf_membership(k, q[1:200, ], threads = 1),
                     label = name)
    expect_match(format(k$forest), "kept from the training rows", all = FALSE)
  }
  # the source's own predict() codes by the data's levels and differs
  expect_false(identical(peer_leaves(fits$ranger_ignore, relevel), peer_leaves(fits$ranger_ignore, q[1:200, ])))
})

test_that("columns of other classes are read as their values or refused by name", {
  skip_if_not_installed("ranger")
  d <- data.frame(y = quakes$mag, a = as.integer(quakes$stations), b = quakes$depth)
  fit <- fit_ranger(y ~ ., d)
  base <- leaf_nodes(fit, d, threads = 1)
  as_dates <- transform(d, b = as.Date(b, origin = "1970-01-01"))
  expect_identical(leaf_nodes(fit, as_dates, threads = 1), base)
  as_times <- transform(d, b = as.POSIXct(b, origin = "1970-01-01", tz = "UTC"))
  expect_identical(leaf_nodes(fit, as_times, threads = 1), base)
  expect_identical(leaf_nodes(fit, transform(d, b = as.POSIXlt(as_times$b)), threads = 1), base)
  refused <- list(difftime = transform(d, b = as.difftime(b, units = "mins")),
                  complex = transform(d, b = complex(real = b)))
  if (requireNamespace("bit64", quietly = TRUE)) {
    as64 <- d
    as64$a <- bit64::as.integer64(d$a)
    expect_identical(leaf_nodes(fit, as64, threads = 1), base)
    k <- forest_kernel(fit, as64, threads = 1, inbag = NULL)
    expect_identical(k$Z, forest_kernel(fit, d, threads = 1, inbag = NULL)$Z)
    big <- as64
    big$a[3] <- bit64::as.integer64("9007199254740993")
    refused$integer64 <- big
  }
  for (name in names(refused)) {
    expect_arg_error(leaf_nodes(fit, refused[[name]], threads = 1), "X",
                     if (name == "integer64") "column 'a'" else "column 'b'",
                     class = "kelpieWeights_error_columns")
  }
})

test_that("missing values are treated as each source treats them", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  q <- datasets::quakes
  holes <- q
  holes$depth[c(3, 9)] <- NA
  holes$lat[9] <- NaN
  holes$mag[20] <- NA  # not a variable of the forests: no effect
  f <- mag ~ lat + long + depth
  rg <- fit_ranger(f, q)
  expect_error(peer_leaves(rg, holes), "Missing data")
  cnd <- expect_arg_error(leaf_nodes(rg, holes, threads = 1), "X", "columns 'lat', 'depth', rows 3, 9",
                          class = "kelpieWeights_error_missing")
  rf <- randomForest::randomForest(f, q, ntree = 10)
  ours <- leaf_nodes(rf, holes, threads = 1)
  expect_true(all(is.na(ours[c(3, 9), ])))
  expect_false(anyNA(ours[-c(3, 9), ]))
  expect_identical(ours[-c(3, 9), ], peer_leaves(rf, holes))   # predict() drops those rows
  expect_true(all(is.na(predict(rf, holes)[c(3, 9)])))
  # fitted without a formula, randomForest refuses such data, and so do we
  rf_xy <- randomForest::randomForest(q[c("lat", "long", "depth")], q$mag, ntree = 5)
  expect_error(predict(rf_xy, holes[c("lat", "long", "depth")]), "missing values")
  expect_arg_error(leaf_nodes(rf_xy, holes, threads = 1), "X", "rows 3, 9",
                   class = "kelpieWeights_error_missing")
  # a forest list walks them by its own flags, as the routine does
  stumps <- make_forest(list(stump(send_missing_left = TRUE), stump(send_missing_left = FALSE)))
  expect_identical(leaf_nodes(stumps, matrix(c(4, NA, NaN, 6)), threads = 1),
                   cbind(c(2L, 2L, 2L, 3L), c(2L, 3L, 3L, 3L)))
})

test_that("NA leaves are refused downstream, not numbered as one shared leaf", {
  leaves <- matrix(c(1L, NA, 3L, 4L, NA, 4L), 3)
  for (f in list(global_leaves, leaf_membership)) {
    expect_arg_error(f(leaves, threads = 1), "leaves", "NA in row 2",
                     class = "kelpieWeights_error_missing")
  }
  expect_identical(global_leaves(leaves[-2, ], threads = 1), matrix(c(1L, 2L, 3L, 3L), 2))
})

test_that("fits are converted where a forest is due, other objects refused by class", {
  skip_if_not_installed("ranger")
  q <- datasets::quakes
  rg <- fit_ranger(mag ~ ., q)
  expect_identical(leaf_nodes(rg, q, threads = 1), leaf_nodes(as_leaf_forest(rg), q, threads = 1))
  expect_identical(leaf_nodes(rg$forest, q, threads = 1), peer_leaves(rg, q))
  expect_identical(as_leaf_forest(as_leaf_forest(rg)), as_leaf_forest(rg))
  others <- list(lm = lm(mag ~ lat, q), null = NULL, number = 1:3, text = "forest",
                 data_frame = q, func = mean)
  for (nm in names(others)) {
    cnd <- expect_arg_error(leaf_nodes(others[[nm]], q, threads = 1), "forest",
                            "as a forest", class = "kelpieWeights_error_not_a_forest")
    expect_arg_error(as_leaf_forest(others[[nm]]), "x", "as a forest",
                     class = "kelpieWeights_error_not_a_forest")
  }
  expect_match(conditionMessage(cnd), "cannot use an object of class \"function\" as a forest",
               fixed = TRUE)
  expect_arg_error(leaf_nodes(lm(mag ~ lat, q), q), "forest",
                   "cannot use an object of class \"lm\" as a forest")
  expect_arg_error(leaf_nodes(NULL, q), "forest", "cannot use NULL as a forest")
  partial <- make_forest(list(stump()))[1:4]
  expect_arg_error(leaf_nodes(partial, matrix(1), threads = 1), "forest",
                   "without the elements '_split_values', '_send_missing_left'")
})

test_that("converted forests print, format and summarise what they are", {
  skip_if_not_installed("ranger")
  q <- quakes_mixed()
  fit <- fit_ranger(mag ~ lat + long + region, q, respect.unordered.factors = "order")
  forest <- as_leaf_forest(fit)
  lines <- format(forest)
  nodes <- sum(lengths(lapply(fit$forest$child.nodeIDs, `[[`, 1L)))
  expect_match(lines[1], sprintf("from ranger: 10 trees, 3 variables (lat, long, region), %s nodes",
                                 format(nodes, big.mark = ",")), fixed = TRUE)
  expect_match(lines[2], "factor levels kept for region")
  expect_match(lines[3], "missing values in the data: refused")
  expect_output(expect_identical(print(forest), forest), "from ranger: 10 trees")
  s <- summary(forest)
  expect_s3_class(s, "summary_leaf_forest")
  expect_identical(sum(s$nodes), nodes)
  # leaves per tree: the distinct terminal nodes a tree can reach, ranger's own count
  is_leaf <- lapply(fit$forest$child.nodeIDs, function(ch) ch[[1]] == 0 & ch[[2]] == 0)
  expect_identical(s$leaves, vapply(is_leaf, sum, 0L))
  expect_true(all(s$depth >= 1L & s$depth < s$nodes))
  expect_output(print(s), "per tree")
})

test_that("bad arguments are classed errors naming the argument", {
  f <- make_forest(list(stump()))
  X <- matrix(c(4, 6))
  leaves <- matrix(c(3L, 7L, 3L, 5L, 5L, 2L), 3)
  case <- function(call, arg, pattern) list(call = call, arg = arg, pattern = pattern)
  cases <- list(
    case(quote(leaf_nodes(f, NULL)), "X", "not NULL"),
    case(quote(leaf_nodes(f, 1:3)), "X", "must be a data frame or a numeric matrix"),
    case(quote(leaf_nodes(f, matrix("a"))), "X", "not a character matrix"),
    case(quote(leaf_nodes(f, matrix(1i))), "X", "not a complex matrix"),
    case(quote(leaf_nodes(f, array(1, c(2, 1, 1)))), "X", "must be a data frame"),
    case(quote(leaf_nodes(f, data.frame(a = I(list(1, 2))))), "X", "column 'a' must be a plain column"),
    case(quote(leaf_nodes(f, X, threads = 0)), "threads", "between 1 and"),
    case(quote(leaf_nodes(f, X, threads = NA)), "threads", "not NA"),
    case(quote(leaf_nodes(f, X, threads = "2")), "threads", "a whole number"),
    case(quote(leaf_nodes(`[[<-`(f, "variable_names", 1), X)), "forest", "variable_names"),
    case(quote(global_leaves(NULL)), "leaves", "not NULL"),
    case(quote(global_leaves(as.data.frame(leaves))), "leaves", "an integer matrix"),
    case(quote(global_leaves(leaves > 3)), "leaves", "not a logical matrix"),
    case(quote(global_leaves(leaves + 0.5)), "leaves", "whole numbers"),
    case(quote(global_leaves(leaves * Inf)), "leaves", "whole numbers"),
    case(quote(global_leaves(leaves, threads = 1.5)), "threads", "a whole number"),
    case(quote(leaf_membership(1:3)), "leaves", "an integer matrix"),
    case(quote(leaf_membership(leaves, threads = -1)), "threads", "between 1 and"),
    case(quote(leaf_membership(matrix(NA_integer_, 2, 2))), "leaves", "NA in rows 1, 2")
  )
  for (cs in cases) {
    expect_arg_error(eval(cs$call), cs$arg, cs$pattern)
  }
  # empty data is no fault: no rows give no rows, whole-number doubles are ids
  expect_identical(leaf_nodes(f, X[0, , drop = FALSE], threads = 1), matrix(integer(0), 0, 1))
  expect_identical(global_leaves(leaves + 0, threads = 1), global_leaves(leaves, threads = 1))
  expect_identical(dim(leaf_membership(leaves[0, , drop = FALSE], threads = 1)), c(0L, 0L))
})

test_that("leaf_membership() refuses more entries than a dgCMatrix holds, saying what to do", {
  # 2^31 entries take 8 GB; a vector of 15 whose serialized dim claims
  # 65536 x 32768 reaches the check the same way, and only its dim is read
  raw_obj <- serialize(matrix(0L, 3, 5), NULL, xdr = TRUE)
  at <- which(vapply(seq_len(length(raw_obj) - 11L), function(k) {
    identical(raw_obj[k:(k + 11L)], as.raw(c(0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5)))
  }, logical(1)))
  raw_obj[at + 4:11] <- as.raw(c(0, 1, 0, 0, 0, 0, 0x80, 0))
  huge <- unserialize(raw_obj)
  cnd <- expect_arg_error(leaf_membership(huge, threads = 1), "leaves",
                          "65,536 rows x 32,768 trees = 2,147,483,648 entries",
                          class = "kelpieWeights_error_size")
  expect_match(conditionMessage(cnd), "build one matrix per group of trees")
})
