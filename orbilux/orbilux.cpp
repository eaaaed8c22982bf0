// The main module: the training-result client `zephlin` and the public datasets
// `load_dataset`. Loading it puts the package folder on the search path so that the
// sibling modules resolve under their top-level names, then silences warnings.
#include "orbilux/main.hpp"

namespace py = pybind11;

namespace orbilux_main {

std::string method_doc(std::initializer_list<const char *> lines) {
    std::string doc = "\n";
    for (const char *line : lines) {
        if (*line) doc += std::string(8, ' ') + line;
        doc += "\n";
    }
    return doc + std::string(8, ' ');
}

}  // namespace orbilux_main

ORBX_MODULE(orbilux,
            "orbilux.orbilux",
            "\n    预测文件应该支持两种方式\n    1.支持直接输入result文件\n    2.支持输入模型参数和模型特征捆绑字段\n") {
    using namespace orbilux_main;
    orbx::Binder b(m, kQualname);

    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    py::module_ sys = py::module_::import("sys");
    m.attr("sys") = sys;
    // The package folder goes last on the search path: the siblings load as top-level
    // modules from there unless an earlier entry provides them.
    sys.attr("path").attr("append")(os.attr("path").attr("dirname")(m.attr("__file__")));
    m.attr("json") = py::module_::import("json");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("np") = orbx::numpy();
    m.attr("pd") = orbx::pandas();
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    for (const char *name : {"Union", "Optional", "Tuple"}) m.attr(name) = orbx::import_from("typing", name);
    m.attr("deepcopy") = orbx::import_from("copy", "deepcopy");
    m.attr("name2feature") = orbx::import_from("lexiform", "name2feature");
    for (const char *name : {"plot_confusion_matrix", "plot_regression_results", "plot_roc_curve",
                             "plot_trends", "plot_box", "plot_kde"})
        m.attr(name) = orbx::import_from("module.util.report", name);
    m.attr("TaskConfig") = orbx::import_from("module.common.quennet", "TaskConfig");
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    warnings.attr("filterwarnings")("ignore");

    m.attr("zephlin") = make_zephlin_class(b);
    m.attr("load_dataset") = make_load_dataset_class(b);
}
