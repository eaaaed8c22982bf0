/*
 * Groups rows by integer codes and computes statistics per group, along with a median fill for
 * strided float columns. The factorising functions produce codes from 0 up, with -1 for a missing
 * key; the group functions take such codes with the group count k, skip negative ones and write k
 * results into the caller's array. gather_f64 then spreads per-group results back over the rows.
 * The column functions at the end need no codes: fill_with_medians checks a column for NaN, finds
 * its median by selection and writes that into the gaps, on several threads when there are enough
 * columns.
 */
#include "kernels/group.hpp"

#include "kernels/code_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

namespace kernels::group {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Median of a scratch buffer (reordered).
double median_of(double *v, int64_t m) {
    if (m == 0) return kNaN;
    int64_t h = m / 2;
    std::nth_element(v, v + h, v + m);
    double hi = v[h];
    if (m % 2) return hi;
    // nth_element leaves nothing larger than v[h] before it, so the lower middle value is the
    // largest of that front part. For 4, 1, 3, 2 h is 2, hi is 3, lo is 2 and the median 2.5.
    double lo = *std::max_element(v, v + h);
    return (hi + lo) / 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Factorisation

int64_t factorize_pairs(const int64_t *a, const int64_t *b, int64_t kb, int64_t n, int64_t *codes,
                        std::vector<int64_t> &first) {
    first.clear();
    int64_t ka = 0;
    for (int64_t i = 0; i < n; ++i) ka = std::max(ka, a[i] + 1);
    // Dividing the limit by kb avoids forming ka * kb before it is known to be small. With n = 10
    // and kb = 100 the limit is 65536 / 100 = 655, so up to 655 codes of a use the direct table.
    if (kb > 0 && ka <= std::max<int64_t>(4 * n, 1 << 16) / kb) {
        // Few possible combinations: looked up directly.
        std::vector<int64_t> slot(ka * kb, -1);
        for (int64_t i = 0; i < n; ++i) {
            if (a[i] < 0 || b[i] < 0) {
                codes[i] = -1;
                continue;
            }
            // The pair works as a row and column of a table kb wide, which needs b[i] below kb.
            // With kb = 3 the pair (2, 1) lands in slot 7.
            int64_t &c = slot[a[i] * kb + b[i]];
            if (c < 0) {
                c = static_cast<int64_t>(first.size());
                first.push_back(i);
            }
            codes[i] = c;
        }
        return static_cast<int64_t>(first.size());
    }
    orbx::kernels::CodeTable table(std::min<int64_t>(n, 1 << 16));
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] < 0 || b[i] < 0) {
            codes[i] = -1;
            continue;
        }
        int64_t c = table.code(static_cast<uint64_t>(a[i] * kb + b[i]));
        // A code equal to first.size() has just been handed out, so row i is the first of its
        // combination. This keeps first indexed by code.
        if (c == static_cast<int64_t>(first.size())) first.push_back(i);
        codes[i] = c;
    }
    return static_cast<int64_t>(first.size());
}

void first_rows(const int64_t *codes, int64_t n, int64_t k, std::vector<int64_t> &first) {
    first.assign(k, -1);
    int64_t found = 0;
    // The found counter ends the scan early once every code has its row; codes that don't occur
    // keep -1.
    for (int64_t i = 0; i < n && found < k; ++i) {
        int64_t c = codes[i];
        if (c >= 0 && first[c] < 0) {
            first[c] = i;
            ++found;
        }
    }
}

int64_t first_missing(const int64_t *codes, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] < 0) return i;
    return -1;
}

std::vector<int64_t> sort_keys_f64(const double *x, const std::vector<int64_t> &first) {
    std::vector<int64_t> perm(first.size());
    std::iota(perm.begin(), perm.end(), 0);
    // Compares codes through their first rows, so first must hold valid rows with non-NaN keys.
    std::sort(perm.begin(), perm.end(), [&](int64_t p, int64_t q) { return x[first[p]] < x[first[q]]; });
    return perm;
}

std::vector<int64_t> sort_keys_i64(const int64_t *x, const std::vector<int64_t> &first) {
    std::vector<int64_t> perm(first.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::sort(perm.begin(), perm.end(), [&](int64_t p, int64_t q) { return x[first[p]] < x[first[q]]; });
    return perm;
}

std::vector<int64_t> argsort_i64(const int64_t *v, int64_t k) {
    std::vector<int64_t> perm(k);
    std::iota(perm.begin(), perm.end(), 0);
    std::sort(perm.begin(), perm.end(), [&](int64_t p, int64_t q) { return v[p] < v[q]; });
    return perm;
}

// ---------------------------------------------------------------------------
// Per-group statistics

void group_count(const int64_t *codes, int64_t n, int64_t k, int64_t *out) {
    std::fill(out, out + k, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) ++out[codes[i]];
}

void group_min_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    // Counts present values, because an infinite result alone can't tell an empty group from one
    // holding only infinities.
    std::vector<int64_t> nobs(k, 0);
    std::fill(out, out + k, std::numeric_limits<double>::infinity());
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        if (v < out[c]) out[c] = v;
    }
    for (int64_t c = 0; c < k; ++c)
        if (!nobs[c]) out[c] = kNaN;
}

