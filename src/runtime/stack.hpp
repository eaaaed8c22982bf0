// How much of the current thread's stack is left. Plain C++ and the platform's own calls,
// no Python headers.
#pragma once

namespace orbx {

// True when the calling thread has less than its reserve of stack left: a quarter of its
// stack, at most 512 KiB (2 MiB in AddressSanitizer builds, whose frames are much larger).
// False when the stack's bounds cannot be found.
bool stack_nearly_exhausted();

}  // namespace orbx
