// Internals of the main module `orbilux`.
#pragma once

#include "runtime/helpers.hpp"
#include "runtime/libs.hpp"
#include "runtime/runtime.hpp"

#include <initializer_list>
#include <string>

namespace orbilux_main {

namespace py = pybind11;

constexpr const char *kQualname = "orbilux.orbilux";

// The module object and its globals, looked up when a method runs (so a rebinding of a
// module attribute is honoured): the runtime's.
using orbx::global;
using orbx::module;

// A method documentation text in the class body's layout: a line break, every non-empty
// line indented by eight blanks, and a closing line break with eight blanks.
std::string method_doc(std::initializer_list<const char *> lines);

// The client class `zephlin`, built with its nineteen methods.
py::object make_zephlin_class(orbx::Binder &b);

// The public-dataset class `load_dataset`, built with its five methods.
py::object make_load_dataset_class(orbx::Binder &b);

}  // namespace orbilux_main
