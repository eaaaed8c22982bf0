// Statistics of one whole column as a pandas Series computes them (pandas/core/nanops.py
// without bottleneck), the standardisation built on them, and the median fill.
#pragma once

#include <cstdint>
#include <vector>

namespace orbx {
namespace kernels {

// Series.mean() and Series.std() (ddof 1, NaN skipped): nanops' nanmean and nanvar, whose
// sums are np.add.reduce (pairwise_sum.hpp). A column with fewer than two present values has
// a NaN deviation.
struct MeanStd {
    double mean;
    double std;
};
MeanStd mean_std(const double *x, int64_t n);
// The same for an int64 column (no missing values; summed as float64).
MeanStd mean_std(const int64_t *x, int64_t n);

// Series.mean() alone (NaN skipped; NaN for no present value).
double mean(const double *x, int64_t n);
double mean(const int64_t *x, int64_t n);

// out[i] = (x[i] - mean) / std; out may be x.
void standardize(const double *x, int64_t n, MeanStd m, double *out);
void standardize(const int64_t *x, int64_t n, MeanStd m, double *out);

// Strided columns (a column of a 2-d block): `stride` in elements.
// The median of the present values (NaN when there are none) as np.nanmedian gives it:
// Series.median(), or with `masked` the np.ma.median route that DataFrame.median takes for a
// column of fewer than kMaskedMedianRows rows (numpy/lib/nanfunctions.py `_nanmedian`).
constexpr int64_t kMaskedMedianRows = 600;
double nanmedian(const double *x, int64_t n, int64_t stride, bool masked);

// table.fillna(table.median()) for float64 columns: the missing values of every column get
// the column's own median, several columns at a time (each column is read and written by one
// thread only).
struct Column {
    double *data;
    int64_t n;
    int64_t stride;  // in elements
};
void fill_with_medians(const std::vector<Column> &cols);

}  // namespace kernels
}  // namespace orbx
