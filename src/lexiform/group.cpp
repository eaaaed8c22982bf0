// Group-statistic encoders: count, crosscount, aggregate, nunique and histstat.
//
// The per-row work (factorising keys, per-group statistics, putting the group values back
// on the rows, standardising, median filling) runs in the kernels of kernels/group.hpp.
// pandas is kept for what must stay pandas: the objects stored in the record store, the
// outer merges that combine stored with current statistics, and the matching of stored
// keys against the keys at hand. Those merges run over one row per distinct key, never
// over the rows of the table.
#include "lexiform/lexiform.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/elementwise.hpp"
#include "kernels/group.hpp"
#include "kernels/rolling.hpp"

namespace lexiform {

namespace {

namespace kg = kernels::group;
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char *const kCountDoc = "\n    tools for count encode\n    测试集的增量方式，直接相加\n    ";
const char *const kCrossCountDoc = "\n    tools for multy thread bi_count\n    测试集的增量方式，直接相加\n    ";
const char *const kAggregateDoc =
    "\n    测试集的增量方式\n    min 求最小值\n    max 求最大值\n    mean (n1 * m1 + n2 * m2) / (n1 + n2)\n"
    "    median 求均值\n\n    Args:\n        df (_type_): _description_\n"
    "        num_col (_type_): _description_\n        group_col (_type_): _description_\n"
    "        stat_list (_type_, optional): _description_. Defaults to AGGREGATE_TYPE.\n"
    "        lec_record_dt (_type_, optional): _description_. Defaults to None.\n\n"
    "    Returns:\n        _type_: _description_\n    ";
const char *const kNuniqueDoc = "\n    get id group_by(id) nunique\n    测试集的增量方式，无\n    ";
const char *const kHiststatDoc = "\n    get id group_by(id) histgram statitics\n    ";

// ---------------------------------------------------------------------------
// Small Python helpers

py::object pandas() { return global("pd"); }

[[noreturn]] void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

using orbx::contains;

py::str concat_str(py::handle a, py::handle b) { return py::reinterpret_steal<py::str>(orbx::add(a, b).release()); }

// token + "###" + operands + "$$$", every piece read from the module's classes now.
py::object feature_name(const char *token, py::handle operands) {
    py::object cst = global("Const");
    py::object head = concat_str(global("FeatureType").attr(token), cst.attr("head_character"));
    return concat_str(concat_str(head, operands), cst.attr("tail_character"));
}

py::object joined(py::handle parts) { return global("Const").attr("feature_separator").attr("join")(parts); }

// record store .get(name, None): a store given as None fails here, as a mapping would.
py::object stored_entry(py::handle store, py::handle name) {
    return store.attr("get")(name, py::none());
}

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) orbx::rethrow();
    return n;
}

py::array int_array(const std::vector<int64_t> &v) {
    py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return std::move(a);
}


// ---------------------------------------------------------------------------
// Keys of one column, factorised

struct Keys {
    py::object values;      // the column's values (ndarray or extension array)
    I64 codes;              // per row; -1 for a missing key
    int64_t k = 0;          // distinct non-missing keys
    std::vector<int64_t> first;  // first row of every code
    int64_t miss = -1;      // first row with a missing key, or -1
    std::vector<int64_t> perm;  // codes in the order of their key values (empty: code order)
    const int64_t *c() const { return codes.data(); }
    // Code of the r-th smallest key.
    int64_t at_rank(int64_t r) const { return perm.empty() ? r : perm[r]; }
    // Rank of every code.
    std::vector<int64_t> ranks() const {
        std::vector<int64_t> rank(k);
        for (int64_t r = 0; r < k; ++r) rank[at_rank(r)] = r;
        return rank;
    }
    // Per-code values rearranged in key order (the order groupby gives its groups).
    template <typename T>
    std::vector<T> in_key_order(const std::vector<T> &per_code) const {
        std::vector<T> out(k);
        for (int64_t r = 0; r < k; ++r) out[r] = per_code[at_rank(r)];
        return out;
    }
};

// Codes of an object column holding text, numbers and missing values (None, NaN), with
// the interpreter's hashing and equality (1, 1.0 and True are one key), as pandas' object
// hash table gives them. False when another kind of object turns up.
bool factorize_objects(py::array arr, int64_t *codes, std::vector<int64_t> &first) {
    struct Slot {
        Py_hash_t hash;
        PyObject *obj;
        int64_t code;
    };
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    PyObject *const *p = static_cast<PyObject *const *>(arr.data());
    std::vector<Slot> slots(1024, Slot{0, nullptr, -1});
    size_t mask = slots.size() - 1, used = 0;
    first.clear();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *o = p[i * stride];
        if (o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
            codes[i] = -1;
            continue;
        }
        if (!PyUnicode_Check(o) && !PyLong_Check(o) && !PyFloat_Check(o)) return false;
        Py_hash_t h = PyObject_Hash(o);
        if (h == -1) orbx::rethrow();
        size_t j = static_cast<size_t>(h) & mask;
        int64_t code = -1;
        while (slots[j].obj) {
            if (slots[j].obj == o) {
                code = slots[j].code;
                break;
            }
            if (slots[j].hash == h) {
                int eq = PyObject_RichCompareBool(slots[j].obj, o, Py_EQ);
                if (eq < 0) orbx::rethrow();
                if (eq) {
                    code = slots[j].code;
                    break;
                }
            }
            j = (j + 1) & mask;
        }
        if (code < 0) {
            code = static_cast<int64_t>(first.size());
            first.push_back(i);
            slots[j] = Slot{h, o, code};
            if (++used * 2 > slots.size()) {
                std::vector<Slot> grown(slots.size() * 2, Slot{0, nullptr, -1});
                mask = grown.size() - 1;
                for (const Slot &s : slots) {
                    if (!s.obj) continue;
                    size_t q = static_cast<size_t>(s.hash) & mask;
                    while (grown[q].obj) q = (q + 1) & mask;
                    grown[q] = s;
                }
                slots.swap(grown);
            }
        }
        codes[i] = code;
    }
    return true;
}

