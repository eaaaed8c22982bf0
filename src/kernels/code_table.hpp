// Transitional: include the concern's own header instead (factorize.hpp holds CodeTable);
// removed once no caller uses it.
#pragma once

#include "kernels/factorize.hpp"
