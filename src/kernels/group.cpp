#include "kernels/group.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace kernels::group {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

inline uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Open-addressing table from 64-bit keys to codes in order of first appearance.
class CodeTable {
public:
    explicit CodeTable(int64_t expected) {
        size_t cap = 16;
        while (cap < static_cast<size_t>(expected) * 2) cap <<= 1;
        resize(cap);
    }
    // Code of `key`; a new key gets the next code and `row` as its first row.
    int64_t code(uint64_t key, int64_t row, std::vector<int64_t> &first) {
        size_t i = mix(key) & mask_;
        while (true) {
            int64_t c = slots_[i];
            if (c < 0) break;
            if (keys_[i] == key) return c;
            i = (i + 1) & mask_;
        }
        int64_t c = static_cast<int64_t>(first.size());
        first.push_back(row);
        keys_[i] = key;
        slots_[i] = c;
        if (++used_ * 2 > slots_.size()) grow();
        return c;
    }

private:
    void resize(size_t cap) {
        keys_.assign(cap, 0);
        slots_.assign(cap, -1);
        mask_ = cap - 1;
    }
    void grow() {
        std::vector<uint64_t> keys = std::move(keys_);
        std::vector<int64_t> slots = std::move(slots_);
        resize(slots.size() * 2);
        for (size_t j = 0; j < slots.size(); ++j) {
            if (slots[j] < 0) continue;
            size_t i = mix(keys[j]) & mask_;
            while (slots_[i] >= 0) i = (i + 1) & mask_;
            keys_[i] = keys[j];
            slots_[i] = slots[j];
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<int64_t> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

inline uint64_t bits(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one key
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// NumPy's pairwise summation (add.reduce of a contiguous float64 array).
double pairwise_sum(const double *a, int64_t n) {
    if (n < 8) {
        double res = 0.;
        for (int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        int64_t i;
        for (i = 8; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Median of a scratch buffer (reordered).
double median_of(double *v, int64_t m) {
    if (m == 0) return kNaN;
    int64_t h = m / 2;
    std::nth_element(v, v + h, v + m);
    double hi = v[h];
    if (m % 2) return hi;
    double lo = *std::max_element(v, v + h);
    return (hi + lo) / 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Factorisation

int64_t factorize_f64(const double *x, int64_t n, int64_t *codes, std::vector<int64_t> &first) {
    first.clear();
    CodeTable table(std::min<int64_t>(n, 1 << 16));
    for (int64_t i = 0; i < n; ++i) {
        double v = x[i];
        codes[i] = std::isnan(v) ? -1 : table.code(bits(v), i, first);
    }
    return static_cast<int64_t>(first.size());
}

int64_t factorize_i64(const int64_t *x, int64_t n, int64_t *codes, std::vector<int64_t> &first) {
    first.clear();
    if (n == 0) return 0;
    int64_t lo = x[0], hi = x[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    // A dense range is looked up directly; anything else goes through the hash table.
    uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span < static_cast<uint64_t>(std::max<int64_t>(4 * n, 1 << 16))) {
        std::vector<int64_t> slot(span + 1, -1);
        for (int64_t i = 0; i < n; ++i) {
            int64_t &c = slot[static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(lo)];
            if (c < 0) {
                c = static_cast<int64_t>(first.size());
                first.push_back(i);
            }
            codes[i] = c;
        }
    } else {
        CodeTable table(std::min<int64_t>(n, 1 << 16));
        for (int64_t i = 0; i < n; ++i) codes[i] = table.code(static_cast<uint64_t>(x[i]), i, first);
    }
    return static_cast<int64_t>(first.size());
}

int64_t factorize_pairs(const int64_t *a, const int64_t *b, int64_t kb, int64_t n, int64_t *codes,
                        std::vector<int64_t> &first) {
    first.clear();
    CodeTable table(std::min<int64_t>(n, 1 << 16));
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] < 0 || b[i] < 0) {
            codes[i] = -1;
            continue;
        }
        codes[i] = table.code(static_cast<uint64_t>(a[i] * kb + b[i]), i, first);
    }
    return static_cast<int64_t>(first.size());
}

void first_rows(const int64_t *codes, int64_t n, int64_t k, std::vector<int64_t> &first) {
    first.assign(k, -1);
    int64_t found = 0;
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

void renumber(int64_t *codes, int64_t n, const std::vector<int64_t> &perm, std::vector<int64_t> &first) {
    std::vector<int64_t> rank(perm.size()), sorted_first(perm.size());
    for (size_t r = 0; r < perm.size(); ++r) {
        rank[perm[r]] = static_cast<int64_t>(r);
        sorted_first[r] = first[perm[r]];
    }
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) codes[i] = rank[codes[i]];
    first.swap(sorted_first);
}

// ---------------------------------------------------------------------------
// Per-group statistics

void group_count(const int64_t *codes, int64_t n, int64_t k, int64_t *out) {
    std::fill(out, out + k, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) ++out[codes[i]];
}

void group_min_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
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
    std::fill(out, out + k, std::numeric_limits<int64_t>::max());
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] < out[codes[i]]) out[codes[i]] = x[i];
}

void group_max_i64(const int64_t *x, const int64_t *codes, int64_t n, int64_t k, int64_t *out) {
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
        double y = v - comp[c];
        double t = sum[c] + y;
        comp[c] = t - sum[c] - y;
        sum[c] = t;
    }
    for (int64_t c = 0; c < k; ++c) out[c] = nobs[c] ? sum[c] / static_cast<double>(nobs[c]) : kNaN;
}

void group_var_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    std::vector<double> mean(k, 0.0);
    std::vector<int64_t> nobs(k, 0);
    std::fill(out, out + k, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        double v = x[i];
        if (c < 0 || v != v) continue;
        ++nobs[c];
        double old = mean[c];
        mean[c] += (v - old) / static_cast<double>(nobs[c]);
        out[c] += (v - mean[c]) * (v - old);
    }
    for (int64_t c = 0; c < k; ++c) out[c] = nobs[c] <= 1 ? kNaN : out[c] / static_cast<double>(nobs[c] - 1);
}

void group_median_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out) {
    // Counting sort of the non-missing values into contiguous group segments.
    std::vector<int64_t> start(k + 1, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] == x[i]) ++start[codes[i] + 1];
    for (int64_t c = 0; c < k; ++c) start[c + 1] += start[c];
    std::vector<double> seg(start[k]);
    std::vector<int64_t> pos(start.begin(), start.end() - 1);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && x[i] == x[i]) seg[pos[codes[i]]++] = x[i];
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

