"""The main module: what loading does to the process, the names it binds, the class layout."""

import inspect
import os

import numpy as np
import pytest

from conftest import PKG, REPO

import orbilux.orbilux as main  # noqa: E402

MODULE_NAMES = [
    "os", "sys", "json", "pickle", "np", "pd", "plt", "Union", "Optional", "Tuple", "deepcopy",
    "name2feature", "plot_confusion_matrix", "plot_regression_results", "plot_roc_curve",
    "plot_trends", "plot_box", "plot_kde", "TaskConfig", "warnings", "zephlin", "load_dataset",
]

P = "Optional[str]"
SERIES_OR_ARRAY = "Union[pd.Series, np.ndarray]"
# method: (parameters, defaults, annotations, summary line)
LAYOUT = {
    "__init__": (["self", "path"], None, {"path": "str"}, "初始化 zephlin 对象，并加载模型和相关配置。"),
    "_split_train_test": (
        ["self", "X", "y", "split_type"], None,
        {"X": "pd.DataFrame", "y": "pd.Series", "split_type": "str",
         "return": "Tuple[pd.DataFrame, pd.DataFrame, pd.Series, pd.Series]"},
        "根据指定的分割类型将数据集分割为训练集和验证集。"),
    "_load_data_from_file": (["self", "input_file_path"], None,
                             {"input_file_path": "str", "return": "pd.DataFrame"}, "从指定路径加载数据文件。"),
    "_process_data": (["self", "ori_df"], None, {"ori_df": "pd.DataFrame", "return": "pd.DataFrame"},
                      "对原始DataFrame进行预处理，包括清理列名、转换非数值列、特征组合和移除不需要的特征。"),
    "_normalize_column_names": (["self", "df"], None, {"df": "pd.DataFrame", "return": "pd.DataFrame"},
                                "规范化DataFrame的列名，将列名中的非法字符替换为合法字符。"),
    "_validation_data": (["self"], None, {}, None),
    "predict": (["self", "test_path"], None, {"test_path": "Union[str, pd.DataFrame]", "return": "np.ndarray"},
                "使用模型对测试集进行预测。"),
    "predict_proba": (["self", "test_path"], None,
                      {"test_path": "Union[str, pd.DataFrame]", "return": "np.ndarray"},
                      "对于分类任务，返回模型预测每个类别的概率。"),
    "preprocess": (["self", "input", "return_y"], (False,),
                   {"input": "Union[str, pd.DataFrame]", "return_y": "bool", "return": "pd.DataFrame"},
                   "对数据进行预处理，包括特征捆绑等操作。"),
    "get_train_validation_data": (["self", "path"], (None,), {"path": "Union[str]", "return": "pd.DataFrame"},
                                  "获取训练集和验证集。"),
    "labelencode": (["self", "X", "feature_name"], (None,),
                    {"X": "Union[pd.DataFrame, pd.Series]", "feature_name": P, "return": "pd.Series"},
                    "对训练时的字符串特征进行编码，保持数据编码的一致性。"),
    "labeldecode": (["self", "X", "feature_name"], (None,),
                    {"X": "Union[pd.DataFrame, pd.Series]", "feature_name": P, "return": "pd.Series"},
                    "对编码后的特征进行解码，保持数据解码和编码的一致性。"),
    "plot_box": (["self", "X", "y", "feature_name", "target_name", "path"], (None,),
                 {"X": "pd.DataFrame", "y": "pd.DataFrame", "feature_name": "str", "target_name": "str", "path": P},
                 "绘制箱线图，用于分析特征与标签之间的分布情况。"),
    "plot_kde": (["self", "X", "feature_name", "path"], (None,),
                 {"X": "pd.DataFrame", "feature_name": "str", "path": P}, "绘制核密度估计图，估计特征数据的分布。"),
    "plot_trend_comparison": (["self", "X", "feature_name", "target_name", "path"], (None,),
                              {"X": "pd.DataFrame", "feature_name": "str", "target_name": "str", "path": P},
                              "绘制趋势图，比较特征值和标签值之间的变化趋势。"),
    "plot_roc_curve": (["self", "y_true", "y_score", "n_classes", "roc_type", "path"], (None, "both", None),
                       {"y_true": SERIES_OR_ARRAY, "y_score": SERIES_OR_ARRAY, "n_classes": "Optional[int]",
                        "roc_type": "str", "path": P},
                       "绘制ROC曲线，分析分类模型的性能。"),
    "plot_confusion_matrix": (["self", "y_true", "y_pred", "normalize", "title", "cmap", "path"],
                              (False, None, "CMAP", None),
                              {"y_true": SERIES_OR_ARRAY, "y_pred": SERIES_OR_ARRAY, "normalize": "bool",
                               "title": P, "path": P},
                              "绘制混淆矩阵，用于展示分类模型的预测准确性。"),
    "plot_regression_scatter": (["self", "y_true", "y_pred", "model_name", "path"], ("Model", None),
                                {"y_true": SERIES_OR_ARRAY, "y_pred": SERIES_OR_ARRAY, "model_name": "str", "path": P},
                                "绘制回归任务的散点图，比较预测值和实际值。"),
    "obtain_model_configuration": (["self"], None, {}, "获取并返回 AutoML 模型的配置信息。"),
}


