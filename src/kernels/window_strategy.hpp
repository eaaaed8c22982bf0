// How the windowed kernels compute, chosen here and nowhere else. The window thresholds are
// measured crossovers between two exact methods (the results are the same either way).
#pragma once

#include <cstdint>

#include "kernels/density.hpp"

namespace orbx {
namespace kernels {

// Rank of the newest value in its window: counting the window in place up to this window, an
// order-statistic tree beyond.
constexpr int64_t kRankScanMaxWindow = 32;
// Max/min within groups streamed in table order: scanning the group's ring of its last w
// values up to this window, a monotonic deque beyond.
constexpr int64_t kExtremeScanMaxWindow = 64;

// Windows within groups (rolling statistics, lags and leads): streamed in table order with a
// ring of `w` entries per group while those rings stay within the density rule, otherwise
// over each group's rows gathered into segments first.
enum class GroupedLayout { Rings, Segments };
inline GroupedLayout grouped_layout(int64_t ngroups, int64_t w, int64_t rows) {
    return dense_product(ngroups, w, rows) ? GroupedLayout::Rings : GroupedLayout::Segments;
}

}  // namespace kernels
}  // namespace orbx
