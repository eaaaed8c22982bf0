// Test-only module: the kernels of src/kernels on NumPy arrays, one function per kernel and
// no glue in between, so a test can set a kernel beside the pandas or NumPy routine it mirrors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/column_stats.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/factorize.hpp"
#include "kernels/group_stats.hpp"
#include "kernels/hash_table.hpp"
#include "kernels/lags.hpp"
#include "kernels/pairwise_sum.hpp"
#include "kernels/poll.hpp"
#include "kernels/rolling.hpp"
#include "kernels/segments.hpp"
#include "kernels/value_text.hpp"

namespace py = pybind11;
namespace K = orbx::kernels;

namespace {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Counts elements over all dimensions, so a 2-d input is treated as one flat run. The int64_t
// result is the row count type the kernels take.
int64_t len(const py::array &a) { return static_cast<int64_t>(a.size()); }

// Compares element counts, not shapes: a 3x2 array passes beside one of length 6. The kernels
// receive a single length for all their inputs, so a shorter partner would be read past its end.
// pybind11 turns std::invalid_argument into a Python ValueError.
void same_length(const py::array &a, const py::array &b) {
    if (a.size() != b.size()) throw std::invalid_argument("arrays of different lengths");
}

// Every stream kernel under one signature, sharing the caller's poll.
using Stream = std::function<void(const double *, int64_t, int64_t, double *, K::Poll &)>;

// Maps a name to a kernel of the shared signature. roll_var takes an extra flag ahead of its
// output, so "var" and "std" wrap it in lambdas that fix the flag to false and true.
// "weighted_sum", "cov" and "corr" need further inputs and are refused here; roll_polled handles
// them itself.
Stream stream(const std::string &stat) {
    if (stat == "sum") return K::roll_sum;
    if (stat == "mean") return K::roll_mean;
    if (stat == "var")
        return [](const double *v, int64_t n, int64_t w, double *o, K::Poll &p) { K::roll_var(v, n, w, false, o, p); };
    if (stat == "std")
        return [](const double *v, int64_t n, int64_t w, double *o, K::Poll &p) { K::roll_var(v, n, w, true, o, p); };
    if (stat == "max") return K::roll_max;
    if (stat == "min") return K::roll_min;
    if (stat == "rank") return K::roll_rank;
    if (stat == "prod") return K::roll_prod;
    if (stat == "argmax") return K::roll_argmax;
    if (stat == "argmin") return K::roll_argmin;
    throw std::invalid_argument("unknown statistic " + stat);
}

// Accepts fewer names than stream(): "var", "rank", "prod", "argmax" and "argmin" throw here, so a
// test comparing grouped_stat with by_group can use just the five below.
K::GroupedStat grouped(const std::string &stat) {
    if (stat == "sum") return K::GroupedStat::Sum;
    if (stat == "mean") return K::GroupedStat::Mean;
    if (stat == "std") return K::GroupedStat::Std;
    if (stat == "max") return K::GroupedStat::Max;
    if (stat == "min") return K::GroupedStat::Min;
    throw std::invalid_argument("no grouped kernel for " + stat);
}

// F64 converts the input to contiguous doubles before the body runs, so the raw pointer can be
// walked with step 1. The output starts as uninitialised memory, and the values returned are
// whatever the kernel wrote there.
F64 roll(const std::string &stat, F64 v, int64_t w) {
    F64 out(len(v));
    K::Poll never;
    stream(stat)(v.data(), len(v), w, out.mutable_data(), never);
    return out;
}

// A poll that answers "stop" at its `stop_at`-th question (never for 0), counting its
// questions and the processor seconds spent before each question and after the last.
struct Asked {
    // count goes up by one per question and is compared with stop_at after the increment.
    int64_t count = 0, stop_at = 0;
    // Start of the span being timed. It is set when the object is constructed, so set-up work done
    // before that is not measured.
    std::clock_t since = std::clock();
    std::vector<double> spans;
    // Holds a pointer to this object as its callback context, so an Asked must stay where it was
    // built: a copy's poll would still count into the original.
    K::Poll poll;

