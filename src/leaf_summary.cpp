// Leaf summaries: ladders and per-leaf sums built in one pass over Z by one ladder builder, and the summary's seal and check that the queries read it through.
#include "leaf_summary.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernel_view.h"
#include "parallel.h"
#include "query_blocks.h"
#include "r_values.h"

namespace {

using kelpie::Fault;
using kelpie::SummaryNeeds;
using kelpie::SummaryView;
using kelpie::SupportInput;
using kelpie::radix_by_rank;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A leaf's weight past what an int holds (in-bag counts are the user's).
constexpr int kWeightTooLarge = 100;
// A tree's leaves counting more entries than the tree counts rows, which
// only a row in two of its leaves gives: its ladders would not fit its room.
constexpr int kRoomExceeded = 101;

void report_summary_fault(const Fault& f) {
  if (f.kind == kWeightTooLarge)
    throw std::invalid_argument("The in-bag counts of leaf " + std::to_string(f.column + 1) +
                                " sum past " + std::to_string(INT_MAX) + ".");
  if (f.kind == kRoomExceeded)
    throw std::invalid_argument("The leaves of tree " + std::to_string(f.tree + 1) +
                                " hold more entries than the tree has rows: the kernel's "
                                "membership matrix was altered.");
  kelpie::report_kernel_fault(f);
}

// Which entries of a leaf a summary counts, and with which weight, from one
// tree's in-bag counts (null without them).
struct Counted {
  const int* counts;
  bool out_of_bag;
  int operator()(int j) const {
    if (out_of_bag) return counts[j] == 0;
    return counts ? counts[j] : 1;
  }
};

// A tree's ladders and sums are built one of two ways, with the same result
// bit for bit. Leaf by leaf: each leaf's counted entries are read in Z's
// order, each a read of its row's count, values and rank at a place the data
// alone give, gathered and sorted by rank. Row by row: one pass over the
// tree's columns notes each row's leaf (one write per entry at such a place),
// then one pass over the rows in increasing order reads their counts, values
// and ranks in turn and hands each counted row to its leaf, whose sums and
// entries so grow in Z's order (a leaf's rows increase, as forest_kernel()
// lays them out); each leaf's entries are then sorted as before. The second
// reads every training row whatever the tree counts, and pays where a tree
// counts most rows: the out-of-bag entries of forests grown on samples, whose
// leaves hold hundreds. A tree whose columns are not laid out so (rows out of
// range, not increasing, or in two leaves) is read leaf by leaf.

// Row by row builds a tree that counts at least `ladder_rows_from` of the
// training rows (see kLadderRowsFrom): both ways read each entry's row once
// (its count, or its leaf), and the pass over the rows costs a stream of
// every row against two reads per counted entry, which pays once the tree
// counts a fair share of the rows; where the rows outgrow the caches, each
// read saved is worth more.

struct Item {
  int rank, w;
};

// One leaf's counted entries `it` (n of them; `spare` as many again) sorted
// by rank and written to `out` as steps, equal ranks merged; the steps.
int sorted_steps(Item* it, Item* spare, int n, std::uint32_t top, int* out) {
  // leaves hold a few counted entries as a rule
  if (n <= 32) {
    for (int q = 1; q < n; ++q) {
      const Item x = it[q];
      int p = q;
      for (; p > 0 && it[p - 1].rank > x.rank; --p) it[p] = it[p - 1];
      it[p] = x;
    }
  } else {
    Item* sorted = radix_by_rank(it, spare, n, top);
    if (sorted != it) std::copy_n(sorted, n, it);
  }
  int steps = 0, run = 0;
  for (int q = 0; q < n; ++q) {
    run += it[q].w;
    if (steps > 0 && out[2 * (steps - 1)] == it[q].rank) {
      out[2 * (steps - 1) + 1] = run;
    } else {
      out[2 * steps] = it[q].rank;
      out[2 * steps + 1] = run;
      ++steps;
    }
  }
  return steps;
}

