// The feature module: vocabulary of generated feature names, the parser, the dispatchers
// and every feature operator. The families live in src/lexiform/.
#include "lexiform/lexiform.hpp"

namespace py = pybind11;

namespace lexiform {

namespace {

// A plain constant-only class: no base, no methods, never instantiated.
py::object token_class(orbx::Binder &b, const char *name, const char *doc,
                       std::initializer_list<std::pair<const char *, const char *>> members) {
    // A Python dict keeps insertion order, so the order of the assignments below is the order in
    // which the class sees its names.
    py::dict ns;
    // Namespace order of a class statement: __module__, the doc string, then the members.
    ns["__module__"] = py::str(kQualname);
    // A null doc leaves the key out of the namespace instead of storing an empty text. Const takes
    // this path; the two type classes pass a real doc string.
    if (doc) ns["__doc__"] = py::str(doc);
    // Members become Python strings under their names, in list order. A name given twice would
    // keep its first place and take the last value.
    for (const auto &kv : members) ns[kv.first] = py::str(kv.second);
    return b.make_class(name, ns);
}

}  // namespace
}  // namespace lexiform

// The body runs in a fixed order: imported names, then tokens and constants, then the function
// families, because registration reads module state set further up. A new constant that a function
// default uses therefore belongs above the register calls.
ORBX_MODULE(lexiform, "orbilux.lexiform", nullptr) {
    using namespace lexiform;
    // One binder serves both the token classes and the register calls, so everything is made under
    // the same qualified name.
    orbx::Binder b(m, kQualname);

    // 1. Imports, in order.
    m.attr("pd") = orbx::pandas();
    m.attr("np") = orbx::numpy();
    m.attr("Counter") = orbx::import_from("collections", "Counter");
    m.attr("KFold") = orbx::import_from("sklearn.model_selection", "KFold");
    m.attr("TruncatedSVD") = orbx::import_from("sklearn.decomposition", "TruncatedSVD");
    m.attr("LabelEncoder") = orbx::import_from("sklearn.preprocessing", "LabelEncoder");
    m.attr("stats") = orbx::import_from("scipy", "stats");
    // Only the class is fetched here. No configuration file is read by this import, since
    // TaskConfig reads one in its first construction.
    m.attr("TaskConfig") = orbx::import_from("module.common.quennet", "TaskConfig");

    // 2.-5. Separators, tokens and constants.
    m.attr("Const") = token_class(b, "Const", nullptr,
                                  {{"feature_separator", "|||"},
                                   {"head_character", "###"},
                                   {"tail_character", "$$$"},
                                   {"time_feature_separator", "@@@"}});
    // The count, subtract, multiply and divide values also occur in TimeFeatureType below, so the
    // bare text of such a token does not tell which of the two classes it came from.
    m.attr("FeatureType") = token_class(
        b, "FeatureType", "\n    Feature Type class\n    ",
        {{"COUNT", "count"},         {"CROSSCOUNT", "crosscount"}, {"AGGREGATE", "aggregate"},
         {"NUNIQUE", "nunique"},     {"HISTSTAT", "histstat"},     {"TARGET", "target"},
         {"ADD", "add"},             {"SUBTRACT", "subtract"},     {"ENTROPY", "entropy"},
         {"MULTIPLY", "multiply"},   {"SINE", "sine"},             {"COSINE", "cosine"},
         {"SQUARE_ROOT", "square_root"}, {"PERCENTILE", "percentile"}, {"DIVIDE", "divide"},
         {"QUADRATIC", "quadratic"}, {"COMBINE", "combine"},       {"LOG", "log"},
         {"SIGMOID", "sigmoid"},     {"ROUND", "round"},           {"RESIDUAL", "residual"},
         {"MINIMIZE", "minimize"},   {"MAXIMIZE", "maximize"}});
    // This and the two lists below are ordinary mutable Python lists. Code that holds the same
    // list object sees changes made to it in place, while rebinding the module attribute leaves
    // earlier holders with the old list.
    py::list aggregate_type;
    for (const char *s : {"min", "max", "mean", "median", "var"}) aggregate_type.append(s);
    m.attr("AGGREGATE_TYPE") = aggregate_type;
    // A list with a single float, not a bare number, so a reader has to index or iterate it.
    py::list add_probability;
    add_probability.append(0.5);
    m.attr("ADD_PROBABILITY") = add_probability;
    py::list time_span;
    for (int i : {1, 2, 3}) time_span.append(i);
    m.attr("TIME_SPAN") = time_span;
    m.attr("TimeFeatureType") = token_class(
        b, "TimeFeatureType", "\n    Time Feature Type Class\n    ",
        {{"DAY_OF_YEAR", "day_of_year"}, {"DAY_OF_WEEK", "day_of_week"}, {"MONTH", "month"},
         {"YEAR", "year"},               {"DELAY", "delay"},             {"COUNT", "count"},
         {"SUM", "sum"},                 {"SUBTRACT", "subtract"},       {"MULTIPLY", "multiply"},
         {"DIVIDE", "divide"},           {"BIGGER", "bigger"},           {"SMALLER", "smaller"},
         {"EQUAL", "equal"},             {"OROP", "orop"},               {"CROSSRANK", "crossrank"},
         {"TCORRELATION", "tcorrelation"}, {"TCOVARIANCE", "tcorvariance"}, {"TSUM", "tsum"},
         {"PRODUCT", "product"},         {"SOFTMAX", "softmax"},         {"DELTA", "delta"},
         {"INDNEUTRALIZE", "indneutralize"}, {"DECAY_LINEAR", "decay_linear"}, {"TS_MIN", "ts_min"},
         {"TS_MAX", "ts_max"},           {"TS_ARGMAX", "ts_argmax"},     {"TS_ARGMIN", "ts_argmin"},
         {"TS_RANK", "ts_rank"},         {"STDDEV", "stddev"},           {"TS_MEAN", "ts_mean"},
         {"TS_O", "ts_o"}});

    // 6. The functions, each family after the constants its defaults need.
    register_grammar(b);
    // Attributes set above are already on the module when this and the following calls run; moving
    // a call up past them would take that away.
    register_joins(b);
    register_dispatch(b);
    register_group(b);
    register_elementwise(b);
    register_window(b);
    register_formula(b);
}
