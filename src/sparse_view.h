// The view of a compressed-sparse-column matrix from R: its slots checked once, then read as raw columns.
#ifndef KELPIEWEIGHTS_SPARSE_VIEW_H
#define KELPIEWEIGHTS_SPARSE_VIEW_H

#include <Rcpp.h>

#include <cstdint>
#include <string>

namespace kelpie {

// Column starts of a matrix whose entries may pass 2^31 - 1: R keeps them as
// an integer vector while the entries fit an int, and as doubles holding
// whole numbers (exact to 2^53) past that. Loops read start c through [],
// which costs one predictable branch; a loop hot enough to mind can take
// narrow() or wide() and be written once per type.
class ColumnStarts {
 public:
  ColumnStarts() = default;
  ColumnStarts(const int* narrow, std::int64_t columns) : narrow_(narrow), columns_(columns) {}
  ColumnStarts(const double* wide, std::int64_t columns) : wide_(wide), columns_(columns) {}
  std::int64_t operator[](std::int64_t c) const {
    return narrow_ ? narrow_[c] : static_cast<std::int64_t>(wide_[c]);
  }
  std::int64_t columns() const { return columns_; }
  std::int64_t entries() const { return columns_ < 0 ? 0 : (*this)[columns_]; }
  // Where start c lies, to prefetch it.
  const void* address(std::int64_t c) const {
    return narrow_ ? static_cast<const void*>(narrow_ + c) : static_cast<const void*>(wide_ + c);
  }
  const int* narrow() const { return narrow_; }
  const double* wide() const { return wide_; }

 private:
  const int* narrow_ = nullptr;
  const double* wide_ = nullptr;
  std::int64_t columns_ = -1;
};

// Reads `starts` (an integer or double vector) into `out` when they are
// `columns` + 1 whole, non-decreasing values from 0 to `entries`; else
// leaves `out` alone and returns what is wrong, as text that follows the
// name of the starts (" hold 3 values for 4 columns"). Doubles are taken
// whatever the entry count, so that small kernels can exercise the wide
// form.
std::string read_column_starts(SEXP starts, std::int64_t columns, std::int64_t entries,
                               ColumnStarts& out);

// The columns as the algorithms read them. Row indices lie in [0, n) and
// p does not decrease; rows within a column are in stored order, which
// need not be increasing. A dgCMatrix's starts are always ints; a kernel's
// columns may hold more entries than an int counts, so entry positions are
// 64-bit wherever they can pass one.
struct SparseColumns {
  int n = 0, m = 0;
  ColumnStarts p;               // m + 1 column starts
  const int* i = nullptr;       // p[m] row indices
  const double* x = nullptr;    // p[m] values, none for a pattern matrix
  // One value per column, for a matrix whose every entry holds its column's
  // value (a forest kernel's Z): read where x is absent.
  const double* col_value = nullptr;
  bool unit = false;            // every stored value is exactly 1.0, as in a membership matrix
  // Where the matrix is some of the rows of the stored one (a fold's
  // training rows of a kernel): row_map[r] is the row of stored row r, or -1
  // for a row left out, stored rows lying in [0, stored_n); n counts the
  // rows kept, and readers skip the entries of rows left out. nullptr: the
  // stored rows are the rows.
  const int* row_map = nullptr;
  int stored_n = 0;
  std::int64_t entries() const { return p[m]; }
  // The value of entry e, which lies in column j.
  double value(std::int64_t e, int j) const { return x ? x[e] : col_value ? col_value[j] : 1.0; }
};

// Which classes a routine accepts, and so in which order it reads and tests.
enum class SparseClassRule {
  // dgCMatrix or a class that contains it; the slots Dim, i, p and x are
  // read before the class is tested, so a missing slot is reported first.
  kDgCMatrixOrSubclass,
  // exactly dgCMatrix or ngCMatrix (a pattern matrix, all values 1), tested
  // before any slot is read.
  kDgOrNgCMatrix,
};

// The checked view of Z's slots. The Rcpp handles keep the slots (or their
// coerced copies) alive for as long as the view; `columns` points into them.
struct SparseView {
  Rcpp::IntegerVector dim_slot, i_slot, p_slot;
  Rcpp::NumericVector x_slot;
  SparseColumns columns;
};

// Z's view under `rule`, or an exception whose message names the fault:
// a class the rule refuses, or a structure that breaks the class invariants
// (refused here rather than read out of bounds later).
SparseView sparse_view(SEXP Z, SparseClassRule rule);

}  // namespace kelpie

#endif
