"""left_merge and concat: column-wise joins used to spread per-group statistics."""

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import lexiform as L


@pytest.fixture
def rows():
    # unsorted labels 10.. on purpose: the merge result is numbered 0..n-1
    return pd.DataFrame({"g": [2, 1, 3, 1], "v": [1.0, 2.0, 3.0, 4.0]}, index=[13, 10, 12, 11])


@pytest.fixture
def stats(rows):
    # grouped on a list: g is the row index, not a column
    return rows.groupby(["g"])["v"].agg(["min", "max"])


@pytest.mark.parametrize("on", ["g", ["g"]])
def test_left_merge_key_in_index(rows, stats, on):
    before1, before2 = rows.copy(), stats.copy()
    out = L.left_merge(rows, stats, on)
    want = pd.DataFrame({"min": [1.0, 2.0, 3.0, 2.0], "max": [1.0, 4.0, 3.0, 4.0]})
    pdt.assert_frame_equal(out, want)
    pdt.assert_frame_equal(rows, before1)
    pdt.assert_frame_equal(stats, before2)


def test_left_merge_unmatched_and_repeated_keys(rows):
    data2 = pd.DataFrame({"g": [1, 1, 2], "w": ["a", "b", "c"]})
    out = L.left_merge(data1=rows, data2=data2, on="g")
    # g=1 matches twice, g=3 not at all; the key itself is not in the result
    want = pd.DataFrame({"w": ["c", "a", "b", np.nan, "a", "b"]})
    pdt.assert_frame_equal(out, want)


def test_left_merge_key_column_copies_rather_than_resets():
    # data2's index is named like one of its columns: resetting it would fail
    data2 = pd.DataFrame({"k": [1, 2], "v": [5, 6]}, index=pd.Index([7, 8], name="v"))
    data1 = pd.DataFrame({"k": [2, 1, 2]})
    out = L.left_merge(data1, data2, ["k"])
    pdt.assert_frame_equal(out, pd.DataFrame({"v": [6, 5, 6]}))


def test_left_merge_several_keys_and_column_order():
    data1 = pd.DataFrame({"a": [1, 1, 2], "b": ["x", "y", "x"]})
    data2 = pd.DataFrame({"z": [1.5, 2.5], "b": ["x", "y"], "a": [1, 1], "y": [3, 4]})
    out = L.left_merge(data1, data2, ["a", "b"])
    pdt.assert_frame_equal(out, pd.DataFrame({"z": [1.5, 2.5, np.nan], "y": [3.0, 4.0, np.nan]}))


@pytest.mark.parametrize(
    "on, error",
    [
        (("g",), KeyError),  # a tuple is one key, the tuple itself
        (["g", ["v"]], TypeError),  # unhashable key
        ("nope", KeyError),
    ],
)
def test_left_merge_library_errors_pass_through(rows, stats, on, error):
    with pytest.raises(error):
        L.left_merge(rows, stats, on)


def test_left_merge_list_subclass_is_one_key(rows, stats):
    class Keys(list):
        pass

    with pytest.raises(TypeError, match="unhashable"):
        L.left_merge(rows, stats, Keys(["g"]))


def test_left_merge_overlapping_column_fails_on_selection(rows, stats):
    rows = rows.assign(min=0.0)
    with pytest.raises(KeyError):
        L.left_merge(rows, stats, ["g"])


# The merge's columns are checked before they are read: a merge of an empty table (pandas then
# keeps the right side's keys where they are) and a NaN label pass as in pandas.
@pytest.mark.parametrize("data1, data2, on", [
    (pd.DataFrame({"u": [], "k": []}), pd.DataFrame({"w": [1.0], "k": [1.0], "v": [2.0]}), "k"),
    (pd.DataFrame({1.0: [1.0, 2.0, 1.0]}), pd.DataFrame({np.nan: [5.0, 6.0], 1.0: [1.0, 2.0]}), 1.0),
], ids=["empty", "nan-label"])
def test_left_merge_takes_the_columns_pandas_merge_names(data1, data2, on):
    want = data1.merge(data2, on=on, how="left")[[c for c in data2.columns if c != on]]
    pdt.assert_frame_equal(L.left_merge(data1, data2, on), want)


def test_left_merge_doc():
    assert L.left_merge.__doc__ == "\n    merge util for dataframe\n    "
    assert L.concat.__doc__ == "\n    tools for concat some dataframes into a new dataframe.\n    "


def test_concat_assigns_into_first_table():
    first = pd.DataFrame({"a": [1, 2, 3], "b": [0, 0, 0]})
    alias = first
    second = pd.DataFrame({"b": [7, 8, 9], "c": [4.0, 5.0, 6.0]})
    second_before = second.copy()
    out = L.concat([None, first, None, second])
    assert out is first
    assert alias.columns.tolist() == ["a", "b", "c"]
    pdt.assert_frame_equal(out, pd.DataFrame({"a": [1, 2, 3], "b": [7, 8, 9], "c": [4.0, 5.0, 6.0]}))
    pdt.assert_frame_equal(second, second_before)


def test_concat_aligns_on_row_labels():
    first = pd.DataFrame({"a": [1, 2, 3]}, index=[0, 1, 2])
    second = pd.DataFrame({"c": [10.0, 20.0, 30.0]}, index=[1, 2, 3])
    out = L.concat((t for t in [first, second]))  # any iterable
    pdt.assert_series_equal(out["c"], pd.Series([np.nan, 10.0, 20.0], name="c"))


@pytest.mark.parametrize("tables", [[], [None], [None, None], iter([])])
def test_concat_nothing_gives_none(tables):
    assert L.concat(tables) is None


def test_concat_single_table_unchanged():
    t = pd.DataFrame({"a": [1]})
    assert L.concat([None, t, None]) is t
    assert t.columns.tolist() == ["a"]


def test_concat_later_non_table_fails():
    with pytest.raises(AttributeError):
        L.concat([pd.DataFrame({"a": [1]}), 5])


def test_per_group_statistics_land_on_their_rows():
    df = pd.DataFrame({"g": [1, 2, 1, 3, 2], "v": [1.0, 5.0, 3.0, 7.0, np.nan]})
    stats = df.groupby(["g"])["v"].agg(["mean", "max"])
    out = L.concat([df, L.left_merge(df, stats, on=["g"])])
    assert out is df
    want = df.groupby("g")["v"].transform("mean")
    pdt.assert_series_equal(df["mean"], want, check_names=False)
    pdt.assert_series_equal(df["max"], df.groupby("g")["v"].transform("max"), check_names=False)
