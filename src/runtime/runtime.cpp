/*
 * Builds Python extension modules and callable function objects from C++, and carries C++ failures
 * back as Python errors. module_init hands the interpreter a definition whose two slots create a
 * module and then run its body, with the ModuleSlot remembering the live module between them.
 * Function objects are built by make_function from a spec and a C++ body, either directly or
 * through Binder, and calls reach call_impl, which binds arguments, checks types and runs the
 * body. The helpers in between turn a failed C-API call into a thrown py::error_already_set, which
 * set_error_from_current_exception turns back into the interpreter's error at the boundary.
 */
#include "runtime.hpp"

#include "runtime/libs.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <new>

#include <pthread.h>
#include <cstdint>

namespace orbx {

// ===========================================================================
// Module definition

namespace {

// Sets the Python error for the C++ exception being handled; `fallback` is the type for
// exceptions that carry no Python error of their own.
void set_error_from_current_exception(PyObject *fallback) {
    // Rethrowing the exception in flight lets one function sort it by type, so this must be called
    // from inside a catch block. The handlers run from specific to general: std::bad_alloc is
    // itself a std::exception and would become `fallback` if that handler came first.
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(fallback, e.what());
    } catch (...) {
        PyErr_SetString(fallback, "Caught an unknown exception!");
    }
}

// Returns 0 when loading may go on and -1 with a Python error set otherwise. The first call
// records the interpreter's id; later calls compare against it, so a second interpreter gets
// ImportError.
int check_single_interpreter() {
    // One interpreter per process: the module keeps process-wide state in C++ statics.
    static int64_t main_interpreter_id = -1;
    int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (main_interpreter_id == -1) {
        main_interpreter_id = current;
        // An id of -1 means the lookup itself failed and left its error set. The static then still
        // holds -1, so the next call tries again.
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

// Copies one attribute of the import spec into the module's namespace. A missing attribute counts
// as success and leaves the key unset; other lookup errors return -1 with the error still set.
// With allow_none false, a None value is skipped as well.
int copy_spec_attr(PyObject *spec, PyObject *moddict, const char *from, const char *to,
                   bool allow_none) {
    PyObject *value = PyObject_GetAttrString(spec, from);
    int result = 0;
    if (value) {
        if (allow_none || value != Py_None) result = PyDict_SetItemString(moddict, to, value);
        Py_DECREF(value);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        result = -1;
    }
    return result;
}

// Gets from the definition the interpreter passes around to the slot that contains it, by
// subtracting the member's offset. It is valid only for a `def` embedded in a ModuleSlot; a
// free-standing PyModuleDef would yield a pointer to unrelated memory.
ModuleSlot *slot_of(PyModuleDef *def) {
    // def is the first-class member `def` inside a ModuleSlot
    return reinterpret_cast<ModuleSlot *>(reinterpret_cast<char *>(def) - offsetof(ModuleSlot, def));
}

// The create step of the import: returns a new reference to an empty module carrying the spec's
// attributes, or null with an error set. The body does not run here but in module_exec.
PyObject *module_create(PyObject *spec, PyModuleDef *def) {
    ModuleSlot *slot = slot_of(def);
    if (check_single_interpreter()) return nullptr;
    // A module that is already loaded, or whose body is still running, is handed out again instead
    // of a second one being made. The extra reference is the caller's; the slot keeps its own.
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
    // None is kept for the first three but not for __path__: its mere presence marks a module as a
    // package, so a plain module must not have the key at all.
    if (copy_spec_attr(spec, moddict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, moddict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, moddict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, moddict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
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
    // A name without a dot has no parent to link to. Past this point first_dot is non-null too, so
    // the subtraction below is well defined.
    if (!dot) return;
    PyObject *et, *ev, *tb;
    // Linking is best effort: the error state on entry is put aside here and put back at the end,
    // and failures in between are cleared, so the caller sees no change.
    PyErr_Fetch(&et, &ev, &tb);
    std::string top(qualname, first_dot - qualname);
    PyObject *top_mod = PyDict_GetItemString(PyImport_GetModuleDict(), top.c_str());
    if (top_mod && PyObject_HasAttrString(top_mod, "__path__")) {
        // For "a.b.c" top is "a", parent_name is "a.b" and the attribute set on the parent is "c".
        std::string parent_name(qualname, dot - qualname);
        PyObject *parent = PyImport_ImportModule(parent_name.c_str());
        if (parent && PyObject_SetAttrString(parent, dot + 1, module) < 0) PyErr_Clear();
        Py_XDECREF(parent);
    }
    PyErr_Clear();
    PyErr_Restore(et, ev, tb);
}

// The execute step: publishes the module, runs the slot's body once and undoes the publishing if
// the body throws. Returns 0, or -1 with a Python error set.
int module_exec(PyObject *module) {
    ModuleSlot *slot = slot_of(PyModule_GetDef(module));
    if (slot->module) {
        // module_create may have returned the module already in the slot; its body has run or is
        // running, so it must not start again.
        if (slot->module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     slot->name);
        return -1;
    }
    // The slot is filled before the body runs, so an import of this module from within its own
    // body gets this same object from module_create rather than a second one.
    slot->module = module;
    Py_INCREF(module);
    PyObject *modules = PyImport_GetModuleDict();
    bool registered = false;
    // The lookup gives a borrowed reference. An entry already under this name is left as it is,
    // and `registered` stays false so that the failure path will not delete what was not added
    // here.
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
        set_error_from_current_exception(PyExc_ImportError);
    }
    // A failed load leaves nothing behind: a later import runs the body again.
    if (registered && PyDict_GetItemString(modules, slot->qualname) == module) {
        PyObject *et, *ev, *tb;
        // The body's error is set aside while the dictionary is changed, so that the import
        // reports that error and not one from the deletion.
        PyErr_Fetch(&et, &ev, &tb);
        PyDict_DelItemString(modules, slot->qualname);
        PyErr_Restore(et, ev, tb);
    }
    // Emptying the slot is what lets a later import create a fresh module; otherwise module_create
    // would keep returning the failed one.
    Py_CLEAR(slot->module);
    return -1;
}

}  // namespace

// Entry point of an extension's init function. It returns the definition rather than a module, so
// the interpreter calls the create and exec slots itself (multi-phase initialisation).
PyObject *module_init(ModuleSlot &slot) {
    adopt_module_slot(&slot);
    // m_name doubles as the "already filled" mark: resetting the definition on a repeated call
    // would overwrite an object the interpreter may already be using.
    if (!slot.def.m_name) {
        slot.slots[0] = {Py_mod_create, reinterpret_cast<void *>(&module_create)};
        slot.slots[1] = {Py_mod_exec, reinterpret_cast<void *>(&module_exec)};
        // A zero entry ends the slot list; the interpreter reads on until it finds one.
        slot.slots[2] = {0, nullptr};
        slot.def = {PyModuleDef_HEAD_INIT};
        slot.def.m_name = slot.name;
        slot.def.m_doc = slot.doc;
        slot.def.m_size = 0;
        slot.def.m_methods = nullptr;
        slot.def.m_slots = slot.slots;
    }
    return PyModuleDef_Init(&slot.def);
}

// ===========================================================================
// Errors and small helpers

void raise(PyObject *type, const char *fmt, ...) {
    // The format is the one of PyErr_FormatV, not printf: %R and %U, for instance, take Python
    // objects. va_end has to come before the throw, which leaves the function.
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw py::error_already_set();
}

void raise(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

// The error_already_set constructor takes the pending error out of the interpreter and carries it
// in the C++ exception. An error must therefore be set on entry, and none is pending while the
// exception travels.
void rethrow() { throw py::error_already_set(); }

// Reads sys.flags.optimize once and keeps the answer for the process. If the first read throws,
// `enabled` stays -1 and the next call reads again.
bool assertions_enabled() {
    static int enabled = -1;
    if (enabled < 0) {
        auto flags = py::module_::import("sys").attr("flags");
        enabled = flags.attr("optimize").cast<int>() == 0 ? 1 : 0;
    }
    return enabled == 1;
}

void check_assert(bool cond, const char *msg) {
    // The condition is tested first, so a passing check does not touch the interpreter. The
    // condition and the message are evaluated by the caller either way, unlike the operands of a
    // disabled Python `assert`.
    if (cond || !assertions_enabled()) return;
    if (msg)
        PyErr_SetString(PyExc_AssertionError, msg);
    else
        PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// The lookup is repeated on each call, so a name rebound in the module later is seen, as in a
// Python function. `module` must be a real module object, since its dictionary is taken directly.
py::object global(py::handle module, const char *name) {
    PyObject *v = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name);
    // The dictionary lends its reference; borrowing into py::object takes one of our own, so the
    // value survives a later rebinding of the name.
    if (v) return py::reinterpret_borrow<py::object>(v);
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins && (v = PyDict_GetItemString(builtins, name))) return py::reinterpret_borrow<py::object>(v);
    raise(PyExc_NameError, "name '%s' is not defined", name);
}

bool truthy(py::handle v) {
    // PyObject_IsTrue has three answers: 1, 0, and -1 for an error raised by the object's own
    // __bool__ or __len__. Testing only for non-zero would take an error for true.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) rethrow();
    return r != 0;
}

// Goes through the sequence protocol with a C index, so a negative `i` counts from the end: for a
// list of three items, -1 gives the item at index 2.
py::object item(py::handle seq, Py_ssize_t i) {
    PyObject *v = PySequence_GetItem(seq.ptr(), i);
    if (!v) rethrow();
    return py::reinterpret_steal<py::object>(v);
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) rethrow();
    return r != 0;
}

// Takes over the reference, so `result` must be a new one. Passing a borrowed reference would
// release an object that belongs to someone else.
py::object checked(PyObject *result) {
    if (!result) rethrow();
    return py::reinterpret_steal<py::object>(result);
}

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// __enter__ saves the warning filters and __exit__ restores them, so the added filter lasts just
// as long as `call`. The guard is closed by hand on both the normal and the throwing path.
py::object ignoring_warning(PyObject *category, const char *message, const std::function<py::object()> &call) {
    py::module_ warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object result;
    try {
        // filterwarnings puts the new entry at the front of the list, so it wins over filters the
        // program has set up. The message pattern is matched from the start of the warning text.
        warnings.attr("filterwarnings")("ignore", message, py::handle(category));
        result = call();
    } catch (...) {
        // The error in flight stays the caller's; leaving the guard only restores the filters.
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

py::object import_from(const char *module, const char *name) {
    // Mirrors "from module import name": the module is imported with a fromlist so that
    // a missing attribute raises the interpreter's ImportError.
    py::object mod = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, py::make_tuple(name).ptr(), 0));
    // The non-empty fromlist makes the import of "a.b" return a.b itself; without it the top
    // package "a" would come back. Level 0 makes the import absolute.
    if (!mod) rethrow();
    PyObject *attr = PyObject_GetAttrString(mod.ptr(), name);
    if (attr) return py::reinterpret_steal<py::object>(attr);
    // Only a missing attribute leads on to the fallback; an error raised by a module's own
    // attribute hook reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // The interpreter's own failure of "from module import name": a submodule already in
    // sys.modules serves; otherwise ImportError naming the module and its file.
    py::object pkgname = py::getattr(mod, "__name__", py::none());
    if (PyUnicode_Check(pkgname.ptr())) {
        // For module "pkg" and name "sub" this looks up "pkg.sub" in sys.modules. It can be there
        // without being an attribute of "pkg" yet, for example during a circular import. Nothing
        // is imported here.
        PyObject *sub = PyImport_GetModule(py::str("{}.{}").format(pkgname, name).ptr());
        if (sub) return py::reinterpret_steal<py::object>(sub);
        // A null result without an error just means the entry is absent; with an error the lookup
        // itself failed.
        if (PyErr_Occurred()) rethrow();
    } else {
        // A __name__ that is not text is treated as unknown: the message shows a placeholder and
        // the ImportError gets no module name.
        pkgname = py::none();
    }
    py::object shown = pkgname.is_none() ? py::str("<unknown module name>") : pkgname;
    py::str pyname(name);
    // Returns a new reference, or null with an error set when the module has no usable __file__.
    // That error is cleared below, since the ImportError built here takes its place.
    PyObject *path = PyModule_GetFilenameObject(mod.ptr());
    py::object pkgpath = py::reinterpret_steal<py::object>(path);
    py::object msg;
    if (!path || !PyUnicode_Check(path)) {
        PyErr_Clear();
        pkgpath = py::none();
        msg = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", pyname.ptr(), shown.ptr()));
    } else {
        py::object spec = py::getattr(mod, "__spec__", py::none());
        // _initializing is true on the spec while the module's body is still running. A name
        // missing at that moment is usually one not defined yet, hence the hint about a circular
        // import.
        bool initializing = !spec.is_none() && py::bool_(py::getattr(spec, "_initializing", py::bool_(false)));
        msg = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R "
                           "(most likely due to a circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            pyname.ptr(), shown.ptr(), path));
    }
    if (!msg) rethrow();
    // Sets the exception's `name` and `path` attributes beside the message; null leaves them as
    // None.
    PyErr_SetImportError(msg.ptr(), pkgname.is_none() ? nullptr : pkgname.ptr(),
                         pkgpath.is_none() ? nullptr : pkgpath.ptr());
    rethrow();
}

bool is_exception_subclass(const py::error_already_set &exc) {
    // KeyboardInterrupt and SystemExit derive from BaseException directly and give false.
    // Comparing with 1 also turns a failed check (-1) into false.
    return PyObject_IsInstance(exc.value().ptr(), PyExc_Exception) == 1;
}

// ===========================================================================
// Function objects

struct FunctionImpl {
    // The object is allocated as raw memory by PyObject_GC_New, which runs no C++ constructors.
    // That is why the C++ members are held through pointers, created in make_function and deleted
    // in func_dealloc.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Storage for attributes set from Python; null until first needed, and managed by the
    // interpreter through tp_dictoffset.
    PyObject *dict;
    PyObject *weakreflist;
    PyObject *name;
    std::string *fixed_name;  // the name at creation: argument errors keep it, whatever __name__ becomes
    // Shown by repr and used as the pickle name, so changing __qualname__ changes both.
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;     // tuple or None
    PyObject *annotations;  // dict
    // Fixed after creation. Its default_value entries only seed `defaults`; calls read `defaults`.
    std::vector<Param> *params;
    // Owned references, in the same order as params. Interning lets a keyword usually be matched
    // by comparing pointers.
    std::vector<PyObject *> *param_names;  // interned str, one per parameter
    Body *body;
    // make_function refuses a normal parameter after *args or **kw, so these are the first entries
    // of params and an index below this count serves as an argument position too.
    Py_ssize_t n_positional;  // Normal parameters
    Py_ssize_t var_args;      // index of *args or -1
    Py_ssize_t var_kw;        // index of **kw or -1
    std::string *return_annotation;

    static PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
    static PyObject *call_impl(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);
};

namespace {

// Zero apart from its header until function_type fills it in, so use it through that function.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The interpreter's limit counts calls, not bytes: raised far enough, a recursion through
// C++ frames would still run off the thread's stack before reaching it. A call that finds
// less than a quarter of the stack, at most this much, left is refused like one over the
// limit. Instrumented builds take much larger frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackReserve = size_t(2) << 20;
#else
// With an 8 MiB stack a quarter would be 2 MiB, so the reserve is 512 KiB; with a 1 MiB stack it
// is a quarter, 256 KiB.
constexpr size_t kStackReserve = size_t(512) << 10;
#endif

// Compares the current frame's address with a floor near the low end of the stack, which relies on
// the stack growing downwards.
bool stack_nearly_exhausted() {
    // Lowest address this thread's calls may reach: found once per thread, 0 when unknown.
    thread_local uintptr_t floor = [] {
        pthread_attr_t attr;
        // A floor of 0 means no address is below it, so where the stack cannot be measured this
        // test does not refuse a call and the interpreter's own limit still applies.
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        void *addr = nullptr;
        size_t size = 0;
        int rc = pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        if (rc != 0) return uintptr_t(0);
        return reinterpret_cast<uintptr_t>(addr) + std::min(kStackReserve, size / 4);
    }();
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor;
}

const char *fname(FunctionImpl *f) { return f->fixed_name->c_str(); }

// Sets the TypeError for a wrong count of positional arguments. With one required and two optional
// parameters, 0 given reads "at least 1 positional argument (0 given)" and 4 given reads "at most
// 3 positional arguments (4 given)". `exact` replaces either wording when there is no optional
// parameter and no *args.
void raise_argtuple_invalid(FunctionImpl *f, bool exact, Py_ssize_t num_min, Py_ssize_t num_max,
                            Py_ssize_t found) {
    Py_ssize_t expected;
    const char *more_or_less;
    if (found < num_min) {
        expected = num_min;
        more_or_less = "at least";
    } else {
        expected = num_max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname(f), more_or_less, expected, expected == 1 ? "" : "s", found);
}

Py_ssize_t n_defaults(PyObject *defaults) {
    return !defaults || defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
}

// The tests are for the exact type, so subclasses are refused: True does not pass as OptInt
// although bool derives from int. None passes for the Opt kinds and for Any.
bool type_ok(Check c, PyObject *v) {
    switch (c) {
        case Check::Any:
            return true;
        case Check::Str:
            return PyUnicode_CheckExact(v);
        case Check::OptStr:
            return v == Py_None || PyUnicode_CheckExact(v);
        case Check::OptInt:
            return v == Py_None || PyLong_CheckExact(v);
        case Check::List:
            return PyList_CheckExact(v);
    }
    return true;
}

// The type name for the error message. OptStr reports "str" and OptInt "int", without mentioning
// that None is accepted.
const char *expected_name(Check c) {
    if (c == Check::OptInt) return "int";
    return c == Check::List ? "list" : "str";
}

}  // namespace

PyObject *FunctionImpl::call(PyObject *self, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
    // nargsf may carry a flag bit beside the count; PyVectorcall_NARGS strips it, and using the
    // raw value would give a huge count.
    return call_impl(reinterpret_cast<FunctionImpl *>(self), args, PyVectorcall_NARGS(nargsf),
                     kwnames);
}

// Binds the arguments into one value per parameter, then runs the body. The order is positionals,
// *args, keywords, **kw, defaults, type checks, recursion checks, body. Returns a new reference,
// or null with a Python error set.
PyObject *FunctionImpl::call_impl(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    const auto &params = *f->params;
    const Py_ssize_t npos = f->n_positional;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    // This call's own reference to __defaults__: code run during the call (a keyword's hash,
    // the body) may replace the attribute, and the default objects must outlive the body.
    const py::object defaults =
        py::reinterpret_borrow<py::object>(f->defaults ? f->defaults : Py_None);
    const Py_ssize_t ndef_all = n_defaults(defaults.ptr());
    // __defaults__ can be replaced by a tuple longer than the parameter list, so the count is
    // capped. With 2 parameters and 3 defaults, ndef is 2 and nreq is 0.
    const Py_ssize_t ndef = std::min(ndef_all, npos);
    const Py_ssize_t nreq = npos - ndef;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const bool exact = ndef == 0 && f->var_args < 0;

    // Small-buffer of borrowed values; owned holds *args / **kw containers.
    PyObject *stack_vals[16];
    std::vector<PyObject *> heap_vals;
    PyObject **vals = stack_vals;
    // Up to 16 parameters need no heap allocation. The vector has to stay in this scope, as `vals`
    // points into it until the body returns.
    if (nparams > 16) {
        heap_vals.resize(nparams);
        vals = heap_vals.data();
    }
    // Null marks a parameter that nothing has filled yet; the defaults step relies on it.
    for (Py_ssize_t i = 0; i < nparams; ++i) vals[i] = nullptr;
    py::object extra_args, extra_kw;

    if (nargs > npos && f->var_args < 0) {
        raise_argtuple_invalid(f, exact, nreq, npos, nargs);
        return nullptr;
    }
    const Py_ssize_t take = std::min(nargs, npos);
    for (Py_ssize_t i = 0; i < take; ++i) vals[i] = args[i];
    if (f->var_args >= 0) {
        // With two normal parameters and five positional arguments, three go into the tuple; with
        // two or fewer the tuple is empty, so the body still finds a tuple.
        Py_ssize_t n_extra = nargs > npos ? nargs - npos : 0;
        PyObject *t = PyTuple_New(n_extra);
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < n_extra; ++i) {
            Py_INCREF(args[npos + i]);
            PyTuple_SET_ITEM(t, i, args[npos + i]);
        }
        extra_args = py::reinterpret_steal<py::object>(t);
        // `vals` merely borrows the tuple; extra_args owns it until this call returns.
        vals[f->var_args] = t;
    }

    if (nkw == 0) {
        if (nargs < nreq) {
            raise_argtuple_invalid(f, exact, nreq, npos, nargs);
            return nullptr;
        }
    } else {
        // In the vectorcall layout keyword values follow the positional ones in the same array, in
        // the order of kwnames.
        PyObject *const *kwvals = args + nargs;
        // The interpreter passes only text keywords; a caller from C might not.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname(f));
                return nullptr;
            }
        }
        // Marks keywords already taken by required parameters, so that the second pass skips them.
        std::vector<char> used(nkw, 0);
        // Looks for the identical string object first, which covers the common case of interned
        // names, and compares text only if that fails. Returns the keyword's index or -1.
        auto find_kw = [&](PyObject *name) -> Py_ssize_t {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                if (key == name) return k;
            }
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                int eq = PyUnicode_Compare(key, name);
                if (eq == 0) return k;
            }
            return -1;
        };
        Py_ssize_t remaining = nkw;
        // Required parameters not given by position must come as keywords, in order.
        for (Py_ssize_t i = take; i < nreq; ++i) {
            Py_ssize_t k = find_kw((*f->param_names)[i]);
            if (k < 0) {
                // The index of the first missing parameter is reported as the number given. For
                // two required parameters called with only the second as a keyword, i is 0 and the
                // message says "(0 given)".
                raise_argtuple_invalid(f, exact, nreq, npos, i);
                return nullptr;
            }
            vals[i] = kwvals[k];
            used[k] = 1;
            --remaining;
        }
        // What is left can name an optional parameter, repeat one given by position, or be
        // unknown.
        if (remaining > 0) {
            PyObject *kwdict = nullptr;
            if (f->var_kw >= 0) {
                kwdict = PyDict_New();
                if (!kwdict) return nullptr;
                extra_kw = py::reinterpret_steal<py::object>(kwdict);
            }
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                if (used[k]) continue;
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                Py_ssize_t idx = -1;
                for (Py_ssize_t i = 0; i < npos; ++i) {
                    PyObject *pn = (*f->param_names)[i];
                    if (pn == key || PyUnicode_Compare(pn, key) == 0) {
                        idx = i;
                        break;
                    }
                }
                // An index below `take` was already filled by position. This is tested before
                // **kw, so f(1, a=2) with first parameter `a` is an error and does not land in the
                // dictionary.
                if (idx >= 0 && idx < take) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                                 fname(f), key);
                    return nullptr;
                }
                if (idx >= 0) {
                    vals[idx] = kwvals[k];
                } else if (kwdict) {
                    if (PyDict_SetItem(kwdict, key, kwvals[k]) < 0) return nullptr;
                } else {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                                 fname(f), key);
                    return nullptr;
                }
            }
        }
    }
    if (f->var_kw >= 0) {
        // The body gets a dictionary even when no keyword was left over.
        if (!extra_kw) {
            PyObject *d = PyDict_New();
            if (!d) return nullptr;
            extra_kw = py::reinterpret_steal<py::object>(d);
        }
        vals[f->var_kw] = extra_kw.ptr();
    }
    // Defaults for the optional parameters that nothing filled.
    for (Py_ssize_t i = nreq; i < npos; ++i) {
        // Defaults line up with the last parameters, and the second term skips surplus leading
        // ones. With 2 parameters and defaults (10, 20, 30) it is 1, so the parameters get 20 and
        // 30.
        if (!vals[i]) vals[i] = PyTuple_GET_ITEM(defaults.ptr(), i - nreq + (ndef_all - ndef));
    }
    // Declared types, in parameter order, before the body.
    for (Py_ssize_t i = 0; i < npos; ++i) {
        const Param &p = params[i];
        // Defaults are checked like passed arguments, so a default put in through __defaults__ can
        // fail here. *args and **kw lie beyond npos and are not checked.
        if (!type_ok(p.check, vals[i])) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         p.name.c_str(), expected_name(p.check), Py_TYPE(vals[i])->tp_name);
            return nullptr;
        }
    }

    Args a;
    // Args points at the local array and owns nothing, so the body has to take its own reference
    // to a value it wants to keep after returning.
    a.vals_ = vals;
    a.n_ = static_cast<size_t>(nparams);
    // Calls between function objects (a nested name built by name2feature, a nested
    // formula) recurse through C++ frames only, which the interpreter does not count: enter
    // its recursion guard as its own C functions do, so the limit applies and a deep
    // recursion raises RecursionError instead of exhausting the C stack.
    if (stack_nearly_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    // Checked after the stack test because a successful enter must be paired with
    // Py_LeaveRecursiveCall; the returns above happen before it and need no leave.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // Keep the function (and so its defaults) alive while the body runs.
    Py_INCREF(f);
    PyObject *result = nullptr;
    try {
        py::object r = (*f->body)(a);
        // A body that returns an empty object gives None, as a Python function without a return
        // does.
        result = r ? r.release().ptr() : (Py_INCREF(Py_None), Py_None);
    } catch (...) {
        // No C++ exception may pass into the interpreter's C frames, so everything thrown is
        // turned into a Python error here and `result` stays null.
        set_error_from_current_exception(PyExc_RuntimeError);
    }
    Py_DECREF(f);
    Py_LeaveRecursiveCall();
    return result;
}