void group_max_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    std::vector<int64_t> nobs(k, 0);
    std::fill(out, out + k, -std::numeric_limits<double>::infinity());
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        if (v > out[c]) out[c] = v;
    }
    for (int64_t c = 0; c < k; ++c)
        if (!nobs[c]) out[c] = kNaN;
}

void group_min_i64(const int64_t *x, const int64_t *codes, int64_t n, int64_t k, int64_t *out) {
    // The starting value doubles as the result for a code without rows, which therefore reads as
    // the int64 maximum; int64 has no NaN to put there.
    std::fill(out, out + k, std::numeric_limits<int64_t>::max());
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] < out[codes[i]]) out[codes[i]] = x[i];
}

void group_max_i64(const int64_t *x, const int64_t *codes, int64_t n, int64_t k, int64_t *out) {
    // As with the minimum, a code without rows keeps the starting value, here the int64 minimum.
    std::fill(out, out + k, std::numeric_limits<int64_t>::min());
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] > out[codes[i]]) out[codes[i]] = x[i];
}

void group_mean_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    std::vector<double> sum(k, 0.0), comp(k, 0.0);
    std::vector<int64_t> nobs(k, 0);
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        // Compensated summation: comp holds what rounding added to the last sum, and is taken off
        // the next value. With a sum of 1e16, adding 1 leaves 1e16 and comp = -1; the next 1
        // becomes y = 2 and the sum reaches 1e16 + 2.
        double y = v - comp[c];
        double t = sum[c] + y;
        // The order of these subtractions matters: reassociated algebraically they cancel to zero
        // and the correction is lost.
        comp[c] = t - sum[c] - y;
        sum[c] = t;
    }
    for (int64_t c = 0; c < k; ++c) out[c] = nobs[c] ? sum[c] / static_cast<double>(nobs[c]) : kNaN;
}

void group_var_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    std::vector<double> mean(k, 0.0);
    std::vector<int64_t> nobs(k, 0);
    // out first collects the squared deviations and becomes the variance only in the last loop.
    std::fill(out, out + k, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        double old = mean[c];
        mean[c] += (v - old) / static_cast<double>(nobs[c]);
        // Uses the distance to both the new and the old mean, so old must be saved before the
        // update. Values 2, 4, 6 add 0, 2 and 6, and 8 / 2 gives the variance 4.
        out[c] += (v - mean[c]) * (v - old);
    }
    // Divides by the count less one; a group with fewer than two present values gets NaN.
    for (int64_t c = 0; c < k; ++c) out[c] = nobs[c] <= 1 ? kNaN : out[c] / static_cast<double>(nobs[c] - 1);
}

void group_median_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    // Counting sort of the non-missing values into contiguous group segments.
    std::vector<int64_t> start(k + 1, 0);
    // Counts go one place to the right so that the running sum turns them into segment starts.
    // Codes 1, 0, 1 with present values give 0, 1, 2 and then 0, 1, 3: group 0 owns place 0, group
    // 1 places 1 and 2.
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] == x[i]) ++start[codes[i] + 1];
    for (int64_t c = 0; c < k; ++c) start[c + 1] += start[c];
    std::vector<double> seg(start[k]);
    // The write positions are a copy because start is still needed to delimit the segments. The
    // filling loop must apply the same test as the counting loop, or values would spill into a
    // neighbouring segment.
    std::vector<int64_t> pos(start.begin(), start.end() - 1);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] == x[i]) seg[pos[codes[i]]++] = x[i];
    // median_of reorders only the group's own segment of the scratch copy, so x stays as it was;
    // an empty segment gives NaN.
    for (int64_t c = 0; c < k; ++c) out[c] = median_of(seg.data() + start[c], start[c + 1] - start[c]);
}

void group_nunique(const int64_t *g, const int64_t *id, int64_t n, int64_t k, int64_t kid, int64_t *out) {
    // Rows grouped by group code, then each identifier stamped once per group.
    std::vector<int64_t> start(k + 1, 0);
    for (int64_t i = 0; i < n; ++i)
        if (g[i] >= 0 && id[i] >= 0) ++start[g[i] + 1];
    for (int64_t c = 0; c < k; ++c) start[c + 1] += start[c];
    std::vector<int64_t> ids(start[k]);
    std::vector<int64_t> pos(start.begin(), start.end() - 1);
    for (int64_t i = 0; i < n; ++i)
        if (g[i] >= 0 && id[i] >= 0) ids[pos[g[i]]++] = id[i];
    // stamp[v] is the last group that counted identifier v. Comparing it with c spares clearing
    // the array between groups, and -1 matches no group. Identifiers must be below kid.
    std::vector<int64_t> stamp(kid, -1);
    for (int64_t c = 0; c < k; ++c) {
        int64_t distinct = 0;
        for (int64_t j = start[c]; j < start[c + 1]; ++j) {
            if (stamp[ids[j]] != c) {
                stamp[ids[j]] = c;
                ++distinct;
            }
        }
        out[c] = distinct;
    }
}

