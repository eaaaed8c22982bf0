// Window operators (trailing windows per entity group), the cross-sectional rank, the
// neutralisation stub and the date-part operators.
//
// Every window operator runs one frame: output name from the token template, group column
// from the process configuration (read at every call), grouped or whole-table computation,
// assignment, and the same table returned. On the kernel path the numbers come from
// src/kernels/rolling.*: groups are factorised to codes, each group's rows are streamed in
// table order and the results are written back by position, so repeated or unsorted row
// labels cannot misplace them. Columns the column view does not admit are first given to
// pandas' own statistic (pandas path), whose errors are the errors.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "kernels/lags.hpp"
#include "kernels/rolling.hpp"
#include "lexiform/column.hpp"
#include "lexiform/interrupt.hpp"
#include "lexiform/keys.hpp"
#include "lexiform/names.hpp"

namespace lexiform {
namespace {

namespace K = orbx::kernels;
using orbx::Args;
using orbx::Param;

// ---- the frame ---------------------------------------------------------------------------

// token###op1|||op2$$$ from the template; joining the operands raises the interpreter's
// TypeError for a non-text operand.
py::object output_name(const char *member, std::initializer_list<py::handle> operands) {
    return feature_name("TimeFeatureType", member, joined(operands), Assembly::Formatted);
}

py::object feature_section() { return global("TaskConfig")().attr("cfg")["Feature"]; }

// The configured group column, or None.
py::object group_setting() { return feature_section().attr("get")("GroupIndex", py::none()); }

// int(d) for a window length or lag periods, the interpreter's own conversion and errors.
int64_t window_or_periods(py::handle d) {
    py::object w = orbx::checked(PyNumber_Long(d.ptr()));
    long long v = PyLong_AsLongLong(w.ptr());
    if (v == -1 && PyErr_Occurred()) orbx::rethrow();
    return static_cast<int64_t>(v);
}

void check_rolling_window(int64_t w) {
    if (w < 0) raise(PyExc_ValueError, "window must be an integer 0 or greater");
}

// A repeated label's table, after pandas' statistic of it (`result`, a table too): pandas
// assigns that table, and more than one column is its ValueError; a table of one column is
// that column.
ColumnView assigned_table(const ColumnView &col, py::handle result, py::handle df, py::handle name) {
    orbx::assign(df, name, result);
    py::object all = py::slice(py::none(), py::none(), py::none());
    return view(col.column.attr("iloc")[py::make_tuple(all, 0)]);
}

// A column as float64 for the kernels. Kernel path: float64 as it is, int64 converted.
// pandas path for every other column: pandas' own statistic (`probe`) runs first, so a
// column pandas refuses fails with pandas' error (a repeated label's table fails at the
// assignment of its result), and is converted only once pandas has accepted it; the
// conversion's own errors are then the errors. `reads`: whether pandas reads any value at
// all. Grouped without a single group it reads none, so nothing is converted and every
// value is missing.
F64 float_values(const ColumnView &col, const std::function<py::object()> &probe, bool reads, py::handle df,
                 py::handle name) {
    if (col.number()) return to_float64(col);
    py::object result = probe();
    if (col.table()) return float_values(assigned_table(col, result, df, name), probe, reads, df, name);
    if (reads) return to_float64(col, {BigInts::Round, Others::ToNumpy});
    F64 missing(length(col.column));
    std::fill(missing.mutable_data(), missing.mutable_data() + missing.size(), std::nan(""));
    return missing;
}

// What pandas' grouped statistic is without a single group: nothing computed, no value read.
py::object no_statistic() { return orbx::pandas().attr("Series")(py::list(), py::arg("dtype") = "float64"); }

// Infinities count as missing values; the table's own buffer is never written.
F64 inf_as_missing(F64 v) {
    const double *p = v.data();
    const int64_t n = v.size();
    bool any = false;
    for (int64_t i = 0; i < n && !any; ++i) any = std::isinf(p[i]);
    if (!any) return v;
    F64 copy(n);
    std::copy(p, p + n, copy.mutable_data());
    K::inf_to_nan(copy.mutable_data(), n);
    return copy;
}

// The group column factorised: a code per row (-1 without a group), and on demand the rows
// of each group in table order (laid out under the call's poll: none once it said stop).
struct Groups {
    I64 code_array;
    int64_t ngroups = 0;
    int64_t members = 0;  // rows that have a group

