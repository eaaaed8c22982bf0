"""The quickstart runs end to end on a fresh interpreter."""

import os

from conftest import REPO


def test_quickstart(py_run, tmp_path):
    out = py_run(f"import runpy, sys; sys.argv = ['q', {str(tmp_path)!r}]; "
                 f"runpy.run_path({os.path.join(REPO, 'examples', 'quickstart.py')!r}, run_name='__main__')")
    assert "accuracy on 38 held-out bottles" in out.stdout
    accuracy = float(out.stdout.split("accuracy on 38 held-out bottles: ")[1].split()[0])
    assert accuracy > 0.8
    assert (tmp_path / "confusion_matrix.png").stat().st_size > 0
