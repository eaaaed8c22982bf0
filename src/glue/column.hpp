// The column view: the one authority on what kind of NumPy array a column is, whether a
// kernel may read it, and how a column becomes float64 for a kernel.
//
// The kernel path takes a plain one-dimensional NumPy array in native byte order. A
// repeated label (pandas then returns a table), extension arrays (nullable, categorical,
// datetime), big-endian arrays and anything else are left to pandas' own path, so the
// result or the error is pandas'. Taking a view costs no copy of a contiguous column.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

#include "runtime/helpers.hpp"
#include "runtime/libs.hpp"

namespace orbx {

// The dtype of a NumPy array, as the kernels ask about it.
struct ArrayKind {
    char kind = 0;        // NumPy kind; 0: no NumPy array (or, in a ColumnView, pandas' path)
    int itemsize = 0;
    int ndim = 0;
    bool native = false;  // native byte order (or none, as for one-byte items)

    bool is(char k, int size) const { return kind == k && itemsize == size; }
    bool f64() const { return native && is('f', 8); }
    bool i64() const { return native && is('i', 8); }
    // The number kinds the arithmetic, key and group kernels take.
    bool number() const { return f64() || i64(); }
    // Numbers or booleans: what a float64 conversion takes without pandas.
    bool numeric() const { return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'; }
    // Numbers whose interpreter value converts to float64 exactly (the logistic kernel):
    // floats up to 64 bits, ints up to 32 bits unsigned or 64 bits signed, bools.
    bool exact_float() const {
        return (kind == 'f' && itemsize <= 8) || kind == 'i' || (kind == 'b' && itemsize == 1) ||
               (kind == 'u' && itemsize <= 4);
    }
    // Values whose str() the text kernel writes itself (numbers, bools), or objects.
    bool formattable() const {
        return (kind == 'f' && itemsize <= 8) || kind == 'i' || kind == 'u' || (kind == 'b' && itemsize == 1) ||
               kind == 'O';
    }
    // Objects or fixed-width texts.
    bool text() const { return kind == 'O' || kind == 'U'; }
};

// The kind of `obj` when it is a NumPy array (subclasses included); kind 0 otherwise.
ArrayKind array_kind(py::handle obj);
// Whether `obj` is exactly numpy.ndarray (no subclass).
bool is_exact_ndarray(py::handle obj);

struct ColumnView : ArrayKind {
    py::object column;  // what df[label] gave: a Series, or a table for a repeated label
    py::array values;   // the plain array behind it (kernel path only)
    int64_t n = 0;      // rows (kernel path only)
    bool is_table = false;

    // A repeated label: df[label] gave a table.
    bool table() const { return is_table; }
    // Kernel path: `values` is a plain one-dimensional native array of numbers, bools or
    // objects. (Predicates of ArrayKind are false on pandas' path.)
    bool plain() const { return kind != 0; }

    template <typename T>
    const T *data() const { return static_cast<const T *>(values.data()); }
};

// The view of a column already taken from its table.
ColumnView view(py::handle column);
// df[label] (pandas' lookup and errors), then its view.
ColumnView take(py::handle df, py::handle label);
// The view of column values themselves (a NumPy array, an extension array or a Series).
ColumnView view_values(py::handle values);

// Whether float64 holds the integer exactly (|v| <= 2**53): beyond, a float64 pass would
// round it.
inline bool exact_in_float64(int64_t v) { return v <= (int64_t(1) << 53) && v >= -(int64_t(1) << 53); }

// How the float64 conversion treats what it is given.
enum class BigInts {
    Round,   // integers beyond 2**53 rounded, as NumPy's cast does
    Refuse,  // an int64 column holding one is refused
};
enum class Others {
    Refuse,   // a column on pandas' path (or of objects) is refused
    ToNumpy,  // pandas' column.to_numpy(dtype=float64, na_value=nan), with pandas' errors
    Array,    // numpy.array(values, dtype=float64), with NumPy's errors
};
struct FloatRule {
    BigInts big_ints = BigInts::Round;
    Others others = Others::Refuse;
};

// The one conversion of a column to float64. Numbers and bools on the kernel path: float64
// as it is (no copy: read only), every other kind converted by NumPy's cast into a new
// array. Other columns as `rule.others` says. A refused column gives a null array (the
// caller then takes pandas' path).
F64 to_float64(const ColumnView &col, FloatRule rule = {});

}  // namespace orbx
