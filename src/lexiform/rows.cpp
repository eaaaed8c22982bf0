#include "lexiform/rows.hpp"

#include <string>

#include "kernels/column_stats.hpp"
#include "kernels/group_stats.hpp"
#include "glue/pandas_api.hpp"

namespace lexiform {

namespace K = orbx::kernels;

namespace {

// Whether NumPy's cast of an object array to float64 takes `o`, a NumPy scalar that float()
// refuses (a timedelta64 converts to its count of units).
bool numpy_converts_to_float(PyObject *o) {
    static PyObject *generic = py::object(orbx::numpy().attr("generic")).release().ptr();
    const int scalar = PyObject_IsInstance(o, generic);
    if (scalar < 0) orbx::rethrow();
    if (!scalar) return false;
    try {
        orbx::numpy().attr("array")(orbx::one(o), py::arg("dtype") = "object").attr("astype")("float64");
        return true;
    } catch (py::error_already_set &e) {
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
        return false;
    }
}

// Whether DataFrame.median could take the median of an object column: nanops.nanmedian
// converts the values to float64 and leaves the column out when one of them does not convert. Text
// columns fail at their first text, so this rarely reads far.
bool converts_to_float(py::handle values) {
    py::array arr = as<py::array>(values, "an object column");
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    PyObject *const *p = static_cast<PyObject *const *>(arr.data());
    // Missing values (isna: None, NaN, pd.NA, NaT, NumPy's NaT scalars) are masked before
    // the conversion.
    static PyObject *na = py::object(orbx::pandas().attr("NA")).release().ptr();
    static PyObject *nat = py::object(orbx::pandas().attr("NaT")).release().ptr();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *o = p[i * stride];
        if (o == Py_None || o == na || o == nat || PyFloat_Check(o) || PyLong_Check(o)) continue;
        PyObject *f = PyNumber_Float(o);
        if (!f) {
            // nanmedian leaves the column out for a value its cast refuses (ValueError,
            // TypeError); any other error of the cast is the median's, and the caller's.
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) orbx::rethrow();
            PyErr_Clear();
            if (orbx::missing_scalar(o)) continue;
            if (!numpy_converts_to_float(o)) return false;
            continue;
        }
        Py_DECREF(f);
    }
    return true;
}

// DataFrame.median(), without pandas 1.5's notice that a later version will take the
// median of datetime columns too: the pinned version leaves them out, as training did.
py::object frame_median(py::handle frame) {
    return orbx::ignoring_warning(
        PyExc_FutureWarning, "DataFrame.mean and DataFrame.median with numeric_only=None will include datetime64",
        [&] { return frame.attr("median")(); });
}

// `on` as the list of key labels pandas' merge reads it: a list or tuple is several keys.
py::list key_labels(py::handle on) {
    if (PyList_Check(on.ptr()) || PyTuple_Check(on.ptr())) return py::list(py::reinterpret_borrow<py::object>(on));
    return one(on);
}

}  // namespace

// pandas' merge drops the right side's keys (the left side's when the left table is empty,
// which then leaves the right side's where they are), and suffixes a label both sides
// hold besides the keys: f"{label}_x" on the left, f"{label}_y" on the right.
py::list merge_labels(py::handle left, py::handle right, py::handle on) {
    const py::list keys = key_labels(on);
    const bool left_keys_kept = length(left) > 0;
    py::list lpart, rpart;
    for (py::handle c : left.attr("columns"))
        if (left_keys_kept || !orbx::contains(keys, c)) lpart.append(c);
    const py::list rlabels =
        orbx::is_frame(right) ? py::list(right.attr("columns").attr("tolist")()) : one(right.attr("name"));
    for (py::handle c : rlabels)
        if (!left_keys_kept || !orbx::contains(keys, c)) rpart.append(c);
    py::set rest;
    for (py::handle c : rpart)
        if (!orbx::contains(keys, c)) rest.add(c);
    py::set both;
    for (py::handle c : lpart)
        if (!orbx::contains(keys, c) && rest.contains(c)) both.add(c);
    py::list out;
    auto put = [&](const py::list &part, const char *suffix) {
        for (py::handle c : part) out.append(both.contains(c) ? py::str("{}{}").format(c, suffix) : c);
    };
    put(lpart, "_x");
    put(rpart, "_y");
    return out;
}

void check_merged_columns(py::handle merged, py::handle left, py::handle right, py::handle on) {
    orbx::check_labels("the columns of DataFrame.merge()", merged.attr("columns").attr("tolist")(),
                       merge_labels(left, right, on));
}

