// Group kernels: factorised keys, per-group statistics and the column statistics that
// the group encoders standardise and fill with. Plain C++ over spans; no Python.
//
// Conventions: a key code is -1 for a missing key, otherwise 0..k-1. Statistics follow
// pandas 1.5.3 (groupby cython kernels, nanops) so results match it to the last bit.
#pragma once

#include <cstdint>
#include <vector>

namespace kernels::group {

// ---------------------------------------------------------------------------
// Factorisation (single columns: rolling.hpp's factorize_i64 / factorize_f64, codes in
// order of first appearance, NaN as -1). `first` receives the first row of every code.
//
// Codes of the combination of two code arrays (missing when either is missing).
int64_t factorize_pairs(const int64_t *a, const int64_t *b, int64_t kb, int64_t n, int64_t *codes,
                        std::vector<int64_t> &first);
// First row of every code 0..k-1 (codes from elsewhere, e.g. a hash table of objects).
void first_rows(const int64_t *codes, int64_t n, int64_t k, std::vector<int64_t> &first);
// First missing row, or -1.
int64_t first_missing(const int64_t *codes, int64_t n);

// Order of the keys by value: perm[r] = code holding the r-th smallest key.
std::vector<int64_t> sort_keys_f64(const double *x, const std::vector<int64_t> &first);
std::vector<int64_t> sort_keys_i64(const int64_t *x, const std::vector<int64_t> &first);
// Order of per-code values: perm[r] = code holding the r-th smallest value.
std::vector<int64_t> argsort_i64(const int64_t *v, int64_t k);

// ---------------------------------------------------------------------------
// Per-group statistics over codes (rows with code -1 belong to no group).
void group_count(const int64_t *codes, int64_t n, int64_t k, int64_t *out);
// NaN skipped; a group without values gets NaN.
void group_min_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
void group_max_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
void group_min_i64(const int64_t *x, const int64_t *codes, int64_t n, int64_t k, int64_t *out);
void group_max_i64(const int64_t *x, const int64_t *codes, int64_t n, int64_t k, int64_t *out);
// Kahan-compensated sum divided by the count of values.
void group_mean_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// Welford, divisor count - 1; fewer than two values give NaN.
void group_var_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// Middle value, or the halved sum of the two middle values.
void group_median_f64(const double *x, const int64_t *codes, int64_t n, int64_t k, double *out);
// Distinct identifier codes (>= 0) per group; kid = number of identifier codes.
void group_nunique(const int64_t *g, const int64_t *id, int64_t n, int64_t k, int64_t kid, int64_t *out);

// Per row, how many rows hold its value, for integers of a dense range (counted by value,
// no codes needed). False, with nothing written, when the range is not dense.
bool rows_sharing_i64(const int64_t *x, int64_t n, double *out);

// ---------------------------------------------------------------------------
// Row mapping: out[i] = vals[codes[i]], or `missing` where codes[i] < 0.
void gather_f64(const double *vals, const int64_t *codes, int64_t n, double missing, double *out);

// ---------------------------------------------------------------------------
// Column statistics as a pandas Series computes them (strided input allowed); the
// standardisation is elementwise.hpp's mean_std and standardize.
bool any_nan(const double *x, int64_t n, int64_t stride);
// Median of the non-missing values (NaN when there are none).
double nanmedian(const double *x, int64_t n, int64_t stride);
void fill_nan(double *x, int64_t n, int64_t stride, double v);

// Fills the missing values of every column with the column's own median, several
// columns at a time (each column is read and written by one thread only).
struct Column {
    double *data;
    int64_t n;
    int64_t stride;  // in elements
};
void fill_with_medians(const std::vector<Column> &cols);

}  // namespace kernels::group
