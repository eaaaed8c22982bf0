"""A module loaded under its top-level name is the same object under its package name."""

from conftest import PKG


def test_package_name_statement_after_top_level_import(py_run):
    out = py_run(
        """
        import sys
        import orbilux                       # the package, before its folder is on the path
        sys.path.append(sys.argv[1])
        import module.util.report as top
        import orbilux.module.util.report as qualified
        from orbilux.module.util import report
        assert top is qualified is report
        assert sys.modules["orbilux.module.util.report"] is top
        print(type(orbilux).__name__, hasattr(orbilux, "zephlin"))
        """,
        args=[PKG],
    )
    # The top-level name was never re-imported as the main module file.
    assert out.stdout.split() == ["module", "False"]


def test_top_level_import_alone_never_loads_the_main_module(py_run):
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import module.common.quennet
        print("orbilux" in sys.modules, "orbilux.module.common.quennet" in sys.modules)
        """,
        args=[PKG],
    )
    assert out.stdout.split() == ["False", "True"]
