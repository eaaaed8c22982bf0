// Trailing-window statistics with the numerics of pandas 1.5.3 rolling windows.
//
// Every stream kernel works on one contiguous stream of `n` values (the whole column, or one
// group's values in table order) with a fixed window of `w` rows, `w >= 0`, and writes one
// result per row. The minimum number of present values is the window length, windows are not
// centred, and missing values are NaN (callers turn +-inf into NaN first, as pandas does
// before it forms windows). The state updates mirror pandas' own add/remove steps, so the
// results agree to the last bit, not just to a tolerance.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace orbx {
namespace kernels {

// ---- stream kernels -------------------------------------------------------------------

// Kahan sum with separate add/remove compensation; a window of equal values gives
// value * count. An empty window (w == 0) sums to 0.
void roll_sum(const double *v, int64_t n, int64_t w, double *out);
// Kahan mean with the same equal-values rule and the sign clamps for one-signed windows.
void roll_mean(const double *v, int64_t n, int64_t w, double *out);
// Welford variance (ddof 1); `take_sqrt` gives the standard deviation (negative -> 0).
void roll_var(const double *v, int64_t n, int64_t w, bool take_sqrt, double *out);
// Window extremes; among equal extremes the newest one's value is reported.
void roll_max(const double *v, int64_t n, int64_t w, double *out);
void roll_min(const double *v, int64_t n, int64_t w, double *out);
// Ascending rank of the newest value, ties averaged.
void roll_rank(const double *v, int64_t n, int64_t w, double *out);
// Per complete window: the product (oldest first), the first position of the extreme, and
// sum(x[k] * weights[k]) summed as NumPy sums a contiguous array.
void roll_prod(const double *v, int64_t n, int64_t w, double *out);
void roll_argmax(const double *v, int64_t n, int64_t w, double *out);
void roll_argmin(const double *v, int64_t n, int64_t w, double *out);
void roll_weighted_sum(const double *v, int64_t n, int64_t w, const double *weights,
                       double *out);
// Sample covariance / Pearson correlation of two streams, formed from rolling means and
// variances the way pandas forms them. x and y must already be masked (NaN where either is).
void roll_cov(const double *x, const double *y, int64_t n, int64_t w, double *out);
void roll_corr(const double *x, const double *y, int64_t n, int64_t w, double *out);

// NumPy's pairwise summation of a contiguous array (np.add.reduce, initial 0).
double numpy_sum(const double *a, int64_t n);

// ---- groups ----------------------------------------------------------------------------

// Dense codes 0..G-1 in order of first appearance; NaN keys get -1. Returns G.
int64_t factorize_i64(const int64_t *keys, int64_t n, int64_t *codes);
int64_t factorize_f64(const double *keys, int64_t n, int64_t *codes);

// Rows of every group, contiguous per group and in table order within it.
struct Segments {
    std::vector<int64_t> rows;     // row positions, group after group
    std::vector<int64_t> offsets;  // group g holds rows[offsets[g] .. offsets[g+1])
};
Segments segments(const int64_t *codes, int64_t n, int64_t ngroups);

using StreamKernel = std::function<void(const double *, int64_t, double *)>;
using PairKernel = std::function<void(const double *, const double *, int64_t, double *)>;

// Runs `k` over each group's stream and writes results back by position; rows without a
// group get NaN.
void by_group(const Segments &seg, const double *v, int64_t n, const StreamKernel &k,
              double *out);
void by_group(const Segments &seg, const double *x, const double *y, int64_t n,
              const PairKernel &k, double *out);

// The same statistics and lags straight from the codes, in table order with one small state
// per group (no reordering of the table). They return false, doing nothing, when the
// per-group buffers of w entries would be large next to the column; by_group serves then.
enum class GroupedStat { Sum, Mean, Std, Max, Min };
bool grouped_stat(GroupedStat stat, const int64_t *codes, int64_t ngroups, const double *v, int64_t n,
                  int64_t w, double *out);
bool grouped_shift_indexer(const int64_t *codes, int64_t ngroups, int64_t n, int64_t periods, int64_t *src);

// ---- lags ------------------------------------------------------------------------------

// src[i]: the row `periods` rows earlier (later when negative) in the same stream, or -1.
// Without segments the whole table is one stream.
void shift_indexer(int64_t n, int64_t periods, int64_t *src);
void shift_indexer(const Segments &seg, int64_t n, int64_t periods, int64_t *src);
// out[i] = v[src[i]] (NaN for -1); `diff` gives v[i] - v[src[i]] instead.
void take_lag(const double *v, const int64_t *src, int64_t n, bool diff, double *out);

// ---- elementwise helpers ---------------------------------------------------------------

// +-inf -> NaN, in place.
void inf_to_nan(double *v, int64_t n);
// pandas' pairing of two series: x + 0*y and y + 0*x, then +-inf -> NaN.
void mask_pair(const double *a, const double *b, int64_t n, double *x, double *y);

}  // namespace kernels
}  // namespace orbx
