// Leaf summaries: per leaf, its weighted training rows as a ladder in the order of a response with per-leaf sums, built once and read by the queries.
#ifndef KELPIEWEIGHTS_LEAF_SUMMARY_H
#define KELPIEWEIGHTS_LEAF_SUMMARY_H

#include <Rcpp.h>

#include <cstdint>
#include <utility>

#include "kernel_view.h"

namespace kelpie {

// The share of a tree's training rows that it must count for the summary to
// build its ladders row by row rather than leaf by leaf (the same result
// either way): the pass over every row pays once the tree counts a fair
// share of them, as out-of-bag entries and the in-bag entries of large
// samples do, and not for the few rows of small samples. 0 builds every tree
// row by row, anything above 1 none.
constexpr double kLadderRowsFrom = 0.05;

// A summary's parts as the queries read them, checked against the kernel:
// per leaf its weight, m sums and, for summaries of weighted entries, m
// means (NaN for a leaf without weight), leaf by leaf; the ladders, with
// each step's rank and cumulative weight side by side, so that a leaf's
// steps take one cache line or a few.
struct SummaryView {
  int L = 0, m = 0;
  const int* weight = nullptr;
  const double* sums = nullptr;
  const double* mean = nullptr;
  const double* start = nullptr;  // L + 1 ladder starts, in steps
  const int* steps = nullptr;     // rank, cumulative weight; rank, ...
  std::int64_t begin(int c) const { return static_cast<std::int64_t>(start[c]); }
  std::int64_t end(int c) const { return static_cast<std::int64_t>(start[c + 1]); }
  int rank(std::int64_t p) const { return steps[2 * p]; }
  int cum(std::int64_t p) const { return steps[2 * p + 1]; }
};


// What a query reads of a summary: the means alone, or the ladders.
enum class SummaryNeeds { kMeans, kLadders };

// The view of a summary that leaf_summary_cpp built for a kernel of L
// leaves. A summary it built is sealed (its part `seal`): its vectors were
// made consistent, and are marked so that R copies rather than changes them,
// so a sealed summary whose parts are still the sealed vectors is read after
// a test of its shapes alone. Any other list (one saved and loaded, whose
// seal is lost, or one made or edited by hand) has every ladder tested, and
// is refused where a query would read outside it.
SummaryView read_summary(const Rcpp::List& summary, int L, SummaryNeeds needs);

// Sorts a[0 .. n) by their non-negative rank, least significant byte first,
// as many bytes as `top` (the largest rank) has; the sorted items end in a or
// in tmp, whichever is returned. Stable, and a few passes of n moves each,
// where a comparison sort of a few hundred items pays for every mispredicted
// branch.
template <class T>
T* radix_by_rank(T* a, T* tmp, int n, std::uint32_t top) {
  for (int shift = 0; shift < 32 && (top >> shift) != 0; shift += 8) {
    std::uint32_t count[257] = {0};
    for (int q = 0; q < n; ++q) ++count[((static_cast<std::uint32_t>(a[q].rank) >> shift) & 0xffu) + 1];
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (int q = 0; q < n; ++q) tmp[count[(static_cast<std::uint32_t>(a[q].rank) >> shift) & 0xffu]++] = a[q];
    std::swap(a, tmp);
  }
  return a;
}

}  // namespace kelpie

// The summary of a kernel's leaves for one response. Entries counted: with
// `out_of_bag` false, the entries with in-bag weight (every entry, weight 1,
// without in-bag counts); with it true, the entries out of bag in their tree,
// weight 1 (in-bag counts needed). Gives per leaf its weight (`weight`, the
// sum of the counted entries' weights), the sums of `values` (an n_train x m
// matrix, or NULL) weighted the same way (`sums`, L x m) and, with `rank`
// (each training row's 0-based response rank, or NULL), the ladder: the
// distinct ranks of the counted entries in increasing order (`rank`) with the
// cumulative weight up to each (`cum`), leaf after leaf from `start`; and its
// `seal` (see read_summary). A tree that counts at least `ladder_rows_from`
// of the training rows has its ladders built row by row (see
// kLadderRowsFrom).
Rcpp::List leaf_summary_cpp(const kelpie::KernelView& kernel, bool out_of_bag, SEXP rank,
                            SEXP values, int threads, double ladder_rows_from);

#endif