// Writes for each row how many rows hold its value: 5, 9, 5 gives 2, 1, 2. A false return means
// the value range is too wide for a direct table and out has not been written, so the caller must
// get the counts another way.
bool rows_sharing_i64(const int64_t *x, int64_t n, double *out) {
    if (n == 0) return true;
    int64_t lo = x[0], hi = x[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    // Unsigned subtraction keeps the difference right even when hi - lo exceeds the int64 range.
    uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span >= static_cast<uint64_t>(std::max<int64_t>(4 * n, 1 << 16))) return false;
    std::vector<int64_t> count(span + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++count[static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(lo)];
    for (int64_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(count[static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(lo)]);
    return true;
}

// ---------------------------------------------------------------------------
// Row mapping and column statistics

void gather_f64(const double *vals, const int64_t *codes, int64_t n, double missing, double *out) {
    // Codes must be valid indexes into vals; rows with a negative code get the given missing
    // value.
    for (int64_t i = 0; i < n; ++i) out[i] = codes[i] >= 0 ? vals[codes[i]] : missing;
}

bool any_nan(const double *x, int64_t n, int64_t stride) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) return true;
    return false;
}

namespace {

// Order-preserving unsigned key of a (non-NaN) double.
inline uint64_t order_key(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    // Negative values have all bits flipped, so a larger magnitude gives a smaller key; the others
    // get the top bit set and land above them. The top 16 bits are 0x400F for -1.0 and 0xBFF0 for
    // 1.0.
    return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

}  // namespace

double nanmedian(const double *x, int64_t n, int64_t stride) {
    // Selection by a histogram of the keys' top 16 bits: one counting pass, then only the
    // values of the one or two buckets that hold the middle ranks are gathered and
    // partially sorted.
    std::vector<int64_t> hist(1 << 16, 0);
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (v != v) continue;
        ++hist[order_key(v) >> 48];
        ++m;
    }
    if (m == 0) return kNaN;
    // The two middle ranks coincide for an odd count: m = 5 gives 2 and 2, m = 4 gives 2 and 1.
    const int64_t hi_rank = m / 2, lo_rank = m % 2 ? hi_rank : hi_rank - 1;
    int64_t lo_bucket = -1, hi_bucket = -1, lo_base = 0, hi_base = 0, seen = 0;
    for (int64_t b = 0; b < (1 << 16) && hi_bucket < 0; ++b) {
        // seen counts the values in earlier buckets, so the first bucket to push it past a rank
        // holds that rank. With three values in each of two buckets the ranks are 2 and 3: the
        // first satisfies 3 > 2, the second 6 > 3.
        if (lo_bucket < 0 && seen + hist[b] > lo_rank) {
            lo_bucket = b;
            lo_base = seen;
        }
        if (seen + hist[b] > hi_rank) {
            hi_bucket = b;
            hi_base = seen;
        }
        seen += hist[b];
    }
    std::vector<double> v;
    v.reserve(hist[lo_bucket] + (hi_bucket != lo_bucket ? hist[hi_bucket] : 0));
    for (int64_t i = 0; i < n; ++i) {
        double e = x[i * stride];
        if (e != e) continue;
        int64_t b = static_cast<int64_t>(order_key(e) >> 48);
        // Buckets between these two are empty, as the middle ranks are adjacent. Subtracting
        // lo_base therefore converts both ranks to places among the gathered values.
        if (b == lo_bucket || b == hi_bucket) v.push_back(e);
    }
    // Ranks within the gathered values (the lower bucket's values come first in order).
    const int64_t hi_local = hi_rank - lo_base, lo_local = lo_rank - lo_base;
    (void)hi_base;
    std::nth_element(v.begin(), v.begin() + hi_local, v.end());
    double hi = v[hi_local];
    if (lo_local == hi_local) return hi;
    double lo = *std::max_element(v.begin(), v.begin() + hi_local);
    return (hi + lo) / 2;
}

void fill_nan(double *x, int64_t n, int64_t stride, double v) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) x[i * stride] = v;
}

void fill_with_medians(const std::vector<Column> &cols) {
    // Each worker takes every step-th column beginning at its own number: with four threads and
    // ten columns, worker 1 handles 1, 5 and 9. No locking is needed as long as the columns don't
    // overlap in memory.
    auto work = [&](size_t from, size_t step) {
        for (size_t j = from; j < cols.size(); j += step) {
            const Column &c = cols[j];
            if (!any_nan(c.data, c.n, c.stride)) continue;
            double med = nanmedian(c.data, c.n, c.stride);
            // A column without any present value has a NaN median and is left unchanged.
            if (!std::isnan(med)) fill_nan(c.data, c.n, c.stride, med);
        }
    };
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of one. An
    // empty list gives zero threads and takes the serial path, which does nothing.
    size_t threads = std::min<size_t>({cols.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
    if (threads <= 1) {
        work(0, 1);
        return;
    }
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
    work(0, threads);
    // The workers use the lambda's references to cols, so they must finish before this function
    // returns.
    for (auto &th : pool) th.join();
}

}  // namespace kernels::group
