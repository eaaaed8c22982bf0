// Chart methods (through the chart functions the module imported at load) and the
// export of the model's configuration.
#include "orbilux/client.hpp"

namespace orbilux_main {
namespace client {

namespace {

const char *kNotClassification = "该任务识别到不是分类任务，请确认任务类型！";

// Under python -O the task is not even read, let alone compared.
void assert_classification(py::handle self) {
    if (orbx::assertions_enabled()) orbx::check_assert(is_classification(self), kNotClassification);
}

}  // namespace

py::object plot_box(const Args &a) {
    global("plot_box")(a[1], a[2], a[3], a[4], a[5]);
    return py::none();
}

py::object plot_kde(const Args &a) {
    global("plot_kde")(a[1], a[2], a[3]);
    return py::none();
}

py::object plot_trend_comparison(const Args &a) {
    py::handle X = a[1], feature_name = a[2], target_name = a[3];
    py::object feature = X[feature_name];
    py::object target = X[target_name];
    global("plot_trends")(feature, target, feature_name, target_name, a[4]);
    return py::none();
}

py::object plot_roc_curve(const Args &a) {
    py::handle self = a[0], y_true = a[1];
    assert_classification(self);
    py::object n_classes = a.get(3);
    if (n_classes.is_none()) n_classes = py::int_(py::len(global("np").attr("unique")(y_true)));
    global("plot_roc_curve")(y_true, a[2], n_classes, a[4], a[5]);
    return py::none();
}

py::object plot_confusion_matrix(const Args &a) {
    py::handle self = a[0], y_true = a[1], y_pred = a[2];
    assert_classification(self);
    // The matrix covers the labels of both inputs, so the tick labels must too: a label
    // seen only among the predictions would otherwise shift every row after it.
    py::object classes = global("np").attr("union1d")(y_true, y_pred);
    global("plot_confusion_matrix")(y_true, y_pred, classes, a[3], a[4], a[5], a[6]);
    return py::none();
}

py::object plot_regression_scatter(const Args &a) {
    global("plot_regression_results")(a[1], a[2], a[3], a[4]);
    return py::none();
}

py::object obtain_model_configuration(const Args &a) {
    py::handle self = a[0];
    py::object model_type = self.attr("model").attr("best_estimator");
    py::object params = self.attr("model").attr("best_config");
    py::str max_leaves("max_leaves"), log_max_bin("log_max_bin");
    // "max_leaf_nodes" is the forests' name (scikit-learn); XGBoost's own parameter is
    // "max_leaves" and it ignores the other name, so its configuration keeps the key.
    if (!model_type.equal(py::str("xgboost")) && contains(params, max_leaves)) {
        py::object get = params.attr("get"), pop = params.attr("pop");
        py::object popped = pop(max_leaves);
        params[py::str("max_leaf_nodes")] = get("max_leaf_nodes", popped);
    }
    if (contains(params, log_max_bin)) {
        py::object popped = params.attr("pop")(log_max_bin);
        py::object shifted = orbx::checked(PyNumber_Lshift(py::int_(1).ptr(), popped.ptr()));
        params[py::str("max_bin")] = shifted - py::int_(1);
    }
    py::dict result;
    result["model_type"] = model_type;
    result["model_params"] = params;
    result["task"] = self.attr("task");
    return result;
}

}  // namespace client
}  // namespace orbilux_main