// Codes of a column in order of first appearance; with `sorted`, also the order of the
// key values (the order groupby gives its groups).
Keys factorize(py::handle series, bool sorted) {
    Keys keys;
    keys.values = series.attr("_values");
    const py::ssize_t n = length(keys.values);
    keys.codes = I64(n);
    int64_t *codes = keys.codes.mutable_data();
    bool done = false;
    if (py::isinstance<py::array>(keys.values)) {
        py::array arr = py::reinterpret_borrow<py::array>(keys.values);
        const char kind = arr.dtype().kind();
        const py::ssize_t size = arr.dtype().itemsize();
        if (kind == 'f' && size == 8) {
            F64 x = F64::ensure(arr);
            keys.k = orbx::kernels::factorize_f64(x.data(), n, codes);
            kg::first_rows(codes, n, keys.k, keys.first);
            if (sorted) keys.perm = kg::sort_keys_f64(x.data(), keys.first);
            done = true;
        } else if (kind == 'b' || (kind == 'i') || (kind == 'u' && size < 8)) {
            I64 x = I64::ensure(arr);
            keys.k = orbx::kernels::factorize_i64(x.data(), n, codes);
            kg::first_rows(codes, n, keys.k, keys.first);
            if (sorted) keys.perm = kg::sort_keys_i64(x.data(), keys.first);
            done = true;
        } else if (kind == 'O' && arr.ndim() == 1 && factorize_objects(arr, codes, keys.first)) {
            keys.k = static_cast<int64_t>(keys.first.size());
            if (sorted) {
                // pandas orders the distinct values (mixed types included) its own way.
                py::object uniques = keys.values.attr("take")(int_array(keys.first));
                I64 order = I64::ensure(pandas().attr("factorize")(uniques, py::arg("sort") = true)[py::int_(0)]);
                keys.perm.assign(keys.k, 0);
                for (int64_t c = 0; c < keys.k; ++c) keys.perm[order.data()[c]] = c;
            }
            done = true;
        }
    }
    if (!done) {
        // Objects and extension types: pandas' own hashing (and ordering) gives the codes.
        py::tuple fu = pandas().attr("factorize")(keys.values, py::arg("sort") = sorted);
        I64 pc = I64::ensure(fu[0]);
        std::copy(pc.data(), pc.data() + n, codes);
        keys.k = static_cast<int64_t>(length(fu[1]));
        kg::first_rows(codes, n, keys.k, keys.first);
    }
    keys.miss = kg::first_missing(codes, n);
    return keys;
}

// Rows standing for every code (and, last, the first missing row when there is one).
std::vector<int64_t> representatives(const Keys &keys) {
    std::vector<int64_t> rows = keys.first;
    if (keys.miss >= 0) rows.push_back(keys.miss);
    return rows;
}

// Per row: its code, missing rows pointing at the representative after the last code.
I64 rep_codes(const Keys &keys) {
    const py::ssize_t n = keys.codes.size();
    I64 out(n);
    int64_t *o = out.mutable_data();
    const int64_t *c = keys.c();
    for (py::ssize_t i = 0; i < n; ++i) o[i] = c[i] >= 0 ? c[i] : keys.k;
    return out;
}

// The key values at `rows` in the form a frequency counter's keys take: the column's
// elements as iterating it yields them (Python scalars, Timestamps, the categories' own
// values), so that a table built from them infers its column type as it would from the
// counter's keys (int32 keys come out int64, categorical keys as their values).
py::object key_values(const Keys &keys, const std::vector<int64_t> &rows) {
    py::object taken = keys.values.attr("take")(int_array(rows));
    if (py::isinstance<py::array>(taken)) {
        py::array arr = py::reinterpret_borrow<py::array>(taken);
        const char kind = arr.dtype().kind();
        if (kind == 'f') return arr.attr("astype")("float64");
        if (kind == 'i' || (kind == 'u' && arr.dtype().itemsize() < 8)) return arr.attr("astype")("int64");
        if (kind == 'b') return taken;
        return taken.attr("tolist")();
    }
    return py::list(taken);
}

// Frequency table in the counter's form: every key once in order of first appearance,
// all missing keys as one key, then its count. Labels: key_label, count_label.
py::object frequency_table(const Keys &keys, py::handle key_label, py::handle count_label) {
    const int64_t n = keys.codes.size();
    py::dict data;
    if (n == 0) {
        // What an empty counter gives.
        py::dict empty;
        data[key_label] = empty.attr("keys")();
        data[count_label] = empty.attr("values")();
        return pandas().attr("DataFrame")(data);
    }
    std::vector<int64_t> counts(keys.k);
    kg::group_count(keys.c(), n, keys.k, counts.data());
    int64_t missing = 0;
    for (int64_t i = 0; i < n; ++i) missing += keys.c()[i] < 0;
    // Codes in order of first row, the missing key slotted in at its own first row.
    std::vector<int64_t> order(keys.k);
    for (int64_t c = 0; c < keys.k; ++c) order[c] = c;
    std::sort(order.begin(), order.end(), [&](int64_t p, int64_t q) { return keys.first[p] < keys.first[q]; });
    std::vector<int64_t> rows, cnt;
    bool placed = keys.miss < 0;
    for (int64_t c : order) {
        if (!placed && keys.miss < keys.first[c]) {
            rows.push_back(keys.miss);
            cnt.push_back(missing);
            placed = true;
        }
        rows.push_back(keys.first[c]);
        cnt.push_back(counts[c]);
    }
    if (!placed) {
        rows.push_back(keys.miss);
        cnt.push_back(missing);
    }
    data[key_label] = key_values(keys, rows);
    data[count_label] = int_array(cnt);
    return pandas().attr("DataFrame")(data);
}

