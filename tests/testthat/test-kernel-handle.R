# The kernel passed whole to native code: queries on column starts kept as doubles (kernels past 2^31 - 1 entries) answer as on int starts.

# Runs `expr` with kernels built from now on keeping their column starts as
# doubles, as kernels too large for int starts do.
with_wide_starts <- function(expr) {
  ns <- asNamespace("kelpieWeights")
  old <- ns$wide_starts_from
  utils::assignInNamespace("wide_starts_from", function() 0, "kelpieWeights")
  on.exit(utils::assignInNamespace("wide_starts_from", old, "kelpieWeights"), add = TRUE)
  force(expr)
}

test_that("every query reads wide column starts as it reads int ones", {
  skip_if_not_installed("ranger")
  set.seed(11)
  n <- 120L
  X <- data.frame(a = rnorm(n), b = runif(n), c = sample(1:4, n, replace = TRUE))
  y <- X$a + 2 * X$b + rnorm(n, sd = 0.3)
  fit <- ranger::ranger(x = X, y = y, num.trees = 8, min.node.size = 4, keep.inbag = TRUE,
                        seed = 11, num.threads = 1)
  Xnew <- X[1:15, ] + 0.05
  narrow <- forest_kernel(fit, X, threads = 1)
  wide <- with_wide_starts(forest_kernel(fit, X, threads = 1))
  expect_type(kernel_starts(narrow), "integer")
  expect_type(kernel_starts(wide), "double")
  expect_identical(as.double(kernel_starts(narrow)), kernel_starts(wide))
  expect_identical(wide$leaf_size, narrow$leaf_size)

  # each call under both kernels, at 1 and 2 threads
  queries <- list(
    weights_new = function(k, th) forest_weights(k, Xnew, threads = th),
    weights_oob = function(k, th) forest_weights(k, threads = th),
    predict = function(k, th) forest_predict(k, y, newdata = Xnew, threads = th),
    quantiles = function(k, th) forest_quantiles(k, y, newdata = Xnew, probs = c(0.1, 0.5, 0.9), threads = th),
    cdf = function(k, th) forest_cdf(k, y, at = c(-1, 0.5, 2), newdata = Xnew, threads = th),
    error = function(k, th) forest_error(k, y, Xnew, threads = th),
    summary = function(k, th) {
      s <- leaf_summary(k, y, threads = th)
      list(predict(s, Xnew, type = "quantiles", probs = 0.3, threads = th),
           predict(s, Xnew, type = "interval", threads = th))
    },
    proximity_top = function(k, th) forest_proximity(k, Xnew, k = 5, threads = th),
    proximity_oob = function(k, th) forest_proximity(k, type = "oob", threads = th),
    membership = function(k, th) leaf_membership(k, Xnew, threads = th)
  )
  for (name in names(queries)) {
    ref <- queries[[name]](narrow, 1)
    for (th in 1:2) expect_identical(queries[[name]](wide, th), ref, label = paste(name, th))
  }
})

test_that("a handle whose parts are not the kernel's own types is refused, not converted", {
  d <- small_kernel_case(20, 4, 3)
  k <- forest_kernel(d$forest, d$X, inbag = d$inbag, threads = 1)
  cases <- list(
    rows = as.double(kernel_rows(k)),
    table = as.double(k$table),
    inbag = matrix(as.double(k$inbag), nrow(k$inbag)),
    starts = as.character(kernel_starts(k)),
    weighting = "median"
  )
  for (part in names(cases)) {
    h <- native_handle(k, part = part, value = cases[[part]])
    cnd <- tryCatch(native_call("forest_weights", list(NULL, h, FALSE, 1L)), error = identity)
    expect_s3_class(cnd, "error")
    expect_match(conditionMessage(cnd), "altered", label = part)
  }
  # the handle is the environment itself
  expect_error(native_call("forest_weights", list(NULL, as.list(kernel_handle(k)), FALSE, 1L)),
               "not a forest kernel's parts")
})
