// The module object of the extension module this code is linked into, and the libraries
// it reaches: one spelling each.
//
// Every extension module links the runtime statically with hidden symbols, so what is kept
// here is kept once per extension module.
//   orbx::module()         the module object (set by the runtime before the body runs)
//   orbx::global("name")   a global of that module as its functions see it when they run
//   orbx::pd(), orbx::np() the module's own `pd` / `np` globals, looked up at call time, so a
//                          rebound name is honoured (only where the module's name is meant)
//   orbx::pandas(), orbx::numpy()  the libraries themselves (their types, their functions
//                          where no module name is involved)
#pragma once

#include <pybind11/pybind11.h>

namespace orbx {

namespace py = pybind11;

struct ModuleSlot;

// Called by the runtime with the module definition of this extension module.
void adopt_module_slot(ModuleSlot *slot);

// The one module object of this extension module. Raises RuntimeError before the module
// has been created.
py::module_ module();

// A global name of this module as its functions resolve it when they run: the module's
// namespace, then builtins; NameError otherwise.
py::object global(const char *name);

// The module's `pd` and `np`, looked up at every call.
py::object pd();
py::object np();
// Whether the module's `np` still is NumPy itself (false when it was rebound or removed):
// a C++ path that stands for NumPy's own functions is taken only then.
bool np_is_numpy();

// pandas and NumPy themselves, imported once.
py::module_ pandas();
py::module_ numpy();

// isinstance(obj, pandas.DataFrame), errors propagating.
bool is_frame(py::handle obj);

}  // namespace orbx
