# Leaf lookup: the walk, its missing-value rules, the forest list and its faults.

test_that("the walk follows thresholds, missing values and infinities", {
  case <- function(x, flag, threshold, leaf) list(x = x, flag = flag, threshold = threshold, leaf = leaf)
  cases <- list(
    case(4, TRUE, 5, 2L), case(5, TRUE, 5, 2L), case(6, TRUE, 5, 3L),
    case(-0, TRUE, 0, 2L), case(Inf, TRUE, 5, 3L), case(-Inf, FALSE, 5, 2L),
    case(NA, TRUE, 5, 2L), case(NA, NA, 5, 2L), case(NA, FALSE, 5, 3L),
    case(NaN, FALSE, 5, 3L),
    case(NA, FALSE, NA, 2L), case(NaN, FALSE, NaN, 2L), case(4, TRUE, NA, 3L),
    case(-Inf, TRUE, NA, 3L)
  )
  for (cs in cases) {
    f <- make_forest(list(stump(value = cs$threshold, send_missing_left = cs$flag)))
    expect_identical(native_leaf_nodes(f, matrix(cs$x)), matrix(cs$leaf), info = deparse(cs))
  }
})

test_that("node numbers, roots, one-sided nodes and the list's shape are honoured", {
  leaf_root <- list(root = 3L, left = integer(5), right = integer(5), vars = integer(5),
                    values = numeric(5), send_missing_left = logical(5))
  # node 1 has only a right child: its zero left side leads to node 0, a leaf
  one_sided <- list(root = 1L, left = c(0L, 0L, 0L), right = c(0L, 2L, 0L),
                    vars = c(0L, 0L, 0L), values = c(0, 5, 0), send_missing_left = c(TRUE, TRUE, TRUE))
  X <- matrix(c(4, 6))
  expect_identical(native_leaf_nodes(make_forest(list(leaf_root)), X), matrix(c(4L, 4L)))
  # a tree that is only a leaf reads no data, so X may have no columns
  expect_identical(native_leaf_nodes(make_forest(list(leaf_root)), matrix(0, 2, 0)), matrix(c(4L, 4L)))
  expect_identical(native_leaf_nodes(make_forest(list(one_sided)), X), matrix(c(1L, 3L)))

  f <- make_forest(list(stump(), leaf_root, one_sided))
  full <- native_leaf_nodes(f, X)
  expect_identical(full, cbind(c(2L, 3L), 4L, c(1L, 3L)))
  # only the first `_num_trees` trees are walked; a double count is taken as an integer
  f2 <- f
  f2$`_num_trees` <- 2
  expect_identical(native_leaf_nodes(f2, X), full[, 1:2])
  # roots as a plain integer vector; extra elements, any order, first of two names
  f3 <- rev(f)
  f3$`_root_nodes` <- c(0L, 3L, 1L)
  f3$extra <- "ignored"
  f3 <- c(f3, list(`_num_trees` = 1L))
  expect_identical(native_leaf_nodes(f3, X), full)
})

test_that("empty extents give empty matrices, and tree data is still converted", {
  f <- make_forest(list(stump(), stump()))
  expect_identical(native_leaf_nodes(f, matrix(numeric(0), 0, 1)), matrix(integer(0), 0, 2))
  f0 <- f
  f0$`_num_trees` <- 0L
  expect_identical(native_leaf_nodes(f0, matrix(1:3)), matrix(integer(0), 3, 0))
  # with no rows, a tree's data is still fetched and converted
  bad <- f
  bad$`_split_values`[[2]] <- "a"
  expect_cpp_error(native_leaf_nodes(bad, matrix(numeric(0), 0, 1)), "Rcpp::not_compatible",
                   "Not compatible with requested type: [type=character; target=double].")
  # with no trees, the other elements must still be present
  f0$`_split_vars` <- NULL
  expect_cpp_error(native_leaf_nodes(f0, matrix(1)), "Rcpp::index_out_of_bounds",
                   "Index out of bounds: [index='_split_vars'].")
})

