// The call of a function object: the arguments bound to the parameters with the
// interpreter's own count, keyword and type errors, in its order, before the body runs
// under the recursion guard.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/function_impl.hpp"
#include "runtime/pyops.hpp"
#include "runtime/stack.hpp"

namespace orbx {

namespace {

const char *fname(FunctionImpl *f) { return f->fixed_name->c_str(); }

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

const char *expected_name(Check c) {
    if (c == Check::OptInt) return "int";
    return c == Check::List ? "list" : "str";
}

// One call's arguments on their way to the body: a slot per parameter, borrowed from the
// call or from the defaults, and the *args tuple and **kw dict made for this call. A step
// that fails returns false with the Python error set; the steps run in the order of
// FunctionImpl::call_impl, which is the order the interpreter reports errors in.
class Binding {
public:
    Binding(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
        : f_(f),
          args_(args),
          nargs_(nargs),
          kwnames_(kwnames),
          defaults_(py::reinterpret_borrow<py::object>(f->defaults ? f->defaults : Py_None)),
          npos_(f->n_positional),
          nparams_(static_cast<Py_ssize_t>(f->params->size())),
          ndef_all_(n_defaults(defaults_.ptr())),
          ndef_(std::min(ndef_all_, npos_)),
          nreq_(npos_ - ndef_),
          nkw_(kwnames ? PyTuple_GET_SIZE(kwnames) : 0),
          exact_(ndef_ == 0 && f->var_args < 0) {
        if (nparams_ > kInline) {
            heap_vals_.resize(static_cast<size_t>(nparams_));
            vals_ = heap_vals_.data();
        }
        for (Py_ssize_t i = 0; i < nparams_; ++i) vals_[i] = nullptr;
    }
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;

    bool positional();
    bool keywords();
    void defaults();
    bool types() const;

    PyObject *const *values() const { return vals_; }
    size_t size() const { return static_cast<size_t>(nparams_); }

private:
    static constexpr Py_ssize_t kInline = 16;

    bool count_error(Py_ssize_t found) const {
        raise_argtuple_invalid(f_, exact_, nreq_, npos_, found);
        return false;
    }
    bool keywords_are_text() const;
    Py_ssize_t find_keyword(PyObject *name) const;
    bool required_by_keyword(std::vector<char> &used, Py_ssize_t &remaining);
    bool others_by_keyword(const std::vector<char> &used);
    bool var_keywords();

    FunctionImpl *f_;
    PyObject *const *args_;
    Py_ssize_t nargs_;
    PyObject *kwnames_;
    // This call's own reference to __defaults__: code run during the call (a keyword's hash,
    // the body) may replace the attribute, and the default objects must outlive the body.
    py::object defaults_;
    Py_ssize_t npos_, nparams_, ndef_all_, ndef_, nreq_, nkw_;
    Py_ssize_t take_ = 0;  // parameters given by position
    bool exact_;
    // Small buffer of borrowed values; the two objects below own *args and **kw.
    PyObject *inline_vals_[kInline];
    std::vector<PyObject *> heap_vals_;
    PyObject **vals_ = inline_vals_;
    py::object extra_args_, extra_kw_;
};

// Too many positional arguments; the ones given by position; the *args tuple.
bool Binding::positional() {
    if (nargs_ > npos_ && f_->var_args < 0) return count_error(nargs_);
    take_ = std::min(nargs_, npos_);
    for (Py_ssize_t i = 0; i < take_; ++i) vals_[i] = args_[i];
    if (f_->var_args >= 0) {
        Py_ssize_t n_extra = nargs_ > npos_ ? nargs_ - npos_ : 0;
        PyObject *t = PyTuple_New(n_extra);
        if (!t) return false;
        for (Py_ssize_t i = 0; i < n_extra; ++i) {
            Py_INCREF(args_[npos_ + i]);
            PyTuple_SET_ITEM(t, i, args_[npos_ + i]);
        }
        extra_args_ = py::reinterpret_steal<py::object>(t);
        vals_[f_->var_args] = t;
    }
    return true;
}

// Required parameters missing, the keywords' own errors, then the **kw dict.
bool Binding::keywords() {
    if (nkw_ == 0) {
        if (nargs_ < nreq_) return count_error(nargs_);
    } else {
        if (!keywords_are_text()) return false;
        std::vector<char> used(static_cast<size_t>(nkw_), 0);
        Py_ssize_t remaining = nkw_;
        if (!required_by_keyword(used, remaining)) return false;
        if (remaining > 0 && !others_by_keyword(used)) return false;
    }
    return var_keywords();
}

// The interpreter passes only text keywords; a caller from C might not.
bool Binding::keywords_are_text() const {
    for (Py_ssize_t k = 0; k < nkw_; ++k) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames_, k))) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname(f_));
            return false;
        }
    }
    return true;
}

