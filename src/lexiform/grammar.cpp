// The feature-name parser: split_features cuts "op###a|||b$$$" into its token and operands,
// is_combination_feature tells generated names from raw column names.
#include "lexiform/lexiform.hpp"

namespace lexiform {

namespace {

const char *const kSplitFeaturesDoc =
    "解析特征名字\n"
    "\n"
    "    Args:\n"
    "        key (str): 特征名字\n"
    "\n"
    "    Returns:\n"
    "        list(str): [操作符, 特征1, 特征2, 加权比例]\n"
    "    ";

// Names stored in training results were produced by a scanner that reads the second and third
// character of a marker without a bound check; malformed names must fail the same way, so the
// scan keeps that shape: one unchecked read raises the interpreter's text IndexError.
class Scanner {
public:
    explicit Scanner(PyObject *key)
        : kind_(PyUnicode_KIND(key)), data_(PyUnicode_DATA(key)), n_(PyUnicode_GET_LENGTH(key)) {}

    Py_ssize_t size() const { return n_; }

    // True when the character at i equals c; raises for a position behind the end.
    bool is(Py_ssize_t i, Py_UCS4 c) const {
        if (i >= n_) orbx::raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ(kind_, data_, i) == c;
    }

    // Three equal characters starting at i, read left to right up to the first mismatch.
    bool marker(Py_ssize_t i, Py_UCS4 c) const { return is(i, c) && is(i + 1, c) && is(i + 2, c); }

private:
    int kind_;
    const void *data_;
    Py_ssize_t n_;
};

py::str slice(PyObject *key, Py_ssize_t a, Py_ssize_t b) {
    // key[a:b] with a, b >= 0: empty when b <= a, clipped at the end.
    return as<py::str>(orbx::checked(PyUnicode_Substring(key, a, b)), "a slice of the name");
}

py::object split_features(const orbx::Args &a) {
    PyObject *key = a[0].ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(key) < 0) orbx::rethrow();
#endif
    const Scanner s(key);
    Py_ssize_t left = 0, right = 0, separator1 = -1, separator2 = -1;
    Py_ssize_t depth = 0, left_count = 0, i = 0;
    while (i < s.size()) {
        if (s.marker(i, '#')) {
            if (++left_count == 1) left = i;
            ++depth;
            i += 3;
        } else if (s.marker(i, '$')) {
            if (depth == 0) orbx::raise(PyExc_IndexError, "pop from empty list");
            if (--depth == 0) right = i;
            i += 3;
        } else if (s.marker(i, '|') && depth == 1) {
            if (separator1 < 0)
                separator1 = i;
            else
                separator2 = i;
            // One step only: in a run of four bars every start of three bars is a separator.
            i += 1;
        } else {
            i += 1;
        }
    }
    py::list out;
    out.append(slice(key, 0, left));
    if (separator2 < 0 && separator1 != -1) {
        out.append(slice(key, left + 3, separator1));
        out.append(slice(key, separator1 + 3, right));
    } else if (separator2 < 0) {
        out.append(slice(key, left + 3, right));
    } else {
        out.append(slice(key, left + 3, separator1));
        out.append(slice(key, separator1 + 3, separator2));
        out.append(slice(key, separator2 + 3, right));
    }
    return std::move(out);
}

py::object is_combination_feature(const orbx::Args &a) {
    // Counter is taken from the module namespace; any value it can count is accepted, with
    // Python's own arithmetic on the counts.
    py::object counts = global("Counter")(a[0]);
    py::object three = py::int_(3);
    py::object d = orbx::checked(PyNumber_FloorDivide(py::object(counts[py::str("$")]).ptr(), three.ptr()));
    py::object h = orbx::checked(PyNumber_FloorDivide(py::object(counts[py::str("#")]).ptr(), three.ptr()));
    // min(d, h) > 0
    int h_smaller = PyObject_RichCompareBool(h.ptr(), d.ptr(), Py_LT);
    if (h_smaller < 0) orbx::rethrow();
    return orbx::checked(PyObject_RichCompare((h_smaller ? h : d).ptr(), py::int_(0).ptr(), Py_GT));
}

}  // namespace

void register_grammar(orbx::Binder &b) {
    b.def("split_features", {orbx::Param("key").str()}, split_features, kSplitFeaturesDoc);
    b.def("is_combination_feature", {"feature_name"}, is_combination_feature);
}

}  // namespace lexiform
