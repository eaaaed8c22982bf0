#include "kernels/lags.hpp"

#include <limits>
#include <vector>

#include "kernels/window_strategy.hpp"

namespace orbx {
namespace kernels {

namespace {

// periods limited to [-n, n]: beyond, every row has nothing to take either way, and the
// row arithmetic (i - periods, -periods) stays inside int64.
int64_t clamp_periods(int64_t periods, int64_t n) {
    if (periods > n) return n;
    if (periods < -n) return -n;
    return periods;
}

}  // namespace

void shift_indexer(int64_t n, int64_t periods, int64_t *src) {
    const int64_t p = clamp_periods(periods, n);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t j = i - p;
        src[i] = (j >= 0 && j < n) ? j : -1;
    }
}

void shift_indexer(const Segments &seg, int64_t n, int64_t periods, int64_t *src) {
    const int64_t p = clamp_periods(periods, n);
    for (int64_t i = 0; i < n; ++i) src[i] = -1;
    for (int64_t g = 0; g < seg.count(); ++g) {
        const int64_t len = seg.length(g);
        const int64_t *r = seg.rows.data() + seg.offsets[g];
        for (int64_t j = 0; j < len; ++j) {
            const int64_t from = j - p;
            if (from >= 0 && from < len) src[r[j]] = r[from];
        }
    }
}

bool grouped_shift_indexer(const int64_t *codes, int64_t ngroups, int64_t n, int64_t periods, int64_t *src) {
    const int64_t p = clamp_periods(periods, n);
    const int64_t q = p < 0 ? -p : p;
    if (grouped_layout(ngroups, q, n) != GroupedLayout::Rings) return false;
    std::vector<int64_t> seen(static_cast<size_t>(ngroups), 0), at(static_cast<size_t>(ngroups), 0);
    std::vector<int64_t> ring(static_cast<size_t>(ngroups * (q > 0 ? q : 1)));
    // A lag looks back in table order, a lead looks forward: the same walk from the other end.
    for (int64_t t = 0; t < n; ++t) {
        const int64_t i = p >= 0 ? t : n - 1 - t;
        const int64_t g = codes[i];
        if (g < 0) {
            src[i] = -1;
            continue;
        }
        if (q == 0) {
            src[i] = i;
            continue;
        }
        const int64_t k = seen[g]++;
        int64_t &slot = ring[g * q + at[g]];  // slot k % q: the row q steps back
        src[i] = k >= q ? slot : -1;
        slot = i;
        at[g] = at[g] + 1 == q ? 0 : at[g] + 1;
    }
    return true;
}

void take_lag(const double *v, const int64_t *src, int64_t n, bool diff, double *out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t i = 0; i < n; ++i) {
        const double lag = src[i] < 0 ? nan : v[src[i]];
        out[i] = diff ? v[i] - lag : lag;
    }
}

}  // namespace kernels
}  // namespace orbx
