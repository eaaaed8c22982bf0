"""Chart module: what each chart draws, where it saves, and how it ends.

Charts run on the Agg backend. `plt.show` is replaced by a recorder that takes a snapshot of
the current figure, since the chart clears it right after; `savefig` and `clf` are wrapped
to record the order of the ending.
"""

import io
import os
import warnings

os.environ["MPLBACKEND"] = "Agg"
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import seaborn as sns  # noqa: E402
from matplotlib.colors import to_hex  # noqa: E402
from sklearn.metrics import auc, roc_curve  # noqa: E402

import module.util.report as report  # noqa: E402

QUAL = "orbilux.module.util.report"


# ---------------------------------------------------------------------------
# Recording the ending and the figure it acts on


def _hex(c):
    return to_hex(c, keep_alpha=False)


def _text_info(t):
    return {"text": t.get_text(), "xy": tuple(float(v) for v in t.get_position()),
            "color": _hex(t.get_color()), "ha": t.get_ha(), "va": t.get_va(), "size": t.get_fontsize()}


def snapshot(fig):
    """Everything the tests look at, taken before the chart clears the figure."""
    snap = {"number": fig.number, "size": tuple(float(v) for v in fig.get_size_inches()),
            "n_axes": len(fig.axes)}
    if not fig.axes:
        return snap
    ax = fig.axes[0]
    legend = ax.get_legend()
    snap.update(
        title=ax.get_title(), xlabel=ax.get_xlabel(), ylabel=ax.get_ylabel(),
        xlim=tuple(ax.get_xlim()), ylim=tuple(ax.get_ylim()),
        lines=[{"label": ln.get_label(), "color": _hex(ln.get_color()), "lw": ln.get_linewidth(),
                "ls": ln.get_linestyle(), "x": np.asarray(ln.get_xdata(), dtype=float),
                "y": np.asarray(ln.get_ydata(), dtype=float)} for ln in ax.get_lines()],
        legend=None if legend is None else [t.get_text() for t in legend.get_texts()],
        legend_loc=None if legend is None else legend._loc,
        texts=[_text_info(t) for t in ax.texts],
        xticks=list(ax.get_xticks()), xticklabels=[t.get_text() for t in ax.get_xticklabels()],
        xtick_rotation=[t.get_rotation() for t in ax.get_xticklabels()],
        yticks=list(ax.get_yticks()), yticklabels=[t.get_text() for t in ax.get_yticklabels()],
        images=[(np.array(im.get_array()), im.get_cmap()) for im in ax.get_images()],
        collections=list(ax.collections),
        patches=[_hex(p.get_facecolor()) for p in ax.patches],
        grid=any(gl.get_visible() for gl in ax.xaxis.get_gridlines()),
    )
    buf = io.BytesIO()
    fig.savefig(buf, format="raw")
    snap["pixels"] = buf.getvalue()
    return snap


class Recorder:
    def __init__(self):
        self.events = []
        self.shown = []

    @property
    def last(self):
        return self.shown[-1]


@pytest.fixture
def rec(monkeypatch):
    r = Recorder()
    real_savefig, real_clf = plt.savefig, plt.clf

    def savefig(*args, **kwargs):
        r.events.append(("savefig", args, kwargs))
        return real_savefig(*args, **kwargs)

    def show(*args, **kwargs):
        r.events.append(("show", args, kwargs))
        r.shown.append(snapshot(plt.gcf()))

    def clf(*args, **kwargs):
        r.events.append(("clf", args, kwargs))
        return real_clf(*args, **kwargs)

    monkeypatch.setattr(plt, "savefig", savefig)
    monkeypatch.setattr(plt, "show", show)
    monkeypatch.setattr(plt, "clf", clf)
    plt.close("all")
    yield r
    plt.close("all")


def _events(rec):
    return [e[0] for e in rec.events]


# ---------------------------------------------------------------------------
# Small inputs for every chart

RNG = np.random.default_rng(7)
Y3 = np.array([0, 1, 2, 0, 1, 2, 0, 1, 2, 1])
S3 = np.array([[.7, .2, .1], [.2, .5, .3], [.1, .3, .6], [.4, .4, .2], [.3, .3, .4],
               [.2, .2, .6], [.5, .1, .4], [.1, .8, .1], [.3, .3, .4], [.6, .3, .1]])
Y2 = np.array([0, 1, 1, 0, 1, 0, 1, 0])
S2 = np.array([[.8, .2], [.3, .7], [.6, .4], [.7, .3], [.1, .9], [.4, .6], [.2, .8], [.9, .1]])
XTAB = pd.DataFrame({"num": RNG.normal(size=60), "cat": RNG.choice(["u", "v", "w"], 60)})
YTAB = RNG.normal(size=60)

