// Element-wise and pairwise operators: each derives one column from one or two columns of
// the working table, writes it under its generated name into the table it was given and
// returns that table.
//
// Every operator reads the token classes, Const and the library modules from the module
// namespace at each call, so rebinding them at run time is honoured. Where the table
// library would loop over rows in the interpreter (sigmoid, combine) or spend several
// passes on a standardisation, a C++ path computes the same values for the plain NumPy
// column types; every other column kind goes through the library calls themselves.
#include <pybind11/numpy.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernels/elementwise.hpp"
#include "lexiform/lexiform.hpp"

namespace lexiform {

namespace {

namespace k = orbx::kernels;

py::object global(const char *name) { return module().attr(name); }

// Two operands: the labels joined by the feature separator (text labels only).
py::object joined_name(const char *cls, const char *member, py::handle c1, py::handle c2) {
    py::object konst = global("Const");
    py::object token = global(cls).attr(member);
    py::object head = konst.attr("head_character");
    py::list labels;
    labels.append(c1);
    labels.append(c2);
    py::object text = konst.attr("feature_separator").attr("join")(labels);
    return token + head + text + konst.attr("tail_character");
}

// token + head + "{}" + tail, the placeholder then filled by str.format.
py::object template_name(const char *cls, const char *member, py::handle operand) {
    py::object konst = global("Const");
    py::object tmpl = global(cls).attr(member) + konst.attr("head_character") + py::str("{}") +
                      konst.attr("tail_character");
    return tmpl.attr("format")(operand);
}

// The template filled with the feature separator joined over the given labels.
py::object template_joined_name(const char *cls, const char *member, py::list labels) {
    py::object konst = global("Const");
    py::object tmpl = global(cls).attr(member) + konst.attr("head_character") + py::str("{}") +
                      konst.attr("tail_character");
    return tmpl.attr("format")(konst.attr("feature_separator").attr("join")(labels));
}

py::object column(py::handle df, py::handle label) { return df[label]; }

void assign(py::handle df, const py::object &name, py::handle value) {
    if (PyObject_SetItem(df.ptr(), name.ptr(), value.ptr()) < 0) orbx::rethrow();
}

// ---------------------------------------------------------------------------
// The NumPy array behind a column, when it is one.

enum class Kind { Other, F64, I64 };

// The 1-d C-contiguous NumPy array holding a column's values into `out`; false for
// anything else (extension arrays, a frame returned for a repeated label).
bool plain_values(py::handle col, py::array &out) {
    PyObject *v = PyObject_GetAttrString(col.ptr(), "_values");
    if (!v) {
        PyErr_Clear();
        return false;
    }
    py::object values = py::reinterpret_steal<py::object>(v);
    if (!py::isinstance<py::array>(values)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || arr.dtype().byteorder() == '>') return false;
    if (!(arr.flags() & py::array::c_style))
        arr = py::module_::import("numpy").attr("ascontiguousarray")(arr).cast<py::array>();
    out = arr;
    return true;
}

Kind kind_of(const py::array &arr) {
    const py::dtype dt = arr.dtype();
    if (dt.itemsize() != 8) return Kind::Other;
    if (dt.kind() == 'f') return Kind::F64;
    if (dt.kind() == 'i') return Kind::I64;
    return Kind::Other;
}

const double *f64(const py::array &a) { return static_cast<const double *>(a.data()); }
const int64_t *i64(const py::array &a) { return static_cast<const int64_t *>(a.data()); }

}  // namespace
}  // namespace lexiform

