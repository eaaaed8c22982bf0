// Ctrl-C during a kernel that runs with the interpreter lock released: the kernel polls (see
// kernels/poll.hpp), the hook takes the lock back just long enough to run the signal
// handlers, and the glue raises their exception once the kernel has returned, before it
// writes anything into the table.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include "kernels/poll.hpp"
#include "runtime/pyops.hpp"

namespace lexiform {

// A Poll that stops when a signal handler raised (KeyboardInterrupt for Ctrl-C). The
// exception stays pending in this thread until raise_if_stopped.
inline orbx::kernels::Poll signal_poll() {
    return orbx::kernels::Poll(
        [](void *) {
            const PyGILState_STATE gil = PyGILState_Ensure();
            const bool raised = PyErr_CheckSignals() != 0;
            PyGILState_Release(gil);
            return raised;
        },
        nullptr);
}

// With the lock held again: the handler's exception, when the kernel stopped for it.
inline void raise_if_stopped(const orbx::kernels::Poll &poll) {
    if (poll.stopped()) orbx::rethrow();
}

}  // namespace lexiform