# name, call(path), opens a figure of its own, folders made for the path
CHARTS = [
    ("plot_roc_curve", lambda p: report.plot_roc_curve(Y3, S3, 3, "both", p), True, False),
    ("plot_confusion_matrix", lambda p: report.plot_confusion_matrix(Y3, Y3[::-1], [0, 1, 2], False, None,
                                                                     report.plot_confusion_matrix.__defaults__[2], p),
     True, False),
    ("plot_regression_results", lambda p: report.plot_regression_results(YTAB, YTAB + 1, "M", p), True, False),
    ("plot_trends", lambda p: report.plot_trends(YTAB, YTAB ** 2, "a", "b", p), False, False),
    ("plot_kde", lambda p: report.plot_kde(XTAB, "num", p), False, True),
    ("plot_box", lambda p: report.plot_box(XTAB, YTAB, "cat", "t", p), False, True),
]
CHART_IDS = [c[0] for c in CHARTS]


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order():
    names = [n for n in vars(report) if not n.startswith("__")]
    assert names == ["os", "sns", "pd", "np", "plt", "roc_curve", "auc", "confusion_matrix",
                     "mean_squared_error", "r2_score", "label_binarize", "cycle",
                     "plot_roc_curve", "plot_confusion_matrix", "plot_regression_results", "plot_trends",
                     "normalize_array", "plot_kde", "plot_box", "mkdirs_save_path"]
    import itertools
    import sys

    import matplotlib.pyplot
    import sklearn.metrics
    import sklearn.preprocessing
    assert report.plt is matplotlib.pyplot and report.sns is sns and report.cycle is itertools.cycle
    assert report.roc_curve is sklearn.metrics.roc_curve
    assert report.label_binarize is sklearn.preprocessing.label_binarize
    assert report.__doc__ is None
    assert sys.modules[QUAL] is report


DOCS = {
    "plot_roc_curve": "\n    画ROC曲线的函数\n\n    参数：\n    - y_true：实际标签\n"
                      "    - y_score：每个样本对于各个类别的预测概率或决策函数值\n    - n_classes：类别数量\n    ",
    "plot_confusion_matrix": "\n    画混淆矩阵的函数\n\n    参数：\n    - y_true：实际标签\n    - y_pred：预测标签\n"
                             "    - classes：类别名称列表\n    - normalize：是否对混淆矩阵进行归一化\n"
                             "    - title：图表标题\n    - cmap：颜色图谱\n    ",
    "plot_regression_results": "\n    画出回归任务的预测值和真实值的曲线图，并显示模型评估指标。\n\n    参数：\n"
                               "    - y_true: array-like，真实值的数组\n    - y_pred: array-like，预测值的数组\n"
                               "    - model_name: str，模型的名称，用于图例\n"
                               "    - save_path: str，保存图形的路径，如果为None，则直接显示图形\n    ",
    "plot_trends": "\n    画出两个一维数组的变化趋势曲线对比图。\n\n    参数：\n    - array1: 第一个一维数组\n"
                   "    - array2: 第二个一维数组\n    - label1: 第一个数组的标签（默认为'Array 1'）\n"
                   "    - label2: 第二个数组的标签（默认为'Array 2'）\n    ",
    "normalize_array": "\n    将数组归一化到指定的范围。\n\n    参数：\n    - array: 要归一化的数组\n"
                       "    - new_min: 归一化后的最小值\n    - new_max: 归一化后的最大值\n\n    返回：\n"
                       "    - 归一化后的数组\n    ",
    "plot_kde": None,
    "plot_box": None,
    "mkdirs_save_path": None,
}

SIGNATURES = {
    "plot_roc_curve": "(y_true, y_score, n_classes, roc_type='both', path=None)",
    "plot_confusion_matrix": "(y_true, y_pred, classes, normalize=False, title=None, cmap=<CMAP>, path=None)",
    "plot_regression_results": "(y_true, y_pred, model_name='Model', save_path=None)",
    "plot_trends": "(array1, array2, label1='Array 1', label2='Array 2', save_path=None)",
    "normalize_array": "(array, new_min, new_max)",
    "plot_kde": "(X_train, numeric_select_feature, save_path=None)",
    "plot_box": "(X_train, y_train, categorical_select_feature, target_name, save_path=None)",
    "mkdirs_save_path": "(path)",
}


@pytest.mark.parametrize("name", list(DOCS))
def test_function_layout(name):
    import inspect
    f = getattr(report, name)
    assert f.__doc__ == DOCS[name]
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, QUAL)
    assert f.__annotations__ == {}
    sig = str(inspect.signature(f)).replace(repr(report.plt.cm.Blues), "<CMAP>")
    assert sig == SIGNATURES[name]


def test_confusion_default_colour_map_is_the_one_read_at_load():
    assert report.plot_confusion_matrix.__defaults__ == (False, None, plt.cm.Blues, None)
    assert report.plot_confusion_matrix.__defaults__[2] is plt.cm.Blues


