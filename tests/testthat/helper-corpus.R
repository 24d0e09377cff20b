# Malformed inputs derived from valid ones, and the contract every routine keeps on them.

# The valid inputs the corpus is derived from: a forest of a stump and a
# two-level tree over two columns, data with missing values, a leaf matrix,
# and a membership matrix with its right-hand side.
corpus_base <- function() {
  deep <- list(root = 0L, left = c(1L, 0L, 3L, 0L, 0L), right = c(2L, 0L, 4L, 0L, 0L),
               vars = c(1L, 0L, 0L, 0L, 0L), values = c(0.5, 0, 5, 0, 0),
               send_missing_left = c(FALSE, TRUE, TRUE, TRUE, TRUE))
  list(forest = make_forest(list(stump(), deep)),
       X = cbind(c(4, 5, 6, NA), c(-1, 0, 2, NaN)),
       leaves = matrix(c(3L, 7L, 3L, 5L, 5L, 2L), 3),
       Z = dgc(3, 4, i = c(1, 2, 3, 1, 2, 3), j = c(1, 1, 2, 3, 4, 4)),
       b = c(1, 2, 3))
}

# One case: a routine, the arguments handed to .Call as they stand, whether a
# plain R error is the documented outcome (R's argument count check, an
# as.list failure), and whether R's own coercion warning may come too: a
# double out of integer range, or a complex value with an imaginary part,
# draws one when the conversion coerces it.
corpus_case <- function(name, routine, args, r_error = FALSE, coercion_warning = FALSE) {
  list(name = name, routine = routine, args = args, r_error = r_error,
       coercion_warning = coercion_warning)
}

corpus_call <- function(case) native_call(case$routine, case$args)

imax <- .Machine$integer.max

# Replacements of one vector; each derives a broken (or merely odd) vector
# from a valid one. `coerce_warns` marks those whose conversion to an integer
# vector draws R's out-of-range warning.
vector_mutations <- list(
  drop_last = function(v) v[-length(v)],
  first_only = function(v) v[1L],
  empty = function(v) v[0L],
  doubled = function(v) c(v, v),
  padded_na = function(v) c(v, NA),
  character = function(v) as.character(v),
  list = function(v) as.list(v),
  null = function(v) NULL,
  complex = function(v) as.complex(v),
  raw = function(v) as.raw(abs(as.integer(v)) %% 256L),
  fractional = function(v) as.double(v) + 0.75,
  logical = function(v) as.logical(v),
  factor = function(v) factor(v),
  matrix = function(v) matrix(v, 1L),
  environment = function(v) new.env(),
  na_first = function(v) replace(v, 1L, NA),
  na_all = function(v) rep(v[NA_integer_], length(v)),
  na_inner = function(v) replace(v, 3L, NA),
  negative_first = function(v) replace(v, 1L, -1L),
  negative_inner = function(v) replace(v, 3L, -3L),
  huge_first = function(v) replace(v, 1L, imax),
  most_negative = function(v) replace(v, 1L, -imax),
  past_end_first = function(v) replace(v, 1L, length(v)),
  past_end_inner = function(v) replace(v, 3L, length(v) + 7L),
  nan = function(v) replace(as.double(v), 1L, NaN),
  inf = function(v) replace(as.double(v), 1L, Inf),
  minus_inf = function(v) replace(as.double(v), c(1L, 3L), -Inf)
)
coerce_warns <- c("inf", "minus_inf")
# Made to be broken: what R warns while making them (NAs from labels,
# values out of a byte's range) is no finding.
vector_mutations <- lapply(vector_mutations, function(mutate) function(v) suppressWarnings(mutate(v)))

# Replacements of a whole per-tree list (an element of the forest).
list_mutations <- list(
  first_only = function(l) l[1L],
  empty = function(l) list(),
  doubled = function(l) c(l, l),
  null = function(l) NULL,
  character = function(l) c("a", "b"),
  integers = function(l) 0:1,
  closure = function(l) function(x) x,
  data_frame = function(l) data.frame(a = 0:1),
  nested = function(l) list(l, l),
  external_pointer = function(l) new("externalptr")
)

# A tree whose nodes 0 .. lead - 1 form a path into a cycle of `len` nodes.
# Every node sends its tested value one way into the next node and the other
# way to the leaf at the end; `side` picks which way the data goes.
cycle_tree <- function(len, lead, side) {
  k <- lead + len
  nxt <- c(seq_len(k - 1L), lead)  # node j -> j + 1, the last back into the cycle
  leaf <- k
  into <- c(nxt, 0L)
  out <- c(rep(leaf, k), 0L)
  list(root = 0L,
       left = as.integer(if (side == "left") into else out),
       right = as.integer(if (side == "left") out else into),
       vars = rep(0L, k + 1L),
       # left for x <= 10, right for x > -10: the data lies between
       values = rep(if (side == "left") 10 else -10, k + 1L),
       send_missing_left = rep(side == "left", k + 1L))
}

forest_cases <- function(base) {
  f <- base$forest
  X <- base$X
  leaf_case <- function(name, forest, X = base$X, ...) {
    corpus_case(paste0("leaf_nodes/", name), "leaf_nodes", list(forest, X), ...)
  }
  tree2 <- function(field, value) {
    g <- f
    if (field %in% c("left", "right")) {
      g$`_child_nodes`[[2]][match(field, c("left", "right"))] <- list(value)
    } else {
      g[[c(vars = "_split_vars", values = "_split_values", send_missing_left = "_send_missing_left")[[field]]]][2] <-
        list(value)
    }
    g
  }
  renamed <- function(names) `attr<-`(f, "names", names)

  node_vectors <- list(left = f$`_child_nodes`[[2]][[1]], right = f$`_child_nodes`[[2]][[2]],
                       vars = f$`_split_vars`[[2]], values = f$`_split_values`[[2]],
                       send_missing_left = f$`_send_missing_left`[[2]])
  per_node <- unlist(lapply(names(node_vectors), function(field) {
    lapply(names(vector_mutations), function(m) {
      value <- suppressWarnings(vector_mutations[[m]](node_vectors[[field]]))
      leaf_case(sprintf("tree 2 %s/%s", field, m), tree2(field, value),
                coercion_warning = m %in% coerce_warns && field != "values")
    })
  }), recursive = FALSE)

  per_tree <- unlist(lapply(names(f)[-1], function(element) {
    lapply(names(list_mutations), function(m) {
      leaf_case(sprintf("%s/%s", element, m), with_element(f, element, list_mutations[[m]](f[[element]])),
                # as.list of a closure lists its formals, whose empty
                # default then fails as.list in turn
                r_error = m == "external_pointer" ||
                  (m == "closure" && element == "_child_nodes"))
    })
  }), recursive = FALSE)

  roots <- list(negative = -1L, na = NA_integer_, huge = imax, most_negative = -imax,
                past_end = 5L, two = 0:1, character = "0", null = NULL, empty = integer(0),
                fractional = 0.9, nan = NaN, list = list(0L), logical = TRUE, raw = as.raw(2))
  root_cases <- lapply(names(roots), function(m) {
    g <- f
    g$`_root_nodes`[2] <- list(roots[[m]])
    leaf_case(paste0("root of tree 2/", m), g)
  })

  lr <- f$`_child_nodes`[[2]]
  child_lists <- list(left_only = lr[1], none = list(), three = c(lr, lr[1]),
                      null_left = list(NULL, lr[[2]]), character_right = list(lr[[1]], "a"),
                      swapped = rev(lr), flat = c(lr[[1]], lr[[2]]), null = NULL)
  child_cases <- lapply(names(child_lists), function(m) {
    g <- f
    g$`_child_nodes`[2] <- list(child_lists[[m]])
    leaf_case(paste0("child list of tree 2/", m), g)
  })

  nm <- names(f)
  name_cases <- c(
    list(leaf_case("names/none", unname(f)),
         leaf_case("names/na", renamed(replace(nm, 2L, NA))),
         leaf_case("names/empty strings", renamed(rep("", length(nm)))),
         leaf_case("names/upper case", renamed(toupper(nm)))),
    lapply(nm, function(n) leaf_case(paste0("names/missing ", n), f[setdiff(nm, n)])),
    # of two elements with one name the first is used: a bad first copy fails,
    # a bad second copy changes nothing
    lapply(nm, function(n) leaf_case(paste0("names/bad copy before ", n),
                                     c(stats::setNames(list("x"), n), f))),
    lapply(nm, function(n) leaf_case(paste0("names/bad copy after ", n),
                                     c(f, stats::setNames(list("x"), n))))
  )

  counts <- list(zero = 0L, three = 3L, hundred = 100L, million = 1e6, negative = -1L,
                 most_negative = -imax, na = NA_integer_, na_real = NA_real_, nan = NaN,
                 fractional = 2.9, character = "2", logical = TRUE, list = list(2L),
                 null = NULL, empty = integer(0), two = c(1L, 2L), complex = 2 + 0i,
                 raw = as.raw(2))
  count_cases <- c(
    lapply(names(counts), function(m) leaf_case(paste0("_num_trees/", m),
                                                with_element(f, "_num_trees", counts[[m]]))),
    list(leaf_case("_num_trees/inf", with_element(f, "_num_trees", Inf), coercion_warning = TRUE),
         leaf_case("_num_trees/huge, no rows", with_element(f, "_num_trees", imax), X[0, , drop = FALSE]))
  )

  data <- list(character = matrix("a", 2, 2), data_frame = data.frame(a = 1), vector = c(4, 6),
               array = array(1, c(2, 2, 2)), null = NULL, integer = matrix(4:7, 2),
               logical = matrix(c(TRUE, NA), 2, 2), complex = matrix(1i, 2, 2),
               no_rows = X[0, , drop = FALSE], no_columns = X[, 0, drop = FALSE],
               one_column = X[, 1, drop = FALSE], infinite = matrix(c(Inf, -Inf, NaN, NA), 2, 2),
               list_matrix = matrix(list(1, 2, 3, 4), 2))
  data_cases <- lapply(names(data), function(m) {
    leaf_case(paste0("X/", m), f, data[[m]], coercion_warning = m == "complex")
  })

  other_forests <- list(null = NULL, empty_list = list(), character = "forest", closure = mean,
                        environment = list2env(f), integer = 1:6,
                        external_pointer = new("externalptr"))
  other_cases <- lapply(names(other_forests), function(m) {
    leaf_case(paste0("forest/", m), other_forests[[m]], r_error = m == "external_pointer")
  })

  cycle_cases <- unlist(lapply(1:8, function(len) {
    lapply(list(c(0L, 1L), c(3L, 1L), c(0L, 2L)), function(v) {
      side <- c("left", "right")[v[[2]]]
      tree <- cycle_tree(len, v[[1]], side)
      leaf_case(sprintf("cycle/length %d after %d nodes, %s links", len, v[[1]], side),
                make_forest(list(stump(), tree)))
    })
  }), recursive = FALSE)

  c(per_node, per_tree, root_cases, child_cases, name_cases, count_cases, data_cases,
    other_cases, cycle_cases)
}

