// Stopping a long kernel on request (Ctrl-C) without the kernel knowing who asks.
//
// A kernel whose work grows with the window (rows x window) may run for many seconds with the
// interpreter lock released. It ticks a Poll with the units of work it does (one value read
// per unit); every kPollUnits units, a few milliseconds of work, the Poll asks the caller's
// hook whether to stop. Once the hook has said so, the Poll stays stopped and the kernel
// returns at its next tick, its output partly written: the caller discards that output.
#pragma once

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

}  // namespace kernels
}  // namespace orbx