// Index of the groups a groupby over `keys` yields, named `label`.
py::object group_index(const Keys &keys, py::handle label) {
    py::object values = keys.values.attr("take")(int_array(keys.in_key_order(keys.first)));
    return pandas().attr("Index")(values, py::arg("name") = label);
}

// ---------------------------------------------------------------------------
// Per-group statistics of a numeric column

bool is_kernel_stat(py::handle stat) {
    if (!PyUnicode_CheckExact(stat.ptr())) return false;
    std::string s = py::str(stat);
    return s == "min" || s == "max" || s == "mean" || s == "median" || s == "var";
}

// `stat` of `x` per group, as groupby(...)[col].agg(stat) computes it: per code into
// `per_code`, returned in key order. int_values: x holds integers exactly (min and max
// then stay integers).
py::object group_stat(const Keys &keys, const double *x, bool int_values, const std::string &stat,
                      std::vector<double> &per_code) {
    const int64_t n = keys.codes.size(), k = keys.k;
    per_code.assign(k, 0.0);
    double *o = per_code.data();
    if (stat == "min")
        kg::group_min_f64(x, keys.c(), n, k, o);
    else if (stat == "max")
        kg::group_max_f64(x, keys.c(), n, k, o);
    else if (stat == "mean")
        kg::group_mean_f64(x, keys.c(), n, k, o);
    else if (stat == "median")
        kg::group_median_f64(x, keys.c(), n, k, o);
    else
        kg::group_var_f64(x, keys.c(), n, k, o);
    std::vector<double> sorted = keys.in_key_order(per_code);
    py::array_t<double> out(k);
    std::copy(sorted.begin(), sorted.end(), out.mutable_data());
    if (int_values && (stat == "min" || stat == "max")) return out.attr("astype")("int64");
    return std::move(out);
}

struct Numeric {
    F64 x;              // values as float64 (NaN for missing)
    bool ints = false;  // integer column without missing values
    bool ok = false;    // a dtype the kernels serve
};

Numeric numeric_column(py::handle series) {
    Numeric num;
    py::object v = series.attr("_values");
    if (!py::isinstance<py::array>(v)) return num;
    py::array arr = py::reinterpret_borrow<py::array>(v);
    const char kind = arr.dtype().kind();
    if (kind == 'f' && arr.dtype().itemsize() == 8) {
        num.x = F64::ensure(arr);
        num.ok = true;
    } else if (kind == 'i') {
        // Integers beyond 2**53 would not survive the float64 pass.
        I64 xi = I64::ensure(arr);
        const int64_t *p = xi.data();
        for (py::ssize_t i = 0; i < xi.size(); ++i)
            if (p[i] > (int64_t(1) << 53) || p[i] < -(int64_t(1) << 53)) return num;
        num.x = F64::ensure(arr.attr("astype")("float64"));
        num.ints = num.ok = true;
    }
    return num;
}

// The current statistic as a named series over the groups (and per code when the kernels
// computed it).
py::object current_stat(py::handle table, py::handle num_col, py::handle group_col, const Keys &gkeys,
                        const Numeric &num, py::handle stat, py::handle series_name,
                        std::vector<double> &per_code) {
    if (num.ok && is_kernel_stat(stat)) {
        py::object vals = group_stat(gkeys, num.x.data(), num.ints, py::str(stat), per_code);
        return pandas().attr("Series")(vals, py::arg("index") = group_index(gkeys, group_col),
                                       py::arg("name") = series_name);
    }
    py::list by;
    by.append(group_col);
    return table.attr("groupby")(by)[num_col].attr("agg")(stat).attr("rename")(series_name);
}

// (x - mean) / std in place, as a Series computes its mean and sample deviation.
void standardize(double *x, int64_t n) {
    namespace ke = orbx::kernels;
    ke::standardize(x, static_cast<size_t>(n), ke::mean_std(x, static_cast<size_t>(n)), x);
}

// ---------------------------------------------------------------------------
// Putting group values back on the rows

// Values of `obj` (a series or table keyed by `on`) for every row, as a left merge of the
// table on `on` would give them, but keeping exactly one value per row: the merge runs
// over one row per distinct key and its result is spread over the rows by position.
// Returns the (label, values per distinct key) pairs in the merge's column order; by_row
// and float_by_row spread them over the rows.
std::vector<std::pair<py::object, py::object>> attach(py::handle df, py::handle on, const std::vector<py::object> &cols,
                                                      const Keys &keys, py::handle obj) {
    py::object pd = pandas();
    std::vector<int64_t> reps = representatives(keys);
    py::array rep_rows = int_array(reps);
    py::dict data;
    for (const auto &c : cols) data[c] = df[c].attr("_values").attr("take")(rep_rows);
    py::object left = pd.attr("DataFrame")(data);
    // Position of every distinct key, to keep its first match only.
    std::string tag = "__orbx_row__";
    while (contains(left.attr("columns"), py::str(tag))) tag += "_";
    left[py::str(tag)] = pd.attr("RangeIndex")(reps.size());
    py::object merged = left.attr("merge")(obj, py::arg("on") = on, py::arg("how") = "left");
    if (length(merged) != static_cast<Py_ssize_t>(reps.size())) {
        py::list subset;
        subset.append(py::str(tag));
        merged = merged.attr("drop_duplicates")(py::arg("subset") = subset);
    }
    std::vector<std::pair<py::object, py::object>> out;
    py::list labels = merged.attr("columns").attr("tolist")();
    const Py_ssize_t nleft = length(left.attr("columns"));
    for (Py_ssize_t j = nleft; j < length(labels); ++j) {
        py::object col = merged.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        out.emplace_back(labels[j], col.attr("_values"));
    }
    return out;
}

