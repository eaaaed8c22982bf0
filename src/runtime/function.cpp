// The function object: its layout and type (attributes, signature, method binding, garbage
// collection), make_function, and its call: the arguments bound to the parameters with the
// interpreter's own count, keyword and type errors, in its order, before the body runs
// under the recursion guard.
#include "runtime/function.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compat.hpp"
#include "runtime/pyops.hpp"
#include "runtime/stack.hpp"

namespace orbx {

// The memory comes from PyObject_GC_New, which runs no C++ constructor. That is why the C++
// members are held by pointer: make_function sets each field by hand and func_dealloc deletes
// them.
struct FunctionImpl {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakreflist;
    PyObject *name;
    std::string *fixed_name;  // the name at creation: argument errors keep it, whatever __name__ becomes
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    // Belongs to the last Normal parameters, like a Python function's. It can be replaced at run
    // time, so its length need not match the declared defaults.
    PyObject *defaults;     // tuple or None
    PyObject *annotations;  // dict
    std::vector<Param> *params;
    // Owned references, released in func_dealloc. Being interned, they usually match a caller's
    // keyword by pointer alone.
    std::vector<PyObject *> *param_names;  // interned str, one per parameter
    Body *body;
    // Normal parameters fill the indexes from 0 to n_positional - 1, since make_function refuses
    // one that follows *args or **kw.
    Py_ssize_t n_positional;  // Normal parameters
    Py_ssize_t var_args;      // index of *args or -1
    Py_ssize_t var_kw;        // index of **kw or -1
    std::string *return_annotation;

    // The vectorcall entry: binds the arguments, then runs the body.
    static PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);
    static PyObject *call_impl(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);
};

// ---------------------------------------------------------------------------
// The call

namespace {

// The length of a __defaults__ value (None or a tuple).
Py_ssize_t n_defaults(PyObject *defaults) {
    // Null counts as no defaults because func_clear leaves the field null. The unchecked size
    // macro relies on set_defaults letting in nothing but None or a tuple.
    return !defaults || defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
}

const char *fname(FunctionImpl *f) { return f->fixed_name->c_str(); }

// For f(a, b=1) the bounds are 1 and 2: no arguments gives "takes at least 1 positional argument
// (0 given)", three give "takes at most 2 positional arguments (3 given)".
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
    // Only the wording changes here: without defaults num_min equals num_max, so expected is the
    // same number on either branch.
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname(f), more_or_less, expected, expected == 1 ? "" : "s", found);
}

// The exact checks refuse subclasses, so True does not pass for OptInt although bool derives from
// int.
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

// Names the type for the error text, leaving out that None is accepted too. Check::Any cannot
// fail, so it needs no name.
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
    // Members are initialised in declaration order, and the counts depend on it: defaults_ gives
    // ndef_all_, which gives ndef_, then nreq_, then exact_. With three Normal parameters and two
    // defaults, ndef_ is 2 and nreq_ is 1. If __defaults__ was replaced by a tuple of five, ndef_
    // is capped at 3 and nreq_ is 0.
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
        // A null slot means "not filled yet", which is what defaults() looks for.
        for (Py_ssize_t i = 0; i < nparams_; ++i) vals_[i] = nullptr;
    }
    // A copy's vals_ would still point into the inline buffer of the object it was copied from.
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;

    // These four run in this order: keywords() needs take_ from positional(), defaults() needs to
    // know what both left empty, and types() reads every Normal slot without a null test.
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
    // Used only above kInline parameters, so an ordinary call allocates nothing for its slots.
    std::vector<PyObject *> heap_vals_;
    PyObject **vals_ = inline_vals_;
    py::object extra_args_, extra_kw_;
};

// Too many positional arguments; the ones given by position; the *args tuple.
bool Binding::positional() {
    // With *args there is no upper limit. Without it, a surplus is reported before any keyword is
    // looked at.
    if (nargs_ > npos_ && f_->var_args < 0) return count_error(nargs_);
    take_ = std::min(nargs_, npos_);
    for (Py_ssize_t i = 0; i < take_; ++i) vals_[i] = args_[i];
    if (f_->var_args >= 0) {
        // With two Normal parameters and five positional arguments, take_ is 2 and n_extra is 3,
        // so items 2 to 4 go into the tuple. Without a surplus the tuple is empty, never null.
        Py_ssize_t n_extra = nargs_ > npos_ ? nargs_ - npos_ : 0;
        PyObject *t = PyTuple_New(n_extra);
        if (!t) return false;
        for (Py_ssize_t i = 0; i < n_extra; ++i) {
            // PyTuple_SET_ITEM steals a reference while args_ only lends its objects, so the tuple
            // needs one of its own.
            Py_INCREF(args_[npos_ + i]);
            PyTuple_SET_ITEM(t, i, args_[npos_ + i]);
        }
        extra_args_ = py::reinterpret_steal<py::object>(t);
        // The slot borrows; extra_args_ keeps the tuple alive until the Binding is destroyed,
        // which is after the body has returned.
        vals_[f_->var_args] = t;
    }
    return true;
}

