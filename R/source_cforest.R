# The partykit cforest source: its trees in the list format, its in-bag counts.

#' @describeIn as_leaf_forest A forest from `partykit::cforest()`, for
#'   regression or classification. Every node of a partykit tree keeps its
#'   own number: the leaf numbers of [leaf_nodes()] equal the node ids that
#'   `predict(x, newdata, type = "node")` reports. Numeric splits keep
#'   partykit's side of the break (`right = TRUE`: `x <= break` goes to the
#'   first bin; `right = FALSE`: `x < break`), ordered factors split on the
#'   codes of their training levels, and unordered factors on subsets of
#'   levels, matched by label; a multiway split of an unordered factor
#'   becomes a chain of subset splits, its kids keeping their numbers. Data
#'   with a level the forest never saw is refused, as partykit refuses it.
#'   Missing values are walked by a fixed rule, below; see the section
#'   "partykit's cforest".
#' @export
as_leaf_forest.cforest <- function(x, ...) {
  if (!is.list(x$nodes) || !length(x$nodes) || !is.data.frame(x$data) ||
      !all(vapply(x$nodes, inherits, logical(1), "partynode"))) {
    abort_arg("x", "is a cforest fit without its trees and model frame (`nodes`, `data`): refit it with partykit::cforest().",
              class = "kelpieWeights_error_not_a_forest")
  }
  frame <- x$data
  vars <- cforest_predictors(x)
  cols <- frame[vars]
  bad_col <- vapply(cols, function(col) !is.null(dim(col)) || !(is.numeric(col) || is.logical(col) || is.factor(col)),
                    logical(1))
  if (any(bad_col)) {
    abort_arg("x", sprintf("was trained on %s %s, which %s not a plain numeric or factor column: the list format codes only those.",
                           ngettext(sum(bad_col), "the predictor", "the predictors"), quote_names(vars[bad_col]),
                           ngettext(sum(bad_col), "is", "are")),
              class = "kelpieWeights_error_unsupported_forest")
  }
  levels <- unname(lapply(cols, function(col) if (is.factor(col)) levels(col)))
  kinds <- unname(ifelse(vapply(cols, is.factor, logical(1)), "factor", "numeric"))
  # a split variable indexes the model frame, response included
  frame_var <- match(names(frame), vars)
  trees <- lapply(x$nodes, cforest_tree_nodes)
  inner <- cforest_inner_nodes(trees, frame_var)
  built <- cforest_node_vectors(trees, inner, levels)
  forest <- new_leaf_forest(built$left, built$right, built$vars, built$values,
                            variable_names = vars, n_variables = length(vars), levels = levels,
                            kinds = kinds, unseen_levels = "refuse", missing = "walk",
                            source = "cforest", subsets = built$subsets,
                            missing_left = built$missing_left)
  forest$infinite_missing <- cforest_missing_infinities(inner, kinds)
  forest
}

# partykit bins a numeric value between -Inf and Inf, both open on the side
# of its splits' breaks: so -Inf (right = TRUE, always from cforest) or Inf
# (right = FALSE) lands in no bin and is walked as a missing value. Per
# variable, that infinity; NA for factors.
cforest_missing_infinities <- function(inner, kinds) {
  out <- ifelse(kinds == "numeric", -Inf, NA_real_)
  thr <- lengths(inner$breaks) > 0L & kinds[inner$var + 1L] == "numeric"
  sides <- tapply(inner$right[thr], inner$var[thr] + 1L, function(r) if (all(r)) 1 else if (!any(r)) 2 else 3)
  if (any(sides == 3)) {
    cforest_refuse_split("splits one variable with breaks on both sides (right = TRUE and FALSE)")
  }
  out[as.integer(names(sides))[sides == 2]] <- Inf
  out
}

#' @export
forest_inbag.cforest <- function(forest) {
  # an honest forest weighs its leaves by the estimation sample, as its
  # predict() does
  counts <- forest$honest_weights %||% forest$weights
  if (is.null(counts)) return(NULL)
  n <- NROW(forest$data)
  if (!is.list(counts) || length(counts) != length(forest$nodes) || any(lengths(counts) != n)) {
    abort_arg("forest", sprintf(paste0(
      "holds case weights per tree that do not give one count per row of its model frame (%d rows); ",
      "pass inbag = NULL, or refit it without rows whose response is missing."), n),
      class = "kelpieWeights_error_no_inbag")
  }
  matrix(as.integer(unlist(counts, use.names = FALSE)), nrow = n)
}