    // The lambda captures nothing, so it can serve as a plain function pointer, with the object
    // arriving through the void pointer. With stop_at = 3 the answers are false, false, true, and
    // false again from the fourth question on. With 0 the comparison cannot succeed, because count
    // is already 1 at the first question.
    explicit Asked(int64_t stop) : stop_at(stop), poll([](void *c) {
        Asked &a = *static_cast<Asked *>(c);
        a.span();
        return ++a.count == a.stop_at;
    }, this) {}
    // Closes the current span and opens the next at the same clock reading, so no time falls
    // between two spans. The callback runs it on each question, and roll_polled once more at the
    // end.
    void span() {
        const std::clock_t now = std::clock();
        spans.push_back(static_cast<double>(now - since) / CLOCKS_PER_SEC);
        since = now;
    }
};

// A new array_t has undefined contents; filling it with NaN first lets a test tell rows a stopped
// kernel never reached from rows holding a number.
F64 nan_array(int64_t n) {
    F64 out(n);
    std::fill(out.mutable_data(), out.mutable_data() + n, std::nan(""));
    return out;
}

// A kernel over `v` under a poll (Asked) in consecutive calls of `piece` rows each (one call
// for 0), all sharing that poll as a grouped operator's calls do, each call made even after
// the poll said stop: (questions asked, output with the unwritten rows still NaN, the
// processor seconds spent before each question and after the last). "weighted_sum" weighs by
// 0.5; "cov" and "corr" pair `v` with itself reversed.
py::tuple roll_polled(const std::string &stat, F64 v, int64_t w, int64_t stop_at, int64_t piece) {
    const int64_t n = len(v);
    F64 out = nan_array(n);
    // A negative window is raised to 0 before the cast, since as a size_t it would ask for an
    // enormous vector. y is a separate copy because v may share the caller's buffer, which the
    // reversal must not change.
    std::vector<double> weights(static_cast<size_t>(std::max<int64_t>(w, 0)), 0.5), y(v.data(), v.data() + n);
    std::reverse(y.begin(), y.end());
    // stream() would throw for these three names, so they get an empty Stream. The branches in the
    // loop keep it from being called, which would throw std::bad_function_call.
    const Stream k = stat == "weighted_sum" || stat == "cov" || stat == "corr" ? Stream() : stream(stat);
    // Constructed after the arrays are ready, so the first span does not include allocating and
    // reversing them.
    Asked asked(stop_at);
    // With n = 10 and piece = 4 the loop makes calls of 4, 4 and 2 rows, at offsets 0, 4 and 8. A
    // negative piece behaves like 0 and gives one call over all rows.
    const int64_t step = piece > 0 ? piece : std::max<int64_t>(n, 1);
    for (int64_t lo = 0; lo < n; lo += step) {
        const int64_t m = std::min(step, n - lo);
        // Input, partner and output all move by the same offset, so pairs stay aligned with the
        // reversal of the whole column, not of the piece: for n = 10 and lo = 4, the first pair is
        // v[4] with v[5]. A call is handed just its own m rows, so windows start afresh in each
        // piece.
        const double *x = v.data() + lo;
        double *o = out.mutable_data() + lo;
        if (stat == "weighted_sum")
            K::roll_weighted_sum(x, m, w, weights.data(), o, asked.poll);
        else if (stat == "cov")
            K::roll_cov(x, y.data() + lo, m, w, o, asked.poll);
        else if (stat == "corr")
            K::roll_corr(x, y.data() + lo, m, w, o, asked.poll);
        else
            k(x, m, w, o, asked.poll);
    }
    // Records the time after the last question, so spans has one entry more than asked.count; for
    // an empty input that is a single entry and a count of 0.
    asked.span();
    return py::make_tuple(asked.count, out, asked.spans);
}

// The grouped statistic through the ring kernel: (streamed, values).
py::tuple grouped_stat(const std::string &stat, I64 codes, int64_t ngroups, F64 v, int64_t w) {
    same_length(codes, v);
    F64 out(len(v));
    K::Poll never;
    // ok goes first in the result because the values mean something only when it is true: out
    // starts uninitialised and is returned in either case.
    const bool ok = K::grouped_stat(grouped(stat), codes.data(), ngroups, v.data(), len(v), w, out.mutable_data(), never);
    return py::make_tuple(ok, out);
}

// grouped_stat under a poll (Asked): (streamed, questions asked, output).
py::tuple grouped_stat_polled(const std::string &stat, I64 codes, int64_t ngroups, F64 v, int64_t w,
                              int64_t stop_at) {
    same_length(codes, v);
    // NaN rather than uninitialised memory, so that rows left unwritten after a stop, or when the
    // kernel declines to stream, can be recognised.
    F64 out = nan_array(len(v));
    Asked asked(stop_at);
    const bool ok =
        K::grouped_stat(grouped(stat), codes.data(), ngroups, v.data(), len(v), w, out.mutable_data(), asked.poll);
    return py::make_tuple(ok, asked.count, out);
}

// The grouped statistic through segments and the stream kernel, one group at a time.
F64 by_group(const std::string &stat, I64 codes, int64_t ngroups, F64 v, int64_t w) {
    same_length(codes, v);
    F64 out(len(v));
    // The layout is built once from the codes and then drives the per-group calls below, which
    // hand the stream kernel one group's values, their count and a place for its results.
    const K::Segments seg = K::segments(codes.data(), len(codes), ngroups);
    const Stream k = stream(stat);
    K::Poll never;
    // The lambda adds the window and the poll that by_group does not pass on. It captures by
    // reference, which is fine because by_group uses it only during this call.
    K::by_group(seg, v.data(), len(v), [&](const double *sv, int64_t sn, double *so) { k(sv, sn, w, so, never); },
                out.mutable_data(), never);
    return out;
}

// by_group under a poll (Asked), the groups laid out before: (questions asked, output).
py::tuple by_group_polled(const std::string &stat, I64 codes, int64_t ngroups, F64 v, int64_t w, int64_t stop_at) {
    same_length(codes, v);
    F64 out(len(v));
    const K::Segments seg = K::segments(codes.data(), len(codes), ngroups);
    Asked asked(stop_at);
    const Stream k = stream(stat);
    // One poll serves both the per-group kernel and by_group itself, so asked.count adds up the
    // questions of both. The segments were built without it and do not count.
    K::by_group(seg, v.data(), len(v), [&](const double *sv, int64_t sn, double *so) { k(sv, sn, w, so, asked.poll); },
                out.mutable_data(), asked.poll);
    return py::make_tuple(asked.count, out);
}

F64 by_group_pair(bool corr, I64 codes, int64_t ngroups, F64 x, F64 y, int64_t w) {
    // Two checks cover three arrays: codes matches x and x matches y, so n holds for all of them.
    same_length(codes, x);
    same_length(x, y);
    const int64_t n = len(x);
    F64 mx(n), my(n), out(n);
    K::Poll never;
    // Must run before the grouping, since by_group reads the masked copies mx and my. Writing to
    // copies also leaves the caller's x and y as they were.
    K::mask_pair(x.data(), y.data(), n, mx.mutable_data(), my.mutable_data(), never);
    const K::Segments seg = K::segments(codes.data(), n, ngroups);
    K::by_group(seg, mx.data(), my.data(), n,
                [&](const double *a, const double *b, int64_t sn, double *so) {
                    // Both kernels take the same arguments and write through so; the conditional
                    // is used only to choose the call.
                    corr ? K::roll_corr(a, b, sn, w, so, never) : K::roll_cov(a, b, sn, w, so, never);
                },
                out.mutable_data(), never);
    return out;
}

// Shared shape of the single-key factorizers: the kernel writes one code per key into a buffer as
// long as the keys and returns a count, which goes back beside the codes. The bindings name T so
// that the keys are converted to the type the kernel reads.
template <typename T>
py::tuple factorize(py::array_t<T, py::array::c_style | py::array::forcecast> keys,
                    int64_t (*f)(const T *, int64_t, int64_t *)) {
    I64 codes(len(keys));
    const int64_t k = f(keys.data(), len(keys), codes.mutable_data());
    return py::make_tuple(codes, k);
}

// Reduces n rows to k results, so the output is sized by k and not by the input. k comes from the
// caller, for example the count returned by a factorize call that made the codes.
template <typename T>
py::array_t<T> per_group(I64 codes, int64_t k, py::array_t<T, py::array::c_style | py::array::forcecast> x,
                         void (*f)(const T *, const int64_t *, int64_t, int64_t, T *)) {
    same_length(codes, x);
    py::array_t<T> out(k);
    f(x.data(), codes.data(), len(codes), k, out.mutable_data());
    return out;
}

// Called inside the lambdas given to binary(), that is after its length check: with both a bad
// name and unequal lengths, the error reported is the one about lengths.
K::Arith arith_op(const std::string &op) {
    if (op == "add") return K::Arith::Add;
    if (op == "subtract") return K::Arith::Subtract;
    if (op == "multiply") return K::Arith::Multiply;
    if (op == "divide") return K::Arith::Divide;
    throw std::invalid_argument("unknown operation " + op);
}

// Knows three comparisons only; others, such as ">=", raise ValueError in Python.
K::Compare compare_op(const std::string &op) {
    if (op == ">") return K::Compare::Greater;
    if (op == "<") return K::Compare::Less;
    if (op == "==") return K::Compare::Equal;
    throw std::invalid_argument("unknown comparison " + op);
}

// out = f(a, b, n, out) for two columns of type T into a new column of type R.
template <typename R, typename T, typename F>
py::array_t<R> binary(py::array_t<T, py::array::c_style | py::array::forcecast> a,
                      py::array_t<T, py::array::c_style | py::array::forcecast> b, F f) {
    // Both inputs share one n in the call to f, so this has to come before the pointers are handed
    // over.
    same_length(a, b);
    py::array_t<R> out(len(a));
    f(a.data(), b.data(), len(a), out.mutable_data());
    return out;
}

// Like binary() for one column: f is called as f(x, n, out). R and T are separate because input
// and output types can differ, as in to_double, which reads int64 and writes double.
template <typename R, typename T, typename F>
py::array_t<R> unary(py::array_t<T, py::array::c_style | py::array::forcecast> x, F f) {
    py::array_t<R> out(len(x));
    f(x.data(), len(x), out.mutable_data());
    return out;
}

// A kernel that works in place, on a copy.
template <typename F>
F64 in_place(F64 x, F f) {
    // When the argument is already a contiguous float64 array, x refers to the caller's own
    // buffer. Working on a new array keeps the kernel from overwriting the test's input.
    F64 out(len(x));
    std::copy(x.data(), x.data() + len(x), out.mutable_data());
    f(out.mutable_data(), len(x));
    return out;
}

}  // namespace