leaf_matrix_cases <- function(base) {
  L <- base$leaves
  mats <- list(
    na_some = replace(L, c(2L, 6L), NA), na_all = L[] + NA_integer_,
    huge = replace(L, 1:4, imax), most_negative = replace(L, c(1L, 5L), -imax),
    extremes = matrix(c(imax, -imax, NA, 0L, -imax, imax), 3),
    no_rows = L[0, , drop = FALSE], no_columns = L[, 0, drop = FALSE], empty = L[0, 0],
    one = L[1, 1, drop = FALSE], sparse_ids = matrix(c(-1e9, 0, 1e9, 7, 2e9, -2e9), 3),
    logical = matrix(c(TRUE, NA, FALSE, FALSE), 2), fractional = L + c(0.9, -0.9),
    nan = replace(L + 0, 2L, NaN), character = matrix("1", 2, 2),
    list_matrix = matrix(list(1L, 2L), 1), complex = L + 0i, raw = matrix(as.raw(1:4), 2),
    vector = c(L), array = array(1L, c(2, 2, 2)), data_frame = as.data.frame(L), null = NULL,
    factor = factor(L), s4 = base$Z, environment = new.env(), closure = mean,
    long_column = matrix(rep(c(1L, -imax, imax, NA), 50), 200)
  )
  warns <- list(inf = replace(L + 0, 1L, Inf), beyond_integers = L * 1e10,
                imaginary = L + 1i)
  cases <- function(set, coercion_warning) {
    unlist(lapply(names(set), function(m) {
      lapply(c("global_leaves", "leaf_membership"), function(routine) {
        corpus_case(sprintf("%s/%s", routine, m), routine, list(set[[m]]),
                    coercion_warning = coercion_warning)
      })
    }), recursive = FALSE)
  }
  c(cases(mats, FALSE), cases(warns, TRUE))
}

set_slot <- function(obj, name, value) {
  methods::slot(obj, name, check = FALSE) <- value
  obj
}

solver_cases <- function(base) {
  Z <- base$Z
  b <- base$b
  cg_case <- function(name, Z = base$Z, b = base$b, tol = 1e-8, max_iter = 20L, lambda = 1,
                      ...) {
    corpus_case(paste0("cg_solve/", name), "cg_solve", list(Z, b, tol, max_iter, lambda), ...)
  }
  slots <- list(
    p = list(drop_last = Z@p[-5], first_only = 0L, empty = integer(0),
             decreasing = c(0L, 3L, 2L, 4L, 6L), starts_at_one = c(1L, 2L, 3L, 4L, 6L),
             past_entries = c(0L, 2L, 3L, 4L, 9L), short_of_entries = c(0L, 2L, 3L, 4L, 5L),
             na_inner = c(0L, NA, 3L, 4L, 6L), na_last = c(0L, 2L, 3L, 4L, NA),
             negative = c(0L, -2L, 3L, 4L, 6L), huge_last = c(0L, 2L, 3L, 4L, imax),
             all_zero = integer(5), fractional = c(0, 2.5, 3, 4, 6), character = as.character(Z@p),
             null = NULL, list = as.list(Z@p), complex = as.complex(Z@p), raw = as.raw(Z@p)),
    i = list(row_count = replace(Z@i, 2L, 3L), negative = replace(Z@i, 4L, -1L),
             na = replace(Z@i, 6L, NA), huge = replace(Z@i, 1L, imax),
             most_negative = replace(Z@i, 1L, -imax), unsorted = c(1L, 0L, 2L, 0L, 2L, 1L),
             duplicated = c(0L, 0L, 2L, 0L, 1L, 1L), drop_last = Z@i[-6], empty = integer(0),
             fractional = Z@i + 0.9, character = as.character(Z@i), null = NULL,
             logical = Z@i > 0L, complex = as.complex(Z@i)),
    x = list(drop_last = Z@x[-6], empty = numeric(0), nan = replace(Z@x, 2L, NaN),
             na = replace(Z@x, 3L, NA), inf = replace(Z@x, 1L, Inf),
             minus_inf = replace(Z@x, 4L, -Inf), both_infinities = replace(Z@x, 1:2, c(Inf, -Inf)),
             huge = Z@x * 1e308, zero = Z@x * 0, negative = -Z@x, non_unit = Z@x * c(1, 2),
             character = as.character(Z@x), null = NULL, logical = Z@x > 0,
             complex = as.complex(Z@x), raw = as.raw(Z@x)),
    Dim = list(one = 3L, none = integer(0), three = c(3L, 4L, 1L), negative_rows = c(-1L, 4L),
               na_columns = c(3L, NA), na_rows = c(NA, 4L), more_columns = c(3L, 5L),
               fewer_columns = c(3L, 3L), fewer_rows = c(2L, 4L), huge_rows = c(imax, 4L),
               huge_columns = c(3L, imax), most_negative_columns = c(3L, -imax),
               fractional = c(3.5, 4.5), character = c("3", "4"), null = NULL)
  )
  slot_cases <- unlist(lapply(names(slots), function(s) {
    lapply(names(slots[[s]]), function(m) {
      cg_case(sprintf("slot %s/%s", s, m), set_slot(Z, s, slots[[s]][[m]]))
    })
  }), recursive = FALSE)

  others <- list(
    lapply(c("Dim", "i", "p", "x"), function(s) {
      cg_case(paste0("missing slot ", s), `attr<-`(Z, s, NULL))
    }),
    list(cg_case("class/triplet", methods::as(Z, "TsparseMatrix")),
         cg_case("class/symmetric", Matrix::forceSymmetric(dgc(3, 3, 1:3, 1:3))),
         cg_case("class/undefined", `attr<-`(Z, "class", "kelpieNoSuchClass")),
         cg_case("class/none", `attr<-`(Z, "class", NULL)),
         cg_case("class/base matrix", as.matrix(Z)),
         cg_case("class/null", NULL),
         cg_case("class/list", list(i = Z@i, p = Z@p, x = Z@x, Dim = Z@Dim)),
         cg_case("empty/no rows", dgc(0, 2), numeric(0)),
         cg_case("empty/no columns", dgc(3, 0)),
         cg_case("empty/no entries", dgc(3, 4)))
  )
  rhs <- list(short = b[-1], long = c(b, 1), empty = numeric(0), na = replace(b, 2L, NA),
              nan = replace(b, 1L, NaN), inf = replace(b, 3L, Inf), character = as.character(b),
              list = as.list(b), null = NULL, complex = b + 1i, logical = b > 1,
              matrix = matrix(b), raw = as.raw(b), huge = b * 1e308)
  scalars <- list(
    tol = list(na = NA, nan = NaN, negative = -1, inf = Inf, empty = numeric(0), two = c(1, 2),
               character = "a", null = NULL, list = list(1)),
    max_iter = list(na = NA_integer_, most_negative = -imax, zero = 0L, fractional = 2.9,
                    character = "5", null = NULL, two = c(1L, 2L), inf = Inf),
    lambda = list(na = NA_real_, nan = NaN, minus_inf = -Inf, inf = Inf, minus_zero = -0,
                  negative = -5, character = "1", null = NULL, empty = numeric(0))
  )
  rhs_cases <- lapply(names(rhs), function(m) {
    cg_case(paste0("b/", m), b = rhs[[m]], coercion_warning = m == "complex")
  })
  scalar_cases <- unlist(lapply(names(scalars), function(arg) {
    lapply(names(scalars[[arg]]), function(m) {
      case <- do.call(cg_case, c(list(paste0(arg, "/", m)), stats::setNames(list(scalars[[arg]][[m]]), arg)))
      case$coercion_warning <- arg == "max_iter" && m == "inf"
      case
    })
  }), recursive = FALSE)
  c(slot_cases, unlist(others, recursive = FALSE), rhs_cases, scalar_cases, path_cases(base, slots))
}

# The block and multi-shift routine: the same broken matrices, and broken
# right-hand-side matrices, lambda paths, tolerances, caps and thread counts.
path_cases <- function(base, slots) {
  Z <- base$Z
  B <- cbind(base$b, -base$b)
  path_case <- function(name, Z = base$Z, B = cbind(base$b, -base$b), lambda = c(0.5, 2), tol = 1e-8,
                        max_iter = 20L, threads = 2L, reduce = NULL,
                        order_rows_from = codes$order_rows_from, keep = NULL, ...) {
    corpus_case(paste0("kernel_solve/", name), "kernel_solve",
                list(Z, B, lambda, tol, max_iter, threads, reduce, order_rows_from, keep), ...)
  }
  slot_cases <- unlist(lapply(names(slots), function(s) {
    lapply(names(slots[[s]]), function(m) path_case(sprintf("slot %s/%s", s, m), set_slot(Z, s, slots[[s]][[m]])))
  }), recursive = FALSE)
  pattern <- methods::as(Z, "nMatrix")
  others <- list(
    path_case("class/pattern", pattern),
    path_case("class/pattern without i", `attr<-`(pattern, "i", NULL)),
    path_case("class/pattern short p", set_slot(pattern, "p", pattern@p[-5])),
    path_case("class/triplet", methods::as(Z, "TsparseMatrix")),
    path_case("class/subclass name", `attr<-`(Z, "class", c("dgCMatrix", "extra"))),
    path_case("class/base matrix", as.matrix(Z)),
    path_case("class/null", NULL),
    path_case("class/list", list(i = Z@i, p = Z@p, x = Z@x, Dim = Z@Dim)),
    path_case("empty/no rows", dgc(0, 2), matrix(0, 0, 1)),
    path_case("empty/no columns", dgc(3, 0)),
    path_case("empty/no entries", dgc(3, 4)),
    path_case("empty/no right-hand sides", B = B[, 0]),
    path_case("scattered", dgc(3, 4, c(1, 2, 1, 3, 2, 3, 1, 2, 3), c(1, 1, 2, 2, 3, 3, 4, 4, 4))),
    path_case("reduce/number", reduce = 1),
    path_case("reduce/list", reduce = list(identity)),
    path_case("reduce/identity", reduce = identity),
    path_case("reduce/doubling", reduce = function(q) 2 * q),
    path_case("reduce/short block", reduce = function(q) q[-1L]),
    path_case("reduce/integer block", reduce = function(q) array(as.integer(round(q)), dim(q))),
    path_case("reduce/NULL block", reduce = function(q) NULL),
    path_case("reduce/R error", reduce = function(q) stop("the ranks are gone"), r_error = TRUE)
  )
  # a kernel's columns with double starts, valid and broken
  others <- c(others, lapply(wide_columns_cases(base), function(m) path_case(m$name, m$Z)))
  rhs <- list(short = B[-1, ], long = rbind(B, 1), na = replace(B, 2L, NA), nan = replace(B, 1L, NaN),
              inf = replace(B, 3L, Inf), character = matrix(as.character(B), 3), vector = base$b,
              list_matrix = matrix(as.list(B), 3), null = NULL, complex = B + 1i,
              logical = B > 1, raw = matrix(as.raw(1:6), 3), huge = B * 1e308, wide = B[, rep(1:2, 9)],
              array = array(B, c(3, 2, 1)), data_frame = as.data.frame(B))
  args <- list(
    lambda = list(na = NA_real_, nan = NaN, inf = c(1, Inf), negative = c(-5, 1), decreasing = c(2, 1),
                  duplicated = c(1, 1), empty = numeric(0), character = "1", null = NULL,
                  minus_zero = c(-0, 1), long = 10^seq(-3, 3, length.out = 40), huge = c(1, 1e308),
                  tiny = c(0, 1e-300)),
    tol = list(na = NA, nan = NaN, negative = -1, inf = Inf, zero = 0, empty = numeric(0),
               three = c(1, 2, 3), per_column = c(1e-8, 1e-3), character = "a", null = NULL),
    max_iter = list(na = NA_integer_, most_negative = -imax, zero = 0L, fractional = 2.9,
                    character = "5", null = NULL, two = c(1L, 2L), inf = Inf),
    threads = list(na = NA_integer_, zero = 0L, negative = -3L, huge = imax, many = 7L,
                   character = "2", null = NULL),
    order_rows_from = list(na = NA_integer_, zero = 0L, one = 1L, negative = -1L, fractional = 2.5,
                           inf = Inf, character = "5", null = NULL, two = c(1L, 2L))
  )
  rhs_cases <- lapply(names(rhs), function(m) {
    path_case(paste0("B/", m), B = rhs[[m]], coercion_warning = m == "complex")
  })
  arg_cases <- unlist(lapply(names(args), function(arg) {
    lapply(names(args[[arg]]), function(m) {
      case <- do.call(path_case, c(list(paste0(arg, "/", m)), stats::setNames(list(args[[arg]][[m]]), arg)))
      case$coercion_warning <- arg %in% c("max_iter", "order_rows_from") && m == "inf"
      case
    })
  }), recursive = FALSE)
  c(slot_cases, others, rhs_cases, arg_cases)
}

