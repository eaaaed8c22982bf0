"""Chart methods of the client and the export of the model configuration."""

import types

import numpy as np
import pandas as pd
import pytest

import orbilux.orbilux as main
from fixtures.results import open_client, results  # noqa: F401

CHARTS = ["plot_confusion_matrix", "plot_regression_results", "plot_roc_curve", "plot_trends", "plot_box",
          "plot_kde"]


@pytest.fixture
def calls(monkeypatch):
    """Records what reaches each module-level chart function (looked up when a method runs)."""
    seen = []
    for name in CHARTS:
        monkeypatch.setattr(main, name, lambda *a, _n=name, **k: seen.append((_n, a, k)) or "drawn")
    return seen


@pytest.fixture
def client(results, open_client):
    return open_client(results.folder("multiclass"))


def test_confusion_matrix_classes_cover_both_inputs(client, calls):
    y_true = pd.Series([2, 0, 1, 0])
    y_pred = np.array([2, 3, 1, 0])
    assert client.plot_confusion_matrix(y_true, y_pred) is None
    (name, args, kw), = calls
    assert name == "plot_confusion_matrix" and kw == {}
    assert args[2].tolist() == [0, 1, 2, 3]
    assert args[3:] == (False, None, main.plt.cm.Blues, None)
    client.plot_confusion_matrix(y_true=y_true, y_pred=y_true.to_numpy(), path="p.png")
    assert calls[-1][1][2].tolist() == [0, 1, 2] and calls[-1][1][3:] == (False, None, main.plt.cm.Blues, "p.png")


def test_confusion_matrix_rows_match_their_tick_labels(client, tmp_path):
    # Drawn for real: the tick labels of the rows must name the matrix rows they stand at.
    import matplotlib.pyplot as plt
    y_true = ["bird", "cat", "cat", "dog"]
    y_pred = ["ant", "cat", "dog", "dog"]
    captured = {}
    real_clf = plt.clf
    plt.clf = lambda: captured.setdefault("labels", [t.get_text() for t in plt.gca().get_yticklabels()])
    try:
        client.plot_confusion_matrix(np.array(y_true), np.array(y_pred), path=str(tmp_path / "cm.png"))
    finally:
        plt.clf = real_clf
        real_clf()
    assert captured["labels"] == ["ant", "bird", "cat", "dog"]
    assert (tmp_path / "cm.png").stat().st_size > 0


@pytest.mark.parametrize("method,args", [
    ("plot_confusion_matrix", ([1], [1])),
    ("plot_roc_curve", ([1], [[1.0]])),
])
def test_classification_only(client, calls, method, args):
    for task in ("regression", "Classification"):
        client.task = task
        with pytest.raises(AssertionError) as err:
            getattr(client, method)(*args)
        assert str(err.value) == "该任务识别到不是分类任务，请确认任务类型！"
    assert calls == []


def test_without_assertions_the_task_is_not_read(py_run, results):
    out = py_run(
        """
        import sys
        import orbilux.orbilux as m
        m.plot_roc_curve = m.plot_confusion_matrix = lambda *a: print("drawn", len(a))
        z = m.zephlin(sys.argv[1])
        z.plot_roc_curve([0, 1], [[0.4, 0.6], [0.7, 0.3]])
        del z.task
        z.plot_confusion_matrix([0, 1], [1, 1])
        """,
        args=[results.folder("regression")], flags=["-O"],
    )
    assert out.stdout.split("\n")[:2] == ["drawn 5", "drawn 7"]


def test_roc_curve_class_count(client, calls):
    y = pd.Series([0, 2, 1, 2])
    client.plot_roc_curve(y, np.zeros((4, 3)))
    client.plot_roc_curve(y, np.zeros((4, 3)), 5, "macro", "r.png")
    assert [c[1][2:] for c in calls] == [(3, "both", None), (5, "macro", "r.png")]
    assert type(calls[0][1][2]) is int


def test_other_charts_forward_their_arguments(client, calls):
    X = pd.DataFrame({"f": [1, 2, 3], "t": [4, 5, 6]})
    y = pd.Series([0, 1, 0])
    assert client.plot_box(X, y, "f", "t") is None
    assert client.plot_kde(X, "f", path="k.png") is None
    assert client.plot_regression_scatter(y, y) is None
    assert client.plot_trend_comparison(X, "f", "t") is None
    assert [c[0] for c in calls] == ["plot_box", "plot_kde", "plot_regression_results", "plot_trends"]
    assert calls[0][1][1:] == (y, "f", "t", None) and calls[1][1][1:] == ("f", "k.png")
    assert calls[2][1][2:] == ("Model", None)
    feature, target = calls[3][1][:2]
    assert feature.tolist() == [1, 2, 3] and target.tolist() == [4, 5, 6] and calls[3][1][2:] == ("f", "t", None)


