// Internals of the main module `orbilux`.
#pragma once

#include "runtime/runtime.hpp"

namespace orbilux_main {

namespace py = pybind11;

constexpr const char *kQualname = "orbilux.orbilux";

// The public-dataset class `load_dataset`, built with its five methods.
py::object make_load_dataset_class(orbx::Binder &b);

}  // namespace orbilux_main