// ---------------------------------------------------------------------------
// Row mapping and column statistics

void gather_f64(const double *vals, const int64_t *codes, int64_t n, double missing, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = codes[i] >= 0 ? vals[codes[i]] : missing;
}

bool any_nan(const double *x, int64_t n, int64_t stride) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) return true;
    return false;
}

void standardize(double *x, int64_t n) {
    // Series.mean and Series.std: missing values count as 0 in the pairwise sums and
    // are left out of the counts.
    std::vector<double> buf(x, x + n);
    int64_t count = 0;
    for (double &v : buf) {
        if (v != v)
            v = 0.0;
        else
            ++count;
    }
    double mean = count ? pairwise_sum(buf.data(), n) / static_cast<double>(count) : kNaN;
    double sd = kNaN;
    if (count > 1) {
        for (int64_t i = 0; i < n; ++i) {
            double d = mean - x[i];
            buf[i] = x[i] != x[i] ? 0.0 : d * d;
        }
        sd = std::sqrt(pairwise_sum(buf.data(), n) / static_cast<double>(count - 1));
    }
    for (int64_t i = 0; i < n; ++i) x[i] = (x[i] - mean) / sd;
}

double nanmedian(const double *x, int64_t n, int64_t stride) {
    std::vector<double> v;
    v.reserve(n);
    for (int64_t i = 0; i < n; ++i) {
        double e = x[i * stride];
        if (e == e) v.push_back(e);
    }
    return median_of(v.data(), static_cast<int64_t>(v.size()));
}

void fill_nan(double *x, int64_t n, int64_t stride, double v) {
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) x[i * stride] = v;
}

}  // namespace kernels::group