def test_trend_comparison_needs_both_columns(client, calls):
    with pytest.raises(KeyError):
        client.plot_trend_comparison(pd.DataFrame({"f": [1]}), "f", "t")
    assert calls == []


def test_charts_render_to_files(results, client, tmp_path):
    raw = results.raw("multiclass")
    proba = client.predict_proba(raw.copy())
    y = client.labelencode(raw["label"])
    client.plot_roc_curve(y, proba, path=str(tmp_path / "roc.png"))
    client.plot_regression_scatter(raw["x1"], raw["x2"].fillna(0), path=str(tmp_path / "reg.png"))
    client.plot_box(raw[["city"]], raw["x1"], "city", "x1", str(tmp_path / "sub" / "box.png"))
    for name in ("roc.png", "reg.png", "sub/box.png"):
        assert (tmp_path / name).stat().st_size > 0


# ---------------------------------------------------------------------------- model configuration

def test_configuration_of_the_trained_model(client):
    conf = client.model.best_config
    conf_before = dict(conf)
    client.model = types.SimpleNamespace(best_estimator=client.model.best_estimator, best_config=conf)
    got = client.obtain_model_configuration()
    assert list(got) == ["model_type", "model_params", "task"]
    assert got["model_type"] == "lgbm" and got["task"] == "classification"
    assert got["model_params"] is conf and "log_max_bin" not in conf
    assert conf["max_bin"] == (1 << conf_before["log_max_bin"]) - 1
    assert list(conf)[-1] == "max_bin"


@pytest.mark.parametrize("estimator,params,expected", [
    ("rf", {"max_leaves": 10, "log_max_bin": 8, "a": 1}, {"a": 1, "max_leaf_nodes": 10, "max_bin": 255}),
    ("rf", {"max_leaf_nodes": 20, "max_leaves": 10}, {"max_leaf_nodes": 20}),
    ("rf", {"max_bin": 100, "log_max_bin": 8}, {"max_bin": 255}),
    ("rf", {"log_max_bin": 0}, {"max_bin": 0}),
    ("rf", {"n": 3}, {"n": 3}),
    ("extra_tree", {"max_leaves": 7}, {"max_leaf_nodes": 7}),
    ("lgbm", {"max_leaves": 7, "log_max_bin": 3}, {"max_leaf_nodes": 7, "max_bin": 7}),
    ("xgb_limitdepth", {"max_leaves": 7}, {"max_leaf_nodes": 7}),
    # XGBoost's own parameter is "max_leaves": it stays, the bin count is still converted.
    ("xgboost", {"max_leaves": 10, "log_max_bin": 8, "a": 1}, {"max_leaves": 10, "a": 1, "max_bin": 255}),
    ("xgboost", {"max_leaf_nodes": 20, "max_leaves": 10}, {"max_leaf_nodes": 20, "max_leaves": 10}),
    ("XGBoost", {"max_leaves": 10}, {"max_leaf_nodes": 10}),
])
def test_parameter_conversions(client, estimator, params, expected):
    client.model = types.SimpleNamespace(best_estimator=estimator, best_config=params)
    got = client.obtain_model_configuration()
    assert got["model_params"] is params
    assert list(params.items()) == list(expected.items())
    assert client.obtain_model_configuration()["model_params"] == expected


def leaf_counts(xgb_model):
    trees = xgb_model.get_booster().trees_to_dataframe()
    return trees[trees["Feature"] == "Leaf"].groupby("Tree").size()


def test_exported_xgboost_configuration_bounds_the_leaves(client):
    import xgboost

    rng = np.random.default_rng(3)
    X = rng.normal(size=(500, 5))
    y = ((X[:, 0] * X[:, 1] + np.sin(3 * X[:, 2])) > 0).astype(int)
    client.model = types.SimpleNamespace(best_estimator="xgboost", best_config={
        "n_estimators": 4, "max_leaves": 4, "learning_rate": 0.5, "min_child_weight": 0.01})
    params = client.obtain_model_configuration()["model_params"]
    fitted = xgboost.XGBClassifier(**params, n_jobs=1, random_state=0).fit(X, y)
    assert leaf_counts(fitted).max() <= 4
    # Without the bound the same data grows bigger trees: the bound above is the parameter's doing.
    unbounded = {k: v for k, v in params.items() if k != "max_leaves"}
    assert leaf_counts(xgboost.XGBClassifier(**unbounded, n_jobs=1, random_state=0).fit(X, y)).max() > 4


def test_configuration_errors_pass_through(client):
    client.model = types.SimpleNamespace(best_estimator="x", best_config={"log_max_bin": 2.0})
    with pytest.raises(TypeError):
        client.obtain_model_configuration()
    client.model = types.SimpleNamespace(best_estimator="x", best_config=None)
    with pytest.raises(TypeError):
        client.obtain_model_configuration()
