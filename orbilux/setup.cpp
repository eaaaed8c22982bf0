// Packaging descriptor: loading this module describes the package to setuptools and runs
// the packaging commands of the process's command line, exactly like running a setup
// script. It is run with the package folder as the working folder.
#include "runtime/runtime.hpp"

namespace py = pybind11;
using orbx::Args;

namespace {

// The extension compiler's entry: every C++ module source that a pattern (relative to the
// working folder) matches becomes one pybind11 extension, named as the module is named
// inside the package, built with the sources CMake gives it: the module's own folder
// under src/, the runtime, the shared glue and the kernels.
py::object pybindize(py::handle patterns, py::handle Extension) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object glob = py::module_::import("glob").attr("glob");
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::object src = path.attr("join")("..", "src");
    auto sources_in = [&](py::object folder) { return sorted(glob(path.attr("join")(folder, "*.cpp"))); };

    py::list extensions;
    for (py::handle pattern : patterns) {
        for (py::handle source : sorted(glob(pattern))) {
            py::object folder = path.attr("dirname")(source);
            py::object stem = path.attr("splitext")(path.attr("basename")(source))[py::int_(0)];
            std::string name = "orbilux.";
            // glob keeps the pattern's slashes and joins the file name with the platform's own.
            std::string dotted =
                py::str(folder).attr("replace")("/", ".").attr("replace")(os.attr("sep"), ".").cast<std::string>();
            if (!dotted.empty()) name += dotted + ".";
            name += stem.cast<std::string>();

            py::list sources;
            sources.append(source);
            for (auto extra : {sources_in(path.attr("join")(src, stem)), sources_in(path.attr("join")(src, "runtime")),
                               sources_in(path.attr("join")(src, "glue")),
                               sources_in(path.attr("join")(src, "kernels"))})
                for (py::handle s : extra) sources.append(s);
            // As CMake builds them: no fused multiply-add, UTF-8 sources, only PyInit_<name>
            // exported. On Windows the extension compiler is MSVC, which exports nothing unless
            // told and reads sources in the system code page unless told.
            py::list compile_args, link_args;
            std::string platform = py::module_::import("sys").attr("platform").cast<std::string>();
            if (platform != "win32") {
                compile_args.append("-ffp-contract=off");
                compile_args.append("-fno-fast-math");
            } else {
                compile_args.append("/fp:precise");
                compile_args.append("/utf-8");
            }
            if (platform.rfind("linux", 0) == 0)
                link_args.append(py::str("-Wl,--version-script=") + path.attr("join")(src, "runtime", "exports.map"));
            py::list include_dirs;
            include_dirs.append(src);
            extensions.append(Extension(name, sources, py::arg("include_dirs") = include_dirs,
                                        py::arg("extra_compile_args") = compile_args,
                                        py::arg("extra_link_args") = link_args, py::arg("cxx_std") = 17));
        }
    }
    return extensions;
}

}  // namespace

ORBX_MODULE(setup, "orbilux.setup", nullptr) {
    orbx::Binder b(m, "orbilux.setup");
    m.attr("setup") = orbx::import_from("setuptools", "setup");
    py::object extension = orbx::import_from("pybind11.setup_helpers", "Pybind11Extension");
    b.def("pybindize", {"patterns"}, [extension](const Args &a) -> py::object { return pybindize(a[0], extension); });
    m.attr("release_version") = orbx::import_from("version", "release_version");

    py::list patterns;
    for (const char *p : {"*.cpp", "module/dataprocess/*.cpp", "module/automl/flaml/*.cpp", "module/util/*.cpp",
                          "module/common/*.cpp"})
        patterns.append(p);
    py::object ext_modules = m.attr("pybindize")(patterns);

    py::list install_requires;
    for (const char *r : {"catboost==1.2.2", "FLAML==2.1.1", "lightgbm==3.3.5", "numpy==1.23.5", "pandas==1.5.3",
                          "scikit-learn==1.2.2", "xgboost==2.0.1", "PyYAML==6.0", "seaborn==0.13.0",
                          "requests>=2.31.0"})
        install_requires.append(r);
    // Keyword order matters to anyone recording the call: name, version, requirements,
    // interpreter floor, extensions.
    py::dict kwargs;
    kwargs["name"] = "orbilux";
    kwargs["version"] = m.attr("release_version");
    kwargs["install_requires"] = install_requires;
    kwargs["python_requires"] = ">=3.8";
    kwargs["ext_modules"] = ext_modules;
    m.attr("setup")(**kwargs);
}
