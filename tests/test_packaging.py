"""setup, mintforge and scrubber: modules that act on the working folder when loaded.

Each runs in a fresh interpreter inside a temporary working folder; none is imported here.
"""

import glob
import importlib.metadata
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import zipfile

try:
    import tomllib
except ImportError:  # before Python 3.11
    import tomli as tomllib

import pytest
from packaging.requirements import Requirement

from conftest import PKG, REPO
from fixtures.release import build_mintforge, load_mintforge, release, tree  # noqa: F401
from native.build import build_once, cmake_configure

ENVS = ["v38orbx", "v39orbx", "v310orbx", "v311orbx"]
REQUIRES = [
    "catboost==1.2.2", "FLAML==2.1.1", "lightgbm==3.3.5", "numpy==1.23.5", "pandas==1.5.3",
    "scikit-learn==1.2.2", "xgboost==2.0.1", "PyYAML==6.0", "seaborn==0.13.0", "requests>=2.31.0",
]

# The package folder on the search path, for a program whose command line is setuptools'.
PKG_ON_PATH = {"PYTHONPATH": os.pathsep.join([REPO, PKG])}


def touch(root, *names, text=""):
    for name in names:
        path = os.path.join(str(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(text or name)


# --- setup


RECORD = """
    import json, sys, importlib
    import setuptools
    calls = []
    setuptools.setup = lambda *args, **kwargs: calls.append((args, kwargs))
    sys.path.append(sys.argv[1])
    import setup
    importlib.import_module("orbilux.setup")  # a second import repeats nothing
    (args, kwargs), = calls
    print(json.dumps({
        "args": list(args),
        "keywords": list(kwargs),
        "values": {k: v for k, v in kwargs.items() if k != "ext_modules"},
        "ext_modules": [[type(e).__name__, e.name, e.sources[0]] for e in kwargs["ext_modules"]],
        "namespace": sorted(n for n in vars(setup) if not n.startswith("__")),
        "setup_is_entry": setup.setup is setuptools.setup,
    }))
"""


def record_setup(py_run, cwd):
    return json.loads(py_run(RECORD, cwd=cwd, args=[PKG]).stdout)


def test_setup_describes_the_package(py_run, tmp_path):
    touch(tmp_path, "a.cpp", "b.cpp", "notes.py", "module/dataprocess/x.cpp", "module/dataprocess/deep/y.cpp",
          "module/common/q.cpp", "module/util/readme.txt", "module/automl/flaml/t.cpp", "other/z.cpp")
    touch(tmp_path, "version.py", text="release_version = ('any', 'object')\n")
    got = record_setup(py_run, tmp_path)
    assert got["args"] == []
    assert got["keywords"] == ["name", "version", "install_requires", "python_requires", "ext_modules"]
    assert got["values"] == {"name": "orbilux", "version": ["any", "object"], "install_requires": REQUIRES,
                             "python_requires": ">=3.8"}
    # Patterns in order, each matching the sources directly in its folder of the working
    # folder; names as the modules are named inside the package.
    assert got["ext_modules"] == [
        ["Pybind11Extension", "orbilux.a", "a.cpp"],
        ["Pybind11Extension", "orbilux.b", "b.cpp"],
        ["Pybind11Extension", "orbilux.module.dataprocess.x", "module/dataprocess/x.cpp"],
        ["Pybind11Extension", "orbilux.module.automl.flaml.t", "module/automl/flaml/t.cpp"],
        ["Pybind11Extension", "orbilux.module.common.q", "module/common/q.cpp"],
    ]
    assert got["namespace"] == ["pybindize", "release_version", "setup"] and got["setup_is_entry"]


def test_setup_runs_setuptools_with_the_command_line(py_run, tmp_path):
    touch(tmp_path, "version.py", text="release_version = '2.3.4'\n")
    out = py_run("import setup", cwd=tmp_path, env=PKG_ON_PATH, args=["--name", "--version"])
    assert out.stdout.splitlines() == ["orbilux", "2.3.4"]
    assert os.listdir(tmp_path) == ["version.py"] or set(os.listdir(tmp_path)) == {"version.py", "__pycache__"}


@pytest.mark.own_build
def test_setup_builds_a_module_with_pybind11(py_run, tmp_path):
    # A copy of the package layout with one module: build_ext compiles it with the runtime.
    pkg = tmp_path / "orbilux"
    shutil.copytree(os.path.join(REPO, "src"), tmp_path / "src")
    touch(pkg, "version.py", text="release_version = '0.0.1'\n")
    (pkg / "module/automl/flaml").mkdir(parents=True)
    shutil.copy(os.path.join(PKG, "module", "automl", "flaml", "tarvolt.cpp"), pkg / "module/automl/flaml")
    # A serial compile of the module and every shared source, unoptimised and without
    # debugging information (what is tested is the description, not the code it builds):
    # setuptools puts CFLAGS after the interpreter's own options, so they win.
    py_run("import setup", cwd=pkg, env={**PKG_ON_PATH, "CFLAGS": "-O0 -g0"},
           args=["build_ext", "--build-lib", "out"], timeout=1200)
    built = [p for p in tree(pkg) if p.endswith(".so") and p.startswith("out")]
    assert len(built) == 1 and built[0].startswith(os.path.join("out", "orbilux", "module", "automl", "flaml", "tarvolt."))
    out = py_run(
        """
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("tarvolt", sys.argv[1])
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(m.flamlTuner().stage_name, m.flamlTuner.__module__)
        """,
        args=[str(pkg / built[0])],
    )
    assert out.stdout.split() == ["automl", "orbilux.module.automl.flaml.tarvolt"]
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(pkg / built[0])], capture_output=True, text=True)
    assert [line.split()[-1] for line in symbols.stdout.splitlines()] == ["PyInit_tarvolt"]


