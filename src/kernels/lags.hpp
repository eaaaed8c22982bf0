// Lags and leads (Series.shift, Series.diff and their groupby forms) as row indexers: the
// row each output takes its value from.
//
// `periods` is the user's window: any int64, INT64_MIN included. A shift by more rows than
// the stream holds is the same as a shift by the stream's length (nothing to take).
#pragma once

#include <cstdint>

#include "kernels/segments.hpp"

namespace orbx {
namespace kernels {

// src[i]: the row `periods` rows earlier (later when negative) in the table, or -1.
void shift_indexer(int64_t n, int64_t periods, int64_t *src);
// The same within each segment (groupby(...).shift); rows outside every segment get -1.
void shift_indexer(const Segments &seg, int64_t n, int64_t periods, int64_t *src);
// The same straight from the codes, in table order with a ring of |periods| rows per group.
// Returns false, doing nothing, when window_strategy.hpp chooses segments; the segment form
// serves then.
bool grouped_shift_indexer(const int64_t *codes, int64_t ngroups, int64_t n, int64_t periods, int64_t *src);

// out[i] = v[src[i]] (NaN for -1); `diff` gives v[i] - v[src[i]] instead.
void take_lag(const double *v, const int64_t *src, int64_t n, bool diff, double *out);

}  // namespace kernels
}  // namespace orbx
