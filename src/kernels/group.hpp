// Transitional: include the concern's own header instead (factorize.hpp, group_stats.hpp,
// column_stats.hpp); removed once no caller uses it.
#pragma once

#include "kernels/column_stats.hpp"
#include "kernels/factorize.hpp"
#include "kernels/group_stats.hpp"

namespace kernels::group {
using namespace orbx::kernels;
}  // namespace kernels::group