def test_module_binds_its_names_in_order():
    names = [n for n in vars(main) if not n.startswith("__")]
    assert names == MODULE_NAMES
    assert main.__doc__ == ("\n    预测文件应该支持两种方式\n    1.支持直接输入result文件\n"
                            "    2.支持输入模型参数和模型特征捆绑字段\n")
    assert main.plt.__name__ == "matplotlib.pyplot"
    import lexiform
    import module.common.quennet as quennet
    import module.util.report as report
    assert main.name2feature is lexiform.name2feature
    assert main.TaskConfig is quennet.TaskConfig
    assert main.plot_kde is report.plot_kde


def test_classes_are_plain():
    for cls in (main.zephlin, main.load_dataset):
        assert cls.__bases__ == (object,) and type(cls) is type
        assert cls.__doc__ is None and cls.__module__ == "orbilux.orbilux"
        assert cls.__qualname__ == cls.__name__
    own = [k for k in vars(main.zephlin) if not k.startswith("__") or k == "__init__"]
    assert own == list(LAYOUT)


@pytest.mark.parametrize("name", list(LAYOUT))
def test_method_layout(name):
    params, defaults, annotations, summary = LAYOUT[name]
    f = vars(main.zephlin)[name]
    assert list(inspect.signature(f).parameters) == params
    if defaults and "CMAP" in defaults:
        defaults = tuple(main.plt.cm.Blues if d == "CMAP" else d for d in defaults)
        assert f.__defaults__[2] is main.plt.cm.Blues
    assert f.__defaults__ == defaults
    assert f.__annotations__ == annotations
    assert f.__qualname__ == "zephlin." + name and f.__module__ == "orbilux.orbilux"
    if summary is None:
        assert f.__doc__ is None
    else:
        assert f.__doc__.startswith("\n        " + summary + "\n")


def test_documentation_texts_as_written():
    assert main.zephlin.plot_kde.__doc__ == (
        "\n        绘制核密度估计图，估计特征数据的分布。\n\n        Args:\n"
        "            X (pd.DataFrame): 包含特征数据的DataFrame。\n"
        "            feature_name (str): 要分析的特征名。\n"
        "            path (str, optional): 图表的保存路径。默认为None，不指定则只显示不保存。\n        ")
    assert main.zephlin._normalize_column_names.__doc__ == (
        "\n        规范化DataFrame的列名，将列名中的非法字符替换为合法字符。\n\n        Args:\n"
        "            df (pd.DataFrame): 需要规范化列名的数据集。\n\n        Returns:\n"
        "            pd.DataFrame: 列名规范化后的数据集。\n        ")
    doc = main.zephlin.predict.__doc__
    assert "            test_path (str or pd.DataFrame): \n                提供三种加载方式:\n" \
           "                    1.输入csv数据集的地址；\n" in doc


class _Str(str):
    pass


# (method, args after the instance, parameter named in the error, expected type, given type)
REFUSED = [
    ("__init__", (None,), "path", "str", "NoneType"),
    ("__init__", (b"x",), "path", "str", "bytes"),
    ("__init__", (_Str("x"),), "path", "str", "_Str"),
    ("_load_data_from_file", (None,), "input_file_path", "str", "NoneType"),
    ("_split_train_test", (None, None, None), "split_type", "str", "NoneType"),
    ("labelencode", (None, 1), "feature_name", "str", "int"),
    ("labeldecode", (None, _Str("a")), "feature_name", "str", "_Str"),
    ("plot_box", (None, None, None, "t"), "feature_name", "str", "NoneType"),
    ("plot_box", (None, None, "f", "t", 1), "path", "str", "int"),
    ("plot_kde", (None, "f", b"p"), "path", "str", "bytes"),
    ("plot_trend_comparison", (None, "f", 2), "target_name", "str", "int"),
    ("plot_roc_curve", (None, None, True), "n_classes", "int", "bool"),
    ("plot_roc_curve", (None, None, np.int64(3)), "n_classes", "int", "numpy.int64"),
    ("plot_roc_curve", (None, None, 3, None), "roc_type", "str", "NoneType"),
    ("plot_confusion_matrix", (None, None, False, 5), "title", "str", "int"),
    ("plot_regression_scatter", (None, None, None), "model_name", "str", "NoneType"),
]


