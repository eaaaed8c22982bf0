/*
 * Turns a table column into a ColumnView over its NumPy values when their layout suits direct
 * reading. Where a check in view fails, the early return hands back a view that holds the column
 * object but no values.
 */
#include "lexiform/column.hpp"

namespace lexiform {

py::module_ &numpy_module() {
    // Never deleted, so no static destructor drops the reference after the interpreter has shut
    // down.
    static py::module_ *np = new py::module_(py::module_::import("numpy"));
    return *np;
}

namespace {

bool is_data_frame(py::handle obj) {
    static py::object *frame = new py::object(py::module_::import("pandas").attr("DataFrame"));
    const int r = PyObject_IsInstance(obj.ptr(), frame->ptr());
    if (r < 0) orbx::rethrow();
    return r == 1;
}

}  // namespace

ColumnView view(py::handle column) {
    ColumnView v;
    v.column = py::reinterpret_borrow<py::object>(column);
    if (is_data_frame(column)) {
        v.is_table = true;
        return v;
    }
    PyObject *raw = PyObject_GetAttrString(column.ptr(), "_values");
    if (!raw) {
        // The failed lookup leaves an exception pending, which would otherwise surface in a later
        // Python call.
        PyErr_Clear();
        return v;
    }
    py::object values = py::reinterpret_steal<py::object>(raw);
    if (!py::isinstance<py::array>(values)) return v;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const py::dtype dt = arr.dtype();
    const char kind = dt.kind();
    if (arr.ndim() != 1 || dt.byteorder() == '>') return v;
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b' && kind != 'O') return v;
    // A strided array is copied so that its elements lie next to each other.
    if (!(arr.flags() & py::array::c_style))
        arr = numpy_module().attr("ascontiguousarray")(arr).cast<py::array>();
    v.values = arr;
    v.kind = kind;
    v.itemsize = static_cast<int>(dt.itemsize());
    v.n = static_cast<int64_t>(arr.shape(0));
    return v;
}

// With duplicate labels pandas returns a DataFrame here, which view marks as is_table.
ColumnView take(py::handle df, py::handle label) { return view(df[label]); }

}  // namespace lexiform
