// In-bag counts: the one view through which every reader takes them, dense or sparse, with their checks and the compact forms a kernel keeps.
#ifndef KELPIEWEIGHTS_INBAG_COUNTS_H
#define KELPIEWEIGHTS_INBAG_COUNTS_H

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kelpie {

// The largest count kept in a byte: counts that all fit one are kept so,
// dense or sparse, and R narrows a matrix of counts by the same bound.
constexpr int kByteCountMax = std::numeric_limits<unsigned char>::max();

// In-bag counts, n_train x T, in either form a kernel keeps them. Dense: a
// byte per row and tree when every count fits in one, else an int, column
// by column (tree t's counts at t * n). Sparse, where most counts are 0: per
// tree, the rows drawn in increasing order (rows[start[t]] ..
// rows[start[t + 1] - 1]) and their counts, a byte or an int each. Readers
// go through count(), tree_counts() or a Cursor, never through the arrays,
// so that both forms serve every reader; none allocates or calls R.
class InbagCounts {
 public:
  explicit operator bool() const { return present_; }
  bool sparse() const { return start_ != nullptr; }
  int rows() const { return n_; }
  int trees() const { return T_; }

  // The count of training row j in tree t: one read when dense, a binary
  // search over the tree's drawn rows when sparse.
  int count(int t, int j) const {
    if (!sparse()) {
      const std::int64_t k = static_cast<std::int64_t>(t) * n_ + j;
      return narrow_ ? narrow_[k] : wide_[k];
    }
    const int* begin = drawn_ + start_[t];
    const int* end = drawn_ + start_[t + 1];
    const int* at = std::lower_bound(begin, end, j);
    return at != end && *at == j ? drawn_count(static_cast<std::int64_t>(at - drawn_)) : 0;
  }

  // Tree t's n counts: a pointer into the counts themselves where they are
  // dense ints, else `scratch` (n ints) filled with them.
  const int* tree_counts(int t, int* scratch) const {
    const std::int64_t base = static_cast<std::int64_t>(t) * n_;
    if (!sparse() && wide_) return wide_ + base;
    if (!sparse()) {
      for (int j = 0; j < n_; ++j) scratch[j] = narrow_[base + j];
      return scratch;
    }
    std::fill(scratch, scratch + n_, 0);
    for (int k = start_[t]; k < start_[t + 1]; ++k) scratch[drawn_[k]] = drawn_count(k);
    return scratch;
  }

  // Reads the counts of one tree at rows that do not decrease, each in
  // constant time (amortised) in either form: cursor(t, from) starts at row
  // `from`, and at(j) gives the count of row j >= the rows read before.
  class Cursor {
   public:
    int at(int j) {
      if (!in_->sparse()) return in_->count(t_, j);
      while (k_ < end_ && in_->drawn_[k_] < j) ++k_;
      return k_ < end_ && in_->drawn_[k_] == j ? in_->drawn_count(k_) : 0;
    }

   private:
    friend class InbagCounts;
    Cursor(const InbagCounts* in, int t, int from) : in_(in), t_(t) {
      if (!in->sparse()) return;
      const int* begin = in->drawn_ + in->start_[t];
      end_ = in->start_[t + 1];
      k_ = static_cast<int>(std::lower_bound(begin, in->drawn_ + end_, from) - in->drawn_);
    }
    const InbagCounts* in_;
    int t_, k_ = 0, end_ = 0;
  };
  Cursor cursor(int t, int from = 0) const { return Cursor(this, t, from); }

  // Dense counts, n x T (one of the two pointers set).
  static InbagCounts dense(int n, int T, const int* wide, const unsigned char* narrow) {
    InbagCounts c;
    c.present_ = true;
    c.n_ = n;
    c.T_ = T;
    c.wide_ = wide;
    c.narrow_ = narrow;
    return c;
  }
  // Sparse counts: T + 1 starts into the drawn rows and their counts (one of
  // the two count pointers set).
  static InbagCounts sparse(int n, int T, const int* start, const int* drawn, const int* wide,
                            const unsigned char* narrow) {
    InbagCounts c = dense(n, T, wide, narrow);
    c.start_ = start;
    c.drawn_ = drawn;
    return c;
  }

 private:
  int drawn_count(std::int64_t k) const { return narrow_ ? narrow_[k] : wide_[k]; }

  bool present_ = false;
  int n_ = 0, T_ = 0;
  const int* wide_ = nullptr;
  const unsigned char* narrow_ = nullptr;
  const int* start_ = nullptr;  // sparse only
  const int* drawn_ = nullptr;  // sparse only
};

// The in-bag counts of a kernel checked for their shape and, as ints, their
// signs: a raw or integer n_train x T matrix, or the sparse form (a list of
// n, start, rows and counts; see InbagCounts), whose rows must increase
// within each tree and whose counts must be positive.
InbagCounts inbag_counts(SEXP inbag_sexp, int n_train, int T);

// Per row of the counts, the trees that did not draw it (count 0), into
// `out` (one int per row).
void out_of_bag_trees(const InbagCounts& counts, int* out);

// The sparse form of an n_train x T integer matrix of in-bag counts (a list
// of n, start, rows and counts, the counts raw when every one fits a byte)
// where it takes less memory than the dense one, else NULL.
SEXP compact_counts(const Rcpp::IntegerMatrix& inbag);

// The same for counts given per tree (a list of T numeric vectors of n
// counts each), read tree by tree without an n x T matrix of ints: the
// sparse form, or else the narrowed matrix itself; NA (an integer) where a
// value is no count.
SEXP compact_tree_counts(SEXP counts);

}  // namespace kelpie

#endif
