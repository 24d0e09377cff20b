# Threads: every thread count gives the one-thread answer, warnings and errors included.

# 7 threads (more than the cores of most test machines) except under R CMD
# check, where tests keep to 2.
thread_counts <- if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_"))) 1:2 else c(1L, 2L, 7L)
many_threads <- max(thread_counts)

# What a call gives: its value or its error (class and message), and its
# warnings in order.
outcome_of <- function(expr) {
  got <- with_warnings(expr)
  v <- got$value
  if (inherits(v, "condition")) v <- list(class = class(v), message = conditionMessage(v))
  list(value = v, warnings = got$warnings)
}

test_that("leaf lookup gives the same matrix for 1, 2 and 7 threads", {
  set.seed(7)
  # more trees than are packed at once, more rows than one block of a walk;
  # deep and one-sided trees, missing thresholds and values
  p <- 4L
  forests <- list(
    many = random_forest_list(150, 31, p, one_sided = TRUE, na_values = TRUE),
    deep = random_forest_list(5, 2001, p, na_values = TRUE),
    stumps = make_forest(lapply(1:70, function(k) stump(value = k / 10)))
  )
  for (name in names(forests)) {
    f <- forests[[name]]
    X <- random_X(9001, p, unlist(f$`_split_values`))
    serial <- native_leaf_nodes(f, X)
    expect_identical(serial[, 1:3], ref_leaf_nodes(with_element(f, "_num_trees", 3L), X),
                     label = name)
    for (threads in thread_counts) {
      expect_identical(native_leaf_nodes_threads(f, X, threads), serial,
                       label = sprintf("%s, %d threads", name, threads))
    }
    expect_identical(leaf_nodes(f, X, threads = 2), serial, label = name)
  }
})

test_that("a ranger forest gives ranger's terminal nodes with 1 and 2 threads", {
  skip_if_not_installed("ranger")
  set.seed(11)
  rf <- ranger::ranger(Sepal.Length ~ ., data = iris[, 1:4], num.trees = 30, num.threads = 1,
                       min.node.size = 2)
  X <- as.matrix(iris[rep(seq_len(150), 40), rf$forest$independent.variable.names])
  X <- X + rnorm(length(X), sd = 0.1)
  want <- predict(rf, X, type = "terminalNodes", num.threads = 1)$predictions + 1L
  forest <- as_leaf_forest(rf)
  for (threads in 1:2) {
    leaves <- leaf_nodes(forest, X, threads = threads)
    expect_true(all(leaves == want))
    expect_identical(global_leaves(leaves, threads = threads), ref_global_leaves(leaves))
    expect_identical(leaf_membership(leaves, threads = threads), ref_membership(leaves))
  }
})

test_that("renumbering and the membership matrix are the same for 1, 2 and 7 threads", {
  set.seed(13)
  big <- .Machine$integer.max
  # dense ids (direct table), ids over the whole range and NA beside small
  # ids (hash table); columns alternating between them, so that a worker's
  # tables meet entries left by other columns; no rows, one row
  shapes <- list(
    dense = random_leaves(700, 40, 1:90),
    spread = random_leaves(300, 23, sample.int(big, 5000)),
    mixed = cbind(random_leaves(500, 5, 1:50), random_leaves(500, 3, sample.int(big, 600)),
                  random_leaves(500, 5, c(NA, 1001:1040))),
    no_rows = matrix(integer(0), 0, 9),
    one_row = random_leaves(1, 11, -5:5),
    one_tree = random_leaves(3000, 1, 1:3000)
  )
  for (name in names(shapes)) {
    leaves <- shapes[[name]]
    g <- native_global_leaves(leaves)
    z <- native_leaf_membership(leaves)
    expect_identical(g, ref_global_leaves(leaves), label = name)
    expect_membership_parts(z, leaves)
    for (threads in thread_counts) {
      expect_identical(native_global_leaves_threads(leaves, threads), g,
                       label = sprintf("%s, %d threads", name, threads))
      expect_identical(native_leaf_membership_threads(leaves, threads), z,
                       label = sprintf("%s, %d threads", name, threads))
    }
  }
})

test_that("trees numbered in several rounds get their offsets right", {
  # Two threads number about 2^21 elements a round, here three trees, and
  # add the offsets afterwards; one thread numbers in one pass with running
  # offsets.
  set.seed(14)
  leaves <- random_leaves(2^19 + 3, 8, 1:4000)
  one <- native_global_leaves(leaves)
  expect_identical(native_global_leaves_threads(leaves, 2L), one)
  expect_identical(one[, 8] - min(one[, 8]), match(leaves[, 8], unique(leaves[, 8])) - 1L)
  expect_identical(max(one), sum(apply(leaves, 2, function(col) length(unique(col)))))
})

