// LabelEncoderWithOOV: scikit-learn's label encoder that codes labels unseen at fitting
// as an out-of-vocabulary token instead of refusing them.
#include "brindle/lookup.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace py = pybind11;
using orbx::Args;
using orbx::Param;

ORBX_MODULE(brindle, "orbilux.module.dataprocess.brindle", nullptr) {
    orbx::Binder b(m, "orbilux.module.dataprocess.brindle");
    m.attr("LabelEncoder") = orbx::import_from("sklearn.preprocessing", "LabelEncoder");
    m.attr("np") = py::module_::import("numpy");

    py::handle mod = m;
    // The class itself, for super(): known only once type() has made it.
    auto cls = std::make_shared<py::object>();
    auto base = [cls](py::handle self) {
        return py::module_::import("builtins").attr("super")(*cls, self);
    };

    py::dict ns;
    b.method(ns, "LabelEncoderWithOOV", "__init__", {"self", Param("oov_token").def(py::str("OOV"))},
             [base](const Args &a) -> py::object {
                 a[0].attr("oov_token") = a[1];
                 base(a[0]).attr("__init__")();
                 return py::none();
             });
    b.method(ns, "LabelEncoderWithOOV", "fit", {"self", "y"}, [base](const Args &a) -> py::object {
        base(a[0]).attr("fit")(a[1]);
        return a.get(0);
    });
    b.method(ns, "LabelEncoderWithOOV", "transform", {"self", "y"}, [base, mod](const Args &a) -> py::object {
        py::handle self = a[0];
        py::object token = self.attr("oov_token");
        if (!token.is_none()) {
            // The token joins the classes once: appending it on every call would move
            // the code of unseen labels with each call.
            py::object classes = self.attr("classes_");
            int held = PySequence_Contains(classes.ptr(), token.ptr());
            if (held < 0) orbx::rethrow();
            if (!held) self.attr("classes_") = mod.attr("np").attr("append")(classes, token);
        }
        brindle::Substitution s = brindle::substitute(self.attr("classes_"), token, a[1]);
        if (s.codes) return s.codes;
        return base(self).attr("transform")(s.labels);
    });
    m.attr("LabelEncoderWithOOV") = *cls = b.make_class("LabelEncoderWithOOV", ns, py::make_tuple(m.attr("LabelEncoder")));
}