// Whether column values are a NumPy array of numbers or booleans.
bool numeric_values(py::handle values) {
    if (!py::isinstance<py::array>(values)) return false;
    const char kind = py::reinterpret_borrow<py::array>(values).dtype().kind();
    return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
}

// A float64 copy of any column values.
py::array_t<double> float_copy(py::handle values) {
    py::object arr = global("np").attr("array")(values, py::arg("dtype") = "float64");
    return py::reinterpret_borrow<py::array_t<double>>(arr);
}

// Values per distinct key (representatives' order) spread over the rows, type kept.
py::object by_row(const Keys &keys, py::handle rep_values) { return rep_values.attr("take")(rep_codes(keys)); }

// The same as a new float64 array.
py::array_t<double> float_by_row(const Keys &keys, py::handle rep_values) {
    py::array_t<double> vals = float_copy(rep_values);
    const int64_t n = keys.codes.size();
    py::array_t<double> out(n);
    const double missing = keys.miss >= 0 ? vals.data()[keys.k] : std::nan("");
    kg::gather_f64(vals.data(), keys.c(), n, missing, out.mutable_data());
    return out;
}

// Per-row values of per-code `vals`, missing keys getting NaN.
py::array_t<double> spread(const Keys &keys, const double *vals) {
    const int64_t n = keys.codes.size();
    py::array_t<double> out(n);
    kg::gather_f64(vals, keys.c(), n, std::nan(""), out.mutable_data());
    return out;
}

// ---------------------------------------------------------------------------
// The new table

// A copy of df numbered 0..n-1: the one copy of the table the encoders make.
py::object new_table(py::handle df) {
    py::object out = df.attr("copy")();
    out.attr("index") = pandas().attr("RangeIndex")(length(df));
    return out;
}


// Whether DataFrame.median could take the median of an object column: it converts the
// values to float64 and leaves the column out when one of them does not convert. Text
// columns fail at their first text, so this rarely reads far.
bool converts_to_float(py::handle values) {
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    PyObject *const *p = static_cast<PyObject *const *>(arr.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *o = p[i * stride];
        if (o == Py_None || PyFloat_Check(o) || PyLong_Check(o)) continue;
        PyObject *f = PyNumber_Float(o);
        if (!f) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(f);
    }
    return true;
}

// table.fillna(table.median()), in place on a table of our own: float64 columns in the
// kernels, columns of other types with missing values through pandas.
void median_fill(py::object &table) {
    py::object columns = table.attr("columns");
    if (!columns.attr("is_unique").cast<bool>()) {
        table = table.attr("fillna")(table.attr("median")());
        return;
    }
    py::object mgr = table.attr("_mgr");
    const Py_ssize_t ncols = length(columns);
    py::list others;
    std::vector<py::array> held;  // keeps the arrays alive while the kernel runs
    std::vector<kg::Column> floats;
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        py::object v = mgr.attr("iget_values")(j);
        if (py::isinstance<py::array>(v)) {
            py::array arr = py::reinterpret_borrow<py::array>(v);
            const char kind = arr.dtype().kind();
            if (kind == 'i' || kind == 'u' || kind == 'b') continue;  // never missing
            if (kind == 'f' && arr.dtype().itemsize() == 8 && arr.ndim() == 1 && arr.writeable()) {
                floats.push_back({static_cast<double *>(arr.mutable_data()), arr.shape(0), arr.strides(0) / 8});
                held.push_back(arr);
                continue;
            }
            if (kind == 'O' && arr.ndim() == 1 && !converts_to_float(arr)) continue;  // no median
        }
        others.append(j);
    }
    {
        py::gil_scoped_release nogil;
        kg::fill_with_medians(floats);
    }
    if (!others.empty()) {
        py::object iloc = table.attr("iloc");
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object medians = iloc[py::make_tuple(all, others)].attr("median")();
        for (py::handle kv : medians.attr("items")()) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
            py::object loc = columns.attr("get_loc")(item[0]);
            py::object filled = iloc[py::make_tuple(all, loc)].attr("fillna")(item[1]);
            table.attr("isetitem")(loc, filled);
        }
    }
}

void append_column(py::handle table, py::handle label, py::handle values) {
    if (PyObject_SetItem(table.ptr(), label.ptr(), values.ptr()) < 0) orbx::rethrow();
}

// Appends a column array of our own making to a table of our own making: handed to the
// table as it is, where assigning it would copy it once more.
void append_own_column(py::handle table, py::handle label, py::handle values) {
    py::object columns = table.attr("columns");
    if (!py::isinstance<py::array>(values) || py::reinterpret_borrow<py::array>(values).ndim() != 1 ||
        length(values) != length(table) || contains(columns, label)) {
        append_column(table, label, values);
        return;
    }
    table.attr("_mgr").attr("insert")(length(columns), label, values);
    table.attr("_clear_item_cache")();
}

// ---------------------------------------------------------------------------
// Stored statistics

py::list one(py::handle v) {
    py::list l;
    l.append(v);
    return l;
}

