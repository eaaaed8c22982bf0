// The method bodies of the client class `zephlin`, one file per concern:
// loading.cpp (construction, input files, training and validation sets),
// prepare.cpp (table preparation, preprocessing, prediction, validation file),
// labels.cpp (label coding), charts.cpp (chart methods, model configuration).
#pragma once

#include "orbilux/main.hpp"

namespace orbilux_main {
namespace client {

using orbx::Args;

// Small Python-level helpers.
using orbx::truthy;
bool is_instance(py::handle obj, py::handle cls);  // subclasses pass
using orbx::contains;
// Runs `fn` with `resource`; closes the resource (its close()) whatever happens.
py::object closing(py::handle resource, const std::function<py::object(py::handle)> &fn);
// Opens `path` for reading as bytes, hands the file to `fn`, and closes it on every exit.
py::object with_open_rb(py::handle path, const std::function<py::object(py::handle)> &fn);
// A configured column name as it reads after the blank replacement of column labels.
py::object normalized_name(py::handle name);
// The client's task is a classification.
bool is_classification(py::handle self);
using orbx::list_of;

// loading.cpp
py::object init(const Args &a);
py::object split_train_test(const Args &a);
py::object load_data_from_file(const Args &a);
py::object get_train_validation_data(const Args &a);

// prepare.cpp
py::object process_data(const Args &a);
py::object normalize_column_names(const Args &a);
py::object validation_data(const Args &a);
py::object predict(const Args &a);
py::object predict_proba(const Args &a);
py::object preprocess(const Args &a);

// labels.cpp
py::object labelencode(const Args &a);
py::object labeldecode(const Args &a);

// charts.cpp
py::object plot_box(const Args &a);
py::object plot_kde(const Args &a);
py::object plot_trend_comparison(const Args &a);
py::object plot_roc_curve(const Args &a);
py::object plot_confusion_matrix(const Args &a);
py::object plot_regression_scatter(const Args &a);
py::object obtain_model_configuration(const Args &a);

}  // namespace client
}  // namespace orbilux_main