// The summary build, in phases: plan() gives each tree the room for its
// counted entries and its way of building (see above), build() weighs each
// tree's leaves and sums their values and, with ranks, writes their ladders
// into the tree's room, and result() packs the ladders leaf after leaf. Both
// ways of building a tree end each leaf in close_leaf().
class SummaryBuild {
 public:
  SummaryBuild(const SupportInput& in, bool out_of_bag, const int* rank, const double* by_row,
               int m, int threads)
      : in_(in), out_of_bag_(out_of_bag), rk_(rank), vr_(by_row), m_(m),
        workers_(kelpie::worker_count(threads, in.T)), rounds_(threads, &report_summary_fault),
        tree_scratch_(in.inbag ? static_cast<std::size_t>(workers_) * in.n_train : 0),
        room_(static_cast<std::size_t>(in.T) + 1, 0) {}

  // Each tree's room (its counted entries, at most) and whether it is built
  // row by row: those that count at least `rows_from` of the training rows.
  void plan(double rows_from) {
    const int T = in_.T, n_train = in_.n_train;
    if (!rk_) return;
    by_rows_.assign(static_cast<std::size_t>(T), 0);
    rounds_.run_even(T, n_train, [&](std::int64_t t) {
      std::int64_t count = 0;
      if (!in_.inbag) {
        count = n_train;
      } else {
        const Counted counted = counted_in(t);
        for (int j = 0; j < n_train; ++j) count += counted(j) != 0;
      }
      room_[t + 1] = count;
    });
    for (int t = 0; t < T; ++t) {
      by_rows_[t] = room_[t + 1] > 0 && static_cast<double>(room_[t + 1]) >= rows_from * n_train;
      if (by_rows_[t])
        most_leaves_ = std::max(most_leaves_, in_.tab.leaf_start[t + 1] - in_.tab.leaf_start[t]);
    }
    for (int t = 0; t < T; ++t) room_[t + 1] += room_[t];
    for (int c = 0; c < in_.L; ++c)
      widest_ = std::max(widest_, static_cast<int>(in_.zp[c + 1] - in_.zp[c]));
    for (int j = 0; j < n_train; ++j) top_rank_ = std::max(top_rank_, static_cast<std::uint32_t>(rk_[j]));
  }

  // The results and the workers' scratch, then every tree built.
  void build() {
    allocate();
    rounds_.run_even(in_.T, in_.n_train, [&](std::int64_t t) {
      const Counted counted = counted_in(t);
      const std::int64_t s = kelpie::worker_index();
      Item* it = items_.data() + s * widest_ * 2;
      Item* spare = it + widest_;
      if (rk_ && by_rows_[t] && rows_tree(t, counted, s, spare)) return;
      leaves_tree(t, counted, it, spare);
    });
  }

  // The parts, the ladders packed leaf after leaf, and the seal over them.
  Rcpp::List result() {
    if (!rk_) return sealed({{"weight", weight_vec_}, {"sums", sums_mat_}, {"mean", mean_mat_}});
    const int L = in_.L;
    Rcpp::NumericVector start_vec(kelpie::alloc_vector(REALSXP, static_cast<R_xlen_t>(L) + 1));
    std::int64_t total = 0;
    for (int c = 0; c < L; ++c) {
      start_vec[c] = static_cast<double>(total);
      total += used_[c];
    }
    start_vec[L] = static_cast<double>(total);
    Rcpp::IntegerVector steps_out = room_vec_;
    // only equal ranks merged within a leaf leave gaps in the rooms
    if (total < room_[in_.T]) {
      steps_out = kelpie::new_result_vector(INTSXP, 2 * total);
      for (int c = 0; c < L; ++c)
        std::copy_n(packed_ + 2 * at_[c], 2 * used_[c],
                    steps_out.begin() + 2 * static_cast<std::int64_t>(start_vec[c]));
    }
    return sealed({{"weight", weight_vec_},
                   {"sums", sums_mat_},
                   {"mean", mean_mat_},
                   {"start", start_vec},
                   {"steps", steps_out}});
  }

