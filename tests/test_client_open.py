"""Opening a training result and loading input files into tables."""

import glob
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from fixtures.results import open_client, results, write_config  # noqa: F401

MINIMAL = "Feature:\n  TargetName: label\n  FeatureName: []\n  TaskType: classification\nAutoFE: {}\nAutoML: {}\n"


def test_attributes_from_the_configuration(results, open_client):
    folder = results.folder("timeseries", automl_running=True)
    z = open_client(folder)
    assert list(vars(z))[:7] == ["path", "labelencoder_dt_path", "autofe_result_path", "automl_result_path",
                                 "save_path", "model_path", "target_name"]
    assert z.path == folder
    assert z.labelencoder_dt_path == os.path.join(folder, "autofe", "labelencoder.pkl")
    assert z.automl_result_path == os.path.join(folder, "automl", "logs")
    assert z.save_path == os.path.join(folder, "save")
    assert (z.target_name, z.task, z.time_index, z.group_id, z.split_type) == \
        ("sales", "regression", "date", "store", "time")
    assert (z.seed, z.test_size, z.automl_running, z.autofe_running, z.training_data) == (7, 0.25, True, True, None)
    assert set(z.lec_record_dt) >= {"store"}
    assert isinstance(z.adv_features, list)
    # A regression model's inner class count is None after training and -1 once opened.
    assert z.model._trained_estimator._model._n_classes == -1


@pytest.mark.parametrize("extra,attr,value", [
    ("", "ignore_features", []),
    ("  IgnoreFeature: null\n", "ignore_features", None),
    ("  TestSize: 1\n", "test_size", 1.0),
    ("  TestSize: '0.3'\n", "test_size", 0.3),
    ("", "split_type", "stratified"),
    ("", "seed", 1024),
    ("", "id_index", None),
])
def test_defaults_and_conversions(results, open_client, tmp_path, extra, attr, value):
    folder = results.copy("binary", tmp_path / "r")
    write_config(folder, MINIMAL.replace("AutoFE", extra + "AutoFE", 1))
    z = open_client(folder)
    assert getattr(z, attr) == value and type(getattr(z, attr)) is type(value)
    assert z.automl_running is None and z.time_index is None and z.group_id is None


@pytest.mark.parametrize("text,error", [
    (MINIMAL.replace("  TestSize", "").replace("AutoFE", "  TestSize: null\nAutoFE", 1), TypeError),
    (MINIMAL.replace("AutoML: {}\n", ""), KeyError),
    (MINIMAL.replace("  TaskType: classification\n", ""), KeyError),
])
def test_configuration_errors_pass_through(results, open_client, tmp_path, text, error):
    folder = results.copy("binary", tmp_path / "r")
    write_config(folder, text)
    with pytest.raises(error):
        open_client(folder)


def test_without_record_store_each_client_has_its_own_empty_one(results, open_client, tmp_path):
    folder = results.copy("regression", tmp_path / "r")
    os.remove(os.path.join(folder, "autofe", "labelencoder.pkl"))
    write_config(folder, MINIMAL)
    a, b = open_client(folder), open_client(folder)
    assert a.lec_record_dt == {} and a.lec_record_dt is not b.lec_record_dt
    assert a.ignore_features == [] and a.ignore_features is not b.ignore_features


def test_missing_feature_list_fails_after_the_store_is_set(results, open_client, tmp_path):
    folder = results.copy("binary", tmp_path / "r")
    os.remove(os.path.join(folder, "autofe", "result"))
    import orbilux.orbilux as main
    z = object.__new__(main.zephlin)
    with pytest.raises(FileNotFoundError):
        open_client(folder)  # through the class, for the fresh configuration
    with pytest.raises(FileNotFoundError):
        main.zephlin.__init__(z, folder)
    assert set(z.lec_record_dt) >= {"color", "label"} and not hasattr(z, "adv_features")
    # A folder that does not exist, with a configuration already in force.
    with pytest.raises(FileNotFoundError) as err:
        main.zephlin.__init__(z, str(tmp_path / "nowhere"))
    assert err.value.filename == os.path.join(str(tmp_path / "nowhere"), "autofe", "result")
    assert z.lec_record_dt == {} and z.target_name == "label"


def test_class_count_adjustment_ignores_every_error(results, open_client, tmp_path):
    from flaml import AutoML
    folder = results.copy("binary", tmp_path / "r")
    with open(os.path.join(folder, "automl", "result"), "wb") as fh:
        pickle.dump(AutoML(), fh)  # never fitted: no trained estimator
    z = open_client(folder)
    assert getattr(z.model, "_trained_estimator", None) is None
    assert open_client(results.folder("multiclass")).model._trained_estimator._model._n_classes == 3