namespace lexiform {
namespace {

// ---------------------------------------------------------------------------
// add, subtract, multiply, divide: the operation, then the standardisation.

struct ArithOp {
    const char *name;
    const char *member;
    k::Arith op;
    PyObject *(*binary)(PyObject *, PyObject *);
};

const ArithOp kArith[] = {
    {"add", "ADD", k::Arith::Add, PyNumber_Add},
    {"subtract", "SUBTRACT", k::Arith::Subtract, PyNumber_Subtract},
    {"multiply", "MULTIPLY", k::Arith::Multiply, PyNumber_Multiply},
    {"divide", "DIVIDE", k::Arith::Divide, PyNumber_TrueDivide},
};

py::object binary(PyObject *(*f)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = f(a.ptr(), b.ptr());
    if (!r) orbx::rethrow();
    return py::reinterpret_steal<py::object>(r);
}

// float64/int64 operands: the whole computation in one kernel pass per statistic.
bool arith_fast(const ArithOp &op, py::handle df, const py::object &name, py::handle c1,
                py::handle c2) {
    py::array a, b;
    if (!plain_values(c1, a) || !plain_values(c2, b)) return false;
    const Kind ka = kind_of(a), kb = kind_of(b);
    if (ka == Kind::Other || kb == Kind::Other || a.size() != b.size()) return false;
    const size_t n = static_cast<size_t>(a.size());
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    double *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        if (ka == Kind::I64 && kb == Kind::I64 && op.op != k::Arith::Divide) {
            // int64 results stay int64 (wrapping) until the standardisation.
            std::vector<int64_t> tmp(n);
            k::arith(op.op, i64(a), i64(b), n, tmp.data());
            k::standardize(tmp.data(), n, k::mean_std(tmp.data(), n), o);
        } else {
            if (ka == Kind::I64 && kb == Kind::I64)
                k::divide(i64(a), i64(b), n, o);
            else if (ka == Kind::I64)
                k::arith(op.op, i64(a), f64(b), n, o);
            else if (kb == Kind::I64)
                k::arith(op.op, f64(a), i64(b), n, o);
            else
                k::arith(op.op, f64(a), f64(b), n, o);
            if (op.op == k::Arith::Divide) k::clamp_quotient(o, n);
            k::standardize(o, n, k::mean_std(o, n), o);
        }
    }
    assign(df, name, out);
    return true;
}

py::object arith_operator(const ArithOp &op, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = joined_name("FeatureType", op.member, a[1], a[2]);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    if (arith_fast(op, df, name, c1, c2)) return a.get(0);

    assign(df, name, binary(op.binary, c1, c2));
    if (op.op == k::Arith::Divide) {
        const double inf = std::numeric_limits<double>::infinity();
        assign(df, name, column(df, name).attr("replace")(inf, 1e12));
        assign(df, name, column(df, name).attr("replace")(-inf, -1e12));
        assign(df, name, column(df, name).attr("replace")(global("np").attr("nan"), 0));
    }
    py::object values = column(df, name);
    py::object centred = values - column(df, name).attr("mean")();
    assign(df, name, binary(PyNumber_TrueDivide, centred, column(df, name).attr("std")()));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// minimize, maximize: np.min / np.max of the two columns along axis 0.

py::object minmax_operator(const char *member, const char *reduction, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = joined_name("FeatureType", member, a[1], a[2]);
    py::list cols;
    cols.append(column(df, a[1]));
    cols.append(column(df, a[2]));
    assign(df, name, global("np").attr(reduction)(cols, py::arg("axis") = 0));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// One NumPy function of the column, value by value.

py::object ufunc_operator(const char *member, const char *func, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", member, a[1]);
    py::object col = column(df, a[1]);
    assign(df, name, global("np").attr(func)(col));
    return a.get(0);
}

py::object quadratic(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", "QUADRATIC", a[1]);
    py::object col = column(df, a[1]);
    PyObject *r = PyNumber_Power(col.ptr(), py::int_(2).ptr(), Py_None);
    if (!r) orbx::rethrow();
    assign(df, name, py::reinterpret_steal<py::object>(r));
    return a.get(0);
}

py::object residual(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", "RESIDUAL", a[1]);
    py::object col = column(df, a[1]);
    // decimal_parts, integer_parts = np.modf(column)
    py::object parts = global("np").attr("modf")(col);
    py::iterator it = py::iter(parts);
    std::vector<py::object> items;
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == 2)
            orbx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < 2)
        orbx::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                    static_cast<Py_ssize_t>(items.size()));
    assign(df, name, items[0]);
    return a.get(0);
}