 private:
  // per worker: a leaf's counted entries, and room to sort them; for trees
  // built row by row, each row's leaf, marked once with no leaf (a row's
  // mark from another tree names another tree's leaf), the tree's counted
  // entries, leaf by leaf within the room of the leaves' entries, and per
  // leaf its counted entries and weight so far. The steps go straight into
  // the result, each tree's from its room on.
  void allocate() {
    const std::size_t w = static_cast<std::size_t>(workers_), n_train = in_.n_train;
    const bool ladder = rk_ != nullptr, any_rows = most_leaves_ > 0;
    items_.resize(w * widest_ * 2);
    leaf_of_.assign(any_rows ? w * n_train : 0, -1);
    entries_.resize(any_rows ? w * n_train : 0);
    leaf_n_.resize(w * most_leaves_);
    leaf_w_.resize(w * most_leaves_);
    room_vec_ = kelpie::new_result_vector(INTSXP, 2 * room_[in_.T]);
    packed_ = room_vec_.begin();
    at_.resize(ladder ? static_cast<std::size_t>(in_.L) : 0);
    used_.resize(ladder ? static_cast<std::size_t>(in_.L) : 0);
    weight_vec_ = kelpie::alloc_vector(INTSXP, in_.L);
    sums_mat_ = kelpie::alloc_matrix(REALSXP, m_, in_.L);
    mean_mat_ = kelpie::alloc_matrix(REALSXP, m_, in_.L);
    weight_ = weight_vec_.begin();
    sums_ = sums_mat_.begin();
    mean_ = mean_mat_.begin();
  }

  // Which entries tree t counts, from its in-bag counts, on this worker.
  Counted counted_in(std::int64_t t) {
    int* scratch = in_.inbag ? tree_scratch_.data() +
                                   static_cast<std::int64_t>(kelpie::worker_index()) * in_.n_train
                             : nullptr;
    return Counted{in_.inbag ? in_.inbag.tree_counts(static_cast<int>(t), scratch) : nullptr,
                   out_of_bag_};
  }

  // The one tail of both ways: leaf c of tree t, whose counted entries
  // weigh `total` and whose sums are in place, gets its weight and means
  // and, with ranks, its n counted entries `it` sorted into its ladder at
  // `cursor` in the tree's room. False, with the fault recorded, where the
  // weight passes an int or the ladder the tree's room.
  bool close_leaf(std::int64_t t, int c, std::int64_t total, Item* it, int n, Item* spare,
                  std::int64_t& cursor) {
    Fault f;
    if (total > INT_MAX) {
      f.kind = kWeightTooLarge;
      f.column = c;
      rounds_.faults().record(t, f);
      return false;
    }
    weight_[c] = static_cast<int>(total);
    const double inv = total > 0 ? 1.0 / total : kNaN;
    for (int q = 0; q < m_; ++q)
      mean_[static_cast<std::int64_t>(c) * m_ + q] = sums_[static_cast<std::int64_t>(c) * m_ + q] * inv;
    if (!rk_) return true;
    if (n > room_[t + 1] - cursor) {
      f.kind = kRoomExceeded;
      f.tree = t;
      rounds_.faults().record(t, f);
      return false;
    }
    at_[c] = cursor;
    used_[c] = sorted_steps(it, spare, n, top_rank_, packed_ + 2 * cursor);
    cursor += used_[c];
    return true;
  }

