/*
 * Lays out row positions per code through counting_sort and finds the largest group from the
 * offsets.
 */
#include "kernels/segments.hpp"

#include <algorithm>

namespace orbx {
namespace kernels {

Segments segments(const int64_t *codes, int64_t n, int64_t k, Poll &poll) {
    Segments s;
    // Keeping every i still drops rows coded -1, which counting_sort tests itself.
    s.offsets = counting_sort(codes, n, k, [](int64_t) { return true; }, [](int64_t i) { return i; }, s.rows, poll);
    return s;
}

Segments segments(const int64_t *codes, int64_t n, int64_t k) {
    Poll never;
    return segments(codes, n, k, never);
}

int64_t longest(const Segments &seg) {
    // Offsets {0, 2, 5} give 3; no codes give 0.
    int64_t m = 0;
    for (int64_t g = 0; g < seg.count(); ++g) m = std::max(m, seg.length(g));
    return m;
}

}  // namespace kernels
}  // namespace orbx
