// The clean-up of a build, shared by the modules `scrubber` and `mintforge` (each binds its
// own copy; neither loads the other, since loading mintforge runs the build).
#pragma once

#include "runtime/helpers.hpp"
#include "runtime/runtime.hpp"

namespace scrubber {

namespace py = pybind11;

// Binds `scrubber_files`, `delete_files` and `remove_files` into the module of `b`. The
// functions look `os` and `shutil` up in that module's namespace when they are called.
inline void bind_cleanup(orbx::Binder &b) {
    py::handle mod = b.module();
    b.def("scrubber_files", {"directory"}, [mod](const orbx::Args &a) -> py::object {
        py::object os = mod.attr("os");
        py::str suffix(".c");
        for (py::handle entry : os.attr("walk")(a[0])) {
            py::handle root = entry[py::int_(0)];
            for (py::handle name : entry[py::int_(2)]) {
                if (!py::bool_(name.attr("endswith")(suffix))) continue;
                py::object file_path = os.attr("path").attr("join")(root, name);
                os.attr("remove")(file_path);
                orbx::print(py::str("Deleted: ") + file_path);
            }
        }
        return py::none();
    });
    b.def("delete_files", {"path"}, [mod](const orbx::Args &a) -> py::object {
        if (py::bool_(mod.attr("os").attr("path").attr("exists")(a[0]))) mod.attr("shutil").attr("rmtree")(a[0]);
        return py::none();
    });
    b.set("remove_files", orbx::list_of("build", "orbilux.egg-info", "dist"));
}

// Removes the generated ".c" files below the working folder, then the leftover folders,
// through the module's own bindings; `f` holds the current leftover name.
inline void clean(py::module_ &m) {
    py::object os = m.attr("os");
    m.attr("scrubber_files")(".");
    for (py::handle f : m.attr("remove_files")) {
        m.attr("f") = f;
        m.attr("delete_files")(os.attr("path").attr("join")(os.attr("getcwd")(), f));
    }
}

}  // namespace scrubber
