"""Calling the package's function objects: argument errors, defaults, and calls that
change the function while it runs."""

import inspect
import sys

import pytest

import lexiform as L
from conftest import PKG


class Text(str):
    pass


N2F = "name2feature() takes"
LM = "left_merge() takes"


# name2feature(df, feature_space, lec_record_dt=<store>, cfg=None) and
# left_merge(data1, data2, on). When several problems coexist the first one found wins:
# too many positional arguments, then the first required parameter that neither position
# nor keyword filled (reported with its index as the count given), then the keywords in
# the order they were passed.
@pytest.mark.parametrize(
    "fn, args, kwargs, message",
    [
        (L.name2feature, (1, 2, 3, 4, 5), {"zz": 1}, N2F + " at most 4 positional arguments (5 given)"),
        (L.name2feature, (1,), {}, N2F + " at least 2 positional arguments (1 given)"),
        (L.name2feature, (), {"feature_space": []}, N2F + " at least 2 positional arguments (0 given)"),
        (L.name2feature, (), {"df": 1, "cfg": 1}, N2F + " at least 2 positional arguments (1 given)"),
        # a missing required parameter wins over a bad keyword
        (L.name2feature, (1,), {"zz": 1}, N2F + " at least 2 positional arguments (1 given)"),
        (L.name2feature, (1,), {"df": 1}, N2F + " at least 2 positional arguments (1 given)"),
        (L.name2feature, (1, 2), {"zz": 1}, "name2feature() got an unexpected keyword argument 'zz'"),
        (L.name2feature, (1, 2, 3), {"lec_record_dt": 1},
         "name2feature() got multiple values for keyword argument 'lec_record_dt'"),
        # keywords in the order given
        (L.name2feature, (1, 2), {"df": 1, "zz": 1}, "name2feature() got multiple values for keyword argument 'df'"),
        (L.name2feature, (1, 2), {"zz": 1, "df": 1}, "name2feature() got an unexpected keyword argument 'zz'"),
        (L.name2feature, (1, 2), {Text("df"): 1}, "name2feature() got multiple values for keyword argument 'df'"),
        (L.left_merge, (1,), {"on": 1}, LM + " exactly 3 positional arguments (1 given)"),
        (L.left_merge, (1, 2), {"data1": 1}, LM + " exactly 3 positional arguments (2 given)"),
        (L.left_merge, (), {"data1": 1, "data2": 2, "on": 3, "x": 4}, "left_merge() got an unexpected keyword argument 'x'"),
        (L.split_features, (), {}, "split_features() takes exactly 1 positional argument (0 given)"),
        (L.split_features, ("a", "b"), {}, "split_features() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_argument_errors(fn, args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        fn(*args, **kwargs)
    assert str(exc.value) == message


def test_keywords_equal_to_a_name_are_that_parameter():
    name = "".join(["k", "e", "y"])  # equal, not the interned name
    assert L.split_features(**{name: "a###b$$$"}) == ["a", "b"]
    assert L.split_features(**{Text("key"): "a###b$$$"}) == ["a", "b"]


def test_method_counts_include_the_instance(py_run):
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import logging
        logging.disable(logging.CRITICAL)
        from module.common.quennet import TaskConfig
        t = TaskConfig()
        for call in (lambda: t.__init__(1, 2), lambda: TaskConfig.__init__(),
                     lambda: t.__init__(self=t), lambda: t.__init__(1, conf_file=2)):
            try:
                call()
            except TypeError as e:
                print(e)
        """,
        args=[PKG],
    )
    assert out.stdout.splitlines() == [
        "__init__() takes at most 2 positional arguments (3 given)",
        "__init__() takes at least 1 positional argument (0 given)",
        "__init__() got multiple values for keyword argument 'self'",
        "__init__() got multiple values for keyword argument 'conf_file'",
    ]


def test_errors_keep_the_name_the_function_was_made_with(py_run):
    # __name__ is writable; the argument errors still name the function as defined
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import lexiform as L
        for name in ("other", "\\udc80"):
            L.split_features.__name__ = name
            try:
                L.split_features()
            except TypeError as e:
                print(e)
        """,
        args=[PKG],
    )
    assert out.stdout.splitlines() == ["split_features() takes exactly 1 positional argument (0 given)"] * 2


def test_defaults_replaced_while_the_body_runs(py_run):
    # The body keeps using the default objects of its own call even when the function's
    # __defaults__ is replaced (and the old tuple freed) meanwhile.
    out = py_run(
        """
        import sys
        sys.path.append(sys.argv[1])
        import pandas as pd
        import lexiform as L
        L.name2feature.__defaults__ = ({"mine": list(range(1000))}, None)

        def sine(df, c):
            L.name2feature.__defaults__ = ({}, None)
            junk = [[i] * 10 for i in range(20000)]
            df["sine###" + c + "$$$"] = 1.0
            return df

        seen = []

        def count(df, c, store):
            seen.append(sorted(store))
            df = df.copy()
            df["count###" + c + "$$$"] = 1.0
            return df

        L.sine, L.count = sine, count
        L.name2feature(pd.DataFrame({"x": [1.0]}), ["count###sine###x$$$$$$"])
        print(seen)
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == "[['mine']]"


@pytest.mark.parametrize(
    "defaults, required, message",
    [
        ((None,), 3, "name2feature() takes at least 3 positional arguments (2 given)"),
        ((), 4, "name2feature() takes exactly 4 positional arguments (2 given)"),
        (None, 4, "name2feature() takes exactly 4 positional arguments (2 given)"),
        (("a", "b", "c", {}, None), 0, None),  # the last ones serve, as for any function
    ],
)
def test_defaults_of_another_length(monkeypatch, defaults, required, message):
    monkeypatch.setattr(L.name2feature, "__defaults__", defaults)
    params = list(inspect.signature(L.name2feature).parameters.values())
    assert [p.default is inspect.Parameter.empty for p in params] == [True] * required + [False] * (4 - required)
    if message is None:
        assert L.name2feature([], []) == []
        assert [p.default for p in params] == ["b", "c", {}, None]
        assert L.name2feature(feature_space=[]) == "b"
    else:
        with pytest.raises(TypeError) as exc:
            L.name2feature([], [])
        assert str(exc.value) == message
        assert L.name2feature([], [], {}, None) == []


def _vectorcall_slot(func):
    # CPython exports PyObject_Vectorcall only from 3.11 on, so call the object's own
    # vectorcall function, where its type's tp_vectorcall_offset (the fifth field after the
    # variable-size object header) says it is.
    import ctypes

    assert type(func).__flags__ & (1 << 11)  # Py_TPFLAGS_HAVE_VECTORCALL
    word = ctypes.sizeof(ctypes.c_void_p)
    offset = ctypes.c_ssize_t.from_address(id(type(func)) + 3 * word + 4 * word).value
    assert offset > 0
    pointer = ctypes.c_void_p.from_address(id(func) + offset).value
    # The keyword names go as an address: None is then NULL, not Py_None.
    signature = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p
    )
    return signature(pointer)


def test_keyword_names_that_are_not_text_from_c():
    # The interpreter refuses such calls itself; a C caller can still make one.
    import ctypes

    vectorcall = _vectorcall_slot(L.split_features)
    args = (ctypes.py_object * 2)("a###b$$$", 5)
    names = (7,)
    with pytest.raises(TypeError) as exc:
        vectorcall(L.split_features, args, 1, id(names))
    assert str(exc.value) == "split_features() keywords must be strings"
    assert vectorcall(L.split_features, args, 1, None) == ["a", "b"]


# ---------------------------------------------------------------------------
# Module definition


def test_module_created_from_the_spec(py_run):
    # What the creation step copies from the import spec object, before the body runs.
    out = py_run(
        """
        import _imp, glob, sys, types
        sys.path.append(sys.argv[1])
        path = glob.glob(sys.argv[1] + "/module/common/quennet*.so")[0]
        loader = object()

        def spec(name, locations):
            return types.SimpleNamespace(name=name, origin=path, loader=loader, parent=None,
                                         submodule_search_locations=locations)

        a = _imp.create_dynamic(spec("one.quennet", None))
        b = _imp.create_dynamic(spec("two.quennet", ["/somewhere"]))
        assert (a.__name__, a.__file__, a.__loader__, a.__package__) == ("one.quennet", path, loader, None)
        assert not hasattr(a, "__path__") and b.__path__ == ["/somewhere"]
        assert not hasattr(a, "TaskConfig")
        _imp.exec_dynamic(a)
        _imp.exec_dynamic(a)  # the same module object again: nothing happens
        assert sys.modules["orbilux.module.common.quennet"] is a and hasattr(a, "TaskConfig")
        import module.common.quennet as q
        assert q is a
        print("ok")
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == "ok"


def test_qualified_name_entered_only_when_free(py_run):
    out = py_run(
        """
        import sys, types
        sys.path.append(sys.argv[1])
        taken = types.ModuleType("placeholder")
        sys.modules["orbilux.module.common.quennet"] = taken
        import module.common.quennet as q
        assert sys.modules["orbilux.module.common.quennet"] is taken
        assert sys.modules["module.common.quennet"] is q and q.TaskConfig.__module__ == "orbilux.module.common.quennet"
        print("ok")
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == "ok"
