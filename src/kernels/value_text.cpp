/*
 * Writes doubles and 64-bit integers as text into the caller's buffer without a terminating NUL,
 * so the returned length alone marks the end. For a finite double, std::to_chars supplies digits
 * and exponent in scientific form, and the code then lays those digits out again as positional or
 * exponent text. Integers go straight through std::to_chars.
 */
#include "kernels/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orbx {
namespace kernels {

int64_t float_text(double v, char *buf) {
    if (std::isnan(v)) {
        std::memcpy(buf, "nan", 3);
        return 3;
    }
    // Infinities must leave before the parsing below, which expects digits followed by an
    // exponent.
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(buf, "-inf", 4);
            return 4;
        }
        std::memcpy(buf, "inf", 3);
        return 3;
    }
    // Shortest round-trip digits, then the interpreter's layout: positional while the
    // decimal exponent lies in [-4, 16), else d.ddde+XX with at least two exponent digits.
    char sci[kMaxText];
    auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
    const char *p = sci;
    const char *end = res.ptr;
    int64_t len = 0;
    if (*p == '-') {
        buf[len++] = '-';
        ++p;
    }
    char digits[24];
    int64_t nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    ++p;  // 'e'
    const bool neg_exp = *p == '-';
    ++p;
    int exp10 = 0;
    for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (neg_exp) exp10 = -exp10;
    // Count of digits left of the decimal point: 1234.5 arrives as 1.2345e+03, so exp10 is 3 and
    // decpt is 4. In these terms the positional range is -3 to 16.
    const int decpt = exp10 + 1;
    if (decpt <= -4 || decpt > 16) {
        buf[len++] = digits[0];
        if (nd > 1) {
            buf[len++] = '.';
            std::memcpy(buf + len, digits + 1, nd - 1);
            len += nd - 1;
        }
        buf[len++] = 'e';
        buf[len++] = exp10 < 0 ? '-' : '+';
        int e = exp10 < 0 ? -exp10 : exp10;
        // std::to_chars does not pad, so an exponent of 5 needs this zero to read e-05.
        if (e < 10) buf[len++] = '0';
        auto r = std::to_chars(buf + len, buf + kMaxText, e);
        return static_cast<int64_t>(r.ptr - buf);
    }
    // 0.00012 has digits 12 and decpt -3, so three zeros follow the point.
    if (decpt <= 0) {
        buf[len++] = '0';
        buf[len++] = '.';
        for (int i = 0; i < -decpt; ++i) buf[len++] = '0';
        std::memcpy(buf + len, digits, nd);
        return len + nd;
    }
    const int64_t ud = static_cast<int64_t>(decpt);
    // 1500.0 has digits 15 and decpt 4, so two zeros are added before the closing ".0".
    if (ud >= nd) {
        std::memcpy(buf + len, digits, nd);
        len += nd;
        for (int64_t i = nd; i < ud; ++i) buf[len++] = '0';
        buf[len++] = '.';
        buf[len++] = '0';
        return len;
    }
    std::memcpy(buf + len, digits, ud);
    len += ud;
    buf[len++] = '.';
    std::memcpy(buf + len, digits + ud, nd - ud);
    return len + nd - ud;
}

int64_t int_text(int64_t v, char *buf) {
    auto r = std::to_chars(buf, buf + kMaxText, v);
    return static_cast<int64_t>(r.ptr - buf);
}

int64_t uint_text(uint64_t v, char *buf) {
    auto r = std::to_chars(buf, buf + kMaxText, v);
    return static_cast<int64_t>(r.ptr - buf);
}

}  // namespace kernels
}  // namespace orbx