# The names of the model frame's predictor columns: the variables of the
# formula's right-hand side, which predict() builds from new data.
cforest_predictors <- function(x) {
  terms <- x$predictf
  vars <- if (!is.null(terms)) vapply(as.list(attr(terms, "variables"))[-1L],
                                      function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "),
                                      character(1))
  if (!length(vars) || !all(vars %in% names(x$data))) {
    abort_arg("x", "is a cforest fit whose predictors (`predictf`) are not columns of its model frame (`data`): refit it with partykit::cforest().",
              class = "kelpieWeights_error_not_a_forest")
  }
  vars
}

# A partykit tree's nodes in its own order (ids are numbered depth first):
# per node its id, and for an inner node its kids' ids, its split and its
# surrogate splits. One R call per node, with no per-node allocation beyond
# the kids' ids.
cforest_tree_nodes <- function(root) {
  cap <- 64L
  n <- 0L
  ids <- integer(cap)
  kids <- splits <- surrogates <- vector("list", cap)
  visit <- function(node) {
    n <<- n + 1L
    if (n > cap) {
      cap <<- 2L * cap
      length(ids) <<- cap
      length(kids) <<- cap
      length(splits) <<- cap
      length(surrogates) <<- cap
    }
    k <- n
    ids[k] <<- .subset2(node, "id")
    below <- .subset2(node, "kids")
    if (length(below)) {
      kids[[k]] <<- vapply(below, .subset2, integer(1), "id")
      splits[[k]] <<- .subset2(node, "split")
      surrogates[[k]] <<- .subset2(node, "surrogates")
      for (kid in below) visit(kid)
    }
  }
  visit(root)
  keep <- seq_len(n)
  list(ids = ids[keep], kids = kids[keep], splits = splits[keep], surrogates = surrogates[keep])
}

# Every inner node of the forest as one table: tree, id, kids, and the
# split's fields, read in vectors over all nodes.
cforest_inner_nodes <- function(trees, frame_var) {
  per_tree <- lapply(trees, function(tr) which(lengths(tr$kids) > 0L))
  pick <- function(part) {
    unlist(Map(function(tr, k) tr[[part]][k], trees, per_tree), recursive = FALSE, use.names = FALSE)
  }
  splits <- pick("splits")
  if (any(lengths(pick("surrogates")) > 0L)) cforest_refuse_surrogates()
  field <- function(name) lapply(splits, .subset2, name)
  varid <- field("varid")
  right <- field("right")
  if (any(lengths(varid) != 1L) || any(lengths(right) != 1L)) {
    cforest_refuse_split("has a split without one split variable and one side for its breaks")
  }
  var <- frame_var[as.integer(unlist(varid, use.names = FALSE))]
  if (anyNA(var)) {
    abort_arg("x", "has a split on a column that is not one of its predictors: refit it with partykit::cforest().",
              class = "kelpieWeights_error_unsupported_forest")
  }
  kids <- pick("kids")
  list(tree = rep(seq_along(trees), lengths(per_tree)), id = pick("ids"), kids = kids,
       n_kids = lengths(kids), var = var - 1L, breaks = field("breaks"), index = field("index"),
       right = as.logical(unlist(right, use.names = FALSE)),
       missing_kid = cforest_missing_kid(field("prob")))
}

# The kid that a missing value goes to at each node: the one with the
# largest share of the node's training rows in `prob`, the last one among
# ties, as partykit picks the majority (its .which.max()); the first kid
# without shares.
cforest_missing_kid <- function(prob) {
  kid <- rep(1L, length(prob))
  two <- lengths(prob) == 2L
  if (any(two)) {
    p <- matrix(as.double(unlist(prob[two], use.names = FALSE)), 2L)
    p[!is.finite(p)] <- -Inf
    kid[two] <- ifelse(p[1L, ] > p[2L, ], 1L, 2L)
  }
  other <- which(!two & lengths(prob) > 0L)
  kid[other] <- vapply(prob[other], function(p) {
    p[!is.finite(p)] <- -Inf
    order(p)[length(p)]
  }, integer(1))
  kid
}

