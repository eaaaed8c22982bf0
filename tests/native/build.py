"""Native builds that tests need beside the in-place modules, made once per test run in
the temporary folder (shared by xdist workers) and never in the repository tree."""

import fcntl
import importlib
import os
import shutil
import subprocess
import sys

import pybind11

from conftest import REPO


def build_once(tmp_path_factory, key, builder):
    """Runs builder(folder) once for all workers; returns the folder."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent
    folder = root / key
    with open(root / f"{key}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (folder / ".done").exists():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            builder(folder)
            (folder / ".done").touch()
    return folder


def _tool(name):
    local = os.path.join(os.path.dirname(sys.executable), name)
    return local if os.path.exists(local) else shutil.which(name)


def cmake_configure(build_dir, *definitions):
    """Configures the project's CMake build in build_dir; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-m", "cmake", "-S", REPO, "-B", str(build_dir), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}", f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", *definitions],
        capture_output=True, text=True,
    )


def cmake_build(build_dir, target):
    proc = subprocess.run([sys.executable, "-m", "cmake", "--build", str(build_dir), "--target", target, "-j", "2"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, f"building {target} failed:\n{proc.stdout[-4000:]}{proc.stderr[-4000:]}"


def probe(tmp_path_factory, name):
    """The test-only module tests/native/<name>.cpp as the build made it: `make compile`
    (and `make sanitize`, instrumented) install it beside its source, built with the
    modules' options from the libraries they link. Without that build, the same CMake
    target is built here."""
    try:
        return importlib.import_module(f"native.{name}")
    except ImportError:
        pass

    def build(folder):
        proc = cmake_configure(folder / "build", "-DORBX_PROBES=ON", "-DCMAKE_BUILD_TYPE=Release")
        assert proc.returncode == 0, f"configuring the build of {name} failed:\n{proc.stderr}"
        cmake_build(folder / "build", name)

    folder = build_once(tmp_path_factory, name, build) / "build"
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(folder))
