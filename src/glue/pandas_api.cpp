/*
 * Reaches private pandas attributes and methods by name through pybind11, giving the glue column
 * arrays, column insertion, key lookup and a missing-value test.
 */
#include "glue/pandas_api.hpp"

#include "runtime/runtime.hpp"

namespace orbx {

py::object values_of(py::handle obj) { return obj.attr("_values"); }

py::object values_if_any(py::handle obj) {
    PyObject *raw = PyObject_GetAttrString(obj.ptr(), "_values");
    if (!raw) PyErr_Clear();
    // Takes over the new reference the lookup returned; a null raw becomes an empty object.
    return py::reinterpret_steal<py::object>(raw);
}

py::object block_values(py::handle frame, Py_ssize_t j) { return frame.attr("_mgr").attr("iget_values")(j); }

void insert_column(py::handle frame, Py_ssize_t loc, py::handle label, py::handle values) {
    frame.attr("_mgr").attr("insert")(loc, label, values);
    // Inserting through the manager bypasses the frame, so its cache of columns is dropped
    // separately.
    frame.attr("_clear_item_cache")();
}

py::object label_or_level_values(py::handle frame, py::handle key) {
    return frame.attr("_get_label_or_level_values")(key);
}

bool missing_scalar(py::handle obj) {
    // Looked up once: the key factorisation asks it per unusual object.
    static PyObject *checknull =
        py::object(py::module_::import("pandas._libs.missing").attr("checknull")).release().ptr();
    const int r = PyObject_IsTrue(checked(call_one_arg(checknull, obj.ptr())).ptr());
    // PyObject_IsTrue gives -1 when the truth test raises, which r != 0 would otherwise report as
    // missing.
    if (r < 0) rethrow();
    return r != 0;
}

}  // namespace orbx
