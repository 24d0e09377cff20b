// Query blocks: the query rows checked against a kernel, and the runner's blocks.
#include "query_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "r_values.h"

namespace kelpie {

SupportInput check_support_input(SEXP leaves_sexp, Rcpp::IntegerMatrix& leaves,
                                 const KernelView& kernel, bool oob) {
  // Without a leaf matrix the query rows are the training rows themselves.
  if (Rf_isNull(leaves_sexp)) return support_input(kernel, nullptr, 0, kernel.T, oob);
  if (oob)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no leaf matrix.");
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
  in.n_query = in.training ? in.n_train : n_query;
  in.new_leaves = leaves;
  return in;
}

QueryBlocks::QueryBlocks(const SupportInput& in, int threads, void (*report)(const Fault&))
    : in_(in), rounds_(threads, report) {
  rows_per_block_ = std::max(kSubRows, (in.n_query + kMaxBlocks - 1) / kMaxBlocks);
  n_blocks_ = in.n_query == 0 ? 0 : (in.n_query - 1) / rows_per_block_ + 1;
  workers_ = worker_count(rounds_.threads(), n_blocks_);
  unmatched_.assign(static_cast<std::size_t>(n_blocks_), 0);
}

long long QueryBlocks::unmatched() const {
  long long missed = 0;
  for (long long u : unmatched_) missed += u;
  return missed;
}

}  // namespace kelpie
