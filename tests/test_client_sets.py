"""Training and validation sets: the split and their rebuilding from a training result."""

from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from fixtures.results import open_client, results  # noqa: F401


@pytest.fixture
def client(results, open_client):
    return open_client(results.folder("binary"))


def table(n, index=None):
    index = np.arange(n) if index is None else index
    return (pd.DataFrame({"a": np.arange(n, dtype=float)}, index=index),
            pd.Series(np.arange(n) % 2, index=index, name="y"))


@pytest.mark.parametrize("n,test_size,n_train", [(10, 0.25, 7), (101, 0.25, 75), (8, 0.0, 8), (8, 1.0, 0)])
def test_time_split_cuts_by_position(client, n, test_size, n_train):
    client.test_size = test_size
    # A float row index in descending order: a label slice would pick other rows.
    X, y = table(n, index=np.linspace(100.0, 0.0, n))
    X_tr, X_val, y_tr, y_val = client._split_train_test(X, y, "time")
    assert len(X_tr) == len(y_tr) == n_train and len(X_val) == len(y_val) == n - n_train
    assert X_tr.index.equals(y_tr.index) and X_val.index.equals(y_val.index)
    assert X_tr.index.tolist() == X.index[:n_train].tolist()


# -1.0 and -1 are PyFloat_AsDouble's failure value: out of range, not a failed conversion.
@pytest.mark.parametrize("test_size,shown", [
    (-0.1, "-0.1"), (1.5, "1.5"), (float("nan"), "nan"), (-1.0, "-1.0"), (-1, "-1"),
])
def test_time_split_refuses_a_share_outside_0_to_1(client, test_size, shown):
    client.test_size = test_size
    with pytest.raises(ValueError) as info:
        client._split_train_test(*table(10), "time")
    assert str(info.value) == f"test_size must lie between 0 and 1, got {shown}"


@pytest.mark.parametrize("test_size,error,message", [
    ("0.25", TypeError, "must be real number, not str"),
    (Fraction(10**400, 3), OverflowError, "integer division result too large for a float"),
])
def test_time_split_share_that_does_not_convert_keeps_its_error(client, test_size, error, message):
    client.test_size = test_size
    with pytest.raises(error) as info:
        client._split_train_test(*table(10), "time")
    assert str(info.value) == message


@pytest.mark.parametrize("split_type", ["random", "Stratified", "TIME", ""])
def test_other_texts_split_at_random(client, split_type):
    X, y = table(40)
    got = client._split_train_test(X, y, split_type)
    want = train_test_split(X, y, test_size=client.test_size, random_state=client.seed)
    for g, w in zip(got, want):
        assert g.index.tolist() == w.index.tolist()


@pytest.mark.parametrize("task,labels,bins", [
    ("classification", [0, 1] * 10, None),
    ("regression", [5, 1, 5, 3] * 5, None),
])
def test_stratified_split(client, task, labels, bins):
    client.task = task
    X = pd.DataFrame({"a": np.arange(len(labels))})
    y = pd.Series(labels)
    got = client._split_train_test(X, y, "stratified")
    strat = y if task == "classification" else pd.qcut(y.rank(method="first"), q=2, labels=False)
    want = train_test_split(X, y, test_size=client.test_size, random_state=client.seed, stratify=strat)
    for g, w in zip(got, want):
        assert g.index.tolist() == w.index.tolist()
    assert [a.index.tolist() for a in got] == [a.index.tolist() for a in client._split_train_test(X, y, "stratified")]


def test_rank_bins_split_equal_labels():
    ranks = pd.Series([1, 2, 2, 3]).rank(method="first")
    assert pd.qcut(ranks, q=2, labels=False).tolist() == [0, 0, 1, 1]


def test_split_type_must_be_text(client):
    with pytest.raises(TypeError, match="split_type"):
        client._split_train_test(*table(4), None)


# ---------------------------------------------------------------------------- get_train_validation_data

def _csv(results, kind, tmp_path):
    path = str(tmp_path / f"{kind}.csv")
    results.raw(kind).to_csv(path, index=False)
    return path


def test_needs_data_first(client, capsys):
    with pytest.raises(AssertionError, match="请输入数据集路径，或者先调用load_training_data函数。"):
        client.get_train_validation_data()
    assert capsys.readouterr().out == ""


def test_split_branch_and_reuse_of_the_loaded_table(results, client, tmp_path):
    path = _csv(results, "binary", tmp_path)
    X_tr, X_val, y_tr, y_val = client.get_train_validation_data(path)
    n = len(results.raw("binary"))
    assert len(X_tr) + len(X_val) == n and "label" not in X_tr.columns
    assert y_tr.name == y_val.name == "label" and y_tr.dtype == y_val.dtype == "int64"
    assert X_tr.index.equals(y_tr.index)
    kept = client.training_data
    assert "amount_usd" in kept.columns and kept["color"].dtype != object  # coded in place
    again = client.get_train_validation_data()
    assert client.training_data is kept and again[0].index.equals(X_tr.index)