// Outer merge of stored and current statistics on the key label(s), stored first.
py::object outer(py::handle stored, py::handle current, py::handle on) {
    return pandas().attr("merge")(stored, current, py::arg("left_on") = on, py::arg("right_on") = on,
                                  py::arg("how") = "outer");
}

// A stored frequency table may hold several missing keys (a counter keeps NaN objects
// apart): they are one key, with the sum of their counts.
py::object one_missing_key(py::handle table, py::handle key, py::handle count) {
    py::object miss = table[key].attr("isna")();
    if (miss.attr("sum")().cast<int64_t>() <= 1) return py::reinterpret_borrow<py::object>(table);
    py::object out = table.attr("copy")();
    py::object rows = global("np").attr("flatnonzero")(miss.attr("to_numpy")());
    const Py_ssize_t m = length(rows);
    py::object total = out[count].attr("iloc")[rows].attr("sum")();
    py::object loc = out.attr("columns").attr("get_loc")(count);
    out.attr("iloc")[py::make_tuple(rows[py::int_(0)], loc)] = total;
    py::object rest = rows[py::slice(1, m, 1)];
    return out.attr("drop")(py::arg("index") = out.attr("index")[rest]);
}

// stored + current counts (road B of the frequency encoders).
py::object add_counts(py::handle stored, py::handle current, py::handle on, py::handle name) {
    py::object comb = outer(stored, current, on);
    py::str name2 = concat_str(name, py::str("_2"));
    py::object total = comb[name].attr("fillna")(0).attr("__add__")(comb[name2].attr("fillna")(0));
    comb[name] = total;
    comb.attr("drop")(py::arg("columns") = one(name2), py::arg("inplace") = true);
    return comb;
}

// ---------------------------------------------------------------------------
// count

py::object count(const orbx::Args &a) {
    py::handle df = a[0], col = a[1], store = a[2];
    py::object name = feature_name("COUNT", py::str(col));
    py::object entry = stored_entry(store, name);
    py::object column = df[col];
    Keys keys = factorize(column, false);
    const int64_t n = keys.codes.size();

    py::array_t<double> values;
    if (entry.is_none()) {
        py::object table = frequency_table(keys, col, name);
        if (PyObject_SetItem(store.ptr(), name.ptr(), table.ptr()) < 0) orbx::rethrow();
        if (contains(df.attr("columns"), name)) raise_key_error(name);
        std::vector<double> per_code(keys.k + 1, 0.0);
        for (int64_t i = 0; i < n; ++i) per_code[keys.c()[i] >= 0 ? keys.c()[i] : keys.k] += 1.0;
        values = py::array_t<double>(n);
        double *o = values.mutable_data();
        for (int64_t i = 0; i < n; ++i) o[i] = per_code[keys.c()[i] >= 0 ? keys.c()[i] : keys.k];
    } else {
        py::object current = frequency_table(keys, col, concat_str(name, py::str("_2")));
        py::object stored = one_missing_key(store[name], col, name);
        py::object comb = add_counts(stored, current, col, name);
        if (contains(df.attr("columns"), name)) raise_key_error(name);
        auto cols = attach(df, col, {py::reinterpret_borrow<py::object>(col)}, keys, comb);
        values = float_by_row(keys, cols.back().second);
    }
    standardize(values.mutable_data(), n);
    py::object out = new_table(df);
    append_own_column(out, name, values);
    median_fill(out);
    return out;
}

// ---------------------------------------------------------------------------
// crosscount

// Codes of the combinations of several key columns (missing when any key is missing),
// with the order of the sorted combinations (groupby's order).
Keys combination_keys(py::handle df, const std::vector<py::object> &cols, std::vector<Keys> &each) {
    each.clear();
    for (const auto &c : cols) each.push_back(factorize(df[c], true));
    Keys pair = each[0];
    for (size_t j = 1; j < cols.size(); ++j) {
        const Keys &next = each[j];
        const int64_t n = pair.codes.size();
        I64 codes(n);
        std::vector<int64_t> first;
        const int64_t k = kg::factorize_pairs(pair.c(), next.c(), next.k, n, codes.mutable_data(), first);
        // Ranks of either side order the combinations.
        std::vector<int64_t> ra = pair.ranks(), rb = next.ranks(), rank(k);
        for (int64_t c = 0; c < k; ++c) rank[c] = ra[pair.c()[first[c]]] * next.k + rb[next.c()[first[c]]];
        pair.perm = kg::argsort_i64(rank.data(), k);
        pair.codes = codes;
        pair.k = k;
        pair.first = std::move(first);
        pair.miss = kg::first_missing(pair.c(), n);
    }
    return pair;
}

// Rows per combination, as groupby(col_list)[col_list[1]].count() gives them: the index
// levels hold every value of each key column, the codes the combinations that occur.
py::object pair_counts(const std::vector<Keys> &each, py::handle names, const Keys &pair, py::handle series_name,
                       std::vector<double> &per_code) {
    std::vector<int64_t> counts(pair.k);
    kg::group_count(pair.c(), pair.codes.size(), pair.k, counts.data());
    per_code.assign(counts.begin(), counts.end());
    py::object pd = pandas();
    py::list levels, codes;
    for (const Keys &keys : each) {
        levels.append(pd.attr("Index")(keys.values.attr("take")(int_array(keys.in_key_order(keys.first)))));
        std::vector<int64_t> rank = keys.ranks(), level_codes(pair.k);
        for (int64_t r = 0; r < pair.k; ++r) level_codes[r] = rank[keys.c()[pair.first[pair.at_rank(r)]]];
        codes.append(int_array(level_codes));
    }
    py::object index = pd.attr("MultiIndex")(py::arg("levels") = levels, py::arg("codes") = codes,
                                             py::arg("names") = names, py::arg("verify_integrity") = false);
    return pd.attr("Series")(int_array(pair.in_key_order(counts)), py::arg("index") = index,
                             py::arg("name") = series_name);
}