// Required parameters missing, the keywords' own errors, then the **kw dict.
bool Binding::keywords() {
    if (nkw_ == 0) {
        // Without keywords nothing else can fill a required parameter, so the positional count
        // alone decides.
        if (nargs_ < nreq_) return count_error(nargs_);
    } else {
        if (!keywords_are_text()) return false;
        std::vector<char> used(static_cast<size_t>(nkw_), 0);
        Py_ssize_t remaining = nkw_;
        if (!required_by_keyword(used, remaining)) return false;
        // When the required parameters used up every keyword, there is nothing left to sort and
        // the second scan is skipped.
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

// Returns the position in kwnames_, or -1. The first pass compares pointers only, which is cheap
// and enough for interned names; the second compares text, for keywords built at run time.
// keywords_are_text has to run earlier, since PyUnicode_Compare expects strings.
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
        // The count reported is the index of the first gap, not the number of arguments passed.
        // With a, b and c all required, f(1, c=3) stops at b and says "takes exactly 3 positional
        // arguments (1 given)", while f(1, b=2) stops at c and says 2 given.
        if (k < 0) return count_error(i);
        // A vectorcall puts the keyword values right after the positional ones, in the order of
        // kwnames_.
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
        // Ownership moves to the member at once, so the error returns below release the dict.
        extra_kw_ = py::reinterpret_steal<py::object>(kwdict);
    }
    for (Py_ssize_t k = 0; k < nkw_; ++k) {
        if (used[static_cast<size_t>(k)]) continue;
        PyObject *key = PyTuple_GET_ITEM(kwnames_, k);
        Py_ssize_t idx = -1;
        // The search stops at npos_, so a keyword spelled like the *args or **kw parameter itself
        // is treated as an extra one, not as that parameter.
        for (Py_ssize_t i = 0; i < npos_; ++i) {
            PyObject *pn = (*f_->param_names)[i];
            if (pn == key || PyUnicode_Compare(pn, key) == 0) {
                idx = i;
                break;
            }
        }
        // The parameter already has a positional value: f(a, b) called as f(1, 2, a=3) finds idx 0
        // below take_ 2. A missing required parameter is reported first, so f(1, a=3) gets the
        // count error for b instead.
        if (idx >= 0 && idx < take_) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname(f_), key);
            return false;
        }
        if (idx >= 0) {
            // Required parameters taken from keywords are marked in used, so this slot belongs to
            // an optional one.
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

// Gives the **kw parameter its dict in every case. If no keyword was left over, others_by_keyword
// has not run and an empty dict is made here, new for each call so that the body may change it.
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
    // The tuple is aligned to the right. Three parameters and two defaults give nreq_ 1, so
    // parameter 1 takes item 0 and parameter 2 takes item 1. With five defaults for three
    // parameters the offset is 2, and parameter 0 takes item 2. If defaults_ is None, nreq_ equals
    // npos_ and the loop does not run, so None is never read as a tuple.
    for (Py_ssize_t i = nreq_; i < npos_; ++i) {
        if (!vals_[i]) vals_[i] = PyTuple_GET_ITEM(defaults_.ptr(), i - nreq_ + (ndef_all_ - ndef_));
    }
}

