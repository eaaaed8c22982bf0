// Factorisation: keys to dense codes in order of first appearance (what pd.factorize and
// groupby(sort=False) number), and the orders of keys that groupby(sort=True) needs.
//
// Conventions: a code is -1 for a missing key, otherwise 0..k-1.
#pragma once

#include <cstdint>
#include <vector>

namespace orbx {
namespace kernels {

// Codes of int64 keys (none missing) and of float64 keys (NaN missing; -0.0 and 0.0 are one
// key, as pandas' hash table compares them equal). Return the number of codes.
int64_t factorize_i64(const int64_t *keys, int64_t n, int64_t *codes);
int64_t factorize_f64(const double *keys, int64_t n, int64_t *codes);
// Codes of the combination of two code arrays (missing when either is missing); `kb` bounds
// the codes of b. `first` receives the first row of every combination.
int64_t factorize_pairs(const int64_t *a, const int64_t *b, int64_t kb, int64_t n, int64_t *codes,
                        std::vector<int64_t> &first);
// First row of every code 0..k-1 (codes from elsewhere, e.g. pandas' own grouping).
void first_rows(const int64_t *codes, int64_t n, int64_t k, std::vector<int64_t> &first);
// First row with a missing key, or -1.
int64_t first_missing(const int64_t *codes, int64_t n);

// Order of the keys by value (groupby(sort=True)): perm[r] = the code of the r-th smallest key.
std::vector<int64_t> sort_keys_f64(const double *x, const std::vector<int64_t> &first);
std::vector<int64_t> sort_keys_i64(const int64_t *x, const std::vector<int64_t> &first);
// Order of per-code values: perm[r] = the code holding the r-th smallest value.
std::vector<int64_t> argsort_i64(const int64_t *v, int64_t k);

}  // namespace kernels
}  // namespace orbx
