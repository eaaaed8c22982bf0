// Python-level behaviour from C++: raising and re-raising, assertions gated like `assert`,
// print, global names resolved at call time, plain classes made through type(), and the
// interpreter's own operations where a pybind11 spelling would differ in its errors.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

namespace orbx {

namespace py = pybind11;

// Raises a Python exception with a formatted message (PyErr_Format semantics) and
// unwinds to the nearest function boundary.
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);
// Raises `type` with `value` as its argument (a message object, a key), taken as it is.
[[noreturn]] void raise(PyObject *type, py::handle value);
// Re-raises the error currently set in the interpreter.
[[noreturn]] void rethrow();

// Whether `assert` statements are in force (python -O turns them off).
bool assertions_enabled();
// Raises a bare AssertionError (or one with `msg`) when assertions are enabled and
// `cond` is false.
void check_assert(bool cond, const char *msg = nullptr);

// The interpreter's print(*args), looked up in builtins at call time.
template <typename... T>
void print(T &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<T>(args)...);
}

// A global name as a function of `module` resolves it when it runs: the module's
// namespace, then builtins; NameError "name '...' is not defined" otherwise.
py::object global(py::handle module, const char *name);
// The truth value of `v`, as `if v:` takes it (errors propagate).
bool truthy(py::handle v);
// seq[i] for any sequence (errors propagate, e.g. IndexError).
py::object item(py::handle seq, Py_ssize_t i);
// `item in container` (errors propagate).
bool contains(py::handle container, py::handle item);
// Owns the new reference a C-API call returned; a null result re-raises its error.
py::object checked(PyObject *result);
// The interpreter's `a + b` (str concatenation included, with its TypeError).
py::object add(py::handle a, py::handle b);

// import `module`; returns attribute `name` (from module import name).
py::object import_from(const char *module, const char *name);

// Runs `call` inside warnings.catch_warnings() with warnings of `category` whose message
// matches the regular expression `message` ignored: for a pandas notice about its own later
// versions that the pinned version answers a call with, which is no news to the caller.
py::object ignoring_warning(PyObject *category, const char *message, const std::function<py::object()> &call);

// True when `exc` (an exception currently being handled) is an instance of Exception,
// i.e. what `except Exception:` would catch.
bool is_exception_subclass(const py::error_already_set &exc);

// Creates a plain class through type(name, bases, namespace), with __module__ and
// __qualname__ set in the namespace first.
py::object make_class(const std::string &name, const std::string &module, py::tuple bases,
                      py::dict ns, const std::string &qualname = "");

// Sets the Python error for the C++ exception being handled; `fallback` is the type for
// exceptions that carry no Python error of their own.
void set_error_from_current_exception(PyObject *fallback);

}  // namespace orbx