test_that("faults in the forest list are reported in the order of the work", {
  f <- make_forest(list(stump()))
  X <- matrix(1)
  case <- function(forest, class, message) list(forest = forest, class = class, message = message)
  cases <- list(
    case(unname(f), "Rcpp::index_out_of_bounds", "Object was created without names."),
    case(f[-1], "Rcpp::index_out_of_bounds", "Index out of bounds: [index='_num_trees']."),
    case(f[-6], "Rcpp::index_out_of_bounds",
         "Index out of bounds: [index='_send_missing_left']."),
    case(with_element(f, "_num_trees", 1:2), "Rcpp::not_compatible",
         "Expecting a single value: [extent=2]."),
    case(with_element(f, "_num_trees", "2"), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=integer]."),
    case(with_element(f, "_root_nodes", list(1:2)), "Rcpp::not_compatible",
         "Expecting a single value: [extent=2]."),
    case(with_element(f, "_child_nodes", list(list(c(1L, 0L, 0L), letters[1:3]))),
         "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=integer]."),
    case(with_element(f, "_split_vars", list(NULL)), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=NULL; target=integer]."),
    case(with_element(f, "_send_missing_left", list(list(TRUE))), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=list; target=logical].")
  )
  for (cs in cases) expect_cpp_error(native_leaf_nodes(cs$forest, X), cs$class, cs$message)
})

test_that("faults that would read outside a vector or loop forever are errors naming the tree", {
  X <- matrix(c(4, 6))
  tree2 <- function(...) make_forest(list(stump(), modifyList(stump(), list(...))))
  case <- function(forest, message) list(forest = forest, message = message)
  cycle <- "Child links of tree 2 form a cycle: a walk from the root passed more than 3 links."
  cases <- list(
    case(tree2(root = -1L), "Invalid root node in tree 2: -1."),
    case(tree2(root = NA_integer_), "Invalid root node in tree 2: NA."),
    case(tree2(left = c(-4L, 0L, 0L)), "Invalid child link in tree 2 at node 0: -4."),
    case(tree2(right = c(NA, 0L, 0L)), "Invalid child link in tree 2 at node 0: NA."),
    case(tree2(vars = c(NA, 0L, 0L)), "Invalid split variable in tree 2 at node 0: NA."),
    case(tree2(vars = c(-1L, 0L, 0L)), "Invalid split variable in tree 2 at node 0: -1."),
    # node 1 has only a right child, so 4 <= 9 takes its zero left side back to node 0
    case(tree2(right = c(2L, 2L, 0L), values = c(5, 9, 0)), cycle),
    # node 1 sends values above its threshold 0 to itself
    case(tree2(right = c(2L, 1L, 0L)), cycle)
  )
  for (cs in cases) {
    expect_cpp_error(native_leaf_nodes(cs$forest, X), "std::invalid_argument", cs$message)
  }
  # a self-loop of a one-sided node on the root
  loop <- make_forest(list(list(root = 0L, left = 0L, right = 0L, vars = 0L,
                                values = 5, send_missing_left = TRUE)))
  loop$`_child_nodes`[[1]] <- list(0L, 0L)
  expect_identical(native_leaf_nodes(loop, X), matrix(c(1L, 1L)))  # both links 0: a leaf
  loop$`_child_nodes`[[1]] <- list(0L, 1L)  # node 0 goes left to node 0 for x <= 5
  expect_cpp_error(native_leaf_nodes(loop, X), "std::invalid_argument")
  # a fault that no observation meets is never reported
  unused <- tree2(left = c(1L, 0L, 0L, -1L), right = c(2L, 0L, 0L, 7L),
                  vars = c(0L, 0L, 0L, NA))
  expect_identical(native_leaf_nodes(unused, X)[, 2], c(2L, 3L))
})

test_that("a bad tree count is refused before anything is allocated", {
  f <- make_forest(list(stump()))
  for (bad in list(-1L, NA_integer_, NA_real_, -1e6)) {
    f$`_num_trees` <- bad
    expect_cpp_error(native_leaf_nodes(f, matrix(1)), "std::invalid_argument")
  }
  expect_error(native_leaf_nodes(f, matrix(1)), "_num_trees must be a count of trees")
})

