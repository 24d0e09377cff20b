// The R function behind a sharded solve's reduce, called at the boundary under unwind protection.
#include "block_reduce.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "r_values.h"

namespace kelpie {

void check_reduce(SEXP reduce) {
  if (!Rf_isNull(reduce) && !Rf_isFunction(reduce))
    throw std::invalid_argument("reduce must be NULL or a function.");
}

// The block goes to R column by column, as R lays out a matrix, and comes
// back the same way: the copies move values, so a reduce that returns its
// argument leaves every bit as it was.
void RFunctionReduce::sum(int n, int w, double* Q) {
  const std::size_t nn = static_cast<std::size_t>(n), ww = static_cast<std::size_t>(w);
  Rcpp::NumericMatrix local(alloc_matrix(REALSXP, n, w));
  double* l = local.begin();
  for (std::size_t a = 0; a < nn; ++a)
    for (std::size_t c = 0; c < ww; ++c) l[c * nn + a] = Q[a * ww + c];
  Rcpp::Shield<SEXP> call(Rcpp::unwindProtect([&]() { return Rf_lang2(fn_, local); }));
  Rcpp::RObject summed(Rcpp::unwindProtect([&]() { return Rf_eval(call, R_GlobalEnv); }));
  if (TYPEOF(summed) != REALSXP || Rf_xlength(summed) != static_cast<R_xlen_t>(nn * ww)) {
    throw std::invalid_argument("The reduce function must return a double matrix of " +
                                std::to_string(n) + " x " + std::to_string(w) +
                                " values, the sum of its argument over the shards.");
  }
  const double* g = REAL(summed);
  for (std::size_t a = 0; a < nn; ++a)
    for (std::size_t c = 0; c < ww; ++c) Q[a * ww + c] = g[c * nn + a];
}

}  // namespace kelpie
