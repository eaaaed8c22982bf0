// The one rule that decides when a table indexed directly by value, or a ring of window
// entries per group, is small enough next to the column to be used.
#pragma once

#include <cstdint>

namespace orbx {
namespace kernels {

// A table indexed directly by value (or by a product of codes) is worth it while it holds at
// most this many slots for a column of `rows` rows; beyond, a hash table serves. The same
// rule bounds the per-group ring buffers of the windowed kernels, so no user-given window or
// key range can make a kernel allocate more than the data warrants.
inline uint64_t dense_limit(int64_t rows) {
    const uint64_t r = rows > 0 ? static_cast<uint64_t>(rows) : 0;
    return 4 * r + 65536;
}
// A value range whose largest minus smallest value is `span` (span + 1 slots).
inline bool dense_span(uint64_t span, int64_t rows) { return span < dense_limit(rows); }
// `a * b` slots, computed without overflow.
inline bool dense_product(int64_t a, int64_t b, int64_t rows) {
    if (a < 0 || b < 0) return false;
    return a == 0 || static_cast<uint64_t>(b) <= dense_limit(rows) / static_cast<uint64_t>(a);
}

}  // namespace kernels
}  // namespace orbx