# R refuses a wrong argument count with an error of its own (a routine of
# no arguments can only be given one too many).
arity_cases <- function(base) {
  args <- lapply(corpus_answers(base), `[[`, "args")
  unlist(lapply(names(native_routines), function(r) {
    c(if (length(args[[r]])) {
        list(corpus_case(paste0(r, "/one argument short"), r, args[[r]][-1], r_error = TRUE))
      },
      list(corpus_case(paste0(r, "/one argument over"), r, c(args[[r]], 1), r_error = TRUE)))
  }), recursive = FALSE)
}

# The forest kernel's routines on the base forest and data: the valid
# arguments of each, from which every case changes one.
kernel_args <- function(base) {
  leaves <- ref_leaf_nodes(base$forest, base$X)
  nodes <- vapply(base$forest[["_child_nodes"]], function(ch) max(lengths(ch)), 1L)
  inbag <- matrix(c(1L, 0L, 2L, 1L, 0L, 1L, 1L, 1L), 4)
  k <- forest_kernel(base$forest, base$X, inbag = inbag, threads = 1)
  handle <- native_handle(k)
  # responses with a tie, ranked as the R functions rank them: 0-based
  # positions among the sorted distinct values
  y <- c(3, 1, 2, 1)
  errors <- c(0.5, -1, 0.25, 0)
  summary_args <- list(handle, 0L, c(2L, 0L, 1L, 0L), matrix(y), 1L, codes$ladder_rows_from)
  summary <- native_call("leaf_summary", summary_args)
  # the valid call keeps its leaf matrix (reuse FALSE): the answers hold it
  list(forest_kernel = list(leaves, nodes, 1L, FALSE),
       forest_kernel_map = list(leaves, handle, 1L),
       forest_weights = list(leaves, handle, 0L, 1L),
       leaf_summary = summary_args,
       # quantiles of new rows, from their leaf matrix
       leaf_query = list(leaves, handle, 0L, summary, 1L, c(1, 2, 3), c(0.1, 0.5, 0.9), 1L, NULL,
                         NULL),
       error_summary = native_call("leaf_summary", replace(
         summary_args, 2:4, list(1L, c(3L, 0L, 2L, 1L), cbind(errors, errors^2)))),
       # with each training row's error rank, as the training rows' errors need
       error_summary_ranked = c(native_call("leaf_summary", replace(
         summary_args, 2:4, list(1L, c(3L, 0L, 2L, 1L), cbind(errors, errors^2)))),
         list(row_rank = c(3L, 0L, 2L, 1L))),
       # out-of-bag shares, every row kept, no size limit, no classes
       forest_proximity = list(NULL, handle, 1L, 0L, Inf, NULL, 1L),
       # the infinitesimal jackknife's moments
       forest_se_moments = list(handle, codes$se_method[["infjack"]], 1L),
       # one form over every tree, from the leaves' means of y
       forest_se_rows = list(leaves, handle, summary$mean,
                             list(list(column = 0L, trees = seq_len(ncol(leaves)) - 1L,
                                       matrix = diag(ncol(leaves)))), 1L, NULL),
       leaves_without_drawn_rows = list(handle),
       # the solver on a fold of the kernel's rows, its Gram operator, the
       # fold's out-of-bag predictions, the ridge's products and its scales
       kernel_solve = list(handle, cbind(c(1, -1, 2), 1), c(0.5, 2), 1e-8, 20L, 2L, NULL,
                           codes$order_rows_from, c(TRUE, FALSE, TRUE, TRUE)),
       gram_operator = list(handle, 1L),
       fold_predict = list(handle, c(TRUE, TRUE, FALSE, TRUE), matrix(c(1, 2, 3, 4, 5, 6), 3),
                           c(FALSE, FALSE, TRUE, TRUE), c(2, 1.5, 2, 1)),
       column_products = list(handle, matrix(c(1, 2, 3, 4, -1, 0, 4, 2), 4)),
       oob_trees = list(handle),
       mean_square_entry = list(handle),
       forest_kernel_values = list(handle),
       kernel = k, inbag = inbag, leaves = leaves, y = y)
}

# The routines that take a kernel's handle, and its position.
handle_positions <- c(forest_kernel_map = 2L, forest_weights = 2L, leaf_summary = 1L,
                      leaf_query = 2L, forest_proximity = 2L, leaves_without_drawn_rows = 1L,
                      forest_se_moments = 1L, forest_se_rows = 2L,
                      kernel_solve = 1L, gram_operator = 1L, fold_predict = 1L,
                      column_products = 1L, oob_trees = 1L, mean_square_entry = 1L,
                      forest_kernel_values = 1L)

