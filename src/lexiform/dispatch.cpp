// The dispatchers: replay generated feature names (name2feature) and time feature names
// (name2timefeature) onto a table by calling the operator each token names.
//
// Everything is looked up in the module namespace when it is used (operators, the parser,
// the token classes, name2feature itself for nested operands), so rebinding a module
// attribute is honoured by the next call.
#include "lexiform/lexiform.hpp"

#include <initializer_list>

namespace lexiform {

namespace {

const char *const kName2FeatureDoc = "主入口, 根据特征名称, 对特征进行处理";

// The operator a token value names: the module-level function of that name.
py::object resolve(py::handle op_name) {
    PyObject *dict = PyModule_GetDict(module().ptr());
    PyObject *v = PyDict_GetItemWithError(dict, op_name.ptr());
    if (!v) {
        if (PyErr_Occurred()) orbx::rethrow();
        orbx::raise(PyExc_NameError, "name '%S' is not defined", op_name.ptr());
    }
    return py::reinterpret_borrow<py::object>(v);
}

using orbx::item;

bool truth(py::handle v) { return orbx::truthy(v); }

struct Member {
    const char *cls;  // "FeatureType" or "TimeFeatureType"
    const char *name;
};

// Whether `op_name` equals one of the members' current values (like `in` over a list).
bool in_group(py::handle op_name, std::initializer_list<Member> members) {
    py::object feature_type = global("FeatureType");
    py::object time_feature_type = global("TimeFeatureType");
    py::list values;
    for (const Member &m : members)
        values.append((m.cls[0] == 'F' ? feature_type : time_feature_type).attr(m.name));
    return orbx::contains(values, op_name);
}

constexpr const char *F = "FeatureType";
constexpr const char *T = "TimeFeatureType";

const std::initializer_list<Member> kOneOperand = {
    {F, "ENTROPY"}, {F, "SINE"},     {F, "COSINE"},   {F, "SQUARE_ROOT"}, {F, "PERCENTILE"}, {F, "ROUND"},
    {F, "LOG"},     {F, "SIGMOID"},  {F, "RESIDUAL"}, {F, "QUADRATIC"},   {T, "SOFTMAX"}};
const std::initializer_list<Member> kTwoOperands = {
    {F, "ADD"},       {F, "SUBTRACT"},  {F, "HISTSTAT"},     {F, "MULTIPLY"}, {F, "DIVIDE"},
    {F, "COMBINE"},   {F, "MAXIMIZE"},  {F, "MINIMIZE"},     {T, "DELAY"},    {T, "DELTA"},
    {T, "TS_RANK"},   {T, "TS_ARGMAX"}, {T, "TS_ARGMIN"},    {T, "TS_MAX"},   {T, "TS_MIN"},
    {T, "STDDEV"},    {T, "DECAY_LINEAR"}, {T, "TSUM"},      {T, "PRODUCT"},  {T, "CROSSRANK"},
    {T, "BIGGER"},    {T, "SMALLER"},   {T, "EQUAL"},        {T, "OROP"},     {T, "TS_O"},
    {T, "TS_MEAN"}};
const std::initializer_list<Member> kThreeOperands = {{T, "TCOVARIANCE"}, {T, "TCORRELATION"}};
const std::initializer_list<Member> kAggregate = {{F, "AGGREGATE"}};
const std::initializer_list<Member> kPairCount = {{F, "CROSSCOUNT"}};
const std::initializer_list<Member> kDistinctCount = {{F, "NUNIQUE"}};
const std::initializer_list<Member> kCount = {{F, "COUNT"}};

// Builds one name onto `df`; `temp` is its parsed form. Arguments are taken from the name
// before the operator is resolved, so a name short of operands raises IndexError without
// touching the operator.
py::object apply(py::object df, py::handle key, py::handle temp, py::handle store) {
    py::object op_name = item(temp, 0);
    if (in_group(op_name, kOneOperand)) {
        py::object t1 = item(temp, 1);
        return resolve(op_name)(df, t1);
    }
    if (in_group(op_name, kTwoOperands)) {
        if (length(temp) == 2) {
            // A single operand where the group needs two: name the token, then fail like the
            // other groups do on a short name instead of calling the operator with a guess.
            orbx::print(op_name);
        }
        py::object t1 = item(temp, 1), t2 = item(temp, 2);
        return resolve(op_name)(df, t1, t2);
    }
    if (in_group(op_name, kThreeOperands)) {
        py::object t1 = item(temp, 1), t2 = item(temp, 2), t3 = item(temp, 3);
        return resolve(op_name)(df, t1, t2, t3);
    }
    if (in_group(op_name, kAggregate)) {
        py::object t2 = item(temp, 2), t3 = item(temp, 3);
        return resolve(op_name)(df, t2, t3, list_of(item(temp, 1)), store);
    }
    if (in_group(op_name, kPairCount)) {
        py::object t1 = item(temp, 1), t2 = item(temp, 2);
        return resolve(op_name)(df, list_of(t1, t2), store);
    }
    if (in_group(op_name, kDistinctCount)) {
        py::object t1 = item(temp, 1), t2 = item(temp, 2);
        return resolve(op_name)(df, t1, t2, store);
    }
    if (in_group(op_name, kCount)) {
        py::object t1 = item(temp, 1);
        return resolve(op_name)(df, t1, store);
    }
    py::str text(key);
    orbx::raise(PyExc_RuntimeError, "Do not support this OP: %U", text.ptr());
}

py::object name2feature(const orbx::Args &a) {
    py::object df = a.get(0);
    py::handle feature_space = a[1], store = a[2];
    orbx::check_assert(PyList_Check(feature_space.ptr()));
    for (py::handle key : feature_space) {
        py::object temp = global("split_features")(key);
        Py_ssize_t n = length(temp);
        // Operands that are generated names themselves and not yet columns are built first,
        // and dropped again once this name is built.
        py::list add_list;
        for (Py_ssize_t k = 1; k < n; ++k) {
            py::object operand = item(temp, k);
            if (!truth(global("is_combination_feature")(operand))) continue;
            if (orbx::contains(df.attr("columns"), operand)) continue;
            df = global("name2feature")(df, list_of(operand), store);
            add_list.append(operand);
        }
        df = apply(df, key, temp, store);
        // Dropping nothing would still copy the whole table inside pandas; only look the
        // method up then, so a non-table result fails the same way.
        py::object drop = df.attr("drop");
        if (!add_list.empty()) drop(py::arg("columns") = add_list, py::arg("inplace") = true);
    }
    return df;
}

py::object name2timefeature(const orbx::Args &a) {
    py::object df = a.get(0);
    py::handle names = a[1];
    orbx::check_assert(PyList_Check(names.ptr()));
    static const char *const kDateTokens[] = {"DAY_OF_YEAR", "DAY_OF_WEEK", "MONTH", "YEAR"};
    for (py::handle key : names) {
        py::object sep = global("Const").attr("time_feature_separator");
        py::object temp = key.attr("split")(sep);
        py::object op_name = item(temp, 0);
        bool known = false;
        for (const char *member : kDateTokens) {
            int eq = PyObject_RichCompareBool(op_name.ptr(),
                                              py::object(global("TimeFeatureType").attr(member)).ptr(), Py_EQ);
            if (eq < 0) orbx::rethrow();
            if ((known = eq != 0)) break;
        }
        if (!known) {
            py::str text(key);
            orbx::raise(PyExc_RuntimeError, "Do not support this timefeature OP:%U", text.ptr());
        }
        py::object column = item(temp, 1);
        df = resolve(op_name)(df, column);
    }
    return df;
}

}  // namespace

void register_dispatch(orbx::Binder &b) {
    // One store made at load and shared by every call that omits it: statistics the group
    // encoders record in one such call are used by the next.
    py::dict default_store;
    b.def("name2feature",
          {"df", "feature_space", orbx::Param("lec_record_dt").def(default_store),
           orbx::Param("cfg").def(py::none())},
          name2feature, kName2FeatureDoc);
    b.def("name2timefeature", {"df", "time_candidate_feature"}, name2timefeature);
}

}  // namespace lexiform
