"""Loading the feature module: token tables, constants, imports and shared defaults."""

import pytest

import lexiform as L
from conftest import PKG

FEATURE_TYPE = [
    "COUNT", "CROSSCOUNT", "AGGREGATE", "NUNIQUE", "HISTSTAT", "TARGET", "ADD", "SUBTRACT",
    "ENTROPY", "MULTIPLY", "SINE", "COSINE", "SQUARE_ROOT", "PERCENTILE", "DIVIDE", "QUADRATIC",
    "COMBINE", "LOG", "SIGMOID", "ROUND", "RESIDUAL", "MINIMIZE", "MAXIMIZE",
]
TIME_FEATURE_TYPE = [
    "DAY_OF_YEAR", "DAY_OF_WEEK", "MONTH", "YEAR", "DELAY", "COUNT", "SUM", "SUBTRACT",
    "MULTIPLY", "DIVIDE", "BIGGER", "SMALLER", "EQUAL", "OROP", "CROSSRANK", "TCORRELATION",
    "TCOVARIANCE", "TSUM", "PRODUCT", "SOFTMAX", "DELTA", "INDNEUTRALIZE", "DECAY_LINEAR",
    "TS_MIN", "TS_MAX", "TS_ARGMAX", "TS_ARGMIN", "TS_RANK", "STDDEV", "TS_MEAN", "TS_O",
]


def members(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("__")}


@pytest.mark.parametrize(
    "cls, names, doc",
    [
        (L.FeatureType, FEATURE_TYPE, "\n    Feature Type class\n    "),
        (L.TimeFeatureType, TIME_FEATURE_TYPE, "\n    Time Feature Type Class\n    "),
    ],
)
def test_token_classes(cls, names, doc):
    m = members(cls)
    assert list(m) == names
    expected = {n: n.lower() for n in names}
    if "TCOVARIANCE" in expected:
        expected["TCOVARIANCE"] = "tcorvariance"
    assert m == expected
    assert all(type(v) is str for v in m.values())
    assert cls.__doc__ == doc
    assert cls.__bases__ == (object,) and type(cls) is type


def test_const():
    assert members(L.Const) == {
        "feature_separator": "|||",
        "head_character": "###",
        "tail_character": "$$$",
        "time_feature_separator": "@@@",
    }
    assert list(members(L.Const)) == ["feature_separator", "head_character", "tail_character",
                                      "time_feature_separator"]
    assert L.Const.__doc__ is None and L.Const.__bases__ == (object,)


def test_shared_token_values():
    for name in ("COUNT", "SUBTRACT", "MULTIPLY", "DIVIDE"):
        assert getattr(L.FeatureType, name) == getattr(L.TimeFeatureType, name)
    assert L.FeatureType.TARGET == "target" and L.TimeFeatureType.SUM == "sum"


def test_constants():
    assert L.AGGREGATE_TYPE == ["min", "max", "mean", "median", "var"]
    assert L.ADD_PROBABILITY == [0.5]
    assert L.TIME_SPAN == [1, 2, 3]
    assert [type(x) for x in L.TIME_SPAN] == [int] * 3


def test_imports_and_binding_order(py_run):
    # A fresh interpreter: other tests rebind module globals, which reorders the namespace.
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import collections

        import numpy
        import pandas
        import scipy.stats
        import sklearn.decomposition
        import sklearn.model_selection
        import sklearn.preprocessing
        import lexiform as L
        from module.common.quennet import TaskConfig

        assert L.pd is pandas and L.np is numpy and L.Counter is collections.Counter
        assert L.KFold is sklearn.model_selection.KFold
        assert L.TruncatedSVD is sklearn.decomposition.TruncatedSVD
        assert L.LabelEncoder is sklearn.preprocessing.LabelEncoder
        assert L.stats is scipy.stats
        assert L.TaskConfig is TaskConfig
        names = [k for k in vars(L) if not k.startswith("__")]
        head = ["pd", "np", "Counter", "KFold", "TruncatedSVD", "LabelEncoder", "stats", "TaskConfig",
                "Const", "FeatureType", "AGGREGATE_TYPE", "ADD_PROBABILITY", "TIME_SPAN", "TimeFeatureType"]
        assert names[: len(head)] == head, names
        for fn in ("split_features", "is_combination_feature", "left_merge", "concat", "name2feature",
                   "name2timefeature"):
            assert names.index(fn) > names.index("TimeFeatureType")
        print("ok")
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == "ok"


def test_one_module_under_both_names():
    import importlib

    assert importlib.import_module("orbilux.lexiform") is L
    assert L.__doc__ is None


def test_defaults_are_the_objects_made_at_load():
    store, cfg = L.name2feature.__defaults__
    assert type(store) is dict and cfg is None
    assert L.name2feature.__defaults__[0] is store
    for name in ("split_features", "is_combination_feature", "left_merge", "concat", "name2timefeature"):
        assert getattr(L, name).__defaults__ is None


@pytest.mark.parametrize("name", ["aggregate", "histstat"])
def test_statistics_default_is_the_module_list(name):
    fn = getattr(L, name, None)
    if fn is None:
        pytest.skip(f"{name} not bound in this build")
    assert fn.__defaults__[0] is L.AGGREGATE_TYPE


def test_aggregate_type_is_one_list_object(py_run):
    # Appending to the list reaches every default that holds it; rebinding the name does not.
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import lexiform as L
        original = L.AGGREGATE_TYPE
        holders = [f.__defaults__[0] for f in (getattr(L, n, None) for n in ("aggregate", "histstat"))
                   if f is not None]
        assert all(h is original for h in holders)
        L.AGGREGATE_TYPE.append("std")
        assert all(h == ["min", "max", "mean", "median", "var", "std"] for h in holders)
        L.AGGREGATE_TYPE = ["sum"]
        assert all(h is original for h in holders)
        import importlib
        assert importlib.import_module("orbilux.lexiform").AGGREGATE_TYPE == ["sum"]
        print("ok", len(holders))
        """,
        args=[PKG],
    )
    assert out.stdout.startswith("ok")


def test_loading_needs_the_package_folder(py_run):
    out = py_run(
        """
        import sys
        try:
            import orbilux.lexiform
        except ModuleNotFoundError as e:
            assert e.name == "module", e.name
            assert str(e) == "No module named 'module'", str(e)
        else:
            raise SystemExit("loaded without the package folder")
        assert "orbilux.lexiform" not in sys.modules
        # a failed load leaves nothing behind: with the folder the module loads
        sys.path.append(sys.argv[1])
        import orbilux.lexiform as L
        import lexiform
        assert lexiform is L and L.split_features("add###a|||b$$$") == ["add", "a", "b"]
        print("ok")
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == "ok"


def test_loading_creates_no_configuration(py_run, tmp_path):
    (tmp_path / "config.yaml").write_text("Feature:\n  TargetName: y\n  GroupIndex: g\n")
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import lexiform
        cfg = lexiform.TaskConfig("config.yaml").cfg
        print(cfg["Feature"]["GroupIndex"])
        """,
        cwd=tmp_path, args=[PKG],
    )
    assert out.stdout.strip() == "g"