// ---------------------------------------------------------------------------
// square_root, log, percentile: a statistic of the whole column first.

py::object square_root(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", "SQUARE_ROOT", a[1]);
    py::object np = global("np");
    py::object col = column(df, a[1]);
    py::object m = np.attr("min")(column(df, a[1]));
    assign(df, name, np.attr("sqrt")(col - m));
    return a.get(0);
}

py::object log_operator(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", "LOG", a[1]);
    py::object np = global("np");
    // (1e-6 + v) - m, in this order: the constant is added before the minimum is removed.
    py::object shifted = binary(PyNumber_Add, py::float_(1e-6), column(df, a[1]));
    py::object m = np.attr("min")(column(df, a[1]));
    assign(df, name, np.attr("log")(shifted - m));
    return a.get(0);
}

py::object percentile(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", "PERCENTILE", a[1]);
    assign(df, name, column(df, a[1]).attr("rank")(py::arg("pct") = true));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// entropy: the entropy of the column's label codes, written to every row.

py::object entropy(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = template_name("FeatureType", "ENTROPY", a[1]);
    py::object temp = global("LabelEncoder")().attr("fit_transform")(column(df, a[1]));
    assign(df, name, global("stats").attr("entropy")(temp));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// softmax: one distribution over the whole column.

py::object softmax(const orbx::Args &a) {
    py::handle df = a[0];
    py::list labels;
    labels.append(a[1]);
    py::object name = template_joined_name("TimeFeatureType", "SOFTMAX", labels);
    py::object x = column(df, a[1]).attr("values");
    py::object np = global("np");
    py::object m = np.attr("max")(x);
    py::object e_x = np.attr("exp")(x - m);
    assign(df, name, binary(PyNumber_TrueDivide, e_x, e_x.attr("sum")()));
    return a.get(0);
}

}  // namespace
}  // namespace lexiform

