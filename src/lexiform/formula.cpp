// Formula rendering: generated feature names as LaTeX-like formulas, and a table of them.
//
// Everything works on Python objects: the parts come from whatever `split_features` the
// module holds at call time, pieces are joined with the interpreter's `+` (so a nested
// operand that renders to None fails with the usual concatenation TypeError) and the
// statistic of an aggregate name goes through `str.capitalize`.
#include "lexiform/lexiform.hpp"

#include <vector>

namespace lexiform {

namespace {

using orbx::Args;
using orbx::Param;

// One piece of a row's template.
struct Piece {
    enum Kind { Lit, Operand, Paren, Capital } kind;
    const char *text;  // Lit
    int part;          // Operand, Paren: index into the parts
};

constexpr Piece L(const char *t) { return {Piece::Lit, t, 0}; }
constexpr Piece O(int i) { return {Piece::Operand, nullptr, i}; }
constexpr Piece P(int i) { return {Piece::Paren, nullptr, i}; }
constexpr Piece S{Piece::Capital, nullptr, 1};

// Where a row's token comes from: a fixed text, or a member of a token class read from
// the module each time the row is tested.
enum class Source { Text, FeatureType, TimeFeatureType };

struct Row {
    Source source;
    const char *token;  // the text, or the member name
    std::vector<Piece> pieces;
};

// The chain, in the order the rows are tested; the first match builds the formula.
const std::vector<Row> &chain() {
    static const std::vector<Row> rows = {
        {Source::Text, "aggregate", {L("Agg"), S, L("("), P(2), L(","), O(3), L(")")}},
        {Source::Text, "add", {P(1), L("+"), P(2)}},
        {Source::Text, "subtract", {P(1), L("-"), P(2)}},
        {Source::Text, "multiply", {P(1), L("\\times "), P(2)}},
        {Source::Text, "crosscount", {L("CrossCount"), L("("), O(1), L(","), P(2), L(")")}},
        {Source::Text, "nunique", {L("Nunique"), L("("), O(1), L(","), P(2), L(")")}},
        {Source::Text, "histstat", {L("Histstat"), L("("), O(1), L(","), P(2), L(")")}},
        {Source::Text, "sine", {L("sin"), L("("), O(1), L(")")}},
        {Source::Text, "cosine", {L("cos"), L("("), O(1), L(")")}},
        {Source::Text, "square_root", {L("\\sqrt{"), P(1), L("}")}},
        {Source::Text, "percentile", {L("Percentile"), L("("), O(1), L(")")}},
        {Source::Text, "entropy", {L("Entropy"), L("("), O(1), L(")")}},
        {Source::Text, "count", {L("Count"), L("("), O(1), L(")")}},
        {Source::FeatureType, "DIVIDE", {P(1), L("\\div "), P(2)}},
        {Source::FeatureType, "COMBINE", {L("Combine"), L("("), P(1), P(2), L(")")}},
        {Source::FeatureType, "MINIMIZE", {L("Min"), L("("), P(1), P(2), L(")")}},
        {Source::FeatureType, "MAXIMIZE", {L("Max"), L("("), P(1), P(2), L(")")}},
        {Source::FeatureType, "QUADRATIC", {P(1), L("^2")}},
        {Source::FeatureType, "LOG", {L("Log("), O(1), L(")")}},
        {Source::FeatureType, "SIGMOID", {L("Sigmoid("), O(1), L(")")}},
        {Source::FeatureType, "ROUND", {L("Round("), O(1), L(")")}},
        {Source::FeatureType, "RESIDUAL", {L("Residual("), O(1), L(")")}},
        {Source::TimeFeatureType, "DELAY", {L("Delay"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "EQUAL", {L("Equal"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TCORRELATION", {L("Correlation"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TCOVARIANCE", {L("Covariance"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TSUM", {L("ts_sum"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "DELTA", {L("Delta"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "DECAY_LINEAR", {L("Decay"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_MIN", {L("ts_min"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_MAX", {L("ts_max"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_ARGMAX", {L("ts_argmax"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_ARGMIN", {L("ts_argmin"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_RANK", {L("ts_rank"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_MEAN", {L("ts_mean"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "TS_O", {L("ts_o"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "STDDEV", {L("Stddev"), L("("), P(1), L(","), P(2), L(")")}},
        {Source::TimeFeatureType, "SMALLER", {P(1), L("<"), P(2)}},
        {Source::TimeFeatureType, "BIGGER", {P(1), L(">"), P(2)}},
        {Source::TimeFeatureType, "SOFTMAX", {L("Softmax"), L("("), P(1), L(")")}},
        {Source::TimeFeatureType, "OROP", {P(1), L("\\vee "), P(2)}},
    };
    return rows;
}

using orbx::add;
using orbx::checked;

using orbx::item;

bool is_nested(const py::object &operand) {
    return orbx::truthy(global("is_combination_feature")(operand));
}

// One backslash in front of every underscore, walking the text as it grows.
py::object escape_underscores(py::object text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        py::str us("_");
        if (PySequence_Contains(text.ptr(), us.ptr()) != 1) return text;
        return checked(PyUnicode_Replace(text.ptr(), us.ptr(), py::str("\\_").ptr(), -1));
    }
    // Anything else is walked with its own length, indexing, slicing and `+`.
    py::str us("_"), bs("\\");
    Py_ssize_t j = 0;
    for (;;) {
        if (j >= length(text)) return text;
        int eq = PyObject_RichCompareBool(item(text, j).ptr(), us.ptr(), Py_EQ);
        if (eq < 0) orbx::rethrow();
        if (eq) {
            py::object head = checked(PySequence_GetSlice(text.ptr(), 0, j));
            py::object tail = checked(PySequence_GetSlice(text.ptr(), j, PY_SSIZE_T_MAX));
            text = add(add(head, bs), tail);
            j += 2;
        } else {
            j += 1;
        }
    }
}

py::object render_nested(const py::object &operand) {
    return checked(orbx::call_one_arg(global("name2formula").ptr(), operand.ptr()));
}

py::object piece_value(const Piece &p, const py::object &parts) {
    switch (p.kind) {
        case Piece::Lit:
            return py::str(p.text);
        case Piece::Capital:
            return item(parts, p.part).attr("capitalize")();
        case Piece::Operand:
        case Piece::Paren: {
            py::object operand = item(parts, p.part);
            if (!is_nested(operand)) return operand;
            py::object r = render_nested(operand);
            if (p.kind == Piece::Operand) return r;
            return add(add(py::str("("), r), py::str(")"));
        }
    }
    return py::none();
}

bool row_matches(const Row &row, const py::object &token) {
    py::object want;
    switch (row.source) {
        case Source::Text:
            want = py::str(row.token);
            break;
        case Source::FeatureType:
            want = global("FeatureType").attr(row.token);
            break;
        case Source::TimeFeatureType:
            want = global("TimeFeatureType").attr(row.token);
            break;
    }
    int eq = PyObject_RichCompareBool(token.ptr(), want.ptr(), Py_EQ);
    if (eq < 0) orbx::rethrow();
    return eq == 1;
}

py::object name2formula(const Args &a) {
    py::object parts = global("split_features")(a[0]);
    const Py_ssize_t n = length(parts);
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object operand = item(parts, i);
        if (is_nested(operand)) continue;
        py::object escaped = escape_underscores(operand);
        if (escaped.ptr() != operand.ptr() && PySequence_SetItem(parts.ptr(), i, escaped.ptr()) < 0)
            orbx::rethrow();
    }
    py::object token = item(parts, 0);
    for (const Row &row : chain()) {
        if (!row_matches(row, token)) continue;
        py::object formula;
        for (const Piece &p : row.pieces) {
            py::object v = piece_value(p, parts);
            formula = formula ? add(formula, v) : v;
        }
        return formula;
    }
    return py::none();
}

py::object feature2table(const Args &a) {
    py::handle names = a[0];
    py::list res;
    // Indexed walk: the list is read afresh each step, as a for loop over it would be.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i));
        py::object new_name = global("name2formula")(name);
        res.append(list_of(py::int_(i + 1), new_name));
    }
    return orbx::pd().attr("DataFrame")(res, py::arg("columns") = list_of("id", "latex"));
}

}  // namespace

void register_formula(orbx::Binder &b) {
    b.def("name2formula", {Param("input_str")}, name2formula);
    b.def("feature2table", {Param("names").list()}, feature2table);
}

}  // namespace lexiform
