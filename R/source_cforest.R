# The partykit cforest source: its trees in the list format, its in-bag counts.

#' @describeIn as_leaf_forest A forest from `partykit::cforest()`, for
#'   regression or classification. Every node of a partykit tree keeps its
#'   own number: the leaf numbers of [leaf_nodes()] equal the node ids that
#'   `predict(x, newdata, type = "node")` reports. Numeric splits keep
#'   partykit's side of the break (`right = TRUE`: `x <= break` goes to the
#'   first bin; `right = FALSE`: `x < break`), ordered factors split on the
#'   codes of their training levels, and unordered factors on subsets of
#'   levels, matched by label; a multiway split of an unordered factor
#'   becomes a chain of subset splits, its kids keeping their numbers. A
#'   value at a level the forest never saw is refused, as partykit refuses
#'   it; levels that a factor lists but no value holds are dropped first, as
#'   partykit drops them.
#'   Missing values follow a fixed rule: see the section "partykit's
#'   cforest".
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
  # other classes (dates, times) are numbers to partykit's bins, and
  # leaf_nodes() reads them as such, or refuses them
  bad_col <- vapply(cols, function(col) !is.null(dim(col)) || is.list(col) || is.character(col),
                    logical(1))
  if (any(bad_col)) {
    abort_arg("x", sprintf("was trained on %s %s, which %s not a plain column of numbers or a factor: the list format codes only those.",
                           ngettext(sum(bad_col), "the predictor", "the predictors"), quote_names(vars[bad_col]),
                           ngettext(sum(bad_col), "is", "are")),
              class = "kelpieWeights_error_unsupported_forest")
  }
  levels <- unname(lapply(cols, function(col) if (is.factor(col)) levels(col)))
  kinds <- unname(ifelse(vapply(cols, is.factor, logical(1)), "factor", "numeric"))
  # a split variable indexes the model frame, response included
  frame_var <- match(names(frame), vars)
  inner <- cforest_inner_nodes(x$nodes)
  tests <- cforest_tests(inner, frame_var, levels)
  built <- cforest_node_vectors(inner, cforest_steps(inner, tests))
  forest <- new_leaf_forest(built$left, built$right, built$vars, built$values,
                            variable_names = vars, n_variables = length(vars), levels = levels,
                            kinds = kinds, unseen_levels = "drop_unused", missing = "walk",
                            source = "cforest", subsets = built$subsets,
                            missing_left = built$missing_left)
  forest$infinite_missing <- cforest_missing_infinities(tests, kinds)
  # partykit's default grows each tree sending a value that no split places
  # to a kid at random, which no later walk can replay
  forest$random_missing <- !isTRUE(x$info$control$majority)
  forest
}

