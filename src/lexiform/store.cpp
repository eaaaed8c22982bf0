#include "lexiform/store.hpp"

namespace lexiform {

bool keep_merged_keys(py::handle table, const Columns &merged) {
    bool changed = false;
    for (const auto &kv : merged) {
        py::object column = table[kv.first];
        py::object dtype = kv.second.attr("dtype");
        if (py::object(column.attr("dtype")).equal(dtype)) continue;
        // The merge casts the key column (to objects, or a categorical to its categories'
        // type) and a left join keeps every row's own key: each row's value cast, so that
        // -0.0 stays -0.0 where the statistics' key is 0.0.
        orbx::assign(table, kv.first, column.attr("astype")(dtype));
        changed = true;
    }
    return changed;
}

py::object stored_entry(py::handle store, py::handle name) { return store.attr("get")(name, py::none()); }

void store_put(py::handle store, py::handle name, py::handle value) { orbx::assign(store, name, value); }

py::object outer(py::handle stored, py::handle current, py::handle on) {
    return orbx::pd().attr("merge")(stored, current, py::arg("left_on") = on, py::arg("right_on") = on,
                                  py::arg("how") = "outer");
}

py::object one_missing_key(py::handle table, py::handle key, py::handle count) {
    py::object miss = table[key].attr("isna")();
    py::object rows = orbx::numpy().attr("flatnonzero")(miss.attr("to_numpy")());
    const Py_ssize_t m = length(rows);
    if (m <= 1) return py::reinterpret_borrow<py::object>(table);
    py::object out = table.attr("copy")();
    py::object total = out[count].attr("iloc")[rows].attr("sum")();
    py::object loc = out.attr("columns").attr("get_loc")(count);
    out.attr("iloc")[py::make_tuple(rows[py::int_(0)], loc)] = total;
    py::object rest = rows[py::slice(1, m, 1)];
    return out.attr("drop")(py::arg("index") = out.attr("index")[rest]);
}

py::object add_counts(py::handle stored, py::handle current, py::handle on, py::handle name) {
    py::object comb = outer(stored, current, on);
    py::str name2 = suffixed(name, "_2");
    py::object total = comb[name].attr("fillna")(0).attr("__add__")(comb[name2].attr("fillna")(0));
    comb[name] = total;
    comb.attr("drop")(py::arg("columns") = one(name2), py::arg("inplace") = true);
    return comb;
}

py::object combine_stat(const std::string &stat, py::handle stored, py::handle current, py::handle group_col,
                        py::handle name, const Keys &gkeys, py::handle store) {
    py::str name2 = suffixed(name, "_2");
    if (stat == "min" || stat == "max") {
        py::object comb = outer(stored, current, group_col);
        comb[name] = comb[list_of(name, name2)].attr(stat.c_str())(py::arg("axis") = 1);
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
    py::str cnt = suffixed(gname, "_count"), cnt2 = suffixed(gname, "_count_2");
    py::object means = stored[py::str("data")];
    py::object lengths = one_missing_key(stored[py::str("length")], group_col, cnt);
    py::object cur_len = frequency_table(gkeys, group_col, cnt2);
    // pandas merges the means before the counts, so its error is the means' merge's (the
    // operands of one call would run in no fixed order).
    py::object comb_means = outer(means, current, group_col);
    py::object comb = outer(comb_means, outer(lengths, cur_len, group_col), group_col);
    // Missing statistics and counts count as 0; the key column keeps its values.
    py::list value_cols;
    for (py::handle c : comb.attr("columns"))
        if (!c.equal(group_col)) value_cols.append(c);
    comb[value_cols] = comb[value_cols].attr("fillna")(0);
    store_put(store, suffixed(name, "_mean_count"), comb.attr("copy")());
    py::object weighted = comb[cnt2].attr("__mul__")(comb[name2]).attr("__add__")(
        comb[cnt].attr("__mul__")(comb[name]));
    comb[name] = weighted.attr("__truediv__")(comb[cnt2].attr("__add__")(comb[cnt]));
    comb.attr("drop")(py::arg("columns") = list_of(name2, cnt2, cnt), py::arg("inplace") = true);
    // A row without a group value has no mean: it stays missing until the median fill.
    py::object keys = orbx::contains(comb.attr("columns"), group_col) ? comb[group_col]
                                                                  : comb.attr("index").attr("to_series")();
    return comb[keys.attr("notna")().attr("to_numpy")()];
}

}  // namespace lexiform
