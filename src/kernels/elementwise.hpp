// Element-wise kernels of the feature operators: column arithmetic, the standardisation
// that follows it, the logistic function and the texts of values.
//
// The figures must equal what pandas 1.5.3 / NumPy 1.23 compute, so the reductions follow
// NumPy's summation order exactly (see pairwise_sum).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbx {
namespace kernels {

// np.sum of a 1-d float64 array (and np.sum(int64_array, dtype=float64)): NumPy reduces
// through buffers of 8192 values, adding each buffer's pairwise sum (blocks of 128 with
// eight accumulators, larger spans split in halves) to a total that starts at 0.0.
double pairwise_sum(const double *a, size_t n);
double pairwise_sum(const int64_t *a, size_t n);

// Series.mean() and Series.std() (ddof 1, NaN skipped) as pandas' nanops compute them
// without bottleneck. A column with fewer than two present values has a NaN deviation.
struct MeanStd {
    double mean;
    double std;
};
MeanStd mean_std(const double *x, size_t n);
// The same for an int64 column (no missing values; summed as float64).
MeanStd mean_std(const int64_t *x, size_t n);

// Series.mean() alone (NaN skipped; NaN for no present value).
double mean(const double *x, size_t n);
double mean(const int64_t *x, size_t n);

// out[i] = (x[i] - mean) / std; out may be x.
void standardize(const double *x, size_t n, MeanStd m, double *out);
void standardize(const int64_t *x, size_t n, MeanStd m, double *out);

enum class Arith { Add, Subtract, Multiply, Divide };

// Element-wise a op b in float64 (int64 operands are converted with to_double first, as
// NumPy casts them; true division for Divide).
void arith(Arith op, const double *a, const double *b, size_t n, double *out);
// int64 op int64 for add, subtract and multiply: wraps around like NumPy's int64.
void arith(Arith op, const int64_t *a, const int64_t *b, size_t n, int64_t *out);

// np.minimum / np.maximum of two columns as NumPy's loops give them: NaN when either value
// is NaN, otherwise the strictly smaller (larger) value, else the second one.
void min_max(bool maximum, const double *a, const double *b, size_t n, double *out);
void min_max(bool maximum, const int64_t *a, const int64_t *b, size_t n, int64_t *out);

enum class Compare { Greater, Less, Equal };
// a op b per row into bools (0/1); int64 operands are compared as float64 where the other
// side is float64, as NumPy does. NaN compares false.
void compare(Compare op, const double *a, const double *b, size_t n, uint8_t *out);
void compare(Compare op, const int64_t *a, const int64_t *b, size_t n, uint8_t *out);
// (a > t) | (b > t) per row.
void either_greater(const double *a, const double *b, double t, size_t n, uint8_t *out);

// x ** 2 (NumPy squares: x * x; int64 wraps).
void square(const double *x, size_t n, double *out);
void square(const int64_t *x, size_t n, int64_t *out);
// The fractional part of np.modf (the sign of x; 0.0 for infinities).
void fractional_part(const double *x, size_t n, double *out);

// square_root and log of a column shifted by its minimum m: sqrt(x - m), and the argument
// of the logarithm (1e-6 + x) - m, in this order of rounding.
void sqrt_from_min(const double *x, size_t n, double m, double *out);
void log_argument(const double *x, size_t n, double m, double *out);

// out[i] = x[i] as float64 (NumPy's int64 -> float64 cast).
void to_double(const int64_t *x, size_t n, double *out);

// In place: +inf -> 1e12, -inf -> -1e12, NaN -> 0.
void clamp_quotient(double *x, size_t n);

// out[i] = -x[i] (the argument of the exponential of the logistic function).
void negate(const double *x, size_t n, double *out);
// In place: e[i] = 1 / (1 + e[i]), e holding exp(-x).
void logistic_from_exp(double *e, size_t n);

// The interpreter's str() of a value, written to buf (which must hold kMaxText chars);
// returns the length. Floats: the shortest text that reads back to the same value, with
// the interpreter's layout (1.0, 1e-05, 1e+16, inf, nan); ints: their digits.
constexpr size_t kMaxText = 32;
size_t float_text(double v, char *buf);
size_t int_text(int64_t v, char *buf);
size_t uint_text(uint64_t v, char *buf);

}  // namespace kernels
}  // namespace orbx
