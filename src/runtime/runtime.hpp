// The small runtime every orbilux extension module is built on.
//
// pybind11 gives us reference counting, casting and exception translation. What it
// cannot express is how these modules must look from Python:
//   * multi-phase module initialisation where one module object serves every name the
//     file is imported under, and a second interpreter or a second module object is
//     refused (ORBX_MODULE);
//   * plain Python-looking function objects that carry __defaults__, __annotations__,
//     __signature__, bind as methods and raise the package's exact argument errors
//     (Function / make_function);
//   * plain classes created through type(name, bases, namespace) (make_class).
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/compat.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace orbx {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module definition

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
#define ORBX_MODULE(NAME, QUALNAME, DOC)                                                 \
    static void orbx_exec_##NAME(pybind11::module_ &);                                   \
    static ::orbx::ModuleSlot orbx_slot_##NAME{#NAME, QUALNAME, DOC, &orbx_exec_##NAME}; \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##NAME() {        \
        return ::orbx::module_init(orbx_slot_##NAME);                                    \
    }                                                                                    \
    static void orbx_exec_##NAME(pybind11::module_ &m)

namespace orbx {

// ---------------------------------------------------------------------------
// Function objects

// What the argument parser tests before the body runs.
enum class Check {
    Any,     // no test
    Str,     // exactly str
    OptStr,  // exactly str, or None
    OptInt,  // exactly int, or None
    List,    // exactly list
};

enum class Kind { Normal, VarArgs, VarKw };

struct Param {
    std::string name;
    py::object default_value;  // empty handle: no default
    std::string annotation;    // empty: no annotation
    Check check = Check::Any;
    Kind kind = Kind::Normal;

    Param(const char *n) : name(n) {}  // NOLINT: implicit on purpose, {"df", "col"} reads well
    Param &def(py::object v) {
        default_value = std::move(v);
        return *this;
    }
    Param &ann(const char *a) {
        annotation = a;
        return *this;
    }
    // Declared "str": exact text, tested before the body.
    Param &str() {
        check = Check::Str;
        if (annotation.empty()) annotation = "str";
        return *this;
    }
    Param &opt_str() {
        check = Check::OptStr;
        if (annotation.empty()) annotation = "Optional[str]";
        return *this;
    }
    Param &opt_int() {
        check = Check::OptInt;
        if (annotation.empty()) annotation = "Optional[int]";
        return *this;
    }
    Param &list() {
        check = Check::List;
        if (annotation.empty()) annotation = "list";
        return *this;
    }
};

inline Param varargs(const char *n) {
    Param p(n);
    p.kind = Kind::VarArgs;
    return p;
}
inline Param varkw(const char *n) {
    Param p(n);
    p.kind = Kind::VarKw;
    return p;
}

// Parsed arguments, one slot per parameter in declaration order. Slots are borrowed from
// the call (or from the function's defaults) and live for the duration of the body.
class Args {
public:
    py::handle operator[](size_t i) const { return vals_[i]; }
    py::object get(size_t i) const { return py::reinterpret_borrow<py::object>(vals_[i]); }
    size_t size() const { return n_; }

private:
    friend struct FunctionImpl;
    PyObject *const *vals_ = nullptr;
    size_t n_ = 0;
};

using Body = std::function<py::object(const Args &)>;

struct FuncSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;
    std::string doc;  // empty: __doc__ is None
    bool has_doc = false;
    std::vector<Param> params;
    std::string return_annotation;  // empty: none
};

// Creates a function object. The object holds the very default objects given.
py::object make_function(FuncSpec spec, Body body);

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

// ---------------------------------------------------------------------------
// Python-level behaviour from C++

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

}  // namespace orbx
