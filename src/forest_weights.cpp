// Forest weights: per query row, the weight of each training row, written straight into compressed columns.
#include "forest_weights.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "forest_kernel.h"
#include "parallel.h"
#include "r_values.h"

namespace {

using kelpie::Fault;

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Query rows are handled in sub-blocks of this many: their leaf columns are
// looked up tree by tree first, so that each tree's table is read into the
// cache once for many rows, and stored tree-major; then each row walks its T
// columns with the next ones' data prefetched.
constexpr int kSubRows = 1024;
// Trees lie this many ints apart in a sub-block's columns: one cache line
// more than the rows, so that a row's T reads do not all fall into one cache
// set.
constexpr int kSubStride = kSubRows + 16;
// Query rows fall into at most this many blocks, by their count alone.
constexpr int kMaxBlocks = 64;

// The inputs of a weights call, checked on the main thread.
struct WeightsInput {
  bool training;  // the query rows are the training rows
  bool oob;
  int T, L, n_train, n_query;
  kelpie::KernelTables tab;
  const int* zi;
  const int* zp;
  const int* inbag;       // n_train x T in-bag counts, or null
  const int* new_leaves;  // n_query x T leaf matrix, or null for the training rows
};

WeightsInput check_inputs(SEXP leaves_sexp, Rcpp::IntegerMatrix& leaves,
                          const Rcpp::IntegerVector& tables,
                          const Rcpp::IntegerVector& table_start,
                          const Rcpp::IntegerVector& leaf_start, const Rcpp::IntegerVector& z_i,
                          const Rcpp::IntegerVector& z_p, int n_train, SEXP inbag_sexp,
                          Rcpp::IntegerMatrix& inbag, bool oob) {
  WeightsInput in{};
  // Without a leaf matrix the query rows are the training rows themselves.
  in.training = Rf_isNull(leaves_sexp);
  in.oob = oob;
  if (oob && !in.training)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no leaf matrix.");
  in.T = static_cast<int>(table_start.size()) - 1;
  if (in.T < 0) kelpie::bad_part("table starts are empty");
  if (!in.training) {
    leaves = kelpie::as_view<Rcpp::IntegerMatrix>(leaves_sexp);
    if (leaves.ncol() != in.T)
      throw std::invalid_argument("The leaf matrix has " + std::to_string(leaves.ncol()) +
                                  " trees; the kernel has " + std::to_string(in.T) + ".");
  }
  in.L = static_cast<int>(z_p.size()) - 1;
  if (in.L < 0) kelpie::bad_part("membership matrix has no column pointers");
  if (n_train < 0 || n_train == NA_INTEGER) kelpie::bad_part("training row count is negative");
  in.n_train = n_train;
  in.tab = kelpie::check_tables(tables, table_start, leaf_start, in.T, in.L);
  kelpie::check_pointers(z_p, in.L, z_i.size());
  if (z_i.size() != static_cast<R_xlen_t>(n_train) * in.T)
    kelpie::bad_part("membership matrix holds " +
                     std::to_string(static_cast<long long>(z_i.size())) + " entries where " +
                     std::to_string(n_train) + " rows of " + std::to_string(in.T) +
                     " trees need " + std::to_string(static_cast<long long>(n_train) * in.T));

  if (!Rf_isNull(inbag_sexp)) {
    inbag = kelpie::as_view<Rcpp::IntegerMatrix>(inbag_sexp);
    if (inbag.nrow() != n_train || inbag.ncol() != in.T)
      throw std::invalid_argument("The in-bag counts are " + std::to_string(inbag.nrow()) +
                                  " x " + std::to_string(inbag.ncol()) +
                                  "; the kernel needs " + std::to_string(n_train) + " x " +
                                  std::to_string(in.T) + ".");
    for (R_xlen_t k = 0; k < inbag.size(); ++k)
      if (inbag[k] < 0 || inbag[k] == NA_INTEGER)
        throw std::invalid_argument("The in-bag counts hold a negative or missing value.");
    in.inbag = inbag.begin();
  } else if (oob) {
    throw std::invalid_argument("Out-of-bag weights need the forest's in-bag counts.");
  }
  in.zi = z_i.begin();
  in.zp = z_p.begin();
  in.n_query = in.training ? n_train : leaves.nrow();
  in.new_leaves = in.training ? nullptr : leaves.begin();
  return in;
}

// Weights computed from the kernel by the two passes over the query rows
// that forest_weights_cpp describes.
class WeightsBuilder {
 public:
  WeightsBuilder(const WeightsInput& in, int threads)
      : in_(in), rounds_(threads, &kelpie::report_kernel_fault) {
    rows_per_block_ = std::max(kSubRows, (in.n_query + kMaxBlocks - 1) / kMaxBlocks);
    n_blocks_ = in.n_query == 0 ? 0 : (in.n_query - 1) / rows_per_block_ + 1;
  }

