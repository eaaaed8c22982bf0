#include "orbilux/orbilux.hpp"

namespace orbilux_main {

py::object make_load_dataset_class(orbx::Binder &b) {
    py::dict ns;
    return b.make_class("load_dataset", ns);
}

}  // namespace orbilux_main