# Each argument of each kernel routine replaced in turn: vectors by the
# vector mutations, scalars by broken scalars, each part of the handle by
# the vector mutations, and the training rows' out-of-bag call.
kernel_cases <- function(base) {
  a <- kernel_args(base)
  scalar_mutations <- list(na = NA_integer_, negative = -1L, huge = imax, fractional = 1.5,
                           inf = Inf, character = "a", null = NULL, two = 1:2, empty = integer(0))
  scalars <- list(forest_kernel = 3L, forest_kernel_map = 3L, forest_weights = 3:4,
                  leaf_summary = c(2L, 5:6), leaf_query = c(3L, 5L, 8L:10L),
                  forest_proximity = c(3:5, 7L), forest_se_moments = 2:3, forest_se_rows = 4:6)
  vectors <- list(forest_kernel = 1:2, forest_kernel_map = 1L, forest_weights = 1L,
                  leaf_summary = 3:4, leaf_query = c(1L, 6:7), forest_se_rows = c(1L, 3L),
                  kernel_solve = 9L, fold_predict = 2:5, column_products = 2L)
  one <- function(stem, pos, name, value, warns = FALSE) {
    args <- a[[stem]]
    if (is.null(value)) args[pos] <- list(NULL) else args[[pos]] <- value
    corpus_case(sprintf("%s/argument %d/%s", stem, pos, name), stem, args, coercion_warning = warns)
  }
  cases <- unlist(lapply(names(vectors), function(stem) {
    unlist(lapply(vectors[[stem]], function(pos) {
      lapply(names(vector_mutations), function(m) {
        one(stem, pos, m, vector_mutations[[m]](a[[stem]][[pos]]), m %in% coerce_warns)
      })
    }), recursive = FALSE)
  }), recursive = FALSE)
  cases <- c(cases, unlist(lapply(names(scalars), function(stem) {
    unlist(lapply(scalars[[stem]], function(pos) {
      lapply(names(scalar_mutations), function(m) {
        one(stem, pos, m, scalar_mutations[[m]], m == "inf")
      })
    }), recursive = FALSE)
  }), recursive = FALSE))
  # the handle's parts, each broken in turn (a NULL value removes the part)
  parts <- c("rows", "starts", "n_rows", "table", "table_start", "leaf_start", "inbag",
             "weighting", "n_trees", "total_trees")
  handle_case <- function(stem, name, handle) {
    args <- a[[stem]]
    args[[handle_positions[[stem]]]] <- handle
    corpus_case(paste0(stem, "/handle/", name), stem, args)
  }
  held <- as.list(a$forest_weights[[2L]], all.names = TRUE)
  # every routine reads the handle through one check: its parts are broken
  # for routines that read Z's rows (the solver's layout and the fold's
  # products test them as they read them), one that reads the tables alone
  # and one that reads a summary beside the kernel; whole handles for all
  by_part <- unlist(lapply(c("forest_weights", "forest_kernel_map", "leaf_query", "kernel_solve",
                             "fold_predict"), function(stem) {
    unlist(lapply(parts, function(part) {
      valid <- if (is.null(held[[part]])) held$n_trees else held[[part]]
      # a mutation that R cannot make of the part (a factor of bytes) is no case
      made <- Filter(function(m) !inherits(tryCatch(vector_mutations[[m]](valid), error = identity),
                                           "error"), names(vector_mutations))
      lapply(made, function(m) {
        handle_case(stem, paste0(part, "/", m),
                    native_handle(held, part = part, value = vector_mutations[[m]](valid)))
      })
    }), recursive = FALSE)
  }), recursive = FALSE)
  starts <- held$starts
  whole <- list(
    "not an environment" = held,
    "a list inside" = list(parts = native_handle(held)),
    "wide starts" = native_handle(held, part = "starts", value = as.double(starts)),
    "wide starts past the entries" = native_handle(
      held, part = "starts", value = replace(as.double(starts), length(starts), 2^40)),
    "wide starts fractional" = native_handle(
      held, part = "starts", value = replace(as.double(starts), 2L, starts[[2L]] + 0.5)),
    "wide starts decreasing" = native_handle(
      held, part = "starts", value = replace(as.double(starts), 2:3, starts[3:2])),
    "a leaf of more rows than the kernel has" = native_handle(
      held, part = "starts", value = replace(starts, 2L, length(held$rows))),
    "trees below the kernel's" = native_handle(held, part = "total_trees", value = 1L),
    "sparse counts" = native_handle(held, part = "inbag", value = sparse_inbag(a$inbag)),
    "active part" = local({
      h <- native_handle(held, part = "rows", value = NULL)
      makeActiveBinding("rows", function() held$rows, h)
      h
    })
  )
  by_whole <- unlist(lapply(names(handle_positions), function(stem) {
    lapply(names(whole), function(name) handle_case(stem, name, whole[[name]]))
  }), recursive = FALSE)
  sparse <- unlist(lapply(c("forest_weights", "leaves_without_drawn_rows"), function(stem) {
    lapply(names(sparse_mutations), function(m) {
      bad <- sparse_mutations[[m]](sparse_inbag(a$inbag))
      handle_case(stem, paste0("sparse counts/", m), native_handle(held, part = "inbag", value = bad))
    })
  }), recursive = FALSE)
  cases <- c(cases, by_part, by_whole, sparse)
  w <- a$forest_weights
  h <- a$forest_weights[[2L]]
  extra <- list(
    corpus_case("forest_weights/out of bag", "forest_weights", replace(w, c(1L, 3L), list(NULL, 1L))),
    corpus_case("forest_weights/out of bag, no counts", "forest_weights",
                replace(w, 1:3, list(NULL, native_handle(h, part = "inbag", value = NULL), 1L))),
    corpus_case("forest_weights/training rows twice in a tree", "forest_weights",
                replace(w, 1:2, list(NULL, native_handle(h, part = "rows", value = rep(0L, length(h$rows)))))),
    corpus_case("forest_kernel_map/another forest's leaves", "forest_kernel_map",
                replace(a$forest_kernel_map, 1L, list(a$leaves + 50L))),
    corpus_case("forest_kernel_map/leaf-size weighting", "forest_kernel_map",
                replace(a$forest_kernel_map, 2L, list(native_handle(h, part = "weighting", value = "forest")))),
    corpus_case("forest_kernel/no rows", "forest_kernel",
                replace(a$forest_kernel, 1L, list(a$leaves[0, , drop = FALSE]))),
    # a leaf matrix given up to the build, which then holds Z's rows: each
    # case its own copy
    corpus_case("forest_kernel/leaf matrix given up", "forest_kernel",
                replace(a$forest_kernel, c(1L, 4L), list(a$leaves + 0L, TRUE))),
    corpus_case("forest_kernel/double leaf matrix given up", "forest_kernel",
                replace(a$forest_kernel, c(1L, 4L), list(a$leaves + 0, TRUE))),
    corpus_case("forest_kernel/leaf vector given up", "forest_kernel",
                replace(a$forest_kernel, c(1L, 4L), list(as.vector(a$leaves) + 0L, TRUE))),
    corpus_case("forest_weights/sparse counts, out of bag", "forest_weights",
                replace(w, 1:3, list(NULL, native_handle(h, part = "inbag", value = sparse_inbag(a$inbag)), 1L))),
    corpus_case("forest_weights/no rows", "forest_weights",
                replace(w, 1L, list(a$leaves[0, , drop = FALSE]))),
    corpus_case("leaf_summary/out of bag", "leaf_summary", replace(a$leaf_summary, 2L, list(1L))),
    corpus_case("leaf_summary/out of bag, no counts", "leaf_summary",
                replace(a$leaf_summary, 1:2, list(native_handle(h, part = "inbag", value = NULL), 1L))),
    corpus_case("leaf_summary/sums only", "leaf_summary", replace(a$leaf_summary, 3L, list(NULL))),
    corpus_case("leaf_summary/no sums", "leaf_summary", replace(a$leaf_summary, 4L, list(NULL))),
    corpus_case("leaf_query/means", "leaf_query", replace(a$leaf_query, 5L, list(0L))),
    corpus_case("leaf_query/out of bag", "leaf_query",
                replace(a$leaf_query, c(1L, 3L), list(NULL, 1L))),
    corpus_case("leaf_query/distribution function", "leaf_query",
                replace(a$leaf_query, c(5L, 7L), list(2L, c(0, 1, 3)))),
    corpus_case("leaf_query/pooled errors", "leaf_query",
                replace(a$leaf_query, 4:7,
                        list(a$error_summary, 3L, c(-1, 0, 0.25, 0.5), c(0.05, 0.95)))),
    corpus_case("leaf_query/pooled errors of the training rows", "leaf_query",
                replace(a$leaf_query, c(1L, 4L, 5L), list(NULL, a$error_summary, 3L))),
    corpus_case("leaf_query/errors from a one-column summary", "leaf_query",
                replace(a$leaf_query, 5L, list(3L))),
    corpus_case("leaf_query/unknown type", "leaf_query",
                replace(a$leaf_query, 5L, list(length(codes$query)))),
    corpus_case("leaf_query/plain sums", "leaf_query",
                replace(a$leaf_query, 5L, list(codes$query[["sum"]]))),
    corpus_case("leaf_query/error distribution function", "leaf_query",
                replace(a$leaf_query, 4:7, list(a$error_summary, 4L, c(-1, 0, 0.25, 0.5), c(0, 2, 4)))),
    corpus_case("leaf_query/training rows' errors, out of bag", "leaf_query",
                replace(a$leaf_query, c(1L, 3:7), list(NULL, 1L, a$error_summary_ranked, 3L,
                                                       c(-1, 0, 0.25, 0.5), c(0.05, 0.95)))),
    corpus_case("leaf_query/training rows' errors without their ranks", "leaf_query",
                replace(a$leaf_query, c(1L, 3:7), list(NULL, 1L, a$error_summary, 3L,
                                                       c(-1, 0, 0.25, 0.5), c(0.05, 0.95)))),
    corpus_case("leaf_query/training rows' error ranks past the values", "leaf_query",
                replace(a$leaf_query, c(1L, 3:7), list(NULL, 1L,
                        within(a$error_summary_ranked, row_rank[2] <- 9L), 3L,
                        c(-1, 0, 0.25, 0.5), c(0.05, 0.95)))),
    corpus_case("leaf_query/training rows' error ranks truncated", "leaf_query",
                replace(a$leaf_query, c(1L, 3:7), list(NULL, 1L,
                        within(a$error_summary_ranked, row_rank <- row_rank[-1]), 4L,
                        c(-1, 0, 0.25, 0.5), c(0, 2, 4)))),
    corpus_case("forest_se_moments/jackknife", "forest_se_moments",
                replace(a$forest_se_moments, 2L, list(codes$se_method[["jack"]]))),
    corpus_case("forest_se_moments/unknown method", "forest_se_moments",
                replace(a$forest_se_moments, 2L, list(2L))),
    corpus_case("forest_se_moments/no counts", "forest_se_moments",
                replace(a$forest_se_moments, 1L, list(native_handle(h, part = "inbag", value = NULL)))),
    corpus_case("forest_se_rows/training rows", "forest_se_rows",
                replace(a$forest_se_rows, 1L, list(NULL))),
    corpus_case("forest_se_rows/no rows", "forest_se_rows",
                replace(a$forest_se_rows, 1L, list(a$leaves[0, , drop = FALSE]))),
    corpus_case("forest_se_rows/means of another kernel", "forest_se_rows",
                replace(a$forest_se_rows, 3L, list(c(1, 2, 3)))),
    corpus_case("forest_se_rows/forms not a list", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(1:3))),
    corpus_case("forest_se_rows/no forms", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list()))),
    corpus_case("forest_se_rows/form not a named list", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(0L, 0:1, diag(2)))))),
    corpus_case("forest_se_rows/form without its matrix", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = 0:1))))),
    corpus_case("forest_se_rows/form column past the means", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 1L, trees = 0:1, matrix = diag(2)))))),
    corpus_case("forest_se_rows/form column a double", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0, trees = 0:1, matrix = diag(2)))))),
    corpus_case("forest_se_rows/form trees past the kernel's", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = c(0L, 2L), matrix = diag(2)))))),
    corpus_case("forest_se_rows/form trees negative", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = c(-1L, 0L), matrix = diag(2)))))),
    corpus_case("forest_se_rows/form without trees", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = integer(), matrix = 1))))),
    corpus_case("forest_se_rows/form of more trees than the kernel's", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = c(0L, 1L, 1L), matrix = diag(3)))))),
    corpus_case("forest_se_rows/form matrix not square", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = 0:1, matrix = c(1, 0, 1)))))),
    corpus_case("forest_se_rows/form matrix of integers", "forest_se_rows",
                replace(a$forest_se_rows, 4L, list(list(list(column = 0L, trees = 0:1, matrix = diag(2L) + 0L))))),
    corpus_case("leaf_query/summary not a list", "leaf_query",
                replace(a$leaf_query, 4L, list(1:3))),
    corpus_case("leaf_query/summary without ladder", "leaf_query",
                replace(a$leaf_query, 4L, list(a$leaf_query[[4]][c("weight", "sums")]))),
    corpus_case("leaf_query/ladder starts past the steps", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], start[length(start)] <- 99)))),
    corpus_case("leaf_query/ladder starts decreasing", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], start[2] <- -1)))),
    corpus_case("leaf_query/ladder cut short", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], steps <- steps[-(1:2)])))),
    corpus_case("leaf_query/ladder of an odd length", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], steps <- steps[-1])))),
    corpus_case("leaf_query/means missing", "leaf_query",
                replace(a$leaf_query, 4:5, list(a$leaf_query[[4]][c("weight", "sums")], 0L))),
    corpus_case("leaf_query/leaf weights truncated", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], weight <- weight[-1])))),
    corpus_case("leaf_query/leaf weights off the ladder", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], weight <- weight + 1L)))),
    corpus_case("leaf_query/ranks past the values", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], steps[c(TRUE, FALSE)] <- steps[c(TRUE, FALSE)] + 100L)))),
    corpus_case("leaf_query/cuts past the values", "leaf_query",
                replace(a$leaf_query, c(5L, 7L), list(2L, 7))),
    # new rows walked in the same call, through the kernel's packed forest
    # or a forest list, some of them left out as unplaced
    corpus_case("leaf_query/rows walked", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(base$X, a$kernel$forest))),
    corpus_case("leaf_query/rows walked through a forest list", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(base$X, base$forest))),
    corpus_case("leaf_query/rows walked, some unplaced", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(structure(base$X, unplaced = c(1L, 3L)),
                                                      a$kernel$forest))),
    corpus_case("leaf_query/unplaced rows out of order", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(structure(base$X, unplaced = c(3L, 1L)),
                                                      a$kernel$forest))),
    corpus_case("leaf_query/unplaced rows past the data", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(structure(base$X, unplaced = 99L),
                                                      a$kernel$forest))),
    corpus_case("leaf_query/unplaced rows as doubles", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(structure(base$X, unplaced = 1),
                                                      a$kernel$forest))),
    corpus_case("leaf_query/every row unplaced", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(structure(base$X, unplaced = seq_len(nrow(base$X))),
                                                      a$kernel$forest))),
    corpus_case("leaf_query/a forest to walk without rows", "leaf_query",
                replace(a$leaf_query, c(1L, 9L), list(NULL, a$kernel$forest))),
    corpus_case("leaf_query/rows walked out of bag", "leaf_query",
                replace(a$leaf_query, c(1L, 3L, 9L), list(base$X, 1L, a$kernel$forest))),
    corpus_case("leaf_query/rows walked as a leaf matrix", "leaf_query",
                replace(a$leaf_query, 9L, list(a$kernel$forest))),
    corpus_case("leaf_query/pooled errors with the prediction", "leaf_query",
                replace(a$leaf_query, 4:10,
                        list(a$error_summary, 3L, c(-1, 0, 0.25, 0.5), c(0.05, 0.95), 1L,
                             a$kernel$forest, a$leaf_query[[4]]))),
    corpus_case("leaf_query/prediction from an error summary", "leaf_query",
                replace(a$leaf_query, c(4L, 5L, 10L), list(a$error_summary, 3L, a$error_summary))),
    corpus_case("leaf_query/prediction beside quantiles", "leaf_query",
                replace(a$leaf_query, 10L, list(a$leaf_query[[4]]))),
    # a summary is read without its ladders tested only while its seal holds
    # its very vectors
    corpus_case("leaf_query/another summary's seal", "leaf_query",
                replace(a$leaf_query, 4L, list(replace(a$leaf_query[[4]], "seal",
                                                       a$error_summary["seal"])))),
    corpus_case("leaf_query/seal not a pointer", "leaf_query",
                replace(a$leaf_query, 4L, list(replace(a$leaf_query[[4]], "seal", list(1L))))),
    corpus_case("leaf_query/sealed ladder edited", "leaf_query",
                replace(a$leaf_query, 4L, list(within(a$leaf_query[[4]], steps[2] <- 0L)))),
    corpus_case("forest_se_rows/rows walked", "forest_se_rows",
                replace(a$forest_se_rows, c(1L, 6L), list(base$X, a$kernel$forest))),
    corpus_case("forest_se_rows/rows walked, some unplaced", "forest_se_rows",
                replace(a$forest_se_rows, c(1L, 6L), list(structure(base$X, unplaced = 2L),
                                                          a$kernel$forest))),
    corpus_case("forest_se_rows/unplaced rows repeated", "forest_se_rows",
                replace(a$forest_se_rows, c(1L, 6L), list(structure(base$X, unplaced = c(2L, 2L)),
                                                          a$kernel$forest))),
    corpus_case("forest_proximity/new rows, shares", "forest_proximity",
                replace(a$forest_proximity, c(1L, 3L), list(a$leaves, 0L))),
    corpus_case("forest_proximity/top 2", "forest_proximity",
                replace(a$forest_proximity, 4L, list(2L))),
    corpus_case("forest_proximity/size limit", "forest_proximity",
                replace(a$forest_proximity, 5L, list(1))),
    corpus_case("forest_proximity/sums within classes", "forest_proximity",
                replace(a$forest_proximity, 6L, list(c(1L, 2L, 1L, 2L)))),
    corpus_case("forest_proximity/classes of the wrong length", "forest_proximity",
                replace(a$forest_proximity, 6L, list(1:3))),
    corpus_case("kernel_solve/every row of the kernel", "kernel_solve",
                replace(a$kernel_solve, c(2L, 9L), list(cbind(1:4, 1), NULL))),
    corpus_case("kernel_solve/no row of the kernel", "kernel_solve",
                replace(a$kernel_solve, c(2L, 9L), list(matrix(0, 0, 2), rep(FALSE, 4)))),
    corpus_case("kernel_solve/rows of a matrix picked", "kernel_solve",
                replace(a$kernel_solve, 1L, list(base$Z))),
    corpus_case("kernel_solve/kernel rows out of order", "kernel_solve",
                replace(a$kernel_solve, 1L, list(native_handle(h, part = "rows", value = rev(h$rows))))),
    corpus_case("kernel_solve/leaf-size weighting", "kernel_solve",
                replace(a$kernel_solve, 1L, list(native_handle(h, part = "weighting", value = "forest")))),
    corpus_case("fold_predict/own values", "fold_predict", replace(a$fold_predict, 5L, list(NULL))),
    corpus_case("fold_predict/out of bag, no counts", "fold_predict",
                replace(a$fold_predict, 1L, list(native_handle(h, part = "inbag", value = NULL)))),
    corpus_case("fold_predict/S short", "fold_predict", replace(a$fold_predict, 3L, list(matrix(1, 1, 2)))),
    corpus_case("oob_trees/no counts", "oob_trees", list(native_handle(h, part = "inbag", value = NULL))),
    corpus_case("oob_trees/sparse counts", "oob_trees",
                list(native_handle(h, part = "inbag", value = sparse_inbag(a$inbag)))),
    corpus_case("mean_square_entry/wide starts", "mean_square_entry",
                list(native_handle(h, part = "starts", value = as.double(h$starts)))),
    corpus_case("forest_kernel_values/leaf-size weighting", "forest_kernel_values",
                list(native_handle(h, part = "weighting", value = "forest"))),
    corpus_case("gram_operator/count weighting", "gram_operator",
                replace(a$gram_operator, 1L, list(native_handle(h, part = "weighting", value = "count"))))
  )
  flags <- lapply(names(scalar_mutations), function(m) {
    corpus_case(sprintf("forest_kernel/argument 4/%s", m), "forest_kernel",
                replace(a$forest_kernel, c(1L, 4L), list(a$leaves + 0L, scalar_mutations[[m]])),
                coercion_warning = m == "inf")
  })
  c(cases, extra, flags)
}