test_that("malformed forests give the one-thread warnings, in order, and its error", {
  set.seed(17)
  good <- lapply(1:90, function(k) random_tree(15, 2))
  X <- random_X(5000, 2)
  # a per-node vector too short: the checked walk warns at its reads
  short <- modifyList(stump(), list(values = 5))
  short$right <- c(2L, 2L, 0L)
  short$vars <- c(0L, 1L, 0L)
  # split variables given as doubles, one out of integer range: R's coercion warns
  coerced <- good[[1]]
  coerced$vars <- as.double(coerced$vars)
  coerced$vars[!coerced$left & !coerced$right][1] <- Inf
  past_x <- stump(var = 2L)                      # reads past the columns of X
  cycle <- cycle_tree(3L, 1L, "left")
  build <- function(at) {
    trees <- good
    for (k in names(at)) trees[[as.integer(k)]] <- at[[k]]
    make_forest(trees)
  }
  forests <- list(
    warnings = build(list(`5` = short, `20` = coerced, `66` = past_x, `67` = short)),
    error_after_warnings = build(list(`3` = past_x, `40` = short, `41` = cycle, `80` = short)),
    conversion_error = build(list(`10` = short, `70` = modifyList(stump(), list(values = "a")),
                                  `71` = short)),
    missing_tree = with_element(build(list(`2` = short)), "_num_trees", 95L)
  )
  for (name in names(forests)) {
    f <- forests[[name]]
    serial <- outcome_of(native_leaf_nodes(f, X))
    expect_gt(length(serial$warnings), 0L)
    for (threads in unique(c(2L, many_threads))) {
      expect_identical(outcome_of(native_leaf_nodes_threads(f, X, threads)), serial,
                       label = sprintf("%s, %d threads", name, threads))
    }
  }
  # and every case of the leaf lookup corpus, in a child in case one hangs
  cases <- Filter(function(case) case$routine == "leaf_nodes" && length(case$args) == 2L,
                  malformed_corpus())
  problem <- in_child(function() {
    for (case in cases) {
      serial <- outcome_of(corpus_call(case))
      threaded <- outcome_of(native_call("leaf_nodes_threads", c(case$args, list(2L, FALSE, "leaf_nodes"))))
      if (!identical(threaded, serial)) return(case$name)
    }
    ""
  }, corpus_time_limit())
  expect_identical(problem, "")
})

# Evaluates `expr` with the environment variable and the option of the thread
# count set (NA unsets the variable, NULL the option), and restores both.
with_thread_settings <- function(env, opt, expr) {
  old_env <- Sys.getenv("R_KELPIEWEIGHTS_NUM_THREADS", NA)
  old_opt <- options(kelpieWeights.num.threads = opt)
  on.exit({
    options(old_opt)
    if (is.na(old_env)) Sys.unsetenv("R_KELPIEWEIGHTS_NUM_THREADS")
    else Sys.setenv(R_KELPIEWEIGHTS_NUM_THREADS = old_env)
  })
  if (is.na(env)) Sys.unsetenv("R_KELPIEWEIGHTS_NUM_THREADS")
  else Sys.setenv(R_KELPIEWEIGHTS_NUM_THREADS = env)
  expr
}

test_that("the default thread count comes from the variable, then the option, then 2, and refuses bad settings", {
  # env, option, and the count or the setting an error must name
  case <- function(env, opt, want) list(env = env, opt = opt, want = want)
  env_var <- "R_KELPIEWEIGHTS_NUM_THREADS"
  option <- "kelpieWeights.num.threads"
  cases <- list(
    case(NA, NULL, 2L), case("", NULL, 2L), case("", 3, 3L),
    case(NA, 1, 1L), case(NA, 1024, 1024L), case(NA, 4L, 4L),
    case("1", NULL, 1L), case("1024", NULL, 1024L), case("2.0", NULL, 2L), case("1e3", NULL, 1000L),
    # the variable comes first: a bad option behind a good variable is never read
    case("3", 5, 3L), case("3", "many", 3L),
    case("0", NULL, env_var), case("-1", NULL, env_var), case("1025", NULL, env_var),
    case("1e6", NULL, env_var), case("2.5", NULL, env_var), case("two", NULL, env_var),
    case("NA", NULL, env_var), case("Inf", NULL, env_var), case("1e6", 2, env_var),
    case(NA, 0, option), case(NA, -2, option), case(NA, 1025, option), case(NA, 1e6, option),
    case(NA, 2.5, option), case(NA, NA, option), case(NA, NA_real_, option), case(NA, Inf, option),
    case(NA, "2", option), case(NA, c(1, 2), option), case(NA, list(2), option),
    case(NA, numeric(0), option)
  )
  for (cs in cases) {
    label <- sprintf("env %s, option %s", cs$env, deparse(cs$opt))
    got <- with_thread_settings(cs$env, cs$opt, tryCatch(default_threads(), error = identity))
    if (is.integer(cs$want)) {
      expect_identical(got, cs$want, label = label)
      next
    }
    expect_s3_class(got, c("kelpieWeights_error_setting", "kelpieWeights_error"))
    expect_identical(got$arg, cs$want, label = label)
    msg <- conditionMessage(got)
    expect_true(startsWith(msg, paste0("`", cs$want, "` must be a whole number of threads from 1 to 1024")),
                label = label)
    # and says how to put it right
    expect_match(msg, if (cs$want == env_var) "Sys.unsetenv" else "options\\(kelpieWeights.num.threads = NULL\\)",
                 label = label)
  }
})

