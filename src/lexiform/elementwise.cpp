// Element-wise and pairwise operators: each derives one column from one or two columns of
// the working table, writes it under its generated name into the table it was given and
// returns that table.
//
// Every operator reads the token classes, Const and the library modules from the module
// namespace at each call, so rebinding them at run time is honoured. Where the table
// library would loop over rows in the interpreter (sigmoid, combine) or spend several
// passes on a standardisation, a C++ path computes the same values for the plain NumPy
// column kinds the column view admits (kernel path); every other column goes through the
// library calls themselves (pandas path).
#include <pybind11/numpy.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "kernels/column_stats.hpp"
#include "kernels/elementwise.hpp"
#include "lexiform/column.hpp"
#include "lexiform/names.hpp"
#include "lexiform/texts.hpp"

namespace lexiform {

namespace {

namespace K = orbx::kernels;

py::object column(py::handle df, py::handle label) { return df[label]; }

// Two float64/int64 columns of one length: both int64, or both read as float64 (an int64
// side converted as NumPy casts it when it meets a float64 one).
struct NumPair {
    ColumnView a, b;
    bool ints = false;
    int64_t n = 0;
    F64 fa, fb;  // the float64 sides, when needed (kept alive while they are read)
    const double *da = nullptr, *db = nullptr;

    bool init(py::handle c1, py::handle c2, bool want_doubles) {
        a = view(c1);
        b = view(c2);
        if (!a.number() || !b.number() || a.n != b.n) return false;
        n = a.n;
        ints = a.i64() && b.i64();
        if (ints && !want_doubles) return true;
        fa = to_float64(a);
        fb = to_float64(b);
        da = fa.data();
        db = fb.data();
        return true;
    }

