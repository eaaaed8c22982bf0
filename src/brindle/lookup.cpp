#include "brindle/lookup.hpp"

#include "glue/column.hpp"
#include "glue/pandas_api.hpp"
#include "runtime/helpers.hpp"
#include "runtime/libs.hpp"
#include "runtime/runtime.hpp"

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

// Arrays of objects, texts or bytes: the base codes them label by label through a mapping
// (by last position), numbers by a binary search of sorted classes.
bool mapped_by_label(const orbx::ArrayKind &k) { return k.text() || k.kind == 'S'; }

// Numbers of any kind, complex and booleans included: what NumPy compares by value.
bool arithmetic(const orbx::ArrayKind &k) { return k.numeric() || k.kind == 'c'; }

enum class Mode { Generic, Text, Int, Float };

// Positions that a lookup answers besides a class's own.
constexpr int64_t kAbsent = -1;   // `label in classes` is false
constexpr int64_t kUnknown = -2;  // the tables cannot tell: ask the interpreter

// The classes indexed by value, each value mapped to its last position in classes_ (the
// position the base codes a text by). Built for one-dimensional arrays of texts, int64 or
// float64; any other classes are left to the interpreter's membership test.
class ClassTable {
public:
    explicit ClassTable(py::handle classes);

    bool indexed() const { return mode_ != Mode::Generic; }
    // The label's last position in classes_, kAbsent, or kUnknown when its type allows no
    // exact answer from the tables.
    int64_t position(PyObject *label) const;
    // The last NaN among float classes (kAbsent: none), kUnknown for other classes.
    int64_t nan_position() const { return mode_ == Mode::Float ? nan_position_ : kUnknown; }

private:
    void index_texts(const py::list &entries);
    void index_ints(const orbx::ColumnView &col);
    void index_floats(const orbx::ColumnView &col);
    int64_t float_position(double v) const;
    int64_t integer_position(PyObject *o, PyTypeObject *t) const;

    Mode mode_ = Mode::Generic;
    std::unordered_map<PyObject *, int64_t, StrHash, StrEq> text_;
    std::unordered_map<int64_t, int64_t> ints_;
    std::unordered_map<double, int64_t> floats_;  // -0.0 is held as 0.0
    int64_t nan_position_ = kAbsent;
    bool ints_exact_as_double_ = true;  // every integer class survives conversion to float64
    py::list entries_;                  // owns the entries the text table points at
    PyTypeObject *np_int64_ = nullptr, *np_float64_ = nullptr, *np_str_ = nullptr;
};

ClassTable::ClassTable(py::handle classes) {
    py::module_ np = orbx::numpy();
    np_int64_ = reinterpret_cast<PyTypeObject *>(np.attr("int64").ptr());
    np_float64_ = reinterpret_cast<PyTypeObject *>(np.attr("float64").ptr());
    np_str_ = reinterpret_cast<PyTypeObject *>(np.attr("str_").ptr());
    if (!orbx::is_exact_ndarray(classes)) return;
    const orbx::ArrayKind kind = orbx::array_kind(classes);
    if (kind.ndim != 1) return;
    if (kind.text())
        index_texts(orbx::as<py::list>(classes.attr("tolist")(), "classes_.tolist()"));
    else if (kind.i64())
        index_ints(orbx::view_values(classes));
    else if (kind.f64())
        index_floats(orbx::view_values(classes));
}

void ClassTable::index_texts(const py::list &entries) {
    mode_ = Mode::Text;
    entries_ = entries;
    const Py_ssize_t nc = PyList_GET_SIZE(entries.ptr());
    for (Py_ssize_t i = 0; i < nc; ++i) {
        PyObject *e = PyList_GET_ITEM(entries.ptr(), i);
        if (Py_TYPE(e) == &PyUnicode_Type) {
            if (PyObject_Hash(e) == -1) orbx::rethrow();
            text_[e] = i;
        } else if (!inert_for_text(e)) {
            mode_ = Mode::Generic;  // an entry whose == with a text we cannot predict
            return;
        }
    }
}

void ClassTable::index_ints(const orbx::ColumnView &col) {
    mode_ = Mode::Int;
    const int64_t *v = col.data<int64_t>();
    for (int64_t i = 0; i < col.n; ++i) ints_[v[i]] = i;
    // A float label meets integer classes as float64; when that would round a class, the
    // tables give no exact answer for float labels.
    const orbx::F64 as_float = orbx::to_float64(col, {orbx::BigInts::Refuse});
    ints_exact_as_double_ = static_cast<bool>(as_float);
    if (!ints_exact_as_double_) return;
    const double *f = as_float.data();
    for (int64_t i = 0; i < col.n; ++i) floats_[f[i]] = i;
}

void ClassTable::index_floats(const orbx::ColumnView &col) {
    mode_ = Mode::Float;
    const double *v = col.data<double>();
    for (int64_t i = 0; i < col.n; ++i) {
        if (std::isnan(v[i]))
            nan_position_ = i;
        else
            floats_[v[i] == 0.0 ? 0.0 : v[i]] = i;
    }
}

