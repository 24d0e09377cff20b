# Long calls by stem, and a trial that interrupts one in a forked child and reports how it ended.

# Each entry builds its data (outside the timed part) and returns a thunk that
# runs for many seconds on two threads; `delay` is how long the call runs
# before the interrupt, long enough for progress to show when `progress` is
# expected. Other routines join the interrupt test by adding an entry.
long_calls <- list(
  leaf_nodes = list(delay = 3, progress = TRUE, setup = function() {
    # chains of `depth` inner nodes: every row passes all of them
    depth <- 1000L
    tree <- list(root = 0L, left = c(depth + 0:(depth - 1L), integer(depth + 1L)),
                 right = c(seq_len(depth - 1L), 2L * depth, integer(depth + 1L)),
                 vars = integer(2L * depth + 1L), values = c(rep(-Inf, depth), numeric(depth + 1L)),
                 send_missing_left = logical(2L * depth + 1L))
    forest <- make_forest(rep(list(tree), 200L))
    X <- matrix(0, 20000L, 1L)
    function() leaf_nodes(forest, X, threads = 2, progress = TRUE)
  }),
  leaf_membership = list(delay = 0.5, progress = FALSE, setup = function() {
    # ids spread over the integer range: hashed, a cache miss per element
    n <- 1000000L
    leaves <- matrix(sample.int(.Machine$integer.max, n * 60L, replace = TRUE), n, 60L)
    function() leaf_membership(leaves, threads = 2, progress = FALSE)
  })
)

# R's heap in use and the process's resident set, in bytes.
memory_now <- function() {
  g <- gc(full = TRUE)
  status <- readLines("/proc/self/status")
  rss_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
  c(r_heap = g["Ncells", "used"] * 56 + g["Vcells", "used"] * 8, rss = rss_kb * 1024)
}

# In the child: build the call, start the thread pool, note the memory, tell
# the parent through `flag` that the call starts, and run it, catching the
# interrupt; then note the memory again and the CPU time the process spends
# while idle (threads left running would spend it).
interrupt_trial <- function(entry, flag) {
  run <- entry$setup()
  leaf_nodes(make_forest(rep(list(stump()), 2L)), matrix(1:4), threads = 2)
  before <- memory_now()
  messages <- character(0)
  con <- textConnection("messages", "w", local = TRUE)
  sink(con, type = "message")
  file.create(flag)
  outcome <- tryCatch({
    run()
    "finished"
  }, interrupt = function(cnd) "interrupted")
  ended <- Sys.time()
  sink(type = "message")
  close(con)
  after <- memory_now()
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  cpu0 <- cpu()
  Sys.sleep(0.5)
  list(outcome = outcome, ended = ended, before = before, after = after,
       idle_cpu = cpu() - cpu0, messages = messages)
}

# In the parent: fork the trial, wait for its call to start, let it run for
# the entry's delay, send SIGINT, and collect the child's report with the
# time the signal went out (NULL when the child does not answer in time).
run_interrupt_trial <- function(entry, limit = 120) {
  flag <- tempfile("kelpie-interrupt-")
  on.exit(unlink(flag))
  # looked up now: loading the tools namespace between the clock and the
  # signal would count against the call
  pskill <- tools::pskill
  sigint <- tools::SIGINT
  job <- parallel::mcparallel(interrupt_trial(entry, flag), silent = TRUE)
  deadline <- Sys.time() + limit
  while (!file.exists(flag) && Sys.time() < deadline) Sys.sleep(0.02)
  Sys.sleep(entry$delay)
  sent <- Sys.time()
  pskill(job$pid, sigint)
  res <- suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = limit))
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = 5))
    return(NULL)
  }
  c(res[[1]], list(sent = sent))
}