# In-bag counts in the sparse form a kernel keeps where most are 0.
sparse_inbag <- function(inbag) {
  tree <- col(inbag)[inbag != 0L]
  structure(list(n = nrow(inbag), start = c(0L, cumsum(tabulate(tree, ncol(inbag)))),
                 rows = row(inbag)[inbag != 0L] - 1L, counts = as.raw(inbag[inbag != 0L])),
            class = "sparse_counts")
}

# Replacements of parts of the sparse form.
sparse_mutations <- list(
  rows_unsorted = function(s) `[[<-`(s, "rows", rev(s$rows)),
  rows_past_end = function(s) `[[<-`(s, "rows", replace(s$rows, 1L, s$n)),
  rows_negative = function(s) `[[<-`(s, "rows", replace(s$rows, 1L, -1L)),
  rows_short = function(s) `[[<-`(s, "rows", s$rows[-1L]),
  rows_double = function(s) `[[<-`(s, "rows", as.double(s$rows)),
  start_short = function(s) `[[<-`(s, "start", s$start[-1L]),
  start_past_end = function(s) `[[<-`(s, "start", replace(s$start, length(s$start), 99L)),
  start_decreasing = function(s) `[[<-`(s, "start", replace(s$start, 2L, 99L)),
  counts_zero = function(s) `[[<-`(s, "counts", replace(s$counts, 1L, as.raw(0))),
  counts_negative = function(s) `[[<-`(s, "counts", replace(as.integer(s$counts), 1L, -2L)),
  counts_na = function(s) `[[<-`(s, "counts", replace(as.integer(s$counts), 1L, NA)),
  counts_double = function(s) `[[<-`(s, "counts", as.double(s$counts)),
  other_n = function(s) `[[<-`(s, "n", s$n + 1L),
  no_counts = function(s) s[c("n", "start", "rows")],
  no_names = function(s) unname(s),
  empty = function(s) list()
)

# The routines of the solver's pieces (the Gram operator, the fold routines),
# the kernel's drawn-row test, the compaction of in-bag counts and the
# packing of trees: their valid arguments, from which every case changes
# one.
piece_args <- function(base) {
  a <- kernel_args(base)
  k <- a$kernel
  Z <- base$Z
  list(gram_operator = list(Z, 1L),
       gram_apply = list(piece_operator(base), base$b),
       gram_release = list(native_call("gram_operator", list(Z, 1L))),
       inbag_compact = list(matrix(c(rep(0L, 9), 3L, rep(0L, 10)), 10, 2)),
       forest_pack = list(base$forest, 2L, 1L),
       codes = list())
}

# A kernel's columns whose starts are doubles, as a kernel past an int's
# entry count keeps them: the valid ones, then starts altered, truncated,
# not whole, NaN, infinite, past the entries or short of them.
wide_columns_cases <- function(base) {
  p <- as.double(base$Z@p)
  columns <- function(starts, i = base$Z@i) {
    structure(list(Dim = c(3L, 4L), i = i, p = starts, value = rep(0.5, 4)), class = "kernel_columns")
  }
  starts <- list(valid = p, decreasing = replace(p, 3L, 2), truncated = p[-5L],
                 not_whole = replace(p, 2L, 2.5), nan = replace(p, 2L, NaN), na = replace(p, 3L, NA),
                 inf = replace(p, 5L, Inf), past_end = replace(p, 5L, 9), short_of_end = replace(p, 5L, 5),
                 negative = replace(p, 2L, -1), not_from_zero = replace(p, 1L, 1), huge = replace(p, 4L, 2^53),
                 empty = numeric(0))
  c(lapply(names(starts), function(m) list(name = paste0("kernel columns/wide starts ", m),
                                           Z = columns(starts[[m]]))),
    list(list(name = "kernel columns/wide starts, rows past end",
              Z = columns(p, i = c(0L, 1L, 9L, 0L, 1L, 2L))),
         list(name = "kernel columns/wide starts, rows NA", Z = columns(p, i = c(0L, NA, 2L, 0L, 1L, 2L))),
         list(name = "kernel columns/wide starts, no Dim",
              Z = structure(list(i = base$Z@i, p = p, value = rep(0.5, 4)), class = "kernel_columns")),
         list(name = "kernel columns/wide starts, Dim NA",
              Z = `[[<-`(columns(p), "Dim", c(NA_integer_, 4L)))))
}

# One Gram operator for the valid calls of gram_apply, kept alive by them.
piece_operator <- local({
  op <- NULL
  function(base) {
    if (is.null(op)) op <<- native_call("gram_operator", list(base$Z, 1L))
    op
  }
})