  // Tree t leaf by leaf.
  void leaves_tree(std::int64_t t, const Counted& counted, Item* it, Item* spare) {
    const int n_train = in_.n_train;
    std::int64_t cursor = room_[t];
    for (int c = in_.tab.leaf_start[t]; c < in_.tab.leaf_start[t + 1]; ++c) {
      std::int64_t total = 0;
      int n = 0;
      double* a = sums_ + static_cast<std::int64_t>(c) * m_;
      std::fill(a, a + m_, 0.0);
      for (std::int64_t k = in_.zp[c]; k < in_.zp[c + 1]; ++k) {
        const int j = in_.zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train)) {
          Fault f;
          f.kind = kelpie::kRowOutOfRange;
          f.column = c;
          f.entry = k;
          f.row = j;
          rounds_.faults().record(t, f);
          return;
        }
        const int w = counted(j);
        if (w == 0) continue;
        total += w;
        const double* v = vr_ + static_cast<std::int64_t>(j) * m_;
        for (int q = 0; q < m_; ++q) a[q] += w * v[q];
        if (rk_) it[n++] = Item{rk_[j], w};
      }
      if (!close_leaf(t, c, total, it, n, spare, cursor)) return;
    }
  }

  // Tree t row by row, into the worker's scratch; false, having changed
  // nothing but the scratch, where its columns are not laid out as rows
  // that increase within each leaf, each row in one leaf.
  bool rows_tree(std::int64_t t, const Counted& counted, std::int64_t s, Item* spare) {
    const int n_train = in_.n_train;
    const int lo = in_.tab.leaf_start[t], hi = in_.tab.leaf_start[t + 1];
    const std::uint32_t width = static_cast<std::uint32_t>(hi - lo);
    int* leaf = leaf_of_.data() + s * n_train;
    for (int c = lo; c < hi; ++c) {
      int before = -1;
      for (std::int64_t k = in_.zp[c]; k < in_.zp[c + 1]; ++k) {
        const int j = in_.zi[k];
        if (static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(n_train) || j <= before ||
            static_cast<std::uint32_t>(leaf[j] - lo) < width)
          return false;
        leaf[j] = c;
        before = j;
      }
    }
    const std::int64_t first = in_.zp[lo];
    Item* ent = entries_.data() + s * n_train;
    int* ln = leaf_n_.data() + s * most_leaves_;
    std::int64_t* lw = leaf_w_.data() + s * most_leaves_;
    std::fill(ln, ln + (hi - lo), 0);
    std::fill(lw, lw + (hi - lo), 0);
    std::fill(sums_ + static_cast<std::int64_t>(lo) * m_, sums_ + static_cast<std::int64_t>(hi) * m_, 0.0);
    for (int j = 0; j < n_train; ++j) {
      const int q = leaf[j] - lo;
      // a row in none of the tree's leaves marks another tree's leaf
      if (static_cast<std::uint32_t>(q) >= width) continue;
      const int w = counted(j);
      if (w == 0) continue;
      lw[q] += w;
      double* a = sums_ + static_cast<std::int64_t>(lo + q) * m_;
      const double* v = vr_ + static_cast<std::int64_t>(j) * m_;
      for (int p = 0; p < m_; ++p) a[p] += w * v[p];
      ent[in_.zp[lo + q] - first + ln[q]++] = Item{rk_[j], w};
    }
    std::int64_t cursor = room_[t];
    for (int c = lo; c < hi; ++c)
      if (!close_leaf(t, c, lw[c - lo], ent + (in_.zp[c] - first), ln[c - lo], spare, cursor))
        return true;
    return true;
  }

  static Rcpp::List sealed(std::initializer_list<std::pair<const char*, Rcpp::RObject>> parts);

  const SupportInput& in_;
  const bool out_of_bag_;
  const int* const rk_;     // ranks, or null without ladders
  const double* const vr_;  // a row's m values side by side
  const int m_;
  const int workers_;
  kelpie::RoundRunner rounds_;
  std::vector<int> tree_scratch_;  // per worker, a tree's counts kept otherwise
  std::vector<std::int64_t> room_;
  std::vector<char> by_rows_;
  int widest_ = 0, most_leaves_ = 0;
  std::uint32_t top_rank_ = 0;
  std::vector<Item> items_, entries_;
  std::vector<int> leaf_of_, leaf_n_;
  std::vector<std::int64_t> leaf_w_;
  std::vector<std::int64_t> at_;  // a leaf's first step in packed_
  std::vector<int> used_;         // its steps
  Rcpp::IntegerVector room_vec_;
  int* packed_ = nullptr;
  Rcpp::IntegerVector weight_vec_;
  Rcpp::NumericMatrix sums_mat_, mean_mat_;
  int* weight_ = nullptr;
  double* sums_ = nullptr;
  double* mean_ = nullptr;
};

