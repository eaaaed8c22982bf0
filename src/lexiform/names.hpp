// Generated feature names: token + head + operands + tail, every piece read from the
// module's token classes and Const at call time, so rebinding them is honoured.
#pragma once

#include <initializer_list>

#include "lexiform/lexiform.hpp"

namespace lexiform {

// How the operands' text enters the name. Concatenated: token + head + text + tail, with
// str's own TypeError for a text that is not a str. Formatted: (token + head + "{}" +
// tail).format(text), which takes any operand through str().
enum class Assembly { Concatenated, Formatted };

// cls.member + head + text + tail (cls: "FeatureType" or "TimeFeatureType").
py::object feature_name(const char *cls, const char *member, py::handle text, Assembly how);

// cls.member + head + op1 + separator + op2 ... + tail, added piece by piece (str's own
// TypeError at the first operand that is not a str).
py::object spliced_feature_name(const char *cls, const char *member, std::initializer_list<py::handle> operands);

// The operands joined by the feature separator (str.join: text operands only).
py::object joined(py::handle operands);
py::object joined(std::initializer_list<py::handle> operands);

// TimeFeatureType.member + time separator + column (the date parts).
py::object time_feature_name(const char *member, py::handle column);

}  // namespace lexiform
