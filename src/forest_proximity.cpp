// Forest proximity: shares of trees, out-of-bag shares and RF-GAP weights per query row, in full, as the k largest, or summed within classes, each a consumer of the one pass over query rows' supports.
#include "forest_proximity.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_view.h"
#include "forest_support.h"
#include "parallel.h"
#include "r_values.h"

namespace {

using kelpie::Entries;
using kelpie::ForestSupport;
using kelpie::Support;
using kelpie::SupportInput;

using kelpie::kGap;
using kelpie::kOutOfBagShare;
using kelpie::kShare;
using kelpie::ProximityType;

inline int popcount64(std::uint64_t v) {
#if defined(__GNUC__)
  return __builtin_popcountll(v);
#else
  int c = 0;
  for (; v; v &= v - 1) ++c;
  return c;
#endif
}

// The trees in which each training row is out of bag, as bit sets: the
// out-of-bag proximity of two rows divides by the size of their sets'
// intersection, which costs a few words' popcount per pair, where counting
// it from the in-bag matrix would cost T reads.
class OutOfBagTrees {
 public:
  OutOfBagTrees(const kelpie::InbagCounts& inbag, int n, int T)
      : words_((T + 63) / 64), bits_(static_cast<std::size_t>(n) * words_, 0) {
    std::vector<int> scratch(static_cast<std::size_t>(n));
    for (int t = 0; t < T; ++t) {
      const int* counts = inbag.tree_counts(t, scratch.data());
      const std::uint64_t bit = std::uint64_t(1) << (t % 64);
      for (int j = 0; j < n; ++j)
        if (counts[j] == 0) bits_[static_cast<std::size_t>(j) * words_ + t / 64] |= bit;
    }
  }

  int both(int a, int b) const {
    const std::uint64_t* x = bits_.data() + static_cast<std::size_t>(a) * words_;
    const std::uint64_t* y = bits_.data() + static_cast<std::size_t>(b) * words_;
    int c = 0;
    for (int w = 0; w < words_; ++w) c += popcount64(x[w] & y[w]);
    return c;
  }

 private:
  int words_;
  std::vector<std::uint64_t> bits_;
};

// One query row's proximities, in the order the pass met its training rows.
struct RowEntries {
  const int* j;
  const double* x;
  int n;
};

// The pass over query rows with each row's support turned into proximities.
// A row's values depend on the row alone, so every consumer's results are
// the same for every thread count.
class ProximityPass {
 public:
  ProximityPass(const SupportInput& in, ProximityType type, int threads)
      : in_(in), type_(type), support_(in, threads) {
    support_.leaf_weights();
    if (type == kOutOfBagShare) oob_.reset(new OutOfBagTrees(in.inbag, in.n_train, in.T));
    const std::size_t per = static_cast<std::size_t>(in.n_train) + 1;
    js_.resize(per * support_.workers());
    xs_.resize(per * support_.workers());
  }

  int workers() const { return support_.workers(); }

  // (row, tree) pairs of the last pass whose leaf holds no training row
  // (with weight, for RF-GAP).
  long long unmatched() const { return support_.unmatched(); }

  // consume(r, entries, worker) for every query row, blocks in order.
  template <class Consume>
  void rows(Consume&& consume) {
    switch (type_) {
      case kShare:
        run<Entries::kAll>(consume);
        break;
      case kOutOfBagShare:
        run<Entries::kOutOfBag>(consume);
        break;
      default:
        run<Entries::kWeighted>(consume);
    }
  }

 private:
  // Shares divide counts of trees as counts (not by multiplying with 1 / T),
  // so that they are the very doubles other forest programs compute.
  template <Entries kind, class Consume>
  void run(Consume& consume) {
    const double T = in_.T;
    support_.gather<kind>([&](int, int r, const Support& sup, int s) {
      const std::size_t off = static_cast<std::size_t>(s) * (in_.n_train + 1);
      int* js = js_.data() + off;
      double* xs = xs_.data() + off;
      int n = 0;
      if (type_ == kShare) {
        for (int q = 0; q < sup.n; ++q) {
          const int j = sup.rows[q];
          js[n] = j;
          xs[n++] = sup.sum[j] / T;
        }
      } else if (type_ == kOutOfBagShare) {
        // A row is its own neighbour with proximity 1, even where no tree
        // left it out of bag.
        bool self = false;
        for (int q = 0; q < sup.n; ++q) {
          const int j = sup.rows[q];
          js[n] = j;
          if (j == r) {
            self = true;
            xs[n++] = 1.0;
          } else {
            xs[n++] = sup.sum[j] / oob_->both(r, j);
          }
        }
        if (!self) {
          js[n] = r;
          xs[n++] = 1.0;
        }
      } else if (sup.trees > 0) {
        const double used = sup.trees;
        for (int q = 0; q < sup.n; ++q) {
          const int j = sup.rows[q];
          js[n] = j;
          xs[n++] = sup.sum[j] / used;
        }
      }
      consume(r, RowEntries{js, xs, n}, s);
    });
  }

