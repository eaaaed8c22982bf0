// Internals of the feature module `lexiform`: one registration function per operator
// family, each in its own source file of this folder. The operator families share one
// glue layer between pandas objects and the kernels: column.hpp (the column view, which
// decides between kernel path and pandas path), names.hpp (generated feature names),
// keys.hpp (key factorisation), store.hpp (record-store merges) and rows.hpp (writing
// group values back onto the rows); texts.hpp holds combine's text building.
#pragma once

#include "runtime/helpers.hpp"
#include "runtime/libs.hpp"
#include "runtime/runtime.hpp"

namespace lexiform {

namespace py = pybind11;

constexpr const char *kQualname = "orbilux.lexiform";

// The module object, its globals looked up at call time (so rebinding a module attribute
// is honoured), the module's `pd` and `np`, and the libraries themselves: the runtime's
// (runtime/libs.hpp).
using orbx::global;
using orbx::module;

// Generic helpers (runtime/helpers.hpp).
using orbx::as;
using orbx::int_array;
using orbx::length;
using orbx::list_of;
using orbx::one;
using orbx::suffixed;

// The one way the glue raises (the runtime's): a formatted message, or an exception whose
// value is an object, as `raise KeyError(label)` gives it.
using orbx::raise;

void register_grammar(orbx::Binder &b);     // split_features, is_combination_feature
void register_joins(orbx::Binder &b);       // left_merge, concat
void register_dispatch(orbx::Binder &b);    // name2feature, name2timefeature
void register_group(orbx::Binder &b);       // count, crosscount, aggregate, nunique, histstat
void register_elementwise(orbx::Binder &b); // add ... orop, softmax, sigmoid, combine
void register_window(orbx::Binder &b);      // window operators, crossrank, indneutralize, date parts
void register_formula(orbx::Binder &b);     // name2formula, feature2table

}  // namespace lexiform
