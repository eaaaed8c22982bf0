"""The package as installed: the editable install of the two make commands, and a wheel
built from the checkout installed into a fresh virtual environment.

Every program here runs without PYTHONPATH, from a folder outside the checkout, so only an
installed package can be found.
"""

import glob
import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import PKG, REPO
from fixtures.release import release  # noqa: F401
from fixtures.results import results  # noqa: F401

WHERE = """
    import importlib.metadata, sys
    import orbilux.orbilux as main
    from orbilux.orbilux import zephlin, load_dataset
    print(main.__file__)
    print(importlib.metadata.version("orbilux"))
"""

# Opens a training result and predicts: every module of the package loads on the way.
PREDICT = """
    import json, sys
    import pandas as pd
    import orbilux
    from orbilux.orbilux import zephlin
    client = zephlin(sys.argv[1])
    print(orbilux.__file__)
    print(json.dumps(pd.Series(client.predict(pd.read_csv(sys.argv[2]))).tolist()))
"""


def run(python, code, cwd, *args, pythonpath=None):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["MPLBACKEND"] = "Agg"
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    proc = subprocess.run([python, "-c", textwrap.dedent(code), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def editable_source():
    """The folder the editable install of `make` names (None when not installed so)."""
    import importlib.metadata
    from urllib.parse import unquote, urlparse
    try:
        text = importlib.metadata.distribution("orbilux").read_text("direct_url.json")
    except importlib.metadata.PackageNotFoundError:
        return None
    return os.path.realpath(unquote(urlparse(json.loads(text or "{}").get("url", "")).path))


def test_installed_package_is_the_in_place_build(tmp_path):
    if editable_source() != os.path.realpath(REPO):
        pytest.skip("the suite runs from a copy of the checkout (make sanitize); the install names the checkout")
    where, version = run(sys.executable, WHERE, tmp_path)
    assert where in glob.glob(os.path.join(PKG, "orbilux.*.so")) and version == "0.1.0"


def test_another_checkout_on_the_search_path_wins(tmp_path):
    other = tmp_path / "other" / "orbilux"
    other.mkdir(parents=True)
    (other / "__init__.py").write_text("")
    (other / "orbilux.py").write_text("zephlin = load_dataset = None\n")
    where, _ = run(sys.executable, WHERE, tmp_path, pythonpath=str(tmp_path / "other"))
    assert where == str(other / "orbilux.py")


@pytest.mark.slow
def test_pip_install_into_a_fresh_environment(results, release, tmp_path):  # noqa: F811
    # The wheel of the project's release build, the one mintforge leaves (one build serves
    # both tests).
    wheel = release.wheel()

    # A fresh environment that borrows only the dependencies from this one (no network).
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    python = str(env / "bin" / "python")
    site = run(python, "import sysconfig; print(sysconfig.get_paths()['purelib'])", tmp_path)[0]
    with open(os.path.join(site, "dependencies.pth"), "w") as fh:
        fh.write(sysconfig.get_paths()["purelib"] + "\n")
    subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-index", "--no-deps",
                    str(wheel)], check=True, capture_output=True)

    folder = results.folder("binary")
    rows = tmp_path / "rows.csv"
    results.raw("binary").to_csv(rows, index=False)
    installed = run(python, PREDICT, tmp_path, folder, str(rows))
    in_place = run(sys.executable, PREDICT, tmp_path, folder, str(rows), pythonpath=REPO)
    assert installed[0] == os.path.join(site, "orbilux", "__init__.py")
    assert in_place[0] == os.path.join(PKG, "__init__.py")
    assert installed[1] == in_place[1] and len(json.loads(installed[1])) == len(results.raw("binary"))
