// Small helpers every module's glue uses: checked casts of objects the glue did not make,
// lists, lengths, item assignment, the context-manager protocol and the interpreter's own
// unpacking error.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace orbx {

namespace py = pybind11;

// C-contiguous arrays of one dtype; converted<I64>(obj) converts (forcecast) when needed.
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// `obj` as the array type A (I64, F64): NumPy's own conversion, the one A::ensure makes, but a
// failure raises the conversion's error (ensure clears it and hands back a null array).
template <typename A>
A converted(py::handle obj) {
    // array_t's constructor from an object converts the same way and throws what NumPy set.
    return A(py::reinterpret_borrow<py::object>(obj));
}

[[noreturn]] void raise_wrong_type(py::handle obj, const char *what, const char *expected);

// How a checked cast names the type it wants in its TypeError.
template <typename T>
struct type_text {
    static constexpr const char *value = "another type";
};
template <>
struct type_text<py::array> {
    static constexpr const char *value = "a NumPy array";
};
template <>
struct type_text<py::list> {
    static constexpr const char *value = "a list";
};
template <>
struct type_text<py::tuple> {
    static constexpr const char *value = "a tuple";
};
template <>
struct type_text<py::dict> {
    static constexpr const char *value = "a dict";
};
template <>
struct type_text<py::str> {
    static constexpr const char *value = "a str";
};
template <typename V, int F>
struct type_text<py::array_t<V, F>> {
    static constexpr const char *value = "a NumPy array of the wanted dtype";
};

// `obj` as T when it is one (isinstance, or for array_t a NumPy array of T's dtype);
// TypeError "<what> must be <type>, not <obj's type>" otherwise. For every object the glue
// did not make itself (what pandas, NumPy or a rebound module name hands back): a wrong
// type then raises instead of being read as something it is not.
template <typename T>
T as(py::handle obj, const char *what) {
    if (!py::isinstance<T>(obj)) raise_wrong_type(obj, what, type_text<T>::value);
    return py::reinterpret_borrow<T>(obj);
}

// len(o), errors propagating.
Py_ssize_t length(py::handle o);

// Positions or codes a call the glue did not make handed back, before a kernel indexes with
// them: `obj` must be a one-dimensional int64 array (TypeError naming `what` otherwise) of `n`
// values, each in [lo, hi) (ValueError otherwise). They are copied into `out` in the same pass,
// so what was checked is what the kernel reads.
void copy_checked_indices(py::handle obj, const char *what, int64_t n, int64_t lo, int64_t hi, int64_t *out);
// ValueError unless `what` holds `want` values.
void check_length(const char *what, int64_t got, int64_t want);
// Labels (column names) a call the glue did not make handed back, before anything reads
// its columns by position: ValueError "<what> must be [want], not [got]" unless the lists
// `got` and `want` hold equal labels in the same order (NaN equal to NaN, as in an Index).
void check_labels(const char *what, py::handle got, py::handle want);

// `obj`, a tuple or list a call the glue did not make handed back, as T (as<T>'s TypeError
// otherwise) holding `n` items (check_length's ValueError otherwise), before its items are
// read by position.
template <typename T>
T sized(py::handle obj, const char *what, Py_ssize_t n) {
    T items = as<T>(obj, what);
    check_length(what, length(items), n);
    return items;
}

// [items...]: handles or anything pybind11 converts.
template <typename... T>
py::list list_of(T &&...items) {
    py::list l;
    (l.append(std::forward<T>(items)), ...);
    return l;
}
// [v]
py::list one(py::handle v);

// A new int64 array holding `v`.
py::array int_array(const std::vector<int64_t> &v);

// label + suffix (str's own TypeError for a label that is not a str).
py::str suffixed(py::handle label, const char *suffix);

// target[key] = value (a table's column assignment included), errors propagating.
void assign(py::handle target, py::handle key, py::handle value);

// with manager: body() - the interpreter's protocol: __enter__, then __exit__ with the
// error in flight (which a true result of __exit__ suppresses: the result is then None)
// or with three Nones.
py::object with(py::handle manager, const std::function<py::object()> &body);

// How a failed unpacking words a shortfall: the interpreter's "not enough values to unpack
// (expected N, got M)", or the older "need more than M value(s) to unpack" the client's
// callers are promised.
enum class Shortfall { Interpreter, NeedMore };

// ValueError of unpacking `got` values into `expected` names (got > expected: too many).
[[noreturn]] void unpack_error(Py_ssize_t expected, Py_ssize_t got, Shortfall text = Shortfall::Interpreter);

// a, b, ... = seq for `n` names: the items as a tuple, or unpack_error. A list or tuple is
// measured first; any other iterable is read item by item, one item past `n` at most; what
// cannot be iterated is the interpreter's TypeError "cannot unpack non-iterable T object".
py::tuple unpack(py::handle seq, Py_ssize_t n, Shortfall text = Shortfall::Interpreter);

}  // namespace orbx