piece_cases <- function(base) {
  a <- piece_args(base)
  k <- kernel_args(base)$kernel
  scalar_mutations <- list(na = NA_integer_, negative = -1L, huge = imax, fractional = 1.5,
                           inf = Inf, character = "a", null = NULL, two = 1:2, empty = integer(0))
  scalars <- list(gram_operator = 2L, forest_pack = 2:3)
  vectors <- list(gram_apply = 2L, inbag_compact = 1L)
  one <- function(stem, pos, name, value, warns = FALSE) {
    args <- a[[stem]]
    if (is.null(value)) args[pos] <- list(NULL) else args[[pos]] <- value
    corpus_case(sprintf("%s/argument %d/%s", stem, pos, name), stem, args, coercion_warning = warns)
  }
  by_vector <- unlist(lapply(names(vectors), function(stem) {
    unlist(lapply(vectors[[stem]], function(pos) {
      lapply(names(vector_mutations), function(m) {
        one(stem, pos, m, vector_mutations[[m]](a[[stem]][[pos]]), m %in% coerce_warns)
      })
    }), recursive = FALSE)
  }), recursive = FALSE)
  by_scalar <- unlist(lapply(names(scalars), function(stem) {
    unlist(lapply(scalars[[stem]], function(pos) {
      lapply(names(scalar_mutations), function(m) one(stem, pos, m, scalar_mutations[[m]], m == "inf"))
    }), recursive = FALSE)
  }), recursive = FALSE)
  # matrices: the slots of Z broken as for the solver, and lists that are no
  # matrix (such as a kernel's columns once were)
  slots <- list(i = list(past_end = c(0L, 1L, 5L, 0L, 1L, 2L), na = c(0L, NA, 2L, 0L, 1L, 2L),
                         short = 0:2, double = c(0, 1, 2, 0, 1, 2)),
                p = list(decreasing = c(0L, 3L, 2L, 4L, 6L), short = 0:2, past_end = c(0L, 2L, 3L, 4L, 9L),
                         na = c(0L, NA, 3L, 4L, 6L)),
                x = list(short = c(1, 1), character = rep("1", 6)))
  columns <- function(value = rep(0.5, 4), ...) {
    structure(utils::modifyList(list(Dim = c(3L, 4L), i = base$Z@i, p = base$Z@p, value = value),
                                list(...)), class = "kernel_columns")
  }
  matrices <- c(
    unlist(lapply(names(slots), function(sl) {
      lapply(names(slots[[sl]]), function(m) list(name = sprintf("slot %s/%s", sl, m),
                                                   Z = set_slot(base$Z, sl, slots[[sl]][[m]])))
    }), recursive = FALSE),
    list(list(name = "kernel columns", Z = columns()),
         list(name = "kernel columns/values short", Z = columns(value = c(1, 2))),
         list(name = "kernel columns/values NaN", Z = columns(value = c(NaN, 1, 1, 1))),
         list(name = "kernel columns/values character", Z = columns(value = rep("1", 4))),
         list(name = "kernel columns/rows past end", Z = columns(i = c(0L, 1L, 9L, 0L, 1L, 2L))),
         list(name = "kernel columns/starts decreasing", Z = columns(p = c(0L, 3L, 2L, 4L, 6L))),
         list(name = "kernel columns/without i", Z = columns(i = NULL)),
         list(name = "kernel columns/unclassed", Z = unclass(columns())),
         list(name = "kernel columns/a row twice in a group", Z = columns(i = c(0L, 0L, 2L, 0L, 1L, 2L))),
         list(name = "null", Z = NULL), list(name = "base matrix", Z = as.matrix(base$Z))),
    wide_columns_cases(base)
  )
  by_matrix <- unlist(lapply("gram_operator", function(stem) {
    lapply(matrices, function(m) {
      args <- a[[stem]]
      args[1L] <- list(m$Z)
      corpus_case(sprintf("%s/%s", stem, m$name), stem, args)
    })
  }), recursive = FALSE)
  released <- native_call("gram_operator", list(base$Z, 1L))
  native_call("gram_release", list(released))
  operators <- list(released = released, null = NULL, number = 1, list = list(a$gram_apply[[1]]),
                    other_pointer = new("externalptr"))
  by_operator <- unlist(lapply(c("gram_apply", "gram_release"), function(stem) {
    lapply(names(operators), function(m) {
      args <- a[[stem]]
      args[1L] <- list(operators[[m]])
      corpus_case(sprintf("%s/operator %s", stem, m), stem, args)
    })
  }), recursive = FALSE)
  f <- base$forest
  packs <- lapply(names(f)[-1], function(element) {
    lapply(c("first_only", "empty", "null", "character", "nested"), function(m) {
      corpus_case(sprintf("forest_pack/%s/%s", element, m), "forest_pack",
                  replace(a$forest_pack, 1L, list(with_element(f, element, list_mutations[[m]](f[[element]])))))
    })
  })
  extra <- list(
    corpus_case("forest_pack/not a list", "forest_pack", replace(a$forest_pack, 1L, list(1:3)),
                r_error = FALSE),
    corpus_case("inbag_compact/dense", "inbag_compact", list(matrix(1L, 4, 2))),
    corpus_case("inbag_compact/counts past a byte", "inbag_compact",
                list(matrix(c(rep(0L, 19), 300L), 10, 2))),
    corpus_case("inbag_compact/raw", "inbag_compact", list(matrix(as.raw(0:3), 2))),
    # counts tree by tree, as a ranger fit keeps them
    corpus_case("inbag_compact/trees", "inbag_compact", list(list(c(0, 2, 0, 0, 0, 0, 0, 0, 0, 0), c(1L, rep(0L, 9))))),
    corpus_case("inbag_compact/trees, dense", "inbag_compact", list(list(c(1, 2), c(0L, 1L)))),
    corpus_case("inbag_compact/trees, fractional", "inbag_compact", list(list(c(1, 2.5), 1:2))),
    corpus_case("inbag_compact/trees, unequal", "inbag_compact", list(list(1:2, 1:3))),
    corpus_case("inbag_compact/trees, text", "inbag_compact", list(list("1", "2"))),
    corpus_case("inbag_compact/trees, nested", "inbag_compact", list(list(list(1L)))),
    corpus_case("inbag_compact/trees, none", "inbag_compact", list(list()))
  )
  c(by_vector, by_scalar, by_matrix, by_operator, unlist(packs, recursive = FALSE), extra)
}


# A returned parts list that makes a valid dgCMatrix.
valid_parts <- function(value) {
  is.list(value) && all(c("i", "p", "x", "nrow", "ncol") %in% names(value)) &&
    isTRUE(tryCatch({
      Z <- Matrix::sparseMatrix(i = value$i, p = value$p, x = value$x,
                                dims = c(value$nrow, value$ncol), index1 = FALSE)
      methods::validObject(Z) && length(Z@x) == length(value$x)
    }, error = function(e) FALSE))
}

# The threaded routines on a slice of the cases of the routines they repeat
# (every third forest case, every leaf matrix case), with two threads, and on
# bad thread counts and progress flags.
threaded_cases <- function(serial_cases, base) {
  threaded <- list()
  forest_k <- 0L
  for (case in serial_cases) {
    if (!case$routine %in% c("leaf_nodes", "global_leaves", "leaf_membership")) next
    if (case$routine == "leaf_nodes" && (forest_k <- forest_k + 1L) %% 3L != 1L) next
    case$name <- paste0(case$routine, "_threads/", sub("^[^/]*/", "", case$name))
    case$routine <- paste0(case$routine, "_threads")
    case$args <- c(case$args, list(2L, FALSE),
                   if (case$routine == "leaf_nodes_threads") list("leaf_nodes"))
    threaded[[length(threaded) + 1L]] <- case
  }
  answers <- corpus_answers(base)
  counts <- list(zero = 0L, negative = -1L, na = NA_integer_, too_many = 1025L, fractional = 2.5,
                 character = "2", null = NULL, two = c(1L, 2L), list = list(2L))
  flags <- list(na = NA, character = "yes", empty = logical(0), double = 2, null = NULL)
  for (stem in c("leaf_nodes_threads", "global_leaves_threads", "leaf_membership_threads")) {
    args <- answers[[stem]]$args
    k <- native_routines[[stem]]$threads  # the progress flag follows it
    for (m in names(counts)) {
      threaded[[length(threaded) + 1L]] <-
        corpus_case(sprintf("%s/threads %s", stem, m), stem, replace(args, k, list(counts[[m]])))
    }
    for (m in names(flags)) {
      threaded[[length(threaded) + 1L]] <-
        corpus_case(sprintf("%s/progress %s", stem, m), stem, replace(args, k + 1L, list(flags[[m]])))
    }
  }
  threaded
}

malformed_corpus <- function(base = corpus_base()) {
  serial <- c(forest_cases(base), leaf_matrix_cases(base), solver_cases(base), kernel_cases(base),
              piece_cases(base))
  c(serial, threaded_cases(serial, base), arity_cases(base))
}

# What a returned value must look like, given the arguments: "" when it does.
value_problem <- function(case, value) {
  a <- case$args
  as_int <- function(m) suppressWarnings({
    storage.mode(m) <- "integer"
    m
  })
  ok <- switch(serial_stem(case$routine),
    leaf_nodes = {
      n_tree <- tryCatch(suppressWarnings(as.integer(a[[1]][["_num_trees"]])),
                         error = function(e) NA_integer_)
      is.integer(value) && is.matrix(value) && nrow(value) == nrow(a[[2]]) &&
        (length(n_tree) != 1L || is.na(n_tree) || ncol(value) == n_tree) &&
        !anyNA(value) && all(value >= 1L)
    },
    global_leaves = identical(value, ref_global_leaves(as_int(a[[1]]))),
    leaf_membership = {
      ref <- ref_membership(as_int(a[[1]]))
      identical(value, list(i = ref@i, p = ref@p, x = ref@x, nrow = nrow(ref), ncol = ncol(ref)))
    },
    forest_kernel = is.list(value) && is.null(value$x) &&
      valid_parts(c(value, list(x = rep(1, length(value$i))))),
    forest_kernel_map = , forest_weights = valid_parts(value),
    gram_operator = typeof(value) == "externalptr",
    gram_apply = is.double(value) && is.null(dim(value)),
    gram_release = is.null(value),
    oob_trees = is.integer(value) && !anyNA(value) && all(value >= 0L),
    mean_square_entry = is.double(value) && length(value) == 1L,
    forest_kernel_values = is.double(value) && all(is.finite(value)),
    column_products = is.list(value) && identical(names(value), c("leaf", "fitted")) &&
      is.double(value$leaf) && is.matrix(value$leaf) && is.double(value$fitted) && is.matrix(value$fitted),
    fold_predict = is.double(value) && is.matrix(value),
    leaves_without_drawn_rows = is.list(value) && identical(names(value), c("empty", "expected")) &&
      is.integer(value$empty) && !anyNA(value$empty) && all(value$empty >= 0L) &&
      is.double(value$expected) && all(value$expected >= 0),
    inbag_compact = is.null(value) || (is.list(value) &&
      identical(names(value), c("n", "start", "rows", "counts"))) ||
      ((is.raw(value) || is.integer(value)) && is.matrix(value)) ||
      identical(value, NA_integer_),
    forest_pack = is.null(value) || is.list(value),
    leaf_summary = is.list(value) && is.integer(value$weight) && is.double(value$sums) &&
      (is.null(value$steps) || length(value$steps) %% 2L == 0L),
    leaf_query = is.list(value) && is.double(value$unmatched) && length(value$unmatched) == 1L &&
      value$unmatched >= 0 && (
      identical(names(value), c("result", "unmatched")) && is.double(value$result) &&
        is.matrix(value$result) ||
      identical(names(value), c("fit", "trees", "unmatched")) && is.matrix(value$fit) ||
      identical(names(value), c("count", "mspe", "bias", "quantiles", "unmatched")) ||
      identical(names(value), c("count", "mspe", "bias", "quantiles", "unmatched", "pred")) &&
        is.double(value$pred) && length(value$pred) == length(value$count)),
    forest_se_moments = is.list(value) &&
      identical(names(value), c("moments", "rows", "count_sum", "count_max")) &&
      is.double(value$moments) && is.matrix(value$moments) &&
      nrow(value$moments) == ncol(value$moments) && is.double(value$rows) &&
      value$rows >= 0 && is.integer(value$count_max),
    forest_se_rows = is.list(value) &&
      identical(names(value), c("estimate", "quad", "spread", "unmatched")) &&
      all(vapply(value[1:3], function(v) is.double(v) && is.matrix(v), logical(1))) &&
      is.double(value$unmatched) && length(value$unmatched) == 1L && value$unmatched >= 0,
    forest_proximity = valid_parts(value) ||
      (is.list(value) && (identical(names(value), "sumsq") ||
                          identical(names(value), c("needed", "entries")))),
    cg_solve = {
      iters <- attr(value, "iters")
      cap <- suppressWarnings(as.integer(a[[4]]))
      is.double(value) && identical(names(attributes(value)), "iters") &&
        length(value) == as.integer(attr(a[[1]], "Dim")[[1]]) && is.integer(iters) && length(iters) == 1L &&
        iters >= 0L && (is.na(cap) || iters <= max(cap, 0L))
    },
    kernel_solve = {
      rows <- if (is.environment(a[[1]])) {
        if (is.null(a[[9]])) a[[1]]$n_rows else sum(a[[9]])
      } else {
        attr(a[[1]], "Dim")[[1]]
      }
      dims <- c(as.integer(rows), ncol(a[[2]]), length(a[[3]]))
      cap <- suppressWarnings(as.integer(a[[5]]))
      is.list(value) && identical(names(value), c("x", "iters", "residual", "converged")) &&
        is.double(value$x) && identical(dim(value$x), dims) &&
        is.integer(value$iters) && identical(dim(value$iters), dims[2:3]) &&
        all(value$iters >= 0L) && (is.na(cap) || all(value$iters <= max(cap, 0L))) &&
        is.double(value$residual) && identical(dim(value$residual), dims[2:3]) &&
        is.logical(value$converged) && identical(dim(value$converged), dims[2:3]) && !anyNA(value$converged)
    })
  if (isTRUE(ok)) "" else "returned a value of the wrong type, shape or content"
}