@pytest.mark.parametrize("version_py,error", [
    (None, "No module named 'version'"),
    ("release = '1'\n", "cannot import name 'release_version' from 'version'"),
])
def test_setup_without_a_version_packages_nothing(py_run, tmp_path, version_py, error):
    if version_py:
        touch(tmp_path, "version.py", text=version_py)
    touch(tmp_path, "a.cpp")
    so = glob.glob(os.path.join(PKG, "setup.*.so"))[0]
    out = py_run(
        """
        import importlib.util, sys, setuptools
        calls = []
        setuptools.setup = lambda **kwargs: calls.append(kwargs)
        spec = importlib.util.spec_from_file_location("setup", sys.argv[1])
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as e:
            print(e)
        print(calls)
        """,
        cwd=tmp_path, args=[so],
    )
    assert out.stdout.splitlines()[0].startswith(error) and out.stdout.splitlines()[1] == "[]"


def test_pyproject_matches_the_descriptor(py_run, tmp_path):
    touch(tmp_path, "version.py", text="release_version = '0'\n")
    got = record_setup(py_run, tmp_path)["values"]
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as fh:
        project = tomllib.load(fh)["project"]
    assert project["name"] == got["name"]
    assert project["requires-python"] == got["python_requires"]
    deps = project["dependencies"]
    assert deps[:10] == got["install_requires"]
    # matplotlib and SciPy besides: each interpreter the package supports takes one of each.
    extra = [Requirement(d) for d in deps[10:]]
    for python in ("3.8", "3.9", "3.10", "3.11"):
        taken = [r.name.lower() for r in extra if r.marker is None or r.marker.evaluate({"python_version": python})]
        assert taken == ["matplotlib", "scipy"], python


def test_pyproject_dependencies_hold_in_the_pinned_environment():
    # The suite's environment holds requirements.txt's pins for this interpreter, which
    # every supported interpreter installs: the wheel's requirements must accept them.
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as fh:
        deps = [Requirement(d) for d in tomllib.load(fh)["project"]["dependencies"]]
    wrong = {r.name: importlib.metadata.version(r.name) for r in deps
             if (r.marker is None or r.marker.evaluate())
             and not r.specifier.contains(importlib.metadata.version(r.name), prereleases=True)}
    assert wrong == {}


# --- scrubber