def test_second_load_is_the_same_module_and_keeps_the_colour_map(py_run):
    py_run("""
        import importlib.util, os, sys
        sys.path.append(os.path.join(os.environ["PYTHONPATH"], "orbilux"))
        import module.util.report as r
        import matplotlib.pyplot as plt
        blues = plt.cm.Blues
        plt.cm.Blues = plt.cm.Reds
        q = importlib.import_module("orbilux.module.util.report")
        assert q is r and sys.modules["orbilux.module.util.report"] is r
        spec = importlib.util.spec_from_file_location("module.util.report", r.__file__)
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        assert again is r
        assert r.plot_confusion_matrix.__defaults__[2] is blues
    """)


# ---------------------------------------------------------------------------
# The common ending


@pytest.mark.parametrize("name,call,opens,makes_folders", CHARTS, ids=CHART_IDS)
def test_no_path_shows_and_clears_without_saving(rec, tmp_path, monkeypatch, name, call, opens, makes_folders):
    monkeypatch.chdir(tmp_path)
    plt.figure()
    before = plt.get_fignums()
    assert call(None) is None
    assert _events(rec) == ["show", "clf"]
    assert all(args == () and kwargs == {} for _, args, kwargs in rec.events)
    assert os.listdir(tmp_path) == []
    # The figure shown is the one cleared, and it stays registered.
    fig = plt.gcf()
    assert rec.last["number"] == fig.number and rec.last["n_axes"] >= 1
    assert fig.axes == []
    after = plt.get_fignums()
    assert after == (before + [max(before) + 1] if opens else before)


