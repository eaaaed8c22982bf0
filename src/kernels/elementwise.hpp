// Element-wise kernels of the feature operators: column arithmetic, comparisons, the
// transforms of one column and the logistic function.
// Each mirrors the NumPy ufunc loop (or pandas step) its operator's expression runs.
#pragma once

#include <cstdint>

namespace orbx {
namespace kernels {

enum class Arith { Add, Subtract, Multiply, Divide };

// Element-wise a op b in float64 (int64 operands are converted with to_double first, as
// NumPy casts them; true division for Divide).
void arith(Arith op, const double *a, const double *b, int64_t n, double *out);
// int64 op int64 for add, subtract and multiply: wraps around like NumPy's int64.
void arith(Arith op, const int64_t *a, const int64_t *b, int64_t n, int64_t *out);

// np.minimum / np.maximum of two columns as NumPy's loops give them: NaN when either value
// is NaN, otherwise the strictly smaller (larger) value, else the second one.
void min_max(bool maximum, const double *a, const double *b, int64_t n, double *out);
void min_max(bool maximum, const int64_t *a, const int64_t *b, int64_t n, int64_t *out);

enum class Compare { Greater, Less, Equal };
// a op b per row into bools (0/1); int64 operands are compared as float64 where the other
// side is float64, as NumPy does. NaN compares false.
void compare(Compare op, const double *a, const double *b, int64_t n, uint8_t *out);
void compare(Compare op, const int64_t *a, const int64_t *b, int64_t n, uint8_t *out);
// (a > t) | (b > t) per row.
void either_greater(const double *a, const double *b, double t, int64_t n, uint8_t *out);

// x ** 2 (NumPy squares: x * x; int64 wraps).
void square(const double *x, int64_t n, double *out);
void square(const int64_t *x, int64_t n, int64_t *out);
// The fractional part of np.modf: the sign of x, a zero of that sign for infinities.
void fractional_part(const double *x, int64_t n, double *out);

// square_root and log of a column shifted by its minimum m: sqrt(x - m), and the argument
// of the logarithm (1e-6 + x) - m, in this order of rounding.
void sqrt_from_min(const double *x, int64_t n, double m, double *out);
void log_argument(const double *x, int64_t n, double m, double *out);

// out[i] = x[i] as float64 (NumPy's int64 -> float64 cast).
void to_double(const int64_t *x, int64_t n, double *out);

// In place: +inf -> 1e12, -inf -> -1e12, NaN -> 0.
void clamp_quotient(double *x, int64_t n);

// out[i] = -x[i] (the argument of the exponential of the logistic function).
void negate(const double *x, int64_t n, double *out);
// In place: e[i] = 1 / (1 + e[i]), e holding exp(-x).
void logistic_from_exp(double *e, int64_t n);

}  // namespace kernels
}  // namespace orbx
