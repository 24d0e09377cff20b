// Query blocks: the query rows checked against a kernel, and the runner's blocks.
#include "query_blocks.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "r_values.h"

namespace kelpie {

SupportInput check_support_input(SEXP leaves_sexp, Rcpp::IntegerMatrix& leaves,
                                 const KernelView& kernel, bool oob) {
  // Without a leaf matrix the query rows are the training rows themselves.
  if (Rf_isNull(leaves_sexp)) return support_input(kernel, nullptr, 0, kernel.T, oob);
  // A null leaf matrix has already returned above, so `oob` here means a matrix was given; it is
  // refused before any conversion.
  if (oob)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no leaf matrix.");
  // SupportInput keeps only a raw pointer into this matrix, so the view goes into the caller's
  // variable, which must outlive the pass.
  leaves = as_view<Rcpp::IntegerMatrix>(leaves_sexp);
  return support_input(kernel, leaves.begin(), leaves.nrow(), leaves.ncol(), oob);
}

SupportInput support_input(const KernelView& kernel, const int* leaves, int n_query, int trees,
                           bool oob) {
  SupportInput in{};
  in.training = leaves == nullptr;
  in.oob = oob;
  if (oob && !in.training)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no leaf matrix.");
  in.T = kernel.T;
  // lookup() steps through the leaf matrix by the kernel's tree count, so a narrower matrix would
  // be read past its end.
  if (!in.training && trees != in.T)
    throw std::invalid_argument("The leaf matrix has " + std::to_string(trees) +
                                " trees; the kernel has " + std::to_string(in.T) + ".");
  if (oob && !kernel.inbag)
    throw std::invalid_argument("Out-of-bag weights need the forest's in-bag counts.");
  in.L = kernel.L;
  in.n_train = kernel.n_train;
  in.tab = kernel.tab;
  in.inbag = kernel.inbag;
  in.zi = kernel.rows;
  in.zp = kernel.starts;
  // For the training rows the `n_query` argument is ignored; check_support_input passes 0.
  in.n_query = in.training ? in.n_train : n_query;
  in.new_leaves = leaves;
  return in;
}

// `in` is held by reference and must outlive this object.
QueryBlocks::QueryBlocks(const SupportInput& in, int threads, void (*report)(const Fault&))
    : in_(in), rounds_(threads, report) {
  // 10,000 rows give 1,024 per block and 10 blocks; 100,000 give 1,563 per block and 64 blocks.
  rows_per_block_ = std::max(kSubRows, (in.n_query + kMaxBlocks - 1) / kMaxBlocks);
  // Zero rows need their own case: -1 divided by the block size truncates to 0, which would give
  // one block.
  n_blocks_ = in.n_query == 0 ? 0 : (in.n_query - 1) / rows_per_block_ + 1;
  workers_ = worker_count(rounds_.threads(), n_blocks_);
  unmatched_.assign(static_cast<std::size_t>(n_blocks_), 0);
}

void QueryBlocks::scan_columns(
    const std::function<void(std::int64_t, int)>& tree,
    const std::function<void(int, std::int64_t, std::int64_t, int)>& leaf) {
  const int n_train = in_.n_train;
  // -1 marks a row not yet seen in a tree, which both the duplicate and the missing test rely on.
  if (in_.training) row_col_.assign(static_cast<std::size_t>(n_train) * in_.T, -1);
  rounds_.run_even(in_.T, n_train, [&](std::int64_t t) {
    const int w = worker_index();
    tree(t, w);
    // Each tree writes only its own slice of n_train entries, so threads need no lock.
    int* rc = in_.training ? row_col_.data() + static_cast<std::int64_t>(n_train) * t : nullptr;
    Fault f;
    for (int c = in_.tab.leaf_start[t]; c < in_.tab.leaf_start[t + 1]; ++c) {
      const std::int64_t begin = in_.zp[c], end = in_.zp[c + 1];
      for (std::int64_t k = begin; k < end; ++k) {
        const int j = in_.zi[k];
        // As unsigned, a negative row becomes huge (-1 turns into 4294967295), so one comparison
        // covers both ends before rc[j] is touched.
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          f.kind = kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
          rounds_.faults().record(t, f);
          // Ends this tree only; the round's other trees still run, and run() throws afterwards.
          return;
        }
        if (!rc) continue;
        if (rc[j] != -1) {
          f.kind = kRowTwice;
          f.row = j;
          f.tree = t;
          rounds_.faults().record(t, f);
          return;
        }
        rc[j] = c;
      }
      leaf(c, begin, end, w);
    }
    // With rows 0 and 2 of three seen, rc[1] is still -1 and row 1 is reported.
    if (rc)
      for (int j = 0; j < n_train; ++j)
        if (rc[j] == -1) {
          f.kind = kRowMissing;
          f.row = j;
          f.tree = t;
          rounds_.faults().record(t, f);
          return;
        }
  });
}

// each_row() overwrites the per-block counts, so the sum describes the latest pass.
long long QueryBlocks::unmatched() const {
  long long missed = 0;
  for (long long u : unmatched_) missed += u;
  return missed;
}

}  // namespace kelpie