  const SupportInput& in_;
  ProximityType type_;
  ForestSupport support_;
  std::unique_ptr<OutOfBagTrees> oob_;
  std::vector<int> js_;  // per worker, one row's entries
  std::vector<double> xs_;
};

[[noreturn]] void too_many_entries() {
  kelpie::Fault f;
  f.kind = kelpie::kTooManyEntries;
  kelpie::report_kernel_fault(f);
}

// The parts of the n_query x n_train dgCMatrix whose row r holds the
// count(r) entries of js and xs from begin(r): a counting sort by column,
// visiting the rows in order so that each column's rows come out sorted;
// with the pass's count of unmatched (row, tree) pairs.
template <class Begin, class Count>
Rcpp::List row_entries_to_csc(int n_query, int n_train, Begin begin, Count count, const int* js,
                              const double* xs, long long unmatched) {
  std::vector<std::int64_t> col(static_cast<std::size_t>(n_train) + 1, 0);
  for (int r = 0; r < n_query; ++r) {
    const std::int64_t b = begin(r);
    for (int q = 0; q < count(r); ++q) ++col[js[b + q] + 1];
  }
  for (int j = 0; j < n_train; ++j) col[j + 1] += col[j];
  const std::int64_t nnz = col[n_train];
  if (nnz > INT_MAX) too_many_entries();
  Rcpp::IntegerVector p_vec(kelpie::alloc_vector(INTSXP, static_cast<R_xlen_t>(n_train) + 1));
  std::copy(col.begin(), col.end(), p_vec.begin());
  Rcpp::IntegerVector i_vec(kelpie::new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::new_result_vector(REALSXP, nnz));
  int* out_i = i_vec.begin();
  double* out_x = x_vec.begin();
  for (int r = 0; r < n_query; ++r) {
    const std::int64_t b = begin(r);
    for (int q = 0; q < count(r); ++q) {
      const std::int64_t pos = col[js[b + q]]++;
      out_i[pos] = r;
      out_x[pos] = xs[b + q];
    }
  }
  return kelpie::named_list({{"i", i_vec},
                             {"p", p_vec},
                             {"x", x_vec},
                             {"nrow", kelpie::int_scalar(n_query)},
                             {"ncol", kelpie::int_scalar(n_train)},
                             {"unmatched", kelpie::double_scalar(static_cast<double>(unmatched))}});
}

struct Pick {
  double x;
  int j;
};

}  // namespace

