// Per-group statistics over factorised keys (factorize.hpp), as pandas' groupby cython kernels
// (pandas/_libs/groupby.pyx) compute them, so results agree to the last bit.
//
// Codes are 0..k-1; rows with code -1 belong to no group.
#pragma once

#include <cstdint>

namespace orbx {
namespace kernels {

// Rows per group.
void group_count(const int64_t *codes, int64_t n, int64_t k, int64_t *out);
// group_min / group_max: NaN skipped; a group without values gets NaN.
void group_min_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
void group_max_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// group_mean: Kahan-compensated sum divided by the count of values.
void group_mean_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// group_var: Welford's update, divisor count - 1; fewer than two values give NaN.
void group_var_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// group_median_float64: the middle value, or the halved sum of the two middle values.
void group_median_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// Distinct identifier codes (>= 0) per group (SeriesGroupBy.nunique); kid bounds the
// identifier codes.
void group_nunique(const int64_t *g, const int64_t *id, int64_t n, int64_t k, int64_t kid, int64_t *out);

// Per row, how many rows hold its value, for integers of a dense range (counted by value,
// no codes needed). False, with nothing written, when the range is not dense.
bool rows_sharing_i64(const int64_t *x, int64_t n, double *out);

// Back onto the rows: out[i] = vals[codes[i]], or `missing` where codes[i] < 0.
void gather_f64(const double *vals, const int64_t *codes, int64_t n, double missing, double *out);

}  // namespace kernels
}  // namespace orbx
