/*
 * Builds feature names by adding Python strings one after another, with the token and the marks
 * around the operands looked up afresh on each call. The functions keep no state and leave
 * failures to Python's own string operations.
 */
#include "lexiform/names.hpp"

namespace lexiform {

py::object feature_name(const char *cls, const char *member, py::handle text, Assembly how) {
    py::object konst = global("Const");
    py::object token = global(cls).attr(member);
    py::object head = orbx::add(token, konst.attr("head_character"));
    if (how == Assembly::Concatenated) return orbx::add(orbx::add(head, text), konst.attr("tail_character"));
    // The text goes in as an argument, so braces inside it stay literal, while braces in the
    // token, head or tail would be read as format fields.
    py::object tmpl = orbx::add(orbx::add(head, py::str("{}")), konst.attr("tail_character"));
    return tmpl.attr("format")(text);
}

py::object spliced_feature_name(const char *cls, const char *member, std::initializer_list<py::handle> operands) {
    py::object konst = global("Const");
    py::object token = global(cls).attr(member);
    py::object name = orbx::add(token, konst.attr("head_character"));
    bool first = true;
    for (py::handle o : operands) {
        // Operands a and b give a, separator, b; an empty list leaves the head directly followed
        // by the tail.
        if (!first) name = orbx::add(name, konst.attr("feature_separator"));
        name = orbx::add(name, o);
        first = false;
    }
    return orbx::add(name, konst.attr("tail_character"));
}

py::object joined(py::handle operands) { return global("Const").attr("feature_separator").attr("join")(operands); }

py::object joined(std::initializer_list<py::handle> operands) {
    py::list parts;
    for (py::handle o : operands) parts.append(o);
    return joined(parts);
}

py::object time_feature_name(const char *member, py::handle column) {
    py::object token = global("TimeFeatureType").attr(member);
    // Date part names carry no head or tail, so the column ends the name.
    return orbx::add(orbx::add(token, global("Const").attr("time_feature_separator")), column);
}

}  // namespace lexiform
