// Stopping a long kernel on request (Ctrl-C) without the kernel knowing who asks.
//
// A kernel whose work grows with the window (rows x window) may run for many seconds with the
// interpreter lock released, and the passes of a grouped call over many rows (its segments,
// gathers and kernels) add up to seconds too. Each ticks the call's one Poll with the units of
// work it does (one value read per unit); every kPollUnits units, a few milliseconds of work,
// the Poll asks the caller's hook whether to stop. Once the hook has said so, the Poll stays stopped and the kernel
// returns at its next tick, its output partly written: the caller discards that output.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orbx {
namespace kernels {

constexpr int64_t kPollUnits = int64_t(1) << 22;

class Poll {
public:
    using Hook = bool (*)(void *context);

    // A Poll with no hook never stops.
    Poll() = default;
    Poll(Hook hook, void *context) : hook_(hook), context_(context) {}

    // Counts `units` of work; true when the kernel is to stop now.
    bool stop(int64_t units) {
        if (stopped_) return true;
        left_ -= units;
        if (left_ > 0) return false;
        left_ = kPollUnits;
        stopped_ = hook_ != nullptr && hook_(context_);
        return stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    Hook hook_ = nullptr;
    void *context_ = nullptr;
    int64_t left_ = kPollUnits;
    bool stopped_ = false;
};

// body(lo, hi) over consecutive blocks of rows [lo, hi) that cover [0, n) in order, each worth
// kPollUnits units of work (`cost` units a row). Each block is charged to `poll` once done, a
// call's last one too: a grouped operator calls once per group, and however short its groups,
// their work adds up to the same questions as one long call's. False when `poll` said stop:
// the rows from there on are left undone.
template <typename Body>
bool blocks_polled(int64_t n, int64_t cost, Poll &poll, Body body) {
    const int64_t block = (kPollUnits + cost - 1) / cost;
    for (int64_t lo = 0; lo < n; lo += block) {
        if (poll.stopped()) return false;
        const int64_t hi = std::min(n, lo + block);
        body(lo, hi);
        poll.stop((hi - lo) * cost);
    }
    return true;
}

// row(k) for every k in [0, n), in order, in such blocks.
template <typename Row>
bool rows_polled(int64_t n, int64_t cost, Poll &poll, Row row) {
    return blocks_polled(n, cost, poll, [&](int64_t lo, int64_t hi) {
        for (int64_t k = lo; k < hi; ++k) row(k);
    });
}

// A read at a scattered place (a binary search's, a Fenwick tree's, a row of another group's)
// costs about as much as this many reads in a row: a cache miss. So does a comparison whose
// outcome no branch predictor can guess (a sort's, a merge's).
constexpr int64_t kScatteredRead = 16;

}  // namespace kernels
}  // namespace orbx