@pytest.mark.parametrize("method,args,param,expected,given", REFUSED)
def test_argument_tests_run_before_the_body(method, args, param, expected, given):
    # The instance is bare: a body that ran would fail on a missing attribute instead.
    self = object.__new__(main.zephlin)
    with pytest.raises(TypeError) as err:
        getattr(main.zephlin, method)(self, *args)
    assert str(err.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {given})"


@pytest.mark.parametrize("call,message", [
    (lambda: main.zephlin(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: main.zephlin.preprocess(None, 1, 2, 3), "preprocess() takes at most 3 positional arguments (4 given)"),
    (lambda: main.zephlin.predict(None, 1, path=2), "predict() got an unexpected keyword argument 'path'"),
    (lambda: main.zephlin.labelencode(None, 1, X=2),
     "labelencode() got multiple values for keyword argument 'X'"),
])
def test_argument_counts_and_keywords(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_untested_parameters_accept_anything(monkeypatch):
    # "bool" annotations and the path of get_train_validation_data are not tested: a
    # text reaches the body, which then fails on its own terms.
    self = object.__new__(main.zephlin)
    self.training_data = None
    with pytest.raises(AttributeError):
        main.zephlin.preprocess(self, main.pd.DataFrame(), "yes")
    with pytest.raises(TypeError, match="input_file_path"):
        main.zephlin.get_train_validation_data(self, 3)


def test_load_sequence_in_a_fresh_process(py_run, tmp_path):
    out = py_run(
        """
        import sys, warnings, importlib.util
        class Late(UserWarning):
            pass
        warnings.filterwarnings("error", category=Late)
        before = list(sys.path)
        import orbilux.orbilux as m
        pkg = sys.argv[1]
        assert sys.path[:len(before)] == before and sys.path[len(before):] == [pkg], sys.path[len(before):]
        import lexiform
        assert sys.modules["orbilux.lexiform"] is lexiform
        assert sys.modules["orbilux.module.common.quennet"] is sys.modules["module.common.quennet"]
        # Every warning is ignored from now on, also under an error filter set earlier.
        warnings.warn("after load", Late)
        assert warnings.filters[0][0] == "ignore"
        # The same file under another name is the same module; nothing runs again.
        spec = importlib.util.spec_from_file_location("alias.orbilux", m.__file__)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        assert other is m and sys.path.count(pkg) == 1
        print("ok")
        """,
        args=[PKG],
    )
    assert out.stdout.strip() == "ok"


def test_earlier_path_entries_win_and_a_failed_load_leaves_nothing(py_run, tmp_path):
    shadow = tmp_path / "shadow"
    (shadow / "module" / "util").mkdir(parents=True)
    (shadow / "lexiform.py").write_text("def name2feature(*a):\n    return 'shadow'\n")
    # A chart module without plot_kde: the load must fail at the chart import.
    (shadow / "module" / "util" / "report.py").write_text(
        "".join(f"def {n}(*a): pass\n" for n in
                ["plot_confusion_matrix", "plot_regression_results", "plot_roc_curve", "plot_trends", "plot_box"]))
    out = py_run(
        """
        import sys, warnings
        sys.path.insert(0, sys.argv[2])
        pkg = sys.argv[1]
        try:
            import orbilux.orbilux
        except ImportError as e:
            assert "plot_kde" in str(e), e
        assert "orbilux.orbilux" not in sys.modules
        assert sys.path.count(pkg) == 1
        assert not warnings.filters or warnings.filters[0][0] != "ignore" or warnings.filters[0][2] is not None
        with open(sys.argv[2] + "/module/util/report.py", "a") as fh:
            fh.write("def plot_kde(*a): pass\\n")
        del sys.modules["module.util.report"]
        import orbilux.orbilux as m
        assert m.name2feature(None) == "shadow"
        assert sys.path.count(pkg) == 2
        print("ok")
        """,
        args=[PKG, str(shadow)],
    )
    assert out.stdout.strip() == "ok"
