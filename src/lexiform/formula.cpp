#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_formula(orbx::Binder &) {}

}  // namespace lexiform
