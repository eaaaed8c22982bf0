#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_elementwise(orbx::Binder &) {}

}  // namespace lexiform
