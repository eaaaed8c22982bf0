// The small runtime every orbilux extension module is built on.
//
// pybind11 gives us reference counting, casting and exception translation. What it
// cannot express is how these modules must look from Python:
//   * multi-phase module initialisation where one module object serves every name the
//     file is imported under, and a second interpreter or a second module object is
//     refused (ORBX_MODULE), and the Binder module bodies use (module.hpp);
//   * plain Python-looking function objects that carry __defaults__, __annotations__,
//     __signature__, bind as methods and raise the package's exact argument errors
//     (make_function; function.hpp);
//   * Python-level behaviour from C++: raising, assertions, print, globals, plain classes
//     created through type(name, bases, namespace) (pyops.hpp).
// This header gathers them; stack.hpp (the stack left to a thread) needs no Python.
#pragma once

#include "runtime/compat.hpp"
#include "runtime/function.hpp"
#include "runtime/module.hpp"
#include "runtime/pyops.hpp"
