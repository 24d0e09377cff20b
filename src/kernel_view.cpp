// Kernel view: the handle's parts read and checked once, and the faults that passes over a kernel report.
#include "kernel_view.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "r_values.h"

namespace kelpie {

// Throws the error for a fault that a pass recorded. Rows and trees are counted from 0 in the
// record, so they are raised by one for the R user: row 0 of tree 2 reads "Row 1" and "tree 3". It
// never returns, so callers need no path after it.
void report_kernel_fault(const Fault& f) {
  const std::string row = std::to_string(f.row + 1), tree = std::to_string(f.tree + 1);
  switch (f.kind) {
    case kLeafNotNode:
      throw std::invalid_argument("Row " + row + " reaches leaf " + std::to_string(f.value) +
                                  " in tree " + tree +
                                  ", which is not a node of that tree in the kernel's tables: "
                                  "the leaf matrix does not come from the kernel's forest.");
    case kColumnNotTree:
      throw std::invalid_argument("The kernel's table of tree " + tree + " maps node " +
                                  std::to_string(f.node) + " to column " +
                                  std::to_string(f.column) +
                                  ", outside the tree's columns: the kernel was altered.");
    // Here the row itself is the bad value, so it is shown exactly as stored rather than raised by
    // one.
    case kRowOutOfRange:
      throw std::invalid_argument("Column " + std::to_string(f.column + 1) +
                                  " of the training membership matrix holds row " +
                                  std::to_string(f.row) +
                                  " outside the training rows: the kernel was altered.");
    case kRowTwice:
      throw std::invalid_argument("Training row " + row + " sits in two leaves of tree " + tree +
                                  ": the kernel's membership matrix was altered.");
    case kRowMissing:
      throw std::invalid_argument("Training row " + row + " sits in no leaf of tree " + tree +
                                  ": the kernel's membership matrix was altered.");
    case kTooManyEntries:
      throw std::invalid_argument("The result would hold more than " + std::to_string(INT_MAX) +
                                  " non-zeros; map fewer rows at a time.");
    // A kind without a case of its own is an error of the program rather than of the kernel, hence
    // the different exception type.
    default:
      throw std::logic_error("Unknown kernel fault " + std::to_string(f.kind) + ".");
  }
}

// `what` must complete a sentence that opens with "The kernel's": "column starts are empty"
// becomes "The kernel's column starts are empty: the kernel was altered."
void bad_part(const std::string& what) {
  throw std::invalid_argument("The kernel's " + what + ": the kernel was altered.");
}

namespace {

// Start positions: `count` + 1 non-decreasing values from 0 to `total`.
void check_starts(const int* s, R_xlen_t len, int count, R_xlen_t total, const char* name) {
  // The length comes first because the next test reads s[count]. Widening before the addition
  // keeps `count` + 1 from overflowing.
  if (len != static_cast<R_xlen_t>(count) + 1)
    bad_part(std::string(name) + " has " + std::to_string(static_cast<long long>(len)) +
             " elements where the leaf matrix's " + std::to_string(count) + " trees need " +
             std::to_string(count + 1));
  if (s[0] != 0 || s[count] != total)
    bad_part(std::string(name) + " does not run from 0 to " +
             std::to_string(static_cast<long long>(total)));
  // With both ends fixed, non-decreasing order keeps every start within 0 and `total`. For a total
  // of 7, the starts 0, 3, 7 pass, while 0, 8, 7 fail at tree 2.
  for (int t = 0; t < count; ++t)
    if (s[t + 1] < s[t]) bad_part(std::string(name) + " decreases at tree " + std::to_string(t + 1));
}

// The part `name` of the handle; R_UnboundValue where it has none. An
// active binding would run R code here, so it counts as an altered kernel.
SEXP handle_part(SEXP env, const char* name) {
  SEXP sym = Rf_install(name);
  // Only the handle's own frame is searched, so a variable of the same name in an enclosing
  // environment can't stand in for a missing part.
  if (!R_existsVarInFrame(env, sym)) return R_UnboundValue;
  if (R_BindingIsActive(sym, env)) bad_part(std::string("part `") + name + "` is a function");
  return Rf_findVarInFrame3(env, sym, TRUE);
}

// A part that must be an integer vector: the kernel's own are, and
// converting one would copy it (Z's rows take 4 bytes per row and tree).
const int* int_part(SEXP env, const char* name, R_xlen_t& length) {
  SEXP part = handle_part(env, name);
  if (part == R_UnboundValue) bad_part(std::string("part `") + name + "` is missing");
  if (TYPEOF(part) != INTSXP) bad_part(std::string("part `") + name + "` is not an integer vector");
  // The length goes back to the caller, who must test it before indexing. The returned pointer is
  // into R's own vector and lasts only as long as that vector.
  length = XLENGTH(part);
  return INTEGER(part);
}

// Reads a single non-negative count; zero passes. The length is tested before v[0] is read, so an
// empty vector is refused without touching its data.
int int_scalar_part(SEXP env, const char* name) {
  R_xlen_t len = 0;
  const int* v = int_part(env, name, len);
  if (len != 1 || v[0] == NA_INTEGER || v[0] < 0)
    bad_part(std::string("part `") + name + "` is not a count");
  return v[0];
}

// The position of a name in kWeightingNames is its enum code, so "forest" at position 2 gives
// kForest. A missing part, NA or an unknown name falls through to bad_part(), which doesn't
// return.
Weighting weighting_part(SEXP env) {
  SEXP part = handle_part(env, "weighting");
  if (TYPEOF(part) == STRSXP && XLENGTH(part) == 1 && STRING_ELT(part, 0) != NA_STRING)
    for (int code = 0; code < kWeightings; ++code)
      if (std::strcmp(CHAR(STRING_ELT(part, 0)), kWeightingNames[code]) == 0)
        return static_cast<Weighting>(code);
  bad_part("weighting is not one of \"count\", \"mean\" and \"forest\"");
}

}  // namespace

// Builds the view in dependency order: T comes from the table starts and L from the column starts,
// and the later length checks rely on both. The view borrows pointers into the handle's vectors,
// so the handle must outlive it.
KernelView kernel_view(SEXP handle) {
  if (TYPEOF(handle) != ENVSXP)
    throw std::invalid_argument("The kernel is not a forest kernel's parts: give the kernel.");
  KernelView k;
  R_xlen_t n_table = 0, n_table_start = 0, n_leaf_start = 0, n_rows = 0;
  const int* table = int_part(handle, "table", n_table);
  const int* table_start = int_part(handle, "table_start", n_table_start);
  const int* leaf_start = int_part(handle, "leaf_start", n_leaf_start);
  // T trees need T + 1 starts, so even a kernel of no trees has one. The upper bound lets the
  // count fit an int.
  if (n_table_start < 1 || n_table_start > INT_MAX) bad_part("table starts are empty");
  k.T = static_cast<int>(n_table_start - 1);
  if (int_scalar_part(handle, "n_trees") != k.T)
    bad_part("tree count differs from its tables' " + std::to_string(k.T) + " trees");
  // Without a `total_trees` part the kernel counts as the whole forest, and the weighting divides
  // by its own trees.
  k.total_trees = k.T;
  if (handle_part(handle, "total_trees") != R_UnboundValue) {
    k.total_trees = int_scalar_part(handle, "total_trees");
    if (k.total_trees < k.T) bad_part("forest's tree count is below the kernel's trees");
  }
  k.n_train = int_scalar_part(handle, "n_rows");
  k.rows = int_part(handle, "rows", n_rows);
  SEXP starts = handle_part(handle, "starts");
  if (starts == R_UnboundValue) bad_part("part `starts` is missing");
  const R_xlen_t n_starts = Rf_xlength(starts);
  if (n_starts < 1 || n_starts - 1 > INT_MAX) bad_part("column starts are empty");
  k.L = static_cast<int>(n_starts - 1);
  const std::string fault = read_column_starts(starts, k.L, n_rows, k.starts);
  if (!fault.empty()) bad_part("column starts" + fault);
  // Each training row has one entry per tree: 1000 rows and 500 trees need 500000 entries. The
  // total alone doesn't show that a row sits once in each tree; kRowTwice and kRowMissing exist
  // for that.
  if (n_rows != static_cast<R_xlen_t>(k.n_train) * k.T)
    bad_part("membership matrix holds " + std::to_string(static_cast<long long>(n_rows)) +
             " entries where " + std::to_string(k.n_train) + " rows of " + std::to_string(k.T) +
             " trees need " + std::to_string(static_cast<long long>(k.n_train) * k.T));
  // a leaf holds each training row at most once
  for (int c = 0; c < k.L; ++c)
    if (k.size(c) > k.n_train)
      bad_part("column " + std::to_string(c + 1) + " holds more entries than training rows");
  // These two checks let KernelTables::column() index without further bounds tests on the starts:
  // a node within its tree's table stays inside `table`, and a leaf within its tree stays below L.
  check_starts(table_start, n_table_start, k.T, n_table, "table starts");
  check_starts(leaf_start, n_leaf_start, k.T, k.L, "leaf starts");
  k.tab = KernelTables{table, table_start, leaf_start, k.T, k.L};
  k.weighting = weighting_part(handle);
  // An absent part and NULL both mean no in-bag counts, leaving k.inbag empty.
  SEXP inbag = handle_part(handle, "inbag");
  if (inbag != R_UnboundValue && inbag != R_NilValue)
    k.inbag = inbag_counts(inbag, k.n_train, k.T);
  return k;
}

// `out` borrows the kernel's row indices and points into its own `value` vector, so the kernel
// must stay alive while `out` is in use.
void kernel_columns(const KernelView& k, bool pattern, KernelColumns& out) {
  // Ones are already the final values for the pattern and for the count weighting.
  out.value.assign(static_cast<std::size_t>(k.L), 1.0);
  if (!pattern && k.weighting != kCount) {
    for (int c = 0; c < k.L; ++c) {
      // only the leaf-size weighting divides by the sizes
      if (k.weighting == kForest && k.size(c) < 1)
        bad_part("column " + std::to_string(c + 1) + " holds no training row");
      // The divisor is the forest's tree count, even for a kernel of some trees. With 25 trees in
      // the forest and a leaf of 4 rows, kForest gives 1 / sqrt(100) = 0.1.
      out.value[c] = leaf_value(k.weighting, k.total_trees, k.size(c));
    }
  }
  SparseColumns& z = out.columns;
  z.n = k.n_train;
  z.m = k.L;
  z.p = k.starts;
  z.i = k.rows;
  z.x = nullptr;
  z.col_value = out.value.data();
  // as for a matrix: unit when every value is exactly 1 (a mean over one tree too)
  z.unit = std::all_of(out.value.begin(), out.value.end(), [](double v) { return v == 1.0; });
}

// The chance that m rows, drawn without replacement from n of which d were
// drawn for the tree, hold none of those d: a product of m falling ratios,
// cut short once it no longer counts.
static double none_drawn_chance(std::int64_t m, std::int64_t n, std::int64_t d) {
  // For m = 2, n = 5 and d = 2 the product is 3/5 * 2/4 = 0.3. An empty leaf (m = 0) gives 1.
  double p = 1.0;
  for (std::int64_t i = 0; i < m && p > 1e-300; ++i) {
    // Once the undrawn rows run out, the leaf must hold a drawn one: with n = 5 and d = 2, any m
    // above 3 gives 0.
    if (n - d - i <= 0) return 0.0;
    p *= static_cast<double>(n - d - i) / static_cast<double>(n - i);
  }
  return p;
}

// Compares, tree by tree, the leaves seen to hold no drawn row with the number expected by chance.
Rcpp::List leaves_without_drawn_rows(const KernelView& k) {
  if (!k.inbag) throw std::invalid_argument("The kernel has no in-bag counts to test.");
  Rcpp::IntegerVector empty(alloc_vector(INTSXP, k.T));
  Rcpp::NumericVector expected(alloc_vector(REALSXP, k.T));
  std::vector<int> scratch(static_cast<std::size_t>(k.n_train));
  for (int t = 0; t < k.T; ++t) {
    const int* drawn_in = k.inbag.tree_counts(t, scratch.data());
    std::int64_t n_drawn = 0;
    // A row drawn several times counts once: the counts 0, 2, 1, 0 give 2 drawn rows.
    for (int r = 0; r < k.n_train; ++r) n_drawn += drawn_in[r] > 0;
    int none = 0;
    double chance = 0.0;
    for (int c = k.tab.leaf_start[t]; c < k.tab.leaf_start[t + 1]; ++c) {
      bool drawn = false;
      // The scan stops at the first drawn row, as one is enough to settle the leaf.
      for (std::int64_t e = k.starts[c]; e < k.starts[c + 1] && !drawn; ++e) {
        const int r = k.rows[e];
        // The test must come before drawn_in[r] is read, since kernel_view() leaves the row
        // indices unchecked.
        if (static_cast<std::uint32_t>(r) >= static_cast<std::uint32_t>(k.n_train))
          bad_part("membership matrix has a row index out of range");
        drawn = drawn_in[r] > 0;
      }
      none += !drawn;
      // Adding the leaves' chances gives the expected number of such leaves, even though the
      // leaves of a tree aren't independent of each other.
      chance += none_drawn_chance(k.size(c), k.n_train, n_drawn);
    }
    empty[t] = none;
    expected[t] = chance;
  }
  return Rcpp::List::create(Rcpp::Named("empty") = empty, Rcpp::Named("expected") = expected);
}

}  // namespace kelpie
