// Opening a training result, loading input files, rebuilding training and validation sets.
#include "orbilux/client.hpp"

namespace orbilux_main {
namespace client {

namespace {

// The parts reach os.path.join as separate positional arguments, so the platform chooses the
// separator. On Linux, {"m", "autofe", "result"} gives "m/autofe/result".
py::object path_join(std::initializer_list<py::object> parts) {
    py::tuple t(parts.size());
    size_t i = 0;
    for (const auto &p : parts) t[i++] = p;
    return global("os").attr("path").attr("join")(*t);
}

// Labels become "int" for a classification only: a regression target keeps its values.
py::object label_series(py::handle self, py::handle values, bool named) {
    // Keywords are added only when they apply. Without "name", pandas keeps the name that values
    // already carries if it is a Series; without "dtype", it keeps or infers the type. A missing
    // class label has no integer form, so converting it raises.
    py::dict kw;
    if (named) kw["name"] = self.attr("target_name");
    if (is_classification(self)) kw["dtype"] = py::str("int");
    return orbx::pd().attr("Series")(values, **kw);
}

}  // namespace

// Each step feeds the next: the paths come from the result folder, the settings from config.yaml,
// and the encoders, features and model from the files those paths name. An error on the way leaves
// the object with only the attributes set so far.
py::object init(const Args &a) {
    py::handle self = a[0];
    py::object path = a.get(1);
    self.attr("path") = path;
    self.attr("labelencoder_dt_path") = path_join({path, py::str("autofe"), py::str("labelencoder.pkl")});
    self.attr("autofe_result_path") = path_join({path, py::str("autofe"), py::str("result")});
    self.attr("automl_result_path") = path_join({path, py::str("automl"), py::str("logs")});
    py::object config_path = path_join({path, py::str("config.yaml")});
    self.attr("save_path") = path_join({self.attr("path"), py::str("save")});
    self.attr("model_path") = path_join({path, py::str("automl"), py::str("result")});

    py::object cfg = global("TaskConfig")(config_path).attr("cfg");
    // Settings read by index are required and raise when absent; those read through get are
    // optional and take the default given beside them.
    auto feature = [&]() { return cfg[py::str("Feature")]; };
    self.attr("target_name") = feature()[py::str("TargetName")];
    self.attr("feature_name") = feature()[py::str("FeatureName")];
    self.attr("task") = feature()[py::str("TaskType")];
    // None marks that no data set has been loaded yet; get_train_validation_data tests for it when
    // it is called without a path.
    self.attr("training_data") = py::none();
    self.attr("id_index") = feature().attr("get")("id_index", py::none());
    self.attr("time_index") = feature().attr("get")("TimeIndex", py::none());
    self.attr("ignore_features") = feature().attr("get")("IgnoreFeature", py::list());
    self.attr("group_id") = feature().attr("get")("GroupIndex", py::none());
    self.attr("split_type") = feature().attr("get")("SplitType", "stratified");
    self.attr("seed") = feature().attr("get")("RandomSeed", 1024);
    self.attr("autofe_running") = cfg[py::str("AutoFE")].attr("get")("Running");
    self.attr("automl_running") = cfg[py::str("AutoML")].attr("get")("Running");
    // Python's own float does the conversion, so a share written as the text "0.3" works too, and
    // a value that is no number fails here rather than at the first split. The range is not
    // checked at this point.
    self.attr("test_size") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type))(
        feature().attr("get")("TestSize", 0.25));

    py::object pickle = global("pickle");
    py::object le_path = self.attr("labelencoder_dt_path");
    // The encoder file is optional. With an empty dict in its place, the label methods report any
    // column as not encoded instead of failing on a missing attribute.
    if (truthy(global("os").attr("path").attr("exists")(le_path)))
        self.attr("lec_record_dt") = with_open_rb(le_path, [&](py::handle fh) { return pickle.attr("load")(fh); });
    else
        self.attr("lec_record_dt") = py::dict();
    // Unlike the encoders, this file must exist. json.loads takes the bytes directly and detects
    // their UTF encoding itself.
    py::object doc = with_open_rb(self.attr("autofe_result_path"),
                                  [](py::handle fh) { return global("json").attr("loads")(fh.attr("read")()); });
    self.attr("adv_features") = doc[py::str("combination_features")];
    self.attr("model") = with_open_rb(self.attr("model_path"), [&](py::handle fh) { return pickle.attr("load")(fh); });

