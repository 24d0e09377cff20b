// Declarations shared by every unit: the routines, argument conversion, bounds-tested access, result allocation and threads.
#ifndef KELPIE_H
#define KELPIE_H

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

// Routines called by the entry wrappers in init.cpp.
Rcpp::IntegerMatrix get_leaf_nodes_cpp(Rcpp::List forest, Rcpp::NumericMatrix X);
Rcpp::IntegerMatrix remap_leaves_cpp(Rcpp::IntegerMatrix leaves);
Rcpp::List build_Z_cpp(Rcpp::IntegerMatrix leaves);
Rcpp::NumericVector cg_solve_cpp(Rcpp::S4 Z, Rcpp::NumericVector b, double tol,
                                 int max_iter, double lambda);
Rcpp::List kernel_solve_cpp(SEXP Z, Rcpp::NumericMatrix B, Rcpp::NumericVector lambdas,
                            Rcpp::NumericVector tol, int max_iter, int threads);
Rcpp::List forest_kernel_build_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector node_counts,
                                   int weighting, int threads);
Rcpp::List forest_kernel_map_cpp(Rcpp::IntegerMatrix leaves, Rcpp::IntegerVector tables,
                                 Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                                 Rcpp::IntegerVector leaf_size, int weighting, int threads);
Rcpp::List forest_weights_cpp(SEXP leaves, Rcpp::IntegerVector tables,
                              Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                              Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                              SEXP inbag, int oob, int threads);

namespace kelpie {
// The same work on up to `threads` threads, with progress on R's console when
// `progress` is set; the routines above are these with one thread and no
// progress.
Rcpp::IntegerMatrix leaf_nodes(Rcpp::List forest, Rcpp::NumericMatrix X, int threads,
                               bool progress);
Rcpp::IntegerMatrix global_leaves(Rcpp::IntegerMatrix leaves, int threads, bool progress);
Rcpp::List leaf_membership(Rcpp::IntegerMatrix leaves, int threads, bool progress);
}  // namespace kelpie

namespace kelpie {

// Raises R's "subscript out of bounds" warning. The warning runs under unwind
// protection, so options(warn = 2) unwinds the C++ frames instead of jumping
// over their destructors.
void warn_out_of_bounds(R_xlen_t pos, R_xlen_t size);

// Allocates an R object under unwind protection: a failed allocation raises
// an R error, which then unwinds the C++ frames (releasing the views and
// leaving the random-number scope) before R goes on with it.
inline SEXP alloc_vector(SEXPTYPE type, R_xlen_t length) {
  return Rcpp::unwindProtect([&]() { return Rf_allocVector(type, length); });
}
inline SEXP alloc_matrix(SEXPTYPE type, int nrow, int ncol) {
  return Rcpp::unwindProtect([&]() { return Rf_allocMatrix(type, nrow, ncol); });
}

// Read-only view of a vector's data with its length cached once. A read at or
// past the end warns, like every positional read of the routines; a read at
// or past the end, or at a negative position, never touches memory outside
// the vector and yields the type's NA instead, as R's own `x[i]` does.
template <typename T>
struct Checked {
  const T* data;
  R_xlen_t size;

  T at(R_xlen_t pos, T na) const {
    if (pos >= size) {
      warn_out_of_bounds(pos, size);
      return na;
    }
    if (pos < 0) return na;
    return data[pos];
  }
};

// `x` coerced to the atomic type RTYPE (itself when it has that type already);
// a value that is not atomic raises the conversion error. Rcpp's own coercion aborts the process
// instead of throwing when a build leaves NDEBUG undefined, as debug builds
// do, so every conversion of the routines goes through this first. The
// coercion runs under unwind protection: R's warning for a value out of
// range becomes an error under options(warn = 2), and its jump must not skip
// the destructors of the views already held.
template <int RTYPE>
inline SEXP coerced_or_throw(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      if (TYPEOF(x) == RTYPE) return x;
      return Rcpp::unwindProtect([&]() { return Rf_coerceVector(x, RTYPE); });
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(RTYPE));
  }
}

// Typed views and scalars of R values, converted through coerced_or_throw.
template <typename View>
inline View as_view(SEXP x) {
  return View(coerced_or_throw<View::r_type::value>(x));
}

template <typename T>
inline T as_scalar(SEXP x) {
  // the length is tested before the type
  if (Rf_length(x) != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(x));
  return Rcpp::as<T>(coerced_or_throw<Rcpp::traits::r_sexptype_traits<T>::rtype>(x));
}

inline Checked<int> checked(const Rcpp::IntegerVector& v) {
  return Checked<int>{v.begin(), v.size()};
}
inline Checked<int> checked(const Rcpp::LogicalVector& v) {
  return Checked<int>{v.begin(), v.size()};
}
inline Checked<double> checked(const Rcpp::NumericVector& v) {
  return Checked<double>{v.begin(), v.size()};
}

// An R integer as text for messages, with NA written as R writes it.
inline std::string int_text(int v) { return v == NA_INTEGER ? "NA" : std::to_string(v); }

