// The rows of every group code laid out contiguously, code after code (a counting sort), so a
// per-group kernel runs over each group's rows in table order.
//
// Conventions: a code is -1 for a row without a group, otherwise 0..k-1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/poll.hpp"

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
// code. Returns the offsets: code g holds out[offsets[g] .. offsets[g+1]). Its passes are
// charged to `poll`, the memory of `out` as it is first touched too; once `poll` says stop,
// nothing is laid out: every code holds no rows.
template <typename T, typename Keep, typename Value>
std::vector<int64_t> counting_sort(const int64_t *codes, int64_t n, int64_t k, Keep keep, Value value,
                                   std::vector<T> &out, Poll &poll) {
    std::vector<int64_t> offsets(static_cast<size_t>(k) + 1, 0);
    // Each row updates its code's count, and then writes its code's place: reads at scattered
    // places when the codes are.
    rows_polled(n, kScatteredRead, poll, [&](int64_t i) {
        if (codes[i] >= 0 && keep(i)) ++offsets[codes[i] + 1];
    });
    rows_polled(k, 1, poll, [&](int64_t g) { offsets[g + 1] += offsets[g]; });
    const int64_t total = offsets[k];
    out.clear();
    if (!poll.stopped()) out.reserve(static_cast<size_t>(total));
    for (int64_t lo = 0; lo < total && !poll.stopped(); lo += kPollUnits) {
        const int64_t hi = std::min(total, lo + kPollUnits);
        out.resize(static_cast<size_t>(hi));
        poll.stop(hi - lo);
    }
    std::vector<int64_t> fill(offsets.begin(), offsets.end() - 1);
    rows_polled(n, kScatteredRead, poll, [&](int64_t i) {
        if (codes[i] >= 0 && keep(i)) out[fill[codes[i]]++] = value(i);
    });
    if (poll.stopped()) {
        out.clear();
        std::fill(offsets.begin(), offsets.end(), 0);
    }
    return offsets;
}

template <typename T, typename Keep, typename Value>
std::vector<int64_t> counting_sort(const int64_t *codes, int64_t n, int64_t k, Keep keep, Value value,
                                   std::vector<T> &out) {
    Poll never;
    return counting_sort(codes, n, k, keep, value, out, never);
}

// The rows of every code (-1 rows left out); none for any code once `poll` says stop.
Segments segments(const int64_t *codes, int64_t n, int64_t k, Poll &poll);
Segments segments(const int64_t *codes, int64_t n, int64_t k);
// The most rows any code holds.
int64_t longest(const Segments &seg);

}  // namespace kernels
}  // namespace orbx
