// Function objects: plain Python-looking functions that carry __defaults__ (the very
// default objects), __annotations__ (texts) and __signature__, bind as methods, and parse
// their arguments with the package's exact count, keyword and type errors before the body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orbx {

namespace py = pybind11;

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

}  // namespace orbx
