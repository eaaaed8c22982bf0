// The function object's layout, shared by its type (function.cpp) and its call (call.cpp).
// Internal to the runtime.
#pragma once

#include <string>
#include <vector>

#include "runtime/function.hpp"

namespace orbx {

struct FunctionImpl {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakreflist;
    PyObject *name;
    std::string *fixed_name;  // the name at creation: argument errors keep it, whatever __name__ becomes
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;     // tuple or None
    PyObject *annotations;  // dict
    std::vector<Param> *params;
    std::vector<PyObject *> *param_names;  // interned str, one per parameter
    Body *body;
    Py_ssize_t n_positional;  // Normal parameters
    Py_ssize_t var_args;      // index of *args or -1
    Py_ssize_t var_kw;        // index of **kw or -1
    std::string *return_annotation;

    // The vectorcall entry: parses the arguments, then runs the body (call.cpp).
    static PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
    static PyObject *call_impl(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);
};

// The length of a __defaults__ value (None or a tuple).
inline Py_ssize_t n_defaults(PyObject *defaults) {
    return !defaults || defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
}

}  // namespace orbx
