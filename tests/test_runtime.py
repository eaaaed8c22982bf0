"""The module runtime: one module object per process, argument errors, function objects,
exported symbols."""

import gc
import glob
import os
import subprocess
import sys
import tracemalloc

import pytest

import lexiform
from conftest import PKG
from native.build import probe

MODULES = [
    ("module.common.quennet", "orbilux.module.common.quennet", "TaskConfig"),
    ("module.dataprocess.brindle", "orbilux.module.dataprocess.brindle", "LabelEncoderWithOOV"),
    ("module.automl.flaml.tarvolt", "orbilux.module.automl.flaml.tarvolt", "ABSAutoML"),
]


@pytest.mark.parametrize("first", ["short", "qualified"])
@pytest.mark.parametrize("short,qualified,cls", MODULES)
def test_one_module_object_under_both_names(py_run, short, qualified, cls, first):
    out = py_run(
        f"""
        import importlib, sys
        names = [{short!r}, {qualified!r}]
        if {first!r} == "qualified":
            # The package is imported before its folder joins the search path, as when the
            # main module is loaded from it.
            import orbilux
            names.reverse()
        sys.path.append(sys.argv[1])
        a = importlib.import_module(names[0])
        b = importlib.import_module(names[1])
        assert a is b, (a, b)
        assert sys.modules[{qualified!r}] is a
        assert a.{cls}.__module__ == {qualified!r}
        assert getattr(b, {cls!r}) is a.{cls}
        print(a.__name__)
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == (short if first == "short" else qualified)


def test_one_task_config_under_both_names(py_run, tmp_path):
    (tmp_path / "c.yaml").write_text("Feature:\n  GroupIndex: g\n")
    out = py_run(
        """
        import importlib, sys
        sys.path.append(sys.argv[1])
        a = importlib.import_module("module.common.quennet").TaskConfig("c.yaml")
        b = importlib.import_module("orbilux.module.common.quennet").TaskConfig()
        assert a is b
        print(b.cfg["Feature"]["GroupIndex"])
        """,
        cwd=tmp_path, args=[PKG],
    )
    assert out.stdout.strip() == "g"


def test_second_module_object_is_refused(py_run):
    # Importing under another name after a load yields the loaded module, so a second
    # object exists only when two are created before either body runs.
    out = py_run(
        """
        import importlib.util, sys
        path = sys.argv[1]
        spec1 = importlib.util.spec_from_file_location("tarvolt", path)
        spec2 = importlib.util.spec_from_file_location("other.tarvolt", path)
        m1 = importlib.util.module_from_spec(spec1)
        m2 = importlib.util.module_from_spec(spec2)
        assert m1 is not m2
        spec1.loader.exec_module(m1)
        try:
            spec2.loader.exec_module(m2)
        except RuntimeError as e:
            print(e)
        assert not hasattr(m2, "ABSAutoML")
        m3 = importlib.util.module_from_spec(spec2)
        assert m3 is m1
        """,
        args=[glob.glob(os.path.join(PKG, "module", "automl", "flaml", "tarvolt*.so"))[0]],
    )
    assert out.stdout.strip() == "Module 'tarvolt' has already been imported. Re-initialisation is not supported."


SUBINTERPRETER = """
import sys
sys.path.append(sys.argv[1])
try:
    import module.automl.flaml.tarvolt
    msg = "loaded"
except ImportError as e:
    msg = str(e)
with open(sys.argv[2], "w") as fh:
    fh.write(msg)
"""


def test_second_interpreter_is_refused(py_run, tmp_path):
    report = tmp_path / "sub.txt"
    py_run(
        f"""
        import sys, _testcapi
        sys.path.append(sys.argv[1])
        import module.automl.flaml.tarvolt
        _testcapi.run_in_subinterp({SUBINTERPRETER!r})
        """,
        args=[PKG, str(report)],
    )
    assert report.read_text() == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_modules_export_only_their_init():
    built = glob.glob(os.path.join(PKG, "**", "*.so"), recursive=True)
    assert built, "no module built"
    for path in built:
        name = os.path.basename(path).split(".")[0]
        out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
        symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
        assert symbols == [f"PyInit_{name}"], (path, symbols)


# --- references: a result the runtime takes over from a C API call is owned, not borrowed

# Names whose formula is made by calls through the runtime's checked wrapper: a text
# replacement, slices and a nested call.
FORMULAS = ["sine###a_b$$$", "add###sine###a$$$|||b$$$"]


@pytest.mark.parametrize("name", FORMULAS)
def test_result_holds_only_the_callers_reference(name):
    made = lexiform.name2formula(name)
    # A text of the same value made by the interpreter at run time (neither interned nor
    # cached), held the same way.
    plain = "".join(list(made))
    assert plain == made and plain is not made
    assert sys.getrefcount(made) == sys.getrefcount(plain)


@pytest.mark.parametrize("name", FORMULAS)
def test_repeated_calls_keep_no_memory(name):
    # Objects the calls make are allocated through the interpreter's allocators, which
    # tracemalloc traces: a leaked result stays in its count.
    tracemalloc.start()
    try:
        for _ in range(100):
            lexiform.name2formula(name)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20_000):
            lexiform.name2formula(name)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A leak of one result per call would keep over a megabyte.
    assert grown < 64 << 10


# --- argument errors, through real module functions and a test-only probe


@pytest.fixture(scope="session")
def argprobe(tmp_path_factory):
    return probe(tmp_path_factory, "argprobe")


COUNT_ERRORS = [
    # method of two parameters (instance included), none optional
    ("t.start()", "start() takes exactly 2 positional arguments (1 given)"),
    ("t.start(1, 2)", "start() takes exactly 2 positional arguments (3 given)"),
    ("t.save_results(1)", "save_results() takes exactly 1 positional argument (2 given)"),
    ("t.start(1, data=2)", "start() got multiple values for keyword argument 'data'"),
    ("t.start(1, dat=2)", "start() got an unexpected keyword argument 'dat'"),
    ("t.start(dat=2)", "start() takes exactly 2 positional arguments (1 given)"),
    # methods with an optional parameter
    ("E.__init__()", "__init__() takes at least 1 positional argument (0 given)"),
    ("E(1, 2)", "__init__() takes at most 2 positional arguments (3 given)"),
    ("E(1, oov_token=2)", "__init__() got multiple values for keyword argument 'oov_token'"),
    ("E(token=2)", "__init__() got an unexpected keyword argument 'token'"),
    # module-level function of one parameter
    ("s.scrubber_files()", "scrubber_files() takes exactly 1 positional argument (0 given)"),
    ("s.scrubber_files('a', 'b')", "scrubber_files() takes exactly 1 positional argument (2 given)"),
    ("s.scrubber_files('a', directory='b')", "scrubber_files() got multiple values for keyword argument 'directory'"),
    ("s.delete_files(pth='a')", "delete_files() takes exactly 1 positional argument (0 given)"),
    ("s.delete_files('a', pth='a')", "delete_files() got an unexpected keyword argument 'pth'"),
]


def test_argument_count_and_keyword_errors(py_run, tmp_path):
    # scrubber acts when loaded: it runs in an empty working folder.
    out = py_run(
        f"""
        import sys
        sys.path.append(sys.argv[1])
        from module.automl.flaml.tarvolt import flamlTuner
        from module.dataprocess.brindle import LabelEncoderWithOOV as E
        import scrubber as s
        t = flamlTuner()
        for expr, _ in {COUNT_ERRORS!r}:
            try:
                eval(expr)
                print("no error")
            except TypeError as e:
                print(e)
        """,
        cwd=tmp_path, args=[PKG],
    )
    assert out.stdout.splitlines() == [msg for _, msg in COUNT_ERRORS]


class Text(str):
    pass


def _type_error(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


TYPE_CASES = [
    (("a",), None),
    (("a", None, None), None),
    (("a", "b", 3), None),
    ((Text("a"),), _type_error("text", "str", "Text")),
    ((None,), _type_error("text", "str", "NoneType")),
    ((b"a",), _type_error("text", "str", "bytes")),
    (("a", Text("b")), _type_error("maybe_text", "str", "Text")),
    (("a", 1), _type_error("maybe_text", "str", "int")),
    (("a", None, True), _type_error("maybe_int", "int", "bool")),
    (("a", None, "numpy-int"), _type_error("maybe_int", "int", "numpy.int64")),
    (("a", None, 1.0), _type_error("maybe_int", "int", "float")),
    # parameter order decides which refusal is reported
    ((None, 1, True), _type_error("text", "str", "NoneType")),
]


@pytest.mark.parametrize("args,error", TYPE_CASES)
@pytest.mark.parametrize("kind", ["function", "method", "keywords"])
def test_declared_types_are_checked_before_the_body(argprobe, args, error, kind):
    import numpy as np

    args = tuple(np.int64(1) if a == "numpy-int" else a for a in args)
    if kind == "function":
        call = lambda: argprobe.probe(*args)  # noqa: E731
    elif kind == "method":
        call = lambda: argprobe.Probe().probe(*args)[1:]  # noqa: E731
    else:
        names = ["text", "maybe_text", "maybe_int"]
        call = lambda: argprobe.probe(**dict(zip(names, args)))  # noqa: E731
    if error is None:
        got = call()
        assert got == args + (None,) * (3 - len(args))
        assert all(g is a for g, a in zip(got, args))
    else:
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == error


def test_function_objects_look_like_python_functions(py_run, tmp_path):
    out = py_run(
        """
        import inspect, pickle, sys
        sys.path.append(sys.argv[1])
        from module.dataprocess.brindle import LabelEncoderWithOOV as E
        init, transform = E.__dict__["__init__"], E.__dict__["transform"]
        print(init.__name__, init.__qualname__, init.__module__, init.__doc__)
        print(init.__defaults__, init.__defaults__[0] is E().oov_token, transform.__defaults__)
        print(inspect.signature(init), inspect.signature(E().transform))
        print(E().transform.__self__.__class__.__name__)
        import scrubber
        assert pickle.loads(pickle.dumps(scrubber.delete_files)) is scrubber.delete_files
        print(repr(scrubber.delete_files).startswith("<function delete_files at "))
        """,
        args=[PKG], cwd=tmp_path,
    )
    assert out.stdout.splitlines() == [
        "__init__ LabelEncoderWithOOV.__init__ orbilux.module.dataprocess.brindle None",
        "('OOV',) True None",
        "(self, oov_token='OOV') (y)",
        "LabelEncoderWithOOV",
        "True",
    ]
