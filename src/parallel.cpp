// Parallel work: the thread count of a call, fork detection, the kept team, interrupt polls, fault reports and the progress line.
#include "parallel.h"

#include <R_ext/Print.h>

#include <condition_variable>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "r_values.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace kelpie {

int resolve_threads(SEXP threads) {
  const int n = as_scalar<int>(threads);
  if (n == NA_INTEGER || n < 1 || n > kMaxThreads)
    throw std::invalid_argument("threads must be a count from 1 to " + std::to_string(kMaxThreads) +
                                ", not " + int_text(n) + ".");
#ifdef _OPENMP
  // OMP_THREAD_LIMIT caps every team anyway; asking for more would only size
  // scratch for threads that never start.
  const int limit = omp_get_thread_limit();
  if (limit >= 1 && n > limit) return limit;
#endif
  return n;
}

namespace {
#ifndef _WIN32
const pid_t loading_process = getpid();
#endif

void do_check_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

bool in_forked_child() {
#ifndef _WIN32
  return getpid() != loading_process;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// The kept team.

namespace {

// How long a thread with nothing to do keeps its core before it sleeps, and
// how many quick polls come before it starts to yield. Between two products
// of a solve the calling thread works alone for about as long as a pass over
// a few vectors of n doubles, well below the first at the sizes where a
// region's start matters; a sleeping thread takes tens of microseconds to
// wake.
constexpr std::chrono::milliseconds kKeepCore{5};
constexpr int kPolls = 256;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A region is published as one word, its number (high half) and the next
// block to take (low half): a thread takes a block by raising the word while
// it still holds the region's number, so a thread that reads the word of an
// old region can take nothing from a new one.
class Team {
 public:
  explicit Team(int workers) {
    crew_.reserve(static_cast<std::size_t>(workers));
    try {
      for (int k = 1; k <= workers; ++k) crew_.emplace_back(&Team::work, this, k);
    } catch (...) {
      // the threads that started do the work
    }
  }
  ~Team() { stop(); }
  int workers() const { return static_cast<int>(crew_.size()); }

  void run(std::int64_t n_blocks, int threads, void (*call)(void*, std::int64_t), void* context) {
    n_.store(n_blocks, std::memory_order_relaxed);
    call_.store(call, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    joining_.store(threads - 1, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const std::uint64_t region = (word_.load(std::memory_order_relaxed) >> 32) + 1;
    word_.store(region << 32, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
    std::int64_t b;
    while (take(region, n_blocks, b)) {
      call(context, b);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
    // The blocks still running are on workers that took them: yield to them.
    for (int k = 0; done_.load(std::memory_order_acquire) < n_blocks; ++k) {
      if (k < kPolls) relax(); else std::this_thread::yield();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (std::thread& t : crew_) if (t.joinable()) t.join();
    crew_.clear();
  }

 private:
  bool take(std::uint64_t region, std::int64_t n_blocks, std::int64_t& b) {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((w >> 32) != region) return false;
      const std::int64_t next = static_cast<std::int64_t>(w & 0xffffffffu);
      if (next >= n_blocks) return false;
      if (word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        b = next;
        return true;
      }
    }
  }

  void work(int index) {
#ifndef _WIN32
    // Signals are for the main thread (R's interrupt handler among them).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
    detail::worker_index_storage() = index;
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t w = wait_for_region(seen);
      if (stop_.load()) return;
      seen = w >> 32;
      // The region's fields were written before its word: read them after it.
      // A region that has ended gives no block (take() checks its number), so
      // fields of a later region, read by a late thread, are never used.
      if (index > joining_.load(std::memory_order_relaxed)) continue;
      const std::int64_t n_blocks = n_.load(std::memory_order_relaxed);
      void (*call)(void*, std::int64_t) = call_.load(std::memory_order_relaxed);
      void* context = context_.load(std::memory_order_relaxed);
      std::int64_t b;
      while (take(seen, n_blocks, b)) {
        call(context, b);
        done_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }

  // The word of the first region after `seen`: polled, then yielded for,
  // then slept for.
  std::uint64_t wait_for_region(std::uint64_t seen) {
    auto fresh = [&](std::uint64_t w) { return (w >> 32) != seen || stop_.load(std::memory_order_relaxed); };
    std::uint64_t w;
    for (int k = 0; k < kPolls; ++k) {
      if (fresh(w = word_.load(std::memory_order_acquire))) return w;
      relax();
    }
    const auto until = std::chrono::steady_clock::now() + kKeepCore;
    for (int k = 0;; ++k) {
      if (fresh(w = word_.load(std::memory_order_acquire))) return w;
      std::this_thread::yield();
      if ((k & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return fresh(word_.load(std::memory_order_seq_cst)); });
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return word_.load(std::memory_order_acquire);
  }

  std::vector<std::thread> crew_;
  std::atomic<std::uint64_t> word_{0};
  std::atomic<std::int64_t> n_{0}, done_{0};
  std::atomic<void (*)(void*, std::int64_t)> call_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<int> joining_{0};  // workers 1 .. joining_ take part in the region
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// The process's team. A forked child has none of its parent's threads: it
// leaves the copy of the parent's team alone (its threads cannot be joined)
// and starts its own.
Team* team = nullptr;
#ifndef _WIN32
pid_t team_process = 0;
#endif

}  // namespace

namespace detail {

void run_team(std::int64_t n_blocks, int threads, void (*call)(void*, std::int64_t), void* context) {
#ifndef _WIN32
  if (team != nullptr && team_process != getpid()) team = nullptr;
#endif
  if (n_blocks >= (std::int64_t(1) << 31)) {
    for (std::int64_t b = 0; b < n_blocks; ++b) call(context, b);
    return;
  }
  if (team == nullptr || team->workers() < threads - 1) {
    if (team != nullptr) {
      team->stop();
      delete team;
      team = nullptr;
    }
    try {
      team = new Team(threads - 1);
    } catch (...) {
      team = nullptr;
    }
#ifndef _WIN32
    team_process = getpid();
#endif
  }
  const int size = team == nullptr ? 1 : std::min(threads, team->workers() + 1);
  if (size <= 1) {
    for (std::int64_t b = 0; b < n_blocks; ++b) call(context, b);
    return;
  }
  team->run(n_blocks, size, call, context);
}

}  // namespace detail

void stop_team() {
#ifndef _WIN32
  if (team != nullptr && team_process != getpid()) team = nullptr;
#endif
  if (team == nullptr) return;
  team->stop();
  delete team;
  team = nullptr;
}

void check_interrupt() {
  if (!R_ToplevelExec(&do_check_interrupt, nullptr)) throw Rcpp::internal::InterruptedException();
}

void throw_fault(const Fault& f, FaultReporter report) {
  if (f.kind == Fault::kOutOfMemory) throw std::bad_alloc();
  if (report != nullptr) report(f);
  // a reporter returns only for a kind it does not know
  throw std::logic_error("Unknown fault kind " + std::to_string(f.kind) + ".");
}

void Progress::report(double fraction) {
  if (!on_) return;
  using seconds = std::chrono::duration<double>;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = seconds(now - start_).count();
  if (!shown_ && elapsed < 2.0) return;
  if (shown_ && fraction < 1.0 && seconds(now - last_).count() < 1.0) return;
  fraction = std::min(1.0, std::max(0.0, fraction));
  const int percent = static_cast<int>(100.0 * fraction);
  // the end is reported by the last round and again by done(): once is enough
  if (shown_ && percent == 100 && shown_percent_ == 100) return;
  last_ = now;
  shown_ = true;
  shown_percent_ = percent;
  if (fraction > 0.0 && fraction < 1.0) {
    REprintf("\r%s: %3d%% done, about %.0f s left   ", what_, percent,
             elapsed * (1.0 - fraction) / fraction);
  } else {
    REprintf("\r%s: %3d%% done                    ", what_, percent);
  }
}

void Progress::end_line() {
  if (shown_) REprintf("\n");
  shown_ = false;
  on_ = false;
}

}  // namespace kelpie
