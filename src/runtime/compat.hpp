// The few C API names the package uses that are newer than its oldest interpreter,
// CPython 3.8. Each has one name here; from 3.9 on it is the interpreter's own call or
// flag, on 3.8 the equivalent that 3.8 offers. Nothing else belongs here: code uses the
// C API of 3.8, and `.ci/check-py38-headers` compiles everything against 3.8's headers.
#pragma once

// pybind11 includes Python.h the way it needs to be included.
#include <pybind11/pybind11.h>

#if PY_VERSION_HEX >= 0x03090000
#define ORBX_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
// 3.8 has the flag under its provisional name; the slot it announces is the same.
#define ORBX_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

namespace orbx {

// callable(arg): a new reference, or nullptr with the error set.
inline PyObject *call_one_arg(PyObject *callable, PyObject *arg) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallOneArg(callable, arg);
#else
    // What 3.9's PyObject_CallOneArg does: a vectorcall whose argument array keeps one
    // free slot in front, so that a bound method can put `self` there without copying.
    PyObject *args[2] = {nullptr, arg};
    return _PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#endif
}

}  // namespace orbx