cforest_refuse_surrogates <- function() {
  abort_arg("x", "uses surrogate splits (maxsurrogate > 0), which the list format cannot express: refit it with maxsurrogate = 0.",
            class = "kelpieWeights_error_unsupported_forest")
}

# Per tree the node vectors of the list format. A partykit node with id i
# sits at index i - 1, so leaf numbers are partykit's ids; the extra nodes
# that some splits need follow the tree's own.
cforest_node_vectors <- function(trees, inner, levels) {
  n_inner <- length(inner$id)
  n_kids <- inner$n_kids
  # a split with one kid (multiway splits make them) sends everything there:
  # a threshold of Inf, missing values left, and for its right side an
  # extra leaf that nothing reaches
  single <- n_kids == 1L
  is_threshold <- lengths(inner$breaks) > 0L & !single
  # per node: the kids (by position) on the left and the right, the value
  first <- rep(1L, n_inner)
  second <- ifelse(single, NA_integer_, 2L)
  value <- ifelse(single, Inf, NA_real_)
  thr <- which(is_threshold)
  if (length(thr)) {
    brk <- inner$breaks[thr]
    idx <- inner$index[thr]
    if (any(lengths(brk) != 1L | n_kids[thr] != 2L | !lengths(idx) %in% c(0L, 2L))) {
      cforest_refuse_split("splits a variable at more than one point or into more than two kids")
    }
    b <- as.double(unlist(brk, use.names = FALSE))
    if (anyNA(b)) cforest_refuse_split("has a split at a missing break")
    # kid of each bin: the index's, or the bins' own order
    bins <- matrix(1:2, 2L, length(thr))
    with_index <- lengths(idx) == 2L
    bins[, with_index] <- as.integer(unlist(idx[with_index], use.names = FALSE))
    if (anyNA(bins) || !all(bins %in% 1:2)) cforest_refuse_split("has a split whose kids are not 1 and 2")
    # a break at an infinity leaves partykit one bin: every value present
    # takes its kid
    one_bin <- is.infinite(b)
    right <- inner$right[thr]
    value[thr] <- ifelse(one_bin, ifelse(right, Inf, .Machine$double.xmax),
                         ifelse(right, b, prev_double(b)))
    first[thr] <- bins[1L, ]
    second[thr] <- ifelse(one_bin | bins[1L, ] == bins[2L, ], 3L - bins[1L, ], bins[2L, ])
  }
  missing_left <- single | inner$missing_kid == first
  sub <- which(!is_threshold & !single)
  multi <- integer(0)
  if (length(sub)) {
    idx <- inner$index[sub]
    n_lev <- lengths(levels)[inner$var[sub] + 1L]
    if (any(lengths(idx) == 0L)) cforest_refuse_split("has a split with neither breaks nor an index")
    if (any(n_lev == 0L)) cforest_refuse_split("splits a numeric variable by an index of its values")
    if (any(n_lev > 53L)) {
      abort_arg("x", "splits a factor of more than 53 levels into subsets, which the list format holds for at most 53 levels: refit it with fewer levels (or as an ordered factor).",
                class = "kelpieWeights_error_unsupported_forest")
    }
    if (any(lengths(idx) > n_lev)) cforest_refuse_split("has a subset split with more entries than its factor has levels")
    value[sub] <- as.double(mapply(level_set, idx, 1L, inner$missing_kid[sub], USE.NAMES = FALSE))
    multi <- sub[n_kids[sub] > 2L]
  }
  # kid ids, by position among each node's kids
  kid_flat <- unlist(inner$kids, use.names = FALSE)
  kid_start <- cumsum(c(0L, n_kids))[seq_len(n_inner)]
  left_id <- kid_flat[kid_start + first]
  right_id <- kid_flat[kid_start + second]
  chain <- cforest_chains(inner, multi, kid_flat, kid_start)
  n_own <- vapply(trees, function(tr) max(tr$ids), integer(1))
  by_tree <- function(tree) split(seq_along(tree), factor(tree, seq_along(trees)))
  rows <- by_tree(inner$tree)
  links <- by_tree(chain$tree)
  out <- lapply(seq_along(trees), function(t) {
    r <- rows[[t]]
    e <- links[[t]]
    # a chain's first step is the partykit node itself; its later steps and
    # the unreached leaves of one-kid splits take slots after the tree's own
    later <- chain$step[e] > 1L
    lone <- r[single[r]]
    host <- chain$id[e]
    host[later] <- n_own[[t]] + seq_len(sum(later))
    spare <- n_own[[t]] + sum(later) + seq_along(lone)
    size <- n_own[[t]] + sum(later) + length(lone)
    left <- right <- vars <- integer(size)
    values <- numeric(size)
    flags <- logical(size)
    at <- inner$id[r]
    left[at] <- left_id[r] - 1L
    right[at] <- right_id[r] - 1L
    right[inner$id[lone]] <- spare - 1L
    vars[at] <- inner$var[r]
    values[at] <- value[r]
    flags[at] <- missing_left[r]
    if (length(e)) {
      last <- chain$step[e] == chain$steps[e]
      left[host] <- chain$left_id[e] - 1L
      right[host] <- ifelse(last, chain$right_id[e], c(host[-1L], NA_integer_)) - 1L
      vars[host] <- chain$var[e]
      values[host] <- chain$value[e]
      flags[host] <- chain$missing_left[e]
    }
    list(left = left, right = right, vars = vars, values = values, flags = flags,
         subsets = sort(unique(c(at[!is_threshold[r] & !single[r]], host))) - 1L)
  })
  part <- function(name) lapply(out, `[[`, name)
  list(left = part("left"), right = part("right"), vars = part("vars"), values = part("values"),
       missing_left = part("flags"), subsets = part("subsets"))
}

