#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_group(orbx::Binder &) {}

}  // namespace lexiform
