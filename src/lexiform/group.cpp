// Group-statistic encoders: count, crosscount, aggregate, nunique and histstat.
//
// The per-row work (factorising keys, per-group statistics, putting the group values back
// on the rows, standardising, median filling) runs in the kernels (factorize.hpp,
// group_stats.hpp, column_stats.hpp).
// pandas is kept for what must stay pandas: the objects stored in the record store, the
// outer merges that combine stored with current statistics (store.cpp), and the matching
// of stored keys against the keys at hand (rows.cpp).
#include "lexiform/lexiform.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "glue/pandas_api.hpp"
#include "kernels/factorize.hpp"
#include "kernels/group_stats.hpp"
#include "lexiform/column.hpp"
#include "lexiform/keys.hpp"
#include "lexiform/names.hpp"
#include "lexiform/rows.hpp"
#include "lexiform/store.hpp"

namespace lexiform {

namespace {

namespace K = orbx::kernels;
using orbx::contains;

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
// The frame of the encoders that keep a record: the feature name and its stored entry, the
// statistic recorded, the empty table, the name already taken, the standardisation and the
// median fill. Each encoder states its keys, its statistic and how stored and current
// statistics combine.

// (s - s.mean()) / s.std() in pandas' own arithmetic: its results (float32 stays float32)
// and its errors (texts, dates).
py::object standardised(py::handle s) {
    return s.attr("__sub__")(s.attr("mean")()).attr("__truediv__")(s.attr("std")());
}

// table[label] = values standardised, as a Series of them standardises itself; `values` is
// a float64 array of our own, changed in place.
void append_standardised(py::handle table, py::handle label, py::array_t<double> values) {
    standardize(values.mutable_data(), values.size());
    append_own_column(table, label, values);
}

py::object filled(py::object table) {
    median_fill(table);
    return table;
}

// An empty table takes pandas' own left join of the statistics: its merge puts the key
// columns of an empty result first and widens their types (or refuses the keys), which no
// join by position reproduces. `name`, when given, is then standardised as a Series does.
py::object pandas_join(py::handle table, py::handle stats, py::handle on, py::handle name) {
    py::object out = table.attr("merge")(stats, py::arg("on") = on, py::arg("how") = "left");
    if (!name.is_none()) orbx::assign(out, name, standardised(out[name]));
    return out;
}

// The checks pandas' merge makes of its key labels, run on none of the table's rows.
void check_merge_keys(py::handle df, py::handle stats, py::handle on) {
    pandas_join(df.attr("iloc")[py::slice(0, 0, 1)], stats, on, py::none());
}

// A feature's name and the store's entry under it (None while nothing is stored yet).
class StoreSlot {
public:
    // The store is asked for the name at once: a store given as None fails before any work.
    StoreSlot(py::handle store, py::object name)
        : store_(store), name_(std::move(name)), entry_(stored_entry(store, name_)) {}

    const py::object &name() const { return name_; }
    const py::object &entry() const { return entry_; }
    bool stored() const { return !entry_.is_none(); }

    // `stats` kept in the store under the name (in the form `kept` gives).
    py::object keep(py::object stats, py::handle kept) const {
        store_put(store_, name_, kept);
        return stats;
    }
    py::object keep(py::object stats) const { return keep(stats, stats); }

    // The statistics of the table at hand (`current(label)`), kept under the name when the
    // store has none; else combined by `combine(stored, current)` with the stored ones, the
    // current ones then computed first and named name_2.
    template <typename Current, typename Combine, typename Kept>
    py::object record(Current current, Combine combine, Kept kept) const {
        if (!stored()) {
            py::object stats = current(name_);
            return keep(stats, kept(stats));
        }
        py::object now = current(suffixed(name_, "_2"));
        return combine(py::object(store_[name_]), now);
    }
    template <typename Current, typename Combine>
    py::object record(Current current, Combine combine) const {
        return record(current, combine, [](py::handle stats) { return py::reinterpret_borrow<py::object>(stats); });
    }

