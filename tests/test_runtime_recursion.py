"""Deeply nested feature names: recursion through the package's function objects is
bounded by the interpreter's recursion limit and by the C stack, and ends in RecursionError
instead of a crash. Each case runs in a fresh interpreter, so a crash fails the test
instead of killing the worker."""

import os

import pytest

from conftest import PKG

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

DEEP = """
import sys, threading
import pandas as pd
sys.path.append(sys.argv[1])
import lexiform as L

limit, stack_mb, depth = {limit!r}, {stack_mb!r}, {depth!r}
token = {token!r}
name = token + "###" + (token + "###") * (depth - 1) + "x" + "$$$" * depth
df = pd.DataFrame({{"x": [0.0, 1.0]}})
calls = {{
    "name2feature": lambda: L.name2feature(df, [name], {{}}),
    "name2formula": lambda: L.name2formula(name),
    "split_features": lambda: L.split_features(name)[0],
    "is_combination_feature": lambda: L.is_combination_feature(name),
}}

def run():
    for fn, call in calls.items():
        try:
            out = call()
            if fn in ("name2feature", "name2formula"):
                out = type(out).__name__
        except RecursionError:
            out = "RecursionError"
        print(fn, out)

if limit is not None:
    sys.setrecursionlimit(limit)
if stack_mb is None:
    run()
else:
    # A thread of a small stack: the recursion limit, raised far, is out of reach.
    threading.stack_size(stack_mb << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join()
"""


def _run(py_run, *, limit=None, stack_mb=None, depth, token="sigmoid"):
    proc = py_run(DEEP.format(limit=limit, stack_mb=stack_mb, depth=depth, token=token), args=[PKG], check=False)
    assert proc.returncode == 0, f"interpreter died ({proc.returncode})\n{proc.stderr[-2000:]}"
    return dict(line.split(" ", 1) for line in proc.stdout.splitlines())


@pytest.mark.parametrize("token", ["sigmoid", "sine"])
def test_deep_name_beyond_the_recursion_limit_raises_recursion_error(py_run, token):
    out = _run(py_run, depth=1100, token=token)
    assert out == {"name2feature": "RecursionError", "name2formula": "RecursionError",
                   "split_features": token, "is_combination_feature": "True"}


def test_deep_name_within_a_raised_limit_is_built(py_run):
    out = _run(py_run, limit=3000, depth=1100)
    # An instrumented build's frames are several times larger: its C stack ends first.
    built = ("DataFrame", "RecursionError") if SANITIZED else ("DataFrame",)
    assert out.pop("name2feature") in built
    assert out == {"name2formula": "str", "split_features": "sigmoid", "is_combination_feature": "True"}


@pytest.mark.parametrize("token", ["sigmoid", "sine"])
def test_deep_name_with_the_limit_out_of_reach_of_the_stack(py_run, token):
    # With a 2 MiB stack the C stack ends long before a limit of a million calls: the name
    # is either built or refused, never a crash.
    out = _run(py_run, limit=10**6, stack_mb=2, depth=2000, token=token)
    assert out["name2feature"] == "RecursionError"
    assert out["name2formula"] in ("str", "RecursionError")
    assert (out["split_features"], out["is_combination_feature"]) == (token, "True")


def test_each_thread_is_measured_against_its_own_stack(py_run):
    # The stack's bounds are found for each thread: those of the first thread that called,
    # kept for all, would put every other thread's frames beyond the reserve.
    proc = py_run(
        """
        import sys, threading
        sys.path.append(sys.argv[1])
        import lexiform as L

        def run():
            try:
                print(L.name2formula("sine###sine###x$$$$$$"))
            except RecursionError:
                print("RecursionError")

        run()
        t = threading.Thread(target=run)
        t.start()
        t.join()
        """,
        args=[PKG], check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["sin(sin(x))", "sin(sin(x))"]
