"""Shared test set-up.

The extension modules are built in place (``make build``) into ``orbilux/``. Tests import
them the way a user does: the repository root on the search path gives the package
``orbilux``; the package folder appended at the end gives the top-level names
(``lexiform``, ``module.common.quennet``) that the main module itself makes available.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PKG = os.path.join(REPO, "orbilux")

if REPO not in sys.path:
    sys.path.insert(0, REPO)
if PKG not in sys.path:
    sys.path.append(PKG)


def run_python(code, *, cwd=None, env=None, args=(), flags=(), check=True, timeout=300):
    """Run `code` in a fresh interpreter with the package importable.

    Process-wide state (the configuration singleton, warning filters, the search path)
    can only be observed once per process, so such tests run here.
    """
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = REPO
    full_env["MPLBACKEND"] = "Agg"
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code), *args],
        cwd=cwd, env=full_env, capture_output=True, text=True, timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({proc.returncode})\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
        )
    return proc


def assert_ulp(actual, expected, ulps=4):
    """`actual` within `ulps` units in the last place of `expected`, NaN where it is NaN; with
    ulps=0, equal. For worked values of exp, log and the like: NumPy picks their code
    by the CPU at run time, and the last bits differ between those codes."""
    actual, expected = np.asarray(actual, dtype=np.float64), np.asarray(expected, dtype=np.float64)
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    a, e = actual[~np.isnan(expected)], expected[~np.isnan(expected)]
    with np.errstate(invalid="ignore"):
        off = np.where(a == e, 0.0, np.abs(a - e) / np.spacing(np.abs(e)))
    assert (off <= ulps).all(), f"{a.tolist()} is not within {ulps} ulp of {e.tolist()} ({off.tolist()} ulp)"


def pytest_configure(config):
    # matplotlib 3.7 still calls pyparsing's pre-3.0 method names, which newer pyparsing
    # releases warn about with a class of their own. pyparsing's last release for Python
    # 3.8 has no such class, and a filter naming a missing class stops pytest.
    import pyparsing

    if hasattr(pyparsing, "PyparsingDeprecationWarning"):
        config.addinivalue_line("filterwarnings", r"ignore::pyparsing.PyparsingDeprecationWarning:matplotlib\.")


def pytest_collection_modifyitems(config, items):
    # The package builds take minutes: handed out first, they run beside the rest of the
    # suite instead of ending it alone on one worker.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


@pytest.fixture
def py_run():
    return run_python
