# A forest kernel fitted on training events predicts held-out events: forest weights, kernel ridge, the forest's own prediction, 80 % intervals, how sure each prediction is, and proximities with an embedding.
# The vignette "forest-kernel" runs its chunks (marked "## ---- name ----") with text around them; run with demo(forest_kernel).

## ---- setup ----
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(ranger)
})
set.seed(1)
train <- sort(sample.int(nrow(quakes), 800))
events <- quakes[train, ]
held_out <- quakes[-train, ]
fit <- ranger(mag ~ lat + long + depth + stations, data = events, num.trees = 300,
              seed = 1, num.threads = 2, keep.inbag = TRUE, importance = "impurity")
fit

## ---- kernel ----
kernel <- forest_kernel(fit, events, threads = 2)
kernel

## ---- weights-identity ----
W <- forest_weights(kernel, held_out, threads = 2)
dim(W)
range(Matrix::rowSums(W))
forest_pred <- predict(fit, held_out, num.threads = 2)$predictions
max(abs(as.vector(W %*% events$mag) - forest_pred))

## ---- ridge ----
ridge <- kernel_ridge(kernel, events$mag, threads = 2)
ridge
kernel_pred <- predict(ridge, held_out, threads = 2)
rmse <- function(pred) sqrt(mean((held_out$mag - pred)^2))
c(kernel_ridge = rmse(kernel_pred), forest = rmse(forest_pred))

## ---- why ----
cat(paste(
  "Why the two predictions differ: the forest predicts a held-out event by the",
  "weighted mean of the training magnitudes in the leaves it reaches (the forest",
  "weights above, which sum to 1). Kernel ridge uses the same leaves only as a",
  "similarity, K = the share of trees in which two events share a leaf, and fits",
  "coefficients that solve (K + lambda I) s = y - mean(y): events that are alike",
  "share their deviations from the mean, and lambda, chosen by cross-validation,",
  "sets how closely the fit follows single training events.\n", sep = "\n"))

## ---- lambda-path ----
lambdas <- ridge$cv$lambda
held_out_rmse <- vapply(lambdas, function(l) {
  rmse(predict(kernel_ridge(kernel, events$mag, lambda = l, threads = 2), held_out, threads = 2))
}, numeric(1))
data.frame(lambda = signif(lambdas, 3), cv_rmse = sqrt(ridge$cv$mse),
           held_out_rmse = held_out_rmse)
cat(paste(
  "The cross-validated error sits below the held-out error and favours small",
  "lambda: the trees grew on all training events, so a left-out fold is not",
  "new to the kernel as the held-out events are.\n", sep = "\n"))

## ---- intervals ----
# 80 % intervals two ways: the 10 % and 90 % conditional quantiles of the
# magnitude, and the prediction plus quantiles of out-of-bag errors pooled
# over the event's leaves
bands <- forest_quantiles(kernel, events$mag, held_out, probs = c(0.1, 0.5, 0.9), threads = 2)
errors <- forest_error(kernel, events$mag, held_out, alpha = 0.2, threads = 2)
head(cbind(bands, errors[, c("pred", "lower_0.2", "upper_0.2")]))
covered <- function(lower, upper) mean(held_out$mag >= lower & held_out$mag <= upper)
c(quantiles = covered(bands[, 1], bands[, 3]),
  oob_errors = covered(errors$lower_0.2, errors$upper_0.2))
plot_intervals <- function() {
  o <- order(bands[, 2])
  x <- seq_along(o)
  inside <- held_out$mag[o] >= bands[o, 1] & held_out$mag[o] <= bands[o, 3]
  graphics::plot(x, held_out$mag[o], type = "n", ylim = range(bands, held_out$mag),
                 xlab = "held-out events, by predicted median", ylab = "magnitude",
                 main = sprintf("80%% intervals from forest quantiles: %.0f%% cover the truth",
                                100 * mean(inside)))
  graphics::segments(x, bands[o, 1], x, bands[o, 3], col = "grey70")
  graphics::points(x, bands[o, 2], pch = "-", col = "navy")
  graphics::points(x, held_out$mag[o], pch = 20, cex = 0.6,
                   col = ifelse(inside, "darkgreen", "firebrick"))
  graphics::legend("topleft", bty = "n", pch = c(NA, 45, 20, 20), lty = c(1, NA, NA, NA),
                   col = c("grey70", "navy", "darkgreen", "firebrick"),
                   legend = c("10% to 90% quantile", "median", "truth inside", "truth outside"))
}

## ---- how-sure ----
# How sure is each prediction: the forest's standard error (infinitesimal
# jackknife, calibrated), conformal 80 % intervals whose width follows a
# second forest's estimate of the error's size, and the training events'
# own out-of-bag intervals, each without its own error
se <- forest_se(kernel, events$mag, held_out, threads = 2)
head(se)
conformal <- forest_conformal(kernel, events$mag, held_out, level = 0.8, X = events,
                              threads = 2)
head(cbind(conformal, truth = held_out$mag))
c(conformal = covered(conformal$lower, conformal$upper))
# the training events' own 80 % intervals, out of bag, and the share that
# holds their magnitude
own <- forest_error(kernel, events$mag, alpha = 0.2, threads = 2)
mean(events$mag >= own$lower_0.2 & events$mag <= own$upper_0.2, na.rm = TRUE)
# every kind of interval checked on the training events, out of bag
calibration <- forest_calibration(kernel, events$mag, level = c(0.5, 0.8, 0.9), X = events,
                                  threads = 2)
calibration

