// Test-only module: one function and one method declaring every checked parameter kind,
// each returning its arguments as received.
#include "runtime/runtime.hpp"

namespace py = pybind11;
using orbx::Param;

ORBX_MODULE(argprobe, "native.argprobe", nullptr) {
    orbx::Binder b(m, "native.argprobe");
    auto echo = [](const orbx::Args &a) -> py::object {
        py::list out;
        for (size_t i = 0; i < a.size(); ++i) out.append(a.get(i));
        return py::tuple(out);
    };
    auto params = [](bool method) {
        std::vector<Param> p;
        if (method) p.emplace_back("self");
        p.push_back(Param("text").str());
        p.push_back(Param("maybe_text").opt_str().def(py::none()));
        p.push_back(Param("maybe_int").opt_int().def(py::none()));
        return p;
    };
    b.def("probe", params(false), echo);
    py::dict ns;
    b.method(ns, "Probe", "probe", params(true), echo);
    m.attr("Probe") = b.make_class("Probe", ns);
}
