#include "kernels/column_stats.hpp"

#include "kernels/pairwise_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace orbx {
namespace kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double nan_as_zero(double v) { return std::isnan(v) ? 0.0 : v; }

MeanStd finish(double sum, double count, double sq_sum) {
    MeanStd r;
    r.mean = count > 0 ? sum / count : kNaN;
    r.std = count <= 1 ? kNaN : std::sqrt(sq_sum / (count - 1));
    return r;
}

int64_t count_nan(const double *x, int64_t n) {
    int64_t missing = 0;
    for (int64_t i = 0; i < n; ++i) missing += std::isnan(x[i]) ? 1 : 0;
    return missing;
}

}  // namespace

MeanStd mean_std(const double *x, int64_t n) {
    // nanmean and nanvar both sum the column with NaN replaced by 0 and divide by the count
    // of present values; nanvar then sums (avg - v)**2 with missing rows as 0.
    const double count = static_cast<double>(n - count_nan(x, n));
    const double sum = reduce_sum([x](int64_t i) { return nan_as_zero(x[i]); }, n);
    if (count <= 1) return finish(sum, count, 0.0);
    const double avg = sum / count;
    const double sq = reduce_sum(
        [x, avg](int64_t i) {
            if (std::isnan(x[i])) return 0.0;
            const double d = avg - x[i];
            return d * d;
        },
        n);
    return finish(sum, count, sq);
}

MeanStd mean_std(const int64_t *x, int64_t n) {
    const double count = static_cast<double>(n);
    const double sum = pairwise_sum(x, n);
    if (n <= 1) return finish(sum, count, 0.0);
    const double avg = sum / count;
    const double sq = reduce_sum(
        [x, avg](int64_t i) {
            const double d = avg - static_cast<double>(x[i]);
            return d * d;
        },
        n);
    return finish(sum, count, sq);
}

double mean(const double *x, int64_t n) {
    const double count = static_cast<double>(n - count_nan(x, n));
    return finish(reduce_sum([x](int64_t i) { return nan_as_zero(x[i]); }, n), count, 0.0).mean;
}

double mean(const int64_t *x, int64_t n) { return finish(pairwise_sum(x, n), static_cast<double>(n), 0.0).mean; }

void standardize(const double *x, int64_t n, MeanStd m, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = (x[i] - m.mean) / m.std;
}

void standardize(const int64_t *x, int64_t n, MeanStd m, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = (static_cast<double>(x[i]) - m.mean) / m.std;
}

namespace {

// Order-preserving unsigned key of a (non-NaN) double.
inline uint64_t order_key(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

}  // namespace

double nanmedian(const double *x, int64_t n, int64_t stride, bool masked) {
    // Selection by a histogram of the keys' top 16 bits: one counting pass, then only the
    // values of the one or two buckets that hold the middle ranks are gathered and
    // partially sorted.
    std::vector<int64_t> hist(1 << 16, 0);
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        if (v != v) continue;
        ++hist[order_key(v) >> 48];
        ++m;
    }
    if (m == 0) return kNaN;
    const int64_t hi_rank = m / 2, lo_rank = m % 2 ? hi_rank : hi_rank - 1;
    int64_t lo_bucket = -1, hi_bucket = -1, lo_base = 0, seen = 0;
    for (int64_t b = 0; b < (1 << 16) && hi_bucket < 0; ++b) {
        if (lo_bucket < 0 && seen + hist[b] > lo_rank) {
            lo_bucket = b;
            lo_base = seen;
        }
        if (seen + hist[b] > hi_rank) hi_bucket = b;
        seen += hist[b];
    }
    std::vector<double> v;
    v.reserve(static_cast<size_t>(hist[lo_bucket] + (hi_bucket != lo_bucket ? hist[hi_bucket] : 0)));
    for (int64_t i = 0; i < n; ++i) {
        const double e = x[i * stride];
        if (e != e) continue;
        const int64_t b = static_cast<int64_t>(order_key(e) >> 48);
        if (b == lo_bucket || b == hi_bucket) v.push_back(e);
    }
    // Ranks within the gathered values (the lower bucket's values come first in order).
    const int64_t hi_local = hi_rank - lo_base, lo_local = lo_rank - lo_base;
    std::nth_element(v.begin(), v.begin() + hi_local, v.end());
    const double hi = v[hi_local];
    const double lo = lo_local == hi_local ? hi : *std::max_element(v.begin(), v.begin() + hi_local);
    // NumPy takes the middle values' mean, whose np.add.reduce starts from +0.0: a median
    // of -0.0 values is +0.0. Along the rows of a frame's block shorter than 600 rows,
    // np.nanmedian goes through np.ma.median, which sums the middle value twice and halves
    // the sum even for an odd count (so a huge middle value overflows to inf there).
    if (lo_local == hi_local && !masked) return 0.0 + hi;
    return (0.0 + lo + hi) / 2;
}

namespace {

bool any_nan(const double *x, int64_t n, int64_t stride) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) return true;
    return false;
}

void fill_nan(double *x, int64_t n, int64_t stride, double v) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) x[i * stride] = v;
}

}  // namespace

void fill_with_medians(const std::vector<Column> &cols) {
    auto work = [&](size_t from, size_t step) {
        for (size_t j = from; j < cols.size(); j += step) {
            const Column &c = cols[j];
            if (!any_nan(c.data, c.n, c.stride)) continue;
            const double med = nanmedian(c.data, c.n, c.stride, c.n < kMaskedMedianRows);
            if (!std::isnan(med)) fill_nan(c.data, c.n, c.stride, med);
        }
    };
    const size_t threads = std::min<size_t>({cols.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
    if (threads <= 1) {
        work(0, 1);
        return;
    }
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
    work(0, threads);
    for (auto &th : pool) th.join();
}

}  // namespace kernels
}  // namespace orbx
