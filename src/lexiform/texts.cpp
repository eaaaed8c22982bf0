#include "lexiform/texts.hpp"

#include <cstring>
#include <vector>

#include "kernels/hash_table.hpp"
#include "kernels/value_text.hpp"

namespace lexiform {

namespace {

namespace K = orbx::kernels;

// One operand's values: numbers are formatted in C++, objects go through str().
class Texts {
public:
    // False for column kinds whose str() the C++ formatting does not reproduce.
    bool init(const py::object &col) {
        const ColumnView values = view(col);
        if (!values.formattable()) return false;
        arr_ = values.values;
        kind_ = values.kind;
        // Narrower numbers are written as their widening gives them (str() of the
        // interpreter value that iterating the column yields).
        const char *wide = kind_ == 'f' ? "float64" : kind_ == 'i' ? "int64" : kind_ == 'u' ? "uint64" : nullptr;
        if (wide && values.itemsize != 8) arr_ = as<py::array>(arr_.attr("astype")(orbx::numpy().attr(wide)), "a widened column");
        return true;
    }

    size_t size() const { return static_cast<size_t>(arr_.size()); }

    // Row i's value as a key: the value's bits for numbers (equal bits, equal text); for
    // objects, whose str() is set in *text, the address of a str or None (borrowed: the
    // column or the interpreter keeps it alive) or else the hash of the new text (a new
    // reference, *owned set). Keys only pick the slot: the cache compares the texts.
    // False with a Python error set when str() or the hash failed.
    bool key(size_t i, uint64_t *key, PyObject **text, bool *owned) const {
        const void *d = arr_.data();
        *text = nullptr;
        *owned = false;
        switch (kind_) {
            case 'b':
                *key = static_cast<const uint8_t *>(d)[i];
                return true;
            case 'O': {
                PyObject *v = static_cast<PyObject *const *>(d)[i];
                PyObject *s;
                if (PyUnicode_CheckExact(v) || v == Py_None) {
                    // A text held by the column (the parsers share one object per repeated
                    // value) is keyed by its address; str(None) is always "None".
                    static PyObject *none_text = PyUnicode_InternFromString("None");
                    s = v == Py_None ? none_text : v;
                    *text = s;
                    *key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
                    return true;
                }
                s = PyObject_Str(v);
                if (!s) return false;
                *owned = true;
                *text = s;
                Py_hash_t h = PyObject_Hash(s);
                if (h == -1) return false;
                *key = static_cast<uint64_t>(h);
                return true;
            }
            default:  // 8-byte numbers
                std::memcpy(key, static_cast<const char *>(d) + 8 * i, 8);
                return true;
        }
    }

    // The ascii text of a number of row i, written to buf; returns its length.
    size_t format(size_t i, char *buf) const {
        const void *d = arr_.data();
        switch (kind_) {
            case 'f':
                return K::float_text(static_cast<const double *>(d)[i], buf);
            case 'i':
                return K::int_text(static_cast<const int64_t *>(d)[i], buf);
            case 'u':
                return K::uint_text(static_cast<const uint64_t *>(d)[i], buf);
            default:
                if (static_cast<const uint8_t *>(d)[i]) {
                    std::memcpy(buf, "True", 4);
                    return 4;
                }
                std::memcpy(buf, "False", 5);
                return 5;
        }
    }

private:
    py::array arr_;
    char kind_ = 0;
};

// left + "_" + right as one str; a piece is ascii chars (obj null) or a str object.
PyObject *join_texts(const char *lbuf, size_t llen, PyObject *lobj, const char *rbuf, size_t rlen,
                     PyObject *robj) {
    if (lobj) llen = static_cast<size_t>(PyUnicode_GET_LENGTH(lobj));
    if (robj) rlen = static_cast<size_t>(PyUnicode_GET_LENGTH(robj));
    // The widest operand decides the storage, as str concatenation does.
    Py_UCS4 maxchar = 127;
    if (lobj && PyUnicode_MAX_CHAR_VALUE(lobj) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(lobj);
    if (robj && PyUnicode_MAX_CHAR_VALUE(robj) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(robj);
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(llen + 1 + rlen), maxchar);
    if (!s) return nullptr;
    const int kind = PyUnicode_KIND(s);
    void *d = PyUnicode_DATA(s);
    Py_ssize_t pos = 0;
    auto put = [&](const char *buf, size_t len, PyObject *obj) {
        if (obj && kind == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<char *>(d) + pos, PyUnicode_1BYTE_DATA(obj), len);
        } else if (obj) {
            PyUnicode_CopyCharacters(s, pos, obj, 0, static_cast<Py_ssize_t>(len));
        } else if (kind == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<char *>(d) + pos, buf, len);
        } else {
            for (size_t i = 0; i < len; ++i)
                PyUnicode_WRITE(kind, d, pos + static_cast<Py_ssize_t>(i), static_cast<Py_UCS4>(buf[i]));
        }
        pos += static_cast<Py_ssize_t>(len);
    };
    put(lbuf, llen, lobj);
    PyUnicode_WRITE(kind, d, pos, '_');
    ++pos;
    put(rbuf, rlen, robj);
    return s;
}

bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (!a || !b) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// Rows with the same pair of values share one result str: categorical operands repeat a
// few combinations, and one object per distinct pair spares the formatting and most of
// the allocations. Operands whose pairs are nearly all distinct switch the sharing off.
class PairCache {
public:
    ~PairCache() { clear(); }

