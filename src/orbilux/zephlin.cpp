// The class body of `zephlin`: nineteen methods in their order, with their parameters,
// defaults, annotations, argument tests and documentation texts.
#include "orbilux/client.hpp"

namespace orbilux_main {

namespace client {

// A result of -1 means the test itself failed with a Python error set, for instance when cls is
// not a class. It is thrown on here, because returning false would leave that error pending for
// some unrelated later call.
bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) orbx::rethrow();
    return r == 1;
}


// Runs fn on the resource and closes it whether fn returns or throws, much like a Python with
// block. The value fn returns must not need the resource to be open, because it is closed before
// the caller gets it.
py::object closing(py::handle resource, const std::function<py::object(py::handle)> &fn) {
    py::object result;
    try {
        result = fn(resource);
    } catch (...) {
        // The first error is the one that counts; a failing close must not hide it.
        PyObject *et, *ev, *tb;
        // Sets aside any pending Python error, so that close runs with a clear error indicator.
        // With nothing pending the three pointers are null, and restoring them later simply leaves
        // the indicator clear.
        PyErr_Fetch(&et, &ev, &tb);
        // The C call reports failure by returning null. Going through attr would throw a new C++
        // exception inside the handler and replace the one being passed on.
        if (PyObject *r = PyObject_CallMethod(resource.ptr(), "close", nullptr)) Py_DECREF(r);
        PyErr_Clear();
        PyErr_Restore(et, ev, tb);
        throw;
    }
    // Stands outside the try block, so a close that fails here is not attempted a second time. Its
    // error reaches the caller and the result is discarded.
    resource.attr("close")();
    return result;
}

// The file is opened in binary mode and handed to fn; closing shuts it afterwards, so fn has to
// finish reading before it returns.
py::object with_open_rb(py::handle path, const std::function<py::object(py::handle)> &fn) {
    return closing(py::module_::import("builtins").attr("open")(path, "rb"), fn);
}

// For example, "user id" becomes "user_id". A setting that is None, such as an unset time_index,
// comes back as None, which callers can still compare or look up.
py::object normalized_name(py::handle name) {
    // Column labels have their blanks replaced before the identifier, ignored and time
    // columns are looked up, so configured names are matched in that same form.
    if (PyUnicode_Check(name.ptr())) return name.attr("replace")(" ", "_");
    return py::reinterpret_borrow<py::object>(name);
}

// An exact, case-sensitive comparison with Python's own equality: any other task value, None
// included, counts as not being classification.
bool is_classification(py::handle self) {
    return py::object(self.attr("task")).equal(py::str("classification"));
}

}  // namespace client

