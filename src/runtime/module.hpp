// Module definition: multi-phase initialisation where one module object serves every name
// the file is imported under, and a second interpreter or a second module object is refused.
#pragma once

#include <pybind11/pybind11.h>

namespace orbx {

namespace py = pybind11;

struct ModuleSlot {
    const char *name;      // the file's own module name ("lexiform")
    const char *qualname;  // the name inside the package ("orbilux.lexiform")
    const char *doc;       // module doc string or nullptr
    void (*exec)(py::module_ &);
    PyObject *module = nullptr;  // the one module object of this process
    PyModuleDef_Slot slots[3] = {};
    PyModuleDef def = {};
};

// Returns the multi-phase definition; called from PyInit_<name>.
PyObject *module_init(ModuleSlot &slot);

}  // namespace orbx

// Defines PyInit_<NAME> (the only exported symbol) and declares the body function.
// pybind11's export macro: dllexport on Windows, default visibility elsewhere.
#define ORBX_MODULE(NAME, QUALNAME, DOC)                                                 \
    static void orbx_exec_##NAME(pybind11::module_ &);                                   \
    static ::orbx::ModuleSlot orbx_slot_##NAME{#NAME, QUALNAME, DOC, &orbx_exec_##NAME}; \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() {                               \
        return ::orbx::module_init(orbx_slot_##NAME);                                    \
    }                                                                                    \
    static void orbx_exec_##NAME(pybind11::module_ &m)