    // pandas' left join of the statistics into an empty table, the feature column
    // standardised (see pandas_join).
    py::object join_empty(py::handle table, py::handle stats, py::handle on) const {
        return pandas_join(table, stats, on, name_);
    }

    // A column `label` the table already holds: the merge would suffix both, and the
    // standardisation reads the feature column back, which is then missing (KeyError).
    void refuse_taken(py::handle table, py::handle label) const {
        if (contains(table.attr("columns"), label)) raise(PyExc_KeyError, name_);
    }

private:
    py::handle store_;
    py::object name_, entry_;
};

// Rows per key code, counted on first use; a row without a key has code -1.
class RowCounts {
public:
    explicit RowCounts(const Keys &keys) : keys_(keys) {}

    const std::vector<int64_t> &per_code() {
        if (!counted_) {
            per_code_.assign(keys_.k, 0);
            K::group_count(keys_.c(), keys_.size(), keys_.k, per_code_.data());
            counted_ = true;
        }
        return per_code_;
    }
    int64_t missing() {
        int64_t with_key = 0;
        for (int64_t c : per_code()) with_key += c;
        return keys_.size() - with_key;
    }
    // Per row, how many rows share its key; a row without a key gets `missing`.
    py::array_t<double> on_rows(double missing) {
        std::vector<double> v(per_code().begin(), per_code().end());
        const int64_t n = keys_.size();
        py::array_t<double> out(n);
        K::gather_f64(v.data(), keys_.c(), n, missing, out.mutable_data());
        return out;
    }

private:
    const Keys &keys_;
    std::vector<int64_t> per_code_;
    bool counted_ = false;
};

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
        K::group_min_f64(x, keys.c(), n, k, o);
    else if (stat == "max")
        K::group_max_f64(x, keys.c(), n, k, o);
    else if (stat == "mean")
        K::group_mean_f64(x, keys.c(), n, k, o);
    else if (stat == "median")
        K::group_median_f64(x, keys.c(), n, k, o);
    else
        K::group_var_f64(x, keys.c(), n, k, o);
    std::vector<double> sorted = keys.in_key_order(per_code);
    py::array_t<double> out(k);
    std::copy(sorted.begin(), sorted.end(), out.mutable_data());
    if (int_values && (stat == "min" || stat == "max")) return out.attr("astype")("int64");
    return std::move(out);
}

struct Numeric {
    F64 x;              // values as float64 (NaN for missing)
    bool ints = false;  // integer column without missing values
    bool ok = false;    // kernel path: float64, or int64 that float64 holds exactly
};

Numeric numeric_column(const ColumnView &col) {
    Numeric num;
    if (!col.number()) return num;
    // Integers beyond 2**53 would not survive the float64 pass.
    num.x = to_float64(col, {BigInts::Refuse});
    num.ok = static_cast<bool>(num.x);
    num.ints = num.ok && col.i64();
    return num;
}

// The current statistic as a named series over the groups (and per code when the kernels
// computed it).
py::object current_stat(py::handle table, py::handle num_col, py::handle group_col, const Keys &gkeys,
                        const Numeric &num, py::handle stat, py::handle series_name,
                        std::vector<double> &per_code) {
    if (num.ok && is_kernel_stat(stat) && gkeys.plain) {
        py::object vals = group_stat(gkeys, num.x.data(), num.ints, py::str(stat), per_code);
        return orbx::pd().attr("Series")(vals, py::arg("index") = group_index(gkeys, group_col),
                                       py::arg("name") = series_name);
    }
    return table.attr("groupby")(one(group_col))[num_col].attr("agg")(stat).attr("rename")(series_name);
}

// ---------------------------------------------------------------------------
// count

// How count and crosscount differ; `counting` does the rest of their work.
struct Counting {
    py::handle on;                 // the key label(s) the merges take
    std::vector<py::object> cols;  // the key columns
    const Keys *keys = nullptr;    // codes of the key (combination) per row
    // The rows without a key are one key of their own (count), or have no count (crosscount,
    // as groupby leaves them out).
    bool missing_is_key = false;
    // Whether pandas' merge reads the labels as other keys than the counts have: its error
    // comes first. Asked only of a table with rows.
    std::function<bool()> merge_refuses;
    // The current counts under `label`, in the form the store keeps them (`counts` serves
    // the keys the kernels compare as pandas does).
    std::function<py::object(py::handle label, RowCounts &counts)> tabled;
    // The stored counts as they are added to the current ones.
    std::function<py::object(py::handle stored)> as_stored;
};

// Rows per key, added to the stored counts when there are any, standardised. The kernels'
// counts go straight back on the rows only for keys they compare as pandas' merge does and
// with nothing stored; otherwise the merge decides which rows find their key, and the key
// columns come out with the types it leaves them.
py::object counting(const StoreSlot &f, py::handle df, const Counting &c) {
    const Keys &keys = *c.keys;
    RowCounts counts(keys);
    py::object table = f.record([&](py::handle label) { return c.tabled(label, counts); },
                                [&](py::handle stored, py::handle current) {
                                    return add_counts(c.as_stored(stored), current, c.on, f.name());
                                });
    if (keys.size() == 0) return filled(f.join_empty(df, table, c.on));
    if (c.merge_refuses()) check_merge_keys(df, table, c.on);
    f.refuse_taken(df, f.name());
    Columns merged;
    py::array_t<double> values =
        !f.stored() && keys.plain
            ? counts.on_rows(c.missing_is_key ? static_cast<double>(counts.missing()) : std::nan(""))
            : float_by_row(keys, merged_column(attach(df, c.on, c.cols, keys, table, &merged), f.name()));
    py::object out = new_table(df);
    keep_merged_keys(out, merged);
    append_standardised(out, f.name(), values);
    return filled(out);
}

py::object count(const orbx::Args &a) {
    py::handle df = a[0], col = a[1], store = a[2];
    StoreSlot f(store, feature_name("FeatureType", "COUNT", py::str(col), Assembly::Concatenated));
    ColumnView key = key_column(df, col, KeyUse::MergeOn);
    // The frequency table holds a counter's keys.
    Keys keys = factorize(key, false, KeyRows::First, Equality::Counter);
    Counting c;
    c.on = col;
    c.cols = {py::reinterpret_borrow<py::object>(col)};
    c.keys = &keys;
    c.missing_is_key = true;
    // pandas' merge reads a tuple label as one key label per element, which the frequency
    // table does not have.
    c.merge_refuses = [&] { return PyTuple_Check(col.ptr()) != 0; };
    c.tabled = [&](py::handle label, RowCounts &) { return frequency_table(keys, col, label); };
    c.as_stored = [&](py::handle stored) { return one_missing_key(stored, col, f.name()); };
    return counting(f, df, c);
}

// ---------------------------------------------------------------------------
// crosscount

// Codes of the combinations of several key columns (missing when any key is missing),
// with the order of the sorted combinations (groupby's order).
Keys combination_keys(py::handle df, const std::vector<py::object> &cols, std::vector<Keys> &each) {
    each.clear();
    for (const auto &c : cols) each.push_back(factorize(key_column(df, c, KeyUse::Grouper), true));
    Keys pair = each[0];
    for (size_t j = 1; j < cols.size(); ++j) {
        const Keys &next = each[j];
        const int64_t n = pair.codes.size();
        I64 codes(n);
        std::vector<int64_t> first;
        const int64_t k = K::factorize_pairs(pair.c(), next.c(), next.k, n, codes.mutable_data(), first);
        // Ranks of either side order the combinations.
        std::vector<int64_t> ra = pair.ranks(), rb = next.ranks(), rank(k);
        for (int64_t c = 0; c < k; ++c) rank[c] = ra[pair.c()[first[c]]] * next.k + rb[next.c()[first[c]]];
        pair.perm = K::argsort_i64(rank.data(), k);
        pair.codes = codes;
        pair.k = k;
        pair.first = std::move(first);
        pair.miss = K::first_missing(pair.c(), n);
    }
    std::vector<const Keys *> columns;
    for (const Keys &keys : each) {
        columns.push_back(&keys);
        pair.plain = pair.plain && keys.plain;
    }
    split_by_kind(pair, columns);
    return pair;
}

// Rows per combination, as groupby(col_list)[col_list[1]].count() gives them: the index
// levels hold every value of each key column, the codes the combinations that occur.
py::object pair_counts(const std::vector<Keys> &each, py::handle names, const Keys &pair, py::handle series_name,
                       const std::vector<int64_t> &counts) {
    py::object pd = orbx::pd();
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
    StoreSlot f(store, feature_name("FeatureType", "CROSSCOUNT", joined(col_list), Assembly::Concatenated));
    // The second label is the column counted (IndexError when there is none).
    py::object counted = orbx::checked(PySequence_GetItem(col_list.ptr(), 1));
    Counting c;
    c.on = col_list;
    for (py::handle label : col_list) c.cols.push_back(py::reinterpret_borrow<py::object>(label));
    std::vector<Keys> each;
    Keys pair = combination_keys(df, c.cols, each);
    c.keys = &pair;
    // A label named twice is two index levels of one name.
    c.merge_refuses = [&] { return length(py::set(py::reinterpret_borrow<py::object>(col_list))) < length(col_list); };
    // Keys of other kinds take groupby's own counts (categories it lists though no row holds
    // them, the index types it infers).
    c.tabled = [&](py::handle label, RowCounts &counts) {
        if (pair.plain) return pair_counts(each, col_list, pair, label, counts.per_code());
        return df.attr("groupby")(col_list)[counted].attr("count")().attr("rename")(label);
    };
    c.as_stored = [](py::handle stored) { return py::reinterpret_borrow<py::object>(stored); };
    return counting(f, df, c);
}

// ---------------------------------------------------------------------------
// aggregate

// What the store keeps of a statistic computed now: the mean with the row counts that
// weigh it when it is combined later, any other statistic as it is.
py::object stored_statistic(py::handle stat, py::handle series, const Keys &gkeys, py::handle group_col) {
    if (!py::str(stat).equal(py::str("mean"))) return py::reinterpret_borrow<py::object>(series);
    py::dict both;
    both["data"] = series;
    both["length"] = frequency_table(gkeys, group_col, suffixed(py::str(group_col), "_count"));
    return std::move(both);
}

// Appends the merged columns of one statistic, the statistic's own standardised. Without a
// combining rule the joined statistic is named name_2: the table's own column of the name
// is then standardised in its place, and without one it is pandas' KeyError.
void append_statistic(py::handle table, py::handle name, const Keys &gkeys, const Columns &added) {
    bool found = false;
    for (const auto &kv : added) {
        if (!kv.first.equal(name)) {
            append_own_column(table, kv.first, by_row(gkeys, kv.second));
            continue;
        }
        found = true;
        if (standardizable(kv.second)) {
            append_standardised(table, kv.first, float_by_row(gkeys, kv.second));
        } else {
            // pandas path: statistics the float64 standardisation does not reproduce
            // (float32, texts, dates).
            py::object s = orbx::pd().attr("Series")(by_row(gkeys, kv.second));
            append_own_column(table, kv.first, orbx::values_of(standardised(s)));
        }
    }
    if (!found) orbx::assign(table, name, standardised(table[name]));
}

py::object aggregate(const orbx::Args &a) {
    py::handle df = a[0], num_col = a[1], group_col = a[2], stat_list = a[3], store = a[4];
    // Every statistic's join numbers the rows 0..n-1; with no statistic the table keeps
    // its labels.
    py::object table = df.attr("copy")();
    py::object pd = orbx::pd();
    bool ready = false;
    // Whether a join may have cast the key column (an empty table's joins widen it): later
    // statistics then take pandas' groupby of the table as that join left it (its key
    // column, and the values when they are that column).
    bool recast = false;
    Keys gkeys;
    Numeric num;
    auto regroup = [&] {
        recast = true;
        num = Numeric();
    };
    for (py::handle stat : stat_list) {
        StoreSlot f(store, feature_name("FeatureType", "AGGREGATE", joined({stat, num_col, group_col}),
                                        Assembly::Concatenated));
        if (!ready) {
            // The mean's row counts are a frequency table: a counter's keys.
            gkeys = factorize(key_column(df, group_col, KeyUse::Grouper), true, KeyRows::First, Equality::Counter);
            num = numeric_column(take(df, num_col));
            table.attr("index") = pd.attr("RangeIndex")(length(df));
            ready = true;
        }
        std::vector<double> per_code;
        const bool empty = gkeys.size() == 0;
        py::handle source = empty || recast ? table : df;
        py::object stats = f.record(
            [&](py::handle label) {
                return current_stat(source, num_col, group_col, gkeys, num, stat, label, per_code);
            },
            [&](py::handle stored, py::handle current) {
                std::string rule = PyUnicode_Check(stat.ptr()) ? std::string(py::str(stat)) : std::string();
                return combine_stat(rule, stored, current, group_col, f.name(), gkeys, store);
            },
            [&](py::handle current) { return stored_statistic(stat, current, gkeys, group_col); });
        if (empty) {
            table = f.join_empty(table, stats, group_col);
            regroup();
            continue;
        }
        if (!f.stored()) {
            f.refuse_taken(table, f.name());
            if (num.ok && is_kernel_stat(stat) && gkeys.plain) {
                // Values per row straight from the per-group ones.
                append_standardised(table, f.name(), spread(gkeys, per_code.data()));
                continue;
            }
        }
        // Each statistic's merge meets the key column as the merges before it left it.
        Columns merged;
        Columns added =
            attach(table, group_col, {py::reinterpret_borrow<py::object>(group_col)}, gkeys, stats, &merged);
        if (f.stored())
            for (const auto &kv : added) f.refuse_taken(table, kv.first);
        if (keep_merged_keys(table, merged)) regroup();
        append_statistic(table, f.name(), gkeys, added);
    }
    return filled(table);
}

// ---------------------------------------------------------------------------
// nunique

py::object nunique(const orbx::Args &a) {
    py::handle df = a[0], id_col = a[1], group_col = a[2], store = a[3];
    StoreSlot f(store, feature_name("FeatureType", "NUNIQUE", joined({id_col, group_col}), Assembly::Concatenated));
    const py::object &name = f.name();
    // The order of the keys only serves new statistics: pandas never sorts the keys it
    // merges stored ones on (objects it could not order included).
    Keys gkeys = factorize(key_column(df, group_col, KeyUse::Grouper), !f.stored());
    py::object table = new_table(df);
    Columns added;
    ColumnView id_view = f.stored() ? ColumnView() : take(df, id_col);
    // The stored statistics are taken as they are.
    py::object stats = f.entry();
    if (!f.stored() && (id_view.table() || !gkeys.plain)) {
        // pandas path: groupby(...)[label] of a repeated label is a table, whose rename
        // raises pandas' error; keys of other kinds take groupby's own groups.
        stats = f.keep(df.attr("groupby")(one(group_col))[id_col].attr("nunique")().attr("rename")(name));
    } else if (!f.stored()) {
        Keys ids = factorize(id_view, false);
        std::vector<int64_t> distinct(gkeys.k);
        K::group_nunique(gkeys.c(), ids.c(), gkeys.codes.size(), gkeys.k, ids.k, distinct.data());
        stats = f.keep(orbx::pd().attr("Series")(int_array(gkeys.in_key_order(distinct)),
                                               py::arg("index") = group_index(gkeys, group_col),
                                               py::arg("name") = name));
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
    }
    // Its count is no standardised feature: pandas' join alone.
    if (gkeys.size() == 0) return filled(pandas_join(df, stats, one(group_col), py::none()));
    // The kernel path has its values per distinct key already.
    Columns merged;
    if (added.empty())
        added = attach(df, one(group_col), {py::reinterpret_borrow<py::object>(group_col)}, gkeys, stats, &merged);
    keep_merged_keys(table, merged);
    // A label the table already holds comes out of the join twice, under the merge's
    // suffixes: the table's column as label_x, the joined one as label_y.
    py::dict renamed;
    for (auto &kv : added) {
        if (kv.first.equal(group_col) || !contains(df.attr("columns"), kv.first)) continue;
        py::str label = py::str(kv.first);
        renamed[kv.first] = suffixed(label, "_x");
        kv.first = suffixed(label, "_y");
    }
    if (!renamed.empty()) table = table.attr("rename")(py::arg("columns") = renamed);
    for (const auto &kv : added) append_own_column(table, kv.first, by_row(gkeys, kv.second));
    return filled(table);
}

// ---------------------------------------------------------------------------
// histstat

// Per row, how many rows of the table share its identifier, as
// groupby(id)[id].transform("count") gives them; a row without identifier gets NaN and
// clears `whole` (the counts are then no longer integers).
py::array_t<double> rows_sharing(const ColumnView &ids, bool &whole) {
    whole = true;
    if (ids.i64()) {
        py::array_t<double> out(ids.n);
        if (K::rows_sharing_i64(ids.data<int64_t>(), ids.n, out.mutable_data())) return out;
    }
    Keys keys = factorize(ids, false);
    whole = keys.miss < 0;
    return RowCounts(keys).on_rows(std::nan(""));
}

// Whether groupby([label]) lists groups that no row holds: observed=False lists every
// category of a categorical key, used or not. An integer min or max is then float64 (NaN
// for those groups), and the join keeps that type on the rows.
bool lists_groups_without_rows(const Keys &gkeys) {
    if (!py::isinstance(gkeys.values, orbx::pd().attr("Categorical"))) return false;
    return length(gkeys.values.attr("categories")) > gkeys.k;
}

py::object histstat(const orbx::Args &a) {
    py::handle df = a[0], id_col = a[1], group_col = a[2], stat_list = a[3];
    py::object pd = orbx::pd();
    // Every statistic goes under the one feature name, built before anything is read (so
    // labels that are no texts fail here, statistics or not); a repeated statistic counts once.
    py::object hname = feature_name("FeatureType", "HISTSTAT", joined({id_col, group_col}), Assembly::Formatted);
    py::dict mapping;
    for (py::handle stat : stat_list) mapping[stat] = hname;

    bool int_counts = true;
    py::array_t<double> temp = rows_sharing(key_column(df, id_col, KeyUse::Grouper), int_counts);
    py::str temp_label("temp_count");
    // The counts go into the table as "temp_count" only where they are read from it (the
    // pandas path of the statistics) or left behind (a failure): a successful call
    // removes the column again, so writing it would only cost a copy.
    bool temp_written = false;
    auto write_temp = [&] {
        if (temp_written) return;
        orbx::assign(df, temp_label, int_counts ? py::object(temp.attr("astype")("int64")) : py::object(temp));
        temp_written = true;
    };
    try {
        // Statistics per group value (groups in ascending order, missing group left out).
        Keys gkeys = factorize(key_column(df, group_col, KeyUse::Grouper), true);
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
            const bool int_stat = int_counts && !lists_groups_without_rows(gkeys);
            data[py::int_(0)] = group_stat(gkeys, temp.data(), int_stat, py::str(stats[last]), per_code);
            table = pd.attr("DataFrame")(data, py::arg("index") = group_index(gkeys, group_col));
            table.attr("columns") = pd.attr("Index")(names[py::slice(last, last + 1, 1)], py::arg("dtype") = "object");
        } else {
            write_temp();
            table = df.attr("groupby")(one(group_col))[temp_label].attr("agg")(stats).attr("rename")(
                py::arg("columns") = mapping);
        }
        py::list columns = table.attr("columns").attr("tolist")();
        for (py::handle c : columns)
            if (contains(df.attr("columns"), c)) raise(PyExc_KeyError, "%S not in index", one(c).ptr());

        // Join over one row per distinct group value; the values go back by position.
        std::vector<int64_t> reps = representatives(gkeys);
        py::dict data1;
        data1[group_col] = gkeys.values.attr("take")(int_array(reps));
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
            last[merged.attr("columns")[py::int_(ncols - 1)]] = orbx::values_of(col).attr("take")(rows);
            py::object part = pd.attr("DataFrame")(last, py::arg("index") = df.attr("index"), py::arg("copy") = false);
            global("concat")(list_of(df, part));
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