error_problem <- function(case, cnd) {
  if (inherits(cnd, "C++Error")) {
    if (length(class(cnd)) == 4L && identical(class(cnd)[2:4], c("C++Error", "error", "condition")) &&
        identical(names(cnd), c("message", "call", "cppstack"))) {
      return("")
    }
    return(paste("a C++ error with classes", paste(class(cnd), collapse = "/")))
  }
  if (case$r_error) return("")
  paste("an R error where a C++ error was due:", conditionMessage(cnd))
}

bounds_warning <- "^subscript out of bounds \\(index [0-9]+ >= vector size [0-9]+\\)$"
coercion_text <- "^(NAs introduced by coercion to integer range|imaginary parts discarded in coercion)$"

# documented in ?leaf_nodes: data without column names for a forest with names
by_position_warning <- "has no column names, so its columns are taken by position"
warning_problem <- function(case, warnings) {
  allowed <- grepl(bounds_warning, warnings) | grepl(by_position_warning, warnings) |
    (case$coercion_warning & grepl(coercion_text, warnings))
  if (all(allowed)) "" else paste("undocumented warning:", warnings[!allowed][[1]])
}

# The answer of the valid block solve: its first column at the smallest
# lambda is the one-vector iteration; the rest is taken as the routine gives
# it, to be given again after every malformed call.
path_answer <- function(args, base) {
  value <- native_call("kernel_solve", args)
  stopifnot(identical(value$x[, 1, 1], as.vector(cg_two_pass(base$Z, base$b, 1e-8, 20L, 0.5))))
  value
}

# Valid calls of every routine and the answers they must keep giving.
corpus_answers <- function(base = corpus_base()) {
  path_args <- list(base$Z, cbind(base$b, -base$b), c(0.5, 2), 1e-8, 20L, 2L, NULL,
                    codes$order_rows_from, NULL)
  list(leaf_nodes = list(args = list(base$forest, base$X),
                        value = ref_leaf_nodes(base$forest, base$X)),
       global_leaves = list(args = list(base$leaves), value = ref_global_leaves(base$leaves)),
       leaf_membership = list(args = list(base$leaves), value = {
         ref <- ref_membership(base$leaves)
         list(i = ref@i, p = ref@p, x = ref@x, nrow = nrow(ref), ncol = ncol(ref))
       }),
       cg_solve = list(args = list(base$Z, base$b, 1e-8, 20L, 1),
                 value = cg_two_pass(base$Z, base$b, 1e-8, 20L, 1)),
       kernel_solve = list(args = path_args, value = path_answer(path_args, base)),
       forest_kernel = kernel_answer(base, "forest_kernel"),
       forest_kernel_map = kernel_answer(base, "forest_kernel_map"),
       forest_weights = kernel_answer(base, "forest_weights"),
       leaf_summary = kernel_answer(base, "leaf_summary"),
       leaf_query = kernel_answer(base, "leaf_query"),
       forest_proximity = kernel_answer(base, "forest_proximity"),
       forest_se_moments = kernel_answer(base, "forest_se_moments"),
       forest_se_rows = kernel_answer(base, "forest_se_rows"),
       gram_operator = piece_answer(base, "gram_operator"),
       gram_apply = piece_answer(base, "gram_apply"),
       gram_release = piece_answer(base, "gram_release"),
       fold_predict = kernel_answer(base, "fold_predict"),
       column_products = kernel_answer(base, "column_products"),
       oob_trees = kernel_answer(base, "oob_trees"),
       mean_square_entry = kernel_answer(base, "mean_square_entry"),
       forest_kernel_values = kernel_answer(base, "forest_kernel_values"),
       leaves_without_drawn_rows = kernel_answer(base, "leaves_without_drawn_rows"),
       inbag_compact = piece_answer(base, "inbag_compact"),
       forest_pack = piece_answer(base, "forest_pack"),
       codes = piece_answer(base, "codes"),
       leaf_nodes_threads = list(args = list(base$forest, base$X, 2L, FALSE, "leaf_nodes"),
                                 value = ref_leaf_nodes(base$forest, base$X)),
       global_leaves_threads = list(args = list(base$leaves, 2L, FALSE),
                                    value = ref_global_leaves(base$leaves)),
       leaf_membership_threads = list(args = list(base$leaves, 2L, FALSE), value = {
         ref <- ref_membership(base$leaves)
         list(i = ref@i, p = ref@p, x = ref@x, nrow = nrow(ref), ncol = ncol(ref))
       }))
}

# A kernel routine's valid call and its value, which must match the plain-R
# definitions.
kernel_answer <- function(base, stem) {
  a <- kernel_args(base)
  value <- native_call(stem, a[[stem]])
  k <- a$kernel
  expected <- switch(stem,
    # Z's structure only: its values follow from the weighting
    forest_kernel = {
      ref <- ref_membership(a$leaves)
      list(ref@i, ref@p, NULL)
    },
    forest_kernel_map = list(k$Z@i, k$Z@p, k$Z@x),
    forest_weights = {
      ref <- methods::as(ref_forest_weights(a$leaves, a$leaves, a$inbag), "CsparseMatrix")
      list(ref@i, ref@p, ref@x)
    },
    # the oracles of the summaries' answers are their own tests'; here the
    # valid call only has to keep its answer
    leaf_summary = , leaf_query = , forest_proximity = , forest_se_moments = ,
    forest_se_rows = NULL,
    # Z's products by Matrix; the out-of-bag predictions with the entries'
    # values of the trees that did not draw each row, scaled
    column_products = {
      stopifnot(identical(value$leaf, as.matrix(Matrix::crossprod(k$Z, a[[stem]][[2]]))),
                identical(value$fitted, as.matrix(k$Z %*% value$leaf)))
      NULL
    },
    fold_predict = {
      args <- a[[stem]]
      Zs <- k$Z
      tree <- rep.int(seq_len(k$n_trees), diff(Zs@p[k$leaf_start + 1L]))
      Zs@x <- Zs@x * (a$inbag[cbind(Zs@i + 1L, tree)] == 0L) * args[[5]][Zs@i + 1L]
      ref <- as.matrix(Zs[args[[4]], , drop = FALSE] %*% Matrix::crossprod(k$Z[args[[2]], ], args[[3]]))
      stopifnot(isTRUE(all.equal(value, ref, tolerance = 1e-14, check.attributes = FALSE)))
      NULL
    },
    oob_trees = {
      stopifnot(identical(value, as.integer(rowSums(a$inbag == 0L))))
      NULL
    },
    mean_square_entry = {
      stopifnot(identical(value, mean(k$Z@x^2)))
      NULL
    },
    forest_kernel_values = {
      stopifnot(identical(value, rep(1 / sqrt(k$n_trees), length(value))),
                identical(k$weighting, "mean"))
      NULL
    },
    # a tree's leaves none of whose rows the tree drew, and the chance of
    # that for rows unrelated to the draws: plain-R hypergeometric terms
    leaves_without_drawn_rows = {
      rows <- kernel_rows(k)
      starts <- kernel_starts(k)
      leaf_start <- k$leaf_start
      n <- nrow(a$inbag)
      per_tree <- vapply(seq_len(ncol(a$inbag)), function(t) {
        cols <- seq(leaf_start[[t]] + 1L, leaf_start[[t + 1L]])
        d <- sum(a$inbag[, t] > 0L)
        m <- starts[cols + 1L] - starts[cols]
        empty <- vapply(cols, function(c) {
          !any(a$inbag[rows[seq(starts[[c]] + 1L, starts[[c + 1L]])] + 1L, t] > 0L)
        }, logical(1))
        c(sum(empty), sum(exp(lchoose(n - d, m) - lchoose(n, m))))
      }, double(2))
      stopifnot(identical(value$empty, as.integer(per_tree[1, ])),
                isTRUE(all.equal(value$expected, per_tree[2, ], tolerance = 1e-12)))
      NULL
    })
  if (!is.null(expected)) {
    stopifnot(identical(value$i, expected[[1]]), identical(value$p, expected[[2]]),
              isTRUE(all.equal(value$x, expected[[3]], tolerance = 1e-14)))
  }
  list(args = a[[stem]], value = value)
}

# A piece's valid call and its value, checked against plain R where it has
# one.
piece_answer <- function(base, stem) {
  a <- piece_args(base)
  args <- a[[stem]]
  value <- native_call(stem, args)
  Z <- base$Z
  ok <- switch(stem,
    gram_operator = typeof(value) == "externalptr",
    gram_apply = isTRUE(all.equal(value, as.vector(Matrix::tcrossprod(Z) %*% base$b), tolerance = 1e-14)),
    gram_release = is.null(value),
    inbag_compact = identical(value, unclass(sparse_inbag(args[[1]]))),
    forest_pack = is.list(value),
    # the table the package read when it loaded
    codes = identical(value, mget(names(value), envir = codes)) && setequal(names(value), ls(codes)))
  stopifnot(ok)
  list(args = args, value = value)
}

# What a valid call must give again: a Gram operator is a new pointer each
# time, compared by its product.
answer_key <- function(stem, value) {
  if (identical(stem, "gram_operator") && typeof(value) == "externalptr") {
    return(native_call("gram_apply", list(value, corpus_base()$b)))
  }
  value
}