    const int64_t *ia() const { return a.data<int64_t>(); }
    const int64_t *ib() const { return b.data<int64_t>(); }
};

py::array bool_array(int64_t n) {
    return py::array(py::dtype("bool"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// ---------------------------------------------------------------------------
// add, subtract, multiply, divide: the operation, then the standardisation.

struct ArithOp {
    const char *name;
    const char *member;
    K::Arith op;
    PyObject *(*binary)(PyObject *, PyObject *);
};

const ArithOp kArith[] = {
    {"add", "ADD", K::Arith::Add, PyNumber_Add},
    {"subtract", "SUBTRACT", K::Arith::Subtract, PyNumber_Subtract},
    {"multiply", "MULTIPLY", K::Arith::Multiply, PyNumber_Multiply},
    {"divide", "DIVIDE", K::Arith::Divide, PyNumber_TrueDivide},
};

py::object binary(PyObject *(*f)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return orbx::checked(f(a.ptr(), b.ptr()));
}

// float64/int64 operands: the whole computation in one kernel pass per statistic.
bool arith_fast(const ArithOp &op, py::handle df, const py::object &name, py::handle c1,
                py::handle c2) {
    const bool divide = op.op == K::Arith::Divide;
    // The gaps of a quotient are found as the module's `np.nan`: only NumPy's own is the
    // NaN the kernel replaces (a missing `np` fails on the pandas path, after the
    // quotient and its infinities are written).
    if (divide && !orbx::np_is_numpy()) return false;
    NumPair p;
    if (!p.init(c1, c2, divide)) return false;
    py::array_t<double> out(static_cast<py::ssize_t>(p.n));
    double *o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        if (p.ints && !divide) {
            // int64 results stay int64 (wrapping) until the standardisation.
            std::vector<int64_t> tmp(p.n);
            K::arith(op.op, p.ia(), p.ib(), p.n, tmp.data());
            K::standardize(tmp.data(), p.n, K::mean_std(tmp.data(), p.n), o);
        } else {
            K::arith(op.op, p.da, p.db, p.n, o);
            if (divide) K::clamp_quotient(o, p.n);
            K::standardize(o, p.n, K::mean_std(o, p.n), o);
        }
    }
    orbx::assign(df, name, out);
    return true;
}

py::object arith_operator(const ArithOp &op, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", op.member, joined({a[1], a[2]}), Assembly::Concatenated);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    if (arith_fast(op, df, name, c1, c2)) return a.get(0);

    orbx::assign(df, name, binary(op.binary, c1, c2));
    if (op.op == K::Arith::Divide) {
        const double inf = std::numeric_limits<double>::infinity();
        orbx::assign(df, name, column(df, name).attr("replace")(inf, 1e12));
        orbx::assign(df, name, column(df, name).attr("replace")(-inf, -1e12));
        orbx::assign(df, name, column(df, name).attr("replace")(orbx::np().attr("nan"), 0));
    }
    py::object values = column(df, name);
    py::object centred = values - column(df, name).attr("mean")();
    orbx::assign(df, name, binary(PyNumber_TrueDivide, centred, column(df, name).attr("std")()));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// minimize, maximize: np.min / np.max of the two columns along axis 0.

py::object minmax_operator(const char *member, const char *reduction, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", member, joined({a[1], a[2]}), Assembly::Concatenated);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    const bool maximum = std::strcmp(reduction, "max") == 0;
    NumPair p;
    if (orbx::np_is_numpy() && p.init(c1, c2, false)) {
        // The stacked reduction compares row by row: the same values without the stacking.
        if (p.ints) {
            py::array_t<int64_t> out(static_cast<py::ssize_t>(p.n));
            K::min_max(maximum, p.ia(), p.ib(), p.n, out.mutable_data());
            orbx::assign(df, name, out);
        } else {
            py::array_t<double> out(static_cast<py::ssize_t>(p.n));
            K::min_max(maximum, p.da, p.db, p.n, out.mutable_data());
            orbx::assign(df, name, out);
        }
        return a.get(0);
    }
    orbx::assign(df, name, orbx::np().attr(reduction)(list_of(c1, c2), py::arg("axis") = 0));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// One NumPy function of the column, value by value.

py::object ufunc_operator(const char *member, const char *func, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", member, a[1], Assembly::Formatted);
    py::object col = column(df, a[1]);
    orbx::assign(df, name, orbx::np().attr(func)(col));
    return a.get(0);
}

py::object quadratic(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", "QUADRATIC", a[1], Assembly::Formatted);
    py::object col = column(df, a[1]);
    ColumnView values = view(col);
    if (values.number()) {
        const int64_t n = values.n;
        if (values.f64()) {
            py::array_t<double> out(static_cast<py::ssize_t>(n));
            K::square(values.data<double>(), n, out.mutable_data());
            orbx::assign(df, name, out);
        } else {
            py::array_t<int64_t> out(static_cast<py::ssize_t>(n));
            K::square(values.data<int64_t>(), n, out.mutable_data());
            orbx::assign(df, name, out);
        }
        return a.get(0);
    }
    orbx::assign(df, name, orbx::checked(PyNumber_Power(col.ptr(), py::int_(2).ptr(), Py_None)));
    return a.get(0);
}

py::object residual(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", "RESIDUAL", a[1], Assembly::Formatted);
    py::object col = column(df, a[1]);
    py::object np = orbx::np();
    ColumnView values = view(col);
    if (orbx::np_is_numpy() && values.f64()) {
        const int64_t n = values.n;
        py::array_t<double> out(static_cast<py::ssize_t>(n));
        K::fractional_part(values.data<double>(), n, out.mutable_data());
        orbx::assign(df, name, out);
        return a.get(0);
    }
    // decimal_parts, integer_parts = np.modf(column)
    py::object decimal_parts = orbx::unpack(np.attr("modf")(col), 2)[0];
    orbx::assign(df, name, decimal_parts);
    return a.get(0);
}

// ---------------------------------------------------------------------------
// square_root, log, percentile: a statistic of the whole column first.

// The column less its minimum (NaN skipped), then np.<func>. `log` adds 1e-6 first:
// (1e-6 + v) - m, in this order, which rounds differently from 1e-6 + (v - m).
py::object shifted_operator(const char *member, const char *func, bool add_tiny, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", member, a[1], Assembly::Formatted);
    py::object np = orbx::np();
    py::object col = column(df, a[1]);
    ColumnView values = view(col);
    if (orbx::np_is_numpy() && values.f64()) {
        // float64: the minimum as the column computes it, the rest in one pass (np.log
        // itself for the logarithm, in place).
        const double m = as<py::float_>(np.attr("min")(column(df, a[1])), "np.min()").cast<double>();
        const int64_t n = values.n;
        py::array_t<double> out(static_cast<py::ssize_t>(n));
        if (add_tiny) {
            K::log_argument(values.data<double>(), n, m, out.mutable_data());
            np.attr("log")(out, py::arg("out") = out);
        } else {
            K::sqrt_from_min(values.data<double>(), n, m, out.mutable_data());
        }
        orbx::assign(df, name, out);
        return a.get(0);
    }
    py::object result;
    {
        // Intermediates are released before the assignment copies the result, as in
        // the one-line expression.
        py::object shifted = add_tiny ? binary(PyNumber_Add, py::float_(1e-6), col) : col;
        py::object m = np.attr("min")(column(df, a[1]));
        result = np.attr(func)(shifted - m);
    }
    orbx::assign(df, name, result);
    return a.get(0);
}

py::object percentile(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", "PERCENTILE", a[1], Assembly::Formatted);
    orbx::assign(df, name, column(df, a[1]).attr("rank")(py::arg("pct") = true));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// entropy: the entropy of the column's label codes, written to every row.

py::object entropy(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", "ENTROPY", a[1], Assembly::Formatted);
    py::object temp = global("LabelEncoder")().attr("fit_transform")(column(df, a[1]));
    orbx::assign(df, name, global("stats").attr("entropy")(temp));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// softmax: one distribution over the whole column.

py::object softmax(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("TimeFeatureType", "SOFTMAX", joined({a[1]}), Assembly::Formatted);
    py::object result;
    {
        py::object x = column(df, a[1]).attr("values");
        py::object np = orbx::np();
        py::object m = np.attr("max")(x);
        py::object e_x = np.attr("exp")(x - m);
        result = binary(PyNumber_TrueDivide, e_x, e_x.attr("sum")());
    }
    orbx::assign(df, name, result);
    return a.get(0);
}

// ---------------------------------------------------------------------------
// sigmoid: the logistic function of each value.

// 1 / (1 + np.exp(-x)) for the whole column at once; np.exp is the very function the
// per-value form calls, run under np.errstate(all="ignore") as Series.apply runs it.
bool sigmoid_fast(py::handle df, const py::object &name, const py::object &col) {
    ColumnView values = view(col);
    if (!values.exact_float() || values.n == 0 || !orbx::np_is_numpy()) return false;
    py::module_ np = orbx::numpy();
    F64 x = to_float64(values);
    const int64_t n = static_cast<int64_t>(x.size());
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    K::negate(x.data(), n, out.mutable_data());
    orbx::with(np.attr("errstate")(py::arg("all") = "ignore"), [&] { return np.attr("exp")(out, py::arg("out") = out); });
    K::logistic_from_exp(out.mutable_data(), n);
    orbx::assign(df, name, out);
    return true;
}

py::object sigmoid(const orbx::Binder &b, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", "SIGMOID", a[1], Assembly::Formatted);
    py::object col = column(df, a[1]);
    if (sigmoid_fast(df, name, col)) return a.get(0);
    // The local logistic function: 1 / (1 + np.exp(-x)), np read when it runs.
    py::object logistic = b.func(
        "sigmoid", {"x"},
        [](const orbx::Args &fa) -> py::object {
            py::object e = orbx::np().attr("exp")(orbx::checked(PyNumber_Negative(fa[0].ptr())));
            py::object denom = binary(PyNumber_Add, py::int_(1), e);
            return binary(PyNumber_TrueDivide, py::int_(1), denom);
        },
        nullptr, nullptr, "sigmoid.<locals>.sigmoid");
    orbx::assign(df, name, col.attr("apply")(logistic));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// combine: str(a) + "_" + str(b) per row.

bool combine_fast(py::handle df, const py::object &name, const py::object &c1, const py::object &c2) {
    py::object out = joined_texts(c1, c2);
    if (!out) return false;
    // Built like the Series that the concatenation returns (same constructor, same index).
    py::object result = py::type::handle_of(c1)(out, py::arg("index") = c1.attr("index"));
    orbx::assign(df, name, result);
    return true;
}

py::object combine(const orbx::Binder &b, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("FeatureType", "COMBINE", joined({a[1], a[2]}), Assembly::Formatted);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    if (combine_fast(df, name, c1, c2)) return a.get(0);
    py::object text = b.func(
        "<lambda>", {"x"},
        [](const orbx::Args &fa) -> py::object { return py::str(fa[0]); }, nullptr, nullptr,
        "combine.<locals>.<lambda>");
    py::object left = binary(PyNumber_Add, c1.attr("agg")(text), py::str("_"));
    orbx::assign(df, name, binary(PyNumber_Add, left, c2.attr("agg")(text)));
    return a.get(0);
}

// ---------------------------------------------------------------------------
// bigger, smaller, equal, orop.

py::object compare_operator(const char *member, int op, const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("TimeFeatureType", member, joined({a[1], a[2]}), Assembly::Formatted);
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    NumPair p;
    if (p.init(c1, c2, false)) {
        const K::Compare kop = op == Py_GT ? K::Compare::Greater : op == Py_LT ? K::Compare::Less : K::Compare::Equal;
        py::array out = bool_array(p.n);
        auto *o = static_cast<uint8_t *>(out.mutable_data());
        if (p.ints)
            K::compare(kop, p.ia(), p.ib(), p.n, o);
        else
            K::compare(kop, p.da, p.db, p.n, o);
        orbx::assign(df, name, out);
        return a.get(0);
    }
    orbx::assign(df, name, orbx::checked(PyObject_RichCompare(c1.ptr(), c2.ptr(), op)));
    return a.get(0);
}

py::object orop(const orbx::Args &a) {
    py::handle df = a[0];
    py::object name = feature_name("TimeFeatureType", "OROP", joined({a[1], a[2]}), Assembly::Formatted);
    py::object np = orbx::np();
    py::object c1 = column(df, a[1]);
    py::object c2 = column(df, a[2]);
    NumPair p;
    // np.mean of a column is the column's own mean; the kernel computes it the same way.
    if (orbx::np_is_numpy() && p.init(c1, c2, true)) {
        double mean_val;
        if (p.ints) {
            std::vector<int64_t> sums(p.n);
            K::arith(K::Arith::Add, p.ia(), p.ib(), p.n, sums.data());
            mean_val = K::mean(sums.data(), p.n);
        } else {
            std::vector<double> sums(p.n);
            K::arith(K::Arith::Add, p.da, p.db, p.n, sums.data());
            mean_val = K::mean(sums.data(), p.n);
        }
        py::array out = bool_array(p.n);
        K::either_greater(p.da, p.db, mean_val, p.n, static_cast<uint8_t *>(out.mutable_data()));
        orbx::assign(df, name, out);
        return a.get(0);
    }
    py::object mean_val = np.attr("mean")(c1 + c2);
    auto gt = [&](py::handle label) {
        return orbx::checked(PyObject_RichCompare(column(df, label).ptr(), mean_val.ptr(), Py_GT));
    };
    py::object left = gt(a[1]);
    py::object right = gt(a[2]);
    orbx::assign(df, name, binary(PyNumber_Or, left, right));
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

    b.def("square_root", one_num,
          [](const orbx::Args &a) { return shifted_operator("SQUARE_ROOT", "sqrt", false, a); },
          "tools for square_root encode");
    b.def("log", one_num, [](const orbx::Args &a) { return shifted_operator("LOG", "log", true, a); });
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
