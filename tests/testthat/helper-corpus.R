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
    corpus_case(paste0("kernel_solve/", name), "kernel_solve", list(Z, b, tol, max_iter, lambda), ...)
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
  c(slot_cases, unlist(others, recursive = FALSE), rhs_cases, scalar_cases)
}

# R refuses a wrong argument count with an error of its own.
arity_cases <- function(base) {
  args <- lapply(corpus_answers(base), `[[`, "args")
  unlist(lapply(names(native_routines), function(r) {
    list(corpus_case(paste0(r, "/one argument short"), r, args[[r]][-1], r_error = TRUE),
         corpus_case(paste0(r, "/one argument over"), r, c(args[[r]], 1), r_error = TRUE))
  }), recursive = FALSE)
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
    case$args <- c(case$args, list(2L, FALSE))
    threaded[[length(threaded) + 1L]] <- case
  }
  answers <- corpus_answers(base)
  counts <- list(zero = 0L, negative = -1L, na = NA_integer_, too_many = 1025L, fractional = 2.5,
                 character = "2", null = NULL, two = c(1L, 2L), list = list(2L))
  flags <- list(na = NA, character = "yes", empty = logical(0), double = 2, null = NULL)
  for (stem in c("leaf_nodes_threads", "global_leaves_threads", "leaf_membership_threads")) {
    args <- answers[[stem]]$args
    k <- length(args)
    for (m in names(counts)) {
      threaded[[length(threaded) + 1L]] <-
        corpus_case(sprintf("%s/threads %s", stem, m), stem, replace(args, k - 1L, list(counts[[m]])))
    }
    for (m in names(flags)) {
      threaded[[length(threaded) + 1L]] <-
        corpus_case(sprintf("%s/progress %s", stem, m), stem, replace(args, k, list(flags[[m]])))
    }
  }
  threaded
}

malformed_corpus <- function(base = corpus_base()) {
  serial <- c(forest_cases(base), leaf_matrix_cases(base), solver_cases(base))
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
    kernel_solve = {
      iters <- attr(value, "iters")
      cap <- suppressWarnings(as.integer(a[[4]]))
      is.double(value) && identical(names(attributes(value)), "iters") &&
        length(value) == as.integer(attr(a[[1]], "Dim")[[1]]) && is.integer(iters) && length(iters) == 1L &&
        iters >= 0L && (is.na(cap) || iters <= max(cap, 0L))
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

warning_problem <- function(case, warnings) {
  allowed <- grepl(bounds_warning, warnings) |
    (case$coercion_warning & grepl(coercion_text, warnings))
  if (all(allowed)) "" else paste("undocumented warning:", warnings[!allowed][[1]])
}

# Valid calls of every routine and the answers they must keep giving.
corpus_answers <- function(base = corpus_base()) {
  list(leaf_nodes = list(args = list(base$forest, base$X),
                        value = ref_leaf_nodes(base$forest, base$X)),
       global_leaves = list(args = list(base$leaves), value = ref_global_leaves(base$leaves)),
       leaf_membership = list(args = list(base$leaves), value = {
         ref <- ref_membership(base$leaves)
         list(i = ref@i, p = ref@p, x = ref@x, nrow = nrow(ref), ncol = ncol(ref))
       }),
       kernel_solve = list(args = list(base$Z, base$b, 1e-8, 20L, 1),
                 value = cg_two_pass(base$Z, base$b, 1e-8, 20L, 1)),
       leaf_nodes_threads = list(args = list(base$forest, base$X, 2L, FALSE),
                                 value = ref_leaf_nodes(base$forest, base$X)),
       global_leaves_threads = list(args = list(base$leaves, 2L, FALSE),
                                    value = ref_global_leaves(base$leaves)),
       leaf_membership_threads = list(args = list(base$leaves, 2L, FALSE), value = {
         ref <- ref_membership(base$leaves)
         list(i = ref@i, p = ref@p, x = ref@x, nrow = nrow(ref), ncol = ncol(ref))
       }))
}

sanity_problem <- function(answers) {
  for (r in names(answers)) {
    got <- with_warnings(corpus_call(list(routine = r, args = answers[[r]]$args)))
    if (!identical(got$value, answers[[r]]$value) || length(got$warnings)) return(paste("a valid call of", r, "went wrong afterwards"))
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
