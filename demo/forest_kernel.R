# The main job on a built-in data set: a ranger forest, its leaf matrix and its leaves per tree.
suppressPackageStartupMessages({
  library(kelpieWeights)
  library(ranger)
})

step <- function(label, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("%-44s %7.3f s\n", label, proc.time()[["elapsed"]] - t0))
  value
}

data <- na.omit(airquality)
cat(sprintf("data: airquality without missing rows, %d observations x %d predictors\n",
            nrow(data), ncol(data) - 1L))
fit <- step("train ranger (Ozone ~ ., 200 trees)",
            ranger(Ozone ~ ., data, num.trees = 200, seed = 1, num.threads = 1))
forest <- step("convert the forest to the list format", as_leaf_forest(fit))
X <- as.matrix(data[, forest$variable_names])
leaves <- step("leaf matrix (leaf_nodes)", leaf_nodes(forest, X))

cat(sprintf("\nleaf matrix: %d observations x %d trees; head:\n", nrow(leaves), ncol(leaves)))
print(leaves[1:6, 1:8])
per_tree <- apply(leaves, 2L, function(col) length(unique(col)))
cat("\ndistinct leaves per tree:\n")
print(summary(per_tree))
