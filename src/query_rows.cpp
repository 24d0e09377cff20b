// Query rows: a block of new rows walked through the forest for the pass that answers it, unplaced rows left out.
#include "query_rows.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "leaf_nodes.h"
#include "r_values.h"

namespace kelpie {

namespace {

// Leaf matrix rows (n of them, T columns) moved up over the rows `unplaced`
// lists (1-based, increasing), in place; the rows left.
int drop_unplaced(int* leaves, int n, int T, SEXP unplaced) {
  if (Rf_isNull(unplaced)) return n;
  if (TYPEOF(unplaced) != INTSXP)
    throw std::invalid_argument("The unplaced rows are not an integer vector.");
  const int* u = INTEGER(unplaced);
  const R_xlen_t k = XLENGTH(unplaced);
  std::vector<char> gone(static_cast<std::size_t>(n), 0);
  for (R_xlen_t q = 0; q < k; ++q) {
    if (u[q] < 1 || u[q] > n || (q > 0 && u[q] <= u[q - 1]))
      throw std::invalid_argument("The unplaced rows are not increasing rows of the data.");
    gone[u[q] - 1] = 1;
  }
  const int placed = n - static_cast<int>(k);
  // a row's new place is never after its old one, so a forward copy reads
  // every cell before it is written over
  for (int t = 0; t < T; ++t) {
    const int* from = leaves + static_cast<std::int64_t>(t) * n;
    int* to = leaves + static_cast<std::int64_t>(t) * placed;
    int q = 0;
    for (int r = 0; r < n; ++r)
      if (!gone[r]) to[q++] = from[r];
  }
  return placed;
}

}  // namespace

SupportInput query_rows(SEXP rows, SEXP forest, const KernelView& kernel, bool oob,
                        int threads, Rcpp::IntegerMatrix& leaves) {
  if (Rf_isNull(forest)) return check_support_input(rows, leaves, kernel, oob);
  if (TYPEOF(forest) != VECSXP) throw std::invalid_argument("The forest is not a forest list.");
  if (Rf_isNull(rows)) throw std::invalid_argument("A forest to walk needs the rows' data.");
  if (oob)
    throw std::invalid_argument(
        "Out-of-bag weights are the training rows' own; give no rows to walk.");
  Rcpp::NumericMatrix X(as_view<Rcpp::NumericMatrix>(rows));
  leaves = leaf_nodes(Rcpp::List(forest), X, threads, false, "leaf_nodes", true);
  const int placed = drop_unplaced(leaves.begin(), leaves.nrow(), leaves.ncol(),
                                   Rf_getAttrib(rows, Rf_install("unplaced")));
  return support_input(kernel, leaves.begin(), placed, leaves.ncol(), oob);
}

}  // namespace kelpie
