// The function object's type: attributes, signature, method binding, garbage collection,
// and make_function. The argument parser and the call are in call.cpp.
#include "runtime/function.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/function_impl.hpp"

namespace orbx {

namespace {

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *func_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);  // any object can be set as __module__
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->doc);
    if (f->params)
        for (auto &p : *f->params) Py_VISIT(p.default_value.ptr());
    return 0;
}

int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->doc);
    if (f->params)
        for (auto &p : *f->params) p.default_value = py::object();
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    if (f->param_names)
        for (PyObject *o : *f->param_names) Py_XDECREF(o);
    delete f->param_names;
    delete f->params;
    delete f->body;
    delete f->fixed_name;
    delete f->return_annotation;
    PyObject_GC_Del(self);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// --- attributes

template <PyObject *FunctionImpl::*Member>
PyObject *get_member(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<FunctionImpl *>(self)->*Member;
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

template <PyObject *FunctionImpl::*Member>
int set_str_member(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->*Member, value);
    return 0;
}

template <PyObject *FunctionImpl::*Member>
int set_any_member(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->*Member, value);
    return 0;
}

int set_defaults(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->defaults, value);
    return 0;
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    if (value == Py_None) {
        value = PyDict_New();
        if (!value) return -1;
    } else {
        Py_INCREF(value);
    }
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->annotations, value);
    return 0;
}

PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object Signature = inspect.attr("Signature");
        py::object empty = Parameter.attr("empty");
        py::list plist;
        const Py_ssize_t npos = f->n_positional;
        const py::object defaults =
            py::reinterpret_borrow<py::object>(f->defaults ? f->defaults : Py_None);
        const Py_ssize_t ndef_all = n_defaults(defaults.ptr());
        const Py_ssize_t ndef = std::min(ndef_all, npos);
        py::dict ann = f->annotations ? py::reinterpret_borrow<py::dict>(f->annotations) : py::dict();
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(f->params->size()); ++i) {
            const Param &p = (*f->params)[i];
            py::object kind;
            if (p.kind == Kind::VarArgs)
                kind = Parameter.attr("VAR_POSITIONAL");
            else if (p.kind == Kind::VarKw)
                kind = Parameter.attr("VAR_KEYWORD");
            else
                kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
            py::object dflt = empty;
            if (p.kind == Kind::Normal && i >= npos - ndef)
                dflt = py::reinterpret_borrow<py::object>(
                    PyTuple_GET_ITEM(defaults.ptr(), i - (npos - ndef) + (ndef_all - ndef)));
            py::str pname(p.name);
            py::object annotation = ann.contains(pname) ? py::object(ann[pname]) : empty;
            plist.append(Parameter(pname, kind, py::arg("default") = dflt,
                                   py::arg("annotation") = annotation));
        }
        py::str ret("return");
        py::object ret_ann = ann.contains(ret) ? py::object(ann[ret]) : empty;
        return Signature(plist, py::arg("return_annotation") = ret_ann).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *func_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like any module-level function.
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyGetSetDef func_getset[] = {
    {"__name__", get_member<&FunctionImpl::name>, set_str_member<&FunctionImpl::name>, nullptr, nullptr},
    {"__qualname__", get_member<&FunctionImpl::qualname>, set_str_member<&FunctionImpl::qualname>, nullptr,
     nullptr},
    {"__module__", get_member<&FunctionImpl::module>, set_any_member<&FunctionImpl::module>, nullptr, nullptr},
    {"__doc__", get_member<&FunctionImpl::doc>, set_any_member<&FunctionImpl::doc>, nullptr, nullptr},
    {"__defaults__", get_member<&FunctionImpl::defaults>, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_member<&FunctionImpl::annotations>, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef func_methods[] = {{"__reduce__", func_reduce, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

PyTypeObject *function_type() {
    if (!FunctionType.tp_name) {
        FunctionType.tp_name = "orbilux_function";
        FunctionType.tp_basicsize = sizeof(FunctionImpl);
        FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_METHOD_DESCRIPTOR;
        FunctionType.tp_vectorcall_offset = offsetof(FunctionImpl, vectorcall);
        FunctionType.tp_call = func_tp_call;
        FunctionType.tp_descr_get = func_descr_get;
        FunctionType.tp_dealloc = func_dealloc;
        FunctionType.tp_traverse = func_traverse;
        FunctionType.tp_clear = func_clear;
        FunctionType.tp_repr = func_repr;
        FunctionType.tp_getset = func_getset;
        FunctionType.tp_methods = func_methods;
        FunctionType.tp_dictoffset = offsetof(FunctionImpl, dict);
        FunctionType.tp_weaklistoffset = offsetof(FunctionImpl, weakreflist);
        if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
    }
    return &FunctionType;
}

}  // namespace

py::object make_function(FuncSpec spec, Body body) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FunctionImpl, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = FunctionImpl::call;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->name = f->qualname = f->module = f->doc = f->defaults = f->annotations = nullptr;
    f->fixed_name = nullptr;
    f->params = nullptr;
    f->param_names = nullptr;
    f->body = nullptr;
    f->return_annotation = nullptr;
    auto holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    f->name = py::str(spec.name).release().ptr();
    f->fixed_name = new std::string(spec.name);
    f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
    f->module = py::str(spec.module).release().ptr();
    f->doc = spec.has_doc ? py::str(spec.doc).release().ptr() : (Py_INCREF(Py_None), Py_None);
    f->params = new std::vector<Param>(std::move(spec.params));
    f->param_names = new std::vector<PyObject *>();
    f->body = new Body(std::move(body));
    f->return_annotation = new std::string(spec.return_annotation);
    f->n_positional = 0;
    f->var_args = f->var_kw = -1;

    py::list defaults;
    py::dict annotations;
    bool seen_default = false;
    for (size_t i = 0; i < f->params->size(); ++i) {
        const Param &p = (*f->params)[i];
        PyObject *pn = PyUnicode_InternFromString(p.name.c_str());
        if (!pn) throw py::error_already_set();
        f->param_names->push_back(pn);
        if (p.kind == Kind::Normal) {
            if (f->var_args >= 0 || f->var_kw >= 0)
                throw std::logic_error("keyword-only parameters are not supported");
            ++f->n_positional;
            if (p.default_value) {
                defaults.append(p.default_value);
                seen_default = true;
            } else if (seen_default) {
                throw std::logic_error("non-default parameter follows default parameter");
            }
        } else if (p.kind == Kind::VarArgs) {
            f->var_args = static_cast<Py_ssize_t>(i);
        } else {
            f->var_kw = static_cast<Py_ssize_t>(i);
        }
        if (!p.annotation.empty()) annotations[py::str(p.name)] = py::str(p.annotation);
    }
    if (!spec.return_annotation.empty()) annotations["return"] = py::str(spec.return_annotation);
    f->defaults = defaults.empty() ? (Py_INCREF(Py_None), Py_None) : py::tuple(defaults).release().ptr();
    f->annotations = annotations.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return holder;
}

}  // namespace orbx