## ---- proximity ----
# Proximities: a classification forest on the same training events learns
# each event's depth zone from where it is and how strong it was
zone <- cut(events$depth, c(0, 70, 300, Inf), labels = c("shallow", "intermediate", "deep"))
zone_fit <- ranger(zone ~ lat + long + mag + stations, data = cbind(events, zone = zone),
                   num.trees = 300, seed = 1, num.threads = 2)
zone_kernel <- forest_kernel(zone_fit, events, threads = 2)
# the 5 events the forest puts least with their own zone
outlying <- forest_outlier(zone_kernel, zone, threads = 2)
top5 <- order(outlying, decreasing = TRUE)[1:5]
cbind(events[top5, c("lat", "long", "depth", "mag")], zone = zone[top5],
      score = round(outlying[top5], 1))
# the 5 training events nearest to the first held-out event: the shares of
# trees in which they share its leaf
near <- forest_proximity(zone_kernel, held_out[1, ], k = 5, threads = 2)
neighbours <- rep(seq_len(ncol(near)), diff(near@p))
cbind(events[neighbours, c("lat", "long", "depth", "mag")], proximity = near@x)
held_out[1, c("lat", "long", "depth", "mag")]

## ---- embedding ----
# Classical scaling of the proximities, matrix-free (RSpectra's eigensolver)
has_rspectra <- requireNamespace("RSpectra", quietly = TRUE)
if (has_rspectra) {
  emb <- forest_embedding(zone_kernel, k = 2, threads = 2)
  emb
}
plot_embedding <- function() {
  if (!has_rspectra) return(invisible(NULL))
  plot(emb, zone, pch = 16, cex = 0.6, main = "forest embedding of the training events")
  graphics::points(emb$points[top5, 1], emb$points[top5, 2], pch = 4, cex = 2, lwd = 2)
  graphics::text(emb$points[top5, 1], emb$points[top5, 2], labels = seq_along(top5), pos = 3)
}

## ---- plot-functions ----
# Predicted against observed, on the same range on both axes, RMSE in the panel.
plot_fit <- function(pred, title) {
  lim <- range(held_out$mag, kernel_pred, forest_pred)
  plot(held_out$mag, pred, xlim = lim, ylim = lim, asp = 1, pch = 16, cex = 0.6,
       col = grDevices::adjustcolor("navy", 0.6), xlab = "observed magnitude",
       ylab = "predicted magnitude", main = title)
  graphics::abline(0, 1, col = "grey40")
  graphics::legend("topleft", bty = "n", legend = sprintf("RMSE %.3f", rmse(pred)))
}
# The training events on the forest's two most important variables, sized
# by the weight the forest gives them when it predicts at one held-out event.
plot_weights <- function(q) {
  vars <- names(sort(ranger::importance(fit), decreasing = TRUE))[1:2]
  w <- as.vector(forest_weights(kernel, held_out[q, ], threads = 2))
  on <- w > 0
  plot(events[[vars[1]]], events[[vars[2]]], pch = 16, cex = 0.3, col = "grey75",
       xlab = vars[1], ylab = vars[2],
       main = sprintf("forest weights for held-out event %d", q))
  graphics::points(events[[vars[1]]][on], events[[vars[2]]][on], pch = 21,
                   bg = grDevices::adjustcolor("darkorange", 0.5), col = "darkorange3",
                   cex = 0.5 + 6 * sqrt(w[on] / max(w)))
  graphics::points(held_out[[vars[1]]][q], held_out[[vars[2]]][q], pch = 4, cex = 2.5,
                   lwd = 3, col = "navy")
  graphics::legend("topright", bty = "n", legend = c("query event", "weight (area)"),
                   pch = c(4, 21), col = c("navy", "darkorange3"),
                   pt.bg = c(NA, "darkorange"), pt.cex = c(1.5, 1.5))
}
# Held-out and cross-validated error against lambda, the chosen lambda and
# the forest's own error marked.
plot_lambda <- function() {
  cv_rmse <- sqrt(ridge$cv$mse)
  plot(lambdas, held_out_rmse, log = "x", type = "b", pch = 16, col = "navy",
       ylim = range(held_out_rmse, cv_rmse, rmse(forest_pred)), xlab = "lambda",
       ylab = "RMSE", main = "error against lambda")
  graphics::lines(lambdas, cv_rmse, type = "b", pch = 1, col = "darkorange3")
  graphics::abline(v = ridge$lambda, lty = 2, col = "grey40")
  graphics::abline(h = rmse(forest_pred), lty = 3, col = "darkgreen")
  graphics::legend("topleft", bty = "n", lty = c(1, 1, 2, 3),
                   col = c("navy", "darkorange3", "grey40", "darkgreen"),
                   legend = c("held-out events", "5-fold CV on training events",
                              "chosen by CV", "forest's own prediction"))
}
query <- which.max(held_out$mag)

## ---- png-open ----
out_dir <- Sys.getenv("KELPIE_DEMO_DIR", tempdir())
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_files <- normalizePath(file.path(out_dir, sprintf("forest-kernel-%d.png", 1:6)),
                           mustWork = FALSE)
grDevices::png(file.path(out_dir, "forest-kernel-%d.png"), width = 1100, height = 560, res = 110)

## ---- plot-fits ----
op <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 2, 1))
plot_fit(kernel_pred, sprintf("kernel ridge, lambda = %.3g", ridge$lambda))
plot_fit(forest_pred, "ranger's own prediction")
graphics::par(op)

## ---- plot-weights ----
plot_weights(query)

## ---- plot-lambda ----
plot_lambda()

## ---- plot-intervals ----
plot_intervals()

## ---- plot-embedding ----
plot_embedding()

## ---- plot-calibration ----
plot(calibration, level = 0.8)

## ---- png-close ----
invisible(grDevices::dev.off())
cat("plots written to", png_files, sep = "\n  ")