def test_scrubber_removes_generated_files_and_leftovers(py_run, tmp_path):
    touch(tmp_path, "a.c", "sub/deep/b.c", "sub/c.C", "sub/d.cpp", "sub/e.c.txt", "build/lib/gen.c", "build/x.o",
          "dist/orbilux-1.tar.gz", "orbilux.egg-info/PKG-INFO", "other/build/keep")
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import scrubber
        print(sorted(n for n in vars(scrubber) if not n.startswith("__")), scrubber.f, "mintforge" in sys.modules)
        """,
        cwd=tmp_path, args=[PKG],
    )
    lines = out.stdout.splitlines()
    assert sorted(lines[:-1]) == ["Deleted: ./a.c", "Deleted: ./build/lib/gen.c", "Deleted: ./sub/deep/b.c"]
    assert lines[0] == "Deleted: ./a.c"  # the walk starts at the working folder itself
    assert lines[-1] == ("['delete_files', 'f', 'os', 'remove_files', 'scrubber_files', 'shutil'] dist False")
    assert tree(tmp_path) == {"sub", "sub/deep", "sub/c.C", "sub/d.cpp", "sub/e.c.txt", "other", "other/build",
                              "other/build/keep"}


def test_scrubber_functions_after_loading(py_run, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    touch(tmp_path, "elsewhere/x.c", "elsewhere/y.h", "plain.txt", "gone/z")
    out = py_run(
        """
        import os, sys
        sys.path.append(sys.argv[1])
        import scrubber
        print("loaded")
        print(scrubber.scrubber_files("../elsewhere"), scrubber.scrubber_files(directory="../missing"))
        print(scrubber.delete_files("../missing"), scrubber.delete_files(path="../gone"), os.path.exists("../gone"))
        try:
            scrubber.delete_files("../plain.txt")
        except OSError as e:
            print(type(e).__name__)
        """,
        cwd=work, args=[PKG],
    )
    assert out.stdout.splitlines() == ["loaded", "Deleted: ../elsewhere/x.c", "None None", "None None False",
                                       "NotADirectoryError"]
    assert os.listdir(work) == []


# --- mintforge

# What each environment's interpreter is given: the project's build, run from the package
# folder on the project folder above it.
BUILD = "-m build --sdist --wheel --no-isolation --outdir dist .."

FAKE_INTERPRETER = """#!/bin/sh
# Stands in for an environment's interpreter running the build: records the command and
# leaves what a build leaves. FAIL_<env> makes that environment's build stop half-way with
# that exit status, or, with "signal", get its shell killed.
env=$(basename "$(dirname "$0")")
echo "$0 $*" >> calls.log
mkdir -p dist build/temp orbilux.egg-info gen
: > gen/module.c
: > build/temp/module.o
: > orbilux.egg-info/PKG-INFO
eval "fail=\\${FAIL_$env-}"
case "$fail" in
  "") ;;
  signal) [ "$(cat /proc/$PPID/comm)" = sh ] && kill -KILL "$PPID"; exit 1 ;;
  *) echo "$env: cannot build" >&2; exit "$fail" ;;
esac
case "$env" in
  v38orbx)  echo "$env" > dist/orbilux-0.1.0.tar.gz; echo "$env" > dist/orbilux-0.1.0-cp38-cp38-win_amd64.whl ;;
  v310orbx) echo "$env" > dist/orbilux-0.1.0.tar.gz ;;
  v311orbx) echo "$env" > dist/orbilux-0.1.0.tar.gz; echo "$env" > dist/orbilux-0.1.0-cp311-cp311-win_amd64.whl
            echo "$env" > dist/orbilux-0.1.0-cp311-cp311-manylinux.whl ;;
