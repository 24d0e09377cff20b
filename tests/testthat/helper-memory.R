# The memory probe of the interrupt and failure-memory tests: R's heap and the process's resident set.

# R's heap in use (after a full collection, so that only live objects count)
# and the process's resident set from /proc, in bytes.
memory_now <- function() {
  g <- gc(full = TRUE)
  status <- readLines("/proc/self/status")
  rss_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
  c(r_heap = g["Ncells", "used"] * 56 + g["Vcells", "used"] * 8, rss = rss_kb * 1024)
}