  // With in-bag counts, or for the training rows, one pass over Z: per tree,
  // each column's in-bag weight and each entry's count beside its row; for
  // the training rows, each row's column. Without either, nothing is kept
  // per leaf: a column's weight is its entry count, and the visits test each
  // row they read.
  void leaf_weights() {
    const int* w = in_.inbag;
    if (!w && !in_.training) return;
    const int n_train = in_.n_train;
    if (w) {
      inv_weight_.resize(static_cast<std::size_t>(in_.L));
      entry_w_.resize(static_cast<std::size_t>(in_.n_train) * in_.T);
    }
    if (in_.training) row_col_.assign(static_cast<std::size_t>(n_train) * in_.T, -1);
    rounds_.run_even(in_.T, n_train, [&](std::int64_t t) {
      const int* wt = w ? w + n_train * t : nullptr;
      int* rc = in_.training ? row_col_.data() + n_train * t : nullptr;
      Fault f;
      for (int c = in_.tab.leaf_start[t]; c < in_.tab.leaf_start[t + 1]; ++c) {
        double total = 0;
        for (int k = in_.zp[c]; k < in_.zp[c + 1]; ++k) {
          const int j = in_.zi[k];
          if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
            f.kind = kelpie::kRowOutOfRange;
            f.column = c;
            f.entry = k;
            f.row = j;
            rounds_.faults().record(t, f);
            return;
          }
          if (wt) {
            entry_w_[k] = wt[j];
            total += wt[j];
          } else {
            total += 1.0;
          }
          if (rc) {
            if (rc[j] != -1) {
              f.kind = kelpie::kRowTwice;
              f.row = j;
              f.tree = t;
              rounds_.faults().record(t, f);
              return;
            }
            rc[j] = c;
          }
        }
        if (w) inv_weight_[c] = total > 0 ? 1.0 / total : 0.0;
      }
      if (rc)
        for (int j = 0; j < n_train; ++j)
          if (rc[j] == -1) {
            f.kind = kelpie::kRowMissing;
            f.row = j;
            f.tree = t;
            rounds_.faults().record(t, f);
            return;
          }
    });
  }

  // Pass 1: per block, the number of query rows weighting each training row,
  // and the trees that weigh each query row.
  void count_pass() {
    const std::size_t workers = static_cast<std::size_t>(kelpie::worker_count(rounds_.threads(), n_blocks_));
    marker_.assign(workers * in_.n_train, 0);
    sub_cols_.resize(workers * kSubStride * in_.T);
    block_count_.assign(static_cast<std::size_t>(n_blocks_) * in_.n_train, 0);
    trees_used_.assign(static_cast<std::size_t>(in_.n_query), 0);
    unmatched_.assign(static_cast<std::size_t>(n_blocks_), 0);
    rounds_.run_even(n_blocks_, 4.0 * rows_per_block_ * in_.T, [&](std::int64_t b) {
      const std::int64_t s = kelpie::worker_index();
      int* mark = marker_.data() + s * in_.n_train;
      int* cols = sub_cols_.data() + s * kSubStride * in_.T;
      int* cnt = block_count_.data() + b * in_.n_train;
      const int lo = static_cast<int>(b) * rows_per_block_;
      const int hi = std::min(in_.n_query, lo + rows_per_block_);
      long long missed = 0;
      Fault f;
      for (int sub = lo; sub < hi; sub += kSubRows) {
        const int sub_hi = std::min(hi, sub + kSubRows);
        if (!lookup(sub, sub_hi, cols, missed, f)) {
          rounds_.faults().record(b, f);
          return;
        }
        for (int r = sub; r < sub_hi; ++r) {
          const int* rc = cols + (r - sub);
          int used = 0;
          for (int t = 0; t < in_.T; ++t) used += rc[static_cast<std::int64_t>(t) * kSubStride] >= 0;
          trees_used_[r] = used;
          if (!visit(rc, mark, r + 1, f, [&](int j) { ++cnt[j]; }, [](int, double) {})) {
            rounds_.faults().record(b, f);
            return;
          }
        }
      }
      unmatched_[b] = missed;
    });
  }