sanity_problem <- function(answers) {
  for (r in names(answers)) {
    got <- with_warnings(corpus_call(list(routine = r, args = answers[[r]]$args)))
    if (!identical(answer_key(r, got$value), answer_key(r, answers[[r]]$value)) ||
        length(got$warnings)) {
      return(paste("a valid call of", r, "went wrong afterwards"))
    }
  }
  ""
}

# Runs one case and then the valid calls; "" when every requirement holds,
# else what went wrong.
corpus_problem <- function(case, answers) {
  got <- with_warnings(corpus_call(case))
  outcome <- if (inherits(got$value, "error")) error_problem(case, got$value)
             else value_problem(case, got$value)
  problems <- c(outcome, warning_problem(case, got$warnings), sanity_problem(answers))
  paste(problems[nzchar(problems)], collapse = "; ")
}

# Evaluates `fun()` in a forked child that must answer within `limit`
# seconds; a child that runs over is killed. The package and the test data
# come with the fork.
in_child <- function(fun, limit) {
  job <- parallel::mcparallel(fun(), silent = TRUE)
  # a child that died warns that it delivered nothing; the answer says so
  res <- suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = limit))
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = 5))
    return(sprintf("no answer within %g s: a hang", limit))
  }
  value <- res[[1]]
  if (inherits(value, "try-error")) return(paste("the child failed:", value))
  if (!is.character(value)) return("the child died without an answer: a crash")
  value
}

corpus_time_limit <- function() {
  as.numeric(Sys.getenv("KELPIE_CORPUS_TIME_LIMIT", "30"))
}

# ---------------------------------------------------------------------------
# The R functions over the same inputs, and inputs only they take. Their
# contract: a value as above, or an error of this package's classes whose
# message starts with the argument at fault; for leaf_nodes() on a forest
# list, also the routine's own classed errors and bounds warnings.

surface_functions <- list(
  leaf_nodes = function(forest, X, threads = 1) leaf_nodes(forest, X, threads = threads),
  global_leaves = function(leaves, threads = 1) global_leaves(leaves, threads = threads),
  leaf_membership = function(leaves, threads = 1) leaf_membership(leaves, threads = threads),
  as_leaf_forest = function(x) as_leaf_forest(x)
)

# A tiny forest of each peer, with its training data; NULL where the peer is
# not installed.
surface_fits <- function() {
  d <- data.frame(y = c(1, 5, 2, 8, 3, 9, 4, 7), a = 1:8, b = c(2, 7, 1, 8, 2, 8, 1, 8),
                  g = factor(rep(c("p", "q"), 4)))
  fits <- list(data = d)
  if (requireNamespace("ranger", quietly = TRUE)) {
    fits$ranger <- ranger::ranger(y ~ a + b + g, d, num.trees = 3, min.node.size = 1,
                                  seed = 1, num.threads = 1, respect.unordered.factors = "order")
  }
  if (requireNamespace("randomForest", quietly = TRUE)) {
    set.seed(1)
    fits$randomForest <- randomForest::randomForest(y ~ a + b, d, ntree = 3, nodesize = 1)
  }
  fits
}

surface_cases <- function(base = corpus_base()) {
  native <- Filter(function(cs) cs$routine %in% c("leaf_nodes", "global_leaves", "leaf_membership") &&
                     length(cs$args) == native_routines[[cs$routine]]$arity,
                   malformed_corpus(base))
  from_native <- lapply(native, function(cs) {
    cs$name <- paste0("R ", cs$name)
    cs
  })
  case <- function(name, routine, args, ...) corpus_case(paste0("R ", routine, "/", name), routine, args, ...)
  f <- base$forest
  X <- base$X
  named <- f
  named$variable_names <- c("u", "v")
  df <- data.frame(u = X[, 1], v = X[, 2])
  data <- list(
    `data frame` = df, `data frame, factor column` = transform(df, v = factor(v)),
    `data frame, character column` = transform(df, u = as.character(u)),
    `data frame, list column` = data.frame(u = I(as.list(X[, 1])), v = X[, 2]),
    `data frame, matrix column` = data.frame(u = I(X), v = X[, 2]),
    `data frame, no rows` = df[0, ], `data frame, no columns` = df[, 0],
    `data frame, Date column` = transform(df, u = as.Date("2020-01-01") + 0:3),
    `named matrix, reversed` = `colnames<-`(X[, 2:1, drop = FALSE], c("v", "u")),
    `named matrix, a column short` = matrix(X[, 1], dimnames = list(NULL, "u")),
    `unnamed matrix, three columns` = cbind(X, 1), list = as.list(df), `empty list` = list(),
    `S4 matrix` = Matrix::Matrix(X), table = table(c(1, 2), c(1, 2))
  )
  forests <- list(`named list` = named, null = NULL, lm = stats::lm(dist ~ speed, datasets::cars),
                  `data frame` = df, `unnamed list` = unname(f), `list short of elements` = f[1:3],
                  `names not characters` = `[[<-`(f, "variable_names", 1:2),
                  `names with NA` = `[[<-`(f, "variable_names", c("u", NA)),
                  `classed list` = structure(f, class = "my_forest"), closure = mean,
                  `subset split at a node past the tree` = `[[<-`(named, "_subset_splits", list(99L)),
                  `subset split at node NA` = `[[<-`(named, "_subset_splits", list(NA_integer_)),
                  `subset splits not a list` = `[[<-`(named, "_subset_splits", "0"),
                  `subset split of no set` = `[[<-`(`[[<-`(named, "_subset_splits", list(0L)),
                                                    "_split_values", list(c(-1.5, 0, 0))))
  leaf_cases <- c(
    lapply(names(data), function(m) case(paste("X", m), "leaf_nodes", list(named, data[[m]]))),
    lapply(names(data), function(m) case(paste("X", m, "unnamed forest"), "leaf_nodes", list(f, data[[m]]))),
    lapply(names(forests), function(m) case(paste("forest", m), "leaf_nodes", list(forests[[m]], df))),
    lapply(list(0, -1, NA, 1.5, "2", NULL, c(1, 2), Inf, 1e6), function(th) {
      case(paste("threads", deparse(th)), "leaf_nodes", list(f, X, threads = th))
    })
  )
  leaves <- base$leaves
  leaf_matrices <- list(`data frame` = as.data.frame(leaves), `NA` = replace(leaves, 2L, NA),
                        `NaN double` = replace(leaves + 0, 2L, NaN), `integer-valued double` = leaves + 0,
                        `S4 matrix` = Matrix::Matrix(leaves), `huge double` = leaves * 1e10)
  index_cases <- unlist(lapply(c("global_leaves", "leaf_membership"), function(r) {
    c(lapply(names(leaf_matrices), function(m) case(paste("leaves", m), r, list(leaf_matrices[[m]]))),
      lapply(list(0, NA, "1", NULL), function(th) case(paste("threads", deparse(th)), r, list(leaves, threads = th))))
  }), recursive = FALSE)

  fits <- surface_fits()
  d <- fits$data
  fit_cases <- list()
  for (peer in intersect(c("ranger", "randomForest"), names(fits))) {
    fit <- fits[[peer]]
    other <- datasets::iris[1:6, ]
    broken <- fit
    broken$forest <- NULL
    gutted <- fit
    gutted$forest <- list(num.trees = 3)
    class(gutted$forest) <- class(fit$forest)
    fit_data <- list(training = d, `another data set` = other, `a variable missing` = d[c("y", "a")],
                     `unnamed matrix` = unname(as.matrix(d[c("a", "b")])), `NA` = transform(d, a = NA),
                     `unseen level` = transform(d, g = factor(rep(c("p", "z"), 4))),
                     `numbers for a factor` = transform(d, g = as.integer(g)), `no rows` = d[0, ],
                     `complex column` = transform(d, a = complex(real = a)),
                     `time differences` = transform(d, a = as.difftime(a, units = "mins")),
                     `levels reversed` = transform(d, g = factor(g, levels = rev(levels(g)))))
    if (requireNamespace("bit64", quietly = TRUE)) {
      fit_data$`integer64 past doubles` <- transform(d, a = bit64::as.integer64(a) + bit64::as.integer64("9007199254740993"))
    }
    fit_cases <- c(fit_cases,
      lapply(names(fit_data), function(m) case(paste(peer, "fit, X", m), "leaf_nodes", list(fit, fit_data[[m]]))),
      list(case(paste(peer, "without its forest"), "leaf_nodes", list(broken, d)),
           case(paste(peer, "without its forest"), "as_leaf_forest", list(broken)),
           case(paste(peer, "with a gutted forest"), "as_leaf_forest", list(gutted)),
           case(paste(peer, "fit"), "as_leaf_forest", list(fit))))
  }
  others <- list(null = NULL, lm = forests$lm, list = f, number = 1, `ranger-classed list` = structure(list(), class = "ranger"),
                 `randomForest-classed list` = structure(list(), class = "randomForest"))
  convert_cases <- lapply(names(others), function(m) case(m, "as_leaf_forest", list(others[[m]])))
  c(from_native, leaf_cases, index_cases, fit_cases, convert_cases)
}

surface_value_problem <- function(case, value) {
  a <- case$args
  ok <- switch(case$routine,
    leaf_nodes = is.integer(value) && is.matrix(value) &&
      (!is.data.frame(a[[2]]) && !is.matrix(a[[2]]) || nrow(value) == nrow(a[[2]])) &&
      all(is.na(value) | value >= 1L),
    global_leaves = is.integer(value) && !anyNA(value) &&
      identical(value, ref_global_leaves(`storage.mode<-`(as.matrix(a[[1]]), "integer"))),
    leaf_membership = methods::is(value, "dgCMatrix") && isTRUE(methods::validObject(value)) &&
      identical(value, ref_membership(`storage.mode<-`(as.matrix(a[[1]]), "integer"))),
    as_leaf_forest = inherits(value, "leaf_forest"))
  if (isTRUE(ok)) "" else "returned a value of the wrong type, shape or content"
}

surface_error_problem <- function(case, cnd) {
  if (inherits(cnd, "kelpieWeights_error")) {
    if (is.character(cnd$arg) && startsWith(conditionMessage(cnd), paste0("`", cnd$arg, "` "))) return("")
    return(paste("a package error that names no argument:", conditionMessage(cnd)))
  }
  if (case$routine == "leaf_nodes") return(error_problem(case, cnd))
  paste("an error not of this package's classes:", conditionMessage(cnd))
}

surface_problem <- function(case, answers) {
  got <- with_warnings(do.call(surface_functions[[case$routine]], case$args))
  outcome <- if (inherits(got$value, "error")) surface_error_problem(case, got$value)
             else surface_value_problem(case, got$value)
  warned <- if (case$routine == "leaf_nodes") warning_problem(case, got$warnings)
            else if (length(got$warnings)) paste("a warning:", got$warnings[[1]]) else ""
  problems <- c(outcome, warned, sanity_problem(answers))
  paste(problems[nzchar(problems)], collapse = "; ")
}
