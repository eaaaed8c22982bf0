/*
 * Reduces a column to one number per group, or spreads such numbers back over the rows. The
 * reductions share one shape: a pass over the rows folds each usable value into scratch arrays
 * indexed by group code, then a pass over the groups turns that state into results in the caller's
 * k slots. Median and distinct count need a group's values side by side, so they first pack them
 * with counting_sort and walk the slices between successive offsets. Codes are used as indices
 * without a bounds check, so every non-negative code must be below k.
 */
#include "kernels/group_stats.hpp"

#include "kernels/density.hpp"
#include "kernels/segments.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace orbx {
namespace kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// pandas `kth_smallest_c` (`_libs/algos.pyx`, Wirth's selection): the k-th smallest of
// a[0..n), reordering a. Which of two equal values lands at k, and so the sign of a zero
// median, follows from this exact sequence of swaps.
double kth_smallest(double *a, int64_t k, int64_t n) {
    // The k-th smallest stays within [left, m], which shrinks until it holds one element. The
    // input must hold no NaN, since comparisons with NaN are false and would break the partition.
    int64_t left = 0, m = n - 1;
    while (left < m) {
        // The pivot is copied because the swaps below can move a[k].
        const double x = a[k];
        int64_t i = left, j = m;
        while (true) {
            while (a[i] < x) ++i;
            while (x < a[j]) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
            if (i > j) break;
        }
        // Values up to j are now <= x and those from i on are >= x, so only the side holding k is
        // kept. If k lies strictly between j and i, both updates apply and the loop ends.
        if (j < k) left = i;
        if (k < i) m = j;
    }
    return a[k];
}

// pandas `median_linear` (`_libs/groupby.pyx`) over a group's present values in table order.
double median_of(double *v, int64_t m) {
    if (m == 0) return kNaN;
    if (m % 2) return kth_smallest(v, m / 2, m);
    // For {4, 1, 3, 2} the ranks 2 and 1 give 3 and 2, hence 2.5.
    return (kth_smallest(v, m / 2, m) + kth_smallest(v, m / 2 - 1, m)) / 2;
}

// Float extremes: NaN never compares better, and a group that saw no value is NaN.
template <typename Better>
void group_extreme_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double start,
                       Better better, double *out) {
    // Counts tell an empty group from one whose true extreme equals the infinite start value.
    std::vector<int64_t> nobs(static_cast<size_t>(k), 0);
    std::fill(out, out + k, start);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        const double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        if (better(v, out[c])) out[c] = v;
    }
    for (int64_t c = 0; c < k; ++c)
        if (!nobs[c]) out[c] = kNaN;
}

}  // namespace

void group_count(const int64_t *codes, int64_t n, int64_t k, int64_t *out) {
    std::fill(out, out + k, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) ++out[codes[i]];
}

void group_min_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    group_extreme_f64(x, codes, n, k, std::numeric_limits<double>::infinity(),
                      [](double a, double b) { return a < b; }, out);
}

void group_max_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    group_extreme_f64(x, codes, n, k, -std::numeric_limits<double>::infinity(),
                      [](double a, double b) { return a > b; }, out);
}

void group_mean_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    std::vector<double> sum(static_cast<size_t>(k), 0.0), comp(static_cast<size_t>(k), 0.0);
    std::vector<int64_t> nobs(static_cast<size_t>(k), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        const double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        // comp holds what rounding added in excess, negative when digits were lost. With sum 1e16,
        // adding 1 leaves sum unchanged and comp at -1; the next 1 becomes y = 2 and sum reaches
        // 1e16 + 2. Simplifying this algebraically would cancel the correction.
        const double y = v - comp[c];
        const double t = sum[c] + y;
        comp[c] = t - sum[c] - y;
        sum[c] = t;
    }
    for (int64_t c = 0; c < k; ++c) out[c] = nobs[c] ? sum[c] / static_cast<double>(nobs[c]) : kNaN;
}

void group_var_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    std::vector<double> mean(static_cast<size_t>(k), 0.0);
    std::vector<int64_t> nobs(static_cast<size_t>(k), 0);
    std::fill(out, out + k, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        const double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        const double old = mean[c];
        mean[c] += (v - old) / static_cast<double>(nobs[c]);
        // One factor uses the new mean and the other the old, so the update must follow the
        // mean's. Values 1 and 3 give (3 - 2) * (3 - 1) = 2, and 2 / 1 = 2.
        out[c] += (v - mean[c]) * (v - old);
    }
    for (int64_t c = 0; c < k; ++c) out[c] = nobs[c] <= 1 ? kNaN : out[c] / static_cast<double>(nobs[c] - 1);
}

void group_median_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    // Each group's present values in table order, as pandas' groupsort_indexer lays them out.
    std::vector<double> vals;
    const std::vector<int64_t> at =
        counting_sort(codes, n, k, [x](int64_t i) { return x[i] == x[i]; }, [x](int64_t i) { return x[i]; }, vals);
    // The selection reorders vals, a packed copy, so the caller's x is untouched.
    for (int64_t c = 0; c < k; ++c) out[c] = median_of(vals.data() + at[c], at[c + 1] - at[c]);
}

void group_nunique(const int64_t *g, const int64_t *id, int64_t n, int64_t k, int64_t kid, int64_t *out) {
    // Each identifier stamped once per group, the group's rows taken together.
    std::vector<int64_t> ids;
    const std::vector<int64_t> at =
        counting_sort(g, n, k, [id](int64_t i) { return id[i] >= 0; }, [id](int64_t i) { return id[i]; }, ids);
    // Starting at -1 matches no group, and stamping with the group number spares a reset between
    // groups. Identifiers {2, 2, 5} count as 2.
    std::vector<int64_t> stamp(static_cast<size_t>(kid), -1);
    for (int64_t c = 0; c < k; ++c) {
        int64_t distinct = 0;
        for (int64_t j = at[c]; j < at[c + 1]; ++j) {
            const int64_t v = ids[j];
            if (stamp[v] != c) {
                stamp[v] = c;
                ++distinct;
            }
        }
        out[c] = distinct;
    }
}

bool rows_sharing_i64(const int64_t *x, int64_t n, double *out) {
    // Returns before x[0] is read.
    if (n == 0) return true;
    int64_t lo = x[0], hi = x[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    // Unsigned subtraction gives the right distance even where hi - lo would overflow int64. The
    // density test must precede the allocation, whose size is span + 1.
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (!dense_span(span, n)) return false;
    std::vector<int64_t> count(span + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++count[static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(lo)];
    // For x = {5, 7, 5}, lo is 5, count is {2, 0, 1} and out is {2, 1, 2}.
    for (int64_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(count[static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(lo)]);
    return true;
}

void gather_f64(const double *vals, const int64_t *codes, int64_t n, double missing, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = codes[i] >= 0 ? vals[codes[i]] : missing;
}

}  // namespace kernels
}  // namespace orbx
