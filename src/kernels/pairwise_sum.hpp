// NumPy's summation of a contiguous float64 array (np.add.reduce, np.sum), reproduced in its
// order of additions so that sums, means and weighted sums equal NumPy's bit for bit.
#pragma once

#include <cstdint>

namespace orbx {
namespace kernels {

// NumPy's default ufunc buffer: a reduction over a longer array adds the pairwise sum of each
// buffer of this many values to a running total (numpy/core/src/umath/reduction.c).
constexpr int64_t kReduceBuffer = 8192;

// NumPy's `pairwise_sum` (numpy/core/src/umath/loops_utils.h.src): below 8 values a plain
// loop; up to PW_BLOCKSIZE (128) values eight accumulators combined pairwise; longer spans
// split in halves at a multiple of 8. `get(i)` yields the i-th value, so callers can sum a
// transform (NaN read as 0, squared deviations) without a temporary array.
template <typename Get>
double pairwise_block(const Get &get, int64_t lo, int64_t n) {
    if (n < 8) {
        double res = 0.;
        for (int64_t i = 0; i < n; ++i) res += get(lo + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int64_t j = 0; j < 8; ++j) r[j] = get(lo + j);
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int64_t j = 0; j < 8; ++j) r[j] += get(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += get(lo + i);
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_block(get, lo, n2) + pairwise_block(get, lo + n2, n - n2);
}

// np.add.reduce of n values `get(0..n-1)` with initial 0.0: one pairwise sum per buffer.
template <typename Get>
double reduce_sum(const Get &get, int64_t n) {
    double acc = 0.0;
    for (int64_t lo = 0; lo < n; lo += kReduceBuffer) {
        const int64_t len = n - lo < kReduceBuffer ? n - lo : kReduceBuffer;
        acc += pairwise_block(get, lo, len);
    }
    return acc;
}

// np.sum of a float64 array, and np.sum(int64_array, dtype=float64) (each value cast first).
double pairwise_sum(const double *a, int64_t n);
double pairwise_sum(const int64_t *a, int64_t n);

}  // namespace kernels
}  // namespace orbx
