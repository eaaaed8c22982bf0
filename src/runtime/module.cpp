/*
 * Loads an extension module in two phases and gives its body a binder for functions and classes.
 * module_init fills the slot's definition, from which the import machinery calls module_create and
 * then module_exec. The slot's `module` pointer ties them together: module_exec sets it before the
 * body runs and clears it when the body fails, and module_create hands it out again while it is
 * set.
 */
#include "runtime/module.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/libs.hpp"
#include "runtime/pyops.hpp"

namespace orbx {

namespace {

int check_single_interpreter() {
    // One interpreter per process: the module keeps process-wide state in C++ statics.
    static int64_t main_interpreter_id = -1;
    int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    // -1 means that no interpreter is recorded yet. A failed id lookup is also -1 and is returned
    // as an error, which leaves the next load free to record one.
    if (main_interpreter_id == -1) {
        main_interpreter_id = current;
        return current == -1 ? -1 : 0;
    }
    if (main_interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

int copy_spec_attr(PyObject *spec, PyObject *moddict, const char *from, const char *to,
                   bool allow_none) {
    PyObject *value = PyObject_GetAttrString(spec, from);
    int result = 0;
    if (value) {
        // With allow_none false, a None value is skipped: a plain module has None as its
        // submodule_search_locations, and a __path__ entry would make it look like a package.
        if (allow_none || value != Py_None) result = PyDict_SetItemString(moddict, to, value);
        Py_DECREF(value);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // A spec without the attribute is no failure; the module just lacks that entry.
        PyErr_Clear();
    } else {
        result = -1;
    }
    return result;
}

// Valid only for a definition embedded in a ModuleSlot, as module_init sets up. The callbacks
// receive nothing else that leads to their slot.
ModuleSlot *slot_of(PyModuleDef *def) {
    // def is the first-class member `def` inside a ModuleSlot
    return reinterpret_cast<ModuleSlot *>(reinterpret_cast<char *>(def) - offsetof(ModuleSlot, def));
}

PyObject *module_create(PyObject *spec, PyModuleDef *def) {
    ModuleSlot *slot = slot_of(def);
    if (check_single_interpreter()) return nullptr;
    // A later import under another name gets the same object, with a new reference because the
    // caller owns the result.
    if (slot->module) {
        Py_INCREF(slot->module);
        return slot->module;
    }
    PyObject *modname = PyObject_GetAttrString(spec, "name");
    if (!modname) return nullptr;
    PyObject *module = PyModule_NewObject(modname);
    Py_DECREF(modname);
    if (!module) return nullptr;
    PyObject *moddict = PyModule_GetDict(module);
    if (copy_spec_attr(spec, moddict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, moddict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, moddict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, moddict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The slot is left unset here: module_exec fills it, so a module that was created but not
    // executed is not handed out again.
    return module;
}

// Makes "import orbilux.module.util.report" work after the module was first loaded under
// its top-level name: that statement resolves the parent packages through sys.modules.
// Only when the top-level package is already imported as a package are its sub-packages
// (folders without code: nothing runs) imported and the module set on its parent; we never
// import the top-level name ourselves, since the package folder on the search path would
// resolve it to the main module file instead.
void link_to_parent(const char *qualname, PyObject *module) {
    const char *dot = strrchr(qualname, '.');
    const char *first_dot = strchr(qualname, '.');
    if (!dot) return;
    PyObject *et, *ev, *tb;
    // Linking is best effort: an error pending on entry is set aside and restored, and errors
    // raised in between are dropped.
    PyErr_Fetch(&et, &ev, &tb);
    std::string top(qualname, first_dot - qualname);
    PyObject *top_mod = PyDict_GetItemString(PyImport_GetModuleDict(), top.c_str());
    if (top_mod && PyObject_HasAttrString(top_mod, "__path__")) {
        // For "orbilux.module.util.report", the first dot gives the top "orbilux", the last dot
        // gives the parent "orbilux.module.util", and dot + 1 gives the attribute "report".
        std::string parent_name(qualname, dot - qualname);
        PyObject *parent = PyImport_ImportModule(parent_name.c_str());
        if (parent && PyObject_SetAttrString(parent, dot + 1, module) < 0) PyErr_Clear();
        Py_XDECREF(parent);
    }
    PyErr_Clear();
    PyErr_Restore(et, ev, tb);
}

int module_exec(PyObject *module) {
    ModuleSlot *slot = slot_of(PyModule_GetDef(module));
    if (slot->module) {
        // The shared module reaches this phase again when it is imported under a second name;
        // returning early keeps the body from running twice.
        if (slot->module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     slot->name);
        return -1;
    }
    // Set before the body runs, because module() and the global lookups read this pointer while it
    // executes.
    slot->module = module;
    Py_INCREF(module);
    PyObject *modules = PyImport_GetModuleDict();
    bool registered = false;
    // An entry already present is left alone. `registered` records that the entry was added here,
    // so a failed load removes only its own.
    PyObject *existing = PyDict_GetItemString(modules, slot->qualname);
    if (!existing) {
        if (PyDict_SetItemString(modules, slot->qualname, module) < 0) {
            Py_CLEAR(slot->module);
            return -1;
        }
        registered = true;
    }
    if (registered) link_to_parent(slot->qualname, module);
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        slot->exec(m);
        return 0;
    } catch (...) {
        // C++ exceptions must not cross into the interpreter's C code, so the failure becomes a
        // pending Python error here.
        set_error_from_current_exception(PyExc_ImportError);
    }
    // A failed load leaves nothing behind: a later import runs the body again.
    if (registered && PyDict_GetItemString(modules, slot->qualname) == module) {
        PyObject *et, *ev, *tb;
        // The body's error is set aside while the entry is deleted, then restored so that the
        // import reports it.
        PyErr_Fetch(&et, &ev, &tb);
        PyDict_DelItemString(modules, slot->qualname);
        PyErr_Restore(et, ev, tb);
    }
    Py_CLEAR(slot->module);
    return -1;
}

}  // namespace

PyObject *module_init(ModuleSlot &slot) {
    adopt_module_slot(&slot);
    // An unset m_name marks a definition not filled in yet. Later calls leave it as it is, since
    // the interpreter keeps its own data in it.
    if (!slot.def.m_name) {
        slot.slots[0] = {Py_mod_create, reinterpret_cast<void *>(&module_create)};
        slot.slots[1] = {Py_mod_exec, reinterpret_cast<void *>(&module_exec)};
        slot.slots[2] = {0, nullptr};
        slot.def = {PyModuleDef_HEAD_INIT};
        slot.def.m_name = slot.name;
        slot.def.m_doc = slot.doc;
        // Multi-phase initialisation requires a size that is not negative; 0 asks for no
        // per-module state.
        slot.def.m_size = 0;
        slot.def.m_methods = nullptr;
        slot.def.m_slots = slot.slots;
    }
    // This returns the definition, not a module; the import machinery runs the slots afterwards.
    return PyModuleDef_Init(&slot.def);
}

py::object Binder::func(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                        const char *return_annotation, const std::string &qualname) const {
    FuncSpec spec;
    spec.name = name;
    spec.qualname = qualname;
    spec.module = qual_;
    // Kept apart from the text so that an empty doc string differs from none.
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
    // The class need not exist yet: the function waits in the namespace dict that make_class later
    // receives.
    ns[py::str(name)] = func(name, std::move(params), std::move(body), doc, return_annotation, cls + "." + name);
}

}  // namespace orbx