    // Models whose inner estimator never learnt a class count predict with -1 there.
    try {
        py::object inner = self.attr("model").attr("_trained_estimator").attr("_model");
        if (inner.attr("_n_classes").is_none())
            self.attr("model").attr("_trained_estimator").attr("_model").attr("_n_classes") = py::int_(-1);
    } catch (py::error_already_set &e) {
        // A model lacking one of these attributes raises AttributeError here and stays as loaded.
        // KeyboardInterrupt and SystemExit are no Exception subclasses and go on.
        if (!orbx::is_exception_subclass(e)) throw;
    }
    return py::none();
}

// Whatever the split type, the result is ordered train X, test X, train y, test y, and callers
// unpack it by position. A type other than "stratified" or "time" gets the seeded random split at
// the end.
py::object split_train_test(const Args &a) {
    py::handle self = a[0], X = a[1], y = a[2];
    py::object split_type = a.get(3);
    py::object train_test_split = orbx::import_from("sklearn.model_selection", "train_test_split");
    if (split_type.equal(py::str("stratified"))) {
        py::object stratify;
        if (is_classification(self)) {
            // The class shares are kept in both parts, for which scikit-learn needs at least two
            // rows of each class.
            stratify = py::reinterpret_borrow<py::object>(y);
        } else {
            // A continuous target has no classes, so its lower and upper halves serve as two
            // strata. Ranking by "first" makes tied values distinct: 0, 0, 0, 5 become 1, 2, 3, 4
            // and are cut at 2.5 into 0, 0, 1, 1. Cutting the raw values would give the edges 0,
            // 0, 5, and qcut rejects repeated edges.
            py::object ranks = y.attr("rank")(py::arg("method") = "first");
            stratify = orbx::pd().attr("qcut")(ranks, py::arg("q") = 2, py::arg("labels") = false);
        }
        return train_test_split(X, y, py::arg("test_size") = self.attr("test_size"),
                                py::arg("random_state") = self.attr("seed"), py::arg("stratify") = stratify);
    }
    // Nothing is sorted or shuffled here: the last rows become the test part, so X and y must
    // already be in time order and row for row alike.
    if (split_type.equal(py::str("time"))) {
        py::object test_size = self.attr("test_size");
        // A share that does not convert fails with the conversion's own error (pybind11's
        // cast would put its own in its place).
        const double share = PyFloat_AsDouble(test_size.ptr());
        // -1.0 is both the error marker and a possible value, so the pending exception decides. A
        // NaN passes this line but fails the range test below, since every comparison with it is
        // false.
        if (share == -1.0 && PyErr_Occurred()) orbx::rethrow();
        // A share outside 0..1 would cut at a position before the start or past the end.
        if (!(share >= 0.0 && share <= 1.0))
            orbx::raise(PyExc_ValueError, "test_size must lie between 0 and 1, got %S", test_size.ptr());
        // Positions, not labels: a float row index must not turn the cut into a label slice.
        Py_ssize_t n = static_cast<Py_ssize_t>(static_cast<double>(py::len(X)) * (1.0 - share));
        // The cut is truncated: 10 rows with a share of 0.25 give 7.5, so positions 0 to 6 train
        // and 7 to 9 test. Both slices use the same n, so no row is lost or repeated.
        py::object head = py::slice(py::none(), py::int_(n), py::none());
        py::object tail = py::slice(py::int_(n), py::none(), py::none());
        return py::make_tuple(X.attr("iloc")[head], X.attr("iloc")[tail], y.attr("iloc")[head],
                              y.attr("iloc")[tail]);
    }
    return train_test_split(X, y, py::arg("test_size") = self.attr("test_size"),
                            py::arg("random_state") = self.attr("seed"));
}