namespace lexiform {
namespace {

// ---------------------------------------------------------------------------
// sigmoid: the logistic function of each value.

py::module_ &numpy_module() {
    static py::module_ *np = new py::module_(py::module_::import("numpy"));
    return *np;
}

// Numbers whose interpreter value converts to float64 exactly (what `-x` then hands to
// np.exp): floats up to 64 bits, ints up to 32 bits unsigned or 64 bits signed, bools.
bool exact_as_float(const py::array &arr) {
    const py::dtype dt = arr.dtype();
    switch (dt.kind()) {
        case 'f':
            return dt.itemsize() <= 8;
        case 'i':
        case 'b':
            return true;
        case 'u':
            return dt.itemsize() <= 4;
        default:
            return false;
    }
}

// 1 / (1 + np.exp(-x)) for the whole column at once; np.exp is the very function the
// per-value form calls, run under np.errstate(all="ignore") as Series.apply runs it.
bool sigmoid_fast(py::handle df, const py::object &name, const py::object &col) {
    py::array arr;
    if (!plain_values(col, arr) || arr.size() == 0 || !exact_as_float(arr)) return false;
    py::module_ &np = numpy_module();
    py::object exp = global("np").attr("exp");
    if (!exp.is(np.attr("exp"))) return false;
    py::array x = arr;
    if (kind_of(arr) != Kind::F64) x = arr.attr("astype")(np.attr("float64")).cast<py::array>();
    const size_t n = static_cast<size_t>(x.size());
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    k::negate(f64(x), n, out.mutable_data());
    {
        py::object state = np.attr("errstate")(py::arg("all") = "ignore");
        state.attr("__enter__")();
        try {
            exp(out, py::arg("out") = out);
        } catch (...) {
            state.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        state.attr("__exit__")(py::none(), py::none(), py::none());
    }
    k::logistic_from_exp(out.mutable_data(), n);
    assign(df, name, out);
    return true;
}

py::object sigmoid(const orbx::Binder &b, const orbx::Args &a) {
    py::handle df = a[0];
    // The local logistic function: 1 / (1 + np.exp(-x)), np read when it runs.
    py::object logistic = b.func(
        "sigmoid", {"x"},
        [](const orbx::Args &fa) -> py::object {
            PyObject *neg = PyNumber_Negative(fa[0].ptr());
            if (!neg) orbx::rethrow();
            py::object e = global("np").attr("exp")(py::reinterpret_steal<py::object>(neg));
            py::object denom = binary(PyNumber_Add, py::int_(1), e);
            return binary(PyNumber_TrueDivide, py::int_(1), denom);
        },
        nullptr, nullptr, "sigmoid.<locals>.sigmoid");
    py::object name = template_name("FeatureType", "SIGMOID", a[1]);
    py::object col = column(df, a[1]);
    if (sigmoid_fast(df, name, col)) return a.get(0);
    assign(df, name, col.attr("apply")(logistic));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// combine: str(a) + "_" + str(b) per row.

// One operand's values as texts: numbers are formatted in C++, objects through str().
class Texts {
public:
    // False for column kinds whose str() the C++ formatting does not reproduce.
    bool init(const py::object &col) {
        if (!plain_values(col, arr_)) return false;
        const py::dtype dt = arr_.dtype();
        kind_ = dt.kind();
        py::module_ &np = numpy_module();
        switch (kind_) {
            case 'f':
                if (dt.itemsize() > 8) return false;
                if (dt.itemsize() != 8) arr_ = arr_.attr("astype")(np.attr("float64")).cast<py::array>();
                return true;
            case 'i':
                if (dt.itemsize() != 8) arr_ = arr_.attr("astype")(np.attr("int64")).cast<py::array>();
                return true;
            case 'u':
                if (dt.itemsize() != 8) arr_ = arr_.attr("astype")(np.attr("uint64")).cast<py::array>();
                return true;
            case 'b':
                return dt.itemsize() == 1;
            case 'O':
                return true;
            default:
                return false;
        }
    }

    // Row i's text: either ascii chars in buf (returns nullptr) or a new str reference.
    // Sets *failed on a Python error (an object whose str() raises).
    PyObject *text(size_t i, char *buf, size_t *len, bool *failed) const {
        const void *d = arr_.data();
        switch (kind_) {
            case 'f':
                *len = k::float_text(static_cast<const double *>(d)[i], buf);
                return nullptr;
            case 'i':
                *len = k::int_text(static_cast<const int64_t *>(d)[i], buf);
                return nullptr;
            case 'u':
                *len = k::uint_text(static_cast<const uint64_t *>(d)[i], buf);
                return nullptr;
            case 'b':
                if (static_cast<const uint8_t *>(d)[i]) {
                    std::memcpy(buf, "True", 4);
                    *len = 4;
                } else {
                    std::memcpy(buf, "False", 5);
                    *len = 5;
                }
                return nullptr;
            default: {
                PyObject *s = PyObject_Str(static_cast<PyObject *const *>(d)[i]);
                if (!s) *failed = true;
                return s;
            }
        }
    }

    size_t size() const { return static_cast<size_t>(arr_.size()); }

private:
    py::array arr_;
    char kind_ = 0;
};

// left + "_" + right as one str; a piece is either ascii chars or a str object.
PyObject *join_texts(const char *lbuf, size_t llen, PyObject *lobj, const char *rbuf, size_t rlen,
                     PyObject *robj) {
    if (lobj) llen = static_cast<size_t>(PyUnicode_GET_LENGTH(lobj));
    if (robj) rlen = static_cast<size_t>(PyUnicode_GET_LENGTH(robj));
    const Py_ssize_t size = static_cast<Py_ssize_t>(llen + 1 + rlen);
    const bool ascii = (!lobj || PyUnicode_IS_ASCII(lobj)) && (!robj || PyUnicode_IS_ASCII(robj));
    if (ascii) {
        PyObject *s = PyUnicode_New(size, 127);
        if (!s) return nullptr;
        char *d = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(s));
        std::memcpy(d, lobj ? PyUnicode_DATA(lobj) : lbuf, llen);
        d[llen] = '_';
        std::memcpy(d + llen + 1, robj ? PyUnicode_DATA(robj) : rbuf, rlen);
        return s;
    }
    // The widest operand decides the storage, as str concatenation does.
    Py_UCS4 maxchar = 127;
    if (lobj && PyUnicode_MAX_CHAR_VALUE(lobj) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(lobj);
    if (robj && PyUnicode_MAX_CHAR_VALUE(robj) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(robj);
    PyObject *s = PyUnicode_New(size, maxchar);
    if (!s) return nullptr;
    const int kind = PyUnicode_KIND(s);
    void *d = PyUnicode_DATA(s);
    Py_ssize_t pos = 0;
    auto put = [&](const char *buf, size_t len, PyObject *obj) {
        if (obj) {
            PyUnicode_CopyCharacters(s, pos, obj, 0, static_cast<Py_ssize_t>(len));
        } else {
            for (size_t i = 0; i < len; ++i) PyUnicode_WRITE(kind, d, pos + static_cast<Py_ssize_t>(i), buf[i]);
        }
        pos += static_cast<Py_ssize_t>(len);
    };
    put(lbuf, llen, lobj);
    PyUnicode_WRITE(kind, d, pos, '_');
    ++pos;
    put(rbuf, rlen, robj);
    return s;
}

// Builds the object column of texts; false (no error set) when a str() raised, so the
// caller replays the table library's own road, whose handling of that error differs.
bool combine_fast(py::handle df, const py::object &name, const py::object &c1, const py::object &c2) {
    Texts left, right;
    if (!left.init(c1) || !right.init(c2)) return false;
    const size_t n = left.size();
    // An empty operand keeps its own dtype through `agg`, which the concatenation refuses
    // for numbers: the library road reproduces that.
    if (n == 0 || right.size() != n) return false;
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    PyObject **o = static_cast<PyObject **>(out.mutable_data());
    char lbuf[k::kMaxText], rbuf[k::kMaxText];
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
        size_t llen = 0, rlen = 0;
        PyObject *lobj = left.text(i, lbuf, &llen, &failed);
        if (failed) break;
        PyObject *robj = right.text(i, rbuf, &rlen, &failed);
        if (failed) {
            Py_XDECREF(lobj);
            break;
        }
        PyObject *s = join_texts(lbuf, llen, lobj, rbuf, rlen, robj);
        Py_XDECREF(lobj);
        Py_XDECREF(robj);
        if (!s) orbx::rethrow();
        o[i] = s;
    }
    if (failed) {
        PyErr_Clear();
        return false;
    }
    // Built like the Series that the concatenation returns (same constructor, same index).
    py::object result = py::type::handle_of(c1)(out, py::arg("index") = c1.attr("index"));
    assign(df, name, result);
    return true;
}

py::object combine(const orbx::Binder &b, const orbx::Args &a) {
    py::handle df = a[0];
    py::list labels;
    labels.append(a[1]);
    labels.append(a[2]);
    py::object name = template_joined_name("FeatureType", "COMBINE", labels);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    if (combine_fast(df, name, c1, c2)) return a.get(0);
    py::object text = b.func(
        "<lambda>", {"x"},
        [](const orbx::Args &fa) -> py::object { return py::str(fa[0]); }, nullptr, nullptr,
        "combine.<locals>.<lambda>");
    py::object left = binary(PyNumber_Add, c1.attr("agg")(text), py::str("_"));
    assign(df, name, binary(PyNumber_Add, left, c2.attr("agg")(text)));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// bigger, smaller, equal, orop.

py::object compare_operator(const char *member, int op, const orbx::Args &a) {
    py::handle df = a[0];
    py::list labels;
    labels.append(a[1]);
    labels.append(a[2]);
    py::object name = template_joined_name("TimeFeatureType", member, labels);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    PyObject *r = PyObject_RichCompare(c1.ptr(), c2.ptr(), op);
    if (!r) orbx::rethrow();
    assign(df, name, py::reinterpret_steal<py::object>(r));
    return a.get(0);
}

py::object orop(const orbx::Args &a) {
    py::handle df = a[0];
    py::list labels;
    labels.append(a[1]);
    labels.append(a[2]);
    py::object name = template_joined_name("TimeFeatureType", "OROP", labels);
    py::object mean_val = global("np").attr("mean")(column(df, a[1]) + column(df, a[2]));
    auto gt = [&](py::handle label) {
        PyObject *r = PyObject_RichCompare(column(df, label).ptr(), mean_val.ptr(), Py_GT);
        if (!r) orbx::rethrow();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object left = gt(a[1]);
    py::object right = gt(a[2]);
    assign(df, name, binary(PyNumber_Or, left, right));
    return a.get(0);
}

}  // namespace

void register_elementwise(orbx::Binder &b) {
    const std::vector<orbx::Param> two_num = {"df", "num_col1", "num_col2"};
    const std::vector<orbx::Param> one_num = {"df", "num_col"};
    const std::vector<orbx::Param> one_col = {"df", "col"};
    const std::vector<orbx::Param> two_col = {"df", "col1", "col2"};

    for (const ArithOp &op : kArith) {
        const ArithOp *p = &op;
        b.def(op.name, two_num, [p](const orbx::Args &a) { return arith_operator(*p, a); });
    }
    b.def("minimize", two_num, [](const orbx::Args &a) { return minmax_operator("MINIMIZE", "min", a); });
    b.def("maximize", two_num, [](const orbx::Args &a) { return minmax_operator("MAXIMIZE", "max", a); });

    b.def("sine", one_num, [](const orbx::Args &a) { return ufunc_operator("SINE", "sin", a); },
          "tools for sine encode");
    b.def("cosine", one_num, [](const orbx::Args &a) { return ufunc_operator("COSINE", "cos", a); },
          "tools for cosine encode");
    b.def("round", one_num, [](const orbx::Args &a) { return ufunc_operator("ROUND", "round", a); });
    b.def("quadratic", one_num, quadratic);
    b.def("residual", one_num, residual);

    b.def("square_root", one_num, square_root, "tools for square_root encode");
    b.def("log", one_num, log_operator);
    b.def("percentile", one_num, percentile, "tools for percentile encode");

    // The registration's binder lives only during loading: the operators keep a copy.
    auto binder = std::make_shared<orbx::Binder>(b);
    b.def("sigmoid", one_num, [binder](const orbx::Args &a) { return sigmoid(*binder, a); });
    b.def("softmax", one_col, softmax);
    b.def("entropy", one_col, entropy, "tools for entropy encode");
    b.def("combine", {"df", "group_col1", "group_col2"},
          [binder](const orbx::Args &a) { return combine(*binder, a); });

    b.def("bigger", two_col, [](const orbx::Args &a) { return compare_operator("BIGGER", Py_GT, a); });
    b.def("smaller", two_col, [](const orbx::Args &a) { return compare_operator("SMALLER", Py_LT, a); });
    b.def("equal", two_col, [](const orbx::Args &a) { return compare_operator("EQUAL", Py_EQ, a); });
    b.def("orop", two_col, orop);
}

}  // namespace lexiform
