// Parallel work: the thread count of a call, fork detection, interrupt polls, fault reports and the progress line.
#include "parallel.h"

#include <R_ext/Print.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "r_values.h"

#ifndef _WIN32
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