# partykit bins a numeric value between -Inf and Inf, both open on the side
# of its splits' breaks: so -Inf (right = TRUE, always from cforest) or Inf
# (right = FALSE) lands in no bin and is walked as a missing value. Per
# variable, that infinity; NA for factors.
cforest_missing_infinities <- function(tests, kinds) {
  out <- ifelse(kinds == "numeric", -Inf, NA_real_)
  thr <- tests$threshold & kinds[tests$var + 1L] == "numeric"
  if (!any(thr)) return(out)
  sides <- tapply(tests$right[thr], tests$var[thr] + 1L,
                  function(r) if (all(r)) 1 else if (!any(r)) 2 else 3)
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

# Every inner node of the forest as one table, read level by level over
# all trees at once, so that each field of a level's nodes takes one call:
# tree, id, number of kids, split, surrogate splits and the kid that missing
# values go to, with the kids' ids (the ids of node r's kids are
# kid_flat[kid_start[r] + 1:n_kids[r]]) and each tree's largest node id,
# `n_own`. The rows run tree by tree.
cforest_inner_nodes <- function(roots) {
  n_tree <- length(roots)
  level <- roots
  tree <- seq_len(n_tree)
  parts <- list()
  while (length(level)) {
    id <- vapply(level, .subset2, integer(1), "id")
    below <- lapply(level, .subset2, "kids")
    n_kids <- lengths(below)
    inner <- n_kids > 0L
    parts[[length(parts) + 1L]] <- list(
      all_tree = tree, all_id = id, tree = tree[inner], id = id[inner], n_kids = n_kids[inner],
      splits = lapply(level[inner], .subset2, "split"),
      surrogates = lapply(level[inner], .subset2, "surrogates"))
    level <- unlist(below, recursive = FALSE, use.names = FALSE)
    tree <- rep(tree, n_kids)
    # the next level is the kids of this one's inner nodes, in order
    parts[[length(parts)]]$kid_flat <- vapply(level, .subset2, integer(1), "id")
  }
  join <- function(name) unlist(lapply(parts, `[[`, name), recursive = FALSE, use.names = FALSE)
  tree <- join("tree")
  n_kids <- join("n_kids")
  kid_start <- cumsum(c(0L, n_kids))[seq_along(n_kids)]
  by_tree <- order(tree)
  n_own <- vapply(split(join("all_id"), factor(join("all_tree"), seq_len(n_tree))), max, integer(1))
  splits <- join("splits")[by_tree]
  list(tree = tree[by_tree], id = join("id")[by_tree], n_kids = n_kids[by_tree],
       kid_start = kid_start[by_tree], kid_flat = join("kid_flat"), splits = splits,
       surrogates = join("surrogates")[by_tree], n_own = n_own,
       missing_kid = cforest_missing_kid(lapply(splits, .subset2, "prob")))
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

# Every split of the forest, primary and surrogate, as a test in the list
# format's terms, in vectors over all of them: `owner` (its node's row in
# `inner`), `order` (0 for the primary split, then the surrogates in turn),
# the 0-based variable, whether it is a threshold, and
# - for a threshold: `value`, the largest value that goes to the first bin
#   (x <= value), with the kid of the first bin (`first`) and the other kid
#   (`second`);
# - for a subset of levels: `value`, the levels that the index sends to kid
#   1 (`first` = 1, `second` = 2), and `undefined`, the levels it leaves NA
#   (absent from the node's rows), which partykit treats as missing values;
# and `defined`, the test that holds for the values the split places (a
# threshold of Inf, or the levels the index names).
cforest_tests <- function(inner, frame_var, levels) {
  n_surr <- lengths(inner$surrogates)
  owner <- c(seq_along(inner$id), rep(seq_along(inner$id), n_surr))
  order <- c(integer(length(inner$id)), sequence(n_surr))
  splits <- c(inner$splits, unlist(inner$surrogates, recursive = FALSE, use.names = FALSE))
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
  var <- var - 1L
  breaks <- field("breaks")
  index <- field("index")
  right <- as.logical(unlist(right, use.names = FALSE))
  n_kids <- inner$n_kids[owner]
  n <- length(splits)
  threshold <- lengths(breaks) > 0L
  value <- defined <- undefined <- rep(NA_real_, n)
  first <- rep(1L, n)
  second <- rep(2L, n)
  # a one-kid split (multiway splits make them) needs no test
  thr <- which(threshold & n_kids > 1L)
  if (length(thr)) {
    idx <- index[thr]
    if (any(lengths(breaks[thr]) != 1L | n_kids[thr] != 2L | !lengths(idx) %in% c(0L, 2L))) {
      cforest_refuse_split("splits a variable at more than one point or into more than two kids")
    }
    b <- as.double(unlist(breaks[thr], use.names = FALSE))
    if (anyNA(b)) cforest_refuse_split("has a split at a missing break")
    # kid of each bin: the index's, or the bins' own order
    bins <- matrix(1:2, 2L, length(thr))
    with_index <- lengths(idx) == 2L
    bins[, with_index] <- as.integer(unlist(idx[with_index], use.names = FALSE))
    if (anyNA(bins) || !all(bins %in% 1:2)) cforest_refuse_split("has a split whose kids are not 1 and 2")
    # a break at an infinity leaves partykit one bin: every value present
    # takes its kid
    one_bin <- is.infinite(b)
    side <- right[thr]
    value[thr] <- ifelse(one_bin, ifelse(side, Inf, .Machine$double.xmax),
                         ifelse(side, b, prev_double(b)))
    first[thr] <- bins[1L, ]
    second[thr] <- ifelse(one_bin | bins[1L, ] == bins[2L, ], 3L - bins[1L, ], bins[2L, ])
    defined[thr] <- Inf
  }
  sub <- which(!threshold & n_kids > 1L)
  if (length(sub)) {
    idx <- index[sub]
    n_lev <- lengths(levels)[var[sub] + 1L]
    if (any(lengths(idx) == 0L)) cforest_refuse_split("has a split with neither breaks nor an index")
    if (any(n_lev == 0L)) cforest_refuse_split("splits a numeric variable by an index of its values")
    if (any(n_lev > 53L)) {
      abort_arg("x", "splits a factor of more than 53 levels into subsets, which the list format holds for at most 53 levels: refit it with fewer levels (or as an ordered factor).",
                class = "kelpieWeights_error_unsupported_forest")
    }
    if (any(lengths(idx) > n_lev)) cforest_refuse_split("has a subset split with more entries than its factor has levels")
    if (any(order[sub] > 0L & n_kids[sub] > 2L)) {
      cforest_refuse_split("has a multiway split with surrogate splits")
    }
    value[sub] <- level_sets(idx, 1L)
    defined[sub] <- level_sets(idx, NA)
    undefined[sub] <- 2^n_lev - 1 - defined[sub]
  }
  list(owner = owner, order = order, var = var, threshold = threshold, right = right,
       index = index, value = value, first = first, second = second, defined = defined,
       undefined = undefined)
}

# Per index vector, the levels whose entry is `kid` (one per vector, or
# one for all; NA for every entry that is not NA), as a subset value. The
# sums run within each vector, over distinct powers of two below 2^53, so
# they are exact.
level_sets <- function(index, kid) {
  n <- lengths(index)
  flat <- unlist(index, use.names = FALSE)
  kid <- rep(rep_len(kid, length(index)), n)
  hit <- !is.na(flat) & (is.na(kid) | flat == kid)
  out <- numeric(length(index))
  if (!any(hit)) return(out)
  group <- rep(seq_along(index), n)[hit]
  sums <- rowsum(2^(sequence(n)[hit] - 1), group)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}

# The walk of each node as steps, the nodes of the list format, in a table
# sorted by node and step: the variable, value, whether it is a subset,
# where a missing value goes, and each side's target: a partykit node (kind
# 1, by id), another step of the same node (kind 2, by step number) or an
# extra leaf that nothing reaches (kind 3). A node takes one step, except
# - a one-kid split: everything goes left, to its kid;
# - a multiway split into m kids: m - 1 subset steps; step s sends the
#   levels of kid s left and the rest on, the last sends kid m - 1 left and
#   kid m right; missing values (and the levels the index leaves NA) go
#   left at their kid's step, or right throughout when theirs is the last;
# - a split with q surrogate splits: each of the first q splits takes two
#   steps, one that sends the values it places on to its second step (which
#   sends them to their kid) and the rest on to the next split; the last
#   split sends the rest to the majority kid. Its kids are then reached
#   from several steps, so the tree walks unpacked.
cforest_steps <- function(inner, tests) {
  kid_id <- function(node, pos) inner$kid_flat[inner$kid_start[node] + pos]
  n_surr <- lengths(inner$surrogates)
  primary <- which(tests$order == 0L)
  # the last test of each node, the one that sends what is left to the
  # majority kid
  last <- tests$order == n_surr[tests$owner]
  missing_kid <- inner$missing_kid[tests$owner]
  final_value <- ifelse(tests$threshold, tests$value,
                        tests$value + ifelse(missing_kid == 1L, tests$undefined, 0))
  parts <- list()
  add <- function(owner, step, test, value, subset, missing_left, l_kind, l_target, r_kind,
                  r_target) {
    n <- length(owner)
    if (n == 0L) return(invisible())
    parts[[length(parts) + 1L]] <<- list(
      owner = owner, step = rep_len(as.integer(step), n), var = tests$var[test],
      value = rep_len(as.double(value), n), subset = rep_len(subset, n),
      missing_left = rep_len(missing_left, n), l_kind = rep_len(as.integer(l_kind), n),
      l_target = rep_len(as.integer(l_target), n), r_kind = rep_len(as.integer(r_kind), n),
      r_target = rep_len(as.integer(r_target), n))
  }
  # a node without surrogates: its split alone
  plain <- primary[inner$n_kids[primary] == 2L & n_surr[primary] == 0L]
  add(plain, 1L, plain, final_value[plain], !tests$threshold[plain],
      missing_kid[plain] == tests$first[plain],
      1L, kid_id(plain, tests$first[plain]), 1L, kid_id(plain, tests$second[plain]))
  single <- primary[inner$n_kids[primary] == 1L]
  add(single, 1L, single, Inf, FALSE, TRUE, 1L, kid_id(single, 1L), 3L, 0L)
  multi <- primary[inner$n_kids[primary] > 2L]
  if (length(multi)) {
    n_step <- inner$n_kids[multi] - 1L
    node <- rep(multi, n_step)
    step <- sequence(n_step)
    end <- step == rep(n_step, n_step)
    add(node, step, node,
        level_sets(tests$index[node], step) + ifelse(missing_kid[node] == step, tests$undefined[node], 0),
        TRUE, missing_kid[node] == step, 1L, kid_id(node, step),
        ifelse(end, 1L, 2L), ifelse(end, kid_id(node, step + 1L), step + 1L))
  }
  with_surr <- which(n_surr[tests$owner] > 0L & inner$n_kids[tests$owner] == 2L)
  # every split but the last: the values it places on to its second step,
  # the rest to the next split's first step
  gate <- with_surr[!last[with_surr]]
  owner <- tests$owner[gate]
  j <- tests$order[gate]
  add(owner, 2L * j + 1L, gate, tests$defined[gate], !tests$threshold[gate], FALSE,
      2L, 2L * j + 2L, 2L, 2L * j + 3L)
  add(owner, 2L * j + 2L, gate, tests$value[gate], !tests$threshold[gate], TRUE,
      1L, kid_id(owner, tests$first[gate]), 1L, kid_id(owner, tests$second[gate]))
  end <- with_surr[last[with_surr]]
  owner <- tests$owner[end]
  add(owner, 2L * tests$order[end] + 1L, end, final_value[end], !tests$threshold[end],
      missing_kid[end] == tests$first[end],
      1L, kid_id(owner, tests$first[end]), 1L, kid_id(owner, tests$second[end]))
  cols <- c("owner", "step", "var", "value", "subset", "missing_left", "l_kind", "l_target",
            "r_kind", "r_target")
  # a forest of single leaves has no steps at all
  steps <- lapply(stats::setNames(cols, cols), function(col) {
    unlist(lapply(parts, `[[`, col), use.names = FALSE) %||% integer(0)
  })
  ord <- order(steps$owner, steps$step)
  lapply(steps, `[`, ord)
}

# Per tree the node vectors of the list format. A partykit node with id i
# sits at index i - 1, so leaf numbers are partykit's ids; a node's later
# steps, then the extra leaves, take slots after the tree's own nodes.
cforest_node_vectors <- function(inner, steps) {
  n_own <- inner$n_own
  n_tree <- length(n_own)
  tree <- inner$tree[steps$owner]
  later <- steps$step > 1L
  spare <- steps$r_kind == 3L
  # the table runs tree by tree, so ranks within a tree are cumulative counts
  rank_in_tree <- function(flag) {
    count <- cumsum(flag)
    count - c(0L, cumsum(tabulate(tree[flag], n_tree)))[tree]
  }
  n_later <- tabulate(tree[later], n_tree)
  slot <- ifelse(later, n_own[tree] + rank_in_tree(later), inner$id[steps$owner])
  spare_slot <- n_own[tree] + n_later[tree] + rank_in_tree(spare)
  first_row <- match(steps$owner, steps$owner)
  target <- function(kind, value) {
    out <- value
    on <- kind == 2L
    out[on] <- slot[first_row[on] + value[on] - 1L]
    out[kind == 3L] <- spare_slot[kind == 3L]
    out
  }
  left <- target(steps$l_kind, steps$l_target) - 1L
  right <- target(steps$r_kind, steps$r_target) - 1L
  rows <- split(seq_along(tree), factor(tree, seq_len(n_tree)))
  size <- n_own + n_later + tabulate(tree[spare], n_tree)
  out <- lapply(seq_len(n_tree), function(t) {
    r <- rows[[t]]
    at <- slot[r]
    fill <- function(zero, v) {
      x <- rep(zero, size[[t]])
      x[at] <- v[r]
      x
    }
    list(left = fill(0L, left), right = fill(0L, right), vars = fill(0L, steps$var),
         values = fill(0, steps$value), flags = fill(FALSE, steps$missing_left),
         subsets = sort(at[steps$subset[r]]) - 1L)
  })
  part <- function(name) lapply(out, `[[`, name)
  list(left = part("left"), right = part("right"), vars = part("vars"), values = part("values"),
       missing_left = part("flags"), subsets = part("subsets"))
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
