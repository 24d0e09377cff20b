// Forest weights: per query row, the weight of each training row, written straight into compressed columns.
#include "forest_weights.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "kernel_view.h"
#include "forest_support.h"
#include "parallel.h"
#include "r_values.h"

namespace {

using kelpie::Fault;

// The CSC weights from the pass over query rows that forest_weights_cpp
// describes.
class WeightsBuilder {
 public:
  WeightsBuilder(const kelpie::SupportInput& in, int threads) : in_(in), support_(in, threads) {}

  void leaf_weights() { support_.leaf_weights(); }

  // Pass 1: per block, the number of query rows weighting each training row,
  // and the trees that weigh each query row.
  void count_pass() {
    const int n_blocks = support_.n_blocks();
    block_count_.assign(static_cast<std::size_t>(n_blocks) * in_.n_train, 0);
    trees_used_.assign(static_cast<std::size_t>(in_.n_query), 0);
    support_.each_row([](std::int64_t turn) { return turn; },
                      [&](int b, int r, const int* cols, int s, Fault& f) {
                        int* cnt = block_count_.data() + static_cast<std::int64_t>(b) * in_.n_train;
                        trees_used_[r] = support_.trees_of(cols);
                        return support_.visit(cols, support_.marker(s), r + 1, f,
                                              [&](int j) { ++cnt[j]; }, [](int, double) {});
                      });
  }

  // Column pointers of the result, and each block's first position in every
  // column (in place of its counts); the entry count.
  std::int64_t place_blocks(int* p) {
    const int n_blocks = support_.n_blocks();
    std::int64_t nnz = 0;
    for (int j = 0; j < in_.n_train; ++j) {
      p[j] = static_cast<int>(nnz);
      for (int b = 0; b < n_blocks; ++b) {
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
    const int half = (support_.n_blocks() + 1) / 2;
    support_.gather_in(
        [half](std::int64_t turn) {
          return turn % 2 == 0 ? turn / 2 : half + turn / 2;
        },
        [&](int b, int r, const kelpie::Support& sup, int) {
          int* cur = block_count_.data() + static_cast<std::int64_t>(b) * in_.n_train;
          const double used = sup.trees;
          for (int q = 0; q < sup.n; ++q) {
            const int j = sup.rows[q];
            const int pos = cur[j]++;
            out_i[pos] = r;
            out_x[pos] = sup.sum[j] / used;
          }
        });
  }

  long long unmatched() const { return support_.unmatched(); }
  const std::vector<int>& trees_used() const { return trees_used_; }

 private:
  const kelpie::SupportInput& in_;
  kelpie::ForestSupport support_;
  std::vector<int> block_count_;  // per block and training row
  std::vector<int> trees_used_;   // per query row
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
Rcpp::List forest_weights_cpp(SEXP leaves_sexp, const kelpie::KernelView& kernel, bool oob,
                              int threads) {
  Rcpp::IntegerMatrix leaves;  // the view that keeps a converted leaf matrix alive
  const kelpie::SupportInput in = kelpie::check_support_input(leaves_sexp, leaves, kernel, oob);
  const int n_train = in.n_train;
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
