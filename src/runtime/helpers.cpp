/*
 * Backs the glue's checks on objects that Python calls hand back and its wrappers for C API calls.
 * A failure leaves as a C++ exception: a check words its own message through raise, while a C API
 * call that has already set a Python error goes through rethrow, which carries that error on. The
 * array and label checks cast with as<T> first, so a wrong type is reported before a length or a
 * value is looked at.
 */
#include "runtime/helpers.hpp"

#include <cmath>

#include "runtime/runtime.hpp"

namespace orbx {

void raise_wrong_type(py::handle obj, const char *what, const char *expected) {
    raise(PyExc_TypeError, "%s must be %s, not %.200s", what, expected, Py_TYPE(obj.ptr())->tp_name);
}

void check_length(const char *what, int64_t got, int64_t want) {
    if (got != want)
        raise(PyExc_ValueError, "%s must hold %lld values, not %lld", what, static_cast<long long>(want),
              static_cast<long long>(got));
}

namespace {

bool same_label(PyObject *a, PyObject *b) {
    // NaN is unequal to itself, and the comparison below accepts it only through its identity
    // shortcut, when both sides are one object. Two separate NaN floats need this case.
    if (PyFloat_Check(a) && PyFloat_Check(b) && std::isnan(PyFloat_AS_DOUBLE(a)) && std::isnan(PyFloat_AS_DOUBLE(b)))
        return true;
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) rethrow();
    return r == 1;
}

}  // namespace

void check_labels(const char *what, py::handle got, py::handle want) {
    const py::list g = as<py::list>(got, what), w = as<py::list>(want, what);
    bool same = g.size() == w.size();
    // With unequal lengths `same` starts out false, so the loop never indexes past the shorter
    // list.
    for (size_t i = 0; same && i < g.size(); ++i) same = same_label(g[i].ptr(), w[i].ptr());
    if (!same) raise(PyExc_ValueError, "%s must be %R, not %R", what, w.ptr(), g.ptr());
}

void copy_checked_indices(py::handle obj, const char *what, int64_t n, int64_t lo, int64_t hi, int64_t *out) {
    const I64 a = as<I64>(obj, what);
    if (a.ndim() != 1) raise(PyExc_ValueError, "%s must be one-dimensional, not of %zd dimensions", what, a.ndim());
    check_length(what, static_cast<int64_t>(a.size()), n);
    const int64_t *p = a.data();
    bool inside = true;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = p[i];
        // The flag is gathered over the whole pass, so `out` is filled even when a value is out of
        // range and must not be used after a throw. With lo 0, hi 3 and the values 0, 3, 1, the
        // flag drops at 3 and the second loop reports "not 3 (at 1)".
        inside &= v >= lo && v < hi;
        out[i] = v;
    }
    if (inside) return;
    for (int64_t i = 0; i < n; ++i)
        if (out[i] < lo || out[i] >= hi)
            raise(PyExc_ValueError, "%s must lie in [%lld, %lld), not %lld (at %lld)", what, static_cast<long long>(lo),
                  static_cast<long long>(hi), static_cast<long long>(out[i]), static_cast<long long>(i));
}

py::list one(py::handle v) { return list_of(v); }

Py_ssize_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) rethrow();
    return n;
}

py::array int_array(const std::vector<int64_t> &v) {
    py::array_t<int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return std::move(a);
}

py::str suffixed(py::handle label, const char *suffix) {
    // The label's own + may return something other than a str, so the result is checked before it
    // is held as one.
    return as<py::str>(add(label, py::str(suffix)), "a suffixed label");
}

void assign(py::handle target, py::handle key, py::handle value) {
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
}

py::object with(py::handle manager, const std::function<py::object()> &body) {
    // The methods are looked up on the type, as the statement does, before __enter__ runs.
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
    py::object exit = type.attr("__exit__");
    // This stands before the try, so an error from __enter__ leaves without __exit__ being called.
    type.attr("__enter__")(manager);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set &e) {
        // An error may carry no traceback; __exit__ still gets three arguments, with None in its
        // place.
        py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (truthy(exit(manager, e.type(), e.value(), tb))) return py::none();
        throw;
    } catch (...) {
        // A C++ error that is no Python error yet: the manager is left as on success.
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    // Outside the try, so an error that __exit__ raises here is not handed to __exit__ a second
    // time.
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

void unpack_error(Py_ssize_t expected, Py_ssize_t got, Shortfall text) {
    if (got > expected) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    if (text == Shortfall::NeedMore)
        raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, got);
}

namespace {

// iter(seq) as unpacking calls it: what cannot be iterated at all gets the interpreter's
// "cannot unpack non-iterable" TypeError; an __iter__ that fails keeps its own error.
py::iterator unpacking_iter(py::handle seq) {
    PyObject *it = PyObject_GetIter(seq.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq.ptr())->tp_iter && !PySequence_Check(seq.ptr()))
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq.ptr())->tp_name);
        rethrow();
    }
    return py::reinterpret_steal<py::iterator>(it);
}

}  // namespace

py::tuple unpack(py::handle seq, Py_ssize_t n, Shortfall text) {
    // Exact types only: a subclass may define its own __iter__, which the size and the stored
    // items would bypass.
    if (PyTuple_CheckExact(seq.ptr()) || PyList_CheckExact(seq.ptr())) {
        const Py_ssize_t size = Py_SIZE(seq.ptr());
        if (size != n) unpack_error(n, size, text);
        // A tuple comes back as the same object; a list is copied into a new tuple.
        return py::tuple(py::reinterpret_borrow<py::object>(seq));
    }
    py::iterator it = unpacking_iter(seq);
    py::tuple items(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        // Null means either the end or an error, and only the error indicator tells them apart.
        if (!item) {
            if (PyErr_Occurred()) rethrow();
            unpack_error(n, i, text);
        }
        // The tuple takes over the reference PyIter_Next returned, so there is no decref here.
        PyTuple_SET_ITEM(items.ptr(), i, item);
    }
    // One more item is asked for to detect a surplus, so an endless iterator is refused too. n + 1
    // stands for "more than n"; the message prints only n.
    if (PyObject *extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        unpack_error(n, n + 1, text);
    }
    if (PyErr_Occurred()) rethrow();
    return items;
}

}  // namespace orbx