def test_second_client_keeps_the_first_configuration(py_run, results):
    out = py_run(
        """
        import sys
        import orbilux.orbilux as m
        a = m.zephlin(sys.argv[1])
        b = m.zephlin(sys.argv[2])
        print(a.target_name, b.target_name, b.task, len(b.lec_record_dt) == len(a.lec_record_dt))
        """,
        args=[results.folder("binary"), results.folder("regression")],
    )
    assert out.stdout.split() == ["label", "label", "classification", "False"]


# ---------------------------------------------------------------------------- input files

@pytest.fixture
def loader():
    import orbilux.orbilux as main
    z = object.__new__(main.zephlin)
    return z._load_data_from_file


TABLE = pd.DataFrame({"a": [1.5, 2.5, np.nan], "b": ["x", "é", "z"]})


@pytest.mark.parametrize("name,write", [
    ("t.csv", lambda p: TABLE.to_csv(p, index=False)),
    ("t.xlsx", lambda p: TABLE.to_excel(p, index=False)),
    ("report_xlsx", lambda p: TABLE.to_excel(p, index=False, engine="openpyxl")),
])
def test_files_by_suffix(loader, tmp_path, name, write):
    path = str(tmp_path / name)
    write(path)
    pd.testing.assert_frame_equal(loader(path), TABLE)


def test_archive_members_are_the_data(loader, tmp_path):
    one = str(tmp_path / "one.npz")
    np.savez(one, x=np.arange(6.0).reshape(3, 2))
    pd.testing.assert_frame_equal(loader(one), pd.DataFrame(np.arange(6.0).reshape(3, 2)))
    several = str(tmp_path / "data.csv.npz")
    np.savez(several, a=np.array([1.0, 2.0]), b=np.array([3, 4]))
    pd.testing.assert_frame_equal(loader(several), pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]}))
    # The archive is closed: nothing of it stays open in this process.
    fds = os.listdir("/proc/self/fd")
    assert not any(os.path.realpath(f"/proc/self/fd/{fd}").endswith(".npz") for fd in fds)


@pytest.mark.parametrize("folder_name", ["set_csv", "run[1]", "a*b?"])
def test_folder_of_csv_files(loader, tmp_path, folder_name):
    folder = tmp_path / folder_name
    folder.mkdir()
    pd.DataFrame({"a": [1, 2, 3]}).to_csv(folder / "a.csv", index=False)
    pd.DataFrame({"a": [4, 5], "c": ["u", "v"]}).to_csv(folder / "b.csv", index=False)
    (folder / ".hidden.csv").write_text("zzz\n1\n")
    df = loader(str(folder) + "/")
    order = [os.path.basename(p) for p in glob.glob(glob.escape(str(folder)) + "/*")]
    parts = {"a.csv": ([1, 2, 3], [0, 1, 2]), "b.csv": ([4, 5], [0, 1])}
    assert df["a"].tolist() == sum((parts[n][0] for n in order), [])
    assert df.index.tolist() == sum((parts[n][1] for n in order), [])
    assert list(df.columns) == (["a", "c"]) and df["c"].isna().sum() == 3


def test_empty_folder_gives_an_empty_table(loader, tmp_path):
    df = loader(str(tmp_path))
    assert df.shape == (0, 0)


@pytest.mark.parametrize("name", ["t.CSV", "t.txt", "nothing/here"])
def test_unknown_paths_are_refused(loader, tmp_path, name):
    with pytest.raises(ValueError, match="无法识别的数据文件"):
        loader(str(tmp_path / name))


def test_folder_with_a_file_suffix_goes_to_that_reader(loader, tmp_path):
    (tmp_path / "set.xlsx").mkdir()
    with pytest.raises(Exception) as err:
        loader(str(tmp_path / "set.xlsx"))
    assert not isinstance(err.value, ValueError) or "无法识别" not in str(err.value)


def test_loaded_table_is_a_deep_copy(loader, tmp_path, monkeypatch):
    import orbilux.orbilux as main
    made = []
    real = pd.read_csv
    monkeypatch.setattr(main.pd, "read_csv", lambda *a, **k: made.append(real(*a, **k)) or made[-1])
    TABLE.to_csv(tmp_path / "t.csv", index=False)
    df = loader(str(tmp_path / "t.csv"))
    assert df is not made[0]
    df.iloc[0, 0] = 99
    assert made[0].iloc[0, 0] == 1.5
