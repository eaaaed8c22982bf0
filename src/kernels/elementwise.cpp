#include "kernels/elementwise.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbx {
namespace kernels {

namespace {

constexpr size_t kBlock = 128;       // NumPy's PW_BLOCKSIZE
constexpr size_t kBuffer = 8192;  // NumPy's default ufunc buffer size

// NumPy's pairwise_sum over values produced by `get(i)` (a plain load, or a load with
// NaN read as 0 where pandas has put 0 in place of the missing values).
template <typename Get>
double pairwise(const Get &get, size_t lo, size_t n) {
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += get(lo + i);
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = get(lo + j);
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += get(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += get(lo + i);
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(get, lo, n2) + pairwise(get, lo + n2, n - n2);
}

// np.add.reduce of a 1-d array: the reduction runs through buffers of 8192 values, each
// buffer's pairwise sum added to the running total that starts at 0.0.
template <typename Get>
double reduce_sum(const Get &get, size_t n) {
    double acc = 0.0;
    for (size_t lo = 0; lo < n; lo += kBuffer) {
        size_t len = n - lo < kBuffer ? n - lo : kBuffer;
        acc += pairwise(get, lo, len);
    }
    return acc;
}

double nan_as_zero(double v) { return std::isnan(v) ? 0.0 : v; }

MeanStd finish(double sum, double count, double sq_sum) {
    MeanStd r;
    r.mean = count > 0 ? sum / count : std::numeric_limits<double>::quiet_NaN();
    if (count <= 1) {
        r.std = std::numeric_limits<double>::quiet_NaN();
    } else {
        r.std = std::sqrt(sq_sum / (count - 1));
    }
    return r;
}

}  // namespace

double pairwise_sum(const double *a, size_t n) {
    return reduce_sum([a](size_t i) { return a[i]; }, n);
}

double pairwise_sum(const int64_t *a, size_t n) {
    return reduce_sum([a](size_t i) { return static_cast<double>(a[i]); }, n);
}

MeanStd mean_std(const double *x, size_t n) {
    // nanmean and nanvar both sum the column with NaN replaced by 0 and divide by the
    // count of present values; nanvar then sums (avg - v)**2 with missing rows as 0.
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) missing += std::isnan(x[i]) ? 1 : 0;
    const double count = static_cast<double>(n - missing);
    const double sum = reduce_sum([x](size_t i) { return nan_as_zero(x[i]); }, n);
    if (count <= 1) return finish(sum, count, 0.0);
    const double avg = sum / count;
    const double sq = reduce_sum(
        [x, avg](size_t i) {
            if (std::isnan(x[i])) return 0.0;
            double d = avg - x[i];
            return d * d;
        },
        n);
    return finish(sum, count, sq);
}

MeanStd mean_std(const int64_t *x, size_t n) {
    const double count = static_cast<double>(n);
    const double sum = pairwise_sum(x, n);
    if (n <= 1) return finish(sum, count, 0.0);
    const double avg = sum / count;
    const double sq = reduce_sum(
        [x, avg](size_t i) {
            double d = avg - static_cast<double>(x[i]);
            return d * d;
        },
        n);
    return finish(sum, count, sq);
}

double mean(const double *x, size_t n) {
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) missing += std::isnan(x[i]) ? 1 : 0;
    const double count = static_cast<double>(n - missing);
    return finish(reduce_sum([x](size_t i) { return nan_as_zero(x[i]); }, n), count, 0.0).mean;
}

double mean(const int64_t *x, size_t n) {
    return finish(pairwise_sum(x, n), static_cast<double>(n), 0.0).mean;
}

void standardize(const double *x, size_t n, MeanStd m, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = (x[i] - m.mean) / m.std;
}

void standardize(const int64_t *x, size_t n, MeanStd m, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = (static_cast<double>(x[i]) - m.mean) / m.std;
}

void arith(Arith op, const double *a, const double *b, size_t n, double *out) {
    switch (op) {
        case Arith::Add:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
            break;
        case Arith::Subtract:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
            break;
        case Arith::Multiply:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
            break;
        case Arith::Divide:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] / b[i];
            break;
    }
}

void arith(Arith op, const int64_t *a, const int64_t *b, size_t n, int64_t *out) {
    // Unsigned arithmetic: wraps like NumPy without signed-overflow trouble.
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    switch (op) {
        case Arith::Add:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(u(a[i]) + u(b[i]));
            break;
        case Arith::Subtract:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(u(a[i]) - u(b[i]));
            break;
        case Arith::Multiply:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(u(a[i]) * u(b[i]));
            break;
        case Arith::Divide:  // not an integer result: callers divide as float64
            break;
    }
}

void min_max(bool maximum, const double *a, const double *b, size_t n, double *out) {
    // Branch-free selects: the strict comparison keeps the second value on ties, then a
    // NaN on either side wins.
    if (maximum) {
        for (size_t i = 0; i < n; ++i) {
            const double x = a[i], y = b[i];
            double r = x > y ? x : y;
            r = x != x ? x : r;
            out[i] = y != y ? y : r;
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const double x = a[i], y = b[i];
            double r = x < y ? x : y;
            r = x != x ? x : r;
            out[i] = y != y ? y : r;
        }
    }
}