@pytest.mark.parametrize("name,call,opens,makes_folders", CHARTS, ids=CHART_IDS)
def test_path_saves_then_shows_and_clears(rec, tmp_path, name, call, opens, makes_folders):
    path = str(tmp_path / f"{name}.png")
    call(path)
    assert _events(rec) == ["savefig", "show", "clf"]
    assert rec.events[0][1] == (path,) and rec.events[0][1][0] is path and rec.events[0][2] == {}
    with open(path, "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("name,call,opens,makes_folders", CHARTS, ids=CHART_IDS)
def test_path_in_missing_folders(rec, tmp_path, name, call, opens, makes_folders):
    path = str(tmp_path / "a" / "b" / "chart.png")
    if makes_folders:
        call(path)
        assert os.path.isfile(path)
        assert _events(rec) == ["savefig", "show", "clf"]
    else:
        with pytest.raises(FileNotFoundError):
            call(path)
        assert not os.path.exists(tmp_path / "a")
        # A failed save leaves the drawing current: neither shown nor cleared.
        assert _events(rec) == ["savefig"]
        assert plt.gcf().axes


@pytest.mark.parametrize("name,call,opens,makes_folders", CHARTS, ids=CHART_IDS)
def test_empty_path_goes_to_savefig(rec, tmp_path, monkeypatch, name, call, opens, makes_folders):
    monkeypatch.chdir(tmp_path)
    seen = []
    monkeypatch.setattr(plt, "savefig", lambda *a, **k: seen.append((a, k)))
    call("")
    assert seen == [(("",), {})]
    assert _events(rec) == ["show", "clf"]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name,call,opens,makes_folders", [c for c in CHARTS if c[3]], ids=["plot_kde", "plot_box"])
def test_bare_file_name_saves_in_working_folder(rec, tmp_path, monkeypatch, name, call, opens, makes_folders):
    monkeypatch.chdir(tmp_path)
    call("chart.png")
    assert os.listdir(tmp_path) == ["chart.png"]


def test_charts_drawing_on_current_figure_take_its_size(rec):
    # A cleared regression figure (10 x 6) stays current under Agg; the next chart draws on it.
    report.plot_regression_results(YTAB, YTAB, "M")
    report.plot_trends(YTAB, YTAB, "a", "b")
    report.plot_kde(XTAB, "num")
    report.plot_box(XTAB, YTAB, "cat", "t")
    assert [s["size"] for s in rec.shown] == [(10.0, 6.0)] * 4
    assert len({s["number"] for s in rec.shown}) == 1


def test_module_names_are_looked_up_at_call_time(rec, monkeypatch):
    calls = []

    def fake_normalize(array, lo, hi):
        calls.append(("normalize_array", lo, hi))
        return np.asarray(array, dtype=float)

    def fake_mkdirs(path):
        calls.append(("mkdirs_save_path", path))
        return path

    monkeypatch.setattr(report, "normalize_array", fake_normalize)
    monkeypatch.setattr(report, "mkdirs_save_path", fake_mkdirs)
    monkeypatch.setattr(report, "auc", lambda x, y: calls.append("auc") or 0.5)
    monkeypatch.setattr(plt, "savefig", lambda p: calls.append(("savefig", p)))
    report.plot_trends([1.0, 3.0], [2.0, 5.0])
    report.plot_kde(XTAB, "num", "k.png")
    report.plot_roc_curve(Y3, S3, 3, "micro")
    assert calls[:4] == [("normalize_array", 1, 2), ("normalize_array", 0, 1),
                         ("mkdirs_save_path", "k.png"), ("savefig", "k.png")]
    # three classes, micro and macro: the macro area is computed even when not drawn
    assert calls[4:] == ["auc"] * 5
    assert rec.shown[0]["lines"][0]["y"].tolist() == [1.0, 3.0]
    assert rec.shown[2]["legend"][-1] == "micro-average ROC curve (area = 0.50)"


def test_arguments_by_keyword(rec):
    report.plot_roc_curve(y_true=Y2, y_score=S2, n_classes=2, roc_type="macro", path=None)
    report.plot_trends(array1=[1, 2], array2=[3, 4], label1="p", label2="q", save_path=None)
    assert rec.shown[0]["legend"][-1].startswith("macro-average")
    assert rec.shown[1]["legend"] == ["p", "q"]
    with pytest.raises(TypeError, match=r"plot_kde\(\) takes at most 3 positional arguments \(4 given\)"):
        report.plot_kde(XTAB, "num", None, None)


# ---------------------------------------------------------------------------
# ROC curves

CLASS_COLOURS = [_hex(c) for c in ("aqua", "darkorange", "cornflowerblue")]
MICRO = ("micro", _hex("deeppink"))
MACRO = ("macro", _hex("navy"))


def _make_scores(n_classes, n=60, seed=3):
    rng = np.random.default_rng(seed)
    y = np.arange(n) % n_classes
    s = rng.random((n, n_classes))
    s[np.arange(n), y] += 0.4
    return y, s / s.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("roc_type,averages", [
    ("both", [MICRO, MACRO]), ("micro", [MICRO]), ("macro", [MACRO]),
    ("Both", []), ("none", []), (None, []),
])
@pytest.mark.parametrize("n_classes", [3, 5])
def test_roc_curves_and_legend(rec, n_classes, roc_type, averages):
    y, s = _make_scores(n_classes)
    report.plot_roc_curve(y, s, n_classes, roc_type)
    snap = rec.last
    assert snap["size"] == (8.0, 6.0)
    lines = snap["lines"]
    assert len(lines) == n_classes + len(averages) + 1
    for i in range(n_classes):
        fpr, tpr, _ = roc_curve((y == i).astype(int), s[:, i])
        ln = lines[i]
        assert ln["label"] == f"ROC curve of class {i} (area = {auc(fpr, tpr):0.2f})"
        assert (ln["color"], ln["lw"], ln["ls"]) == (CLASS_COLOURS[i % 3], 2, "-")
        np.testing.assert_array_equal(ln["x"], fpr)
        np.testing.assert_array_equal(ln["y"], tpr)
    for ln, (kind, colour) in zip(lines[n_classes:], averages):
        assert ln["label"].startswith(f"{kind}-average ROC curve (area = ")
        assert (ln["color"], ln["lw"], ln["ls"]) == (colour, 4, ":")
    diagonal = lines[-1]
    assert diagonal["label"].startswith("_") and diagonal["color"] == "#000000"
    assert (diagonal["lw"], diagonal["ls"], diagonal["x"].tolist(), diagonal["y"].tolist()) == (2, "--", [0, 1], [0, 1])
    assert snap["legend"] == [ln["label"] for ln in lines[:-1]]
    assert snap["legend_loc"] == 4  # lower right
    assert (snap["xlim"], snap["ylim"]) == ((0.0, 1.0), (0.0, 1.05))
    assert (snap["title"], snap["xlabel"], snap["ylabel"]) == (
        "Receiver Operating Characteristic (ROC) Curve", "False Positive Rate", "True Positive Rate")


def test_roc_micro_and_macro_values(rec):
    y, s = _make_scores(3)
    report.plot_roc_curve(y, s, 3)
    micro, macro = rec.last["lines"][3:5]
    bin_ = np.eye(3, dtype=int)[y]
    fpr, tpr, _ = roc_curve(bin_.ravel(), s.ravel())
    np.testing.assert_array_equal(micro["x"], fpr)
    assert micro["label"] == f"micro-average ROC curve (area = {auc(fpr, tpr):0.2f})"
    curves = [roc_curve(bin_[:, i], s[:, i])[:2] for i in range(3)]
    all_fpr = np.unique(np.concatenate([c[0] for c in curves]))
    mean_tpr = sum(np.interp(all_fpr, f, t) for f, t in curves) / 3
    np.testing.assert_allclose(macro["x"], all_fpr)
    np.testing.assert_allclose(macro["y"], mean_tpr, rtol=1e-15)
    assert macro["label"] == f"macro-average ROC curve (area = {auc(all_fpr, mean_tpr):0.2f})"


@pytest.mark.parametrize("roc_type,labels", [
    ("both", ["ROC curve of class 0", "micro-average", "macro-average"]),
    ("micro", ["ROC curve of class 0", "micro-average"]),
])
def test_roc_binary_draws_one_curve_from_second_column(rec, roc_type, labels):
    report.plot_roc_curve(Y2, S2, 2, roc_type)
    lines = rec.last["lines"]
    assert [ln["label"].split(" ROC")[0].split(" (")[0] for ln in lines[:-1]] == labels
    fpr, tpr, _ = roc_curve(Y2, S2[:, 1])
    for ln in lines[:2]:
        # the micro-average is the class curve again
        np.testing.assert_array_equal(ln["x"], fpr)
        np.testing.assert_array_equal(ln["y"], tpr)
        assert ln["label"].endswith(f"(area = {auc(fpr, tpr):0.2f})")
    assert lines[0]["color"] == CLASS_COLOURS[0]


@pytest.mark.parametrize("y_score,n_classes,error", [
    (S2[:, :1], 2, IndexError),
    (S3, 3.0, TypeError),
    (np.hstack([S3, S3[:, :1]]), 3, ValueError),
])
def test_roc_bad_input_fails_before_a_figure(rec, y_score, n_classes, error):
    with pytest.raises(error):
        report.plot_roc_curve(Y3, y_score, n_classes)
    assert plt.get_fignums() == [] and rec.events == []


# roc_curve's (fpr, tpr, thresholds) is unpacked as three names: a module `roc_curve` that
# hands back another count of values fails as the unpacking does, before a figure.
@pytest.mark.parametrize("extra,message", [
    (lambda r: r[:2], r"not enough values to unpack \(expected 3, got 2\)"),
    (lambda r: (*r, None), r"too many values to unpack \(expected 3\)"),
], ids=["two", "four"])
def test_roc_curve_of_another_count_of_values_fails_as_unpacking(rec, monkeypatch, extra, message):
    monkeypatch.setattr(report, "roc_curve", lambda *a: extra(roc_curve(*a)))
    with pytest.raises(ValueError, match=message):
        report.plot_roc_curve(Y3, S3, 3)
    assert plt.get_fignums() == [] and rec.events == []


# Each (class, colour) of the module's `zip` is unpacked as two names.
def test_roc_class_colour_pairs_are_unpacked(rec, monkeypatch):
    monkeypatch.setattr(report, "zip", lambda *a: ((*p, None) for p in zip(*a)), raising=False)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        report.plot_roc_curve(Y3, S3, 3)


# ---------------------------------------------------------------------------
# Confusion matrix


def _cells(snap):
    return [(t["text"], t["xy"], t["color"]) for t in snap["texts"]]


WHITE, BLACK = "#ffffff", "#000000"


def test_confusion_counts_threshold_and_layout(rec):
    # rows: true 0 -> predicted 0, 0, 1 ; true 1 -> predicted 1
    report.plot_confusion_matrix([0, 0, 0, 1], [0, 0, 1, 1], ["no", "yes"])
    snap = rec.last
    assert snap["size"] == (4.0, 4.0)
    assert snap["n_axes"] == 2  # the image and its colour bar
    assert _cells(snap) == [("2", (0.0, 0.0), WHITE), ("1", (1.0, 0.0), BLACK),
                            ("0", (0.0, 1.0), BLACK), ("1", (1.0, 1.0), BLACK)]
    assert all((t["ha"], t["va"]) == ("center", "center") for t in snap["texts"])
    (image, cmap), = snap["images"]
    assert image.tolist() == [[2, 1], [0, 1]] and cmap is plt.cm.Blues
    assert snap["xticks"] == [0, 1] and snap["xticklabels"] == ["no", "yes"]
    assert snap["yticks"] == [0, 1] and snap["yticklabels"] == ["no", "yes"]
    assert snap["xtick_rotation"] == [45.0, 45.0]
    assert (snap["title"], snap["xlabel"], snap["ylabel"]) == ("Confusion Matrix", "Predicted Label", "True Label")


@pytest.mark.parametrize("normalize,title,shown", [
    (False, None, "Confusion Matrix"),
    (False, "", "Confusion Matrix"),
    (True, None, "Normalized Confusion Matrix"),
    (True, "", "Normalized Confusion Matrix"),
    (False, "Mine", "Mine"),
    (True, "Mine", "Mine"),
])
def test_confusion_title(rec, normalize, title, shown):
    report.plot_confusion_matrix([0, 1, 1], [0, 1, 0], [0, 1], normalize, title)
    assert rec.last["title"] == shown


def test_confusion_normalized_rows_and_given_cmap(rec):
    report.plot_confusion_matrix([0, 0, 0, 1, 2, 2], [0, 1, 1, 1, 2, 0], ["a", "b", "c"], True, None, plt.cm.Greens)
    snap = rec.last
    assert snap["size"] == (5.0, 5.0)
    assert [t["text"] for t in snap["texts"]] == ["0.33", "0.67", "0.00", "0.00", "1.00", "0.00",
                                                 "0.50", "0.00", "0.50"]
    # threshold 0.5: only cells strictly above it are white
    assert [t["color"] for t in snap["texts"]] == [BLACK, WHITE, BLACK, BLACK, WHITE, BLACK, BLACK, BLACK, BLACK]
    assert snap["images"][0][1] is plt.cm.Greens


def test_confusion_normalizing_converts_before_summing_rows(rec, monkeypatch):
    calls = []

    class Matrix(np.ndarray):
        def astype(self, *args, **kwargs):
            calls.append(("astype",) + args)
            return super().astype(*args, **kwargs)

        def sum(self, *args, **kwargs):
            calls.append(("sum",) + tuple(kwargs.items()))
            return super().sum(*args, **kwargs)

    monkeypatch.setattr(report, "confusion_matrix", lambda t, p: np.array([[2, 1], [0, 1]]).view(Matrix))
    report.plot_confusion_matrix([0], [0], ["a", "b"], True)
    assert calls[:2] == [("astype", "float"), ("sum", ("axis", 1))]
    assert [t["text"] for t in rec.last["texts"]] == ["0.67", "0.33", "0.00", "1.00"]


@pytest.mark.parametrize("normalize,colours", [
    (False, [WHITE, BLACK, BLACK, BLACK]),
    # the extra label's row holds no true sample: NaN max, nothing compares above it
    (True, [BLACK] * 4),
])
def test_confusion_label_outside_classes(rec, normalize, colours):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        report.plot_confusion_matrix([0, 0, 0, 1], [0, 0, 9, 1], [0, 1], normalize)
    snap = rec.last
    assert snap["images"][0][0].shape == (3, 3)
    assert [t["xy"] for t in snap["texts"]] == [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
    assert [t["color"] for t in snap["texts"]] == colours
    assert snap["xticklabels"] == ["0", "1"]


def test_confusion_classes_longer_than_matrix_leaves_figure_drawn(rec):
    with pytest.raises(IndexError):
        report.plot_confusion_matrix([0, 1], [0, 1], ["a", "b", "c"])
    assert rec.events == []
    ax = plt.gcf().axes[0]
    assert [t.get_text() for t in ax.texts] == ["1", "0"]  # row 0 drawn, then the edge


# ---------------------------------------------------------------------------
# Regression scatter and trends


@pytest.mark.parametrize("model_name,title,entry", [
    ("Model", "Model Regression Results", "Model Model"),
    ("LGBM", "LGBM Regression Results", "LGBM Model"),
    (3, "3 Regression Results", "3 Model"),
])
def test_regression_chart(rec, model_name, title, entry):
    report.plot_regression_results(np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 4.0]), model_name)
    snap = rec.last
    assert snap["size"] == (10.0, 6.0)
    assert (snap["title"], snap["xlabel"], snap["ylabel"]) == (title, "True Values", "Predictions")
    assert snap["legend"] == [entry, "Ideal Line"] and snap["legend_loc"] == 2  # upper left
    scatter, = snap["collections"]
    assert scatter.get_offsets().tolist() == [[1, 1], [2, 2], [3, 4]]
    assert _hex(scatter.get_facecolor()[0]) == _hex("blue") and scatter.get_alpha() == 0.7
    assert _hex(scatter.get_edgecolor()[0]) == BLACK
    diag, = snap["lines"]
    assert (diag["x"].tolist(), diag["y"].tolist(), diag["color"], diag["ls"], diag["lw"]) == (
        [1, 3], [1, 3], BLACK, "--", 4)
    metrics, = snap["texts"]
    assert (metrics["text"], metrics["xy"], metrics["va"], metrics["size"]) == (
        "MSE = 0.33\nR^2 = 0.50", (1.0, 3.0), "top", 12)
    assert snap["grid"]


