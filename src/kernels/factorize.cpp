/*
 * Turns keys into dense codes numbered by first appearance, and sorts such codes by the keys
 * behind them. Integer keys and pairs of codes use a directly indexed table when the density rule
 * allows it and a hash table otherwise, while float keys are hashed by their bits. The first row
 * of each code links the two halves: the key sorts read a code's key from that row instead of
 * scanning the column.
 */
#include "kernels/factorize.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kernels/density.hpp"
#include "kernels/hash_table.hpp"

namespace orbx {
namespace kernels {

int64_t factorize_i64(const int64_t *keys, int64_t n, int64_t *codes) {
    if (n == 0) return 0;
    int64_t lo = keys[0], hi = keys[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    // The difference in unsigned arithmetic: int64 extremes span the whole range.
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (dense_span(span, n)) {
        // Slot i stands for key lo + i, and -1 marks a key not met yet. Keys 7, 3, 7 give lo 3 and
        // span 4, hence five slots and codes 0, 1, 0.
        std::vector<int64_t> slot(span + 1, -1);
        int64_t g = 0;
        for (int64_t i = 0; i < n; ++i) {
            int64_t &c = slot[static_cast<uint64_t>(keys[i]) - static_cast<uint64_t>(lo)];
            if (c < 0) c = g++;
            codes[i] = c;
        }
        return g;
    }
    CodeTable t;
    for (int64_t i = 0; i < n; ++i) codes[i] = t.code(static_cast<uint64_t>(keys[i]));
    return t.size();
}

int64_t factorize_f64(const double *keys, int64_t n, int64_t *codes) {
    CodeTable t;
    for (int64_t i = 0; i < n; ++i) {
        double k = keys[i];
        // Only NaN differs from itself; it is handled before the table so that it uses up no code.
        if (k != k) {
            codes[i] = -1;
            continue;
        }
        if (k == 0) k = 0.0;  // -0.0 takes +0.0's bits: one key
        uint64_t bits;
        std::memcpy(&bits, &k, sizeof bits);
        codes[i] = t.code(bits);
    }
    return t.size();
}

int64_t factorize_pairs(const int64_t *a, const int64_t *b, int64_t kb, int64_t n, int64_t *codes,
                        std::vector<int64_t> &first) {
    first.clear();
    int64_t ka = 0;
    for (int64_t i = 0; i < n; ++i) ka = std::max(ka, a[i] + 1);
    // Codes are below n, so a * kb + b is unique while ka * kb fits 64 bits (n < 2^32).
    auto key = [kb](int64_t x, int64_t y) {
        // Every y must be below kb, or two pairs share a key: with kb 3, both (0, 4) and (1, 1)
        // give 4.
        return static_cast<uint64_t>(x) * static_cast<uint64_t>(kb) + static_cast<uint64_t>(y);
    };
    if (kb > 0 && dense_product(ka, kb, n)) {
        std::vector<int64_t> slot(static_cast<size_t>(ka * kb), -1);
        for (int64_t i = 0; i < n; ++i) {
            if (a[i] < 0 || b[i] < 0) {
                codes[i] = -1;
                continue;
            }
            int64_t &c = slot[key(a[i], b[i])];
            if (c < 0) {
                c = static_cast<int64_t>(first.size());
                first.push_back(i);
            }
            codes[i] = c;
        }
        return static_cast<int64_t>(first.size());
    }
    CodeTable table(std::min<int64_t>(n, 1 << 16));
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] < 0 || b[i] < 0) {
            codes[i] = -1;
            continue;
        }
        const int64_t c = table.code(key(a[i], b[i]));
        // The table numbers new keys consecutively, so a code equal to first.size() marks a
        // combination met for the first time, at row i.
        if (c == static_cast<int64_t>(first.size())) first.push_back(i);
        codes[i] = c;
    }
    return static_cast<int64_t>(first.size());
}

void first_rows(const int64_t *codes, int64_t n, int64_t k, std::vector<int64_t> &first) {
    first.assign(static_cast<size_t>(k), -1);
    int64_t found = 0;
    // Stops as soon as all k codes are found; a code without rows keeps -1. Codes must be below k,
    // since they index first unchecked.
    for (int64_t i = 0; i < n && found < k; ++i) {
        const int64_t c = codes[i];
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

namespace {

template <typename Less>
std::vector<int64_t> order(int64_t k, Less less) {
    std::vector<int64_t> perm(static_cast<size_t>(k));
    std::iota(perm.begin(), perm.end(), 0);
    std::sort(perm.begin(), perm.end(), less);
    return perm;
}

}  // namespace

// Each entry of first must be a real row holding a non-NaN key, as NaN breaks the ordering
// std::sort relies on. For x = 30, 10, 30, 20 and first = 0, 1, 3 the result is 1, 2, 0.
std::vector<int64_t> sort_keys_f64(const double *x, const std::vector<int64_t> &first) {
    return order(static_cast<int64_t>(first.size()), [&](int64_t p, int64_t q) { return x[first[p]] < x[first[q]]; });
}

std::vector<int64_t> sort_keys_i64(const int64_t *x, const std::vector<int64_t> &first) {
    return order(static_cast<int64_t>(first.size()), [&](int64_t p, int64_t q) { return x[first[p]] < x[first[q]]; });
}

// Codes with equal values come out in no guaranteed order, because std::sort is not stable.
std::vector<int64_t> argsort_i64(const int64_t *v, int64_t k) {
    return order(k, [&](int64_t p, int64_t q) { return v[p] < v[q]; });
}

}  // namespace kernels
}  // namespace orbx