namespace {

// Used where the caller has a tuple and a dictionary, as in f(*args, **kwargs): they are unpacked
// into the vectorcall form, so both routes end in call_impl.
PyObject *func_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

// Makes the function behave as a method when stored in a class: access through an instance gives a
// bound method, access through the class (no instance) gives the function itself.
PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Reports owned references to the cycle collector. A newly added PyObject field that can take part
// in a cycle has to be listed here and dropped in func_clear.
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

// Breaks reference cycles, and also serves func_dealloc. The object may still be reachable
// afterwards, which is why readers of these fields, such as get_member and call_impl, accept null.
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
    // Untracked first, so a collection started by the releases below does not visit a
    // half-destroyed object. Weak references are cleared while the fields are still intact.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    if (f->param_names)
        for (PyObject *o : *f->param_names) Py_XDECREF(o);
    // Deleting null does nothing, so this also works for an object that make_function abandoned
    // halfway.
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
    // A field emptied by func_clear reads as None instead of handing a null to the interpreter.
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

template <PyObject *FunctionImpl::*Member>
int set_str_member(PyObject *self, PyObject *value, void *) {
    // Deleting the attribute arrives here as a null value, so `del f.__name__` is refused with the
    // same TypeError as a non-string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    // Py_XSETREF stores the new value before releasing the old one, because the release can run
    // Python code that reads this field.
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->*Member, value);
    return 0;
}

