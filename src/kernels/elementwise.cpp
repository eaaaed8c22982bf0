#include "kernels/elementwise.hpp"

#include <cmath>
#include <limits>

// MSVC never defines __SSE2__; SSE2 is part of every x64 target.
#if defined(__SSE2__) || defined(_M_X64)
#define ORBX_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace orbx {
namespace kernels {

void arith(Arith op, const double *a, const double *b, int64_t n, double *out) {
    switch (op) {
        case Arith::Add:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
            break;
        case Arith::Subtract:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
            break;
        case Arith::Multiply:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
            break;
        case Arith::Divide:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] / b[i];
            break;
    }
}

void arith(Arith op, const int64_t *a, const int64_t *b, int64_t n, int64_t *out) {
    // Unsigned arithmetic: wraps like NumPy without signed-overflow trouble.
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    switch (op) {
        case Arith::Add:
            for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(u(a[i]) + u(b[i]));
            break;
        case Arith::Subtract:
            for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(u(a[i]) - u(b[i]));
            break;
        case Arith::Multiply:
            for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(u(a[i]) * u(b[i]));
            break;
        case Arith::Divide:  // not an integer result: callers divide as float64
            break;
    }
}

void min_max(bool maximum, const double *a, const double *b, int64_t n, double *out) {
    // Branch-free selects: the strict comparison keeps the second value on ties, then a
    // NaN on either side wins.
    if (maximum) {
        for (int64_t i = 0; i < n; ++i) {
            const double x = a[i], y = b[i];
            double r = x > y ? x : y;
            r = x != x ? x : r;
            out[i] = y != y ? y : r;
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            const double x = a[i], y = b[i];
            double r = x < y ? x : y;
            r = x != x ? x : r;
            out[i] = y != y ? y : r;
        }
    }
}

void min_max(bool maximum, const int64_t *a, const int64_t *b, int64_t n, int64_t *out) {
    if (maximum) {
        for (int64_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
    } else {
        for (int64_t i = 0; i < n; ++i) out[i] = a[i] < b[i] ? a[i] : b[i];
    }
}

namespace {

template <typename T>
void compare_impl(Compare op, const T *a, const T *b, int64_t n, uint8_t *out) {
    switch (op) {
        case Compare::Greater:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] > b[i];
            break;
        case Compare::Less:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] < b[i];
            break;
        case Compare::Equal:
            for (int64_t i = 0; i < n; ++i) out[i] = a[i] == b[i];
            break;
    }
}

}  // namespace

void compare(Compare op, const double *a, const double *b, int64_t n, uint8_t *out) {
    compare_impl(op, a, b, n, out);
}

void compare(Compare op, const int64_t *a, const int64_t *b, int64_t n, uint8_t *out) {
    compare_impl(op, a, b, n, out);
}

void either_greater(const double *a, const double *b, double t, int64_t n, uint8_t *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = (a[i] > t) | (b[i] > t);
}

void square(const double *x, int64_t n, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * x[i];
}

void square(const int64_t *x, int64_t n, int64_t *out) {
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t u = static_cast<uint64_t>(x[i]);
        out[i] = static_cast<int64_t>(u * u);
    }
}

void fractional_part(const double *x, int64_t n, double *out) {
    // np.modf's fractional part, which takes the sign of x (-0.0 for -3.0, -0.0, -1e300
    // and -inf). Not through the C library's modf: MinGW-w64's returns +0.0 for those.
    // Below 2**52 the truncation fits an int64_t and x - trunc(x) is exact; from there on
    // every double is whole, and infinities have no fractional part either.
    constexpr double kWhole = 4503599627370496.0;  // 2**52
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        double frac;
        if (std::fabs(v) < kWhole)
            frac = v - static_cast<double>(static_cast<int64_t>(v));
        else
            frac = v != v ? v : 0.0;
        out[i] = std::copysign(frac, v);
    }
}

void sqrt_from_min(const double *x, int64_t n, double m, double *out) {
    int64_t i = 0;
#if defined(ORBX_HAVE_SSE2)
    // Two roots per instruction (std::sqrt keeps a scalar errno path); both give the
    // correctly rounded root.
    const __m128d vm = _mm_set1_pd(m);
    for (; i + 2 <= n; i += 2)
        _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_sub_pd(_mm_loadu_pd(x + i), vm)));
#endif
    for (; i < n; ++i) out[i] = std::sqrt(x[i] - m);
}

void log_argument(const double *x, int64_t n, double m, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = (1e-6 + x[i]) - m;
}

void to_double(const int64_t *x, int64_t n, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i]);
}

void clamp_quotient(double *x, int64_t n) {
    const double inf = std::numeric_limits<double>::infinity();
    for (int64_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v == inf)
            x[i] = 1e12;
        else if (v == -inf)
            x[i] = -1e12;
        else if (std::isnan(v))
            x[i] = 0.0;
    }
}

void negate(const double *x, int64_t n, double *out) {
    for (int64_t i = 0; i < n; ++i) out[i] = -x[i];
}

void logistic_from_exp(double *e, int64_t n) {
    for (int64_t i = 0; i < n; ++i) e[i] = 1.0 / (1.0 + e[i]);
}

}  // namespace kernels
}  // namespace orbx
