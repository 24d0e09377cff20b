// Sums of the kernel operator's products across processes: the hook through which a solve over one shard of the trees adds every shard's product.
#ifndef KELPIEWEIGHTS_BLOCK_REDUCE_H
#define KELPIEWEIGHTS_BLOCK_REDUCE_H

#include <Rcpp.h>

namespace kelpie {

// Replaces a block of local products by its sum over every shard. The solver
// calls it on the main thread, between parallel regions, and goes on with the
// block it gets back: every process then runs the same iterates.
class BlockReduce {
 public:
  virtual ~BlockReduce() = default;
  // Q holds n rows of w values, row by row.
  virtual void sum(int n, int w, double* Q) = 0;
};

// A reduce argument must be NULL or an R function; anything else throws.
void check_reduce(SEXP reduce);

// The reduce of an R function called with the n x w matrix of local products
// and returning the summed n x w numeric block. An R error in the function
// unwinds the C++ frames before R goes on with it.
class RFunctionReduce : public BlockReduce {
 public:
  explicit RFunctionReduce(SEXP fn) : fn_(fn) {}
  void sum(int n, int w, double* Q) override;

 private:
  SEXP fn_;  // protected by the caller's argument list for the whole solve
};

}  // namespace kelpie

#endif
