// Plain classes created through type(name, bases, namespace), and the binder that module
// bodies use to make their functions, methods and classes under the module's name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/function.hpp"

namespace orbx {

namespace py = pybind11;

// Creates a plain class through type(name, bases, namespace), with __module__ and
// __qualname__ set in the namespace first.
py::object make_class(const std::string &name, const std::string &module, py::tuple bases,
                      py::dict ns, const std::string &qualname = "");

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
    const std::string &qualname() const { return qual_; }

    // Binds `obj` under `name` in the module namespace.
    void set(const char *name, py::handle obj) const { m_.attr(name) = obj; }

private:
    py::module_ m_;
    std::string qual_;
};

}  // namespace orbx