test_that("tree lists shorter than the tree count warn, then fail on the missing tree", {
  f <- make_forest(list(stump()), num_trees = 2L)
  expect_warning(
    expect_cpp_error(native_leaf_nodes(f, matrix(1)), "Rcpp::not_compatible",
                     "Expecting a single value: [extent=0]."),
    "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE)
  # short per-node vectors warn at each read and read as NA; a vector that is
  # never read at the missing position raises nothing
  short <- make_forest(list(modifyList(stump(), list(values = 5))))
  expect_identical(with_warnings(native_leaf_nodes(short, matrix(c(4, 6)))),
                   list(value = matrix(c(2L, 3L)), warnings = character(0)))
  # node 1 has no right entry: NA is not "no child", so the node is inner,
  # its missing threshold sends 4 right, and the NA link is an error
  short$`_child_nodes`[[1]][[2]] <- 2L
  res <- with_warnings(native_leaf_nodes(short, matrix(4)))
  expect_identical(res$warnings, sprintf("subscript out of bounds (index 1 >= vector size %d)",
                                         c(1L, 1L, 1L)))
  expect_identical(conditionMessage(res$value),
                   "Node 1 of tree 1 lies past the end of its right child vector (length 1).")
})

test_that("a node past the end of its tree's vectors is reported as that, after the same warnings", {
  X <- matrix(c(4, 6))
  tree2 <- function(...) make_forest(list(stump(), modifyList(stump(), list(...))))
  oob <- function(index, size) sprintf("subscript out of bounds (index %d >= vector size %d)", index, size)
  case <- function(name, forest, X, message, warnings) {
    list(name = name, forest = forest, X = X, message = message, warnings = warnings)
  }
  cases <- list(
    # the root's NA entries made it an inner node with split variable NA
    case("root past the end", tree2(root = 5L), X,
         "Node 5 of tree 2 lies past the end of its left child vector (length 3).",
         oob(c(5L, 5L, 5L), 3L)),
    # going left from the root reads the empty vector again: a link of NA
    case("empty left vector, left turn", tree2(left = integer(0)), matrix(4),
         "Node 0 of tree 2 lies past the end of its left child vector (length 0).",
         oob(c(0L, 0L), 0L)),
    # going right, nodes 0 and 2 (no left entries, so inner) send 6 round in circles
    case("empty left vector, right turns", tree2(left = integer(0)), matrix(6),
         "Node 0 of tree 2 lies past the end of its left child vector (length 0).",
         oob(c(0L, 2L, 0L, 2L), 0L)),
    case("empty split variables", tree2(vars = integer(0)), X,
         "Node 0 of tree 2 lies past the end of its split variable vector (length 0).",
         oob(0L, 0L))
  )
  for (cs in cases) {
    res <- with_warnings(native_leaf_nodes(cs$forest, cs$X))
    expect_s3_class(res$value, "std::invalid_argument")
    expect_identical(conditionMessage(res$value), cs$message, label = cs$name)
    expect_identical(res$warnings, cs$warnings, label = cs$name)
  }
})

test_that("random forests agree with the plain-R walk cell by cell", {
  set.seed(42)
  for (config in list(list(one_sided = FALSE, na_values = FALSE),
                      list(one_sided = FALSE, na_values = TRUE),
                      list(one_sided = TRUE, na_values = TRUE))) {
    for (rep in 1:3) {
      p <- sample(1:4, 1)
      f <- do.call(random_forest_list, c(list(n_trees = 6, size = sample(c(1, 3, 15, 61), 1),
                                              p = p), config))
      X <- random_X(150, p, unlist(f$`_split_values`))
      expect_identical(native_leaf_nodes(f, X), ref_leaf_nodes(f, X), info = deparse(config))
    }
  }
  # more rows than one block and a remainder, deep trees
  f <- random_forest_list(4, 401, 3)
  X <- random_X(1037, 3, unlist(f$`_split_values`))
  expect_identical(native_leaf_nodes(f, X), ref_leaf_nodes(f, X))
  # top levels without a leaf, up to the whole tree, as lists and packed, with
  # and without missing values in X
  for (complete in c(1L, 4L, 6L)) {
    f <- random_forest_list(3, sample(c(2^(complete + 1L) - 1L, 301L), 1L), 3, complete = complete,
                            na_values = complete == 4L)
    X <- random_X(1037, 3, unlist(f$`_split_values`))
    packed <- kelpieWeights:::pack_forest(f, ncol(X), 1L)
    expect_s3_class(packed, "packed_forest")
    for (x in list(X, replace(X, is.na(X), 0.5))) {
      ref <- ref_leaf_nodes(f, x)
      expect_identical(native_leaf_nodes(f, x), ref, info = complete)
      expect_identical(leaf_nodes(packed, x, threads = 2), ref, info = complete)
    }
  }
  # a node out of the root's reach is left out of the packed records
  orphan <- list(root = 0L, left = c(1L, 0L, 0L, 0L), right = c(2L, 0L, 0L, 0L),
                 vars = c(0L, 0L, 0L, 0L), values = c(0.2, 0, 0, 0),
                 send_missing_left = c(TRUE, FALSE, FALSE, FALSE))
  f <- make_forest(list(orphan, random_tree(301, 3, complete = 4L)))
  X <- random_X(300, 3, unlist(f$`_split_values`))
  packed <- kelpieWeights:::pack_forest(f, ncol(X), 2L)
  expect_identical(lengths(packed$`_packed_nodes`), c(3L, 301L) * 16L)
  expect_identical(leaf_nodes(packed, X, threads = 2), ref_leaf_nodes(f, X))
})