  // Column pointers of the result, and each block's first position in every
  // column (in place of its counts); the entry count.
  std::int64_t place_blocks(int* p) {
    std::int64_t nnz = 0;
    for (int j = 0; j < in_.n_train; ++j) {
      p[j] = static_cast<int>(nnz);
      for (int b = 0; b < n_blocks_; ++b) {
        int& c = block_count_[static_cast<std::size_t>(b) * in_.n_train + j];
        const int k = c;
        c = static_cast<int>(nnz);
        nnz += k;
      }
      if (nnz > INT_MAX) {
        Fault f;
        f.kind = kelpie::kTooManyEntries;
        kelpie::report_kernel_fault(f);
      }
    }
    p[in_.n_train] = static_cast<int>(nnz);
    return nnz;
  }

  // Pass 2: the same visits, now summing the weights and placing them.
  // Neighbouring blocks write neighbouring positions of every column, so
  // blocks are taken from the two halves in turn: blocks that run at the
  // same time then rarely write to the same cache lines. The order does not
  // change where anything is written.
  void fill_pass(int* out_i, double* out_x) {
    const std::size_t workers = static_cast<std::size_t>(kelpie::worker_count(rounds_.threads(), n_blocks_));
    std::fill(marker_.begin(), marker_.end(), 0);
    std::vector<double> acc(workers * in_.n_train);
    std::vector<int> touched(workers * in_.n_train);
    const int half = (n_blocks_ + 1) / 2;
    rounds_.run_even(n_blocks_, 4.0 * rows_per_block_ * in_.T, [&](std::int64_t turn) {
      const int b = turn % 2 == 0 ? static_cast<int>(turn / 2) : half + static_cast<int>(turn / 2);
      const std::int64_t s = kelpie::worker_index();
      int* mark = marker_.data() + s * in_.n_train;
      double* sum = acc.data() + s * in_.n_train;
      int* list = touched.data() + s * in_.n_train;
      int* cols = sub_cols_.data() + s * kSubStride * in_.T;
      int* cur = block_count_.data() + static_cast<std::int64_t>(b) * in_.n_train;
      const int lo = b * rows_per_block_;
      const int hi = std::min(in_.n_query, lo + rows_per_block_);
      long long missed = 0;
      Fault unused;  // pass 1 met every fault already
      for (int sub = lo; sub < hi; sub += kSubRows) {
        const int sub_hi = std::min(hi, sub + kSubRows);
        lookup(sub, sub_hi, cols, missed, unused);
        for (int r = sub; r < sub_hi; ++r) {
          int n_touched = 0;
          visit(cols + (r - sub), mark, r + 1, unused,
                [&](int j) {
                  sum[j] = 0;
                  list[n_touched++] = j;
                },
                [&](int j, double v) { sum[j] += v; });
          const double used = trees_used_[r];
          for (int q = 0; q < n_touched; ++q) {
            const int j = list[q];
            const int pos = cur[j]++;
            out_i[pos] = r;
            out_x[pos] = sum[j] / used;
          }
        }
      }
    });
  }

  long long unmatched() const {
    long long missed = 0;
    for (long long u : unmatched_) missed += u;
    return missed;
  }
  const std::vector<int>& trees_used() const { return trees_used_; }

 private:
  // 1 / the weight of column c, 0 where it holds none.
  double scale_of(int c) const {
    if (in_.inbag) return inv_weight_[c];
    const int k = in_.zp[c + 1] - in_.zp[c];
    return k > 0 ? 1.0 / k : 0.0;
  }

  // The columns of rows lo .. hi - 1 (at most kSubRows), tree by tree:
  // kNoTrainingRow for a tree that cannot weigh the row, kLeftOut for one
  // left out. Counts the unmatched pairs; false on a fault.
  bool lookup(int lo, int hi, int* cols, long long& missed, Fault& f) const {
    for (int t = 0; t < in_.T; ++t) {
      const std::int64_t base = static_cast<std::int64_t>(t) * in_.n_query;
      int* out = cols + static_cast<std::int64_t>(t) * kSubStride - lo;
      for (int r = lo; r < hi; ++r) {
        int c;
        if (in_.oob && in_.inbag[base + r] != 0) {
          c = kelpie::kLeftOut;
        } else {
          c = in_.training ? row_col_[base + r] : in_.tab.column(t, in_.new_leaves[base + r], r, f);
          if (c == kelpie::kFaultyLeaf) return false;
          if (c >= 0 && scale_of(c) == 0) c = kelpie::kNoTrainingRow;
          if (c == kelpie::kNoTrainingRow) ++missed;
        }
        out[r] = c;
      }
    }
    return true;
  }

