#include "runtime/stack.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#else
#include <pthread.h>
#endif

namespace orbx {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackReserve = std::size_t(2) << 20;
#else
constexpr std::size_t kStackReserve = std::size_t(512) << 10;
#endif

// An address in the current frame. Not a local's address: an instrumented build may keep
// locals off the stack.
inline std::uintptr_t frame_address() {
#if defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#elif defined(__GNUC__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char probe = 0;
    return reinterpret_cast<std::uintptr_t>(&probe);
#endif
}

// The lowest address this thread's calls may reach, raised by the reserve; 0 when unknown.
std::uintptr_t stack_floor() {
#if defined(_WIN32)
    // A thread's stack is one reservation, committed from its top down: the region that
    // VirtualQuery finds around the current frame has the reservation's base (the stack's
    // lowest address) and ends at the stack's top. Unlike GetCurrentThreadStackLimits, this
    // also serves Windows 7; MinGW-w64 has no pthread_getattr_np.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(frame_address()), &info, sizeof info) == 0) return 0;
    const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
    const std::uintptr_t high = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (low == 0 || high <= low) return 0;
    const std::size_t size = static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(addr);
#endif
    return low + std::min(kStackReserve, size / 4);
}

}  // namespace

bool stack_nearly_exhausted() {
    // Found once per thread.
    thread_local const std::uintptr_t floor = stack_floor();
    return frame_address() < floor;
}

}  // namespace orbx