// Declared types, in parameter order, before the body.
bool Binding::types() const {
    const auto &params = *f_->params;
    // Defaults are tested like passed values, so an unsuitable object put into __defaults__ raises
    // when a call uses it. The *args and **kw slots lie past npos_ and are not tested.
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
    // This comes before the recursion guard is entered, so returning here needs no matching leave.
    if (stack_nearly_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    // A failed enter has already set the error and must not be paired with Py_LeaveRecursiveCall.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // Keep the function (and so its defaults) alive while the body runs.
    Py_INCREF(f);
    PyObject *result = nullptr;
    try {
        py::object r = (*f->body)(a);
        // A body may return an empty object to mean None. Otherwise its reference passes to the
        // caller.
        result = r ? r.release().ptr() : (Py_INCREF(Py_None), Py_None);
    } catch (...) {
        // No C++ exception may unwind into the interpreter's C frames, so all of them stop here
        // and result stays null, the C API's sign of failure.
        set_error_from_current_exception(PyExc_RuntimeError);
    }
    Py_DECREF(f);
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace

PyObject *FunctionImpl::call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // nargsf can carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit; PyVectorcall_NARGS
    // strips it to leave the count.
    return call_impl(reinterpret_cast<FunctionImpl *>(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject *FunctionImpl::call_impl(FunctionImpl *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Lives until after run_body returns, because the Args handed to the body only point at its
    // slots.
    Binding b(f, args, nargs, kwnames);
    if (!b.positional() || !b.keywords()) return nullptr;
    b.defaults();
    if (!b.types()) return nullptr;
    Args a;
    a.vals_ = b.values();
    a.n_ = b.size();
    return run_body(f, a);
}

// ---------------------------------------------------------------------------
// The type

namespace {

// Starts zeroed apart from the header; function_type() fills it on first use and takes a null
// tp_name to mean that this has not happened.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Serves callers that hold a tuple and a dict: PyVectorcall_Call unpacks them and ends up in
// FunctionImpl::call, so both routes share one parser.
PyObject *func_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

// Looked up on a class there is no instance and the function itself comes back; looked up on an
// instance it becomes a bound method that passes the instance first.
PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Reports the references that could close a cycle. Each declared default is held twice, by the
// defaults tuple and by its Param, and both must be visited, or the collector sees an unexplained
// reference and keeps the cycle alive. The name fields hold only strings, which cannot take part
// in one.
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

// Breaks cycles for the collector and is also the first stage of func_dealloc. Py_CLEAR nulls the
// field before dropping the reference, since that drop can run Python code that looks at this
// object. Later readers therefore have to accept null.
int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->doc);
    // params is still null when make_function fails early and its holder releases the object.
    if (f->params)
        for (auto &p : *f->params) p.default_value = py::object();
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    // Has to come first, so that a collection started by the releases below does not traverse a
    // half-dismantled object. It does nothing for one that was never tracked.
    PyObject_GC_UnTrack(self);
    // Weak reference callbacks may run here, so it happens while the fields are still intact.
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
    // Follows later changes to __qualname__; the setter admits only str, which %U requires.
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

// A null value means the attribute is being deleted, which is refused like a value that is not a
// str. The field therefore remains a string for %U and for pickling.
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

// Deleting the attribute stores None.
template <PyObject *FunctionImpl::*Member>
int set_any_member(PyObject *self, PyObject *value, void *) {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionImpl *>(self)->*Member, value);
    return 0;
}

// Keeps the rule that the unchecked tuple macros in n_defaults and Binding::defaults rest on. A
// new value counts from the next call; one already running holds its own reference to the old
// tuple.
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

// Deleting the attribute or setting None installs a new empty dict, so reading it back gives a
// dict.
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

// Constant, because make_function rejects keyword-only parameters.
PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

// Builds the Signature anew at each access, so it shows the current __defaults__ and
// __annotations__, while names and kinds come from the parameters given at creation.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object Signature = inspect.attr("Signature");
        py::object empty = Parameter.attr("empty");
        py::list plist;
        const Py_ssize_t npos = f->n_positional;
        // An owned reference, since the Python calls below could run code that replaces
        // __defaults__.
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
            // Same right alignment as Binding::defaults: with npos 3 and ndef 2, parameters 1 and
            // 2 take items 0 and 1, and parameter 0 stays without a default.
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
        // Makes the caught Python error the current one again, as a null return requires.
        e.restore();
        return nullptr;
    }
}

PyObject *func_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like any module-level function.
    auto *f = reinterpret_cast<FunctionImpl *>(self);
    // When __reduce__ returns a string, pickle stores it as a global name, so loading looks the
    // function up by its qualname instead of rebuilding it.
    Py_INCREF(f->qualname);
    return f->qualname;
}

// An entry whose setter is null is read-only from Python: __kwdefaults__ and __signature__.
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
        // The method descriptor flag lets the interpreter call obj.f(x) without creating a bound
        // method. It holds only as long as func_descr_get does nothing but put the instance in
        // front. Without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
        FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | ORBX_TPFLAGS_HAVE_VECTORCALL |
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
        if (PyType_Ready(&FunctionType) < 0) rethrow();
    }
    return &FunctionType;
}

}  // namespace

py::object make_function(FuncSpec spec, Body body) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FunctionImpl, tp);
    if (!f) rethrow();
    // PyObject_GC_New sets up the object header only. Each pointer that func_dealloc looks at must
    // be null before holder takes over.
    f->vectorcall = FunctionImpl::call;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->name = f->qualname = f->module = f->doc = f->defaults = f->annotations = nullptr;
    f->fixed_name = nullptr;
    f->params = nullptr;
    f->param_names = nullptr;
    f->body = nullptr;
    f->return_annotation = nullptr;
    // From here on holder owns the object: an exception further down runs func_dealloc on whatever
    // has been filled in so far.
    auto holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    f->name = py::str(spec.name).release().ptr();
    f->fixed_name = new std::string(spec.name);
    f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
    f->module = py::str(spec.module).release().ptr();
    f->doc = spec.has_doc ? py::str(spec.doc).release().ptr() : (Py_INCREF(Py_None), Py_None);
    // Empties spec.params, so the loop below reads the parameters from f.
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
        if (!pn) rethrow();
        // Stored immediately, so that func_dealloc releases the name if a later step throws.
        f->param_names->push_back(pn);
        if (p.kind == Kind::Normal) {
            if (f->var_args >= 0 || f->var_kw >= 0)
                throw std::logic_error("keyword-only parameters are not supported");
            ++f->n_positional;
            // Tests for an empty handle, not for truth: a default of None or 0 is still a default.
            if (p.default_value) {
                defaults.append(p.default_value);
                seen_default = true;
            } else if (seen_default) {
                // Right alignment only works without gaps. For (a=1, b) the single default would
                // land on b.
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
    // Tracking waits until every field is set, so a collection triggered by the allocations above
    // never traverses a partly built function.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return holder;
}

}  // namespace orbx
