#include "lexiform/lexiform.hpp"

namespace lexiform {

void register_grammar(orbx::Binder &) {}

}  // namespace lexiform
