// Forest standard errors: the in-bag counts' cross-products over trees, built once per call, and the per-row quadratic forms in them.
#include "forest_se.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel.h"
#include "query_blocks.h"
#include "query_rows.h"
#include "r_values.h"

namespace {

using kelpie::Fault;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows whose counts are read into a dense block at a time: a block of
// kChunkRows x T ints per worker, however many training rows there are.
constexpr int kChunkRows = 1024;
// The moments are summed per group of rows, each group into its own T x T
// matrix, and the groups in order: the groups follow from the rows and trees
// alone, so the sums do not depend on the threads. At most this many groups,
// of at least kGroupRows rows each, and their matrices in at most
// kGroupBytes.
constexpr int kMaxGroups = 16;
constexpr int kGroupRows = 8192;
constexpr double kGroupBytes = 64.0 * 1024 * 1024;

// What one group of rows adds up besides its matrix.
struct GroupTotals {
  std::int64_t rows = 0, count_sum = 0;
  int count_max = 0;
};

// A form of forest_se_rows_cpp, read from its R list at the boundary.
struct Form {
  int column = 0;
  int size = 0;
  const int* trees = nullptr;
  const double* matrix = nullptr;
};

SEXP form_part(SEXP form, const char* name) {
  SEXP names = Rf_getAttrib(form, R_NamesSymbol);
  if (TYPEOF(form) != VECSXP || TYPEOF(names) != STRSXP)
    throw std::invalid_argument("A form is not a named list.");
  for (R_xlen_t k = 0; k < XLENGTH(form); ++k)
    if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(form, k);
  throw std::invalid_argument(std::string("A form has no part `") + name + "`.");
}

std::vector<Form> read_forms(const Rcpp::List& forms, int T, int m) {
  std::vector<Form> out(static_cast<std::size_t>(forms.size()));
  for (R_xlen_t f = 0; f < forms.size(); ++f) {
    SEXP form = forms[f];
    SEXP column = form_part(form, "column"), trees = form_part(form, "trees"),
         matrix = form_part(form, "matrix");
    if (TYPEOF(column) != INTSXP || XLENGTH(column) != 1 || INTEGER(column)[0] < 0 ||
        INTEGER(column)[0] >= m)
      throw std::invalid_argument("A form's column is not one of the leaf means' columns.");
    if (TYPEOF(trees) != INTSXP || XLENGTH(trees) < 1 || XLENGTH(trees) > T)
      throw std::invalid_argument("A form's trees are not a set of the kernel's trees.");
    Form& x = out[static_cast<std::size_t>(f)];
    x.column = INTEGER(column)[0];
    x.size = static_cast<int>(XLENGTH(trees));
    x.trees = INTEGER(trees);
    for (int i = 0; i < x.size; ++i)
      if (x.trees[i] < 0 || x.trees[i] >= T)
        throw std::invalid_argument("A form's trees are not a set of the kernel's trees.");
    if (TYPEOF(matrix) != REALSXP ||
        XLENGTH(matrix) != static_cast<R_xlen_t>(x.size) * x.size)
      throw std::invalid_argument("A form's matrix is not square over its trees.");
    x.matrix = REAL(matrix);
  }
  return out;
}

}  // namespace

