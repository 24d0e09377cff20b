// Parallel work: the thread policy, blocks on threads (fork-safe), rounds paced by interrupt polls, progress, and worker faults.
#ifndef KELPIEWEIGHTS_PARALLEL_H
#define KELPIEWEIGHTS_PARALLEL_H

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kelpie {

// ---------------------------------------------------------------------------
// Thread policy
// ---------------------------------------------------------------------------

// The largest `threads` argument accepted.
constexpr int kMaxThreads = 1024;

// The threads a routine runs on for its `threads` argument: a count from 1 to
// kMaxThreads (anything else is an error), capped at OpenMP's thread limit
// where there is one. The R functions check the argument first; this is the
// one place where the routines read it.
int resolve_threads(SEXP threads);

// Whether this process is a child forked (by parallel::mcparallel, mclapply
// and the like) from the process that loaded the library.
bool in_forked_child();

// ---------------------------------------------------------------------------
// Blocks on threads
// ---------------------------------------------------------------------------

namespace detail {
// The calling thread's index within a parallel_blocks region; 0 outside one.
inline int& worker_index_storage() {
  static thread_local int index = 0;
  return index;
}
}  // namespace detail

// The index of the calling thread within a parallel_blocks region, from 0 to
// threads - 1 (0 outside one, and 0 for the main thread): which of the
// per-worker scratch areas, sized by the caller for `threads` workers before
// the region, the thread may use.
inline int worker_index() { return detail::worker_index_storage(); }

// Per-worker scratch areas needed for `n_blocks` blocks on `threads` threads.
inline int worker_count(int threads, std::int64_t n_blocks) {
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, n_blocks)));
}

// Runs fn(b) for every block b in [0, n_blocks) on up to `threads` threads
// (serially for one thread, one block, or a build without OpenMP). Callers
// choose the blocks from the data alone, never from the thread count, and
// combine per-block results in block order, so that every thread count gives
// the same result bit for bit. fn must not throw, allocate through R or call
// R: workers record faults (see FirstFault) for the main thread to report.
//
// OpenMP's thread pool does not survive fork(): a child forked after its
// parent ran a parallel region would wait forever in its first region for
// threads that do not exist in it. A forked child therefore starts threads
// of its own for each region, handing out blocks by an atomic counter; if a
// thread cannot be started, the threads that did start do the work.
template <class F>
void parallel_blocks(std::int64_t n_blocks, int threads, F&& fn) {
#ifdef _OPENMP
  if (threads > 1 && n_blocks > 1) {
    const int team = worker_count(threads, n_blocks);
    if (!in_forked_child()) {
#pragma omp parallel num_threads(team)
      {
        detail::worker_index_storage() = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < n_blocks; ++b) fn(b);
      }
      detail::worker_index_storage() = 0;
      return;
    }
    std::atomic<std::int64_t> next{0};
    auto work = [&](int index) {
      detail::worker_index_storage() = index;
      for (std::int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n_blocks;) fn(b);
    };
    std::vector<std::thread> crew;
    try {
      crew.reserve(static_cast<std::size_t>(team - 1));
      for (int k = 1; k < team; ++k) crew.emplace_back(work, k);
    } catch (...) {
    }
    work(0);
    detail::worker_index_storage() = 0;
    for (std::thread& t : crew) t.join();
    return;
  }
#endif
  (void)threads;
  for (std::int64_t b = 0; b < n_blocks; ++b) fn(b);
}

// ---------------------------------------------------------------------------
// Faults met by workers
// ---------------------------------------------------------------------------

// A fault that a worker meets, kept as plain numbers so that a worker never
// builds a message or throws; the main thread turns it into an exception
// after the parallel region. `kind` is the unit's own code; which of the
// places a kind fills is the unit's to say.
struct Fault {
  static constexpr int kNone = 0;
  static constexpr int kOutOfMemory = -1;  // a worker's allocation failed
  int kind = kNone;
  std::int64_t row = 0, tree = 0, node = 0, column = 0, entry = 0;
  std::int64_t value = 0;  // the value at fault
};

// The fault of the lowest block that met one: the fault a serial pass would
// have met first, whatever the threads.
class FirstFault {
 public:
  void record(std::int64_t block, const Fault& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block < block_) {
      block_ = block;
      fault_ = f;
    }
  }
  bool any() const { return block_ != kNoBlock; }  // after the region only
  std::int64_t block() const { return block_; }
  const Fault& fault() const { return fault_; }

 private:
  static constexpr std::int64_t kNoBlock = INT64_MAX;
  std::mutex mutex_;
  std::int64_t block_ = kNoBlock;
  Fault fault_;
};

// Throws the exception of a fault: std::bad_alloc for kOutOfMemory, else
// what the unit's reporter throws for its kinds. A unit whose workers record
// no faults of their own passes no reporter.
using FaultReporter = void (*)(const Fault&);
[[noreturn]] void throw_fault(const Fault& f, FaultReporter report);

// ---------------------------------------------------------------------------
// Interrupts, pace and progress
// ---------------------------------------------------------------------------

