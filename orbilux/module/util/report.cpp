// Evaluation and exploration charts drawn on pyplot's current figure.
//
// Every name a chart uses (plt, sns, np, the metrics, the helpers of this module, even the
// built-ins) is looked up when the chart runs, the way a Python function resolves its
// globals, so a caller can rebind any of them on the module.
#include "runtime/helpers.hpp"
#include "runtime/libs.hpp"
#include "runtime/runtime.hpp"

namespace py = pybind11;
using orbx::Args;
using orbx::Param;

namespace {

// Global name resolution of a Python function: the module namespace first, then builtins.
class Globals {
public:
    // Keeps only a handle, so the module must outlive each copy of this object.
    explicit Globals(py::handle mod) : mod_(mod) {}

    // Resolves the name anew on each call. Names such as range, zip, len and format are not set on
    // the module below and so come from the built-ins unless a caller defines them there.
    py::object operator()(const char *name) const { return orbx::global(mod_, name); }

    py::object plt(const char *fn) const { return (*this)("plt").attr(fn); }

private:
    // Not a counted reference: the functions bound on the module each carry a copy of this object,
    // and a counted one would tie the module to itself in a cycle.
    py::handle mod_;
};

bool truth(py::handle v) { return orbx::truthy(v); }

// `a OP b` as the interpreter evaluates it (no identity shortcut), then its truth.
bool compare(py::handle a, py::handle b, int op) {
    return truth(orbx::checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

using orbx::checked;

// f"{value}" / f"{value:spec}"
py::str fstr(py::handle value, const char *spec = "") {
    return orbx::as<py::str>(checked(PyObject_Format(value.ptr(), py::str(spec).ptr())), "format()");
}

using orbx::list_of;

// a[:, i]
py::object column(py::handle a, py::handle i) {
    // The index is a tuple of a full slice and i, so a must accept two-dimensional indexing as a
    // NumPy matrix does. A nested list or a one-dimensional array raises an error here.
    return a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
}

// Save when a path is given, then show and clear whatever figure is current. The density
// and box charts hand the path through mkdirs_save_path so that its folder exists first.
void chart_ending(const Globals &g, py::handle path, bool make_folders) {
    // Saving comes before show, because with an interactive backend the figure may be gone once
    // its window is closed, and savefig would then write an empty one.
    if (!path.is_none()) {
        py::object savefig = g.plt("savefig");
        savefig(make_folders ? g("mkdirs_save_path")(path) : py::reinterpret_borrow<py::object>(path));
    }
    g.plt("show")();
    // The trend, density and box charts open no figure of their own, so without this clearing they
    // would draw over whatever the previous chart left.
    g.plt("clf")();
}

// This and the texts below become the Python doc strings of the bound functions. The leading
// newline and the indentation are those of a triple-quoted string inside an indented function
// body.
const char *const kRocDoc =
    "\n"
    "    画ROC曲线的函数\n"
    "\n"
    "    参数：\n"
    "    - y_true：实际标签\n"
    "    - y_score：每个样本对于各个类别的预测概率或决策函数值\n"
    "    - n_classes：类别数量\n"
    "    ";

const char *const kConfusionDoc =
    "\n"
    "    画混淆矩阵的函数\n"
    "\n"
    "    参数：\n"
    "    - y_true：实际标签\n"
    "    - y_pred：预测标签\n"
    "    - classes：类别名称列表\n"
    "    - normalize：是否对混淆矩阵进行归一化\n"
    "    - title：图表标题\n"
    "    - cmap：颜色图谱\n"
    "    ";

const char *const kRegressionDoc =
    "\n"
    "    画出回归任务的预测值和真实值的曲线图，并显示模型评估指标。\n"
    "\n"
    "    参数：\n"
    "    - y_true: array-like，真实值的数组\n"
    "    - y_pred: array-like，预测值的数组\n"
    "    - model_name: str，模型的名称，用于图例\n"
    "    - save_path: str，保存图形的路径，如果为None，则直接显示图形\n"
    "    ";

const char *const kTrendsDoc =
    "\n"
    "    画出两个一维数组的变化趋势曲线对比图。\n"
    "\n"
    "    参数：\n"
    "    - array1: 第一个一维数组\n"
    "    - array2: 第二个一维数组\n"
    "    - label1: 第一个数组的标签（默认为'Array 1'）\n"
    "    - label2: 第二个数组的标签（默认为'Array 2'）\n"
    "    ";

const char *const kNormalizeDoc =
    "\n"
    "    将数组归一化到指定的范围。\n"
    "\n"
    "    参数：\n"
    "    - array: 要归一化的数组\n"
    "    - new_min: 归一化后的最小值\n"
    "    - new_max: 归一化后的最大值\n"
    "\n"
    "    返回：\n"
    "    - 归一化后的数组\n"
    "    ";

// Works in three stages: one curve per class plus the pooled micro curve, then the macro average
// built from the class curves, then the drawing. The three dicts share their keys: class numbers,
// "micro" and "macro".
py::object plot_roc_curve(const Globals &g, const Args &a) {
    py::handle y_true = a[0], y_score = a[1], roc_type = a[3], path = a[4];
    py::object n_classes = a.get(2);
    // Labels must be the codes 0 to n_classes - 1. With three classes label 2 becomes the row 0,
    // 0, 1; with two classes label_binarize returns a single column, which is why the binary case
    // is treated apart below.
    py::object y_true_bin = g("label_binarize")(y_true, py::arg("classes") = g("range")(n_classes));
    py::dict fpr, tpr, roc_auc;

    // Stores the rates of one curve under `key`, with its area.
    auto curve = [&](py::handle key, py::handle truth_col, py::handle score_col) {
        // fpr[key], tpr[key], _ = roc_curve(...)
        py::tuple r = orbx::unpack(g("roc_curve")(truth_col, score_col), 3);
        // The third result, the thresholds, is unpacked but not kept.
        fpr[key] = r[0];
        tpr[key] = r[1];
        roc_auc[key] = g("auc")(fpr[key], tpr[key]);
    };
    py::str micro("micro"), macro("macro");
    if (compare(n_classes, py::int_(2), Py_GT)) {
        // One against the rest: column i of the indicators marks the samples of class i, and
        // column i of y_score must hold the scores of that same class.
        for (py::handle i : g("range")(n_classes)) curve(i, column(y_true_bin, i), column(y_score, i));
        // Both matrices are flattened in the same row order, so each indicator still meets its own
        // score and all classes are pooled into one curve.
        curve(micro, y_true_bin.attr("ravel")(), y_score.attr("ravel")());
    } else {
        // A binary problem has one indicator column (label 1), scored by the second column.
        n_classes = py::int_(1);
        // With n_classes now 1, the loops below visit key 0 only. That key holds the curve of
        // label 1, and y_score still needs two columns, as its second one is read.
        py::int_ zero(0), one(1);
        curve(zero, column(y_true_bin, zero), column(y_score, one));
        curve(micro, y_true_bin.attr("ravel")(), column(y_score, one).attr("ravel")());
    }

    // The macro average is computed whatever roc_type asks to draw.
    py::list class_fpr;
    // From here to the macro entry the class curves are averaged. Their points lie at different
    // rates, so they are first brought onto one common grid.
    for (py::handle i : g("range")(n_classes)) class_fpr.append(fpr[i]);
    // The sorted union of the false positive rates: 0, 0.5, 1 and 0, 0.25, 1 give the grid 0,
    // 0.25, 0.5, 1.
    py::object all_fpr = g("np").attr("unique")(g("np").attr("concatenate")(class_fpr));
    py::object mean_tpr = g("np").attr("zeros_like")(all_fpr);
    for (py::handle i : g("range")(n_classes)) {
        // Reads the class curve at every grid point by linear interpolation. A curve through (0,
        // 0), (0.5, 0.8) and (1, 1) contributes 0.4 at 0.25.
        py::object point = g("np").attr("interp")(all_fpr, fpr[i], tpr[i]);
        // Adds in place to the zero array, which is separate from all_fpr, so the grid itself
        // stays unchanged.
        mean_tpr = checked(PyNumber_InPlaceAdd(mean_tpr.ptr(), point.ptr()));
    }
    // Divides by the number of curves summed, which is 1 in the binary case, so the macro curve
    // there has the same heights as the single class curve at the grid points.
    mean_tpr = checked(PyNumber_InPlaceTrueDivide(mean_tpr.ptr(), n_classes.ptr()));
    fpr[macro] = all_fpr;
    tpr[macro] = mean_tpr;
    roc_auc[macro] = g("auc")(fpr[macro], tpr[macro]);

    g.plt("figure")(py::arg("figsize") = py::make_tuple(8, 6));
    // Three colours repeated without end, so a fourth class is drawn in aqua again.
    py::object colors = g("cycle")(list_of("aqua", "darkorange", "cornflowerblue"));
    // The endless colour cycle is safe to zip because the finite range ends the loop.
    for (py::handle pair : g("zip")(g("range")(n_classes), colors)) {
        // for i, color in zip(...)
        py::tuple both = orbx::unpack(pair, 2);
        py::object i = both[0], color = both[1];
        g.plt("plot")(fpr[i], tpr[i], py::arg("color") = color, py::arg("lw") = 2,
                      py::arg("label") = py::str("ROC curve of class {0} (area = {1:0.2f})").format(i, roc_auc[i]));
    }
    // The class curves are drawn in any case; roc_type only adds averages. "both" adds the two of
    // them, and a value other than "micro", "macro" or "both" adds neither.
    if (compare(roc_type, micro, Py_EQ) || compare(roc_type, py::str("both"), Py_EQ))
        g.plt("plot")(fpr[micro], tpr[micro],
                      py::arg("label") = py::str("micro-average ROC curve (area = {0:0.2f})").format(roc_auc[micro]),
                      py::arg("color") = "deeppink", py::arg("linestyle") = ":", py::arg("linewidth") = 4);
    if (compare(roc_type, macro, Py_EQ) || compare(roc_type, py::str("both"), Py_EQ))
        g.plt("plot")(fpr[macro], tpr[macro],
                      py::arg("label") = py::str("macro-average ROC curve (area = {0:0.2f})").format(roc_auc[macro]),
                      py::arg("color") = "navy", py::arg("linestyle") = ":", py::arg("linewidth") = 4);
    // The diagonal is what scoring at random would give, an area of 0.5.
    g.plt("plot")(list_of(0, 1), list_of(0, 1), "k--", py::arg("lw") = 2);
    g.plt("xlim")(list_of(0.0, 1.0));
    // The extra 0.05 keeps a curve running along the top at 1.0 clear of the frame.
    g.plt("ylim")(list_of(0.0, 1.05));
    g.plt("xlabel")("False Positive Rate");
    g.plt("ylabel")("True Positive Rate");
    g.plt("title")("Receiver Operating Characteristic (ROC) Curve");
    g.plt("legend")(py::arg("loc") = "lower right");
    chart_ending(g, path, false);
    return py::none();
}

// Rows of the matrix are true labels and columns are predictions. confusion_matrix sorts the
// labels it finds, so classes must name them in that sorted order and have one entry for each.
py::object plot_confusion_matrix(const Globals &g, const Args &a) {
    py::handle y_true = a[0], y_pred = a[1], classes = a[2], normalize = a[3], cmap = a[5], path = a[6];
    py::object title = a.get(4);
    // None and an empty title both take the default, whose wording follows normalize.
    if (!truth(title)) title = py::str(truth(normalize) ? "Normalized Confusion Matrix" : "Confusion Matrix");
    py::object cm = g("confusion_matrix")(y_true, y_pred);
    if (truth(normalize)) {
        py::object as_float = cm.attr("astype")("float");
        py::object sums = cm.attr("sum")(py::arg("axis") = 1);
        // Turns the row sums from shape (n,) into (n, 1), so that each row is divided by its own
        // sum. Without the new axis, broadcasting would divide the columns instead. For rows 8, 2
        // and 1, 3 the sums 10 and 4 give 0.8, 0.2 and 0.25, 0.75.
        py::object as_column = sums[py::make_tuple(py::slice(py::none(), py::none(), py::none()), g("np").attr("newaxis"))];
        cm = checked(PyNumber_TrueDivide(as_float.ptr(), as_column.ptr()));
    }
    // The figure grows with the number of classes: three classes give a square of 5 by 5 inches.
    py::object side = checked(PyNumber_Add(g("len")(classes).ptr(), py::int_(2).ptr()));
    g.plt("figure")(py::arg("figsize") = py::make_tuple(side, side));
    g.plt("imshow")(cm, py::arg("interpolation") = "nearest", py::arg("cmap") = cmap);
    g.plt("title")(title);
    g.plt("colorbar")();
    py::object tick_marks = g("np").attr("arange")(g("len")(classes));
    g.plt("xticks")(tick_marks, classes, py::arg("rotation") = 45);
    g.plt("yticks")(tick_marks, classes);
    // Plain counts are integers and take "d"; after normalizing the cells are floats, which "d"
    // would refuse.
    py::str fmt(truth(normalize) ? ".2f" : "d");
    // Half the largest cell decides the text colour. With a maximum of 8 the limit is 4: a cell of
    // 5 gets white text on its dark blue, while a cell of exactly 4 stays black.
    py::object thresh = checked(PyNumber_TrueDivide(cm.attr("max")().ptr(), py::float_(2.0).ptr()));
    for (py::handle i : g("range")(g("len")(classes))) {
        for (py::handle j : g("range")(g("len")(classes))) {
            py::object cell = cm[py::make_tuple(i, j)];
            // text takes x before y, so the column j comes first and the row i second.
            g.plt("text")(j, i, g("format")(cell, fmt), py::arg("ha") = "center", py::arg("va") = "center",
                          py::arg("color") = compare(cell, thresh, Py_GT) ? "white" : "black");
        }
    }
    g.plt("tight_layout")();
    g.plt("ylabel")("True Label");
    g.plt("xlabel")("Predicted Label");
    chart_ending(g, path, false);
    return py::none();
}

py::object plot_regression_results(const Globals &g, const Args &a) {
    py::handle y_true = a[0], y_pred = a[1], model_name = a[2], save_path = a[3];
    // The true values go first. For the squared error the order makes no difference, but R^2
    // measures against the spread of its first argument.
    py::object mse = g("mean_squared_error")(y_true, y_pred);
    py::object r2 = g("r2_score")(y_true, y_pred);
    g.plt("figure")(py::arg("figsize") = py::make_tuple(10, 6));
    g.plt("scatter")(y_true, y_pred, py::arg("color") = "blue", py::arg("edgecolors") = py::make_tuple(0, 0, 0),
                     py::arg("alpha") = 0.7);
    // Calls methods on y_true, so it must be an array or a Series; a plain list has no min or max.
    py::object lo = y_true.attr("min")(), hi = y_true.attr("max")();
    // Joins (lo, lo) to (hi, hi), the line on which a prediction equals its true value.
    g.plt("plot")(list_of(lo, hi), list_of(lo, hi), "k--", py::arg("lw") = 4);
    py::str name = fstr(model_name);
    g.plt("title")(name + py::str(" Regression Results"));
    g.plt("xlabel")("True Values");
    g.plt("ylabel")("Predictions");
    g.plt("legend")(list_of(name + py::str(" Model"), "Ideal Line"), py::arg("loc") = "upper left");
    g.plt("grid")(true);
    py::str metrics = py::str("MSE = ") + fstr(mse, ".2f") + py::str("\nR^2 = ") + fstr(r2, ".2f");
    // Anchored in data coordinates at the smallest true value across and the largest one up; with
    // top alignment the two lines of text hang down from that point.
    g.plt("text")(y_true.attr("min")(), y_true.attr("max")(), metrics, py::arg("fontsize") = 12,
                  py::arg("verticalalignment") = "top");
    chart_ending(g, save_path, false);
    return py::none();
}

py::object plot_trends(const Globals &g, const Args &a) {
    py::handle label1 = a[2], label2 = a[3], save_path = a[4];
    // Only the first 100 samples are drawn: of 250 values 100 remain, while a shorter array is
    // taken whole.
    py::slice first100(py::none(), py::int_(100), py::none());
    // The two series go into neighbouring bands, the first into 1 to 2 and the second into 0 to 1,
    // so the curves do not cross and only their shapes are compared.
    py::object array1 = g("normalize_array")(a[0][first100], 1, 2);
    py::object array2 = g("normalize_array")(a[1][first100], 0, 1);
    py::object n = g("len")(array1);
    // Sample numbers start at 1, and the end is raised by one because range leaves it out. The
    // length comes from array1 alone, so array2 must have as many values after the cut.
    py::object x = g("range")(1, checked(PyNumber_Add(n.ptr(), py::int_(1).ptr())));
    g.plt("plot")(x, array1, py::arg("label") = label1);
    g.plt("plot")(x, array2, py::arg("label") = label2);
    // Marks the border of the two bands, where the minimum of the first series and the maximum of
    // the second both lie.
    g.plt("axhline")(py::arg("y") = 1, py::arg("color") = "black", py::arg("linestyle") = "--",
                     py::arg("linewidth") = 3);
    g.plt("title")("Comparison of trends after feature and label normalization");
    g.plt("xlabel")("Sample ID");
    g.plt("ylabel")("Value");
    g.plt("legend")();
    g.plt("grid")(true);
    chart_ending(g, save_path, false);
    return py::none();
}

// Maps the smallest value to new_min and the largest to new_max, linearly in between: 2, 4, 6 with
// the range 1 to 2 become 1, 1.5, 2.
py::object normalize_array(const Globals &g, const Args &a) {
    py::handle array = a[0], new_min = a[1], new_max = a[2];
    // NumPy raises a ValueError for an empty array here.
    py::object min_val = g("np").attr("min")(array);
    py::object max_val = g("np").attr("max")(array);
    // new_min + ((new_max - new_min) * (array - min_val)) / (max_val - min_val), in that order.
    py::object width = checked(PyNumber_Subtract(new_max.ptr(), new_min.ptr()));
    py::object shifted = checked(PyNumber_Subtract(array.ptr(), min_val.ptr()));
    py::object scaled = checked(PyNumber_Multiply(width.ptr(), shifted.ptr()));
    // The divisor of the next step, so the array needs at least two different values for a
    // meaningful result.
    py::object span = checked(PyNumber_Subtract(max_val.ptr(), min_val.ptr()));
    py::object ratio = checked(PyNumber_TrueDivide(scaled.ptr(), span.ptr()));
    return checked(PyNumber_Add(new_min.ptr(), ratio.ptr()));
}

py::object plot_kde(const Globals &g, const Args &a) {
    py::handle X_train = a[0], feature = a[1], save_path = a[2];
    // fill= is seaborn's current name for the old shade= (same filled curve, no warning).
    g("sns").attr("kdeplot")(X_train[feature], py::arg("fill") = true, py::arg("color") = "skyblue");
    g.plt("title")(py::str("Kernel Density Plot of ") + fstr(feature));
    g.plt("xlabel")("Values");
    g.plt("ylabel")("Density");
    // Passing true sends the path through mkdirs_save_path, which creates a missing folder before
    // savefig writes.
    chart_ending(g, save_path, true);
    return py::none();
}

py::object plot_box(const Globals &g, const Args &a) {
    py::handle X_train = a[0], y_train = a[1], feature = a[2], target_name = a[3], save_path = a[4];
    // The name makes the target a column that boxplot can address. A Series keeps its own index
    // here, whereas a list or array is numbered from 0.
    py::object target = g("pd").attr("Series")(y_train, py::arg("name") = target_name);
    // Joining along the columns matches rows by index label, not by position, so y_train must
    // carry the index of X_train, or X_train be numbered from 0 when y_train is a plain array.
    py::object data = g("pd").attr("concat")(list_of(X_train, target), py::arg("axis") = 1);
    // A palette now needs a hue. seaborn's own form of the same picture: the hue is the
    // variable the boxes are grouped by (the feature, or the target when seaborn lays the
    // boxes horizontally), no dodging, no legend. "Set3" maps categorically in any case.
    py::object hue = py::reinterpret_borrow<py::object>(feature);
    // Asks seaborn's own helper for the direction so that the hue agrees with what boxplot will
    // choose. If the helper or a column lookup fails, the hue stays the feature.
    try {
        py::object orient = orbx::import_from("seaborn._base", "infer_orient")(
            py::arg("x") = data[feature], py::arg("y") = data[target_name], py::arg("require_numeric") = false);
        if (compare(orient, py::str("y"), Py_EQ)) hue = py::reinterpret_borrow<py::object>(target_name);
    } catch (py::error_already_set &e) {
        // Columns seaborn cannot lay out: boxplot itself reports the error below.
        if (!orbx::is_exception_subclass(e)) throw;
    }
    g("sns").attr("boxplot")(py::arg("x") = feature, py::arg("y") = target_name, py::arg("data") = data,
                             py::arg("palette") = "Set3", py::arg("hue") = hue, py::arg("dodge") = false,
                             py::arg("legend") = false);
    g.plt("title")(py::str("Box Plot of ") + fstr(feature) + py::str(" by ") + fstr(target_name));
    chart_ending(g, save_path, true);
    return py::none();
}

// Returns the path unchanged in every branch that does not raise, so chart_ending can hand the
// result straight to savefig.
py::object mkdirs_save_path(const Globals &g, const Args &a) {
    py::handle path = a[0];
    auto folder = [&] { return g("os").attr("path").attr("dirname")(path); };
    if (truth(g("os").attr("path").attr("exists")(folder()))) return a.get(0);
    // A bare file name such as a.png has no folder part, and makedirs would fail on an empty name.
    // For charts/a.png the code goes on and creates charts.
    if (!truth(folder())) return a.get(0);
    g("os").attr("makedirs")(folder());
    return a.get(0);
}

}  // namespace

ORBX_MODULE(report, "orbilux.module.util.report", nullptr) {
    orbx::Binder b(m, "orbilux.module.util.report");
    // The imports are stored as module attributes because Globals looks names up there; a name
    // kept only in a C++ variable would not be found by the charts.
    m.attr("os") = py::module_::import("os");
    m.attr("sns") = py::module_::import("seaborn");
    m.attr("pd") = orbx::pandas();
    m.attr("np") = orbx::numpy();
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    for (const char *name : {"roc_curve", "auc", "confusion_matrix", "mean_squared_error", "r2_score"})
        m.attr(name) = orbx::import_from("sklearn.metrics", name);
    m.attr("label_binarize") = orbx::import_from("sklearn.preprocessing", "label_binarize");
    m.attr("cycle") = orbx::import_from("itertools", "cycle");

    Globals g(m);
    // Adapts a chart function to the binder's signature. The closure copies g and the function
    // pointer, so it stays valid after this body has returned.
    auto bind = [g](py::object (*fn)(const Globals &, const Args &)) {
        return [g, fn](const Args &a) { return fn(g, a); };
    };
    // The chart functions read their arguments by position, so the order of this list is fixed by
    // them: roc_type is a[3] and path is a[4]. A parameter put in between shifts the later
    // indexes.
    b.def("plot_roc_curve",
          {"y_true", "y_score", "n_classes", Param("roc_type").def(py::str("both")), Param("path").def(py::none())},
          bind(plot_roc_curve), kRocDoc);
    // The colour map is read once here; later changes to plt.cm.Blues leave the default alone.
    py::object blues = m.attr("plt").attr("cm").attr("Blues");
    b.def("plot_confusion_matrix",
          {"y_true", "y_pred", "classes", Param("normalize").def(py::bool_(false)), Param("title").def(py::none()),
           Param("cmap").def(blues), Param("path").def(py::none())},
          bind(plot_confusion_matrix), kConfusionDoc);
    // The last default of None means that the chart is shown without being saved, here as in the
    // other chart functions.
    b.def("plot_regression_results",
          {"y_true", "y_pred", Param("model_name").def(py::str("Model")), Param("save_path").def(py::none())},
          bind(plot_regression_results), kRegressionDoc);
    b.def("plot_trends",
          {"array1", "array2", Param("label1").def(py::str("Array 1")), Param("label2").def(py::str("Array 2")),
           Param("save_path").def(py::none())},
          bind(plot_trends), kTrendsDoc);
    // Bound under the very name plot_trends looks up, so a replacement set on the module also
    // changes that chart.
    b.def("normalize_array", {"array", "new_min", "new_max"}, bind(normalize_array), kNormalizeDoc);
    b.def("plot_kde", {"X_train", "numeric_select_feature", Param("save_path").def(py::none())}, bind(plot_kde));
    b.def("plot_box",
          {"X_train", "y_train", "categorical_select_feature", "target_name", Param("save_path").def(py::none())},
          bind(plot_box));
    // Called by name from chart_ending, so the density and box charts depend on this binding when
    // a path is given.
    b.def("mkdirs_save_path", {"path"}, bind(mkdirs_save_path));
}