Rcpp::List forest_se_moments_cpp(const kelpie::KernelView& kernel, kelpie::SeMethod method,
                                 int threads) {
  const kelpie::InbagCounts& inbag = kernel.inbag;
  if (!inbag) throw std::invalid_argument("Standard errors need the forest's in-bag counts.");
  const int n = kernel.n_train, T = kernel.T;
  const double cell = 8.0 * T * T;
  const std::int64_t by_memory = std::max<std::int64_t>(1, static_cast<std::int64_t>(kGroupBytes / std::max(cell, 1.0)));
  const std::int64_t by_rows = std::max<std::int64_t>(1, (n + kGroupRows - 1) / kGroupRows);
  const int n_groups = static_cast<int>(std::min<std::int64_t>({kMaxGroups, by_memory, by_rows}));
  const int group_rows = n == 0 ? 0 : (n + n_groups - 1) / n_groups;
  const std::size_t TT = static_cast<std::size_t>(T) * T;

  std::vector<double> acc(TT * n_groups, 0.0);
  std::vector<GroupTotals> totals(static_cast<std::size_t>(n_groups));
  kelpie::RoundRunner rounds(threads, nullptr);
  const int workers = kelpie::worker_count(rounds.threads(), n_groups);
  std::vector<int> dense(static_cast<std::size_t>(workers) * kChunkRows * T);
  std::vector<int> list(static_cast<std::size_t>(workers) * T);

  rounds.run_even(n_groups, static_cast<double>(group_rows) * T, [&](std::int64_t g) {
    const int w = kelpie::worker_index();
    int* block = dense.data() + static_cast<std::size_t>(w) * kChunkRows * T;
    int* idx = list.data() + static_cast<std::size_t>(w) * T;
    double* a = acc.data() + TT * g;
    GroupTotals& tot = totals[static_cast<std::size_t>(g)];
    const int lo_g = static_cast<int>(g) * group_rows;
    const int hi_g = std::min(n, lo_g + group_rows);
    for (int lo = lo_g; lo < hi_g; lo += kChunkRows) {
      const int hi = std::min(hi_g, lo + kChunkRows);
      // counts row by row in the block, read tree by tree with one cursor each
      for (int t = 0; t < T; ++t) {
        kelpie::InbagCounts::Cursor cur = inbag.cursor(t, lo);
        for (int j = lo; j < hi; ++j) block[static_cast<std::int64_t>(j - lo) * T + t] = cur.at(j);
      }
      for (int j = lo; j < hi; ++j) {
        const int* counts = block + static_cast<std::int64_t>(j - lo) * T;
        int drawn = 0, out = 0;
        std::int64_t sum = 0;
        int top = 0;
        for (int t = 0; t < T; ++t) {
          const int c = counts[t];
          if (c != 0) {
            ++drawn;
            sum += c;
            top = std::max(top, c);
            if (method == kelpie::kInfJack) idx[drawn - 1] = t;
          } else {
            if (method == kelpie::kJack) idx[out] = t;
            ++out;
          }
        }
        // a row drawn for every tree is never out of bag: it tells nothing
        // of how a tree's prediction moves with the row's weight
        if (out == 0) continue;
        ++tot.rows;
        tot.count_sum += sum;
        tot.count_max = std::max(tot.count_max, top);
        if (method == kelpie::kInfJack) {
          for (int p = 0; p < drawn; ++p) {
            const int tp = idx[p];
            const double cp = counts[tp];
            double* col = a + static_cast<std::size_t>(tp) * T;
            for (int q = p; q < drawn; ++q) col[idx[q]] += cp * counts[idx[q]];
          }
        } else {
          const double weight = 1.0 / (static_cast<double>(out) * out);
          for (int p = 0; p < out; ++p) {
            double* col = a + static_cast<std::size_t>(idx[p]) * T;
            for (int q = p; q < out; ++q) col[idx[q]] += weight;
          }
        }
      }
    }
  });

  // groups summed in order; only the entries (s, t) with s >= t were added
  // (tree t's column, from row t down), mirrored here
  Rcpp::NumericMatrix moments(kelpie::alloc_matrix(REALSXP, T, T));
  double* M = moments.begin();
  std::fill(M, M + TT, 0.0);
  GroupTotals all;
  for (int g = 0; g < n_groups; ++g) {
    const double* a = acc.data() + TT * g;
    for (std::size_t k = 0; k < TT; ++k) M[k] += a[k];
    const GroupTotals& tot = totals[static_cast<std::size_t>(g)];
    all.rows += tot.rows;
    all.count_sum += tot.count_sum;
    all.count_max = std::max(all.count_max, tot.count_max);
  }
  for (int t = 0; t < T; ++t)
    for (int s = t + 1; s < T; ++s)
      M[static_cast<std::size_t>(s) * T + t] = M[static_cast<std::size_t>(t) * T + s];
  return kelpie::named_list({{"moments", moments},
                             {"rows", kelpie::double_scalar(static_cast<double>(all.rows))},
                             {"count_sum", kelpie::double_scalar(static_cast<double>(all.count_sum))},
                             {"count_max", kelpie::int_scalar(all.count_max)}});
}

