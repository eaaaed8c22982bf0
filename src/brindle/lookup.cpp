#include "brindle/lookup.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brindle {

namespace {

// Exact str objects, compared as Python compares them.
struct StrHash {
    size_t operator()(PyObject *s) const { return static_cast<size_t>(PyObject_Hash(s)); }
};
struct StrEq {
    bool operator()(PyObject *a, PyObject *b) const { return a == b || PyUnicode_Compare(a, b) == 0; }
};

// NumPy turns a text into a fixed-width string before comparing, which drops trailing
// NUL characters: such a text can equal a class that Python's == says it does not.
// `np_str` (NumPy's str scalar, which a fixed-width array yields) compares as its text.
bool hashable_text(PyObject *o, PyTypeObject *np_str) {
    if (Py_TYPE(o) != &PyUnicode_Type && Py_TYPE(o) != np_str) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    return n == 0 || PyUnicode_READ_CHAR(o, n - 1) != 0;
}

// Entry types that never compare equal to a text, whichever side NumPy asks first.
bool inert_for_text(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None;
}

enum class Mode { Generic, Text, Int, Float };

}  // namespace

py::list gather(py::handle y) {
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    PyObject *o = y.ptr();
    if (PyList_CheckExact(o)) {
        PyObject *copy = PyList_GetSlice(o, 0, PyList_GET_SIZE(o));
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(copy);
    }
    // A one-dimensional object array yields its elements themselves; a Series backed by
    // a NumPy array yields `_values.item(i)`, which is what tolist() returns in one call.
    if (Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(ndarray.ptr())) {
        if (y.attr("ndim").cast<int>() == 1 && y.attr("dtype").attr("kind").cast<std::string>() == "O")
            return y.attr("tolist")();
    } else {
        py::dict modules = py::module_::import("sys").attr("modules");
        if (modules.contains("pandas")) {
            py::object series = modules["pandas"].attr("Series");
            if (Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(series.ptr())) {
                py::object values = y.attr("_values");
                if (Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr()))
                    return values.attr("tolist")();
            }
        }
    }
    PyObject *lst = PySequence_List(o);
    if (!lst) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(lst);
}

Substitution substitute(py::handle classes, py::handle token, py::list labels) {
    py::module_ np = py::module_::import("numpy");
    py::object ndarray = np.attr("ndarray");
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());

    // How the classes can be matched: by text, by integer or by float value.
    Mode mode = Mode::Generic;
    std::unordered_map<PyObject *, int64_t, StrHash, StrEq> text;  // text -> last position
    std::unordered_set<int64_t> ints;
    std::unordered_set<double> floats;
    bool ints_exact_as_double = true;  // every integer class survives conversion to float64
    py::list entries;
    if (Py_TYPE(classes.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr()) &&
        classes.attr("ndim").cast<int>() == 1) {
        py::object dtype = classes.attr("dtype");
        std::string kind = dtype.attr("kind").cast<std::string>();
        int itemsize = dtype.attr("itemsize").cast<int>();
        bool native = dtype.attr("isnative").cast<bool>();
        if (kind == "O" || kind == "U")
            mode = Mode::Text;
        else if (kind == "i" && itemsize == 8 && native)
            mode = Mode::Int;
        else if (kind == "f" && itemsize == 8 && native)
            mode = Mode::Float;
        if (mode != Mode::Generic) entries = classes.attr("tolist")();
    }
    const Py_ssize_t nc = mode == Mode::Generic ? 0 : PyList_GET_SIZE(entries.ptr());
    for (Py_ssize_t i = 0; i < nc && mode != Mode::Generic; ++i) {
        PyObject *e = PyList_GET_ITEM(entries.ptr(), i);
        if (mode == Mode::Text) {
            if (Py_TYPE(e) == &PyUnicode_Type) {
                if (PyObject_Hash(e) == -1) throw py::error_already_set();
                text[e] = i;
            } else if (!inert_for_text(e)) {
                mode = Mode::Generic;  // an entry whose == with a text we cannot predict
            }
        } else if (mode == Mode::Int) {
            long long v = PyLong_AsLongLong(e);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            ints.insert(v);
            floats.insert(static_cast<double>(v));
            if (v > (int64_t(1) << 53) || v < -(int64_t(1) << 53)) ints_exact_as_double = false;
        } else {
            double v = PyFloat_AsDouble(e);
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (!std::isnan(v)) floats.insert(v == 0.0 ? 0.0 : v);
        }
    }

    PyTypeObject *np_int64 = reinterpret_cast<PyTypeObject *>(np.attr("int64").ptr());
    PyTypeObject *np_float64 = reinterpret_cast<PyTypeObject *>(np.attr("float64").ptr());
    PyTypeObject *np_str = reinterpret_cast<PyTypeObject *>(np.attr("str_").ptr());
    auto float_member = [&](double v) -> int {
        if (std::isnan(v)) return 0;
        return floats.count(v == 0.0 ? 0.0 : v) ? 1 : 0;
    };
    // 1 / 0 when the label's type allows an exact answer from the tables, -1 otherwise.
    auto fast_member = [&](PyObject *o) -> int {
        PyTypeObject *t = Py_TYPE(o);
        if (mode == Mode::Text) {
            if (!hashable_text(o, np_str)) return -1;
            return text.count(o) ? 1 : 0;
        }
        if (mode == Mode::Generic) return -1;
        if (t == &PyBool_Type || t == &PyLong_Type || t == np_int64) {
            long long v;
            if (t == &PyBool_Type) {
                v = o == Py_True;
            } else if (t == &PyLong_Type) {
                int overflow = 0;
                v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (overflow) return -1;  // NumPy leaves int64 for these: its own rules apply
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            } else {
                py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
                if (!idx) throw py::error_already_set();
                v = PyLong_AsLongLong(idx.ptr());
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            }
            if (mode == Mode::Int) return ints.count(v) ? 1 : 0;
            return float_member(static_cast<double>(v));
        }
        if (t == &PyFloat_Type || t == np_float64) {
            // An integer class and a float label are compared as float64.
            if (mode == Mode::Int && !ints_exact_as_double) return -1;
            return float_member(PyFloat_AS_DOUBLE(o));
        }
        return -1;
    };

    int64_t token_code = -1;
    if (mode == Mode::Text && hashable_text(token.ptr(), np_str)) {
        auto it = text.find(token.ptr());
        if (it != text.end()) token_code = it->second;
    }
    // Text classes: the base encoder codes a text by its last position in classes_, which
    // the table holds; computed here while every output is a known text.
    bool direct = mode == Mode::Text && n > 0;
    std::vector<int64_t> codes(direct ? n : 0);

    PyObject *out = PyList_New(n);
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *label = PyList_GET_ITEM(labels.ptr(), i);
        int found = fast_member(label);
        bool exact = found >= 0;
        if (!exact) {
            found = PySequence_Contains(classes.ptr(), label);
            if (found < 0) throw py::error_already_set();
        }
        PyObject *item = found ? label : token.ptr();
        Py_INCREF(item);
        PyList_SET_ITEM(out, i, item);
        if (direct) {
            if (found && exact && mode == Mode::Text) {
                codes[i] = text.find(label)->second;
            } else if (!found && token_code >= 0) {
                codes[i] = token_code;
            } else {
                direct = false;
            }
        }
    }
    Substitution s;
    s.labels = std::move(result);
    if (direct) {
        py::array_t<int64_t> arr(n);
        std::copy(codes.begin(), codes.end(), arr.mutable_data());
        s.codes = std::move(arr);
    }
    return s;
}

}  // namespace brindle
