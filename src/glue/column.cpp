#include "glue/column.hpp"

#include "glue/pandas_api.hpp"

namespace orbx {

ArrayKind array_kind(py::handle obj) {
    ArrayKind k;
    if (!py::isinstance<py::array>(obj)) return k;
    const py::dtype dt = py::reinterpret_borrow<py::array>(obj).dtype();
    k.kind = dt.kind();
    k.itemsize = static_cast<int>(dt.itemsize());
    k.ndim = static_cast<int>(py::reinterpret_borrow<py::array>(obj).ndim());
    k.native = dt.byteorder() != '>';
    return k;
}

bool is_exact_ndarray(py::handle obj) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(numpy().attr("ndarray").ptr());
}

namespace {

// A default-made array_t is a real empty array, not a null handle: a refusal must be null so
// that `if (!x)` tells it from a column of no rows.
F64 refused() { return py::reinterpret_steal<F64>(py::handle()); }

// Fills the kernel-path part of `v` from `values` when they qualify.
void admit(ColumnView &v, py::object values) {
    const ArrayKind k = array_kind(values);
    if (k.kind == 0 || k.ndim != 1 || !k.native) return;
    if (!k.numeric() && k.kind != 'O') return;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (!(arr.flags() & py::array::c_style))
        arr = as<py::array>(numpy().attr("ascontiguousarray")(arr), "numpy.ascontiguousarray()");
    static_cast<ArrayKind &>(v) = k;
    v.values = arr;
    v.n = static_cast<int64_t>(arr.shape(0));
}

}  // namespace

ColumnView view(py::handle column) {
    ColumnView v;
    v.column = py::reinterpret_borrow<py::object>(column);
    if (is_frame(column)) {
        v.is_table = true;
        return v;
    }
    if (py::object values = values_if_any(column)) admit(v, values);
    return v;
}

ColumnView take(py::handle df, py::handle label) { return view(df[label]); }

ColumnView view_values(py::handle values) {
    ColumnView v;
    v.column = py::reinterpret_borrow<py::object>(values);
    admit(v, v.column);
    return v;
}

F64 to_float64(const ColumnView &col, FloatRule rule) {
    if (col.plain() && col.numeric()) {
        if (col.f64()) return py::reinterpret_borrow<F64>(col.values);
        if (rule.big_ints == BigInts::Refuse && col.i64()) {
            const int64_t *p = col.data<int64_t>();
            for (int64_t i = 0; i < col.n; ++i)
                if (!exact_in_float64(p[i])) return refused();
        }
        F64 cast = as<F64>(col.values.attr("astype")(numpy().attr("float64")), "the float64 cast of a column");
        // The kernels read it with the column's own length (an array subclass may cast its own way).
        check_length("the float64 cast of a column", static_cast<int64_t>(cast.size()), col.n);
        return cast;
    }
    switch (rule.others) {
        case Others::Refuse:
            return refused();
        case Others::ToNumpy: {
            py::module_ np = numpy();
            py::object out = col.column.attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                                         py::arg("na_value") = np.attr("nan"));
            return converted<F64>(as<py::array>(out, "to_numpy()"));
        }
        case Others::Array:
            return as<F64>(numpy().attr("array")(col.column, py::arg("dtype") = "float64"), "numpy.array()");
    }
    return refused();
}

}  // namespace orbx