Columns attach(py::handle df, py::handle on, const std::vector<py::object> &cols, const Keys &keys, py::handle obj,
               Columns *merged_keys) {
    py::object pd = orbx::pd();
    std::vector<int64_t> reps = representatives(keys);
    py::array rep_rows = int_array(reps);
    py::dict data;
    for (const auto &c : cols) {
        py::object taken = orbx::values_of(df[c]).attr("take")(rep_rows);
        // An object array as a series of objects: a table made from the array itself
        // would read times in it as a column of times, which the table's own column is not.
        if (orbx::array_kind(taken).kind == 'O') taken = pd.attr("Series")(taken, py::arg("dtype") = "object");
        data[c] = taken;
    }
    py::object left = pd.attr("DataFrame")(data);
    // Position of every distinct key, to keep its first match only.
    std::string tag = "__orbx_row__";
    while (orbx::contains(left.attr("columns"), py::str(tag))) tag += "_";
    left[py::str(tag)] = pd.attr("RangeIndex")(reps.size());
    py::object merged = left.attr("merge")(obj, py::arg("on") = on, py::arg("how") = "left");
    check_merged_columns(merged, left, obj, on);
    if (length(merged) != static_cast<Py_ssize_t>(reps.size())) {
        merged = merged.attr("drop_duplicates")(py::arg("subset") = list_of(py::str(tag)));
    }
    Columns out;
    py::list labels = merged.attr("columns").attr("tolist")();
    const Py_ssize_t nleft = length(left.attr("columns"));
    auto column = [&](Py_ssize_t j) {
        py::object col = merged.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        return orbx::values_of(col);
    };
    if (merged_keys) {
        merged_keys->clear();
        for (size_t j = 0; j < cols.size(); ++j) merged_keys->emplace_back(cols[j], column(j));
    }
    for (Py_ssize_t j = nleft; j < length(labels); ++j) out.emplace_back(labels[j], column(j));
    return out;
}

py::object merged_column(const Columns &columns, py::handle label) {
    for (const auto &kv : columns)
        if (kv.first.equal(label)) return kv.second;
    raise(PyExc_KeyError, label);
}

bool standardizable(py::handle values) {
    const orbx::ArrayKind k = orbx::array_kind(values);
    return k.is('f', 8) || k.kind == 'i' || k.kind == 'u' || k.kind == 'b';
}

py::object by_row(const Keys &keys, py::handle rep_values) { return rep_values.attr("take")(rep_codes(keys)); }

py::array_t<double> float_by_row(const Keys &keys, py::handle rep_values) {
    // NumPy's own conversion: the group encoders never call the module's `np`.
    F64 vals = to_float64(view_values(rep_values), {BigInts::Round, Others::Array});
    const int64_t reps = keys.rep_rows.empty() ? keys.k + (keys.miss >= 0) : static_cast<int64_t>(keys.rep_rows.size());
    orbx::check_length("the merged statistics", vals.size(), reps);
    const int64_t n = keys.codes.size();
    py::array_t<double> out(n);
    if (!keys.rep_rows.empty()) {
        K::gather_f64(vals.data(), keys.rep_of_row.data(), n, std::nan(""), out.mutable_data());
        return out;
    }
    const double missing = keys.miss >= 0 ? vals.data()[keys.k] : std::nan("");
    K::gather_f64(vals.data(), keys.c(), n, missing, out.mutable_data());
    return out;
}

py::array_t<double> spread(const Keys &keys, const double *vals) {
    const int64_t n = keys.codes.size();
    py::array_t<double> out(n);
    K::gather_f64(vals, keys.c(), n, std::nan(""), out.mutable_data());
    return out;
}

void standardize(double *x, int64_t n) {
    K::standardize(x, n, K::mean_std(x, n), x);
}

py::object new_table(py::handle df) {
    py::object out = df.attr("copy")();
    out.attr("index") = orbx::pd().attr("RangeIndex")(length(df));
    return out;
}

void median_fill(py::object &table) {
    py::object columns = table.attr("columns");
    if (!columns.attr("is_unique").cast<bool>()) {
        table = table.attr("fillna")(frame_median(table));
        return;
    }
    const Py_ssize_t ncols = length(columns);
    py::list others;
    std::vector<py::array> held;  // keeps the arrays alive while the kernel runs
    std::vector<K::Column> floats;
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        py::object v = orbx::block_values(table, j);
        const orbx::ArrayKind k = orbx::array_kind(v);
        if (k.kind == 'i' || k.kind == 'u' || k.kind == 'b') continue;  // never missing
        if (k.f64() && k.ndim == 1) {
            py::array arr = py::reinterpret_borrow<py::array>(v);
            if (arr.writeable()) {
                floats.push_back({static_cast<double *>(arr.mutable_data()), arr.shape(0), arr.strides(0) / 8});
                held.push_back(arr);
                continue;
            }
        }
        if (k.kind == 'O' && k.ndim == 1 && !converts_to_float(v)) continue;  // no median
        others.append(j);
    }
    {
        py::gil_scoped_release nogil;
        K::fill_with_medians(floats);
    }
    if (!others.empty()) {
        py::object iloc = table.attr("iloc");
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object medians = frame_median(iloc[py::make_tuple(all, others)]);
        for (py::handle kv : medians.attr("items")()) {
            py::tuple item = orbx::sized<py::tuple>(kv, "an item of Series.items()", 2);
            py::object loc = columns.attr("get_loc")(item[0]);
            py::object filled = iloc[py::make_tuple(all, loc)].attr("fillna")(item[1]);
            table.attr("isetitem")(loc, filled);
        }
    }
}

// Appends a column array of our own making to a table of our own making: handed to the
// table as it is, where assigning it would copy it once more.
void append_own_column(py::handle table, py::handle label, py::handle values) {
    py::object columns = table.attr("columns");
    const orbx::ArrayKind k = orbx::array_kind(values);
    if (k.kind == 0 || k.ndim != 1 || length(values) != length(table) || orbx::contains(columns, label)) {
        orbx::assign(table, label, values);
        return;
    }
    orbx::insert_column(table, length(columns), label, values);
}

}  // namespace lexiform