    bool on() const { return on_; }

    // A new reference to the cached result for the pair, or nullptr; *slot receives the slot
    // where insert() puts the pair's result.
    PyObject *find(uint64_t k1, PyObject *t1, uint64_t k2, PyObject *t2, int64_t *slot) const {
        *slot = table_.probe(mix(k1, k2), [&](const Slot &e) {
            return e.k1 == k1 && e.k2 == k2 && same_text(e.t1, t1) && same_text(e.t2, t2);
        });
        PyObject *s = table_.at(*slot).s;
        Py_XINCREF(s);
        return s;
    }

    // Stores s (borrowed; the cache takes its own references) in the slot find() gave.
    void insert(int64_t slot, uint64_t k1, PyObject *t1, uint64_t k2, PyObject *t2, PyObject *s) {
        Py_XINCREF(t1);
        Py_XINCREF(t2);
        Py_INCREF(s);
        table_.put(slot, Slot{k1, k2, t1, t2, s});
    }

    // Called after each row: stops sharing when distinct pairs are the rule.
    void row_done(int64_t rows) {
        const int64_t used = table_.size();
        if (on_ && ((rows == kProbe && used * 2 > rows) || used > kMaxEntries)) {
            clear();
            on_ = false;
        }
    }

private:
    struct Slot {
        uint64_t k1 = 0, k2 = 0;
        PyObject *t1 = nullptr, *t2 = nullptr;
        PyObject *s = nullptr;
        bool empty() const { return s == nullptr; }
    };
    static uint64_t mix(uint64_t a, uint64_t b) { return K::mix64(a * 0x9E3779B97F4A7C15ULL ^ b); }
    struct SlotHash {
        uint64_t operator()(const Slot &e) const { return mix(e.k1, e.k2); }
    };
    static constexpr int64_t kProbe = 4096;
    static constexpr int64_t kMaxEntries = int64_t(1) << 16;

    void clear() {
        table_.for_each([](Slot &e) {
            Py_CLEAR(e.t1);
            Py_CLEAR(e.t2);
            Py_CLEAR(e.s);
        });
        table_.clear();
    }

    K::OpenTable<Slot, SlotHash> table_;
    bool on_ = true;
};

}  // namespace

py::object joined_texts(const py::object &c1, const py::object &c2) {
    Texts left, right;
    if (!left.init(c1) || !right.init(c2)) return py::object();
    const size_t n = left.size();
    // An empty operand keeps its own dtype through `agg`, which the concatenation refuses
    // for numbers: the pandas path reproduces that.
    if (n == 0 || right.size() != n) return py::object();
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    PyObject **o = static_cast<PyObject **>(out.mutable_data());
    char lbuf[K::kMaxText], rbuf[K::kMaxText];
    PairCache cache;
    for (size_t i = 0; i < n; ++i) {
        uint64_t k1 = 0, k2 = 0;
        PyObject *t1 = nullptr, *t2 = nullptr;
        bool own1 = false, own2 = false;
        auto release = [&] {
            if (own1) Py_DECREF(t1);
            if (own2) Py_DECREF(t2);
        };
        if (!left.key(i, &k1, &t1, &own1) || !right.key(i, &k2, &t2, &own2)) {
            release();
            PyErr_Clear();
            return py::object();
        }
        int64_t slot = 0;
        PyObject *s = cache.on() ? cache.find(k1, t1, k2, t2, &slot) : nullptr;
        if (!s) {
            const size_t llen = t1 ? 0 : left.format(i, lbuf);
            const size_t rlen = t2 ? 0 : right.format(i, rbuf);
            s = join_texts(lbuf, llen, t1, rbuf, rlen, t2);
            if (s && cache.on()) cache.insert(slot, k1, t1, k2, t2, s);
        }
        release();
        if (!s) orbx::rethrow();
        o[i] = s;
        cache.row_done(static_cast<int64_t>(i) + 1);
    }
    return std::move(out);
}

}  // namespace lexiform
