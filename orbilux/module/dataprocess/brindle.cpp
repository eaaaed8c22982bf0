// LabelEncoderWithOOV: scikit-learn's label encoder that codes labels unseen at fitting
// as an out-of-vocabulary token instead of refusing them.
#include "brindle/lookup.hpp"
#include "runtime/helpers.hpp"
#include "runtime/libs.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace py = pybind11;
using orbx::Args;
using orbx::Param;

ORBX_MODULE(brindle, "orbilux.module.dataprocess.brindle", nullptr) {
    orbx::Binder b(m, "orbilux.module.dataprocess.brindle");
    m.attr("LabelEncoder") = orbx::import_from("sklearn.preprocessing", "LabelEncoder");
    m.attr("np") = orbx::numpy();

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
    b.method(ns, "LabelEncoderWithOOV", "transform", {"self", "y"}, [base](const Args &a) -> py::object {
        py::handle self = a[0];
        py::object token = self.attr("oov_token");
        if (!token.is_none()) {
            // The token joins the classes once: appending it on every call would move
            // the code of unseen labels with each call.
            py::object classes = self.attr("classes_");
            int held = PySequence_Contains(classes.ptr(), token.ptr());
            if (held < 0) orbx::rethrow();
            // NaN equals nothing, itself included: a NaN token is held by any NaN class.
            if (!held && brindle::is_nan_scalar(token)) held = brindle::holds_nan(classes);
            if (!held) {
                py::object grown = orbx::np().attr("append")(classes, token);
                // NumPy may store the token converted (an integer among texts becomes a
                // text); held in that form, it is held all the same.
                py::object size = orbx::np().attr("size");
                py::object grown_size = size(grown);
                py::object one_more = orbx::add(size(classes), py::int_(1));
                if (orbx::truthy(orbx::checked(PyObject_RichCompare(grown_size.ptr(), one_more.ptr(), Py_EQ)))) {
                    py::object last = grown[py::int_(-1)];
                    held = PySequence_Contains(classes.ptr(), last.ptr());
                    if (held < 0) orbx::rethrow();
                }
                if (!held) self.attr("classes_") = grown;
            }
        }
        py::list labels = brindle::gather(a[1]);
        // Without labels the base decides, and reports an unfitted encoder its own way.
        if (labels.empty()) return base(self).attr("transform")(labels);
        py::object classes = self.attr("classes_");
        brindle::Substitution s = brindle::substitute(classes, token, labels);
        // Without a token an unseen label is refused, whatever the classes' dtype: handed
        // to the base, it would be converted to that dtype first, and could pass as a class.
        if (s.unseen.size()) brindle::raise_unseen(classes, s.unseen);
        if (s.codes) return s.codes;
        // A label's code is its position in classes_, whatever the order the token left.
        if (py::object codes = brindle::encode_by_position(classes, s.labels)) return codes;
        return base(self).attr("transform")(s.labels);
    });
    m.attr("LabelEncoderWithOOV") = *cls = b.make_class("LabelEncoderWithOOV", ns, py::make_tuple(m.attr("LabelEncoder")));
    // scikit-learn wraps a subclass's own transform in a pass-through taking `X` (the
    // base has no feature names, so nothing is ever wrapped): put ours back, so that
    // `y` is taken by keyword and argument errors read as for the other methods.
    cls->attr("transform") = ns["transform"];
}
