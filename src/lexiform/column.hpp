// The column view for the operator families: the shared view (glue/column.hpp) under the
// names the feature module uses.
#pragma once

#include "glue/column.hpp"
#include "lexiform/lexiform.hpp"

namespace lexiform {

using orbx::BigInts;
using orbx::ColumnView;
using orbx::F64;
using orbx::FloatRule;
using orbx::I64;
using orbx::Others;
using orbx::take;
using orbx::to_float64;
using orbx::view;
using orbx::view_values;

}  // namespace lexiform