// Element `pos` of an R list, with the same test; NULL where there is none.
inline SEXP checked_elt(SEXP list, R_xlen_t pos) {
  const R_xlen_t size = Rf_xlength(list);
  if (pos >= size) {
    warn_out_of_bounds(pos, size);
    return R_NilValue;
  }
  if (pos < 0) return R_NilValue;
  return VECTOR_ELT(list, pos);
}

// Results are written once into fresh memory, where the first touch of each
// page dominates the cost. Asking for transparent huge pages over the
// vector's whole 2 MB blocks cuts the page faults by a factor of 512. The
// request is only a hint: where the kernel declines it, the pages stay small
// and nothing else changes.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// An integer or double result vector, left unfilled for its routine to write
// in full, over huge pages where the kernel grants them.
inline SEXP new_result_vector(SEXPTYPE type, R_xlen_t length) {
  SEXP v = alloc_vector(type, length);
  if (type == INTSXP) {
    advise_huge_pages(INTEGER(v), sizeof(int) * static_cast<std::size_t>(length));
  } else if (type == REALSXP) {
    advise_huge_pages(REAL(v), sizeof(double) * static_cast<std::size_t>(length));
  }
  return v;
}

// An uninitialised work array of trivial values over huge pages, for scratch
// that is written in full before it is read: on a virtual machine the faults
// of fresh 4 KB pages can cost more than the writes themselves.
template <typename T>
inline std::unique_ptr<T[]> new_work_array(std::size_t length) {
  std::unique_ptr<T[]> a(new T[length]);
  advise_huge_pages(a.get(), sizeof(T) * length);
  return a;
}

// An integer result matrix, left unfilled for its routine to write in full,
// over huge pages where the kernel grants them.
inline Rcpp::IntegerMatrix new_result_matrix(int nrow, int ncol) {
  Rcpp::IntegerMatrix result(alloc_matrix(INTSXP, nrow, ncol));
  advise_huge_pages(result.begin(), sizeof(int) * static_cast<std::size_t>(result.size()));
  return result;
}

// ---------------------------------------------------------------------------
// Threads and interrupts
// ---------------------------------------------------------------------------

// Throws Rcpp's interrupt exception when the user has asked to interrupt.
// Main thread only. R_CheckUserInterrupt would jump straight out of the C++
// frames; run at top level, the jump ends there and the exception unwinds
// instead, freeing every buffer on the way to the entry wrapper, which hands
// the interrupt back to R.
void check_interrupt();

// Whether this process is a child forked (by parallel::mcparallel, mclapply
// and the like) from the process that loaded the library.
bool in_forked_child();

namespace detail {
// The calling thread's slot within a parallel_blocks region; 0 outside one.
inline int& worker_slot() {
  static thread_local int slot = 0;
  return slot;
}
}  // namespace detail

// The index of the calling thread within a parallel_blocks region, from 0 to
// threads - 1 (0 outside one, and 0 for the main thread): the slot of a
// worker's scratch memory, sized by the caller for `threads` workers before
// the region.
inline int worker_index() { return detail::worker_slot(); }

// Runs fn(b) for every block b in [0, n_blocks) on up to `threads` threads
// (serially for one thread, one block, or a build without OpenMP). Callers
// choose the blocks from the data alone, never from the thread count, and
// combine per-block results in block order, so that every thread count gives
// the same result bit for bit. fn must not throw, allocate through R or call
// R: workers record faults (see WorkerFault) for the main thread to report.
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
    const int team = static_cast<int>(std::min<std::int64_t>(threads, n_blocks));
    if (!in_forked_child()) {
#pragma omp parallel num_threads(team)
      {
        detail::worker_slot() = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < n_blocks; ++b) fn(b);
      }
      detail::worker_slot() = 0;
      return;
    }
    std::atomic<std::int64_t> next{0};
    auto work = [&](int slot) {
      detail::worker_slot() = slot;
      for (std::int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n_blocks;) fn(b);
    };
    std::vector<std::thread> crew;
    try {
      crew.reserve(static_cast<std::size_t>(team - 1));
      for (int k = 1; k < team; ++k) crew.emplace_back(work, k);
    } catch (...) {
    }
    work(0);
    detail::worker_slot() = 0;
    for (std::thread& t : crew) t.join();
    return;
  }
#endif
  (void)threads;
  for (std::int64_t b = 0; b < n_blocks; ++b) fn(b);
}

// The first fault that workers meet, by block: after the parallel region the
// main thread reports the fault of the lowest block, which is the one a serial
// pass would have met first.
class WorkerFault {
 public:
  void record(std::int64_t block, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block < block_) {
      block_ = block;
      code_ = code;
    }
  }
  bool any() const { return block_ != kNone; }  // after the region only
  std::int64_t block() const { return block_; }
  int code() const { return code_; }

 private:
  static constexpr std::int64_t kNone = INT64_MAX;
  std::mutex mutex_;
  std::int64_t block_ = kNone;
  int code_ = 0;
};

// The thread count of a new routine's `threads` argument; the R functions
// check it before, so this only guards direct calls.
int thread_count(SEXP threads);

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
};

}  // namespace kelpie

#endif