// Every mode visits each query row's T leaves once per pass, with the
// per-thread scratch of the support pass (16 bytes per training row) and
// 12 more bytes per training row per thread for the row's proximities. The
// k largest are kept with a partial sort of the row's support, so the result
// is never held in full: n_query x k entries plus the scratch. The full
// result takes two passes, the first counting each row's entries so that
// the size is known, and refused, before anything of that size is
// allocated; the rows' entries are then written into one array and sorted
// by column into the result, about twice the result at the peak.
Rcpp::List forest_proximity_cpp(SEXP leaves_sexp, const kelpie::KernelView& kernel,
                                ProximityType type, int k, double max_bytes, SEXP within,
                                int threads) {
  if (k < 0 || k == NA_INTEGER) throw std::invalid_argument("k must be 0 or more.");
  if (type != kShare && !kernel.inbag)
    throw std::invalid_argument(
        "Out-of-bag and RF-GAP proximities need the forest's in-bag counts.");
  // Shares of trees do not read the bootstrap: without its counts the pass
  // keeps nothing per entry of Z.
  const bool oob = type == kOutOfBagShare || (type == kGap && Rf_isNull(leaves_sexp));
  Rcpp::IntegerMatrix leaves;
  SupportInput in = kelpie::check_support_input(leaves_sexp, leaves, kernel, oob);
  if (type == kShare) in.inbag = kelpie::InbagCounts();
  const int n_train = in.n_train;
  if (k > n_train)
    throw std::invalid_argument("k is " + std::to_string(k) + "; the kernel has " +
                                std::to_string(n_train) + " training rows.");
  const int n_query = in.n_query;

  if (!Rf_isNull(within)) {
    if (!in.training)
      throw std::invalid_argument(
          "Sums within classes are the training rows' own; give no leaf matrix.");
    Rcpp::IntegerVector cls(kelpie::as_view<Rcpp::IntegerVector>(within));
    if (cls.size() != n_train)
      throw std::invalid_argument("The classes have " + std::to_string(cls.size()) +
                                  " codes; the kernel has " + std::to_string(n_train) +
                                  " training rows.");
    Rcpp::NumericVector sumsq(kelpie::alloc_vector(REALSXP, n_query));
    double* out = sumsq.begin();
    const int* c = cls.begin();
    ProximityPass pass(in, type, threads);
    pass.rows([&](int r, const RowEntries& e, int) {
      double acc = 0;
      for (int q = 0; q < e.n; ++q)
        if (c[e.j[q]] == c[r]) acc += e.x[q] * e.x[q];
      out[r] = acc;
    });
    return kelpie::named_list({{"sumsq", sumsq}});
  }

  ProximityPass pass(in, type, threads);
  if (k > 0) {
    const std::size_t cap = static_cast<std::size_t>(n_query) * k;
    std::unique_ptr<int[]> js = kelpie::new_work_array<int>(cap);
    std::unique_ptr<double[]> xs = kelpie::new_work_array<double>(cap);
    std::vector<int> count(static_cast<std::size_t>(n_query), 0);
    const std::size_t per = static_cast<std::size_t>(n_train) + 1;
    std::vector<Pick> picks(per * pass.workers());
    pass.rows([&](int r, const RowEntries& e, int s) {
      Pick* p = picks.data() + per * s;
      for (int q = 0; q < e.n; ++q) p[q] = Pick{e.x[q], e.j[q]};
      const int kept = std::min(k, e.n);
      std::partial_sort(p, p + kept, p + e.n, [](const Pick& a, const Pick& b) {
        return a.x > b.x || (a.x == b.x && a.j < b.j);
      });
      const std::size_t at = static_cast<std::size_t>(r) * k;
      for (int q = 0; q < kept; ++q) {
        js[at + q] = p[q].j;
        xs[at + q] = p[q].x;
      }
      count[r] = kept;
    });
    return row_entries_to_csc(
        n_query, n_train, [k](int r) { return static_cast<std::int64_t>(r) * k; },
        [&count](int r) { return count[r]; }, js.get(), xs.get(), pass.unmatched());
  }

  std::vector<std::int64_t> start(static_cast<std::size_t>(n_query) + 1, 0);
  pass.rows([&](int r, const RowEntries& e, int) { start[r + 1] = e.n; });
  for (int r = 0; r < n_query; ++r) start[r + 1] += start[r];
  const std::int64_t nnz = start[n_query];
  const double needed = 12.0 * static_cast<double>(nnz) + 4.0 * (n_train + 1.0);
  if (needed > max_bytes)
    return kelpie::named_list({{"needed", kelpie::double_scalar(needed)},
                               {"entries", kelpie::double_scalar(static_cast<double>(nnz))}});
  if (nnz > INT_MAX) too_many_entries();
  std::unique_ptr<int[]> js = kelpie::new_work_array<int>(static_cast<std::size_t>(nnz));
  std::unique_ptr<double[]> xs = kelpie::new_work_array<double>(static_cast<std::size_t>(nnz));
  pass.rows([&](int r, const RowEntries& e, int) {
    std::copy(e.j, e.j + e.n, js.get() + start[r]);
    std::copy(e.x, e.x + e.n, xs.get() + start[r]);
  });
  return row_entries_to_csc(
      n_query, n_train, [&start](int r) { return start[r]; },
      [&start](int r) { return static_cast<int>(start[r + 1] - start[r]); }, js.get(), xs.get(),
      pass.unmatched());
}
