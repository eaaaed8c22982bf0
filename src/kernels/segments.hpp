// The rows of every group code laid out contiguously, code after code (a counting sort), so a
// per-group kernel runs over each group's rows in table order.
//
// Conventions: a code is -1 for a row without a group, otherwise 0..k-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbx {
namespace kernels {

// Rows of every code, contiguous per code and in table order within it (a counting sort).
struct Segments {
    std::vector<int64_t> rows;     // row positions, code after code
    std::vector<int64_t> offsets;  // code g holds rows[offsets[g] .. offsets[g+1])
    int64_t count() const { return static_cast<int64_t>(offsets.size()) - 1; }
    int64_t length(int64_t g) const { return offsets[g + 1] - offsets[g]; }
};

// The counting sort behind every per-code layout: value(i) of each row i that has a code
// (>= 0) and for which keep(i) holds, into `out` code after code, in table order within a
// code. Returns the offsets: code g holds out[offsets[g] .. offsets[g+1]).
template <typename T, typename Keep, typename Value>
std::vector<int64_t> counting_sort(const int64_t *codes, int64_t n, int64_t k, Keep keep, Value value,
                                   std::vector<T> &out) {
    std::vector<int64_t> offsets(static_cast<size_t>(k) + 1, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && keep(i)) ++offsets[codes[i] + 1];
    for (int64_t g = 0; g < k; ++g) offsets[g + 1] += offsets[g];
    out.resize(static_cast<size_t>(offsets[k]));
    std::vector<int64_t> fill(offsets.begin(), offsets.end() - 1);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && keep(i)) out[fill[codes[i]]++] = value(i);
    return offsets;
}

// The rows of every code (-1 rows left out).
Segments segments(const int64_t *codes, int64_t n, int64_t k);
// The most rows any code holds.
int64_t longest(const Segments &seg);

}  // namespace kernels
}  // namespace orbx
