# Long calls by stem, and a trial that interrupts one in a forked child and reports how it ended.

# Each entry builds its data (outside the timed part) and returns a thunk that
# runs for many seconds on two threads; `delay` is how long each of three
# calls runs before its interrupt, the first long enough for progress to show
# when `progress` is expected. Other routines join the interrupt test by adding an entry.
long_calls <- list(
  leaf_nodes = list(delay = c(2.5, 0.5, 0.5), progress = TRUE, setup = function() {
    # chains of `depth` inner nodes: every row passes all of them
    depth <- 1000L
    tree <- list(root = 0L, left = c(depth + 0:(depth - 1L), integer(depth + 1L)),
                 right = c(seq_len(depth - 1L), 2L * depth, integer(depth + 1L)),
                 vars = integer(2L * depth + 1L), values = c(rep(-Inf, depth), numeric(depth + 1L)),
                 send_missing_left = logical(2L * depth + 1L))
    forest <- make_forest(rep(list(tree), 600L))
    X <- matrix(0, 20000L, 1L)
    function() leaf_nodes(forest, X, threads = 2, progress = TRUE)
  }),
  leaf_membership = list(delay = c(0.5, 0.5, 0.5), progress = FALSE, setup = function() {
    # ids spread over the integer range: hashed, a cache miss per element
    n <- 1000000L
    leaves <- matrix(sample.int(.Machine$integer.max, n * 60L, replace = TRUE), n, 60L)
    function() leaf_membership(leaves, threads = 2, progress = FALSE)
  }),
  kernel_solve = list(delay = c(0.5, 0.5, 0.5), progress = FALSE, setup = function() {
    # tol = 0 never converges: the solve runs to its cap of iterations
    Z <- leaf_membership(random_leaves(200000L, 50L, seq_len(2000L)), threads = 2,
                         progress = FALSE)
    b <- rnorm(nrow(Z))
    function() kernel_solve(Z, b, lambda = 1, tol = 0, max_iter = 100000L, threads = 2)
  })
)

# In the child: build the call, start the thread pool, note the memory, then
# for each flag k: tell the parent that call k starts, run it, catching the
# interrupt, and note the memory. The first calls also fill the allocator's
# caches (memory that C++ frees stays with the process), so the last shows
# whether memory returns to its level before the call. Last, the CPU time the process spends while idle (threads
# left running would spend it).
interrupt_trial <- function(entry, flags) {
  run <- entry$setup()
  leaf_nodes(make_forest(rep(list(stump()), 2L)), matrix(1:4), threads = 2)
  memory <- list(memory_now())
  outcome <- character(0)
  ended <- list()
  messages <- character(0)
  for (k in seq_along(flags)) {
    con <- textConnection("messages", "w", local = TRUE)
    sink(con, type = "message")
    file.create(flags[[k]])
    outcome[[k]] <- tryCatch({
      run()
      "finished"
    }, interrupt = function(cnd) "interrupted")
    ended[[k]] <- Sys.time()
    sink(type = "message")
    close(con)
    if (k == 1L) first_messages <- messages
    memory[[k + 1L]] <- memory_now()
  }
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  cpu0 <- cpu()
  Sys.sleep(0.5)
  list(outcome = outcome, ended = ended, memory = memory, idle_cpu = cpu() - cpu0,
       messages = first_messages)
}

# In the parent: fork the trial and, for each call, wait for it to start, let
# it run for the entry's delay, and send SIGINT; collect the child's report
# with the times the signals went out (NULL when the child does not answer in
# time).
run_interrupt_trial <- function(entry, limit = 120) {
  flags <- vapply(seq_along(entry$delay), function(k) tempfile("kelpie-interrupt-"), "")
  on.exit(unlink(flags))
  # looked up now: loading the tools namespace between the clock and the
  # signal would count against the call
  pskill <- tools::pskill
  sigint <- tools::SIGINT
  job <- parallel::mcparallel(interrupt_trial(entry, flags), silent = TRUE)
  sent <- list()
  deadline <- Sys.time() + limit
  for (k in seq_along(flags)) {
    while (!file.exists(flags[[k]]) && Sys.time() < deadline) Sys.sleep(0.02)
    Sys.sleep(entry$delay[[k]])
    sent[[k]] <- Sys.time()
    pskill(job$pid, sigint)
  }
  res <- suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = limit))
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = 5))
    return(NULL)
  }
  c(res[[1]], list(sent = sent))
}