  // Visits the training rows of one query row's columns (T of them,
  // kSubStride apart), calling fresh(j) on the first visit of j and
  // add(j, weight) on every visit; false on a row outside the training rows.
  template <class Fresh, class Add>
  bool visit(const int* cols, int* mark, int stamp, Fault& f, Fresh&& fresh, Add&& add) const {
    constexpr int kAhead = 8;
    const int T = in_.T;
    const int n_train = in_.n_train;
    const int* zi = in_.zi;
    const int* zp = in_.zp;
    const int* ew = in_.inbag ? entry_w_.data() : nullptr;
    auto col = [&](int t) { return cols[static_cast<std::int64_t>(t) * kSubStride]; };
    for (int t = 0; t < T; ++t) {
      if (t + kAhead < T && col(t + kAhead) >= 0) prefetch(zp + col(t + kAhead));
      if (t + kAhead / 2 < T && col(t + kAhead / 2) >= 0) prefetch(zi + zp[col(t + kAhead / 2)]);
      const int c = col(t);
      if (c < 0) continue;
      const int begin = zp[c], end = zp[c + 1];
      const double scale = scale_of(c);
      for (int k = begin; k < end; ++k) {
        const int j = zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          f.kind = kelpie::kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
          return false;
        }
        double v = scale;
        if (ew) {
          if (ew[k] == 0) continue;
          v *= ew[k];
        }
        if (mark[j] != stamp) {
          mark[j] = stamp;
          fresh(j);
        }
        add(j, v);
      }
    }
    return true;
  }

  const WeightsInput& in_;
  kelpie::RoundRunner rounds_;
  int rows_per_block_ = 0, n_blocks_ = 0;
  std::vector<double> inv_weight_;  // per column, with in-bag counts
  std::vector<int> entry_w_;        // per entry of Z, with in-bag counts
  std::vector<int> row_col_;        // per training row and tree, for the training rows
  // Scratch per thread: a thread's scratch serves every block it runs, as the
  // markers hold row numbers, which never repeat within a pass.
  std::vector<int> marker_, sub_cols_;
  std::vector<int> block_count_;  // per block and training row
  std::vector<int> trees_used_;   // per query row
  std::vector<long long> unmatched_;  // per block
};

}  // namespace

// Weights of the training rows for each query row, alpha_i(x) = (1/T_x)
// sum_t w_ti / S_t(x) over the T_x trees in which x reaches a leaf holding
// in-bag weight, S_t(x) the weight in that leaf. Query rows are split into at
// most 64 blocks by their count alone. Each block counts, per training row,
// the query rows that give it a weight (a marker array finds the distinct
// training rows of a query row's T leaves); the counts of all blocks, in
// block order, place every block's entries, so that blocks fill their own
// parts of every column with the rows in increasing order and no sort or
// transpose is needed. The accumulation is repeated in the fill pass.
Rcpp::List forest_weights_cpp(SEXP leaves_sexp, Rcpp::IntegerVector tables,
                              Rcpp::IntegerVector table_start, Rcpp::IntegerVector leaf_start,
                              Rcpp::IntegerVector z_i, Rcpp::IntegerVector z_p, int n_train,
                              SEXP inbag_sexp, bool oob, int threads) {
  Rcpp::IntegerMatrix leaves, inbag;  // views that keep the converted inputs alive
  const WeightsInput in = check_inputs(leaves_sexp, leaves, tables, table_start, leaf_start, z_i,
                                       z_p, n_train, inbag_sexp, inbag, oob);
  WeightsBuilder weights(in, threads);
  weights.leaf_weights();
  weights.count_pass();
  Rcpp::IntegerVector p_vec(kelpie::alloc_vector(INTSXP, static_cast<R_xlen_t>(n_train) + 1));
  const std::int64_t nnz = weights.place_blocks(p_vec.begin());
  Rcpp::IntegerVector i_vec(kelpie::new_result_vector(INTSXP, nnz));
  Rcpp::NumericVector x_vec(kelpie::new_result_vector(REALSXP, nnz));
  weights.fill_pass(i_vec.begin(), x_vec.begin());

  Rcpp::IntegerVector used_vec(kelpie::alloc_vector(INTSXP, in.n_query));
  std::copy(weights.trees_used().begin(), weights.trees_used().end(), used_vec.begin());
  return kelpie::named_list({{"i", i_vec},
                             {"p", p_vec},
                             {"x", x_vec},
                             {"nrow", kelpie::int_scalar(in.n_query)},
                             {"ncol", kelpie::int_scalar(n_train)},
                             {"unmatched", kelpie::double_scalar(static_cast<double>(weights.unmatched()))},
                             {"trees", used_vec}});
}