def test_regression_default_name_and_series_input(rec):
    y = pd.Series([5.0, 1.0, 3.0], index=[10, 11, 12])
    report.plot_regression_results(y, y * 2)
    assert rec.last["title"] == "Model Regression Results"
    assert rec.last["lines"][0]["x"].tolist() == [1, 5]


def test_regression_failures(rec):
    with pytest.raises(ValueError):
        report.plot_regression_results(np.arange(3.0), np.arange(4.0))
    assert plt.get_fignums() == []
    # a plain list has no min(): the figure is open with the scatter drawn
    with pytest.raises(AttributeError):
        report.plot_regression_results([1.0, 2.0], [1.0, 2.0])
    assert len(plt.gcf().axes[0].collections) == 1 and rec.events == []


@pytest.mark.parametrize("n1,n2,drawn", [(250, 250, 100), (30, 30, 30), (120, 300, 100)])
def test_trends_cut_to_first_hundred(rec, n1, n2, drawn):
    a1 = np.arange(n1, dtype=float) ** 2
    a2 = np.sin(np.arange(n2) / 5.0)
    report.plot_trends(a1, a2)
    first, second, ref = rec.last["lines"]
    assert first["x"].tolist() == list(range(1, drawn + 1)) == second["x"].tolist()
    cut = a1[:drawn]
    np.testing.assert_allclose(first["y"], 1 + (cut - cut.min()) / (cut.max() - cut.min()))
    assert (first["y"].min(), first["y"].max(), second["y"].min(), second["y"].max()) == (1, 2, 0, 1)
    assert [first["label"], second["label"]] == ["Array 1", "Array 2"] == rec.last["legend"]


