/*
 * Carries errors between the C API and C++ and wraps the operations the glue uses. raise sets a
 * Python error and rethrow throws it as pybind11's exception; set_error_from_current_exception
 * goes the other way where control returns to the interpreter. The wrappers follow one pattern:
 * call the C API, rethrow on its failure value, and otherwise return an owned object or a plain
 * bool.
 */
#include "runtime/pyops.hpp"

#include "runtime/helpers.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>
#include <string>

namespace orbx {

// Call this only inside a catch block: the bare throw needs an exception in flight and ends the
// process without one. The handlers run from specific to general, since the pybind11 exceptions
// and bad_alloc also derive from std::exception and would otherwise lose their Python type.
void set_error_from_current_exception(PyObject *fallback) {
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

void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    rethrow();
}

void raise(PyObject *type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    rethrow();
}

// A Python error must be pending. The exception's constructor takes it out of the interpreter, so
// the indicator is clear while the C++ exception travels.
void rethrow() { throw py::error_already_set(); }

bool assertions_enabled() {
    // -1 means not read yet. The answer is then kept for the process; running Python with -O makes
    // `optimize` 1 and the result 0.
    static int enabled = -1;
    if (enabled < 0) {
        auto flags = py::module_::import("sys").attr("flags");
        enabled = flags.attr("optimize").cast<int>() == 0 ? 1 : 0;
    }
    return enabled == 1;
}

void check_assert(bool cond, const char *msg) {
    // The interpreter's flag is consulted only for a condition that failed. Unlike in an assert
    // statement, the caller has evaluated the condition either way.
    if (cond || !assertions_enabled()) return;
    if (msg)
        PyErr_SetString(PyExc_AssertionError, msg);
    else
        PyErr_SetNone(PyExc_AssertionError);
    rethrow();
}

py::object global(py::handle module, const char *name) {
    // The lookup returns a borrowed reference, so the result takes its own. The module's namespace
    // comes first, which lets a global shadow a builtin.
    PyObject *v = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins && (v = PyDict_GetItemString(builtins, name))) return py::reinterpret_borrow<py::object>(v);
    raise(PyExc_NameError, "name '%s' is not defined", name);
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) rethrow();
    return r != 0;
}

py::object item(py::handle seq, Py_ssize_t i) {
    // For a sequence with a length, a negative index counts from the end, so -1 is the last item.
    PyObject *v = PySequence_GetItem(seq.ptr(), i);
    if (!v) rethrow();
    return py::reinterpret_steal<py::object>(v);
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) rethrow();
    return r != 0;
}

// Takes ownership, so pass only a new reference; a borrowed one would be released once too often.
py::object checked(PyObject *result) {
    if (!result) rethrow();
    return py::reinterpret_steal<py::object>(result);
}

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

py::object ignoring_warning(PyObject *category, const char *message, const std::function<py::object()> &call) {
    py::module_ warnings = py::module_::import("warnings");
    // catch_warnings restores the filters when the block ends, also when `call` throws. The
    // message is a regular expression matched against the start of the warning's text.
    return with(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore", message, py::handle(category));
        return call();
    });
}

py::object import_from(const char *module, const char *name) {
    // Mirrors "from module import name": the module is imported with a fromlist so that
    // a missing attribute raises the interpreter's ImportError.
    py::object mod = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, py::make_tuple(name).ptr(), 0));
    if (!mod) rethrow();
    PyObject *attr = PyObject_GetAttrString(mod.ptr(), name);
    if (attr) return py::reinterpret_steal<py::object>(attr);
    // Only a missing attribute leads to the fallback; an error raised by the module's own
    // attribute lookup passes through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // The interpreter's own failure of "from module import name": a submodule already in
    // sys.modules serves; otherwise ImportError naming the module and its file.
    py::object pkgname = py::getattr(mod, "__name__", py::none());
    if (PyUnicode_Check(pkgname.ptr())) {
        // For module "a.b" and name "c" this looks up "a.b.c". In a circular import the submodule
        // can be registered there before it is set on its parent.
        PyObject *sub = PyImport_GetModule(py::str("{}.{}").format(pkgname, name).ptr());
        if (sub) return py::reinterpret_steal<py::object>(sub);
        if (PyErr_Occurred()) rethrow();
    } else {
        pkgname = py::none();
    }
    // The placeholder is for the message only: pkgname stays None, so the ImportError gets no
    // module name.
    py::object shown = pkgname.is_none() ? py::str("<unknown module name>") : pkgname;
    py::str pyname(name);
    PyObject *path = PyModule_GetFilenameObject(mod.ptr());
    py::object pkgpath = py::reinterpret_steal<py::object>(path);
    py::object msg;
    if (!path || !PyUnicode_Check(path)) {
        // The failed file name lookup leaves an error of its own, which must go before the
        // ImportError is built.
        PyErr_Clear();
        pkgpath = py::none();
        msg = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", pyname.ptr(), shown.ptr()));
    } else {
        py::object spec = py::getattr(mod, "__spec__", py::none());
        bool initializing = !spec.is_none() && py::bool_(py::getattr(spec, "_initializing", py::bool_(false)));
        msg = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R "
                           "(most likely due to a circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            pyname.ptr(), shown.ptr(), path));
    }
    if (!msg) rethrow();
    PyErr_SetImportError(msg.ptr(), pkgname.is_none() ? nullptr : pkgname.ptr(),
                         pkgpath.is_none() ? nullptr : pkgpath.ptr());
    rethrow();
}

bool is_exception_subclass(const py::error_already_set &exc) {
    // False for KeyboardInterrupt and SystemExit, which derive from BaseException directly.
    return PyObject_IsInstance(exc.value().ptr(), PyExc_Exception) == 1;
}

py::object make_class(const std::string &name, const std::string &module, py::tuple bases, py::dict ns,
                      const std::string &qualname) {
    // The dict is shared with the caller, not copied, so these two keys appear in the caller's
    // namespace as well.
    ns["__module__"] = py::str(module);
    ns["__qualname__"] = py::str(qualname.empty() ? name : qualname);
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name), bases, ns);
}

}  // namespace orbx
