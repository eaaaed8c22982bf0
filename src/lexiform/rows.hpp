// The group encoders' new table: per-group values put back on the rows by position,
// standardisation, the median fill and appending columns.
#pragma once

#include <utility>
#include <vector>

#include "lexiform/keys.hpp"

namespace lexiform {

using Columns = std::vector<std::pair<py::object, py::object>>;

// Values of `obj` (a series or table keyed by `on`) for every row, as a left merge of the
// table on `on` would give them, but keeping exactly one value per row: the merge runs
// over one row per distinct key. Returns the (label, values per distinct key) pairs in
// the merge's column order; by_row and float_by_row spread them over the rows.
// `merged_keys`, when given, receives the key columns as the merge leaves them.
Columns attach(py::handle df, py::handle on, const std::vector<py::object> &cols, const Keys &keys, py::handle obj,
               Columns *merged_keys = nullptr);

// The labels of DataFrame.merge(left, right, on=on, how="left") as pandas names them.
py::list merge_labels(py::handle left, py::handle right, py::handle on);
// ValueError naming DataFrame.merge() unless `merged`, the merge of `left` and `right` on
// `on`, holds those labels: left's columns where they were, then right's other columns.
// Its columns are then read by position.
void check_merged_columns(py::handle merged, py::handle left, py::handle right, py::handle on);

// The values under `label` among attach's columns; pandas' KeyError when there are none.
py::object merged_column(const Columns &columns, py::handle label);

// Whether column values are a NumPy array of numbers or booleans of a kind the float64
// standardisation reproduces (float32 stays with pandas, whose arithmetic stays float32).
bool standardizable(py::handle values);
// Values per distinct key (representatives' order) spread over the rows, type kept.
py::object by_row(const Keys &keys, py::handle rep_values);
// The same as a new float64 array.
py::array_t<double> float_by_row(const Keys &keys, py::handle rep_values);
// Per-row values of per-code `vals`, missing keys getting NaN.
py::array_t<double> spread(const Keys &keys, const double *vals);

// (x - mean) / std in place, as a Series computes its mean and sample deviation.
void standardize(double *x, int64_t n);

// A copy of df numbered 0..n-1: the one copy of the table the encoders make.
py::object new_table(py::handle df);
// table.fillna(table.median()), in place on a table of our own.
void median_fill(py::object &table);
// Appends a column array of our own making to a table of our own making, without the
// copy an assignment would make.
void append_own_column(py::handle table, py::handle label, py::handle values);

}  // namespace lexiform