Py_ssize_t Binding::find_keyword(PyObject *name) const {
    for (Py_ssize_t k = 0; k < nkw_; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames_, k);
        if (key == name) return k;
    }
    for (Py_ssize_t k = 0; k < nkw_; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames_, k);
        int eq = PyUnicode_Compare(key, name);
        if (eq == 0) return k;
    }
    return -1;
}

// Required parameters not given by position must come as keywords, in order.
bool Binding::required_by_keyword(std::vector<char> &used, Py_ssize_t &remaining) {
    for (Py_ssize_t i = take_; i < nreq_; ++i) {
        Py_ssize_t k = find_keyword((*f_->param_names)[i]);
        if (k < 0) return count_error(i);
        vals_[i] = args_[nargs_ + k];
        used[static_cast<size_t>(k)] = 1;
        --remaining;
    }
    return true;
}

// The keywords left: an optional parameter, a parameter given twice, **kw, or unexpected.
bool Binding::others_by_keyword(const std::vector<char> &used) {
    PyObject *const *kwvals = args_ + nargs_;
    PyObject *kwdict = nullptr;
    if (f_->var_kw >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        extra_kw_ = py::reinterpret_steal<py::object>(kwdict);
    }
    for (Py_ssize_t k = 0; k < nkw_; ++k) {
        if (used[static_cast<size_t>(k)]) continue;
        PyObject *key = PyTuple_GET_ITEM(kwnames_, k);
        Py_ssize_t idx = -1;
        for (Py_ssize_t i = 0; i < npos_; ++i) {
            PyObject *pn = (*f_->param_names)[i];
            if (pn == key || PyUnicode_Compare(pn, key) == 0) {
                idx = i;
                break;
            }
        }
        if (idx >= 0 && idx < take_) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname(f_), key);
            return false;
        }
        if (idx >= 0) {
            vals_[idx] = kwvals[k];
        } else if (kwdict) {
            if (PyDict_SetItem(kwdict, key, kwvals[k]) < 0) return false;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname(f_), key);
            return false;
        }
    }
    return true;
}

bool Binding::var_keywords() {
    if (f_->var_kw < 0) return true;
    if (!extra_kw_) {
        PyObject *d = PyDict_New();
        if (!d) return false;
        extra_kw_ = py::reinterpret_steal<py::object>(d);
    }
    vals_[f_->var_kw] = extra_kw_.ptr();
    return true;
}

// Defaults for the optional parameters that nothing filled.
void Binding::defaults() {
    for (Py_ssize_t i = nreq_; i < npos_; ++i) {
        if (!vals_[i]) vals_[i] = PyTuple_GET_ITEM(defaults_.ptr(), i - nreq_ + (ndef_all_ - ndef_));
    }
}

// Declared types, in parameter order, before the body.
bool Binding::types() const {
    const auto &params = *f_->params;
    for (Py_ssize_t i = 0; i < npos_; ++i) {
        const Param &p = params[static_cast<size_t>(i)];
        if (!type_ok(p.check, vals_[i])) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         p.name.c_str(), expected_name(p.check), Py_TYPE(vals_[i])->tp_name);
            return false;
        }
    }
    return true;
}

// Calls between function objects (a nested name built by name2feature, a nested formula)
// recurse through C++ frames only, which the interpreter does not count: enter its
// recursion guard as its own C functions do, so the limit applies and a deep recursion
// raises RecursionError instead of exhausting the C stack. The interpreter's limit counts
// calls, not bytes: raised far enough, such a recursion would still run off the thread's
// stack before reaching it, so a call that finds too little stack left is refused the same way.
PyObject *run_body(FunctionImpl *f, const Args &a) {
    if (stack_nearly_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // Keep the function (and so its defaults) alive while the body runs.
    Py_INCREF(f);
    PyObject *result = nullptr;
    try {
        py::object r = (*f->body)(a);
        result = r ? r.release().ptr() : (Py_INCREF(Py_None), Py_None);
    } catch (...) {
        set_error_from_current_exception(PyExc_RuntimeError);
    }
    Py_DECREF(f);
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace

PyObject *FunctionImpl::call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return call_impl(reinterpret_cast<FunctionImpl *>(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject *FunctionImpl::call_impl(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Binding b(f, args, nargs, kwnames);
    if (!b.positional() || !b.keywords()) return nullptr;
    b.defaults();
    if (!b.types()) return nullptr;
    Args a;
    a.vals_ = b.values();
    a.n_ = b.size();
    return run_body(f, a);
}

}  // namespace orbx