def test_trends_chart(rec):
    report.plot_trends(pd.Series([0, 5, 10], index=[7, 3, 9]), [2, 4, 6], "feature", "target")
    snap = rec.last
    first, second, ref = snap["lines"]
    assert (first["x"].tolist(), first["y"].tolist()) == ([1, 2, 3], [1.0, 1.5, 2.0])
    assert (second["x"].tolist(), second["y"].tolist()) == ([1, 2, 3], [0.0, 0.5, 1.0])
    assert first["color"] != second["color"]
    assert (ref["y"].tolist(), ref["color"], ref["ls"], ref["lw"]) == ([1, 1], BLACK, "--", 3)
    assert snap["legend"] == ["feature", "target"]
    assert (snap["title"], snap["xlabel"], snap["ylabel"]) == (
        "Comparison of trends after feature and label normalization", "Sample ID", "Value")
    assert snap["grid"]


def test_trends_constant_series_draws_nan(rec):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        report.plot_trends(np.ones(5), np.arange(5.0))
    assert np.isnan(rec.last["lines"][0]["y"]).all()


def test_trends_different_lengths_fail_in_second_plot(rec):
    with pytest.raises(ValueError):
        report.plot_trends(np.arange(5.0), np.arange(4.0))
    assert len(plt.gca().get_lines()) == 1 and rec.events == []