Rcpp::List forest_se_rows_cpp(SEXP rows, SEXP forest, const kelpie::KernelView& kernel,
                              Rcpp::NumericVector means, Rcpp::List forms_list, int threads) {
  if (Rf_isNull(rows)) throw std::invalid_argument("Standard errors are for new rows.");
  Rcpp::IntegerMatrix leaves;
  const kelpie::SupportInput in = kelpie::query_rows(rows, forest, kernel, false, threads, leaves);
  const int T = in.T, L = in.L;
  if (L == 0 || means.size() % L != 0 || means.size() == 0)
    throw std::invalid_argument("The leaf means do not match the kernel's leaves.");
  const int m = static_cast<int>(means.size() / L);
  const std::vector<Form> forms = read_forms(forms_list, T, m);
  const int n_forms = static_cast<int>(forms.size());
  const std::int64_t nq = in.n_query;
  const double* mean = means.begin();

  Rcpp::NumericMatrix estimate(kelpie::alloc_matrix(REALSXP, in.n_query, m));
  Rcpp::NumericMatrix quad(kelpie::alloc_matrix(REALSXP, in.n_query, n_forms));
  Rcpp::NumericMatrix spread(kelpie::alloc_matrix(REALSXP, in.n_query, n_forms));
  double* est_out = estimate.begin();
  double* quad_out = quad.begin();
  double* spread_out = spread.begin();

  kelpie::QueryBlocks pass(in, threads, &kelpie::report_kernel_fault);
  const int workers = pass.workers();
  // per worker: the row's tree predictions, column by column, and one form's
  // centred predictions
  std::vector<double> scratch(static_cast<std::size_t>(workers) * (static_cast<std::size_t>(T) * m + T));
  pass.each_row(
      [](std::int64_t b) { return b; }, 1.0 + static_cast<double>(n_forms) * T / 4,
      [&](int c) { return !std::isnan(mean[static_cast<std::int64_t>(c) * m]); },
      [&](int, int r, const int* cols, int w, Fault&) {
        double* p = scratch.data() + static_cast<std::size_t>(w) * (static_cast<std::size_t>(T) * m + T);
        double* d = p + static_cast<std::size_t>(T) * m;
        bool whole = true;
        for (int t = 0; t < T && whole; ++t) {
          const int c = cols[static_cast<std::int64_t>(t) * kelpie::kSubStride];
          if (c < 0) {
            whole = false;
            break;
          }
          const double* mc = mean + static_cast<std::int64_t>(c) * m;
          for (int q = 0; q < m; ++q) p[static_cast<std::size_t>(q) * T + t] = mc[q];
        }
        if (!whole) {
          // the forest's prediction needs every tree's
          for (int q = 0; q < m; ++q) est_out[r + nq * q] = kNaN;
          for (int f = 0; f < n_forms; ++f) quad_out[r + nq * f] = spread_out[r + nq * f] = kNaN;
          return true;
        }
        for (int q = 0; q < m; ++q) {
          const double* pq = p + static_cast<std::size_t>(q) * T;
          double s = 0;
          for (int t = 0; t < T; ++t) s += pq[t];
          est_out[r + nq * q] = s / T;
        }
        for (int f = 0; f < n_forms; ++f) {
          const Form& form = forms[static_cast<std::size_t>(f)];
          const double* pq = p + static_cast<std::size_t>(form.column) * T;
          const int k = form.size;
          double s = 0;
          for (int i = 0; i < k; ++i) s += pq[form.trees[i]];
          const double centre = s / k;
          double ss = 0;
          for (int i = 0; i < k; ++i) {
            d[i] = pq[form.trees[i]] - centre;
            ss += d[i] * d[i];
          }
          double total = 0;
          for (int i = 0; i < k; ++i) {
            const double* col = form.matrix + static_cast<std::size_t>(i) * k;
            double dot = 0;
            for (int l = 0; l < k; ++l) dot += col[l] * d[l];
            total += d[i] * dot;
          }
          quad_out[r + nq * f] = total;
          spread_out[r + nq * f] = ss;
        }
        return true;
      });
  return kelpie::named_list(
      {{"estimate", estimate},
       {"quad", quad},
       {"spread", spread},
       {"unmatched", kelpie::double_scalar(static_cast<double>(pass.unmatched()))}});
}