# The subset value of the levels whose index entry is `kid`, and of the
# levels the node's index leaves NA (absent from the node's rows: partykit
# sends them as missing values) when missing values go to `kid`.
level_set <- function(index, kid, missing_kid) {
  left <- which(index == kid)
  if (missing_kid == kid) left <- c(left, which(is.na(index)))
  sum(2^(left - 1))
}

# A multiway split of factor levels into m kids as m - 1 subset splits,
# one row per step in node order: step s sends the levels of kid s left and
# the rest on to step s + 1; the last step sends kid m - 1 left and kid m
# right. Missing values (and levels the node's index leaves NA) go left at
# their kid's step, or right throughout when their kid is the last.
cforest_chains <- function(inner, nodes, kid_flat, kid_start) {
  steps <- inner$n_kids[nodes] - 1L
  node <- rep(nodes, steps)
  step <- sequence(steps)
  list(tree = inner$tree[node], id = inner$id[node], step = step, steps = rep(steps, steps),
       var = inner$var[node],
       left_id = kid_flat[kid_start[node] + step],
       right_id = kid_flat[kid_start[node] + step + 1L],
       value = as.double(mapply(level_set, inner$index[node], step, inner$missing_kid[node],
                                USE.NAMES = FALSE)),
       missing_left = inner$missing_kid[node] == step)
}

cforest_refuse_split <- function(what) {
  abort_arg("x", sprintf("%s, which the list format cannot express: refit it with partykit::cforest() and binary splits.", what),
            class = "kelpieWeights_error_unsupported_forest")
}

# The largest double below each of x (finite): x < b is x <= prev_double(b).
prev_double <- function(x) {
  a <- abs(x)
  e <- floor(log2(a))
  # log2 may round across a power of two
  e <- ifelse(2^e > a, e - 1, ifelse(2^(e + 1) <= a, e + 1, e))
  e <- pmax(e, -1022)
  ulp <- 2^(e - 52)
  # just below a power of two the spacing halves
  below <- ifelse(a == 2^e & a >= 2^-1021, ulp / 2, ulp)
  ifelse(x == 0, -2^-1074, ifelse(x > 0, x - below, x - ulp))
}