// Throws Rcpp's interrupt exception when the user has asked to interrupt.
// Main thread only. R_CheckUserInterrupt would jump straight out of the C++
// frames; run at top level, the jump ends there and the exception unwinds
// instead, freeing every buffer on the way to the entry wrapper, which hands
// the interrupt back to R.
void check_interrupt();

// Progress of a long call on R's console, reported by the main thread between
// rounds: one line, "<what>: NN% done, about S s left", rewritten in place,
// first after two seconds, then at most once a second. Nothing is printed when
// `on` is false or when the call ends sooner, so short calls stay silent.
class Progress {
 public:
  Progress(bool on, const char* what)
      : on_(on), what_(what), start_(std::chrono::steady_clock::now()), last_(start_) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { end_line(); }
  void report(double fraction);  // fraction of the work done, 0 to 1
  void done() {
    if (shown_) report(1.0);
    end_line();
  }

 private:
  void end_line();
  bool on_;
  const char* what_;
  std::chrono::steady_clock::time_point start_, last_;
  bool shown_ = false;
  int shown_percent_ = -1;
};

// The one pace of every long loop: the main thread polls for interrupts about
// this often. Work is counted in element visits (a step of a tree walk, an
// entry of Z or of a leaf matrix), whose cost varies a hundredfold between a
// streamed read and a cache miss, so the pace is kept by the clock.
constexpr std::chrono::milliseconds kPollInterval{50};

// Counts the work a serial loop has done and polls for interrupts when
// kPollInterval has passed; the clock is read only every kClockWork units.
// Main thread only.
class Pacer {
 public:
  explicit Pacer(int threads)
      : clock_work_(kClockWork * std::max(1, threads)), last_(std::chrono::steady_clock::now()) {}
  void add(double work) {
    since_ += work;
    if (since_ < clock_work_) return;
    since_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kPollInterval) return;
    check_interrupt();
    last_ = now;
  }

 private:
  static constexpr double kClockWork = 65536.0;
  double clock_work_;
  double since_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// Runs fn(b) for the blocks [0, n_blocks) on up to `threads` threads, in
// rounds of at least one block per thread, between which the main thread
// polls for interrupts, reports progress (scaled to [from, to]) and reports
// the first fault that the round's blocks recorded in `faults()`; an
// exception that leaves fn on a worker (only std::bad_alloc can) becomes a
// fault of kind kOutOfMemory. work_of(b) is block b's share of the work, in
// element visits: each round is sized from the pace the rounds before it
// kept, to last about kPollInterval. Rounds only pace the polls: the blocks
// are the same whatever the threads and the timing.
class RoundRunner {
 public:
  RoundRunner(int threads, FaultReporter report, Progress* progress = nullptr)
      : threads_(std::max(1, threads)), report_(report), progress_(progress),
        budget_(kFirstRoundWork * threads_) {}

  int threads() const { return threads_; }
  FirstFault& faults() { return faults_; }

  // The share of the progress bar the next run() covers.
  RoundRunner& span(double from, double to) {
    from_ = from;
    to_ = to;
    return *this;
  }

  template <class WorkOf, class Fn>
  void run(std::int64_t n_blocks, WorkOf&& work_of, Fn&& fn) {
    std::int64_t b0 = 0;
    while (b0 < n_blocks) {
      std::int64_t b1 = b0;
      double work = 0;
      while (b1 < n_blocks && (work < budget_ || b1 - b0 < threads_)) work += work_of(b1++);
      const std::int64_t first = b0;
      const auto start = std::chrono::steady_clock::now();
      parallel_blocks(b1 - b0, threads_, [&](std::int64_t k) {
        try {
          fn(first + k);
        } catch (...) {
          Fault f;
          f.kind = Fault::kOutOfMemory;
          faults_.record(first + k, f);
        }
      });
      if (faults_.any()) throw_fault(faults_.fault(), report_);
      b0 = b1;
      check_interrupt();
      if (progress_ && n_blocks > 0)
        progress_->report(from_ + (to_ - from_) * (static_cast<double>(b0) / n_blocks));
      pace(work, std::chrono::steady_clock::now() - start);
    }
  }

  // The same with an equal share of work per block.
  template <class Fn>
  void run_even(std::int64_t n_blocks, double work_per_block, Fn&& fn) {
    run(n_blocks, [work_per_block](std::int64_t) { return work_per_block; },
        std::forward<Fn>(fn));
  }

 private:
  // The first round's work per thread: about a millisecond of streamed reads.
  static constexpr double kFirstRoundWork = 1048576.0;  // 2^20

  // Sizes the next round from the pace of the last.
  void pace(double work, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    const double target = std::chrono::duration<double>(kPollInterval).count();
    if (work <= 0) return;
    double next = seconds > 0 ? work * (target / seconds) : 4 * budget_;
    // grow at most fourfold a round, so that one quick round does not make
    // the next one long
    next = std::min(next, 4 * budget_);
    budget_ = std::max(next, 1024.0 * threads_);
  }

  int threads_;
  FaultReporter report_;
  Progress* progress_;
  double budget_;
  double from_ = 0, to_ = 1;
  FirstFault faults_;
};

}  // namespace kelpie

#endif
