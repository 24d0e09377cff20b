# The whole chain on a built-in data set: ranger forest, leaf matrix, membership matrix Z, forest-kernel ridge fit.
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(ranger)
})

step <- function(label, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("  %-46s %8.3f s\n", label, proc.time()[["elapsed"]] - t0))
  value
}

set.seed(1)
train <- sort(sample.int(nrow(quakes), 800))
test <- setdiff(seq_len(nrow(quakes)), train)
cat(sprintf("data: quakes, magnitude from lat, long, depth, stations; %d events to train, %d to test\n",
            length(train), length(test)))
fit <- step("train ranger (300 trees)",
            ranger(mag ~ lat + long + depth + stations, data = quakes[train, ],
                   num.trees = 300, seed = 1, num.threads = 1))
forest <- step("convert the forest to the list format", as_leaf_forest(fit))
leaves <- step("leaf matrix of all events: leaf_nodes()", leaf_nodes(forest, quakes))
Z <- step("membership matrix Z: leaf_membership()", leaf_membership(leaves))

# Kernel ridge regression in the forest's kernel K = Z Z': solve
# (K_train + lambda I) s = y on the training events, predict K_test,train s.
Z_train <- Z[train, ]
Z_test <- Z[test, ]
mu <- mean(quakes$mag[train])
y <- quakes$mag[train] - mu
lambda <- 100
s <- step(sprintf("solve (Z Z' + %g I) s = y: kernel_solve()", lambda),
          kernel_solve(Z_train, y, lambda = lambda))
predicted <- mu + as.vector(Z_test %*% Matrix::crossprod(Z_train, s))
rmse <- function(pred) sqrt(mean((quakes$mag[test] - pred)^2))

cat(sprintf("\nleaf matrix: %d observations x %d trees; head:\n", nrow(leaves), ncol(leaves)))
print(leaves[1:5, 1:8])
per_tree <- apply(leaves, 2L, function(col) length(unique(col)))
cat(sprintf("distinct leaves per tree: min %d, median %g, max %d\n",
            min(per_tree), median(per_tree), max(per_tree)))
cat(sprintf("Z: %d x %d dgCMatrix, %d non-zeros, %s in memory\n", nrow(Z), ncol(Z),
            length(Z@x), format(object.size(Z), units = "auto")))
residual <- as.vector(Z_train %*% Matrix::crossprod(Z_train, s)) + lambda * s - y
cat(sprintf("kernel solve: %d CG iterations, residual norm %.2e\n", attr(s, "iters"),
            sqrt(sum(residual^2))))
cat(sprintf("test RMSE: forest-kernel ridge fit %.3f, ranger's own prediction %.3f\n",
            rmse(predicted), rmse(predict(fit, quakes[test, ], num.threads = 1)$predictions)))

lambdas <- c(1, 3, 10, 30, 100, 300, 1000)
iters <- vapply(lambdas, function(l) attr(kernel_solve(Z_train, y, lambda = l), "iters"),
                integer(1))
cat("CG iterations as lambda varies:\n")
print(data.frame(lambda = lambdas, iterations = iters), row.names = FALSE)

out_dir <- Sys.getenv("KELPIE_DEMO_DIR", tempdir())
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- normalizePath(file.path(out_dir, "forest-kernel.png"), mustWork = FALSE)
grDevices::png(png_file, width = 1000, height = 480, res = 110)
op <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 2, 1))
plot(quakes$mag[test], predicted, pch = 16, cex = 0.6, xlab = "observed magnitude",
     ylab = "predicted magnitude",
     main = sprintf("held-out events, lambda = %g", lambda))
graphics::abline(0, 1, col = "grey40")
plot(lambdas, iters, log = "x", type = "b", pch = 16, xlab = "lambda",
     ylab = "CG iterations", main = "iterations to converge")
graphics::par(op)
invisible(grDevices::dev.off())
cat(sprintf("plot written to %s\n", png_file))
