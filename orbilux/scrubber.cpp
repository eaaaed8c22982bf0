// Clean-up script: loading this module removes the build leftovers below the working
// folder, once.
#include "scrubber/cleanup.hpp"

namespace py = pybind11;

ORBX_MODULE(scrubber, "orbilux.scrubber", nullptr) {
    orbx::Binder b(m, "orbilux.scrubber");
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    scrubber::bind_cleanup(b);
    scrubber::clean(m);
}
