// Task configuration: one TaskConfig per process, read once from a training result's
// config.yaml by the first construction.
#include "runtime/runtime.hpp"

namespace py = pybind11;
using orbx::Args;
using orbx::Param;

ORBX_MODULE(quennet, "orbilux.module.common.quennet", nullptr) {
    orbx::Binder b(m, "orbilux.module.common.quennet");
    m.attr("os") = py::module_::import("os");
    m.attr("YamlParser") = orbx::import_from("module.util.yaml_parser", "YamlParser");
    m.attr("Logger") = orbx::import_from("logging", "Logger");

    // A borrowed handle, valid as long as the module lives. __init__ goes through it to find os
    // and YamlParser at call time, so rebinding them on the module takes effect.
    py::handle mod = m;
    py::dict ns;
    // Returns the one stored instance, creating it on first use. The extra arguments are accepted
    // only so that conf_file can pass through to __init__. The attribute names are written in
    // their mangled form because no class body is compiled here to do it.
    b.method(ns, "TaskConfig", "__new__", {"cls", orbx::varargs("args"), orbx::varkw("kwargs")},
             [](const Args &a) -> py::object {
                 py::handle cls = a[0];
                 if (cls.attr("_TaskConfig__species").is_none()) {
                     // object.__new__ gets the class alone; it refuses further arguments when a
                     // class overrides __new__.
                     py::object base_new = py::module_::import("builtins").attr("object").attr("__new__");
                     cls.attr("_TaskConfig__species") = base_new(cls);
                 }
                 return cls.attr("_TaskConfig__species");
             });
    // As a static method, __new__ is never bound, and cls arrives as the explicit first argument.
    ns["__new__"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyStaticMethod_Type))(
        ns["__new__"]);
    b.method(ns, "TaskConfig", "__init__", {"self", Param("conf_file").def(py::none())},
             [mod](const Args &a) -> py::object {
                 py::handle self = a[0];
                 // Python runs __init__ after every construction, also when __new__ returned the
                 // existing object. After TaskConfig("a.yaml"), a call TaskConfig("b.yaml") stops
                 // here and yields the same object, still holding the settings of a.yaml.
                 if (!py::bool_(self.attr("_TaskConfig__first_init"))) return py::none();
                 // Cleared before the path is looked at: no later construction reads a file,
                 // whatever happens below.
                 self.attr("__class__").attr("_TaskConfig__first_init") = py::bool_(false);
                 py::handle conf_file = a[1];
                 if (conf_file.is_none()) {
                     py::module_::import("logging").attr("getLogger")("orbilux.module.common.quennet")
                         .attr("error")("Task config path missing");
                     return py::none();
                 }
                 // The stored path is absolute, so it stays valid after a change of working
                 // folder.
                 self.attr("cfg_path") = mod.attr("os").attr("path").attr("abspath")(conf_file);
                 self.attr("cfg") = mod.attr("YamlParser").attr("parse")(conf_file);
                 return py::none();
             });
    // Both start values must be in the namespace, as __new__ and __init__ read them before
    // anything has set them.
    ns["_TaskConfig__species"] = py::none();
    ns["_TaskConfig__first_init"] = py::bool_(true);
    m.attr("TaskConfig") = b.make_class("TaskConfig", ns);
}
