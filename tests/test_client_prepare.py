"""Preparing tables as training did, preprocessing and the prediction road."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

from fixtures.build import expected_prediction, load_store
from fixtures.results import open_client, results  # noqa: F401


@pytest.fixture
def binary(results, open_client):
    return open_client(results.folder("binary"))


def bare(client, **attrs):
    """The client with its preparation settings replaced and no generated features."""
    client.adv_features = []
    for k, v in attrs.items():
        setattr(client, k, v)
    return client


# ---------------------------------------------------------------------------- _normalize_column_names

def test_blank_replacement_only_touches_blanks(binary):
    df = pd.DataFrame(columns=["a b  c", "tab\tx", "plain"])
    out = binary._normalize_column_names(df)
    assert out is df and list(df.columns) == ["a_b__c", "tab\tx", "plain"]


# ---------------------------------------------------------------------------- _process_data

def test_coding_trims_codes_and_keeps_the_caller_table(binary):
    z = bare(binary, id_index=None, ignore_features=[], time_index=None)
    enc = z.lec_record_dt["color"]
    df = pd.DataFrame({" color ": ["red", None, "na", "mauve"], "city": ["rome", "oslo", "rome", "lima"],
                       "x1": [1, 2, 3, 4]})
    z.lec_record_dt["x1"] = enc  # an integer column is never coded
    out = z._process_data(df)
    assert out is df and list(df.columns) == ["color", "city", "x1"]
    codes = df["color"].tolist()
    assert codes[1] == codes[2]  # a missing value codes as the text "na"
    assert codes[0] == list(enc.classes_).index("red")
    assert df["x1"].tolist() == [1, 2, 3, 4]
    assert df["city"].tolist()[0] == df["city"].tolist()[2] != df["city"].tolist()[1]


def test_coding_replaces_the_column_without_a_pandas_notice(binary):
    # pandas 1.5.3 replaces the column (the codes' own dtype) and announces that later
    # versions will write in place; the notice is pandas', not the caller's business.
    z = bare(binary, id_index=None, ignore_features=[], time_index=None)
    df = pd.DataFrame({"color": ["red", "blue"], "x1": [1.5, 2.5]})
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        z._process_data(df)
    assert [str(w.message) for w in seen] == []
    assert df["color"].dtype.kind in "iu" and df["x1"].tolist() == [1.5, 2.5]


def test_time_column_is_parsed_not_coded(binary):
    z = bare(binary, id_index=None, ignore_features=[], time_index="day")
    z.lec_record_dt["day"] = z.lec_record_dt["color"]
    df = pd.DataFrame({"day": ["2024-01-02", "2024-01-03"], "color": ["red", "blue"]})
    out = z._process_data(df)
    assert out["day"].dtype == "datetime64[ns]" and out["day"].dt.day.tolist() == [2, 3]


def test_configured_names_with_blanks_match_the_replaced_labels(binary):
    # Labels lose their blanks before the identifier, ignored and time columns are
    # looked up; configured names are matched in that same form.
    z = bare(binary, id_index="row id", ignore_features=["free text", "x"], time_index="order date",
             group_id=None)
    df = pd.DataFrame({"row id": [1, 2], "free text": ["a", "b"], "order date": ["2024-01-01", "2024-02-01"],
                       "x": [0.5, 0.7], "keep me": [1, 2]})
    out = z._process_data(df)
    assert list(out.columns) == ["order_date", "keep_me"]
    assert out["order_date"].dtype == "datetime64[ns]"


@pytest.mark.parametrize("ignored,time_index,group_id,kept", [
    (["b", "b", "zz"], None, None, ["a", "c"]),
    (["a", "c"], "a", "c", ["a", "b", "c"]),
    ("ab", None, None, ["c"]),  # one text: its characters are the names
])
def test_ignored_columns(binary, ignored, time_index, group_id, kept):
    z = bare(binary, id_index=None, ignore_features=ignored, time_index=None, group_id=group_id)
    z.time_index = time_index
    df = pd.DataFrame({"a": ["2024-01-01"], "b": [2], "c": [3]})
    assert list(z._process_data(df).columns) == kept


def test_preparation_errors_pass_through(binary):
    z = bare(binary, id_index=None, ignore_features=None, time_index=None)
    with pytest.raises(TypeError):
        z._process_data(pd.DataFrame({"a": [1]}))
    z.ignore_features = []
    with pytest.raises(ValueError, match="truth value"):
        z._process_data(pd.DataFrame([[1, 2]], columns=[" a", "a "]))
    with pytest.raises(AttributeError):
        z._process_data(pd.DataFrame(np.zeros((2, 2))))
    z.time_index = "when"
    with pytest.raises(KeyError):
        z._process_data(pd.DataFrame({"a": [1]}))


def test_generated_features_are_replayed_through_the_module_name(binary, monkeypatch):
    import orbilux.orbilux as main
    seen = []

    def fake(df, features, store):
        seen.append((list(df.columns), features, store))
        return df.assign(extra=1)

    monkeypatch.setattr(main, "name2feature", fake)
    z = bare(binary, id_index="id", ignore_features=[], time_index=None)
    z.adv_features = ["anything###a$$$"]
    out = z._process_data(pd.DataFrame({"id": [1], "a b": [2]}))
    assert seen == [(["id", "a_b"], ["anything###a$$$"], z.lec_record_dt)]
    assert list(out.columns) == ["a_b", "extra"]


# ---------------------------------------------------------------------------- preprocess

def test_plain_branch_keeps_or_drops_the_label(results, binary):
    raw = results.raw("binary")
    with_y = binary.preprocess(raw.copy(), return_y=True)
    without = binary.preprocess(raw.copy())
    assert "label" in with_y.columns and "label" not in without.columns
    assert list(without.columns) == [c for c in with_y.columns if c != "label"]
    assert "id" not in without.columns and "note" not in without.columns
    same = binary.preprocess(raw.drop(columns=["label"]), return_y=True)
    assert list(same.columns) == list(without.columns)


def test_preprocess_reads_a_path_as_csv(results, binary, tmp_path):
    path = str(tmp_path / "data.xlsx")
    results.raw("binary").to_csv(path, index=False)  # CSV content, whatever the name says
    pd.testing.assert_frame_equal(binary.preprocess(path), binary.preprocess(results.raw("binary")))


def test_preprocess_refuses_other_input(binary):
    with pytest.raises(AssertionError, match="请输入数据集路径 或 pd.DataFrame"):
        binary.preprocess([1, 2])


def test_automl_branch_runs_the_model_preprocessing(results, open_client):
    z = open_client(results.folder("timeseries", automl_running=True))
    raw = results.raw("timeseries")
    raw.index = raw.index + 100
    feature = z.preprocess(raw.copy())
    # FLAML's transformer turns the date into parts; the label is not asked for.
    assert "month_date" in feature.columns and "sales" not in feature.columns
    with_y = z.preprocess(raw.copy(), return_y=True)
    assert list(with_y.columns) == list(feature.columns) + ["sales"]
    assert with_y.index.tolist() == list(range(len(raw)))
    no_label = z.preprocess(raw.drop(columns=["sales"]), return_y=True)
    assert "sales" not in no_label.columns


@pytest.mark.parametrize("kind,automl_running", [("binary", False), ("timeseries", True)])
def test_return_y_is_asked_for_its_truth_after_the_preparation(results, open_client, kind, automl_running):
    z = open_client(results.folder(kind, automl_running))
    raw = results.raw(kind)
    coded = next(c for c in raw.columns if raw[c].dtype == object and c in z.lec_record_dt and c != z.time_index)
    with pytest.raises(ValueError, match="truth value"):
        z.preprocess(raw, return_y=np.array([True, False]))
    assert raw[coded].dtype != object  # prepared in place before the question came up


# ---------------------------------------------------------------------------- predict

def test_prediction_prepares_through_the_client_preprocess(results, binary):
    seen = []
    real = binary.preprocess

    def spy(table, return_y=False):
        seen.append(return_y)
        return real(table, return_y=return_y)

    binary.preprocess = spy
    binary.predict(results.raw("binary"))
    binary.predict_proba(results.raw("binary"))
    assert seen == [True, True]

def _forms(raw, tmp_path):
    csv = str(tmp_path / "t.csv")
    raw.to_csv(csv, index=False)
    xlsx = str(tmp_path / "t.xlsx")
    raw.to_excel(xlsx, index=False)
    folder = tmp_path / "parts"
    folder.mkdir()
    raw.to_csv(folder / "only.csv", index=False)
    npz = str(tmp_path / "t.npz")
    # Archives hold no object arrays: text goes in as fixed-width text, a missing value as
    # the "na" that preparation would have made of it.
    np.savez(npz, **{c: raw[c].fillna("na").to_numpy().astype(str) if raw[c].dtype == object
                     else raw[c].to_numpy() for c in raw.columns})
    record = raw.to_records(index=False)
    return {"csv": csv, "xlsx": xlsx, "folder": str(folder), "npz": npz, "table": raw.copy(), "records": record}


@pytest.mark.parametrize("kind", ["binary", "multiclass", "regression", "timeseries"])
@pytest.mark.parametrize("automl_running", [False, True])
def test_predictions_match_the_trained_model(results, open_client, tmp_path, kind, automl_running):
    folder = results.folder(kind, automl_running)
    z = open_client(folder)
    raw = results.raw(kind)
    # Equal counts would send the raw table to the model unprepared.
    assert raw.shape[1] != len(z.model.feature_names_in_)
    expected = expected_prediction(folder, raw)
    for form, value in _forms(raw, tmp_path).items():
        got = z.predict(value)
        assert isinstance(got, np.ndarray) and got.shape == (len(raw),), form
        np.testing.assert_allclose(got, expected, err_msg=form)
    if z.task == "classification":
        proba = z.predict_proba(raw.copy())
        np.testing.assert_allclose(proba, expected_prediction(folder, raw, "predict_proba"))
        assert proba.shape == (len(raw), len(set(load_store(folder)["label"].classes_) - {"OOV"}))


def test_table_with_the_model_column_count_goes_straight_to_the_model(results, binary):
    prepared = binary.preprocess(results.raw("binary"))
    assert prepared.shape[1] == len(binary.model.feature_names_in_)
    binary._process_data = lambda df: 1 / 0  # any preparation would fail now
    np.testing.assert_array_equal(binary.predict(prepared), binary.model.predict(prepared))
    # Only the count is compared: the target among them is dropped and the model then
    # sees one column too few.
    with pytest.raises(Exception):
        binary.predict(prepared.rename(columns={"city": "label"}))
    with pytest.raises(ZeroDivisionError):
        binary.predict(prepared.iloc[:, 1:])


def test_plain_array_and_other_kinds(binary):
    with pytest.raises(AttributeError):
        binary.predict(np.zeros((3, 4)))  # integer labels have no strip
    with pytest.raises(TypeError, match="np.ndarray"):
        binary.predict([[1, 2]])
    with pytest.raises(TypeError, match="input_file_path"):
        binary.predict(type("P", (str,), {})("t.csv"))


def test_double_task_preprocessing_is_what_the_prediction_road_avoids(results, open_client):
    # FLAML's AutoML.predict preprocesses with the model's transformer itself: doing it
    # beforehand as well breaks on the date parts.
    z = open_client(results.folder("timeseries", automl_running=True))
    once = z.preprocess(results.raw("timeseries"))
    with pytest.raises(AttributeError, match=".dt accessor"):
        z.model.predict(once)
    assert np.isfinite(z.predict(results.raw("timeseries"))).all()


# ---------------------------------------------------------------------------- _validation_data

def test_validation_set(results, open_client):
    z = open_client(results.folder("binary"))
    with pytest.raises(AssertionError, match="请先使用load_training_data上传训练时的数据"):
        z._validation_data()
    z.training_data = results.raw("binary")
    X, y = z._validation_data()
    val = pd.read_csv(os.path.join(z.path, "automl", "val_res"))
    assert "ypred" not in X.columns and "label" not in X.columns
    assert y.name == "label" and y.dtype == "int64" and y.index.tolist() == list(range(len(val)))
    classes = list(z.lec_record_dt["label"].classes_)
    assert y.tolist() == [classes.index(v) for v in val["label"]]


def test_validation_regression_target_keeps_its_values(results, open_client):
    z = open_client(results.folder("regression"))
    z.training_data = "anything but None"
    _, y = z._validation_data()
    val = pd.read_csv(os.path.join(z.path, "automl", "val_res"))
    assert y.dtype == "float64" and y.tolist() == val["price"].tolist()
    assert (y != y.round()).any()


def test_validation_file_must_exist(results, open_client, tmp_path):
    z = open_client(results.copy("binary", tmp_path / "r"))
    os.remove(os.path.join(z.path, "automl", "val_res"))
    z.training_data = 1
    with pytest.raises(AssertionError, match="请保证result内的文件保持不变。"):
        z._validation_data()


def test_validation_preconditions_are_not_looked_at_without_assertions(py_run, results):
    out = py_run(
        """
        import sys
        import orbilux.orbilux as m
        z = m.zephlin(sys.argv[1])
        del z.training_data
        X, y = z._validation_data()
        print(len(X) == len(y) > 0)
        """,
        args=[results.folder("binary")], flags=["-O"],
    )
    assert out.stdout.strip() == "True"