py::object crosscount(const orbx::Args &a) {
    py::handle df = a[0], col_list = a[1], store = a[2];
    orbx::check_assert(PyList_Check(col_list.ptr()));
    orbx::check_assert(length(col_list) > 1);
    py::object name = feature_name("CROSSCOUNT", joined(col_list));
    py::object entry = stored_entry(store, name);
    // The second label is the column counted (IndexError when there is none).
    PyObject *counted = PySequence_GetItem(col_list.ptr(), 1);
    if (!counted) orbx::rethrow();
    Py_DECREF(counted);
    std::vector<py::object> cols;
    for (py::handle c : col_list) cols.push_back(py::reinterpret_borrow<py::object>(c));
    std::vector<Keys> each;
    Keys pair = combination_keys(df, cols, each);
    const int64_t n = pair.codes.size();

    py::array_t<double> values;
    if (entry.is_none()) {
        std::vector<double> per_code;
        py::object series = pair_counts(each, col_list, pair, name, per_code);
        if (PyObject_SetItem(store.ptr(), name.ptr(), series.ptr()) < 0) orbx::rethrow();
        if (contains(df.attr("columns"), name)) raise_key_error(name);
        values = spread(pair, per_code.data());
    } else {
        std::vector<double> per_code;
        py::object current = pair_counts(each, col_list, pair, concat_str(name, py::str("_2")), per_code);
        py::object comb = add_counts(store[name], current, col_list, name);
        if (contains(df.attr("columns"), name)) raise_key_error(name);
        values = float_by_row(pair, attach(df, col_list, cols, pair, comb).back().second);
    }
    standardize(values.mutable_data(), n);
    py::object out = new_table(df);
    append_own_column(out, name, values);
    median_fill(out);
    return out;
}

// ---------------------------------------------------------------------------
// aggregate

// Combining rule of `stat` for stored and current statistics (current named name_2).
py::object combine_stat(const std::string &stat, py::handle stored, py::handle current, py::handle group_col,
                        py::handle name, const Keys &gkeys, py::handle store) {
    py::str name2 = concat_str(name, py::str("_2"));
    if (stat == "min" || stat == "max") {
        py::object comb = outer(stored, current, group_col);
        py::list both;
        both.append(name);
        both.append(name2);
        comb[name] = comb[both].attr(stat.c_str())(py::arg("axis") = 1);
        comb.attr("drop")(py::arg("columns") = one(name2), py::arg("inplace") = true);
        return comb;
    }
    if (stat == "median") {
        py::object comb = outer(stored, current, group_col);
        comb[name] = comb[name].attr("__add__")(comb[name2]).attr("__truediv__")(2);
        comb.attr("drop")(py::arg("columns") = one(name2), py::arg("inplace") = true);
        return comb;
    }
    if (stat == "var") return py::reinterpret_borrow<py::object>(stored);
    if (stat != "mean") return py::reinterpret_borrow<py::object>(current);

    // Means weighted by the row counts of either side.
    py::str gname = py::str(group_col);
    py::str cnt = concat_str(gname, py::str("_count")), cnt2 = concat_str(gname, py::str("_count_2"));
    py::object means = stored[py::str("data")];
    py::object lengths = one_missing_key(stored[py::str("length")], group_col, cnt);
    py::object cur_len = frequency_table(gkeys, group_col, cnt2);
    py::object comb = outer(outer(means, current, group_col), outer(lengths, cur_len, group_col), group_col);
    // Missing statistics and counts count as 0; the key column keeps its values.
    py::list value_cols;
    for (py::handle c : comb.attr("columns"))
        if (!c.equal(group_col)) value_cols.append(c);
    comb[value_cols] = comb[value_cols].attr("fillna")(0);
    if (PyObject_SetItem(store.ptr(), concat_str(name, py::str("_mean_count")).ptr(),
                         comb.attr("copy")().ptr()) < 0)
        orbx::rethrow();
    py::object weighted = comb[cnt2].attr("__mul__")(comb[name2]).attr("__add__")(
        comb[cnt].attr("__mul__")(comb[name]));
    comb[name] = weighted.attr("__truediv__")(comb[cnt2].attr("__add__")(comb[cnt]));
    py::list drop;
    drop.append(name2);
    drop.append(cnt2);
    drop.append(cnt);
    comb.attr("drop")(py::arg("columns") = drop, py::arg("inplace") = true);
    // A row without a group value has no mean: it stays missing until the median fill.
    py::object keys = contains(comb.attr("columns"), group_col) ? comb[group_col]
                                                                  : comb.attr("index").attr("to_series")();
    return comb[keys.attr("notna")().attr("to_numpy")()];
}