PYBIND11_MODULE(kernelprobe, m) {
    m.def("arith", [](const std::string &op, F64 a, F64 b) {
        return binary<double, double>(a, b, [&](auto... p) { K::arith(arith_op(op), p...); });
    });
    // Integers need their own binding: through F64 they would become doubles and lose exactness
    // above 2^53, where 9007199254740993 turns into 9007199254740992.
    m.def("arith_i64", [](const std::string &op, I64 a, I64 b) {
        return binary<int64_t, int64_t>(a, b, [&](auto... p) { K::arith(arith_op(op), p...); });
    });
    m.def("min_max", [](bool maximum, F64 a, F64 b) {
        return binary<double, double>(a, b, [&](auto... p) { K::min_max(maximum, p...); });
    });
    m.def("min_max_i64", [](bool maximum, I64 a, I64 b) {
        return binary<int64_t, int64_t>(a, b, [&](auto... p) { K::min_max(maximum, p...); });
    });
    m.def("compare", [](const std::string &op, F64 a, F64 b) {
        // The kernel writes its flags as uint8_t while NumPy stores a bool in one byte, so the
        // output buffer is passed under the other pointer type instead of being converted
        // afterwards.
        return binary<bool, double>(a, b, [&](const double *x, const double *y, int64_t n, bool *o) {
            K::compare(compare_op(op), x, y, n, reinterpret_cast<uint8_t *>(o));
        });
    });
    m.def("compare_i64", [](const std::string &op, I64 a, I64 b) {
        return binary<bool, int64_t>(a, b, [&](const int64_t *x, const int64_t *y, int64_t n, bool *o) {
            K::compare(compare_op(op), x, y, n, reinterpret_cast<uint8_t *>(o));
        });
    });
    m.def("either_greater", [](double t, F64 a, F64 b) {
        // The threshold comes first in the Python call but after the two columns in the kernel, so
        // the pointers are named here rather than forwarded as a pack.
        return binary<bool, double>(a, b, [&](const double *x, const double *y, int64_t n, bool *o) {
            K::either_greater(x, y, t, n, reinterpret_cast<uint8_t *>(o));
        });
    });
    // square is called for both double and int64_t, so its bare name does not identify one
    // function for unary() to deduce. The generic lambda leaves the choice to the pointer types;
    // fractional_part below can be passed directly.
    m.def("square", [](F64 x) { return unary<double, double>(x, [](auto... p) { K::square(p...); }); });
    m.def("square_i64", [](I64 x) { return unary<int64_t, int64_t>(x, [](auto... p) { K::square(p...); }); });
    m.def("fractional_part", [](F64 x) { return unary<double, double>(x, K::fractional_part); });
    m.def("sqrt_from_min", [](F64 x, double lo) {
        return unary<double, double>(x, [&](const double *v, int64_t n, double *o) { K::sqrt_from_min(v, n, lo, o); });
    });
    m.def("log_argument", [](F64 x, double lo) {
        return unary<double, double>(x, [&](const double *v, int64_t n, double *o) { K::log_argument(v, n, lo, o); });
    });
    m.def("to_double", [](I64 x) { return unary<double, int64_t>(x, K::to_double); });
    m.def("negate", [](F64 x) { return unary<double, double>(x, K::negate); });
    m.def("clamp_quotient", [](F64 x) { return in_place(x, K::clamp_quotient); });
    m.def("logistic_from_exp", [](F64 x) { return in_place(x, K::logistic_from_exp); });
    m.def("inf_to_nan", [](F64 x) { return in_place(x, K::inf_to_nan); });

    m.def("pairwise_sum", [](F64 a) { return K::pairwise_sum(a.data(), len(a)); });
    m.def("pairwise_sum_i64", [](I64 a) { return K::pairwise_sum(a.data(), len(a)); });
    m.def("mean_std", [](F64 a) {
        const K::MeanStd r = K::mean_std(a.data(), len(a));
        return py::make_tuple(r.mean, r.std);
    });
    m.def("mean_std_i64", [](I64 a) {
        const K::MeanStd r = K::mean_std(a.data(), len(a));
        return py::make_tuple(r.mean, r.std);
    });
    m.def("nanmedian", [](F64 a, bool masked) { return K::nanmedian(a.data(), len(a), 1, masked); });
    // Every column x[:, j] of a 2-d float64 array filled in place, whatever its layout.
    m.def("fill_with_medians", [](py::array_t<double> x) {
        // The parameter is a plain array_t<double> and not F64, because F64 would copy a
        // column-ordered or strided array and the filled values would never reach the caller. The
        // dimension check comes first, as shape(1) and strides(1) exist only for a 2-d array.
        if (x.ndim() != 2 || !x.writeable()) throw std::invalid_argument("a writeable 2-d array");
        std::vector<K::Column> cols;
        // NumPy strides are in bytes, so dividing by 8, the size of a double, gives steps in
        // elements. A 3x2 row-ordered array has strides (16, 8): column 1 starts 1 element in and
        // steps by 2. Column-ordered, the strides are (8, 24): it starts 3 elements in and steps
        // by 1.
        for (py::ssize_t j = 0; j < x.shape(1); ++j)
            cols.push_back({static_cast<double *>(x.mutable_data()) + j * (x.strides(1) / 8), x.shape(0),
                            x.strides(0) / 8});
        K::fill_with_medians(cols);
    });
    m.def("standardize", [](F64 a) {
        F64 out(len(a));
        K::standardize(a.data(), len(a), K::mean_std(a.data(), len(a)), out.mutable_data());
        return out;
    });
    m.def("standardize_i64", [](I64 a) {
        // The output is double even for integer input, since standardized values are fractions in
        // general.
        F64 out(len(a));
        K::standardize(a.data(), len(a), K::mean_std(a.data(), len(a)), out.mutable_data());
        return out;
    });

    m.def("roll", &roll);
    // pybind11 requires names for all arguments once one is named, so the default for piece brings
    // the other four along. The default 0 means a single call over the whole column.
    m.def("roll_polled", &roll_polled, py::arg("stat"), py::arg("v"), py::arg("w"), py::arg("stop_at"),
          py::arg("piece") = 0);
    m.def("roll_weighted_sum", [](F64 v, int64_t w, F64 weights) {
        // Asks for w weights only when a full window fits: over 5 rows, w = 3 needs at least 3
        // weights, while w = 9 is passed on with any number of them.
        if (w > 0 && w <= len(v) && len(weights) < w) throw std::invalid_argument("fewer weights than the window");
        F64 out(len(v));
        K::Poll never;
        K::roll_weighted_sum(v.data(), len(v), w, weights.data(), out.mutable_data(), never);
        return out;
    });
    m.def("roll_pair", [](bool corr, F64 x, F64 y, int64_t w) {
        same_length(x, y);
        const int64_t n = len(x);
        F64 mx(n), my(n), out(n);
        K::Poll never;
        // The rolling kernels below read mx and my, not x and y, so the masking has to come first.
        // by_group_pair does the same before grouping, which keeps the two comparable.
        K::mask_pair(x.data(), y.data(), n, mx.mutable_data(), my.mutable_data(), never);
        corr ? K::roll_corr(mx.data(), my.data(), n, w, out.mutable_data(), never)
             : K::roll_cov(mx.data(), my.data(), n, w, out.mutable_data(), never);
        return out;
    });
    m.def("grouped_stat", &grouped_stat);
    m.def("grouped_stat_polled", &grouped_stat_polled);
    m.def("by_group", &by_group);
    m.def("by_group_polled", &by_group_polled);
    m.def("by_group_pair", &by_group_pair);

    m.def("factorize_i64", [](I64 keys) { return factorize<int64_t>(keys, K::factorize_i64); });
    m.def("factorize_f64", [](F64 keys) { return factorize<double>(keys, K::factorize_f64); });
    m.def("factorize_pairs", [](I64 a, I64 b, int64_t kb) {
        same_length(a, b);
        I64 codes(len(a));
        // Handed over empty for the kernel to fill; pybind11/stl.h turns it into a Python list on
        // return.
        std::vector<int64_t> first;
        const int64_t k = K::factorize_pairs(a.data(), b.data(), kb, len(a), codes.mutable_data(), first);
        return py::make_tuple(codes, k, first);
    });
    m.def("code_table", [](py::array_t<uint64_t, py::array::c_style | py::array::forcecast> keys, int64_t expected) {
        K::CodeTable t(expected);
        I64 codes(len(keys));
        // Keys go through the table one at a time in input order, and size() is read after the
        // last one. Keys are cast to uint64_t on the way in, so an int64 key of -1 arrives as
        // 18446744073709551615.
        for (int64_t i = 0; i < len(keys); ++i) codes.mutable_data()[i] = t.code(keys.data()[i]);
        return py::make_tuple(codes, t.size());
    });
    m.def("segments", [](I64 codes, int64_t k) {
        const K::Segments s = K::segments(codes.data(), len(codes), k);
        return py::make_tuple(s.rows, s.offsets);
    });
    // The segments under a poll (Asked): (questions asked, rows, offsets).
    m.def("segments_polled", [](I64 codes, int64_t k, int64_t stop_at) {
        // Here the poll is passed to the building of the segments itself, the part that
        // by_group_polled leaves out of its count.
        Asked asked(stop_at);
        const K::Segments s = K::segments(codes.data(), len(codes), k, asked.poll);
        return py::make_tuple(asked.count, s.rows, s.offsets);
    });

    m.def("shift_indexer", [](int64_t n, int64_t periods) {
        I64 src(n);
        K::shift_indexer(n, periods, src.mutable_data());
        return src;
    });
    m.def("shift_indexer_segments", [](I64 codes, int64_t k, int64_t periods) {
        const int64_t n = len(codes);
        I64 src(n);
        // The segments are a temporary that lives until the end of this statement, long enough for
        // the indexer to read them.
        K::shift_indexer(K::segments(codes.data(), n, k), n, periods, src.mutable_data());
        return src;
    });
    m.def("grouped_shift_indexer", [](I64 codes, int64_t k, int64_t periods) {
        const int64_t n = len(codes);
        I64 src(n);
        // Works from the codes directly, without building segments, and may decline. src is
        // returned even when ok is false, so a test must look at ok before reading it.
        const bool ok = K::grouped_shift_indexer(codes.data(), k, n, periods, src.mutable_data());
        return py::make_tuple(ok, src);
    });
    m.def("take_lag", [](F64 v, I64 src, bool diff) {
        // src gives a source row for each output row, so it has to be as long as v.
        same_length(v, src);
        F64 out(len(v));
        K::take_lag(v.data(), src.data(), len(v), diff, out.mutable_data());
        return out;
    });

    m.def("group_count", [](I64 codes, int64_t k) {
        // Counting needs no value column, so per_group(), which expects one, does not fit.
        py::array_t<int64_t> out(k);
        K::group_count(codes.data(), len(codes), k, out.mutable_data());
        return out;
    });
    m.def("group_min_f64", [](I64 c, int64_t k, F64 x) { return per_group<double>(c, k, x, K::group_min_f64); });
    m.def("group_max_f64", [](I64 c, int64_t k, F64 x) { return per_group<double>(c, k, x, K::group_max_f64); });
    m.def("group_mean_f64", [](I64 c, int64_t k, F64 x) { return per_group<double>(c, k, x, K::group_mean_f64); });
    m.def("group_var_f64", [](I64 c, int64_t k, F64 x) { return per_group<double>(c, k, x, K::group_var_f64); });
    m.def("group_median_f64",
          [](I64 c, int64_t k, F64 x) { return per_group<double>(c, k, x, K::group_median_f64); });
    m.def("group_nunique", [](I64 g, int64_t k, I64 id, int64_t kid) {
        same_length(g, id);
        py::array_t<int64_t> out(k);
        K::group_nunique(g.data(), id.data(), len(g), k, kid, out.mutable_data());
        return out;
    });
    m.def("rows_sharing_i64", [](I64 x) -> py::object {
        F64 out(len(x));
        // A false return becomes None, so that an output the kernel did not complete is not handed
        // to Python. The explicit py::object return type is needed because the two returns differ
        // in type.
        if (!K::rows_sharing_i64(x.data(), len(x), out.mutable_data())) return py::none();
        return out;
    });

    m.def("float_text", [](double v) {
        char buf[K::kMaxText];
        // The kernel returns the number of characters written, and the string is built from that
        // length, so the buffer needs no terminating zero.
        return std::string(buf, static_cast<size_t>(K::float_text(v, buf)));
    });
    m.def("int_text", [](int64_t v) {
        char buf[K::kMaxText];
        // The longest int64_t text is that of the smallest value, -9223372036854775808: 20
        // characters with the sign, which kMaxText has to cover.
        return std::string(buf, static_cast<size_t>(K::int_text(v, buf)));
    });
}
