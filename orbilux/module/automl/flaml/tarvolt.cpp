// The AutoML stage interface and its FLAML stage: empty frames, nothing in the package
// calls them.
#include "runtime/runtime.hpp"

namespace py = pybind11;
using orbx::Args;

ORBX_MODULE(tarvolt, "orbilux.module.automl.flaml.tarvolt", nullptr) {
    orbx::Binder b(m, "orbilux.module.automl.flaml.tarvolt");
    py::dict ns;
    // The stage name is set per instance, so a subclass with its own __init__ has to call this one
    // to get it.
    b.method(ns, "ABSAutoML", "__init__", {"self"}, [](const Args &a) -> py::object {
        a[0].attr("stage_name") = py::str("automl");
        return py::none();
    });
    b.method(ns, "ABSAutoML", "start", {"self", "data"}, [](const Args &) -> py::object { return py::none(); });
    b.method(ns, "ABSAutoML", "save_results", {"self"}, [](const Args &) -> py::object { return py::none(); });
    py::object abs_automl = b.make_class("ABSAutoML", ns);
    m.attr("ABSAutoML") = abs_automl;
    // The empty namespace makes this class inherit everything: its instances get the stage name
    // "automl", and start and save_results return None. The base object must exist before this
    // call.
    m.attr("flamlTuner") = b.make_class("flamlTuner", py::dict(), py::make_tuple(abs_automl));
}
