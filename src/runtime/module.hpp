// Module definition: multi-phase initialisation where one module object serves every name
// the file is imported under, and a second interpreter or a second module object is refused;
// and the binder a module body makes its functions, methods and classes with.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/function.hpp"
#include "runtime/pyops.hpp"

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

// Convenience for module bodies: binds functions and classes under the module's
// qualified name.
class Binder {
public:
    Binder(py::module_ m, std::string module_qualname)
        : m_(std::move(m)), qual_(std::move(module_qualname)) {}

    // A function object named `name` (qualname `qualname`, or `name`); not bound anywhere.
    py::object func(const std::string &name, std::vector<Param> params, Body body,
                    const char *doc = nullptr, const char *return_annotation = nullptr,
                    const std::string &qualname = "") const;

    // A module-level function bound in the module namespace under its name.
    py::object def(const std::string &name, std::vector<Param> params, Body body,
                   const char *doc = nullptr, const char *return_annotation = nullptr) const;

    // A method: qualname "<cls>.<name>", stored into ns.
    void method(py::dict &ns, const std::string &cls, const std::string &name,
                std::vector<Param> params, Body body, const char *doc = nullptr,
                const char *return_annotation = nullptr) const;

    py::object make_class(const std::string &name, py::dict ns, py::tuple bases = py::tuple()) const {
        return orbx::make_class(name, qual_, std::move(bases), std::move(ns));
    }

    py::module_ &module() { return m_; }

    // Binds `obj` under `name` in the module namespace.
    void set(const char *name, py::handle obj) const { m_.attr(name) = obj; }

private:
    py::module_ m_;
    std::string qual_;
};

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
