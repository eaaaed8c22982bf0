/*
 * Builds Python functions and classes from C++ pieces. What Binder makes carries its stored module
 * name as __module__. Its def and method both go through func and differ in where the result goes:
 * an attribute of the module, or a class namespace dict. Methods have to be in that dict before it
 * reaches make_class, because type() copies the namespace when it creates the class.
 */
#include "runtime/classes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orbx {

py::object make_class(const std::string &name, const std::string &module, py::tuple bases, py::dict ns,
                      const std::string &qualname) {
    // ns refers to the caller's own dict, so these two keys show up there as well.
    ns["__module__"] = py::str(module);
    ns["__qualname__"] = py::str(qualname.empty() ? name : qualname);
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name), bases, ns);
}

py::object Binder::func(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                        const char *return_annotation, const std::string &qualname) const {
    FuncSpec spec;
    spec.name = name;
    spec.qualname = qualname;
    spec.module = qual_;
    spec.has_doc = doc != nullptr;
    if (doc) spec.doc = doc;
    spec.params = std::move(params);
    if (return_annotation) spec.return_annotation = return_annotation;
    return make_function(std::move(spec), std::move(body));
}

py::object Binder::def(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                       const char *return_annotation) const {
    py::object f = func(name, std::move(params), std::move(body), doc, return_annotation);
    m_.attr(name.c_str()) = f;
    return f;
}

void Binder::method(py::dict &ns, const std::string &cls, const std::string &name, std::vector<Param> params,
                    Body body, const char *doc, const char *return_annotation) const {
    ns[py::str(name)] = func(name, std::move(params), std::move(body), doc, return_annotation, cls + "." + name);
}

}  // namespace orbx
