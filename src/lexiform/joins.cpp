// Column-wise joins of tables, used by the group encoders to spread per-group statistics
// over the rows of the working table.
#include "lexiform/lexiform.hpp"
#include "lexiform/rows.hpp"

namespace lexiform {

namespace {

const char *const kLeftMergeDoc = "\n    merge util for dataframe\n    ";
const char *const kConcatDoc = "\n    tools for concat some dataframes into a new dataframe.\n    ";

py::object to_set(py::handle iterable) { return orbx::checked(PySet_New(iterable.ptr())); }

py::object left_merge(const orbx::Args &a) {
    py::handle data1 = a[0], data2 = a[1];
    py::object on = a.get(2);
    if (Py_TYPE(on.ptr()) != &PyList_Type) on = list_of(on);
    // Keys that are not all columns of data2 stand in its row index: turn the index into
    // columns so the merge can see them.
    py::object keys = to_set(on);
    py::object common = orbx::checked(PyNumber_And(keys.ptr(), to_set(data2.attr("columns")).ptr()));
    int differs = PyObject_RichCompareBool(common.ptr(), to_set(on).ptr(), Py_NE);
    if (differs < 0) orbx::rethrow();
    py::object data2_temp = differs ? data2.attr("reset_index")() : data2.attr("copy")();

    // Only data2's own non-key columns, never the ones made from its index.
    py::list columns;
    for (py::handle c : data2.attr("columns"))
        if (!orbx::contains(on, c)) columns.append(c);
    py::object merged = data1.attr("merge")(data2_temp, py::arg("on") = on, py::arg("how") = "left");
    // histstat reads the result by position.
    check_merged_columns(merged, data1, data2_temp, on);
    return merged[columns];
}

py::object concat(const orbx::Args &a) {
    py::object result = py::none();
    for (py::handle df : a[0]) {
        if (df.is_none()) continue;
        if (result.is_none()) {
            result = py::reinterpret_borrow<py::object>(df);
        } else {
            // Assigned by label: rows align on the result's row index.
            orbx::assign(result, df.attr("columns").attr("tolist")(), df);
        }
    }
    return result;
}

}  // namespace

void register_joins(orbx::Binder &b) {
    b.def("left_merge", {"data1", "data2", "on"}, left_merge, kLeftMergeDoc);
    b.def("concat", {"L"}, concat, kConcatDoc);
}

}  // namespace lexiform