    const int64_t *codes() const { return code_array.data(); }

    const K::Segments &segments(K::Poll &poll) {
        if (!seg_ready) {
            py::gil_scoped_release nogil;
            seg = K::segments(codes(), static_cast<int64_t>(code_array.size()), ngroups, poll);
            seg_ready = true;
        }
        return seg;
    }

private:
    K::Segments seg;
    bool seg_ready = false;
};

// pandas numbers the groups with integers (floats where NaN is no group); integers and floats
// of any size, NumPy's or pandas' nullable ones, read alike. Any other kind would reach the
// groups through NumPy's float cast, which reads a bool as 0 or 1 and drops a complex
// number's imaginary part: refused, as is what has no dtype.
void check_group_number_kind(py::handle numbers) {
    const char *what = "the group numbers of GroupBy.ngroup()";
    py::object dtype = py::getattr(numbers, "dtype", py::none());
    if (dtype.is_none()) orbx::raise_wrong_type(numbers, what, "integers or floats");
    py::object kind = py::getattr(dtype, "kind", py::none());
    const std::string k = py::isinstance<py::str>(kind) ? kind.cast<std::string>() : "";
    if (k != "i" && k != "u" && k != "f")
        raise(PyExc_TypeError, "%s must be integers or floats, not %S", what, dtype.ptr());
}

Groups group_codes(py::handle df, py::handle group_id, py::handle grouped) {
    const int64_t n = py::len(df.attr("index"));
    Groups out;
    if (py::isinstance<py::str>(group_id) && df.attr("columns").contains(group_id)) {
        Keys keys = factorize(take(df, group_id), false, KeyRows::None);
        out.code_array = keys.codes;
        out.ngroups = keys.k;
    } else {
        out.code_array = I64(n);
        int64_t *codes = out.code_array.mutable_data();
        // Index levels and other groupers: pandas' own grouping numbers the groups.
        py::object numbers = grouped.attr("ngroup")();
        check_group_number_kind(numbers);
        F64 g = to_float64(view(numbers), {BigInts::Round, Others::ToNumpy});
        orbx::check_length("the group numbers of GroupBy.ngroup()", g.size(), n);
        const double *p = g.data();
        // A group number is a row's group among at most n, or -1 (or NaN) for none.
        bool whole = true;
        for (int64_t i = 0; i < n; ++i) {
            const double v = p[i] == p[i] ? p[i] : -1;
            whole &= v >= -1 && v < static_cast<double>(n) && v == std::floor(v);
            codes[i] = whole ? static_cast<int64_t>(v) : -1;
            if (codes[i] + 1 > out.ngroups) out.ngroups = codes[i] + 1;
        }
        if (!whole) raise(PyExc_ValueError, "the group numbers of GroupBy.ngroup() must be whole numbers in [-1, %lld)",
                          static_cast<long long>(n));
    }
    const int64_t *codes = out.codes();
    for (int64_t i = 0; i < n; ++i) out.members += codes[i] >= 0;
    return out;
}

// Which rows have a group.
py::array_t<bool> group_rows(const Groups &groups) {
    const int64_t n = groups.code_array.size();
    py::array_t<bool> out(n);
    bool *m = out.mutable_data();
    for (int64_t i = 0; i < n; ++i) m[i] = groups.codes()[i] >= 0;
    return out;
}

// pandas' grouped statistics never read a row without a group. On pandas' path (any
// column the kernels do not take) the columns are probed and converted on the rows with a
// group alone, so that another row's value cannot fail them.
bool on_group_rows(const Groups &groups, std::initializer_list<const ColumnView *> cols) {
    bool pandas_path = false;
    for (const ColumnView *c : cols) {
        if (c->table()) return false;
        pandas_path |= !c->number();
    }
    return pandas_path && groups.members > 0 && groups.members < static_cast<int64_t>(groups.code_array.size());
}

ColumnView group_rows_only(const ColumnView &col, const Groups &groups) {
    return view(col.column[group_rows(groups)]);
}

// Values of the rows with a group back on every row, the others missing.
F64 on_every_row(const F64 &part, const Groups &groups) {
    const int64_t n = groups.code_array.size();
    orbx::check_length("the values of the rows with a group", part.size(), groups.members);
    F64 out(n);
    double *o = out.mutable_data();
    const double *p = part.data();
    for (int64_t i = 0, j = 0; i < n; ++i) o[i] = groups.codes()[i] >= 0 ? p[j++] : std::nan("");
    return out;
}

// Per row, whether an object column holds anything but a Python float, bool or int of
// int64's range there: what pandas' object arithmetic and float conversion treat alike in a
// group and in the whole column.
std::vector<char> objects_other_than_numbers(std::initializer_list<const ColumnView *> cols) {
    std::vector<char> marked;
    for (const ColumnView *c : cols) {
        if (c->kind != 'O') continue;
        PyObject *const *v = c->data<PyObject *>();
        marked.resize(static_cast<size_t>(c->n), 0);
        for (int64_t i = 0; i < c->n; ++i) {
            PyObject *o = v[i];
            int overflow = 0;
            const bool number = PyFloat_CheckExact(o) || PyBool_Check(o) ||
                                (PyLong_CheckExact(o) && (PyLong_AsLongLongAndOverflow(o, &overflow), overflow == 0));
            marked[i] |= !number;
        }
    }
    return marked;
}

// Whether any of these positions is marked (a position out of range counts as marked: pandas'
// own take then answers for it).
bool any_marked(const std::vector<char> &marked, py::handle positions) {
    const I64 rows = orbx::converted<I64>(positions);
    const int64_t n = static_cast<int64_t>(marked.size());
    for (int64_t i = 0, m = rows.size(); i < m; ++i) {
        const int64_t r = rows.data()[i];
        if (r < 0 || r >= n || marked[r]) return true;
    }
    return false;
}

// What the grouped branch of every window operator starts with: the group column read a
// second time, then pandas' groupby and column selection (their key errors are the errors).
struct GroupedSelection {
    py::object group_id, grouped, selected;
};

GroupedSelection select_grouped(py::handle df, py::handle col) {
    GroupedSelection g;
    g.group_id = feature_section()["GroupIndex"];
    g.grouped = df.attr("groupby")(g.group_id);
    g.selected = g.grouped[col];
    return g;
}

// What every rolling statistic does before its window: the group setting, the column
// (through pandas' groupby when grouped), int(d) and pandas' check of the window, in that
// order.
struct RollingInputs {
    bool grouped = false;
    GroupedSelection g;
    ColumnView series;
    int64_t w = 0;
};

RollingInputs rolling_inputs(py::handle df, py::handle col, py::handle d) {
    RollingInputs f;
    f.grouped = !group_setting().is_none();
    if (f.grouped) f.g = select_grouped(df, col);
    f.series = take(df, col);
    f.w = window_or_periods(d);
    check_rolling_window(f.w);
    return f;
}

// decay_linear's weights as its per-window product reads them, from whatever the module's
// `np.linspace` gave: an array of numbers (TypeError otherwise), `w` of them or one that
// NumPy's multiplication spreads over the window (ValueError otherwise, as NumPy's).
F64 window_weights(py::handle linspace, int64_t w) {
    py::array given = as<py::array>(linspace, "np.linspace()");
    if (!orbx::array_kind(given).numeric()) orbx::raise_wrong_type(given, "np.linspace()", "an array of numbers");
    F64 weights = orbx::converted<F64>(given);
    const int64_t k = static_cast<int64_t>(weights.size());
    if (given.ndim() <= 1 && k == w) return weights;
    if (k != 1)
        raise(PyExc_ValueError, "operands could not be broadcast together with shapes (%lld,) %S ",
              static_cast<long long>(w), py::tuple(given.attr("shape")).ptr());
    F64 spread(w);
    std::fill(spread.mutable_data(), spread.mutable_data() + w, *weights.data());
    return spread;
}

// ---- one-column rolling statistics --------------------------------------------------------

enum class Stat { Sum, Mean, Min, Max, Rank, Std, Prod, ArgMax, ArgMin, Decay };

void run_stat(Stat s, const double *v, int64_t n, int64_t w, const double *weights, double *out, K::Poll &poll) {
    switch (s) {
        case Stat::Sum: return K::roll_sum(v, n, w, out, poll);
        case Stat::Mean: return K::roll_mean(v, n, w, out, poll);
        case Stat::Min: return K::roll_min(v, n, w, out, poll);
        case Stat::Max: return K::roll_max(v, n, w, out, poll);
        case Stat::Rank: return K::roll_rank(v, n, w, out, poll);
        case Stat::Std: return K::roll_var(v, n, w, true, out, poll);
        case Stat::Prod: return K::roll_prod(v, n, w, out, poll);
        case Stat::ArgMax: return K::roll_argmax(v, n, w, out, poll);
        case Stat::ArgMin: return K::roll_argmin(v, n, w, out, poll);
        case Stat::Decay: return K::roll_weighted_sum(v, n, w, weights, out, poll);
    }
}

// The statistics that also run straight from the group codes, in table order.
const K::GroupedStat *streamable(Stat s) {
    static const K::GroupedStat sum = K::GroupedStat::Sum, mean = K::GroupedStat::Mean, std_ = K::GroupedStat::Std,
                                max = K::GroupedStat::Max, min = K::GroupedStat::Min;
    switch (s) {
        case Stat::Sum: return &sum;
        case Stat::Mean: return &mean;
        case Stat::Std: return &std_;
        case Stat::Max: return &max;
        case Stat::Min: return &min;
        default: return nullptr;
    }
}

py::object rolling(const Args &a, const char *member, Stat stat) {
    py::handle df = a[0], col = a[1], d = a[2];
    py::object name = output_name(member, {col, d});
    py::object weights;
    if (stat == Stat::Decay) {
        // The weights come first, before the configuration is read.
        weights = orbx::np().attr("linspace")(0.1, 1, orbx::checked(PyNumber_Long(d.ptr())));
    }
    RollingInputs f = rolling_inputs(df, col, d);
    const bool grouped = f.grouped;
    const GroupedSelection &g = f.g;
    const int64_t w = f.w;

    Groups groups;
    if (grouped) groups = group_codes(df, g.group_id, g.grouped);
    const bool subset = grouped && on_group_rows(groups, {&f.series});
    if (subset) f.series = group_rows_only(f.series, groups);
    const bool reads = !grouped || groups.members > 0;
    auto probe = [&]() -> py::object {
        if (!reads) return no_statistic();
        return f.series.column.attr("rolling")(w).attr("sum")();
    };
    F64 values = float_values(f.series, probe, reads, df, name);
    if (subset) values = on_every_row(values, groups);
    values = inf_as_missing(values);
    const int64_t n = values.size();
    if (grouped) orbx::check_length("the column's values", n, groups.code_array.size());
    F64 wts = weights ? window_weights(weights, w) : F64(0);
    const double *wp = wts.data();
    const bool any_window = grouped ? groups.members > 0 : n > 0;
    if (w == 0 && any_window && (stat == Stat::ArgMax || stat == Stat::ArgMin))
        raise(PyExc_ValueError, "attempt to get %s of an empty sequence",
              stat == Stat::ArgMax ? "argmax" : "argmin");

    py::array_t<double> out(n);
    const double *v = values.data();
    double *o = out.mutable_data();
    K::Poll poll = signal_poll();
    if (!grouped) {
        {
            py::gil_scoped_release nogil;
            run_stat(stat, v, n, w, wp, o, poll);
        }
        raise_if_stopped(poll);
        orbx::assign(df, name, out);
        return a.get(0);
    }
    bool streamed = false;
    if (const K::GroupedStat *gs = streamable(stat)) {
        py::gil_scoped_release nogil;
        streamed = K::grouped_stat(*gs, groups.codes(), groups.ngroups, v, n, w, o, poll);
    }
    if (!streamed) {
        const K::Segments &seg = groups.segments(poll);
        py::gil_scoped_release nogil;
        K::by_group(seg, v, n, [&](const double *sv, int64_t sn, double *so) { run_stat(stat, sv, sn, w, wp, so, poll); },
                    o, poll);
    }
    raise_if_stopped(poll);
    orbx::assign(df, name, out);
    return a.get(0);
}

// ---- lags and differences ----------------------------------------------------------------

enum class Lag { Delay, Delta, TsO };

// pandas' grouped shift and difference take their periods as a C int and negate a negative
// one in that int: their errors, before anything is read.
void check_grouped_periods(int64_t p) {
    if (p > INT32_MAX || p < INT32_MIN) raise(PyExc_OverflowError, "value too large to convert to int");
    if (p == INT32_MIN) raise(PyExc_ValueError, "negative dimensions are not allowed");
}

py::object lagged(const Args &a, const char *member, Lag kind) {
    py::handle df = a[0], col = a[1], d = a[2];
    py::object name = output_name(member, {col, d});
    const bool grouped = !group_setting().is_none();
    ColumnView column;
    GroupedSelection g;
    Groups groups;
    int64_t p = 0;
    if (grouped) {
        g = select_grouped(df, col);
        column = take(df, col);
        groups = group_codes(df, g.group_id, g.grouped);
        // ts_o converts the text inside its per-group step: with no group it never does.
        if (kind != Lag::TsO || groups.members > 0) p = window_or_periods(d);
        if (kind != Lag::TsO && groups.members > 0) check_grouped_periods(p);
    } else {
        column = take(df, col);
        p = window_or_periods(d);
    }
    const py::object &series = column.column;
    const int64_t n = py::len(series);
    std::vector<int64_t> src(static_cast<size_t>(n));
    if (!grouped) {
        K::shift_indexer(n, p, src.data());
    } else if (!K::grouped_shift_indexer(groups.codes(), groups.ngroups, n, p, src.data())) {
        K::Poll poll = signal_poll();
        const K::Segments &seg = groups.segments(poll);
        raise_if_stopped(poll);
        K::shift_indexer(seg, n, p, src.data());
    }
    bool any_missing = false;
    for (int64_t s : src) any_missing |= s < 0;

    // Kernel path: float64, and int64 where a missing lag makes the result float64.
    const bool kernel = column.f64() || (column.i64() && any_missing);
    if (!kernel) {
        // pandas path: pandas' own shift and subtraction (dtype promotion included).
        py::object res;
        if (grouped && groups.members == 0) {
            py::object np = orbx::numpy();
            res = np.attr("full")(n, np.attr("nan"));
        } else if (grouped && kind == Lag::TsO && (p >= n || p <= -n)) {
            // ts_o shifts each group as a whole series: a lag beyond every group leaves
            // nothing, whatever its size (pandas' grouped shift takes only a C int).
            res = series.attr("shift")(p);
        } else if (grouped && groups.members == n) {
            res = g.selected.attr(kind == Lag::Delta ? "diff" : "shift")(p);
        } else if (grouped) {
            // Only the rows with a group are shifted (and subtracted), grouped by their
            // codes; a row without a group has no lag, not even for a lag of 0.
            py::array_t<bool> has_group = group_rows(groups);
            py::object rows = series.attr("reset_index")(py::arg("drop") = true)[has_group];
            py::object codes = groups.code_array[has_group];
            res = rows.attr("groupby")(codes).attr(kind == Lag::Delta ? "diff" : "shift")(p);
            res = res.attr("reindex")(orbx::pandas().attr("RangeIndex")(n));
            res.attr("index") = series.attr("index");
        } else {
            py::object shifted = series.attr("shift")(p);
            res = kind == Lag::Delta ? py::object(series - shifted) : shifted;
        }
        orbx::assign(df, name, res);
        return a.get(0);
    }
    F64 values = to_float64(column);
    orbx::check_length("the column's values", values.size(), n);
    py::array_t<double> out(n);
    {
        const double *v = values.data();
        double *o = out.mutable_data();
        py::gil_scoped_release nogil;
        K::take_lag(v, src.data(), n, kind == Lag::Delta, o);
    }
    orbx::assign(df, name, out);
    return a.get(0);
}

// ---- rolling covariance and correlation ----------------------------------------------------

py::object paired(const Args &a, const char *member, bool corr) {
    py::handle df = a[0], col1 = a[1], col2 = a[2], d = a[3];
    py::object name = output_name(member, {col1, col2, d});
    RollingInputs f = rolling_inputs(df, col1, d);
    const bool grouped = f.grouped;
    const GroupedSelection &g = f.g;
    const int64_t w = f.w;
    ColumnView second = take(df, col2);
    Groups groups;
    if (grouped) groups = group_codes(df, g.group_id, g.grouped);
    const py::object x_all = f.series.column, y_all = second.column;
    const bool tables = f.series.table() || second.table();
    // Grouped, pandas computes each group apart in its order of the groups, and the first
    // group that fails is the error. With a table operand the first group's statistic is
    // already a table, which ends it. Objects are paired and converted per group: what a
    // group's arithmetic makes of objects other than plain numbers (missing values masked,
    // NaT alone read as dates) depends on the group's own values, so such groups are
    // computed apart first.
    std::vector<char> other_objects;
    if (grouped && !tables && (f.series.kind == 'O' || second.kind == 'O'))
        other_objects = objects_other_than_numbers({&f.series, &second});
    const bool subset = grouped && on_group_rows(groups, {&f.series, &second});
    if (subset) {
        f.series = group_rows_only(f.series, groups);
        second = group_rows_only(second, groups);
    }

    // pandas' statistic over the rows it reads (its checks of the values), run once.
    const bool reads = !grouped || groups.members > 0;
    py::object statistic;
    auto probe = [&]() -> py::object {
        if (statistic) return statistic;
        if (!reads) return statistic = no_statistic();
        auto of = [&](py::handle x, py::handle y) { return x.attr("rolling")(w).attr(corr ? "corr" : "cov")(y); };
        if (grouped && (tables || !other_objects.empty())) {
            for (py::handle rows : g.grouped.attr("indices").attr("values")()) {
                if (!tables && !any_marked(other_objects, rows)) continue;
                py::object part = of(x_all.attr("iloc")[rows], y_all.attr("iloc")[rows]);
                if (tables) return statistic = part;
            }
        }
        return statistic = of(f.series.column, second.column);
    };
    if (!f.series.number() || !second.number()) {
        probe();
        // Either table is assigned before any column is converted.
        if (f.series.table()) f.series = assigned_table(f.series, statistic, df, name);
        if (second.table()) second = assigned_table(second, statistic, df, name);
        if (reads) {
            // pandas pairs the columns before it reads them, each plus nought times the
            // other (prep_binary in pandas/core/window/common.py): object arithmetic skips
            // the rows where either side is missing, so text there is never converted.
            py::object x = f.series.column, y = second.column;
            py::object nought = py::int_(0);
            f.series = view(orbx::add(x, orbx::checked(PyNumber_Multiply(nought.ptr(), y.ptr()))));
            second = view(orbx::add(y, orbx::checked(PyNumber_Multiply(nought.ptr(), x.ptr()))));
        }
    }
    const bool x_ints = f.series.i64(), y_ints = second.i64();
    F64 xa = float_values(f.series, probe, reads, df, name), ya = float_values(second, probe, reads, df, name);
    if (subset) {
        xa = on_every_row(xa, groups);
        ya = on_every_row(ya, groups);
    }
    const int64_t n = xa.size();
    orbx::check_length("the second column's values", ya.size(), n);
    if (grouped) orbx::check_length("the column's values", n, groups.code_array.size());
    py::array_t<double> out(n);
    K::Poll poll = signal_poll();
    {
        const K::Segments *seg = grouped ? &groups.segments(poll) : nullptr;
        // Left uninitialised: the pairing writes every value, under the poll.
        std::unique_ptr<double[]> x = K::scratch<double>(n), y = K::scratch<double>(n);
        const double *pa = xa.data(), *pb = ya.data();
        double *o = out.mutable_data();
        py::gil_scoped_release nogil;
        K::mask_pair(pa, pb, n, x.get(), y.get(), poll, x_ints, y_ints);
        auto kernel = [&](const double *sx, const double *sy, int64_t sn, double *so) {
            corr ? K::roll_corr(sx, sy, sn, w, so, poll) : K::roll_cov(sx, sy, sn, w, so, poll);
        };
        if (grouped)
            K::by_group(*seg, x.get(), y.get(), n, kernel, o, poll);
        else
            kernel(x.get(), y.get(), n, o);
    }
    raise_if_stopped(poll);
    orbx::assign(df, name, out);
    return a.get(0);
}

// ---- date parts ------------------------------------------------------------------------

py::object date_part(const Args &a, const char *member, const char *part, bool missing_is_error) {
    py::handle df = a[0], tim_col = a[1];
    if (!df.attr("columns").contains(tim_col)) {
        if (!missing_is_error) return a.get(0);
        raise(PyExc_KeyError, orbx::add(tim_col, py::str(" not in the columns")));
    }
    try {
        orbx::assign(df, tim_col, orbx::pd().attr("to_datetime")(df[tim_col]));
    } catch (py::error_already_set &e) {
        // An unreadable column leaves the table as it was.
        if (!orbx::is_exception_subclass(e)) throw;
        return a.get(0);
    }
    py::object series = py::object(df[tim_col]).attr("dt").attr(part);
    orbx::assign(df, time_feature_name(member, tim_col), series);
    return a.get(0);
}

}  // namespace

void register_window(orbx::Binder &b) {
    struct One {
        const char *name, *member;
        Stat stat;
    };
    for (const One &op : {One{"tsum", "TSUM", Stat::Sum}, One{"ts_mean", "TS_MEAN", Stat::Mean},
                          One{"ts_min", "TS_MIN", Stat::Min}, One{"ts_max", "TS_MAX", Stat::Max},
                          One{"ts_rank", "TS_RANK", Stat::Rank}, One{"stddev", "STDDEV", Stat::Std},
                          One{"product", "PRODUCT", Stat::Prod},
                          One{"ts_argmax", "TS_ARGMAX", Stat::ArgMax},
                          One{"ts_argmin", "TS_ARGMIN", Stat::ArgMin},
                          One{"decay_linear", "DECAY_LINEAR", Stat::Decay}}) {
        b.def(op.name, {"df", "col", "d"},
              [op](const Args &a) -> py::object { return rolling(a, op.member, op.stat); });
    }
    struct Shift {
        const char *name, *member;
        Lag kind;
    };
    for (const Shift &op : {Shift{"delay", "DELAY", Lag::Delay}, Shift{"delta", "DELTA", Lag::Delta},
                            Shift{"ts_o", "TS_O", Lag::TsO}}) {
        b.def(op.name, {"df", "col", "d"},
              [op](const Args &a) -> py::object { return lagged(a, op.member, op.kind); });
    }
    b.def("tcorrelation", {"df", "col1", "col2", "d"},
          [](const Args &a) -> py::object { return paired(a, "TCORRELATION", true); });
    b.def("tcorvariance", {"df", "col1", "col2", "d"},
          [](const Args &a) -> py::object { return paired(a, "TCOVARIANCE", false); });

    b.def("crossrank", {"df", "col1", "col2"}, [](const Args &a) -> py::object {
        py::handle df = a[0], col1 = a[1], col2 = a[2];
        py::object name = spliced_feature_name("TimeFeatureType", "CROSSRANK", {col1, col2});
        py::object ranks = df.attr("groupby")(col1)[col2].attr("transform")("rank");
        orbx::assign(df, name, ranks);
        return a.get(0);
    });
    b.def("indneutralize", {"df", "col", "d"}, [](const Args &) -> py::object { return py::none(); });

    struct Date {
        const char *name, *member, *part, *doc;
        bool missing_is_error;
    };
    for (const Date &op :
         {Date{"day_of_year", "DAY_OF_YEAR", "dayofyear",
               "\n    Converts the datetime column to the day of the year\n\n    return:\n        df\n    ", false},
          Date{"day_of_week", "DAY_OF_WEEK", "dayofweek",
               "\n    Converts the datatime column to the day of the week\n\n    return:\n        df\n    ", true},
          Date{"month", "MONTH", "month",
               "\n    Converts the datatime column to the month of the year\n\n    return:\n        df\n    ", true},
          Date{"year", "YEAR", "year",
               "\n    Converts the datatime column to the year\n\n    return:\n        df\n    ", true}}) {
        b.def(op.name, {Param("df").ann("pd.DataFrame"), Param("tim_col").str()},
              [op](const Args &a) -> py::object {
                  return date_part(a, op.member, op.part, op.missing_is_error);
              },
              op.doc);
    }
}

}  // namespace lexiform