test_that("the R functions check threads and progress and print nothing by default", {
  leaves <- matrix(c(3L, 7L, 3L, 5L, 5L, 2L), 3)
  f <- make_forest(list(stump()))
  calls <- list(
    leaf_nodes = function(...) leaf_nodes(f, matrix(c(4, 6)), ...),
    global_leaves = function(...) global_leaves(leaves, ...),
    leaf_membership = function(...) leaf_membership(leaves, ...)
  )
  for (stem in names(calls)) {
    for (bad in list(0, -1, NA, 2.5, "2", c(1, 2), 1025)) {
      expect_error(calls[[stem]](threads = bad), "`threads`", class = "kelpieWeights_bad_argument")
    }
    for (bad in list(NA, "yes", 1, logical(0))) {
      expect_error(calls[[stem]](progress = bad), "`progress`",
                   class = "kelpieWeights_bad_argument")
    }
    expect_identical(calls[[stem]](threads = 1), calls[[stem]](threads = 2))
    # a bad setting fails the call that takes the default, naming the setting
    expect_error(with_thread_settings("1e6", NULL, calls[[stem]]()), "R_KELPIEWEIGHTS_NUM_THREADS",
                 class = "kelpieWeights_error_setting")
    expect_error(with_thread_settings(NA, 0, calls[[stem]]()), "kelpieWeights.num.threads",
                 class = "kelpieWeights_error_setting")
    # and not one that passes its own count
    expect_identical(with_thread_settings("1e6", 0, calls[[stem]](threads = 1)), calls[[stem]](threads = 1))
    expect_silent(calls[[stem]]())
    expect_silent(calls[[stem]](progress = TRUE))  # short calls stay silent
  }
})

test_that("a child forked after its parent ran threads gets the same answers", {
  skip_on_os("windows")
  set.seed(19)
  f <- make_forest(lapply(1:40, function(k) stump(value = k / 4)))
  X <- matrix(runif(9000) * 10)
  leaves <- native_leaf_nodes_threads(f, X, 2L)  # the parent's threads now exist
  z <- native_leaf_membership(leaves)
  g <- native_global_leaves(leaves)
  problem <- in_child(function() {
    same <- identical(native_leaf_nodes_threads(f, X, 2L), leaves) &&
      identical(native_leaf_membership_threads(leaves, 2L), z) &&
      identical(native_global_leaves_threads(leaves, many_threads), g)
    if (same) "" else "a different answer"
  }, 30)
  expect_identical(problem, "")
})

test_that("every threaded routine refuses a thread count outside 1 to 1024 with one message", {
  answers <- corpus_answers()
  threaded <- Filter(function(r) !is.null(r$threads), native_routines)
  counts <- list(list(0L, "0"), list(-3L, "-3"), list(1025L, "1025"),
                 list(.Machine$integer.max, "2147483647"), list(NA_integer_, "NA"))
  for (stem in names(threaded)) {
    for (count in counts) {
      args <- replace(answers[[stem]]$args, threaded[[stem]]$threads, list(count[[1]]))
      got <- tryCatch(native_call(stem, args), error = identity)
      if (!inherits(got, "error")) {
        fail(sprintf("%s ran with %s threads", stem, count[[2]]))
        next
      }
      expect_cpp_error(got, "std::invalid_argument",
                       sprintf("threads must be a count from 1 to 1024, not %s.", count[[2]]))
    }
  }
  # the refusals leave every routine answering as before
  expect_identical(sanity_problem(answers), "")
})
