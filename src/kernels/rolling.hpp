// Trailing-window statistics with the numerics of pandas 1.5.3 rolling windows.
//
// Every stream kernel works on one contiguous stream of `n` values (the whole column, or one
// group's values in table order) with a fixed window of `w` rows (pandas' FixedWindowIndexer),
// `w >= 0` and any size, and writes one result per row. The minimum number of present values
// is the window length, windows are not centred, and missing values are NaN (callers turn
// +-inf into NaN first, as pandas does before it forms windows). The state updates mirror
// pandas' own add/remove steps, so the results agree to the last bit, not just to a tolerance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kernels/segments.hpp"
#include "kernels/poll.hpp"

namespace orbx {
namespace kernels {

// Memory for values that a pass writes before anything reads them: left uninitialised, so
// that it is first touched, and charged, in that pass.
template <typename T>
std::unique_ptr<T[]> scratch(int64_t n) {
    return std::unique_ptr<T[]>(new T[static_cast<size_t>(n > 0 ? n : 1)]);
}

// A kernel given a Poll (poll.hpp) charges it the rows it reads and stops early when it says so,
// its output then partly written: a grouped call shares one Poll among all its passes and
// groups, so that Ctrl-C stops it at any moment.

// ---- masks applied before windows form -------------------------------------------------

// In place: +-inf -> NaN (pandas' rolling treats infinities as missing before it forms windows).
void inf_to_nan(double *v, int64_t n);
// pandas' pairing of two series for rolling cov/corr: x + 0*y and y + 0*x, then +-inf -> NaN.
// `a_ints`/`b_ints`: that column held integers, whose 0*v is the integer 0 (no sign).
void mask_pair(const double *a, const double *b, int64_t n, double *x, double *y, Poll &poll,
               bool a_ints = false, bool b_ints = false);

// ---- stream kernels -------------------------------------------------------------------

// pandas `roll_sum` (`_libs/window/aggregations.pyx` `add_sum`/`remove_sum`): Kahan sum with
// separate add/remove compensation; a window of equal values gives value * count
// (`num_consecutive_same_value`). An empty window (w == 0) sums to 0.
void roll_sum(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
// `roll_mean` (`add_mean`/`remove_mean`, `calc_mean`): the sum's Kahan steps, the same
// equal-values rule, and the clamp of a one-signed window's mean to 0 on the other sign.
void roll_mean(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
// `roll_var` (`add_var`/`remove_var`, `calc_var`): Kahan-compensated Welford updates, ddof 1;
// `take_sqrt` gives rolling std (`zsqrt`: negative -> 0).
void roll_var(const double *v, int64_t n, int64_t w, bool take_sqrt, double *out, Poll &poll);
// `roll_max`/`roll_min` (`_roll_min_max`'s monotonic deque): among equal extremes the newest
// one's value is reported, which shows in the sign of a zero extreme.
void roll_max(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
void roll_min(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
// `roll_rank` (method "average", ascending): the rank of the newest value in its window. Its
// work grows with rows x window, or rows x log(rows) for long windows: it stops early when
// `poll` says so.
void roll_rank(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
// The per-window functions pandas runs through `roll_apply`: per complete window np.prod
// (oldest first), np.argmax/np.argmin (the first position of the extreme) and the window's
// (x * weights).sum(), in NumPy's order of additions (pairwise_sum.hpp) with a NaN product (a
// NaN weight, an infinite one times 0) as 0, as pandas' sum skips it. The work of product and
// weighted sum grows with rows x window: they stop early when `poll` says so.
void roll_prod(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
void roll_argmax(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
void roll_argmin(const double *v, int64_t n, int64_t w, double *out, Poll &poll);
void roll_weighted_sum(const double *v, int64_t n, int64_t w, const double *weights, double *out,
                       Poll &poll);
// Sample covariance / Pearson correlation of two streams, formed from rolling means and
// variances the way pandas forms them. x and y must already be masked (NaN where either is).
void roll_cov(const double *x, const double *y, int64_t n, int64_t w, double *out, Poll &poll);
void roll_corr(const double *x, const double *y, int64_t n, int64_t w, double *out, Poll &poll);

// ---- groups ----------------------------------------------------------------------------

using StreamKernel = std::function<void(const double *, int64_t, double *)>;
using PairKernel = std::function<void(const double *, const double *, int64_t, double *)>;

// Runs `k` over each group's stream and writes results back by position; rows without a
// group get NaN. The gathers and scatters are charged to `poll`, which `k` shares; once it
// has said stop, no further group is gathered, computed or written back.
void by_group(const Segments &seg, const double *v, int64_t n, const StreamKernel &k,
              double *out, Poll &poll);
void by_group(const Segments &seg, const double *x, const double *y, int64_t n,
              const PairKernel &k, double *out, Poll &poll);

// The same statistics straight from the codes, in table order with one small state per group
// (no reordering of the table). Returns false, doing nothing, when window_strategy.hpp chooses
// segments for these groups and window; by_group serves then. Time and memory are bounded by the rows and groups, whatever the window.
enum class GroupedStat { Sum, Mean, Std, Max, Min };
bool grouped_stat(GroupedStat stat, const int64_t *codes, int64_t ngroups, const double *v, int64_t n,
                  int64_t w, double *out, Poll &poll);

}  // namespace kernels
}  // namespace orbx