void min_max(bool maximum, const int64_t *a, const int64_t *b, size_t n, int64_t *out) {
    if (maximum) {
        for (size_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = a[i] < b[i] ? a[i] : b[i];
    }
}

namespace {

template <typename T>
void compare_impl(Compare op, const T *a, const T *b, size_t n, uint8_t *out) {
    switch (op) {
        case Compare::Greater:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] > b[i];
            break;
        case Compare::Less:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] < b[i];
            break;
        case Compare::Equal:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] == b[i];
            break;
    }
}

}  // namespace

void compare(Compare op, const double *a, const double *b, size_t n, uint8_t *out) {
    compare_impl(op, a, b, n, out);
}

void compare(Compare op, const int64_t *a, const int64_t *b, size_t n, uint8_t *out) {
    compare_impl(op, a, b, n, out);
}

void either_greater(const double *a, const double *b, double t, size_t n, uint8_t *out) {
    for (size_t i = 0; i < n; ++i) out[i] = (a[i] > t) | (b[i] > t);
}

void square(const double *x, size_t n, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = x[i] * x[i];
}

void square(const int64_t *x, size_t n, int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        const uint64_t u = static_cast<uint64_t>(x[i]);
        out[i] = static_cast<int64_t>(u * u);
    }
}

void fractional_part(const double *x, size_t n, double *out) {
    double whole;
    for (size_t i = 0; i < n; ++i) out[i] = std::modf(x[i], &whole);
}

void sqrt_from_min(const double *x, size_t n, double m, double *out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Two roots per instruction (std::sqrt keeps a scalar errno path); both give the
    // correctly rounded root.
    const __m128d vm = _mm_set1_pd(m);
    for (; i + 2 <= n; i += 2)
        _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_sub_pd(_mm_loadu_pd(x + i), vm)));
#endif
    for (; i < n; ++i) out[i] = std::sqrt(x[i] - m);
}

void log_argument(const double *x, size_t n, double m, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = (1e-6 + x[i]) - m;
}

void to_double(const int64_t *x, size_t n, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]);
}

void clamp_quotient(double *x, size_t n) {
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v == inf)
            x[i] = 1e12;
        else if (v == -inf)
            x[i] = -1e12;
        else if (std::isnan(v))
            x[i] = 0.0;
    }
}

void negate(const double *x, size_t n, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = -x[i];
}

void logistic_from_exp(double *e, size_t n) {
    for (size_t i = 0; i < n; ++i) e[i] = 1.0 / (1.0 + e[i]);
}

size_t float_text(double v, char *buf) {
    if (std::isnan(v)) {
        std::memcpy(buf, "nan", 3);
        return 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(buf, "-inf", 4);
            return 4;
        }
        std::memcpy(buf, "inf", 3);
        return 3;
    }
    // Shortest round-trip digits, then the interpreter's layout: positional while the
    // decimal exponent lies in [-4, 16), else d.ddde+XX with at least two exponent digits.
    char sci[kMaxText];
    auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
    const char *p = sci;
    const char *end = res.ptr;
    size_t len = 0;
    if (*p == '-') {
        buf[len++] = '-';
        ++p;
    }
    char digits[24];
    size_t nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    ++p;  // 'e'
    const bool neg_exp = *p == '-';
    ++p;
    int exp10 = 0;
    for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (neg_exp) exp10 = -exp10;
    const int decpt = exp10 + 1;
    if (decpt <= -4 || decpt > 16) {
        buf[len++] = digits[0];
        if (nd > 1) {
            buf[len++] = '.';
            std::memcpy(buf + len, digits + 1, nd - 1);
            len += nd - 1;
        }
        buf[len++] = 'e';
        buf[len++] = exp10 < 0 ? '-' : '+';
        int e = exp10 < 0 ? -exp10 : exp10;
        if (e < 10) buf[len++] = '0';
        auto r = std::to_chars(buf + len, buf + kMaxText, e);
        return static_cast<size_t>(r.ptr - buf);
    }
    if (decpt <= 0) {
        buf[len++] = '0';
        buf[len++] = '.';
        for (int i = 0; i < -decpt; ++i) buf[len++] = '0';
        std::memcpy(buf + len, digits, nd);
        return len + nd;
    }
    const size_t ud = static_cast<size_t>(decpt);
    if (ud >= nd) {
        std::memcpy(buf + len, digits, nd);
        len += nd;
        for (size_t i = nd; i < ud; ++i) buf[len++] = '0';
        buf[len++] = '.';
        buf[len++] = '0';
        return len;
    }
    std::memcpy(buf + len, digits, ud);
    len += ud;
    buf[len++] = '.';
    std::memcpy(buf + len, digits + ud, nd - ud);
    return len + nd - ud;
}

size_t int_text(int64_t v, char *buf) {
    auto r = std::to_chars(buf, buf + kMaxText, v);
    return static_cast<size_t>(r.ptr - buf);
}

size_t uint_text(uint64_t v, char *buf) {
    auto r = std::to_chars(buf, buf + kMaxText, v);
    return static_cast<size_t>(r.ptr - buf);
}

}  // namespace kernels
}  // namespace orbx
