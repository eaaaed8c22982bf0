#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_window(orbx::Binder &) {}

}  // namespace lexiform