# ---------------------------------------------------------------------------
# Density and box charts


@pytest.mark.parametrize("key,title", [("num", "Kernel Density Plot of num"), (0, "Kernel Density Plot of 0")])
def test_kde_chart(rec, key, title):
    X = XTAB.rename(columns={"num": key})
    report.plot_kde(X, key)
    snap = rec.last
    assert (snap["title"], snap["xlabel"], snap["ylabel"]) == (title, "Values", "Density")
    fill, = snap["collections"]  # a filled curve, outlined in the same colour
    assert _hex(fill.get_facecolor()[0]) == _hex(fill.get_edgecolor()[0]) == _hex("skyblue")
    assert fill.get_facecolor()[0][3] < 1


def test_kde_missing_key_fails_before_drawing(rec):
    with pytest.raises(KeyError):
        report.plot_kde(XTAB, "nope", "never/made.png")
    assert plt.get_fignums() == [] and not os.path.exists("never")


@pytest.fixture
def boxdata(monkeypatch):
    """The table handed to seaborn's boxplot."""
    seen = []
    real = sns.boxplot

    def boxplot(**kwargs):
        seen.append(kwargs["data"])
        return real(**kwargs)

    monkeypatch.setattr(report, "sns", type("S", (), {"boxplot": staticmethod(boxplot)}))
    return seen


def test_box_rows_paired_by_index_label(rec, boxdata):
    X = pd.DataFrame({"c": ["a", "b", "a"]}, index=[2, 0, 5])
    report.plot_box(X, np.array([10.0, 20.0, 30.0]), "c", "t")
    data, = boxdata
    assert data.index.tolist() == [2, 0, 5, 1]
    assert data.columns.tolist() == ["c", "t"]
    assert data["c"].tolist()[:3] == ["a", "b", "a"] and pd.isna(data["c"].iloc[3])
    assert data["t"].tolist()[:2] == [30.0, 10.0] and pd.isna(data["t"].iloc[2]) and data["t"].iloc[3] == 20.0
    assert rec.last["title"] == "Box Plot of c by t"


def test_box_series_target_joins_under_target_name(rec, boxdata):
    y = pd.Series([1.0, 2.0], name="other")
    report.plot_box(pd.DataFrame({"c": ["x", "y"]}), y, "c", 7)
    assert boxdata[0].columns.tolist() == ["c", 7]
    assert y.name == "other"
    assert rec.last["title"] == "Box Plot of c by 7"
    assert rec.last["xlabel"] == "c" and rec.last["ylabel"] == "7"


def test_box_missing_feature_fails_in_seaborn(rec):
    with pytest.raises(ValueError):
        report.plot_box(XTAB, YTAB, "nope", "t")
    assert rec.events == []


N_BOX = 90
_BRNG = np.random.default_rng(11)
BOX_X = pd.DataFrame({
    "text": _BRNG.choice(["b", "a", "c"], N_BOX),
    "ints": _BRNG.integers(1, 12, N_BOX),
    "floats": _BRNG.normal(size=N_BOX),
    "cat": pd.Categorical(_BRNG.choice(["q", "p"], N_BOX), categories=["q", "p", "r"]),
})
BOX_Y = {"numeric": _BRNG.normal(size=N_BOX), "text": _BRNG.choice(["yes", "no"], N_BOX)}


