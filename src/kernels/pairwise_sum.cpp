/*
 * Sums float64 or int64 arrays by passing reduce_sum an element reader, so integers become doubles
 * before being added.
 */
#include "kernels/pairwise_sum.hpp"

namespace orbx {
namespace kernels {

double pairwise_sum(const double *a, int64_t n) {
    return reduce_sum([a](int64_t i) { return a[i]; }, n);
}

double pairwise_sum(const int64_t *a, int64_t n) {
    return reduce_sum([a](int64_t i) { return static_cast<double>(a[i]); }, n);
}

}  // namespace kernels
}  // namespace orbx
