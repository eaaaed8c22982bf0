"""Label coding of user data, and decoding, with the encoders that training fitted."""

import numpy as np
import pandas as pd
import pytest

from fixtures.results import open_client, results  # noqa: F401


@pytest.fixture
def client(results, open_client):
    return open_client(results.folder("binary"))


def classes(client, key):
    return list(client.lec_record_dt[key].classes_)


def test_encode_a_column_and_a_table(client):
    s = pd.Series(["rome", None, "paris"], index=[10, 11, 12], name="city")
    got = client.labelencode(s, "ignored")
    assert got.index.tolist() == [0, 1, 2] and got.name is None and got.dtype == "int64"
    assert got[0] == classes(client, "city").index("rome") and got[2] == classes(client, "city").index("paris")
    table = pd.DataFrame({"color": ["red", "blue"]})
    assert client.labelencode(table, feature_name="color").tolist() == \
        [classes(client, "color").index(v) for v in ["red", "blue"]]


def test_unseen_and_missing_values(client):
    got = client.labelencode(pd.Series(["mauve", np.nan, "na"], name="color"))
    cls = classes(client, "color")
    assert cls[got[0]] == "OOV"
    assert got[1] == got[2]


@pytest.mark.parametrize("method", ["labelencode", "labeldecode"])
@pytest.mark.parametrize("X,feature_name,error,message", [
    (pd.Series([1]), None, IndexError, "所选的列名在训练过程中并未进行编码。"),
    (pd.Series([1], name="nope"), "color", IndexError, "所选的列名在训练过程中并未进行编码。"),
    (pd.DataFrame({"a": [1]}), "", IndexError, "所选的列名在训练过程中并未进行编码。"),
    (np.array([1]), "color", TypeError, "暂不支持该数据类型。"),
    ([1], None, TypeError, "暂不支持该数据类型。"),
])
def test_refusals(client, method, X, feature_name, error, message):
    with pytest.raises(error) as err:
        getattr(client, method)(X, feature_name)
    assert str(err.value) in (message, repr(message))


@pytest.mark.parametrize("method,word", [("labelencode", "编码"), ("labeldecode", "解码")])
def test_table_without_a_feature_name(client, method, word):
    with pytest.raises(AssertionError) as err:
        getattr(client, method)(pd.DataFrame({"color": [1]}))
    assert str(err.value) == f"你输入的数据类型是DataFrame，请指定要进行{word}的特征名。"


@pytest.mark.parametrize("method,word", [("labelencode", "编码"), ("labeldecode", "解码")])
def test_failures_inside_are_printed_and_give_none(client, capsys, method, word):
    # The key is known but the table has no such column.
    assert getattr(client, method)(pd.DataFrame({"x": [1]}), "color") is None
    out = capsys.readouterr().out
    assert out == f"{word}出错，请确认输入是否正确：'color'\n"


def test_decode_round_trip(client, capsys):
    s = pd.Series(["green", "red", "blue"], name="color", index=[5, 6, 7])
    codes = client.labelencode(s)
    codes.name = "color"
    back = client.labeldecode(codes)
    assert back.tolist() == ["green", "red", "blue"] and back.name is None and back.index.tolist() == [0, 1, 2]
    table = pd.DataFrame({"color": codes.tolist()})
    assert client.labeldecode(table, "color").tolist() == ["green", "red", "blue"]
    # A missing code cannot become an integer: printed, not raised.
    assert client.labeldecode(pd.Series([0, np.nan], name="color")) is None
    assert capsys.readouterr().out.startswith("解码出错，请确认输入是否正确：")


def test_decode_predictions_of_a_coded_target(results, client):
    raw = results.raw("binary")
    pred = pd.Series(client.predict(raw.copy()), name="label")
    assert set(client.labeldecode(pred)) <= {"yes", "no"}


def test_feature_name_refused_even_for_a_column(client):
    with pytest.raises(TypeError, match="feature_name"):
        client.labelencode(pd.Series(["red"], name="color"), 1.5)


def test_without_assertions_a_table_needs_a_key(py_run, results):
    out = py_run(
        """
        import sys
        import pandas as pd
        import orbilux.orbilux as m
        z = m.zephlin(sys.argv[1])
        try:
            z.labelencode(pd.DataFrame({"color": ["red"]}))
        except IndexError as e:
            print("IndexError", e)
        """,
        args=[results.folder("binary")], flags=["-O"],
    )
    assert out.stdout.strip() == "IndexError 所选的列名在训练过程中并未进行编码。"