py::object aggregate(const orbx::Args &a) {
    py::handle df = a[0], num_col = a[1], group_col = a[2], stat_list = a[3], store = a[4];
    // Every statistic's join numbers the rows 0..n-1; with no statistic the table keeps
    // its labels.
    py::object table = df.attr("copy")();
    py::object pd = pandas();
    bool ready = false;
    Keys gkeys;
    Numeric num;
    for (py::handle stat : stat_list) {
        py::list parts;
        parts.append(stat);
        parts.append(num_col);
        parts.append(group_col);
        py::object name = feature_name("AGGREGATE", joined(parts));
        py::object entry = stored_entry(store, name);
        if (!ready) {
            gkeys = factorize(df[group_col], true);
            num = numeric_column(df[num_col]);
            table.attr("index") = pd.attr("RangeIndex")(length(df));
            ready = true;
        }
        std::vector<std::pair<py::object, py::object>> added;
        if (entry.is_none()) {
            std::vector<double> per_code;
            py::object series = current_stat(df, num_col, group_col, gkeys, num, stat, name, per_code);
            if (PyObject_SetItem(store.ptr(), name.ptr(), series.ptr()) < 0) orbx::rethrow();
            if (py::str(stat).equal(py::str("mean"))) {
                py::dict both;
                both["data"] = series;
                both["length"] = frequency_table(gkeys, group_col, concat_str(py::str(group_col), py::str("_count")));
                if (PyObject_SetItem(store.ptr(), name.ptr(), both.ptr()) < 0) orbx::rethrow();
            }
            if (contains(table.attr("columns"), name)) raise_key_error(name);
            if (num.ok && is_kernel_stat(stat)) {
                // Values per row straight from the per-group ones, standardised before
                // they go into the table.
                py::array_t<double> v = spread(gkeys, per_code.data());
                standardize(v.mutable_data(), v.size());
                append_own_column(table, name, v);
                continue;
            }
            added = attach(df, group_col, {py::reinterpret_borrow<py::object>(group_col)}, gkeys, series);
        } else {
            std::vector<double> per_code;
            py::object current = current_stat(df, num_col, group_col, gkeys, num, stat,
                                              concat_str(name, py::str("_2")), per_code);
            std::string rule = PyUnicode_Check(stat.ptr()) ? std::string(py::str(stat)) : std::string();
            py::object obj = combine_stat(rule, store[name], current, group_col, name, gkeys, store);
            added = attach(df, group_col, {py::reinterpret_borrow<py::object>(group_col)}, gkeys, obj);
            for (const auto &kv : added)
                if (contains(table.attr("columns"), kv.first)) raise_key_error(name);
        }
        // The statistic's column goes in standardised (absent when no rule made it: KeyError).
        bool found = false;
        for (const auto &kv : added) {
            if (kv.first.equal(name) && !numeric_values(kv.second)) {
                // Statistics of other types (texts, dates) go through the column's own
                // mean and std, which give their results and raise their errors.
                py::object s = pandas().attr("Series")(by_row(gkeys, kv.second));
                s = s.attr("__sub__")(s.attr("mean")()).attr("__truediv__")(s.attr("std")());
                append_own_column(table, kv.first, s.attr("_values"));
                found = true;
            } else if (kv.first.equal(name)) {
                py::array_t<double> v = float_by_row(gkeys, kv.second);
                standardize(v.mutable_data(), v.size());
                append_own_column(table, kv.first, v);
                found = true;
            } else {
                append_own_column(table, kv.first, by_row(gkeys, kv.second));
            }
        }
        if (!found) raise_key_error(name);
    }
    median_fill(table);
    return table;
}

// ---------------------------------------------------------------------------
// nunique

py::object nunique(const orbx::Args &a) {
    py::handle df = a[0], id_col = a[1], group_col = a[2], store = a[3];
    py::list parts;
    parts.append(id_col);
    parts.append(group_col);
    py::object name = feature_name("NUNIQUE", joined(parts));
    py::object entry = stored_entry(store, name);
    Keys gkeys = factorize(df[group_col], true);
    py::object table = new_table(df);
    std::vector<std::pair<py::object, py::object>> added;
    if (entry.is_none()) {
        Keys ids = factorize(df[id_col], false);
        std::vector<int64_t> distinct(gkeys.k);
        kg::group_nunique(gkeys.c(), ids.c(), gkeys.codes.size(), gkeys.k, ids.k, distinct.data());
        py::object series = pandas().attr("Series")(int_array(gkeys.in_key_order(distinct)),
                                                    py::arg("index") = group_index(gkeys, group_col),
                                                    py::arg("name") = name);
        if (PyObject_SetItem(store.ptr(), name.ptr(), series.ptr()) < 0) orbx::rethrow();
        // Per distinct key (a missing group has no count) for by_row.
        if (gkeys.miss < 0) {
            added.emplace_back(name, int_array(distinct));
        } else {
            std::vector<double> per_rep(distinct.begin(), distinct.end());
            per_rep.push_back(std::nan(""));
            py::array_t<double> v(static_cast<py::ssize_t>(per_rep.size()));
            std::copy(per_rep.begin(), per_rep.end(), v.mutable_data());
            added.emplace_back(name, v);
        }
    } else {
        added = attach(df, one(group_col), {py::reinterpret_borrow<py::object>(group_col)}, gkeys, entry);
    }
    // A label the table already holds comes out of the join twice, under the merge's
    // suffixes: the table's column as label_x, the joined one as label_y.
    py::dict renamed;
    for (auto &kv : added) {
        if (kv.first.equal(group_col) || !contains(df.attr("columns"), kv.first)) continue;
        py::str label = py::str(kv.first);
        renamed[kv.first] = concat_str(label, py::str("_x"));
        kv.first = concat_str(label, py::str("_y"));
    }
    if (!renamed.empty()) table = table.attr("rename")(py::arg("columns") = renamed);
    for (const auto &kv : added) append_own_column(table, kv.first, by_row(gkeys, kv.second));
    median_fill(table);
    return table;
}

// ---------------------------------------------------------------------------
// histstat

