// Multi-environment build script: loading this module builds the package once per
// interpreter environment of the build machine, collects each wheel into "releases" and
// cleans up after every build.
#include "scrubber/cleanup.hpp"

#include <string>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace py = pybind11;

// The build machine's environments root: one folder per environment below it, each with
// its interpreter executable directly inside. A build setting (CMake: ORBX_ENVS_ROOT).
#ifndef ORBX_ENVS_ROOT
#define ORBX_ENVS_ROOT "C:/Anaconda3/envs/"
#endif

namespace {

constexpr bool envs_root_ok(const char *s) {
    size_t n = 0;
    for (; s[n]; ++n)
        if (s[n] == '\\') return false;
    return n > 0 && s[n - 1] == '/';
}
static_assert(envs_root_ok(ORBX_ENVS_ROOT), "ORBX_ENVS_ROOT must use forward slashes and end in \"/\"");

constexpr const char *kInterpreter = "python.exe";
// The project's own build (pyproject.toml in the package folder's parent), with the
// environment's installed build requirements so that it needs no network; the source
// archive and the wheel land in "dist" below the working folder.
constexpr const char *kBuild = "-m build --sdist --wheel --no-isolation --outdir dist ..";

// os.system gives the shell's wait status on POSIX and the command's exit code on Windows.
std::string describe_status(int status) {
#ifndef _WIN32
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
#else
    return "exit status " + std::to_string(status);
#endif
}

// Our printed lines go before whatever the build writes straight to the same stream.
void flush_stdout() {
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("flush")();
}

}  // namespace

ORBX_MODULE(mintforge, "orbilux.mintforge", nullptr) {
    orbx::Binder b(m, "orbilux.mintforge");
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("glob") = py::module_::import("glob");
    py::object os = m.attr("os");
    py::object path = os.attr("path");

    scrubber::bind_cleanup(b);

    m.attr("save_path") = path.attr("join")(os.attr("getcwd")(), "releases");
    if (!py::bool_(path.attr("exists")(m.attr("save_path")))) os.attr("makedirs")(m.attr("save_path"));

    py::list py_envs;
    for (const char *env : {"v38orbx", "v39orbx", "v310orbx", "v311orbx"}) py_envs.append(env);
    m.attr("py_envs") = py_envs;
    for (py::handle env : m.attr("py_envs")) {
        m.attr("env") = env;
        py::object command = py::str(ORBX_ENVS_ROOT) + py::reinterpret_borrow<py::object>(env) +
                             py::str(std::string("/") + kInterpreter + " " + kBuild);
        flush_stdout();
        int status = os.attr("system")(command).cast<int>();
        if (status != 0) orbx::print(py::str("Build failed for {}: {}").attr("format")(env, describe_status(status)));

        m.attr("files") = m.attr("glob").attr("glob")(path.attr("join")(os.attr("getcwd")(), "dist", "*"));
        for (py::handle file : m.attr("files")) {
            m.attr("file") = file;
            orbx::print(file);
            if (!py::bool_(file.attr("endswith")(".whl"))) continue;
            // The wheel's own file name: the listing gives full paths, with backslashes on
            // the Windows build machine and slashes elsewhere.
            py::int_ cut = py::int_(1) + py::module_::import("builtins").attr("max")(
                                             file.attr("rfind")("\\"), file.attr("rfind")("/"));
            py::object name = file[py::slice(cut, py::none(), py::none())];
            m.attr("whl_dst_path") = path.attr("join")(m.attr("save_path"), name);
            orbx::print(m.attr("whl_dst_path"));
            m.attr("shutil").attr("move")(file, m.attr("whl_dst_path"));
            break;
        }
        scrubber::clean(m);
    }
}
