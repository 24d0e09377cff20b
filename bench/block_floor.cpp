// The bare row-layout product Z Z' D for one vector and for a block of 8, on random leaves: the floor of a block's cost.
// [[Rcpp::plugins(cpp11)]]
#include <Rcpp.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Q += Z Z' D for W vectors stored row by row, tree by tree: each row adds
// its W values into its leaf's sums, then reads them back. Nothing else: no
// chunks, sub-blocks, weights or threads.
template <int W>
void bare_gram(const std::vector<unsigned short>& leaf, int n, int trees, int leaves,
               const double* __restrict D, double* __restrict Q, double* __restrict sums) {
  for (int t = 0; t < trees; ++t) {
    const unsigned short* at = leaf.data() + static_cast<std::size_t>(t) * n;
    std::fill(sums, sums + static_cast<std::size_t>(leaves) * W, 0.0);
    for (int r = 0; r < n; ++r) {
      double* __restrict s = sums + static_cast<std::size_t>(at[r]) * W;
      const double* __restrict d = D + static_cast<std::size_t>(r) * W;
      for (int c = 0; c < W; ++c) s[c] += d[c];
    }
    for (int r = 0; r < n; ++r) {
      const double* __restrict s = sums + static_cast<std::size_t>(at[r]) * W;
      double* __restrict q = Q + static_cast<std::size_t>(r) * W;
      for (int c = 0; c < W; ++c) q[c] += s[c];
    }
  }
}

}  // namespace

// Medians over `reps` alternating runs of one product for one vector and
// for a block of 8, and the block's time over eight one-vector products.
// [[Rcpp::export]]
Rcpp::NumericVector block_floor(int n, int trees, int leaves, int reps) {
  std::vector<unsigned short> leaf(static_cast<std::size_t>(n) * trees);
  for (auto& l : leaf) l = static_cast<unsigned short>(R::unif_rand() * leaves);
  std::vector<double> d1(n, 1.0), q1(n), d8(static_cast<std::size_t>(n) * 8, 1.0),
      q8(static_cast<std::size_t>(n) * 8), sums(static_cast<std::size_t>(leaves) * 8);
  using clock = std::chrono::steady_clock;
  std::vector<double> one, block;
  for (int i = 0; i < reps; ++i) {
    const auto a = clock::now();
    bare_gram<1>(leaf, n, trees, leaves, d1.data(), q1.data(), sums.data());
    const auto b = clock::now();
    bare_gram<8>(leaf, n, trees, leaves, d8.data(), q8.data(), sums.data());
    const auto c = clock::now();
    one.push_back(std::chrono::duration<double>(b - a).count());
    block.push_back(std::chrono::duration<double>(c - b).count());
  }
  std::sort(one.begin(), one.end());
  std::sort(block.begin(), block.end());
  const double t1 = one[reps / 2], t8 = block[reps / 2];
  return Rcpp::NumericVector::create(Rcpp::_["one"] = t1, Rcpp::_["block8"] = t8,
                                     Rcpp::_["ratio"] = t8 / (8 * t1));
}