// Collects the methods in one dict, in the order of the add calls, and makes the class from it at
// the end. The bodies read their arguments by position, so the order of each parameter list is a
// contract with its body: moving a parameter here means changing the indexes there.
py::object make_zephlin_class(orbx::Binder &b) {
    using orbx::Param;
    using namespace client;
    const std::string C = "zephlin";
    py::dict ns;
    auto add = [&](const char *name, std::vector<Param> params, orbx::Body body, const std::string &doc,
                   const char *ret = nullptr) {
        // An empty text is passed as a null pointer, so the method has no documentation instead of
        // an empty string. The pointer from c_str is valid only while doc lives, which covers this
        // call.
        b.method(ns, C, name, std::move(params), std::move(body), doc.empty() ? nullptr : doc.c_str(), ret);
    };
    const char *kPathNote = "    path (str, optional): 图表的保存路径。默认为None，不指定则只显示不保存。";

    // A parameter marked str() takes an exact str; None, a pathlib path or a str subclass raises
    // TypeError before the body runs. One marked only with ann() carries annotation text and is
    // not tested.
    add("__init__", {"self", Param("path").str()}, init,
        method_doc({"初始化 zephlin 对象，并加载模型和相关配置。", "", "Args:",
                    "    path (str): orbilux的训练结果的路径，通常位于result文件夹下。", "", "Returns:",
                    "    object: 返回一个zephlin对象。"}));
    // Only split_type is tested before the body, and only for being text; which of the documented
    // values it holds is left to the body. X and y arrive unchecked.
    add("_split_train_test",
        {"self", Param("X").ann("pd.DataFrame"), Param("y").ann("pd.Series"), Param("split_type").str()},
        split_train_test,
        method_doc({"根据指定的分割类型将数据集分割为训练集和验证集。", "", "Args:",
                    "    X (pd.DataFrame): 特征数据集。", "    y (pd.Series): 目标变量。",
                    "    split_type (str): 数据分割类型，可选值为 'stratified'、'time' 或'random'。", "",
                    "Returns:",
                    "    Tuple[pd.DataFrame, pd.DataFrame, pd.Series, pd.Series]: "
                    "分割后的训练特征数据集(X_train)、验证特征数据集(X_val)、训练目标变量(y_train)和验证目标变量(y_val)。"}),
        "Tuple[pd.DataFrame, pd.DataFrame, pd.Series, pd.Series]");
    // predict_with reaches this method by attribute lookup when it is given a text path, so the
    // name registered here must stay the one used there.
    add("_load_data_from_file", {"self", Param("input_file_path").str()}, load_data_from_file,
        method_doc({"从指定路径加载数据文件。", "", "Args:",
                    "    input_file_path (str): 数据文件的路径，支持 'xlsx'、'npz' 和 'csv' 格式。", "",
                    "Returns:", "    pd.DataFrame: 加载的数据。"}),
        "pd.DataFrame");
    // prepare calls this through the instance, so a subclass that overrides it changes both
    // preprocessing and prediction. The same holds for _normalize_column_names, which process_data
    // calls that way.
    add("_process_data", {"self", Param("ori_df").ann("pd.DataFrame")}, process_data,
        method_doc({"对原始DataFrame进行预处理，包括清理列名、转换非数值列、特征组合和移除不需要的特征。", "",
                    "Args:", "    ori_df (pd.DataFrame): 原始数据集。", "", "Returns:",
                    "    pd.DataFrame: 预处理后的数据集。"}),
        "pd.DataFrame");
    add("_normalize_column_names", {"self", Param("df").ann("pd.DataFrame")}, normalize_column_names,
        method_doc({"规范化DataFrame的列名，将列名中的非法字符替换为合法字符。", "", "Args:",
                    "    df (pd.DataFrame): 需要规范化列名的数据集。", "", "Returns:",
                    "    pd.DataFrame: 列名规范化后的数据集。"}),
        "pd.DataFrame");
    // The only parameter is self, so one extra argument is reported as "takes exactly 1 positional
    // argument (2 given)": the count includes the instance.
    add("_validation_data", {"self"}, validation_data, "");
    // test_path has no declared type test, so predict_with sorts out the kinds of input itself. It
    // accepts an ndarray as well as the two annotated types and raises its own TypeError for the
    // rest.
    add("predict", {"self", Param("test_path").ann("Union[str, pd.DataFrame]")}, predict,
        method_doc({"使用模型对测试集进行预测。", "", "Args:", "    test_path (str or pd.DataFrame): ",
                    "        提供三种加载方式:", "            1.输入csv数据集的地址；",
                    "            2.输入文件夹，文件夹中仅包含csv文件；", "            3.直接输入DataFrame。",
                    "Returns:", "    np.ndarray: 返回预测结果，为numpy的一维数组。"}),
        "np.ndarray");
    add("predict_proba", {"self", Param("test_path").ann("Union[str, pd.DataFrame]")}, predict_proba,
        method_doc({"对于分类任务，返回模型预测每个类别的概率。", "", "Args:",
                    "    test_path (str or pd.DataFrame or list): ", "        提供三种加载方式:",
                    "            1.输入csv数据集的地址；", "            2.输入文件夹，文件夹中仅包含csv文件；",
                    "            3.直接输入DataFrame。", "Returns:",
                    "    np.ndarray: 返回预测结果的概率，为numpy的二维数组。"}),
        "np.ndarray");
    // The slots are self 0, input 1 and return_y 2, as preprocess reads them. prepare_for_model
    // passes return_y by keyword, so renaming it here would break prediction.
    add("preprocess",
        {"self", Param("input").ann("Union[str, pd.DataFrame]"), Param("return_y").def(py::bool_(false)).ann("bool")},
        preprocess,
        method_doc({"对数据进行预处理，包括特征捆绑等操作。", "", "Args:",
                    "    input (str or pd.DataFrame): 可以输入csv数据集的地址或者已读取的DataFrame。",
                    "    return_y (bool, optional): 是否返回标签。默认为False。如果为True，则返回的DataFrame包含标签。"
                    "如果数据没有标签，那么始终都不会返回标签信息。",
                    "Returns:", "    pd.DataFrame: 返回处理好的数据。"}),
        "pd.DataFrame");
    // path is annotated but not tested, so a value of any type gets as far as the body, unlike the
    // path of the plotting methods.
    add("get_train_validation_data", {"self", Param("path").def(py::none()).ann("Union[str]")},
        get_train_validation_data,
        method_doc({"获取训练集和验证集。", "", "Args:",
                    "    path (str, optional): 训练时上传到orbilux平台的数据集的路径。默认为None，"
                    "此时使用之前加载的训练数据。",
                    "Returns:",
                    "    Tuple[pd.DataFrame, pd.DataFrame, pd.Series, pd.Series]: "
                    "训练特征数据集、验证特征数据集、训练标签和验证标签。"}),
        "pd.DataFrame");
    // opt_str() accepts None or an exact str. An integer column label is therefore refused with
    // "expected str, got int", even if the frame has such a column.
    add("labelencode",
        {"self", Param("X").ann("Union[pd.DataFrame, pd.Series]"), Param("feature_name").def(py::none()).opt_str()},
        labelencode,
        method_doc({"对训练时的字符串特征进行编码，保持数据编码的一致性。", "", "Args:",
                    "    X (pd.DataFrame or pd.Series): 数据。",
                    "    feature_name (str, optional): 需要进行编码的列名。默认为None。"
                    "如果X是DataFrame则此参数必填，如果X是Series则可以省略。",
                    "Returns:", "    pd.Series: 编码后的数据列。"}),
        "pd.Series");
    // Takes the same parameters in the same order as labelencode, so a call can be turned round by
    // changing just the method name.
    add("labeldecode",
        {"self", Param("X").ann("Union[pd.DataFrame, pd.Series]"), Param("feature_name").def(py::none()).opt_str()},
        labeldecode,
        method_doc({"对编码后的特征进行解码，保持数据解码和编码的一致性。", "", "Args:",
                    "    X (pd.DataFrame or pd.Series): 数据。",
                    "    feature_name (str, optional): 需要进行解码的列名。默认为None。"
                    "如果X是DataFrame则此参数必填，如果X是Series则可以省略。",
                    "Returns:", "    pd.Series: 解码后的数据列。"}),
        "pd.Series");
    // Five parameters are required, self included, and path is optional. Calling plot_box(X, y) on
    // an instance gives three arguments, so the error reads "takes at least 5 positional arguments
    // (3 given)".
    add("plot_box",
        {"self", Param("X").ann("pd.DataFrame"), Param("y").ann("pd.DataFrame"), Param("feature_name").str(),
         Param("target_name").str(), Param("path").def(py::none()).opt_str()},
        plot_box,
        method_doc({"绘制箱线图，用于分析特征与标签之间的分布情况。", "", "Args:",
                    "    X (pd.DataFrame): 包含特征数据的DataFrame。", "    y (pd.DataFrame): 标签数据。",
                    "    feature_name (str): 用于分组的特征列名。", "    target_name (str): 标签列名。", kPathNote}));
    add("plot_kde",
        {"self", Param("X").ann("pd.DataFrame"), Param("feature_name").str(), Param("path").def(py::none()).opt_str()},
        plot_kde,
        method_doc({"绘制核密度估计图，估计特征数据的分布。", "", "Args:",
                    "    X (pd.DataFrame): 包含特征数据的DataFrame。", "    feature_name (str): 要分析的特征名。",
                    kPathNote}));
    add("plot_trend_comparison",
        {"self", Param("X").ann("pd.DataFrame"), Param("feature_name").str(), Param("target_name").str(),
         Param("path").def(py::none()).opt_str()},
        plot_trend_comparison,
        method_doc({"绘制趋势图，比较特征值和标签值之间的变化趋势。", "", "Args:",
                    "    X (pd.DataFrame): 包含数据的DataFrame。", "    feature_name (str): 选定的特征列名。",
                    "    target_name (str): 标签列名。", kPathNote}));
    // n_classes must be None or an exact int: True and a NumPy integer are both refused, so a
    // count taken from an array needs int() first. roc_type has a default but does not accept
    // None.
    add("plot_roc_curve",
        {"self", Param("y_true").ann("Union[pd.Series, np.ndarray]"), Param("y_score").ann("Union[pd.Series, np.ndarray]"),
         Param("n_classes").def(py::none()).opt_int(), Param("roc_type").def(py::str("both")).str(),
         Param("path").def(py::none()).opt_str()},
        plot_roc_curve,
        method_doc({"绘制ROC曲线，分析分类模型的性能。", "", "Args:",
                    "    y_true (pd.Series or np.ndarray): 真实的标签数据。",
                    "    y_score (pd.Series or np.ndarray): 预测的概率或评分。",
                    "    n_classes (int, optional): 分类任务中的类别数。如果不指定，将根据数据自动计算。",
                    "    roc_type (str, optional): ROC曲线类型。可选项包括 'both'（同时绘制宏观和微观ROC曲线），"
                    "'macro'，'micro'。默认为 'both'。",
                    kPathNote}));
    // The colour map default is the object found now, shared by every call.
    py::object blues = global("plt").attr("cm").attr("Blues");
    // A default fills only a slot that the call left empty, so an explicit cmap=None reaches the
    // body as None and is not replaced by Blues. Reading the default also means that plt must
    // already be among the module's globals when the class is built.
    add("plot_confusion_matrix",
        {"self", Param("y_true").ann("Union[pd.Series, np.ndarray]"), Param("y_pred").ann("Union[pd.Series, np.ndarray]"),
         Param("normalize").def(py::bool_(false)).ann("bool"), Param("title").def(py::none()).opt_str(),
         Param("cmap").def(blues), Param("path").def(py::none()).opt_str()},
        plot_confusion_matrix,
        method_doc({"绘制混淆矩阵，用于展示分类模型的预测准确性。", "", "Args:",
                    "    y_true (pd.Series or np.ndarray): 真实的标签数据。",
                    "    y_pred (pd.Series or np.ndarray): 模型预测的标签数据。",
                    "    normalize (bool, optional): 是否按行归一化混淆矩阵。默认为False。",
                    "    title (str, optional): 图表标题。默认为None，不指定则使用默认标题。",
                    "    cmap (optional): 混淆矩阵的颜色映射。默认为plt.cm.Blues。", kPathNote}));
    // Leaving model_name out gives "Model", while passing None raises TypeError; path, marked
    // opt_str(), accepts None.
    add("plot_regression_scatter",
        {"self", Param("y_true").ann("Union[pd.Series, np.ndarray]"), Param("y_pred").ann("Union[pd.Series, np.ndarray]"),
         Param("model_name").def(py::str("Model")).str(), Param("path").def(py::none()).opt_str()},
        plot_regression_scatter,
        method_doc({"绘制回归任务的散点图，比较预测值和实际值。", "", "Args:",
                    "    y_true (pd.Series or np.ndarray): 实际的标签数据。",
                    "    y_pred (pd.Series or np.ndarray): 模型的预测结果。",
                    "    model_name (str, optional): 图例中使用的模型名称。默认为'Model'。", kPathNote}));
    add("obtain_model_configuration", {"self"}, obtain_model_configuration,
        method_doc({"获取并返回 AutoML 模型的配置信息。", "",
                    "此函数提取模型的类型以及其最佳配置参数。特别地，它处理了一些参数的名称和格式转换，",
                    "以确保参数信息的准确性和可用性。", "", "Returns:", "    dict: 包含以下键值对的字典：",
                    "        - 'model_type': AutoML 选择的最佳模型类型。",
                    "        - 'model_params': 该模型的最佳配置参数。对某些参数进行了适当的名称转换和格式调整。",
                    "        - 'task': 模型的任务类型，主要是分类和回归。"}));
    // Comes last, once the dict holds the full set of methods.
    return b.make_class(C, ns);
}

}  // namespace orbilux_main