py::object histstat(const orbx::Args &a) {
    py::handle df = a[0], id_col = a[1], group_col = a[2], stat_list = a[3];
    py::object pd = pandas();
    // Every statistic goes under the one feature name; a repeated statistic counts once.
    py::dict mapping;
    for (py::handle stat : stat_list) {
        py::object cst = global("Const");
        py::object pattern = concat_str(concat_str(concat_str(global("FeatureType").attr("HISTSTAT"),
                                                              cst.attr("head_character")),
                                                   py::str("{}")),
                                        cst.attr("tail_character"));
        py::list parts;
        parts.append(id_col);
        parts.append(group_col);
        mapping[stat] = pattern.attr("format")(cst.attr("feature_separator").attr("join")(parts));
    }

    // Rows sharing each row's identifier, over the whole table.
    py::object ids_col = df[id_col];
    const int64_t n = length(ids_col);
    py::array_t<double> temp(n);
    bool int_counts = true, counted = false;
    py::object id_values = ids_col.attr("_values");
    if (py::isinstance<py::array>(id_values) && py::reinterpret_borrow<py::array>(id_values).dtype().kind() == 'i') {
        I64 x = I64::ensure(id_values);
        counted = kg::rows_sharing_i64(x.data(), n, temp.mutable_data());
    }
    if (!counted) {
        Keys ids = factorize(ids_col, false);
        std::vector<int64_t> per_id(ids.k);
        kg::group_count(ids.c(), n, ids.k, per_id.data());
        std::vector<double> v(per_id.begin(), per_id.end());
        kg::gather_f64(v.data(), ids.c(), n, std::nan(""), temp.mutable_data());
        int_counts = ids.miss < 0;
    }
    py::str temp_label("temp_count");
    // The counts go into the table as "temp_count" only where they are read from it (the
    // pandas road of the statistics) or left behind (a failure): a successful call
    // removes the column again, so writing it would only cost a copy.
    bool temp_written = false;
    auto write_temp = [&] {
        if (temp_written) return;
        append_column(df, temp_label, int_counts ? py::object(temp.attr("astype")("int64")) : py::object(temp));
        temp_written = true;
    };
    try {
        // Statistics per group value (groups in ascending order, missing group left out).
        py::object group_series = df[group_col];
        Keys gkeys = factorize(group_series, true);
        py::list stats = mapping.attr("keys")();
        bool kernel = length(stats) > 0;
        for (py::handle s : stats) kernel = kernel && is_kernel_stat(s);
        py::object table;
        if (kernel) {
            // Every statistic lands in the one column and the last one stays there, so only
            // that one is computed; the names were all checked above.
            py::list names = mapping.attr("values")();
            const Py_ssize_t last = length(stats) - 1;
            py::dict data;
            std::vector<double> per_code;
            data[py::int_(0)] = group_stat(gkeys, temp.data(), int_counts, py::str(stats[last]), per_code);
            table = pd.attr("DataFrame")(data, py::arg("index") = group_index(gkeys, group_col));
            table.attr("columns") = pd.attr("Index")(names[py::slice(last, last + 1, 1)], py::arg("dtype") = "object");
        } else {
            write_temp();
            table = df.attr("groupby")(one(group_col))[temp_label].attr("agg")(stats).attr("rename")(
                py::arg("columns") = mapping);
        }
        py::list columns = table.attr("columns").attr("tolist")();
        for (py::handle c : columns)
            if (contains(df.attr("columns"), c)) {
                py::list missing;
                missing.append(c);
                orbx::raise(PyExc_KeyError, "%S not in index", missing.ptr());
            }

        // Join over one row per distinct group value; the values go back by position.
        std::vector<int64_t> reps = representatives(gkeys);
        py::dict data1;
        data1[group_col] = group_series.attr("_values").attr("take")(int_array(reps));
        py::object merged =
            global("left_merge")(pd.attr("DataFrame")(data1), table, py::arg("on") = one(group_col));
        I64 rows = rep_codes(gkeys);
        // Every statistic is written under the one name, in list order, so the column ends
        // up holding the last one: only that write is made.
        const Py_ssize_t ncols = length(merged.attr("columns"));
        if (ncols > 0) {
            py::object col =
                merged.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ncols - 1)];
            py::dict last;
            last[merged.attr("columns")[py::int_(ncols - 1)]] = col.attr("_values").attr("take")(rows);
            py::list both;
            both.append(df);
            both.append(pd.attr("DataFrame")(last, py::arg("index") = df.attr("index"), py::arg("copy") = false));
            global("concat")(both);
        }
    } catch (py::error_already_set &) {
        write_temp();
        throw;
    }
    if (contains(df.attr("columns"), temp_label) && PyObject_DelItem(df.ptr(), temp_label.ptr()) < 0)
        orbx::rethrow();
    return py::reinterpret_borrow<py::object>(df);
}
}  // namespace

void register_group(orbx::Binder &b) {
    // The list object itself is the default: rebinding AGGREGATE_TYPE later changes nothing.
    py::object aggregate_type = b.module().attr("AGGREGATE_TYPE");
    b.def("count", {"df", "col", orbx::Param("lec_record_dt").def(py::none())}, count, kCountDoc);
    b.def("crosscount", {"df", "col_list", "lec_record_dt"}, crosscount, kCrossCountDoc);
    b.def("aggregate",
          {"df", "num_col", "group_col", orbx::Param("stat_list").def(aggregate_type),
           orbx::Param("lec_record_dt").def(py::none())},
          aggregate, kAggregateDoc);
    b.def("nunique", {"df", "id_col", "group_col", "lec_record_dt"}, nunique, kNuniqueDoc);
    b.def("histstat", {"df", "id_col", "group_col", orbx::Param("stat_list").def(aggregate_type)}, histstat,
          kHiststatDoc);
}

}  // namespace lexiform
