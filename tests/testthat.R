library(testthat)
library(kelpieWeights)

test_check("kelpieWeights")