template <PyObject *FunctionImpl::*Member>
int set_any_member(PyObject *self, PyObject *value, void *) {
    // Deleting the attribute stores None, so the attribute itself does not go away.
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->*Member, value);
    return 0;
}

// Takes effect at the next call, as call_impl reads the tuple afresh and a running call holds its
// own reference. None, or deleting the attribute, makes the normal parameters required.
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
        // None and deletion both give a fresh empty dictionary, so reading __annotations__ after
        // either still yields a dictionary.
        value = PyDict_New();
        if (!value) return -1;
    } else {
        Py_INCREF(value);
    }
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->annotations, value);
    return 0;
}

PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

// Built anew on each access from the parameter list and the current __defaults__ and
// __annotations__, so inspect.signature shows later changes to those two.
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
            // The same right alignment as in call_impl. With 3 parameters and defaults (7,), npos
            // - ndef is 2, so only index 2 gets a default, taken from tuple index 0.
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
    // A string returned from __reduce__ is taken by pickle as a global name to look up in the
    // object's module, so __module__ and __qualname__ must lead back to this function.
    Py_INCREF(f->qualname);
    return f->qualname;
}

// A null setter makes an attribute read-only, as with __kwdefaults__ and __signature__.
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

// The interpreter reads this table and the one above through the type for as long as it lives, so
// they have static storage.
PyMethodDef func_methods[] = {{"__reduce__", func_reduce, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

PyTypeObject *function_type() {
    // An unset tp_name means the first use. The type must be ready before an object of it is
    // allocated, which is why make_function gets it from here.
    if (!FunctionType.tp_name) {
        FunctionType.tp_name = "orbilux_function";
        FunctionType.tp_basicsize = sizeof(FunctionImpl);
        // HAVE_VECTORCALL makes the interpreter call through the pointer stored in each object at
        // tp_vectorcall_offset. METHOD_DESCRIPTOR lets it call obj.f(...) with the instance put in
        // front of the arguments, without building a bound method first.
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

// Builds a function object from its description and body, taking over both. Throws
// std::logic_error for a parameter list that call_impl could not bind.
py::object make_function(FuncSpec spec, Body body) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FunctionImpl, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = FunctionImpl::call;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // The allocation leaves these fields uninitialised. They must all be null before `holder`
    // exists, since an exception further down destroys it and func_dealloc then releases whatever
    // is non-null.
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
    // has_doc separates an empty docstring, which stays a string, from none at all, which becomes
    // None.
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
        // The vector owns this reference and func_dealloc drops it.
        f->param_names->push_back(pn);
        if (p.kind == Kind::Normal) {
            if (f->var_args >= 0 || f->var_kw >= 0)
                throw std::logic_error("keyword-only parameters are not supported");
            ++f->n_positional;
            if (p.default_value) {
                defaults.append(p.default_value);
                seen_default = true;
            } else if (seen_default) {
                // Defaults have to form an unbroken tail, because call_impl finds them by counting
                // back from the last normal parameter.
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
    // No defaults is stored as None rather than an empty tuple, as Python functions show it.
    f->defaults = defaults.empty() ? (Py_INCREF(Py_None), Py_None) : py::tuple(defaults).release().ptr();
    f->annotations = annotations.release().ptr();
    // Tracking comes last: from here on a collection may traverse the object, so its fields must
    // be complete.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return holder;
}

py::object make_class(const std::string &name, const std::string &module, py::tuple bases, py::dict ns,
                      const std::string &qualname) {
    // `ns` refers to the caller's dictionary, so the two keys are written into that object,
    // replacing any already there.
    ns["__module__"] = py::str(module);
    ns["__qualname__"] = py::str(qualname.empty() ? name : qualname);
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    // Calling type with the bases lets Python pick the metaclass from them, as a class statement
    // would.
    return type(py::str(name), bases, ns);
}

// ===========================================================================
// Binder

py::object Binder::func(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                        const char *return_annotation, const std::string &qualname) const {
    FuncSpec spec;
    spec.name = name;
    spec.qualname = qualname;
    spec.module = qual_;
    // A null doc and an empty one are kept apart here, since spec.doc alone could not tell them
    // from each other.
    spec.has_doc = doc != nullptr;
    if (doc) spec.doc = doc;
    spec.params = std::move(params);
    if (return_annotation) spec.return_annotation = return_annotation;
    // An empty qualname is passed on as it is; make_function then uses the plain name.
    return make_function(std::move(spec), std::move(body));
}

py::object Binder::def(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                       const char *return_annotation) const {
    py::object f = func(name, std::move(params), std::move(body), doc, return_annotation);
    // Binding the name in the module is what lets `global` and pickling find the function; func
    // alone only creates it.
    m_.attr(name.c_str()) = f;
    return f;
}

void Binder::method(py::dict &ns, const std::string &cls, const std::string &name, std::vector<Param> params,
                    Body body, const char *doc, const char *return_annotation) const {
    // Stores the function in a class namespace instead of the module, for use by make_class. For
    // class "A" and name "run" the qualified name is "A.run", and func_descr_get binds it to the
    // instance on access.
    ns[py::str(name)] = func(name, std::move(params), std::move(body), doc, return_annotation, cls + "." + name);
}

}  // namespace orbx
