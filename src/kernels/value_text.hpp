// The interpreter's str() of a number, written without the interpreter (the texts that
// combine joins into one column).
#pragma once

#include <cstdint>

namespace orbx {
namespace kernels {

// Writes str(v) to buf (which must hold kMaxText chars); returns the length. Floats: the
// shortest text that reads back to the same value (repr's rule, via std::to_chars), laid
// out as float_repr_style 'short' does (1.0, 1e-05, 1e+16, inf, nan); integers: their digits.
constexpr int64_t kMaxText = 32;
int64_t float_text(double v, char *buf);
int64_t int_text(int64_t v, char *buf);
int64_t uint_text(uint64_t v, char *buf);

}  // namespace kernels
}  // namespace orbx
