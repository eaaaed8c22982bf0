"""TaskConfig: one configuration per process, decided by the first construction."""

import pytest

from conftest import PKG

CFG = """\
Feature:
  TargetName: y
  GroupIndex: g
AutoFE:
  Running: false
AutoML:
  Running: false
"""


@pytest.fixture
def cfg_dir(tmp_path):
    (tmp_path / "a.yaml").write_text(CFG)
    (tmp_path / "b.yaml").write_text(CFG.replace("GroupIndex: g", "GroupIndex: h"))
    return tmp_path


def test_first_construction_decides(py_run, cfg_dir):
    out = py_run(
        """
        import sys, importlib
        sys.path.append(sys.argv[1])
        import module.common.quennet as q
        assert importlib.import_module("orbilux.module.common.quennet") is q
        calls = []
        real = q.YamlParser.parse
        q.YamlParser.parse = staticmethod(lambda p: calls.append(p) or real(p))
        a = q.TaskConfig("a.yaml")
        b = q.TaskConfig("b.yaml")
        assert a is b is q.TaskConfig()
        assert a.cfg["Feature"]["GroupIndex"] == "g"
        assert calls == ["a.yaml"]
        import os
        assert a.cfg_path == os.path.abspath("a.yaml")
        print("ok")
        """,
        cwd=cfg_dir, args=[PKG],
    )
    assert out.stdout.strip() == "ok"


def test_missing_path_logs_once_and_never_retries(py_run, cfg_dir):
    out = py_run(
        """
        import sys, logging
        sys.path.append(sys.argv[1])
        logging.basicConfig(format="%(levelname)s:%(message)s")
        from module.common.quennet import TaskConfig
        t = TaskConfig(conf_file=None)
        TaskConfig("a.yaml")
        assert not hasattr(t, "cfg")
        print("ok")
        """,
        cwd=cfg_dir, args=[PKG],
    )
    assert out.stdout.strip() == "ok"
    assert out.stderr.count("ERROR:Task config path missing") == 1


def test_bad_arguments_leave_the_flag_untouched(py_run, cfg_dir):
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        from module.common.quennet import TaskConfig
        try:
            TaskConfig("a.yaml", "b.yaml")
        except TypeError as e:
            print(e)
        print(TaskConfig("b.yaml").cfg["Feature"]["GroupIndex"])
        """,
        cwd=cfg_dir, args=[PKG],
    )
    assert out.stdout.splitlines() == ["__init__() takes at most 2 positional arguments (3 given)", "h"]


def test_safe_loader_refuses_python_objects(py_run, tmp_path):
    (tmp_path / "evil.yaml").write_text("Feature: !!python/object/apply:os.system ['echo pwned']\n")
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        from module.common.quennet import TaskConfig
        import yaml
        try:
            TaskConfig("evil.yaml")
        except yaml.YAMLError:
            print("refused")
        """,
        cwd=tmp_path, args=[PKG],
    )
    assert out.stdout.strip() == "refused"


@pytest.mark.parametrize("first,error,cfg_path", [
    ("'missing.yaml'", "FileNotFoundError", "missing.yaml"),
    ("''", "FileNotFoundError", ""),  # an empty text is a path, not a missing one
    ("5", "TypeError", None),  # no path at all: the absolute form fails first
])
def test_failed_first_construction_is_never_retried(py_run, cfg_dir, first, error, cfg_path):
    out = py_run(
        f"""
        import os, sys, logging
        sys.path.append(sys.argv[1])
        logging.basicConfig(format="%(levelname)s:%(message)s")
        import module.common.quennet as q
        calls = []
        real = q.YamlParser.parse
        q.YamlParser.parse = staticmethod(lambda p: calls.append(p) or real(p))
        try:
            q.TaskConfig({first})
        except Exception as e:
            print(type(e).__name__)
        t = q.TaskConfig("a.yaml")
        want = {cfg_path!r}
        print(calls, hasattr(t, "cfg"), getattr(t, "cfg_path", None) == (None if want is None else os.path.abspath(want)))
        """,
        cwd=cfg_dir, args=[PKG],
    )
    parsed = [] if cfg_path is None else [cfg_path]
    assert out.stdout.splitlines() == [error, f"{parsed} False True"]
    assert out.stderr == ""


def test_module_and_class_layout(py_run):
    out = py_run(
        """
        import logging, os, sys
        sys.path.append(sys.argv[1])
        import module.common.quennet as q
        from module.util.yaml_parser import YamlParser
        T = q.TaskConfig
        assert (q.os, q.YamlParser, q.Logger) == (os, YamlParser, logging.Logger)
        assert (T.__module__, T.__qualname__, T.__bases__, T.__doc__) == (
            "orbilux.module.common.quennet", "TaskConfig", (object,), None)
        assert isinstance(T.__dict__["__new__"], staticmethod)
        print(T._TaskConfig__species, T._TaskConfig__first_init)
        t = T.__new__(T, 1, x=2)
        print(T._TaskConfig__species is t, T._TaskConfig__first_init, T() is t, T._TaskConfig__first_init)
        """,
        args=[PKG],
    )
    assert out.stdout.splitlines() == ["None True", "True True True False"]


@pytest.mark.parametrize("parser_source", [None, "class Other:\n    pass\n"])
def test_parser_module_without_parser_fails_like_the_interpreter(py_run, tmp_path, parser_source):
    # A package folder of our own: the built module beside a parser module that is absent or
    # lacks YamlParser. The error is the one "from module.util.yaml_parser import YamlParser"
    # raises in Python.
    import glob
    import shutil

    (tmp_path / "module" / "common").mkdir(parents=True)
    (tmp_path / "module" / "util").mkdir()
    for so in glob.glob(f"{PKG}/module/common/quennet*.so"):
        shutil.copy(so, tmp_path / "module" / "common")
    if parser_source is not None:
        (tmp_path / "module" / "util" / "yaml_parser.py").write_text(parser_source)
    out = py_run(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        seen = []
        for stmt in ("from module.util.yaml_parser import YamlParser", "import module.common.quennet"):
            try:
                exec(stmt)
            except ImportError as e:
                seen.append((type(e).__name__, str(e), e.name, e.path))
        assert len(seen) == 2 and seen[0] == seen[1], seen
        assert "module.common.quennet" not in sys.modules
        print(seen[0][0])
        """,
        args=[str(tmp_path)],
    )
    assert out.stdout.strip() == ("ModuleNotFoundError" if parser_source is None else "ImportError")


def test_module_names_looked_up_at_construction(py_run, cfg_dir):
    # os and YamlParser bound in the module after loading serve the first construction; a
    # relative path is made absolute from the working folder, the parser gets it unchanged.
    out = py_run(
        """
        import os, sys
        sys.path.append(sys.argv[1])
        import module.common.quennet as q
        seen = []

        class Parser:
            @staticmethod
            def parse(path):
                seen.append(path)
                return {"doc": path}

        class Path:
            @staticmethod
            def abspath(path):
                seen.append(("abspath", path))
                return os.path.abspath(path)

        q.YamlParser = Parser
        q.os = type("os", (), {"path": Path})
        t = q.TaskConfig("sub/../a.yaml")
        assert t.cfg == {"doc": "sub/../a.yaml"}
        assert t.cfg_path == os.path.join(os.getcwd(), "a.yaml")
        assert seen == [("abspath", "sub/../a.yaml"), "sub/../a.yaml"], seen
        print("ok")
        """,
        cwd=cfg_dir, args=[PKG],
    )
    assert out.stdout.strip() == "ok"
