/*
 * Keeps the process-wide pointers behind the module and library accessors. module() works through
 * the slot that adopt_module_slot stored, and pd() and np() go through it, while pandas() and
 * numpy() fill their own caches on first use.
 */
#include "runtime/libs.hpp"

#include "runtime/runtime.hpp"

namespace orbx {

namespace {

ModuleSlot *g_slot = nullptr;

// A library imported once and kept for the life of the process (never released after
// finalisation, like the module objects themselves).
py::module_ library(PyObject *&cache, const char *name) {
    // A failed import throws before the cache is assigned, so the next call tries again.
    if (!cache) cache = py::module_::import(name).release().ptr();
    return py::reinterpret_borrow<py::module_>(cache);
}

PyObject *g_pandas = nullptr;
PyObject *g_numpy = nullptr;

bool instance_of(py::handle obj, const char *type_name, PyObject *&cache) {
    // The type name is read only while the cache is empty, so each type needs a cache of its own.
    if (!cache) cache = py::object(pandas().attr(type_name)).release().ptr();
    const int r = PyObject_IsInstance(obj.ptr(), cache);
    if (r < 0) rethrow();
    return r == 1;
}

}  // namespace

void adopt_module_slot(ModuleSlot *slot) { g_slot = slot; }

py::module_ module() {
    if (!g_slot || !g_slot->module) raise(PyExc_RuntimeError, "the module is not loaded");
    return py::reinterpret_borrow<py::module_>(g_slot->module);
}

py::object global(const char *name) { return global(module(), name); }

py::object pd() { return global("pd"); }
py::object np() { return global("np"); }

bool np_is_numpy() {
    PyObject *np = PyDict_GetItemString(PyModule_GetDict(module().ptr()), "np");
    // A removed `np` gives null and ends the test before NumPy is imported.
    return np && np == numpy().ptr();
}

py::module_ pandas() { return library(g_pandas, "pandas"); }
py::module_ numpy() { return library(g_numpy, "numpy"); }

bool is_frame(py::handle obj) {
    static PyObject *frame = nullptr;
    return instance_of(obj, "DataFrame", frame);
}

}  // namespace orbx
