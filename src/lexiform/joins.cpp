#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_joins(orbx::Binder &) {}

}  // namespace lexiform