// Membership as NumPy's `label in classes` answers it (NaN is never a member).
int64_t ClassTable::float_position(double v) const {
    if (std::isnan(v)) return kAbsent;
    auto it = floats_.find(v == 0.0 ? 0.0 : v);
    return it == floats_.end() ? kAbsent : it->second;
}

int64_t ClassTable::integer_position(PyObject *o, PyTypeObject *t) const {
    long long v;
    if (t == &PyBool_Type) {
        v = o == Py_True;
    } else if (t == &PyLong_Type) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return kUnknown;  // NumPy leaves int64 for these: its own rules apply
        if (v == -1 && PyErr_Occurred()) orbx::rethrow();
    } else {
        py::object idx = orbx::checked(PyNumber_Index(o));
        v = PyLong_AsLongLong(idx.ptr());
        if (v == -1 && PyErr_Occurred()) orbx::rethrow();
    }
    if (mode_ == Mode::Int) {
        auto it = ints_.find(v);
        return it == ints_.end() ? kAbsent : it->second;
    }
    return float_position(static_cast<double>(v));
}

int64_t ClassTable::position(PyObject *o) const {
    PyTypeObject *t = Py_TYPE(o);
    if (mode_ == Mode::Text) {
        if (!hashable_text(o, np_str_)) return kUnknown;
        auto it = text_.find(o);
        return it == text_.end() ? kAbsent : it->second;
    }
    if (mode_ == Mode::Generic) return kUnknown;
    if (t == &PyBool_Type || t == &PyLong_Type || t == np_int64_) return integer_position(o, t);
    if (t == &PyFloat_Type || t == np_float64_) {
        // An integer class and a float label are compared as float64.
        if (mode_ == Mode::Int && !ints_exact_as_double_) return kUnknown;
        return float_position(PyFloat_AS_DOUBLE(o));
    }
    return kUnknown;
}

// Whether `label in classes` holds, and the label's position when the table knows it.
struct Match {
    bool found;
    int64_t position;  // kUnknown when found by the interpreter
};

Match match(const ClassTable &table, py::handle classes, PyObject *label) {
    int64_t position = table.position(label);
    if (position != kUnknown) return {position >= 0, position};
    int found = PySequence_Contains(classes.ptr(), label);
    if (found < 0) orbx::rethrow();
    return {found == 1, kUnknown};
}

// The codes of the labels, kept while every one of them has a known position.
class DirectCodes {
public:
    explicit DirectCodes(bool enabled, Py_ssize_t n) : enabled_(enabled && n > 0), codes_(enabled_ ? n : 0) {}
    void put(Py_ssize_t i, int64_t position) {
        if (!enabled_) return;
        if (position >= 0)
            codes_[i] = position;
        else
            enabled_ = false;
    }
    // The codes as a NumPy array, or nothing when some position was not known.
    py::object result() const {
        if (!enabled_) return py::object();
        return orbx::int_array(codes_);
    }

private:
    bool enabled_;
    std::vector<int64_t> codes_;
};

}  // namespace

bool is_nan_scalar(py::handle o) {
    if (PyFloat_Check(o.ptr())) return std::isnan(PyFloat_AS_DOUBLE(o.ptr()));
    if (PyUnicode_Check(o.ptr()) || PyLong_Check(o.ptr())) return false;
    py::object floating = orbx::numpy().attr("floating");
    int is = PyObject_IsInstance(o.ptr(), floating.ptr());
    if (is < 0) orbx::rethrow();
    if (!is) return false;
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) orbx::rethrow();
    return std::isnan(v);
}

bool holds_nan(py::handle classes) {
    const orbx::ArrayKind kind = orbx::array_kind(classes);
    if (kind.kind == 'f' || kind.kind == 'c') return orbx::truthy(orbx::numpy().attr("isnan")(classes).attr("any")());
    if (kind.kind != 'O') return false;
    py::list entries = orbx::as<py::list>(classes.attr("ravel")().attr("tolist")(), "classes_.ravel().tolist()");
    for (py::handle e : entries)
        if (is_nan_scalar(e)) return true;
    return false;
}