def test_regression_labels_keep_their_values(results, open_client, tmp_path):
    z = open_client(results.folder("regression"))
    _, _, y_tr, y_val = z.get_train_validation_data(_csv(results, "regression", tmp_path))
    assert y_tr.dtype == y_val.dtype == "float64"
    raw = results.raw("regression")["price"]
    np.testing.assert_allclose(sorted(y_tr.tolist() + y_val.tolist()), sorted(raw.tolist()))


def test_time_split_of_a_time_series(results, open_client, tmp_path):
    z = open_client(results.folder("timeseries"))
    X_tr, X_val, y_tr, y_val = z.get_train_validation_data(_csv(results, "timeseries", tmp_path))
    n = len(results.raw("timeseries"))
    assert len(X_tr) == int(n * 0.75) and X_tr.index.tolist() == list(range(int(n * 0.75)))
    assert X_val["date"].dtype == "datetime64[ns]"


@pytest.mark.parametrize("extra,which", [(0, "X_train"), (1, "X_train_all")])
def test_automl_branch_takes_the_model_sets(results, open_client, tmp_path, extra, which):
    z = open_client(results.folder("binary", automl_running=True))
    state = z.model._state
    z.model.data_size_full = state.data_size[0] + extra
    X_tr, X_val, y_tr, y_val = z.get_train_validation_data(_csv(results, "binary", tmp_path))
    pd.testing.assert_frame_equal(X_tr, pd.DataFrame(getattr(state, which)))
    assert y_tr.name == "label" and y_tr.dtype == "int64"
    assert len(y_tr) == len(getattr(state, which.replace("X", "y")))
    val_X, val_y = z._validation_data()
    pd.testing.assert_frame_equal(X_val, val_X)
    pd.testing.assert_series_equal(y_val, val_y)


def test_failed_preparation_prints_and_exits(results, client, tmp_path, capsys):
    path = str(tmp_path / "bad.csv")
    pd.DataFrame({"label": ["yes"], "x": [1]}).to_csv(path, index=False)
    client.adv_features = ["add###missing|||x$$$"]
    client.time_index = "nowhere"
    with pytest.raises(SystemExit) as err:
        client.get_train_validation_data(path)
    assert err.value.code == -1
    out = capsys.readouterr().out
    assert out.startswith("请确保数据和上传到orbilux平台的数据一致。\n") and out.endswith("\n")
    assert client.training_data is not None


def test_failed_loading_keeps_the_earlier_table(client, tmp_path):
    client.training_data = "earlier"
    with pytest.raises(FileNotFoundError):
        client.get_train_validation_data(str(tmp_path / "none.csv"))
    assert client.training_data == "earlier"


def _endless():
    while True:
        yield None


@pytest.mark.parametrize("parts,message", [
    ((1, 2, 3), "need more than 3 values to unpack"),
    ([1], "need more than 1 value to unpack"),
    (iter(()), "need more than 0 values to unpack"),
    ((1, 2, 3, 4, 5), "too many values to unpack (expected 4)"),
    (_endless(), "too many values to unpack (expected 4)"),  # read only one item past the four
])
def test_split_results_that_do_not_unpack(results, client, tmp_path, parts, message):
    client._split_train_test = lambda X, y, split_type: parts
    with pytest.raises(ValueError) as err:
        client.get_train_validation_data(_csv(results, "binary", tmp_path))
    assert str(err.value) == message


def test_validation_pair_that_does_not_unpack(results, open_client, tmp_path):
    z = open_client(results.folder("binary", automl_running=True))
    z._validation_data = lambda: ("features",)
    with pytest.raises(ValueError) as err:
        z.get_train_validation_data(_csv(results, "binary", tmp_path))
    assert str(err.value) == "need more than 1 value to unpack"


class NoIter:
    __iter__ = None  # declared not iterable: the interpreter keeps iter()'s own words


class FailingIter:
    def __iter__(self):
        raise TypeError("no items today")


def interpreter_unpack_error(obj, names):
    """The TypeError text of `v0, v1, ... = obj` with `names` targets."""
    with pytest.raises(TypeError) as err:
        exec(", ".join(f"v{i}" for i in range(names)) + " = obj", {"obj": obj})
    return str(err.value)


@pytest.mark.parametrize("parts", [None, 3, 2.5, object(), NoIter(), FailingIter()],
                         ids=["None", "int", "float", "object", "no __iter__", "failing __iter__"])
@pytest.mark.parametrize("running", [False, True], ids=["split", "validation"])
def test_results_that_cannot_be_iterated(results, open_client, tmp_path, parts, running):
    z = open_client(results.folder("binary", automl_running=running))
    z._split_train_test = lambda X, y, split_type: parts
    z._validation_data = lambda: parts
    with pytest.raises(TypeError) as err:
        z.get_train_validation_data(_csv(results, "binary", tmp_path))
    assert str(err.value) == interpreter_unpack_error(parts, 2 if running else 4)
