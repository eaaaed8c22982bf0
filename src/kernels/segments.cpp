#include "kernels/segments.hpp"

#include <algorithm>

namespace orbx {
namespace kernels {

Segments segments(const int64_t *codes, int64_t n, int64_t k) {
    Segments s;
    s.offsets = counting_sort(codes, n, k, [](int64_t) { return true; }, [](int64_t i) { return i; }, s.rows);
    return s;
}

int64_t longest(const Segments &seg) {
    int64_t m = 0;
    for (int64_t g = 0; g < seg.count(); ++g) m = std::max(m, seg.length(g));
    return m;
}

}  // namespace kernels
}  // namespace orbx