py::list gather(py::handle y) {
    PyObject *o = y.ptr();
    if (PyList_CheckExact(o)) return orbx::checked(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
    // A one-dimensional object array yields its elements themselves; a Series backed by
    // a NumPy array yields `_values.item(i)`, which is what tolist() returns in one call.
    if (orbx::is_exact_ndarray(y)) {
        const orbx::ArrayKind kind = orbx::array_kind(y);
        if (kind.ndim == 1 && kind.kind == 'O') return orbx::as<py::list>(y.attr("tolist")(), "y.tolist()");
    } else {
        // Only a loaded pandas can have made a Series: the encoder does not load it.
        py::dict modules = orbx::as<py::dict>(py::module_::import("sys").attr("modules"), "sys.modules");
        if (modules.contains("pandas") && Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(orbx::pandas().attr("Series").ptr())) {
            py::object values = orbx::values_of(y);
            if (orbx::is_exact_ndarray(values)) return orbx::as<py::list>(values.attr("tolist")(), "y._values.tolist()");
        }
    }
    return orbx::checked(PySequence_List(o));
}

Substitution substitute(py::handle classes, py::handle token, py::list labels) {
    const ClassTable table(classes);
    const bool no_token = token.is_none();

    // The code of the token, which replaces every label that is not a member: its last
    // position, a NaN token taking the position of the last NaN class.
    int64_t token_code = no_token ? kUnknown : table.position(token.ptr());
    if (token_code == kAbsent && table.nan_position() >= 0 && is_nan_scalar(token))
        token_code = table.nan_position();

    // Without a token a NaN label is known when the classes hold a NaN, though `in` never
    // finds one: asked once, at the first NaN label that is not found.
    int nan_held = -1;
    auto nan_known = [&](PyObject *label) {
        if (!is_nan_scalar(label)) return false;
        if (nan_held < 0) nan_held = table.nan_position() != kUnknown ? table.nan_position() >= 0 : holds_nan(classes);
        return nan_held == 1;
    };

    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    DirectCodes codes(table.indexed(), n);
    Substitution s;
    s.labels = orbx::checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *label = PyList_GET_ITEM(labels.ptr(), i);
        Match m = match(table, classes, label);
        if (!m.found && no_token && nan_known(label)) m = {true, table.nan_position()};
        if (!m.found && no_token) s.unseen.append(label);
        PyObject *item = m.found ? label : token.ptr();
        Py_INCREF(item);
        PyList_SET_ITEM(s.labels.ptr(), i, item);
        codes.put(i, m.found ? m.position : token_code);
    }
    s.codes = codes.result();
    return s;
}

void raise_unseen(py::handle classes, py::list unseen) {
    // The base maps texts one by one and reports the first it misses; numbers it checks
    // all at once and reports the distinct unseen values, sorted.
    py::module_ np = orbx::numpy();
    const orbx::ArrayKind kind = orbx::array_kind(classes);
    py::object shown;
    if (kind.kind == 0 || mapped_by_label(kind)) {
        shown = py::repr(unseen[0]);
    } else {
        try {
            shown = py::str(np.attr("unique")(np.attr("array")(unseen, py::arg("dtype") = "object")).attr("tolist")());
        } catch (py::error_already_set &e) {
            if (!orbx::is_exception_subclass(e)) throw;
            shown = py::str(unseen);  // values that do not sort together, shown as given
        }
    }
    orbx::raise(PyExc_ValueError, "y contains previously unseen labels: %U", shown.ptr());
}

py::object encode_by_position(py::object classes, py::handle labels) {
    py::module_ np = orbx::numpy();
    orbx::ArrayKind kind = orbx::array_kind(classes);
    if (kind.kind == 0 || kind.ndim != 1 || mapped_by_label(kind)) return py::object();
    // Numbers are compared in the type NumPy gives labels and classes together (large
    // integers meet float labels as float64).
    py::object y = np.attr("asarray")(labels);
    if (arithmetic(kind) && arithmetic(orbx::array_kind(y))) {
        py::object common = np.attr("result_type")(classes.attr("dtype"), y.attr("dtype"));
        classes = orbx::as<py::array>(classes.attr("astype")(common, py::arg("copy") = false), "classes_.astype()");
        kind = orbx::array_kind(classes);
    }
    // A stable sort keeps equal values in classes_ order, so the last of each run is the
    // value's last position; NaN (NaT) entries count as one value, as np.unique takes them.
    py::object order = np.attr("argsort")(classes, py::arg("kind") = "stable");
    py::object sorted = classes[order];
    const Py_ssize_t n = orbx::length(sorted);
    py::object last = np.attr("ones")(n, py::arg("dtype") = "bool");
    if (n > 1) {
        py::object tail = sorted[py::slice(1, n, 1)], head = sorted[py::slice(0, n - 1, 1)];
        py::object same = tail.attr("__eq__")(head);
        py::object missing = kind.kind == 'f' || kind.kind == 'c' ? np.attr("isnan")
                             : kind.kind == 'M' || kind.kind == 'm' ? np.attr("isnat")
                                                          : py::object();
        if (missing) same = same.attr("__or__")(missing(tail).attr("__and__")(missing(head)));
        last[py::slice(0, n - 1, 1)] = same.attr("__invert__")();
    }
    py::object proxy = py::module_::import("sklearn.preprocessing").attr("LabelEncoder")();
    proxy.attr("classes_") = sorted[last];
    py::object codes = proxy.attr("transform")(labels);
    if (orbx::length(codes) == 0) return codes;
    return py::object(order[last])[codes];
}

}  // namespace brindle
