// The column view: what a column label of a table gives, and the one place that decides
// whether a kernel path may read its values.
//
// The kernel path takes a plain one-dimensional NumPy array in native byte order. A
// repeated label (pandas then returns a table), extension arrays (nullable, categorical,
// datetime), big-endian arrays and anything else are left to pandas' own path, so the
// result or the error is pandas'. Taking a view costs no copy of a contiguous column.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

#include "lexiform/lexiform.hpp"

namespace lexiform {

struct ColumnView {
    py::object column;  // what df[label] gave: a Series, or a table for a repeated label
    py::array values;   // the plain array behind it (kernel path only)
    char kind = 0;      // NumPy kind of `values`; 0 on pandas' path
    int itemsize = 0;
    int64_t n = 0;      // rows (kernel path only)

    // A repeated label: df[label] gave a table.
    bool table() const { return is_table; }
    bool plain() const { return kind != 0; }
    bool is(char k, int size) const { return kind == k && itemsize == size; }
    bool f64() const { return is('f', 8); }
    bool i64() const { return is('i', 8); }
    // The number kinds the arithmetic, key and group kernels take.
    bool number() const { return f64() || i64(); }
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

    template <typename T>
    const T *data() const { return static_cast<const T *>(values.data()); }

    bool is_table = false;
};

// The view of a column already taken from its table.
ColumnView view(py::handle column);
// df[label] (pandas' lookup and errors), then its view.
ColumnView take(py::handle df, py::handle label);

// NumPy itself, to tell whether the module-level `np` still is it.
py::module_ &numpy_module();

}  // namespace lexiform