// A seal points here: one saved and loaded points nowhere.
char seal_mark = 0;
// The parts a seal holds, in its order; a summary without ladders holds
// NULL for the last two.
constexpr int kSealedParts = 5;
constexpr const char* kSealedNames[kSealedParts] = {"weight", "sums", "mean", "start", "steps"};

SEXP seal_tag() { return Rf_install("kelpieWeights_summary_seal"); }

// Part `name` of a list; NULL where it has none.
SEXP list_part(const Rcpp::List& s, const char* name) {
  SEXP names = Rf_getAttrib(s, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t k = 0; k < s.size(); ++k)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return s[k];
  return R_NilValue;
}

// Whether the seal of `s` holds the very vectors `s` holds.
bool is_sealed(const Rcpp::List& s) {
  SEXP seal = list_part(s, "seal");
  if (TYPEOF(seal) != EXTPTRSXP || R_ExternalPtrAddr(seal) != &seal_mark ||
      R_ExternalPtrTag(seal) != seal_tag())
    return false;
  SEXP held = R_ExternalPtrProtected(seal);
  if (TYPEOF(held) != VECSXP || XLENGTH(held) != kSealedParts) return false;
  for (int k = 0; k < kSealedParts; ++k)
    if (VECTOR_ELT(held, k) != list_part(s, kSealedNames[k])) return false;
  return true;
}

Rcpp::List SummaryBuild::sealed(
    std::initializer_list<std::pair<const char*, Rcpp::RObject>> parts) {
  Rcpp::List summary = kelpie::named_list(parts);
  Rcpp::List held(kelpie::alloc_vector(VECSXP, kSealedParts));
  for (int k = 0; k < kSealedParts; ++k) {
    SEXP part = list_part(summary, kSealedNames[k]);
    // R copies a vector so marked before any change, so the seal's vectors
    // stay as built
    if (part != R_NilValue) MARK_NOT_MUTABLE(part);
    held[k] = part;
  }
  Rcpp::RObject seal(R_MakeExternalPtr(&seal_mark, seal_tag(), held));
  Rcpp::List out(kelpie::alloc_vector(VECSXP, summary.size() + 1));
  Rcpp::CharacterVector names(kelpie::alloc_vector(STRSXP, summary.size() + 1));
  Rcpp::CharacterVector given(summary.names());
  for (R_xlen_t k = 0; k < summary.size(); ++k) {
    out[k] = summary[k];
    names[k] = given[k];
  }
  out[summary.size()] = seal;
  names[summary.size()] = "seal";
  out.names() = names;
  return out;
}

// Every part of a summary tested against the kernel's L leaves and against
// each other, as a query reads them.
SummaryView checked_summary(const Rcpp::List& s, int L, SummaryNeeds needs, bool sealed) {
  SEXP names = Rf_getAttrib(s, R_NamesSymbol);
  auto part = [&](const char* name) -> SEXP {
    for (R_xlen_t k = 0; k < s.size(); ++k)
      if (TYPEOF(names) == STRSXP && std::string(CHAR(STRING_ELT(names, k))) == name) return s[k];
    throw std::invalid_argument(std::string("The summary has no part `") + name +
                                "`: it was altered.");
  };
  auto bad = [](const std::string& what) {
    throw std::invalid_argument("The summary's " + what + ": it was altered.");
  };
  SummaryView v;
  v.L = L;
  SEXP weight = part("weight"), sums = part("sums");
  if (TYPEOF(weight) != INTSXP || XLENGTH(weight) != L) bad("leaf weights do not match the kernel");
  if (TYPEOF(sums) != REALSXP || (L > 0 && XLENGTH(sums) % L != 0) || (L == 0 && XLENGTH(sums)))
    bad("leaf sums do not match the kernel");
  v.weight = INTEGER(weight);
  for (int c = 0; c < L && !sealed; ++c)
    if (v.weight[c] < 0) bad("leaf weights hold a negative value");
  v.sums = REAL(sums);
  v.m = L > 0 ? static_cast<int>(XLENGTH(sums) / L) : 0;
  if (needs == SummaryNeeds::kMeans) {
    SEXP mean = part("mean");
    if (TYPEOF(mean) != REALSXP || XLENGTH(mean) != XLENGTH(sums)) bad("leaf means do not match its sums");
    v.mean = REAL(mean);
    return v;
  }
  SEXP start = part("start"), steps = part("steps");
  if (TYPEOF(start) != REALSXP || XLENGTH(start) != static_cast<R_xlen_t>(L) + 1)
    bad("ladder starts do not match the kernel");
  if (TYPEOF(steps) != INTSXP || XLENGTH(steps) % 2 != 0) bad("ladder is not pairs of integers");
  v.start = REAL(start);
  v.steps = INTEGER(steps);
  if (v.start[0] != 0 || v.start[L] != static_cast<double>(XLENGTH(steps) / 2)) bad("ladder starts");
  for (int c = 0; c < L && !sealed; ++c) {
    if (!(v.start[c + 1] >= v.start[c])) bad("ladder starts decrease");
    // the last step of a leaf holds its whole weight, which the queries
    // divide by
    const bool empty = v.start[c + 1] == v.start[c];
    if (empty != (v.weight[c] == 0) || (!empty && v.cum(v.end(c) - 1) != v.weight[c]))
      bad("ladder does not match the leaf weights");
  }
  return v;
}