esac
"""


@pytest.fixture(scope="session")
def mintforge_build(tmp_path_factory):
    """mintforge built with an environments root of fake interpreters (v39orbx missing)."""

    def build(folder):
        for env in ENVS:
            if env == "v39orbx":
                continue
            exe = folder / "envs" / env / "python.exe"
            exe.parent.mkdir(parents=True)
            exe.write_text(FAKE_INTERPRETER)
            exe.chmod(exe.stat().st_mode | stat.S_IXUSR)
        build_mintforge(folder, folder / "envs")

    folder = build_once(tmp_path_factory, "mintforge", build)
    so = [p for p in os.listdir(folder / "build") if p.startswith("mintforge.") and p.endswith(".so")]
    return folder, str(folder / "build" / so[0])


@pytest.mark.own_build
def test_mintforge_builds_every_environment_and_keeps_the_wheels(py_run, mintforge_build, tmp_path):
    folder, so = mintforge_build
    root = f"{folder}/envs/"
    work = tmp_path / "work"
    touch(work, "setup.cpp", "keep.C", "src/old.c", "notes/readme")
    report = tmp_path / "names.json"
    out = load_mintforge(py_run, so, work, report)

    dist, rel = os.path.join(str(work), "dist"), os.path.join(str(work), "releases")
    tar = os.path.join(dist, "orbilux-0.1.0.tar.gz")
    w38, w311, w311b = (os.path.join(dist, f"orbilux-0.1.0-{tag}.whl")
                        for tag in ("cp38-cp38-win_amd64", "cp311-cp311-win_amd64", "cp311-cp311-manylinux"))
    dest = lambda w: os.path.join(rel, os.path.basename(w))  # noqa: E731
    c = "Deleted: ./gen/module.c"
    listing = lambda *wheels: "(?:{}\n)?(?:{})".format(  # noqa: E731
        re.escape(tar), "|".join(f"{re.escape(w)}\n{re.escape(dest(w))}" for w in wheels))
    first = "Deleted: ./src/old.c\n"
    expected = (f"{listing(w38)}\n(?:{c}\n{first}|{first}{c}\n)"  # v38: both generated files go
                "Build failed for v39orbx: exit status 127\n"  # v39 missing: reported, nothing else
                f"{re.escape(tar)}\n{c}\n"  # v310: no wheel
                f"{listing(w311, w311b)}\n{c}\n")
    assert re.fullmatch(expected, out.stdout), out.stdout

    # Each wheel kept under its own file name; nothing else of the builds remains.
    kept = set(os.listdir(rel))
    later = kept - {os.path.basename(w38)}  # the v311 wheel listed first
    assert len(kept) == 2 and len(later) == 1 and later <= {os.path.basename(w311), os.path.basename(w311b)}
    assert open(os.path.join(rel, os.path.basename(w38))).read() == "v38orbx\n"
    assert tree(work) == {"setup.cpp", "keep.C", "src", "notes", "notes/readme", "gen", "releases", "calls.log",
                          *(f"releases/{k}" for k in kept)}
    # The command of each environment, run by the shell, which reports the missing one.
    assert open(work / "calls.log").read().splitlines() == [
        f"{root}{env}/python.exe {BUILD}" for env in ENVS if env != "v39orbx"]
    assert "v39orbx/python.exe" in out.stderr

    names = json.loads(report.read_text())
    moved = os.path.join(dist, later.pop())
    assert names == {"remove_files": ["build", "orbilux.egg-info", "dist"], "save_path": rel, "py_envs": ENVS,
                     "env": "v311orbx", "files": names["files"], "file": moved, "whl_dst_path": dest(moved),
                     "f": "dist"}
    assert moved in names["files"] and set(names["files"]) <= {tar, w311, w311b}


@pytest.mark.own_build
def test_mintforge_replaces_a_wheel_of_the_same_name(py_run, mintforge_build, tmp_path):
    folder, so = mintforge_build
    touch(tmp_path, "releases/orbilux-0.1.0-cp38-cp38-win_amd64.whl", "releases/older.whl", text="old")
    load_mintforge(py_run, so, tmp_path, tmp_path / "names.json")
    assert open(tmp_path / "releases" / "orbilux-0.1.0-cp38-cp38-win_amd64.whl").read() == "v38orbx\n"
    assert open(tmp_path / "releases" / "older.whl").read() == "old"


@pytest.mark.own_build
@pytest.mark.parametrize("failing,fail,report", [
    ("v38orbx", "3", "exit status 3"),
    ("v310orbx", "2", "exit status 2"),
    ("v311orbx", "signal", "killed by signal 9"),
])
def test_mintforge_reports_a_failing_build_and_goes_on(py_run, mintforge_build, tmp_path, failing, fail, report):
    folder, so = mintforge_build
    out = load_mintforge(py_run, so, tmp_path, tmp_path / "names.json", env={f"FAIL_{failing}": fail})
    rel = os.path.join(str(tmp_path), "releases")
    # Reports and moved wheels in the order of the passes; every pass still cleans up.
    passes = [line if line.startswith("Build failed") else "moved " + os.path.basename(line).split("-")[2]
              for line in out.stdout.splitlines() if line.startswith(("Build failed", rel))]
    expected = {"v38orbx": ["moved cp38"], "v39orbx": ["Build failed for v39orbx: exit status 127"], "v310orbx": [],
                "v311orbx": ["moved cp311"]}
    expected[failing] = [f"Build failed for {failing}: {report}"]
    assert passes == [p for env in ENVS for p in expected[env]]
    assert out.stdout.count("Deleted: ./gen/module.c") == 3
    wheels = {f"cp{w.split('-cp')[1]}" for w in os.listdir(rel)}
    assert wheels == {p.split()[1] for p in passes if p.startswith("moved")}
    assert tree(tmp_path) - {"names.json"} == {"gen", "calls.log", "releases", *(f"releases/{w}" for w in os.listdir(rel))}


def test_mintforge_without_environments_still_cleans_up(py_run, tmp_path):
    # The module as built in place: its environments do not exist on this machine.
    touch(tmp_path, "dist/left-over.tar.gz", "dist/.hidden.whl", "a.c", "build/b")
    out = py_run("import sys; sys.path.append(sys.argv[1]); import mintforge; print(hasattr(mintforge, 'whl_dst_path'))",
                 cwd=tmp_path, args=[PKG])
    missing = [f"Build failed for {env}: exit status 127" for env in ENVS]
    assert out.stdout.splitlines() == [missing[0], os.path.join(str(tmp_path), "dist", "left-over.tar.gz"),
                                       "Deleted: ./a.c", *missing[1:], "False"]
    assert tree(tmp_path) == {"releases"}


@pytest.mark.slow
def test_mintforge_leaves_an_installable_wheel_built_by_this_machines_interpreter(py_run, release, tmp_path):
    # One environment, v311orbx, whose interpreter is the project's own virtual
    # environment's; the script acts on its working folder, the package folder of a copy of
    # the project (the release fixture).
    project, work, before = release.project, release.work, release.before

    with open(project / "pyproject.toml", "rb") as fh:
        version = tomllib.load(fh)["project"]["version"]
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheel = f"orbilux-{version}-{py}-{py}-{sysconfig.get_platform().replace('-', '_').replace('.', '_')}.whl"
    lines = release.stdout.splitlines()
    assert [line for line in lines if line.startswith("Build failed")] == [
        f"Build failed for {env}: exit status 127" for env in ENVS[:3]]
    # Each pass's lines come before the next build's own output on the same stream.
    built = next(i for i, line in enumerate(lines) if line.startswith("Successfully built"))
    assert lines.index("Build failed for v310orbx: exit status 127") < built
    listed = [line for line in lines if line.startswith(str(work))]
    assert listed[-2:] == [str(work / "dist" / wheel), str(work / "releases" / wheel)]
    assert listed[:-2] in ([], [str(work / "dist" / f"orbilux-{version}.tar.gz")])
    assert tree(project) == before | {"orbilux/releases", f"orbilux/releases/{wheel}"}

    # One compiled module per module source, and the package's Python files.
    with zipfile.ZipFile(work / "releases" / wheel) as zf:
        names = zf.namelist()
    sources = [p for p in before if p.startswith("orbilux/") and p.endswith(".cpp")]
    assert {n.split(".")[0] for n in names if n.endswith(".so")} == {p[:-len(".cpp")] for p in sources}
    assert {"orbilux/__init__.py", "orbilux/version.py", "orbilux/module/util/yaml_parser.py"} <= set(names)

    site, elsewhere = tmp_path / "site", tmp_path / "elsewhere"
    elsewhere.mkdir()
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-index", "--target", str(site),
                    str(work / "releases" / wheel)], check=True, capture_output=True)
    got = py_run(
        """
        import orbilux.orbilux, orbilux.module.automl.flaml.tarvolt as tarvolt
        print(orbilux.orbilux.__file__)
        print(orbilux.orbilux.zephlin.__name__, tarvolt.flamlTuner().stage_name)
        """,
        cwd=elsewhere, env={"PYTHONPATH": str(site)},
    ).stdout.splitlines()
    assert got[0].startswith(str(site / "orbilux" / "orbilux.")) and got[1:] == ["zephlin automl"]


@pytest.mark.own_build
@pytest.mark.parametrize("root", ["C:\\envs\\", "/opt/envs", "C:/envs\\x/"])
def test_environments_root_is_validated_when_configured(tmp_path, root):
    proc = cmake_configure(tmp_path / "build", f"-DORBX_ENVS_ROOT={root}")
    assert proc.returncode != 0
    assert 'ORBX_ENVS_ROOT must be written with forward slashes and end in "/"' in " ".join(proc.stderr.split())