py::object load_data_from_file(const Args &a) {
    py::object path = a.get(1);
    py::object pd = orbx::pd();
    py::object df;
    // The match is case-sensitive and needs no dot, and path must be a str, as a pathlib path has
    // no endswith.
    auto ends = [&](const char *suffix) { return truthy(path.attr("endswith")(suffix)); };
    if (ends("xlsx")) {
        df = pd.attr("read_excel")(path);
    } else if (ends("npz")) {
        // The arrays themselves, not the archive's member names; the archive is closed
        // before the table is returned.
        py::object loaded = orbx::np().attr("load")(path);
        // numpy.load goes by the content, not the suffix: a single saved array comes back as a
        // plain array, with no member list and nothing to close.
        if (!py::hasattr(loaded, "files")) {
            df = pd.attr("DataFrame")(loaded);
        } else {
            df = closing(loaded, [&](py::handle archive) -> py::object {
                py::list files(archive.attr("files"));
                // A lone array becomes the whole table and may be two-dimensional. Several arrays
                // become one column each, named after their member, and must then be
                // one-dimensional and equally long. Members are read on access, so this has to
                // happen while the archive is open.
                if (py::len(files) == 1) return pd.attr("DataFrame")(archive[files[0]]);
                py::dict columns;
                for (py::handle name : files) columns[name] = archive[name];
                return pd.attr("DataFrame")(columns);
            });
        }
    } else if (truthy(global("os").attr("path").attr("isdir")(path))) {
        // The folder name is escaped so that brackets and stars in it are taken literally.
        py::module_ glob = py::module_::import("glob");
        py::object pattern = glob.attr("escape")(path) + py::str("/*");
        // Starting from an empty table lets an empty folder return one without rows or columns.
        // The parts keep their own row indexes, so two files of three rows yield the labels 0, 1,
        // 2, 0, 1, 2.
        df = pd.attr("DataFrame")();
        for (py::handle entry : glob.attr("glob")(pattern)) {
            py::object part = pd.attr("read_csv")(entry, py::arg("encoding") = "utf-8");
            df = pd.attr("concat")(list_of(df, part));
        }
    } else if (ends("csv")) {
        // The folder test comes before this one, so a folder whose name ends in "csv" is read
        // entry by entry.
        df = pd.attr("read_csv")(path, py::arg("encoding") = "utf-8");
    } else {
        orbx::raise(PyExc_ValueError,
                   py::str("无法识别的数据文件：{}，请输入 xlsx、npz、csv 文件或包含csv文件的文件夹。").format(path));
    }
    return global("deepcopy")(df);
}

py::object get_train_validation_data(const Args &a) {
    py::handle self = a[0];
    py::handle path = a[1];
    if (path.is_none()) {
        orbx::check_assert(!self.attr("training_data").is_none(),
                           "请输入数据集路径，或者先调用load_training_data函数。");
    } else {
        // The loaded table replaces the stored one, and a later call without a path reuses it.
        self.attr("training_data") = self.attr("_load_data_from_file")(path);
    }
    py::object prepared;
    try {
        // The target column must stay in the result, because the split branch below takes y from
        // it. This step also runs when the model supplies the sets, so data that cannot be
        // prepared ends the call either way.
        prepared = self.attr("preprocess")(self.attr("training_data"), py::arg("return_y") = true);
    } catch (py::error_already_set &e) {
        if (!orbx::is_exception_subclass(e)) throw;
        orbx::print(py::str("请确保数据和上传到orbilux平台的数据一致。\n") + py::str(e.value()));
        // This raises SystemExit, which a caller's "except Exception" does not catch.
        global("sys").attr("exit")(-1);
        throw;  // unreachable: exit raises
    }
    py::object X_train, X_val, y_train, y_val;
    if (truthy(self.attr("automl_running"))) {
        py::object model = self.attr("model");
        py::object state = model.attr("_state");
        py::object full = model.attr("data_size_full");
        // With a full size of 1000 and a first entry of 1000, X_train and y_train are used; with a
        // first entry of 500, the "_all" pair is.
        if (full <= py::object(state.attr("data_size")[py::int_(0)])) {
            X_train = state.attr("X_train");
            y_train = state.attr("y_train");
        } else {
            X_train = state.attr("X_train_all");
            y_train = state.attr("y_train_all");
        }
        py::tuple unpacked = orbx::unpack(self.attr("_validation_data")(), 2, orbx::Shortfall::NeedMore);
        X_val = unpacked[0];
        y_val = unpacked[1];
    } else {
        py::object target = self.attr("target_name");
        // The target is removed from the features so that it cannot serve as its own predictor;
        // drop returns a new table and leaves prepared intact for the next line.
        py::object X = prepared.attr("drop")(py::arg("columns") = list_of(target));
        py::object y = prepared[target];
        py::tuple parts = orbx::unpack(self.attr("_split_train_test")(X, y, self.attr("split_type")), 4, orbx::Shortfall::NeedMore);
        X_train = parts[0];
        X_val = parts[1];
        y_train = parts[2];
        y_val = parts[3];
    }
    py::object DataFrame = orbx::pd().attr("DataFrame");
    // Both branches end in the same types here, whether the sets arrived as arrays or as tables.
    // Only the training labels are given the target's name.
    return py::make_tuple(DataFrame(X_train), DataFrame(X_val), label_series(self, y_train, true),
                          label_series(self, y_val, false));
}

}  // namespace client
}  // namespace orbilux_main