// A training row's m values side by side (a leaf's rows are scattered), or
// the values themselves for one.
const double* values_by_row(const Rcpp::NumericMatrix& values, int m, int n_train,
                            std::vector<double>& by_row) {
  if (m <= 1) return values.size() ? values.begin() : nullptr;
  by_row.resize(static_cast<std::size_t>(n_train) * m);
  for (int c = 0; c < m; ++c)
    for (int j = 0; j < n_train; ++j)
      by_row[static_cast<std::size_t>(j) * m + c] = values[static_cast<R_xlen_t>(c) * n_train + j];
  return by_row.data();
}

}  // namespace

namespace kelpie {

SummaryView read_summary(const Rcpp::List& summary, int L, SummaryNeeds needs) {
  return checked_summary(summary, L, needs, is_sealed(summary));
}

}  // namespace kelpie

Rcpp::List leaf_summary_cpp(const kelpie::KernelView& kernel, bool out_of_bag, SEXP rank_sexp,
                            SEXP values_sexp, int threads, double ladder_rows_from) {
  if (!(ladder_rows_from >= 0))
    throw std::invalid_argument("The share of rows from which ladders are built row by row is "
                                "not a number >= 0.");
  Rcpp::IntegerMatrix no_leaves;
  const SupportInput in = kelpie::check_support_input(R_NilValue, no_leaves, kernel, out_of_bag);
  const int n_train = in.n_train;
  Rcpp::IntegerVector rank_vec;
  if (!Rf_isNull(rank_sexp)) {
    rank_vec = kelpie::as_view<Rcpp::IntegerVector>(rank_sexp);
    if (rank_vec.size() != n_train)
      throw std::invalid_argument("The responses have " + std::to_string(rank_vec.size()) +
                                  " ranks; the kernel has " + std::to_string(n_train) +
                                  " training rows.");
    for (R_xlen_t j = 0; j < rank_vec.size(); ++j)
      if (rank_vec[j] < 0 || rank_vec[j] == NA_INTEGER)
        throw std::invalid_argument("A response rank is negative or missing.");
  }
  Rcpp::NumericMatrix values;
  int m = 0;
  if (!Rf_isNull(values_sexp)) {
    values = kelpie::as_view<Rcpp::NumericMatrix>(values_sexp);
    if (values.nrow() != n_train)
      throw std::invalid_argument("The responses have " + std::to_string(values.nrow()) +
                                  " rows; the kernel has " + std::to_string(n_train) +
                                  " training rows.");
    m = values.ncol();
  }
  std::vector<double> by_row;
  SummaryBuild build(in, out_of_bag, Rf_isNull(rank_sexp) ? nullptr : rank_vec.begin(),
                     values_by_row(values, m, n_train, by_row), m, threads);
  build.plan(ladder_rows_from);
  build.build();
  return build.result();
}
