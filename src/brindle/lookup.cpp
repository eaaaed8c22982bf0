#include "brindle/lookup.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <unordered_map>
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

bool is_nan_scalar(py::handle o) {
    if (PyFloat_Check(o.ptr())) return std::isnan(PyFloat_AS_DOUBLE(o.ptr()));
    py::object floating = py::module_::import("numpy").attr("floating");
    int is = PyObject_IsInstance(o.ptr(), floating.ptr());
    if (is < 0) throw py::error_already_set();
    return is && std::isnan(py::float_(py::reinterpret_borrow<py::object>(o)).cast<double>());
}

bool holds_nan(py::handle classes) {
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    if (!py::isinstance(classes, ndarray)) return false;
    std::string kind = classes.attr("dtype").attr("kind").cast<std::string>();
    if (kind == "f" || kind == "c")
        return py::module_::import("numpy").attr("isnan")(classes).attr("any")().cast<bool>();
    if (kind != "O") return false;
    py::list entries = classes.attr("ravel")().attr("tolist")();
    for (py::handle e : entries)
        if (is_nan_scalar(e)) return true;
    return false;
}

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
    // Every table maps a class to its last position in classes_.
    std::unordered_map<PyObject *, int64_t, StrHash, StrEq> text;
    std::unordered_map<int64_t, int64_t> ints;
    std::unordered_map<double, int64_t> floats;  // -0.0 is held as 0.0
    int64_t nan_position = -1;                   // last NaN among float classes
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
            ints[v] = i;
            floats[static_cast<double>(v)] = i;
            if (v > (int64_t(1) << 53) || v < -(int64_t(1) << 53)) ints_exact_as_double = false;
        } else {
            double v = PyFloat_AsDouble(e);
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (std::isnan(v))
                nan_position = i;
            else
                floats[v == 0.0 ? 0.0 : v] = i;
        }
    }

    PyTypeObject *np_int64 = reinterpret_cast<PyTypeObject *>(np.attr("int64").ptr());
    PyTypeObject *np_float64 = reinterpret_cast<PyTypeObject *>(np.attr("float64").ptr());
    PyTypeObject *np_str = reinterpret_cast<PyTypeObject *>(np.attr("str_").ptr());
    // Membership as NumPy's `label in classes` answers it (NaN is never a member).
    auto float_position = [&](double v) -> int64_t {
        if (std::isnan(v)) return -1;
        auto it = floats.find(v == 0.0 ? 0.0 : v);
        return it == floats.end() ? -1 : it->second;
    };
    // The label's last position in classes_ (-1: not a member) when its type allows an
    // exact answer from the tables; -2 otherwise.
    auto fast_position = [&](PyObject *o) -> int64_t {
        PyTypeObject *t = Py_TYPE(o);
        if (mode == Mode::Text) {
            if (!hashable_text(o, np_str)) return -2;
            auto it = text.find(o);
            return it == text.end() ? -1 : it->second;
        }
        if (mode == Mode::Generic) return -2;
        if (t == &PyBool_Type || t == &PyLong_Type || t == np_int64) {
            long long v;
            if (t == &PyBool_Type) {
                v = o == Py_True;
            } else if (t == &PyLong_Type) {
                int overflow = 0;
                v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (overflow) return -2;  // NumPy leaves int64 for these: its own rules apply
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            } else {
                py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
                if (!idx) throw py::error_already_set();
                v = PyLong_AsLongLong(idx.ptr());
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            }
            if (mode == Mode::Int) {
                auto it = ints.find(v);
                return it == ints.end() ? -1 : it->second;
            }
            return float_position(static_cast<double>(v));
        }
        if (t == &PyFloat_Type || t == np_float64) {
            // An integer class and a float label are compared as float64.
            if (mode == Mode::Int && !ints_exact_as_double) return -2;
            return float_position(PyFloat_AS_DOUBLE(o));
        }
        return -2;
    };

    // The code of the token, which replaces every label that is not a member: its last
    // position, a NaN token taking the position of the last NaN class.
    int64_t token_code = fast_position(token.ptr());
    if (token_code == -1 && mode == Mode::Float && nan_position >= 0 && is_nan_scalar(token.ptr()))
        token_code = nan_position;
    // Codes computed here while every output is a label the tables place exactly.
    bool direct = mode != Mode::Generic && n > 0;
    std::vector<int64_t> codes(direct ? n : 0);

    PyObject *out = PyList_New(n);
    if (!out) throw py::error_already_set();
    py::list result = py::reinterpret_steal<py::list>(out);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *label = PyList_GET_ITEM(labels.ptr(), i);
        int64_t position = fast_position(label);
        bool exact = position != -2;
        int found;
        if (exact) {
            found = position >= 0;
        } else {
            found = PySequence_Contains(classes.ptr(), label);
            if (found < 0) throw py::error_already_set();
        }
        PyObject *item = found ? label : token.ptr();
        Py_INCREF(item);
        PyList_SET_ITEM(out, i, item);
        if (direct) {
            if (found && exact)
                codes[i] = position;
            else if (!found && token_code >= 0)
                codes[i] = token_code;
            else
                direct = false;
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

py::object encode_by_position(py::object classes, py::handle labels) {
    py::module_ np = py::module_::import("numpy");
    if (!py::isinstance(classes, np.attr("ndarray")) || classes.attr("ndim").cast<int>() != 1) return py::object();
    std::string kind = classes.attr("dtype").attr("kind").cast<std::string>();
    if (kind == "O" || kind == "U" || kind == "S") return py::object();
    // Numbers are compared in the type NumPy gives labels and classes together (large
    // integers meet float labels as float64).
    const std::string numeric = "biufc";
    py::object y_dtype = np.attr("asarray")(labels).attr("dtype");
    if (numeric.find(kind) != std::string::npos &&
        numeric.find(y_dtype.attr("kind").cast<std::string>()) != std::string::npos) {
        py::object common = np.attr("result_type")(classes.attr("dtype"), y_dtype);
        classes = classes.attr("astype")(common, py::arg("copy") = false);
        kind = common.attr("kind").cast<std::string>();
    }
    // A stable sort keeps equal values in classes_ order, so the last of each run is the
    // value's last position; NaN (NaT) entries count as one value, as np.unique takes them.
    py::object order = np.attr("argsort")(classes, py::arg("kind") = "stable");
    py::object sorted = classes[order];
    const Py_ssize_t n = py::len(sorted);
    py::object last = np.attr("ones")(n, py::arg("dtype") = "bool");
    if (n > 1) {
        py::object tail = sorted[py::slice(1, n, 1)], head = sorted[py::slice(0, n - 1, 1)];
        py::object same = tail.attr("__eq__")(head);
        py::object missing = kind == "f" || kind == "c" ? np.attr("isnan")
                             : kind == "M" || kind == "m" ? np.attr("isnat")
                                                          : py::object();
        if (missing) same = same.attr("__or__")(missing(tail).attr("__and__")(missing(head)));
        last[py::slice(0, n - 1, 1)] = same.attr("__invert__")();
    }
    py::object proxy = py::module_::import("sklearn.preprocessing").attr("LabelEncoder")();
    proxy.attr("classes_") = sorted[last];
    py::object codes = proxy.attr("transform")(labels);
    if (py::len(codes) == 0) return codes;
    return py::object(order[last])[codes];
}

}  // namespace brindle