@pytest.mark.parametrize("feature,target", [
    ("text", "numeric"), ("ints", "numeric"), ("cat", "numeric"),
    ("floats", "text"),  # seaborn lays these boxes horizontally, one per target value
    ("text", "text"),
])
def test_box_picture_matches_seaborn_palette_without_hue(rec, feature, target):
    # The picture seaborn draws for boxplot(x, y, data, palette="Set3"), the long-standing call.
    plt.figure(figsize=(6, 4))
    y = BOX_Y[target]
    report.plot_box(BOX_X, y, feature, "target")
    ours = rec.last["pixels"]
    plt.close("all")
    fig = plt.figure(figsize=(6, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        sns.boxplot(x=feature, y="target", data=pd.concat([BOX_X, pd.Series(y, name="target")], axis=1),
                    palette="Set3")
    plt.title(f"Box Plot of {feature} by target")
    buf = io.BytesIO()
    fig.savefig(buf, format="raw")
    assert ours == buf.getvalue()


def test_box_one_coloured_box_per_category_without_legend(rec):
    report.plot_box(BOX_X, BOX_Y["numeric"], "text", "target")
    snap = rec.last
    assert snap["xticklabels"] == list(dict.fromkeys(BOX_X["text"]))
    assert len(snap["patches"]) == 3 and len(set(snap["patches"])) == 3
    assert snap["legend"] is None


def test_kde_picture_matches_seaborn_shade(rec):
    plt.figure(figsize=(6, 4))
    report.plot_kde(XTAB, "num")
    ours = rec.last["pixels"]
    plt.close("all")
    fig = plt.figure(figsize=(6, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        sns.kdeplot(XTAB["num"], shade=True, color="skyblue")
    plt.title("Kernel Density Plot of num")
    plt.xlabel("Values")
    plt.ylabel("Density")
    buf = io.BytesIO()
    fig.savefig(buf, format="raw")
    assert ours == buf.getvalue()


@pytest.mark.parametrize("call", [
    lambda: report.plot_kde(XTAB, "num"),
    lambda: report.plot_box(BOX_X, BOX_Y["numeric"], "ints", "target"),
    lambda: report.plot_box(BOX_X, BOX_Y["text"], "floats", "target"),
    lambda: report.plot_roc_curve(Y3, S3, 3),
    lambda: report.plot_confusion_matrix(Y3, Y3, [0, 1, 2]),
    lambda: report.plot_regression_results(YTAB, YTAB),
    lambda: report.plot_trends(YTAB, YTAB),
], ids=["kde", "box", "box-horizontal", "roc", "confusion", "regression", "trends"])
def test_charts_raise_no_library_warnings(rec, call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()


# ---------------------------------------------------------------------------
# Utilities


@pytest.mark.parametrize("array,lo,hi,expected", [
    (np.array([1, 2, 3]), 0, 1, [0.0, 0.5, 1.0]),
    (np.array([1, 2, 3]), 1, 2, [1.0, 1.5, 2.0]),
    (np.array([3.0, -1.0, 1.0]), 0, 10, [10.0, 0.0, 5.0]),
    ([1, 2, 3], 0, 1, [0.0, 0.5, 1.0]),
])
def test_normalize_array(array, lo, hi, expected):
    before = list(array)
    out = report.normalize_array(array, lo, hi)
    assert isinstance(out, np.ndarray)
    assert out.tolist() == expected
    assert list(array) == before


def test_normalize_array_keeps_series_index_and_constant_gives_nan():
    s = pd.Series([4.0, 2.0, 3.0], index=["x", "y", "z"])
    out = report.normalize_array(s, 0, 1)
    assert isinstance(out, pd.Series) and out.index.tolist() == ["x", "y", "z"]
    assert out.tolist() == [1.0, 0.0, 0.5]
    with pytest.warns(RuntimeWarning):
        assert np.isnan(report.normalize_array(np.full(4, 2.0), 0, 1)).all()
    assert report.normalize_array(pd.Series([2.0, 2.0]), 0, 1).isna().all()
    # np.min of a plain number is a NumPy scalar, so 0 / 0 is NaN here too
    with pytest.warns(RuntimeWarning):
        assert np.isnan(report.normalize_array(5, 0, 1))


@pytest.mark.parametrize("rel,existing,created", [
    ("chart.png", [], []),
    (os.path.join("a", "b", "chart.png"), [], ["a", os.path.join("a", "b")]),
    (os.path.join("a", "chart.png"), ["a"], []),
])
def test_mkdirs_save_path(tmp_path, monkeypatch, rel, existing, created):
    monkeypatch.chdir(tmp_path)
    for d in existing:
        os.mkdir(d)
    path = str(rel)
    assert report.mkdirs_save_path(path) is path
    dirs = sorted(os.path.relpath(os.path.join(r, d), tmp_path) for r, ds, _ in os.walk(tmp_path) for d in ds)
    assert dirs == sorted(existing + created)
    assert not os.path.exists(path)  # folders only


def test_mkdirs_save_path_folder_part_is_a_file(tmp_path):
    (tmp_path / "f").write_text("")
    path = str(tmp_path / "f" / "chart.png")
    assert report.mkdirs_save_path(path) is path
    assert (tmp_path / "f").is_file()
    with pytest.raises(TypeError):
        report.mkdirs_save_path(None)
