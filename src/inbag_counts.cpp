// In-bag counts: the checks of either form a kernel keeps, and the compaction that chooses between them.
#include "inbag_counts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "r_values.h"

namespace kelpie {

namespace {

// Does not return, so counts_part() may end on a call to it without a value. `what` must be a verb
// phrase, since it lands between "The in-bag counts" and the closing words.
[[noreturn]] void bad_counts(const std::string& what) {
  throw std::invalid_argument("The in-bag counts " + what + ": the kernel was altered.");
}

// The element `name` of the sparse form, a vector without dimensions.
SEXP counts_part(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // The type test sits in the loop condition so that a list without names skips the loop and ends
  // in the "lack" error, rather than having its names read as strings. Where a name occurs twice,
  // the first element wins.
  for (R_xlen_t k = 0; TYPEOF(names) == STRSXP && k < XLENGTH(list); ++k) {
    if (std::string(CHAR(STRING_ELT(names, k))) != name) continue;
    SEXP part = VECTOR_ELT(list, k);
    if (Rf_getAttrib(part, R_DimSymbol) != R_NilValue)
      bad_counts(std::string("hold a matrix as `") + name + "`");
    return part;
  }
  bad_counts(std::string("lack `") + name + "`");
}

SEXP int_part(SEXP list, const char* name) {
  SEXP part = counts_part(list, name);
  // Doubles are refused, not coerced: the InbagCounts built from these parts keeps bare pointers,
  // and a converted copy would not be held by the kernel's list.
  if (TYPEOF(part) != INTSXP) bad_counts(std::string("hold `") + name + "` of a type other than integer");
  return part;
}

// The sparse form: every start, row and count is tested here, on the main
// thread, so that readers index without tests.
InbagCounts sparse_counts(SEXP list, int n_train, int T) {
  SEXP n_sexp = int_part(list, "n");
  if (XLENGTH(n_sexp) != 1 || INTEGER(n_sexp)[0] != n_train)
    bad_counts("are not for " + std::to_string(n_train) + " rows, as the kernel needs");
  SEXP start_sexp = int_part(list, "start");
  SEXP rows_sexp = int_part(list, "rows");
  SEXP counts_sexp = counts_part(list, "counts");
  const bool narrow = TYPEOF(counts_sexp) == RAWSXP;
  if (!narrow && TYPEOF(counts_sexp) != INTSXP) bad_counts("hold `counts` of the wrong type");
  if (XLENGTH(start_sexp) != static_cast<R_xlen_t>(T) + 1)
    bad_counts("have " + std::to_string(static_cast<long long>(XLENGTH(start_sexp))) +
               " tree starts for " + std::to_string(T) + " trees");
  const R_xlen_t drawn = XLENGTH(rows_sexp);
  if (XLENGTH(counts_sexp) != drawn) bad_counts("have as many counts as rows drawn");
  const int* start = INTEGER(start_sexp);
  const int* rows = INTEGER(rows_sexp);
  if (start[0] != 0 || start[T] != drawn) bad_counts("have tree starts that do not span the rows drawn");
  for (int t = 0; t < T; ++t) {
    if (start[t + 1] < start[t]) bad_counts("have tree starts that decrease");
    // Starting from -1 lets the one test `rows[k] <= prev` refuse a negative first row, a repeated
    // row and a decreasing one: rows 0, 2, 2 fail at the second 2. Cursor and count() find rows by
    // lower_bound, which needs this order.
    int prev = -1;
    for (int k = start[t]; k < start[t + 1]; ++k) {
      if (rows[k] <= prev || rows[k] >= n_train)
        bad_counts("list, in tree " + std::to_string(t + 1) +
                   ", rows out of range or out of order");
      prev = rows[k];
    }
  }
  // A byte cannot be negative or missing, so 0 is the one value to refuse.
  if (narrow) {
    const Rbyte* c = RAW(counts_sexp);
    for (R_xlen_t k = 0; k < drawn; ++k)
      if (c[k] == 0) bad_counts("list a row drawn 0 times");
    return InbagCounts::sparse(n_train, T, start, rows, nullptr, c);
  }
  // NA_INTEGER is the smallest int, so `c[k] <= 0` catches missing counts along with zero and
  // negative ones.
  const int* c = INTEGER(counts_sexp);
  for (R_xlen_t k = 0; k < drawn; ++k)
    if (c[k] <= 0) bad_counts("list a row drawn 0 times, or a negative or missing count");
  return InbagCounts::sparse(n_train, T, start, rows, c, nullptr);
}

}  // namespace

InbagCounts inbag_counts(SEXP inbag_sexp, int n_train, int T) {
  // Either form yields a view that points into the R object and copies no counts, so the object
  // must outlive the view.
  if (TYPEOF(inbag_sexp) == VECSXP) return sparse_counts(inbag_sexp, n_train, T);
  const bool narrow = TYPEOF(inbag_sexp) == RAWSXP;
  // a kernel keeps its counts as bytes or ints; converting others would copy
  // n x T of them on every call
  if (!narrow && TYPEOF(inbag_sexp) != INTSXP) bad_counts("are of a type other than raw or integer");
  SEXP dim = Rf_getAttrib(inbag_sexp, R_DimSymbol);
  // The type is tested first because a vector without dimensions has NULL here, on which INTEGER()
  // must not be called.
  const bool fits = TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 && INTEGER(dim)[0] == n_train &&
                    INTEGER(dim)[1] == T;
  if (!fits)
    throw std::invalid_argument("The in-bag counts are not a " + std::to_string(n_train) + " x " +
                                std::to_string(T) + " matrix, as the kernel needs.");
  // Raw counts return before the scan below, as a byte holds neither a sign nor a missing value.
  if (narrow) return InbagCounts::dense(n_train, T, nullptr, RAW(inbag_sexp));
  const int* counts = INTEGER(inbag_sexp);
  for (R_xlen_t k = 0; k < XLENGTH(inbag_sexp); ++k)
    if (counts[k] < 0 || counts[k] == NA_INTEGER)
      throw std::invalid_argument("The in-bag counts hold a negative or missing value.");
  return InbagCounts::dense(n_train, T, counts, nullptr);
}

// Opens one cursor per tree and reads the rows in increasing order, as a Cursor requires, so a
// sparse tree costs one walk over its drawn rows and not a search per row. With 3 rows and two
// trees counting (0, 2, 0) and (1, 0, 0), `out` becomes (1, 1, 2).
void out_of_bag_trees(const InbagCounts& counts, int* out) {
  const int n = counts.rows(), T = counts.trees();
  std::fill(out, out + n, 0);
  for (int t = 0; t < T; ++t) {
    InbagCounts::Cursor at = counts.cursor(t);
    for (int j = 0; j < n; ++j) out[j] += at.at(j) == 0;
  }
}

namespace {

// The sparse form of n x T counts read by count(t, j): per tree, the rows
// with a count and their counts, raw when every one fits a byte.
template <class Count>
SEXP write_sparse_counts(int n, int T, std::int64_t nonzero, bool narrow, Count&& count) {
  // `nonzero` sizes the vectors before anything is written, so it must equal the number of nonzero
  // values that `count` gives, and `narrow` may be true only if each of them fits a byte. The Rcpp
  // objects protect each vector while the next is allocated. Two trees over 3 rows with counts (0,
  // 2, 0) and (1, 0, 0) give start (0, 1, 2), rows (1, 0) and counts (2, 1).
  Rcpp::IntegerVector start(alloc_vector(INTSXP, static_cast<R_xlen_t>(T) + 1));
  Rcpp::IntegerVector rows(alloc_vector(INTSXP, nonzero));
  Rcpp::RObject counts(alloc_vector(narrow ? RAWSXP : INTSXP, nonzero));
  int* s = start.begin();
  int* r = rows.begin();
  Rbyte* c8 = narrow ? RAW(counts) : nullptr;
  int* c32 = narrow ? nullptr : INTEGER(counts);
  int k = 0;
  s[0] = 0;
  for (int t = 0; t < T; ++t) {
    for (int j = 0; j < n; ++j) {
      const int c = count(t, j);
      if (c == 0) continue;
      r[k] = j;
      if (narrow) c8[k] = static_cast<Rbyte>(c); else c32[k] = c;
      ++k;
    }
    // Written for a tree that drew nothing too, whose start then equals its end; readers see an
    // empty range.
    s[t + 1] = k;
  }
  return named_list({{"n", int_scalar(n)}, {"start", start}, {"rows", rows}, {"counts", counts}});
}

}  // namespace

// One pass finds the nonzero counts and the largest; a second, only for the
// sparse form, copies them out tree by tree.
SEXP compact_counts(const Rcpp::IntegerMatrix& inbag) {
  const int n = inbag.nrow(), T = inbag.ncol();
  const int* in = inbag.begin();
  // Computed in 64 bits, since rows times trees can pass the range of an int.
  const std::int64_t cells = static_cast<std::int64_t>(n) * T;
  std::int64_t nonzero = 0;
  int largest = 0;
  for (std::int64_t k = 0; k < cells; ++k) {
    if (in[k] < 0 || in[k] == NA_INTEGER)
      throw std::invalid_argument("The in-bag counts hold a negative or missing value.");
    nonzero += in[k] != 0;
    largest = std::max(largest, in[k]);
  }
  const bool narrow = largest <= kByteCountMax;
  const double width = narrow ? 1.0 : 4.0;
  const double dense_bytes = static_cast<double>(cells) * width;
  // A drawn row costs 4 bytes for its index plus its count, and each of the T + 1 starts costs 4.
  // With 1000 rows, 500 trees and byte counts, dense takes 500000 bytes, so sparse wins up to
  // 99599 nonzero counts (499999 bytes). A tie stays dense, and so does an empty matrix. The
  // starts are ints, hence the INT_MAX bound.
  const double sparse_bytes = static_cast<double>(nonzero) * (4.0 + width) + 4.0 * (T + 1);
  if (sparse_bytes >= dense_bytes || nonzero > INT_MAX) return R_NilValue;
  return write_sparse_counts(n, T, nonzero, narrow, [in, n](int t, int j) {
    return in[static_cast<std::int64_t>(n) * t + j];
  });
}

namespace {

// Tree t's count of row j in a list of per-tree count vectors, as an int;
// -1 for a value that is no count (negative, missing, fractional, past an
// int).
int tree_count(SEXP v, R_xlen_t j) {
  // Assumes an integer, logical or double vector: any other type would reach REAL() in the default
  // case, so compact_tree_counts() tests the types beforehand.
  switch (TYPEOF(v)) {
    case INTSXP:
    case LGLSXP: {
      const int c = TYPEOF(v) == INTSXP ? INTEGER(v)[j] : LOGICAL(v)[j];
      return c == NA_INTEGER || c < 0 ? -1 : c;
    }
    default: {
      const double c = REAL(v)[j];
      // Written as !(c >= 0) so that NaN and NA, which fail every comparison, give -1 as well. The
      // range test precedes the cast, which is undefined for a double beyond an int.
      return !(c >= 0) || c > INT_MAX || c != std::floor(c) ? -1 : static_cast<int>(c);
    }
  }
}

}  // namespace

SEXP compact_tree_counts(SEXP list) {
  const R_xlen_t T = XLENGTH(list);
  const R_xlen_t n = T ? XLENGTH(VECTOR_ELT(list, 0)) : 0;
  // One tree fewer than INT_MAX is allowed, so that the T + 1 starts can still be counted by an
  // int.
  if (T > INT_MAX - 1 || n > INT_MAX)
    throw std::invalid_argument("The in-bag counts have more trees or rows than an int counts.");
  // Types and lengths are checked for the whole list first, because tree_count() indexes without
  // testing either.
  for (R_xlen_t t = 0; t < T; ++t) {
    SEXP v = VECTOR_ELT(list, t);
    const int type = TYPEOF(v);
    if (type != INTSXP && type != REALSXP && type != LGLSXP)
      throw std::invalid_argument("The in-bag counts of tree " + std::to_string(t + 1) +
                                  " are not numbers.");
    if (XLENGTH(v) != n)
      throw std::invalid_argument("The in-bag counts of tree " + std::to_string(t + 1) +
                                  " are not one per row of the first tree.");
  }
  std::int64_t nonzero = 0;
  int largest = 0;
  for (R_xlen_t t = 0; t < T; ++t) {
    SEXP v = VECTOR_ELT(list, t);
    for (R_xlen_t j = 0; j < n; ++j) {
      const int c = tree_count(v, j);
      // A value that is no count ends the call with NA, where compact_counts() throws.
      if (c < 0) return Rf_ScalarInteger(NA_INTEGER);
      nonzero += c != 0;
      largest = std::max(largest, c);
    }
  }
  const bool narrow = largest <= kByteCountMax;
  const double width = narrow ? 1.0 : 4.0;
  const double cells = static_cast<double>(n) * static_cast<double>(T);
  const double sparse_bytes = static_cast<double>(nonzero) * (4.0 + width) + 4.0 * (T + 1);
  // the rule of compact_counts(), and its narrowing of a matrix
  if (n > 0 && sparse_bytes < cells * width && nonzero <= INT_MAX) {
    return write_sparse_counts(static_cast<int>(n), static_cast<int>(T), nonzero, narrow,
                         [list](int t, int j) { return tree_count(VECTOR_ELT(list, t), j); });
  }
  // Without rows `largest` stays 0 and `narrow` is true, yet the empty result is an integer
  // matrix, not a raw one.
  const bool as_bytes = narrow && n > 0;
  Rcpp::RObject out(alloc_matrix(as_bytes ? RAWSXP : INTSXP, static_cast<int>(n), static_cast<int>(T)));
  for (R_xlen_t t = 0; t < T; ++t) {
    SEXP v = VECTOR_ELT(list, t);
    const std::int64_t base = static_cast<std::int64_t>(n) * t;
    for (R_xlen_t j = 0; j < n; ++j) {
      const int c = tree_count(v, j);
      // The -1 of tree_count() cannot turn up here, since the counting pass has already returned
      // on it, so the cast to a byte loses nothing.
      if (as_bytes) RAW(out)[base + j] = static_cast<Rbyte>(c); else INTEGER(out)[base + j] = c;
    }
  }
  return out;
}

}  // namespace kelpie
