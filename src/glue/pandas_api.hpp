// The private pandas interface the glue relies on (pandas 1.5), read in this file only:
// a pandas upgrade touches it and nothing else.
#pragma once

#include <pybind11/pybind11.h>

namespace orbx {

namespace py = pybind11;

// obj._values: the array behind a Series or an Index (errors propagating).
py::object values_of(py::handle obj);
// The same, or a null object (no error set) when obj has none.
py::object values_if_any(py::handle obj);
// The values of a table's j-th column as its block manager holds them.
py::object block_values(py::handle frame, Py_ssize_t j);
// Puts `values` (an array of the table's length, of our own making) in as column `label`
// at position `loc`, without the copy an assignment makes.
void insert_column(py::handle frame, Py_ssize_t loc, py::handle label, py::handle values);
// frame[key] for a column label, or the values of the index level `key`, as DataFrame.groupby
// and merge resolve a key.
py::object label_or_level_values(py::handle frame, py::handle key);
// Whether pandas reads the scalar `obj` as missing (pandas._libs.missing.checknull, what
// pd.isna gives for it: None, NaN, a Decimal NaN, pd.NA, NaT).
bool missing_scalar(py::handle obj);

}  // namespace orbx
