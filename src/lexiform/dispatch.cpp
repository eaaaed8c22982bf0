#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_dispatch(orbx::Binder &) {}

}  // namespace lexiform
