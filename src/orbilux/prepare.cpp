// Preparing tables as training did, and preparing them for prediction.
#include "orbilux/client.hpp"

namespace orbilux_main {
namespace client {

namespace {

// Gives back whatever pandas' drop returns: a new frame when inplace is false, leaving df as it
// was, and None when it is true, so callers that drop in place keep using df and ignore the
// result. pandas raises KeyError for an absent label, so the lookup has to come before the drop.
py::object drop_columns(py::handle df, py::handle name, bool inplace) {
    if (inplace) return df.attr("drop")(py::arg("columns") = list_of(name), py::arg("inplace") = true);
    return df.attr("drop")(py::arg("columns") = list_of(name));
}

// ori_df.loc[:, col] = values. pandas 1.5 announces with a DeprecationWarning that a later
// version will write such a column in place; the pinned 1.5.3 replaces the column, which is
// what preparation relies on, so that one notice is not passed on to the caller.
void assign_column(py::object &loc, py::handle key, py::handle values) {
    orbx::ignoring_warning(PyExc_DeprecationWarning, R"(In a future version, `df\.iloc\[:, i\] = newvals`)", [&] {
        loc[key] = values;
        return py::object();
    });
}

// preprocess, with or without the model's own task preprocessing. FLAML's
// AutoML.predict/predict_proba already run that preprocessing with the model's
// transformer, so prediction must not run it a second time.
py::object prepare(py::handle self, py::handle input, py::handle return_y, bool model_preprocessing) {
    py::object pd = global("pd");
    bool is_text = PyUnicode_Check(input.ptr());
    orbx::check_assert(is_text || is_instance(input, pd.attr("DataFrame")), "请输入数据集路径 或 pd.DataFrame");
    // A DataFrame is used as it is, without a copy, so the relabelling and encoding done by
    // process_data happen on the object the caller passed in.
    py::object df = is_text ? pd.attr("read_csv")(input) : py::reinterpret_borrow<py::object>(input);
    // The truth of return_y is asked only once the table has been prepared.
    if (model_preprocessing && truthy(self.attr("automl_running"))) {
        py::object task_preprocess = self.attr("model").attr("_state").attr("task").attr("preprocess");
        py::object prepared = self.attr("_process_data")(df);
        // The model's fitted transformer goes in along with the table, so the features take the
        // form the model was trained on.
        py::object feature = task_preprocess(prepared, self.attr("model").attr("_transformer"));
        if (!truthy(return_y)) return feature;
        py::object target = self.attr("target_name");
        if (contains(df.attr("columns"), target)) {
            // The label comes from df, not from the transformed features. process_data has worked
            // on df in place, so a text target with a recorded encoder is already in codes here.
            py::object label = df[target];
            // concat with axis=1 pairs rows by index label, not by position. Both sides are
            // renumbered from 0 first; otherwise a label indexed 5, 6, 7 beside features indexed
            // 0, 1, 2 would give six rows padded with NaN.
            feature = pd.attr("concat")(list_of(feature.attr("reset_index")(py::arg("drop") = true),
                                                label.attr("reset_index")(py::arg("drop") = true)),
                                        py::arg("axis") = 1);
        }
        return feature;
    }
    py::object feature = self.attr("_process_data")(df);
    if (!truthy(return_y)) {
        py::object target = self.attr("target_name");
        // The target is dropped into a new frame, and only if present, so unlabelled data passes
        // through unchanged.
        if (contains(feature.attr("columns"), target)) feature = drop_columns(feature, target, false);
    }
    return feature;
}

// Preparation for prediction: the client's own preprocess, unless the model will
// run its task preprocessing itself.
py::object prepare_for_model(py::handle self, py::handle table) {
    // return_y is true on both paths, so a target column can still be in the result; predict_with
    // removes it before the model sees the table.
    if (truthy(self.attr("automl_running"))) return prepare(self, table, py::bool_(true), false);
    return self.attr("preprocess")(table, py::arg("return_y") = true);
}

// Shared body of predict and predict_proba; method names the model method to call. A frame is
// compared with the model by column count alone: with 10 training features, a 10-column frame goes
// to the model unprepared, while an 11-column one that still holds the target is prepared first.
py::object predict_with(const Args &a, const char *method) {
    py::handle self = a[0], input = a[1];
    py::object pd = global("pd");
    py::object df;
    if (PyUnicode_Check(input.ptr())) {
        df = prepare_for_model(self, self.attr("_load_data_from_file")(input));
    } else if (is_instance(input, pd.attr("DataFrame"))) {
        // A table with the model's column count is taken as already prepared.
        if (py::len(self.attr("model").attr("feature_names_in_")) == py::len(input.attr("columns")))
            df = py::reinterpret_borrow<py::object>(input);
        else
            df = prepare_for_model(self, input);
    } else if (is_instance(input, global("np").attr("ndarray"))) {
        df = prepare_for_model(self, pd.attr("DataFrame")(input));
    } else {
        orbx::raise(PyExc_TypeError, py::str("请输入数据集路径、pd.DataFrame 或 np.ndarray，而不是 {}。")
                                        .format(py::str(reinterpret_cast<PyObject *>(Py_TYPE(input.ptr())))));
    }
    py::object target = self.attr("target_name");
    // Dropped into a new frame, because df may be the caller's own table when it was taken as
    // already prepared.
    py::object X = contains(df.attr("columns").attr("tolist")(), target) ? drop_columns(df, target, false) : df;
    return global("np").attr("array")(self.attr("model").attr(method)(X));
}

}  // namespace

// Relabels the given frame in place and returns that same object, so "unit price" becomes
// "unit_price" for every holder of the frame. Labels must be strings, since each one's replace
// method is called.
py::object normalize_column_names(const Args &a) {
    py::handle df = a[1];
    py::list labels;
    for (py::handle label : df.attr("columns").attr("tolist")()) labels.append(label.attr("replace")(" ", "_"));
    df.attr("columns") = labels;
    return py::reinterpret_borrow<py::object>(df);
}

// The order of steps matters: labels are stripped, text columns encoded, blanks replaced, features
// built, and only then are columns dropped. Encoders are looked up under the stripped label with
// its inner blanks intact, so replacing blanks earlier would make "unit price" miss its encoder.
py::object process_data(const Args &a) {
    py::handle self = a[0];
    py::object ori_df = a.get(1);

    py::list stripped;
    for (py::handle label : ori_df.attr("columns").attr("tolist")()) stripped.append(label.attr("strip")());
    ori_df.attr("columns") = stripped;

    py::str object_type("object"), datetime_type("datetime64[ns]"), na("na");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    for (py::handle col : ori_df.attr("columns")) {
        py::object dtype = ori_df[col].attr("dtypes");
        bool qualifies = dtype.equal(object_type) || dtype.equal(datetime_type);
        // Numeric columns are left alone, so values that are already codes are not encoded again.
        // The time column is skipped even if it has an encoder, because it is parsed to datetimes
        // at the end.
        if (!qualifies || !col.not_equal(self.attr("time_index"))) continue;
        py::object store = self.attr("lec_record_dt");
        if (!contains(store.attr("keys")(), col)) continue;
        py::object encoder = store[col];
        py::object loc = ori_df.attr("loc");
        py::object key = py::make_tuple(all_rows, col);
        // Filling must precede the text conversion: astype(str) would turn a missing value into
        // the text "nan", which fillna no longer finds.
        py::object values = loc[key].attr("fillna")(na).attr("astype")(str_type);
        assign_column(loc, key, encoder.attr("transform")(values));
    }

    ori_df = self.attr("_normalize_column_names")(ori_df);
    py::object df = global("name2feature")(ori_df, self.attr("adv_features"), self.attr("lec_record_dt"));

    py::object id_index = normalized_name(self.attr("id_index"));
    if (contains(df.attr("columns").attr("tolist")(), id_index)) drop_columns(df, id_index, true);
    py::object time_index = normalized_name(self.attr("time_index"));
    py::object group_id = normalized_name(self.attr("group_id"));
    for (py::handle s : self.attr("ignore_features")) {
        py::object name = normalized_name(s);
        // The column list is read again on each pass, so a name listed twice, or already dropped
        // as the identifier, is skipped instead of raising KeyError. The time and group columns
        // survive even when listed as ignored.
        if (contains(df.attr("columns").attr("tolist")(), name) && name.not_equal(time_index) &&
            name.not_equal(group_id))
            drop_columns(df, name, true);
    }
    if (!self.attr("time_index").is_none()) df[time_index] = global("pd").attr("to_datetime")(df[time_index]);
    return df;
}

// The task preprocessing is allowed here, but prepare applies it only when automl_running is true.
py::object preprocess(const Args &a) { return prepare(a[0], a[1], a[2], true); }

py::object predict(const Args &a) { return predict_with(a, "predict"); }

py::object predict_proba(const Args &a) { return predict_with(a, "predict_proba"); }

// Rebuilds the validation set from the CSV kept under the result folder and returns it as
// (features, label). The label is taken out and encoded separately, since the features pass
// through preprocess without it.
py::object validation_data(const Args &a) {
    py::handle self = a[0];
    // Under python -O neither precondition is looked at, not even the attribute.
    if (orbx::assertions_enabled())
        orbx::check_assert(!self.attr("training_data").is_none(), "请先使用load_training_data上传训练时的数据");
    py::object os_path = global("os").attr("path");
    py::object val_path = os_path.attr("join")(self.attr("path"), "automl", "val_res");
    if (orbx::assertions_enabled())
        orbx::check_assert(truthy(os_path.attr("exists")(val_path)), "请保证result内的文件保持不变。");
    py::object pd = global("pd");
    py::object val_df = pd.attr("read_csv")(val_path);
    py::str ypred("ypred");
    if (contains(val_df.attr("columns"), ypred)) drop_columns(val_df, ypred, true);
    py::object target = self.attr("target_name");
    py::object store = self.attr("lec_record_dt");
    py::object label;
    if (contains(store.attr("keys")(), target)) {
        py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        // Same filling and text conversion as in process_data, so the encoder sees equal values
        // for equal inputs.
        label = store[target].attr("transform")(val_df[target].attr("fillna")("na").attr("astype")(str_type));
    } else {
        label = val_df[target];
    }
    // The target is dropped into a new frame and return_y keeps its default of false, so the
    // features carry no label.
    py::object features = pd.attr("DataFrame")(self.attr("preprocess")(drop_columns(val_df, target, false)));
    // Codes are integers; a regression target keeps its values.
    py::dict kw;
    kw["name"] = target;
    if (is_classification(self)) kw["dtype"] = py::str("int");
    return py::make_tuple(features, pd.attr("Series")(label, **kw));
}

}  // namespace client
}  // namespace orbilux_main
