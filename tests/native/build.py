"""Native builds that tests need beside the in-place modules, made once per test run in
the temporary folder (shared by xdist workers) and never in the repository tree."""

import fcntl
import glob
import os
import shutil
import subprocess
import sys
import sysconfig

import pybind11

from conftest import REPO

HERE = os.path.dirname(os.path.abspath(__file__))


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
    subprocess.run([sys.executable, "-m", "cmake", "--build", str(build_dir), "--target", target, "-j", "2"],
                   check=True, capture_output=True)


def compile_module(folder, source, name):
    """Compiles a test-only module from tests/native with the runtime's sources, into folder."""
    out = os.path.join(str(folder), name + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [os.environ.get("CXX", "c++"), "-O0", "-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden",
         "-I", os.path.join(REPO, "src"), "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"],
         os.path.join(HERE, source), *sorted(glob.glob(os.path.join(REPO, "src", "runtime", "*.cpp"))), "-o", out],
        check=True, capture_output=True,
    )
    return out
