#include "lexiform/keys.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "kernels/factorize.hpp"
#include "kernels/hash_table.hpp"
#include "kernels/group_stats.hpp"
#include "glue/pandas_api.hpp"

namespace lexiform {

namespace K = orbx::kernels;

std::vector<int64_t> Keys::ranks() const {
    std::vector<int64_t> rank(k);
    for (int64_t r = 0; r < k; ++r) rank[at_rank(r)] = r;
    return rank;
}

namespace {

// Codes of an object column holding text, numbers and missing values (None, NaN; for a
// counter's keys every value pandas reads as missing), with the interpreter's hashing and
// equality (1, 1.0 and True are one key), as pandas' object hash table (PyObjectHashTable)
// gives them. False when another kind of object turns up, unless `any` (a counter's keys);
// `texts` tells whether there are keys and every one is a text (a column of missing values
// only is read by the merge as numbers or as objects, after the kinds of its missing values).
bool factorize_objects(const ColumnView &col, int64_t *codes, std::vector<int64_t> &first, bool &texts, bool any) {
    struct Slot {
        Py_hash_t hash = 0;
        PyObject *obj = nullptr;  // borrowed: the column keeps it alive
        int64_t code = -1;
        bool empty() const { return obj == nullptr; }
    };
    // The interpreter's hash as it is, as PyObjectHashTable takes it.
    struct SlotHash {
        uint64_t operator()(const Slot &s) const { return static_cast<uint64_t>(s.hash); }
    };
    const int64_t n = col.n;
    PyObject *const *p = col.data<PyObject *>();
    K::OpenTable<Slot, SlotHash> table;
    first.clear();
    bool others = false;
    for (int64_t i = 0; i < n; ++i) {
        PyObject *o = p[i];
        if (o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
            codes[i] = -1;
            continue;
        }
        if (!PyUnicode_Check(o)) {
            others = true;
            if (!PyLong_Check(o) && !PyFloat_Check(o)) {
                if (!any) return false;
                // A counter's other missing values (a Decimal NaN, pd.NA, NaT) join None and
                // NaN as the one missing key: the merge matches each of them with every other.
                if (orbx::missing_scalar(o)) {
                    codes[i] = -1;
                    continue;
                }
            }
        }
        const Py_hash_t h = PyObject_Hash(o);
        if (h == -1) orbx::rethrow();
        const int64_t slot = table.probe(static_cast<uint64_t>(h), [o, h](const Slot &s) {
            if (s.obj == o) return true;
            if (s.hash != h) return false;
            const int eq = PyObject_RichCompareBool(s.obj, o, Py_EQ);
            if (eq < 0) orbx::rethrow();
            return eq != 0;
        });
        int64_t code = table.at(slot).code;
        if (code < 0) {
            code = static_cast<int64_t>(first.size());
            first.push_back(i);
            table.put(slot, Slot{h, o, code});
        }
        codes[i] = code;
    }
    texts = !others && !first.empty();
    return true;
}

}  // namespace

Keys factorize(const ColumnView &col, bool sorted, KeyRows rows, Equality eq) {
    Keys keys;
    keys.values = orbx::values_of(col.column);
    const int64_t n = length(keys.values);
    keys.codes = I64(n);
    int64_t *codes = keys.codes.mutable_data();
    bool done = false, texts = false;
    if (col.f64()) {
        const double *x = col.data<double>();
        keys.k = K::factorize_f64(x, n, codes);
        if (rows == KeyRows::First || sorted) K::first_rows(codes, n, keys.k, keys.first);
        if (sorted) keys.perm = K::sort_keys_f64(x, keys.first);
        done = true;
    } else if (col.i64()) {
        const int64_t *x = col.data<int64_t>();
        keys.k = K::factorize_i64(x, n, codes);
        if (rows == KeyRows::First || sorted) K::first_rows(codes, n, keys.k, keys.first);
        if (sorted) keys.perm = K::sort_keys_i64(x, keys.first);
        done = true;
    } else if (col.kind == 'O' && factorize_objects(col, codes, keys.first, texts, eq == Equality::Counter)) {
        keys.k = static_cast<int64_t>(keys.first.size());
        if (sorted && (texts || eq == Equality::Pandas)) {
            // pandas orders the distinct values (mixed types included) its own way.
            py::object uniques = keys.values.attr("take")(int_array(keys.first));
            py::tuple fu = orbx::sized<py::tuple>(orbx::pd().attr("factorize")(uniques, py::arg("sort") = true),
                                                  "pandas.factorize()", 2);
            std::vector<int64_t> order(keys.k);
            orbx::copy_checked_indices(fu[0], "the codes of pandas.factorize()", keys.k, 0, keys.k, order.data());
            keys.perm.assign(keys.k, -1);
            for (int64_t c = 0; c < keys.k; ++c) keys.perm[order[c]] = c;
            // Distinct values have distinct codes: a code given twice leaves another unset.
            if (std::find(keys.perm.begin(), keys.perm.end(), -1) != keys.perm.end())
                raise(PyExc_ValueError, "the codes of pandas.factorize() must number distinct values apart");
        }
        done = true;
    }
    if (!done) {
        // pandas path: pd.factorize gives the codes (and the order) of every other kind.
        py::tuple fu = orbx::sized<py::tuple>(orbx::pd().attr("factorize")(keys.values, py::arg("sort") = sorted),
                                              "pandas.factorize()", 2);
        keys.k = static_cast<int64_t>(length(fu[1]));
        orbx::copy_checked_indices(fu[0], "the codes of pandas.factorize()", n, -1, keys.k, codes);
        K::first_rows(codes, n, keys.k, keys.first);
        // Every unique value is some row's: a code without a row has no key to stand for.
        if (std::find(keys.first.begin(), keys.first.end(), -1) != keys.first.end())
            raise(PyExc_ValueError, "the uniques of pandas.factorize() must number its codes' distinct values");
    }
    keys.plain = col.number() || (col.kind == 'O' && done && texts);
    if (rows == KeyRows::First) keys.miss = K::first_missing(codes, n);
    if (col.kind == 'O' && !keys.plain) {
        keys.mixed = true;
        keys.objects = col.values;
        if (rows == KeyRows::First) split_by_kind(keys, {&keys});
    }
    return keys;
}

ColumnView key_column(py::handle df, py::handle label, KeyUse use) {
    ColumnView col = take(df, label);
    if (col.table()) {
        if (use == KeyUse::Grouper) {
            // Labels reach here as texts (the feature name joined them), and for a text
            // whose column is a table groupby raises.
            df.attr("groupby")(list_of(label));
        } else {
            // The frequency table takes the label as a key of a dict first (a list label
            // fails there), then DataFrame.merge checks it: a label whose column is a
            // table is refused either way.
            if (PyObject_Hash(label.ptr()) == -1) orbx::rethrow();
            orbx::label_or_level_values(df, label);
        }
    }
    return col;
}

std::vector<int64_t> representatives(const Keys &keys) {
    if (!keys.rep_rows.empty()) return keys.rep_rows;
    std::vector<int64_t> rows = keys.first;
    if (keys.miss >= 0) rows.push_back(keys.miss);
    return rows;
}

I64 rep_codes(const Keys &keys) {
    const int64_t n = keys.size();
    I64 out(n);
    int64_t *o = out.mutable_data();
    if (!keys.rep_rows.empty()) {
        std::copy(keys.rep_of_row.begin(), keys.rep_of_row.end(), o);
        return out;
    }
    const int64_t *c = keys.c();
    for (int64_t i = 0; i < n; ++i) o[i] = c[i] >= 0 ? c[i] : keys.k;
    return out;
}

namespace {

// Whether a mixed column holds NumPy scalars. Their hashes need not agree with their
// equality (np.uint64(2**64 - 1) equals the float 2**64 but hashes apart from it), so which
// of them pandas' object hash table finds equal hangs on where each lands in the table,
// which depends on the table's size.
bool holds_numpy_scalars(const std::vector<const Keys *> &columns) {
    static PyTypeObject *generic =
        reinterpret_cast<PyTypeObject *>(py::object(orbx::numpy().attr("generic")).release().ptr());
    for (const Keys *c : columns) {
        if (!c->mixed) continue;
        PyObject *const *p = static_cast<PyObject *const *>(c->objects.data());
        const int64_t n = c->size();
        PyTypeObject *seen = nullptr;  // the last type found to be no NumPy scalar
        for (int64_t i = 0; i < n; ++i) {
            PyTypeObject *t = Py_TYPE(p[i]);
            if (t == seen) continue;
            if (PyType_IsSubtype(t, generic)) return true;
            seen = t;
        }
    }
    return false;
}

}  // namespace

void split_by_kind(Keys &keys, const std::vector<const Keys *> &columns) {
    keys.rep_rows.clear();
    keys.rep_of_row.clear();
    bool mixed = false;
    for (const Keys *c : columns) mixed = mixed || c->mixed;
    // A row missing one of several keys is one missing combination to the kernels, while
    // the merge still reads its other keys.
    if (!mixed && !(columns.size() > 1 && keys.miss >= 0)) return;
    const int64_t n = keys.size();
    if (holds_numpy_scalars(columns)) {
        // Every row stands for itself: the merge then meets the whole column, as pandas'
        // merge of the table does.
        keys.rep_rows.resize(n);
        for (int64_t i = 0; i < n; ++i) keys.rep_rows[i] = i;
        keys.rep_of_row = keys.rep_rows;
        return;
    }
    // Per row: the code of every column and the type of every mixed column's object.
    std::vector<int64_t> key;
    std::string bytes;
    std::unordered_map<std::string, int64_t> seen;
    keys.rep_of_row.resize(n);
    for (int64_t i = 0; i < n; ++i) {
        key.clear();
        for (const Keys *c : columns) {
            key.push_back(c->c()[i]);
            if (c->mixed) {
                PyObject *o = static_cast<PyObject *const *>(c->objects.data())[i];
                key.push_back(static_cast<int64_t>(reinterpret_cast<intptr_t>(Py_TYPE(o))));
            }
        }
        bytes.assign(reinterpret_cast<const char *>(key.data()), key.size() * sizeof(int64_t));
        auto it = seen.find(bytes);
        if (it == seen.end()) {
            it = seen.emplace(bytes, static_cast<int64_t>(keys.rep_rows.size())).first;
            keys.rep_rows.push_back(i);
        }
        keys.rep_of_row[i] = it->second;
    }
}

namespace {

// The key values at `rows` in the form a frequency counter's keys take: the column's
// elements as iterating it yields them (Python scalars, Timestamps, the categories' own
// values), so that a table built from them infers its column type as it would from the
// counter's keys (int32 keys come out int64, categorical keys as their values).
py::object key_values(const Keys &keys, const std::vector<int64_t> &rows) {
    py::object taken = keys.values.attr("take")(int_array(rows));
    const orbx::ArrayKind k = orbx::array_kind(taken);
    if (k.kind == 0) return py::list(taken);
    if (k.kind == 'f') return taken.attr("astype")("float64");
    if (k.kind == 'i' || (k.kind == 'u' && k.itemsize < 8)) return taken.attr("astype")("int64");
    if (k.kind == 'b') return taken;
    return taken.attr("tolist")();
}

}  // namespace

py::object frequency_table(const Keys &keys, py::handle key_label, py::handle count_label) {
    const int64_t n = keys.size();
    py::dict data;
    if (n == 0) {
        // What an empty counter gives.
        py::dict empty;
        data[key_label] = empty.attr("keys")();
        data[count_label] = empty.attr("values")();
        return orbx::pd().attr("DataFrame")(data);
    }
    std::vector<int64_t> counts(keys.k);
    K::group_count(keys.c(), n, keys.k, counts.data());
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
    return orbx::pd().attr("DataFrame")(data);
}

py::object group_index(const Keys &keys, py::handle label) {
    py::object values = keys.values.attr("take")(int_array(keys.in_key_order(keys.first)));
    return orbx::pd().attr("Index")(values, py::arg("name") = label);
}

}  // namespace lexiform
