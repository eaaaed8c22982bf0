// combine's texts: str(a) + "_" + str(b) for every row, numbers formatted in C++ as str()
// writes them, objects through str(), one result object shared by the rows of one pair.
#pragma once

#include "lexiform/column.hpp"

namespace lexiform {

// The object array of the joined texts (kernel path), or a null object, with no error
// set, for the pandas path: a column kind the column view does not admit as formattable,
// columns of different lengths, an empty table (whose operands keep their own dtype
// through `agg`, which the concatenation refuses for numbers), or a str() that raised
// (pandas handles that error its own way).
py::object joined_texts(const py::object &c1, const py::object &c2);

}  // namespace lexiform
