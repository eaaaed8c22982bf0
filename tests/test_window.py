"""Window operators, crossrank, indneutralize and the date parts.

Values are compared with the pandas 1.5.3 references of tests/oracle/window.py on seeded
random tables, exactly (NaN equal to NaN): the kernels repeat pandas' own arithmetic.
The configuration is replaced per test by a stand-in for the module's `TaskConfig`,
which the operators look up at every call; the real singleton is exercised in fresh
interpreters at the end.
"""

import datetime
import inspect
import types

import numpy as np
import pandas as pd
import pytest
from pandas.core.groupby.groupby import BaseGroupBy, GroupBy
from pandas.errors import DataError

import lexiform
from conftest import PKG
from oracle import tables
from oracle import window as W

# pandas' grouped apply in the references warns about its future group keys
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning")

NAN = np.nan
WINDOWS = ["1", "2", "5", "05", "1_0", "40", "0"]
GROUPS = [None, "g", "gs"]
ALL_OPS = W.ROLLING_OPS + W.LAG_OPS + list(W.PAIR_OPS)


@pytest.fixture
def config(monkeypatch):
    """config(group) puts {"Feature": {"GroupIndex": group}} in force (no key for None);
    config(cfg=...) any configuration; config(fails=True) one that was never read."""
    reads = []

    def set_config(group=None, *, cfg=None, fails=False):
        reads.clear()
        if cfg is None:
            cfg = {"Feature": {} if group is None else {"GroupIndex": group}}

        def task_config():
            reads.append(1)
            if fails:
                return types.SimpleNamespace()
            return types.SimpleNamespace(cfg=cfg)

        monkeypatch.setattr(lexiform, "TaskConfig", task_config)
        return reads

    return set_config


def out_name(op, *operands):
    return f"{op}###{'|||'.join(operands)}$$$"


def call(op, df, *operands):
    res = getattr(lexiform, op)(df, *operands)
    assert res is df
    return df[out_name(op, *operands)].to_numpy()


def assert_same(got, exp, msg=""):
    np.testing.assert_array_equal(np.asarray(got, dtype=float), np.asarray(exp, dtype=float), err_msg=msg)


def outcome(f):
    try:
        return f()
    except Exception as e:  # the reference's error is the expected error
        return e


def check_against(reference, compute, msg):
    exp = outcome(reference)
    if isinstance(exp, Exception):
        with pytest.raises(type(exp)) as info:
            compute()
        assert str(info.value) == str(exp), msg
    else:
        assert_same(compute(), exp, msg)


CASES = tables.cases()


# ---- differential tests --------------------------------------------------------------------


ONE_COLUMN = [(op, W.rolling, WINDOWS + ["-1"], ["x", "z", "i", "b"]) for op in W.ROLLING_OPS] + [
    (op, W.lag, WINDOWS + ["-1", "-3"], ["x", "i", "b"]) for op in W.LAG_OPS
]


@pytest.mark.parametrize("group", GROUPS)
@pytest.mark.parametrize("op,reference,windows,columns", ONE_COLUMN, ids=[c[0] for c in ONE_COLUMN])
@pytest.mark.parametrize("case,seed,n,index", CASES, ids=[c[0] for c in CASES])
def test_one_column_operators_match_pandas(config, op, reference, windows, columns, group, case, seed, n, index):
    config(group)
    df = tables.table(seed, n, index=index)
    for d in windows:
        for col in columns:
            check_against(
                lambda: reference(df, op, col, d, group),
                lambda: call(op, df.copy(), col, d),
                f"{op} {col} {d}",
            )


@pytest.mark.parametrize("group", GROUPS)
@pytest.mark.parametrize("op", list(W.PAIR_OPS))
@pytest.mark.parametrize("case,seed,n,index", CASES, ids=[c[0] for c in CASES])
def test_pairs_match_pandas(config, op, group, case, seed, n, index):
    config(group)
    df = tables.table(seed, n, index=index)
    for d in WINDOWS + ["-1"]:
        for col1, col2 in [("x", "y"), ("z", "i"), ("b", "x"), ("x", "x")]:
            check_against(
                lambda: W.pair(df, op, col1, col2, d, group),
                lambda: call(op, df.copy(), col1, col2, d),
                f"{op} {col1} {col2} {d}",
            )


def text_where_missing():
    """x with gaps beside o, numbers held as objects with text only on the rows where x is
    missing: pandas pairs the columns (x + 0 * o) before it reads them, so it never meets
    the text."""
    return pd.DataFrame({"x": [1.0, NAN, 3.0, 4.0, 5.0, NAN, 2.0, 6.0],
                         "o": pd.Series([1, "t", 2.5, 5, 1, "u", 3, -2], dtype=object),
                         "g": [0, 0, 1, 0, 1, 1, 1, 0]})


@pytest.mark.parametrize("col1,col2", [("x", "o"), ("o", "x"), ("o", "o")])
@pytest.mark.parametrize("group", [None, "g"])
@pytest.mark.parametrize("op", list(W.PAIR_OPS))
def test_pairs_read_object_columns_as_pandas_pairs_them(config, op, group, col1, col2):
    config(group)
    df = text_where_missing()
    for d in ["2", "3"]:
        check_against(
            lambda: W.pair(df, op, col1, col2, d, group),
            lambda: call(op, df.copy(), col1, col2, d),
            f"{op} {col1} {col2} {d}",
        )


# pandas pairs and converts objects group by group: a group whose objects pair to NaT alone
# is a datetime column there, and a None masks the NaT of its own group only.
@pytest.mark.parametrize("o,g", [
    ([pd.NaT, 1.0], [True, False]),
    ([None, pd.NaT, -0.0], [True, False, True]),
    ([None, pd.NaT, -0.0], [True, False, False]),
    ([None, pd.NaT, -0.0], [True, True, False]),
    # two groups that fail apart: the first in the order of the groups is the error
    ([pd.NaT, pd.NaT, -0.0], [1, 0, 0]),
    ([pd.NaT, pd.NaT, -0.0], [0, 1, 1]),
])
@pytest.mark.parametrize("col1,col2", [("o", "f"), ("f", "o"), ("o", "o")])
@pytest.mark.parametrize("op", list(W.PAIR_OPS))
def test_grouped_pairs_read_objects_per_group(config, op, col1, col2, o, g):
    config("g")
    df = pd.DataFrame({"o": pd.Series(o, dtype=object), "f": np.arange(len(o), dtype=float), "g": g})
    check_against(
        lambda: W.pair(df, op, col1, col2, "2", "g"),
        lambda: call(op, df.copy(), col1, col2, "2"),
        f"{op} {col1} {col2}",
    )


@pytest.mark.parametrize("repeated", ["x", "o"])
@pytest.mark.parametrize("operands", [("x", "o", "2"), ("o", "x", "2")])
@pytest.mark.parametrize("group", [None, "g"])
@pytest.mark.parametrize("op", list(W.PAIR_OPS))
def test_pair_with_a_repeated_label_fails_at_the_assignment(config, op, group, operands, repeated):
    # pandas' statistic of a table is a table, which its assignment to one column refuses.
    config(group)
    df = tables.repeated(text_where_missing(), repeated)
    before = df.copy()
    with pytest.raises(ValueError) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == f"Cannot set a DataFrame with multiple columns to the single column {out_name(op, *operands)}"
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("missing_in,error,message", [
    # pandas computes the first group's statistic first: a table, which no column takes
    (1, ValueError, "Cannot set a DataFrame with multiple columns to the single column {name}"),
    # ... unless that group's nullable values already fail pandas' conversion
    (0, TypeError, "cannot handle this type -> Float64"),
])
@pytest.mark.parametrize("operands", [("x", "n", "2"), ("n", "x", "2")])
@pytest.mark.parametrize("op", list(W.PAIR_OPS))
def test_grouped_pair_with_a_repeated_label_fails_as_its_first_group(config, op, operands, missing_in, error, message):
    config("g")
    g = [1, 0, 1, 0, 0, 1]
    n = pd.array([2, 1, 3, None, 4, 5] if missing_in == 0 else [2, 1, None, 3, 4, 5], dtype="Int64")
    df = tables.repeated(pd.DataFrame({"x": [1.0, 2.0, 3.0, 5.0, 4.0, 0.5], "n": n, "g": g}), "x")
    before = df.copy()
    assert isinstance(outcome(lambda: W.pair(df.copy(), op, *operands, "g")), error)
    with pytest.raises(error) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == message.format(name=out_name(op, *operands))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("groups", [1, 150])
@pytest.mark.parametrize("op", ALL_OPS)
def test_one_group_and_many_groups(config, op, groups):
    config("g")
    df = tables.table(4, 300, index="repeated", groups=groups)
    for d in ["1", "2", "5"]:
        operands = ("x", "y", d) if op in W.PAIR_OPS else ("x", d)
        reference = W.pair if op in W.PAIR_OPS else W.lag if op in W.LAG_OPS else W.rolling
        assert_same(call(op, df.copy(), *operands), reference(df, op, *operands, "g"), d)


def reference_and_ours(df, op, d, group):
    """x (and y for the pair operators) with window text d."""
    if op in W.PAIR_OPS:
        return W.pair(df, op, "x", "y", d, group), call(op, df.copy(), "x", "y", d)
    return W.rolling(df, op, "x", d, group), call(op, df.copy(), "x", d)


def long_streams(rng):
    # Long windows take the tree-based rank and NumPy's blocked summation; large offsets
    # with small spread are where compensated sums and Welford's update earn their keep.
    n = 6000
    df = pd.DataFrame(
        {"x": rng.normal(1e6, 1e2, n).round(1), "y": rng.normal(0, 1, n), "g": rng.integers(0, 4, n)},
        index=rng.permutation(n),
    )
    df.loc[rng.random(n) < 0.002, "x"] = np.inf
    return df, ["20", "33", "150", "300"]


def signed_zeros(rng):
    # Which of two equal extremes is reported shows only in the sign of a zero.
    n = 400
    df = pd.DataFrame({"x": rng.choice([-0.0, 0.0, 1.0, -1.0], n, p=[0.4, 0.4, 0.1, 0.1]),
                       "y": rng.choice([-0.0, 0.0, 2.0], n), "g": rng.integers(0, 3, n)})
    return df, ["1", "2", "3", "7", "70"]


def integers_beside_signed_zeros(rng):
    # pandas pairs x + 0 * y: 0 times an integer is the integer 0, so a float partner's -0.0
    # pairs to +0.0, and then a window's zero product reports that sign.
    df, windows = signed_zeros(rng)
    df["x"] = rng.integers(-3, 4, len(df))
    return df, windows


def signed_zeros_beside_integers(rng):
    df, windows = integers_beside_signed_zeros(rng)
    return df.rename(columns={"x": "y", "y": "x"}), windows


# Grouped by "y" of signed_zeros (a float column), 0.0 and -0.0 are one group.
@pytest.mark.parametrize("data,group", [(long_streams, None), (long_streams, "g"),
                                        (signed_zeros, None), (signed_zeros, "g"), (signed_zeros, "y"),
                                        (integers_beside_signed_zeros, None), (integers_beside_signed_zeros, "g"),
                                        (signed_zeros_beside_integers, None), (signed_zeros_beside_integers, "g")])
@pytest.mark.parametrize("op", W.ROLLING_OPS + list(W.PAIR_OPS))
def test_streams_match_pandas_bit_for_bit(config, op, group, data):
    config(group)
    df, windows = data(np.random.default_rng(7))
    for d in windows:
        exp, got = reference_and_ours(df, op, d, group)
        assert_same(got, exp, f"{op} {d}")
        np.testing.assert_array_equal(np.signbit(got), np.signbit(exp), err_msg=d)


@pytest.mark.parametrize("op", W.ROLLING_OPS + W.LAG_OPS)
def test_long_window_over_many_small_groups(config, op):
    # Many groups shorter than a long window next to one long group: what a group keeps of
    # its last window no longer fits small per-group buffers.
    config("g")
    rng = np.random.default_rng(3)
    n_long, n_small, d = 900, 400, "300"
    df = pd.DataFrame(
        {
            "x": rng.integers(-5, 6, n_long + n_small).astype(float),
            "g": np.concatenate([np.zeros(n_long, int), np.arange(1, n_small + 1)]),
        }
    ).sample(frac=1, random_state=1)
    df.loc[df.index[[3, 1000]], "x"] = np.nan
    for w in [d, "-" + d]:
        if op in W.ROLLING_OPS and w.startswith("-"):
            continue
        exp = W.lag(df, op, "x", w, "g") if op in W.LAG_OPS else W.rolling(df, op, "x", w, "g")
        got = call(op, df.copy(), "x", w)
        assert np.isfinite(got).sum() > 100
        assert_same(got, exp, w)


@pytest.mark.parametrize("op", W.ROLLING_OPS + W.LAG_OPS + list(W.PAIR_OPS))
def test_group_column_without_values_gives_missing(config, op):
    config("g")
    df = pd.DataFrame({"g": [None] * 4, "x": [1.0, 2, 3, 4]}, index=[0, 1, 0, 1])
    operands = ("x", "x", "2") if op in W.PAIR_OPS else ("x", "2")
    assert_same(call(op, df, *operands), [NAN] * 4)


# ---- the worked examples ---------------------------------------------------------------

EXAMPLES = [
    # op, columns, group, d, expected
    ("tsum", {"x": [1, 2, 3, 4, 5]}, None, "3", [NAN, NAN, 6, 9, 12]),
    ("ts_mean", {"x": [1, 2, 3, 4, 5]}, None, "3", [NAN, NAN, 2, 3, 4]),
    ("ts_min", {"x": [4, 1, 3]}, None, "2", [NAN, 1, 1]),
    ("ts_max", {"x": [4, 1, 3]}, None, "2", [NAN, 4, 3]),
    ("ts_rank", {"x": [3, 1, 2, 2]}, None, "3", [NAN, NAN, 2.0, 2.5]),
    ("stddev", {"x": [1, 3, 5, 7]}, None, "3", [NAN, NAN, 2.0, 2.0]),
    ("tsum", {"x": [1, 2, 3]}, None, "1", [1, 2, 3]),
    ("ts_rank", {"x": [3, NAN, 2]}, None, "1", [1, NAN, 1]),
    ("stddev", {"x": [1, 2, 3]}, None, "1", [NAN, NAN, NAN]),
    ("tsum", {"x": [1, 2, 3, 4, 5], "g": list("ababa")}, "g", "2", [NAN, NAN, 4, 6, 8]),
    ("ts_mean", {"x": [1, 2, 3, 4, 5], "g": list("ababa")}, "g", "2", [NAN, NAN, 2, 3, 4]),
    ("ts_max", {"x": [1, np.inf, 3, 4]}, None, "2", [NAN, NAN, NAN, 4]),
    ("tsum", {"x": [1, NAN, 3, 4, 5]}, None, "2", [NAN, NAN, NAN, 7, 9]),
    ("tsum", {"x": [1, 2, 3, 4, 5, 6]}, None, "05", [NAN] * 4 + [15, 20]),
    ("tsum", {"x": [1, 2]}, None, "0", [0, 0]),
    ("delay", {"x": [1, 2, 3, 4]}, None, "2", [NAN, NAN, 1, 2]),
    ("delta", {"x": [1, 2, 3, 4]}, None, "2", [NAN, NAN, 2, 2]),
    ("ts_o", {"x": [1, 2, 3, 4]}, None, "2", [NAN, NAN, 1, 2]),
    ("delay", {"x": [1, 2, 3, 4], "g": list("abab")}, "g", "1", [NAN, NAN, 1, 2]),
    ("ts_o", {"x": [1, 2, 3, 4], "g": list("abab")}, "g", "1", [NAN, NAN, 1, 2]),
    ("delta", {"x": [1, 2, 3, 4], "g": list("abab")}, "g", "1", [NAN, NAN, 2, 2]),
    ("delay", {"x": [1, 2, 3, 4]}, None, "0", [1, 2, 3, 4]),
    ("delta", {"x": [1, NAN, 3, 4]}, None, "0", [0, NAN, 0, 0]),
    ("delay", {"x": [1, 2, 3, 4]}, None, "-1", [2, 3, 4, NAN]),
    ("delta", {"x": [1, 2, 3, 4]}, None, "-1", [-1, -1, -1, NAN]),
    ("delay", {"x": [1, 2, 3, 4], "g": ["a", "a", "b", None]}, "g", "1", [NAN, 1, NAN, NAN]),
    ("product", {"x": [2, 3, 4, 0, 5]}, None, "3", [NAN, NAN, 24, 0, 0]),
    ("product", {"x": [2, -1.5]}, None, "1", [2, -1.5]),
    ("ts_argmax", {"x": [3, 5, 5]}, None, "3", [NAN, NAN, 1]),
    ("ts_argmin", {"x": [2, 1, 1]}, None, "3", [NAN, NAN, 1]),
    ("ts_argmax", {"x": [4, 4, 4]}, None, "3", [NAN, NAN, 0]),
    ("ts_argmin", {"x": [4, 4, 4]}, None, "3", [NAN, NAN, 0]),
    ("ts_argmax", {"x": [7, NAN, 1]}, None, "1", [0, NAN, 0]),
    ("decay_linear", {"x": [1, 2, 3]}, None, "3", [NAN, NAN, 4.2]),
    ("decay_linear", {"x": [1.0] * 5}, None, "5", [NAN] * 4 + [2.75]),
    ("decay_linear", {"x": [3, 5]}, None, "1", [0.1 * 3, 0.1 * 5]),
    ("product", {"x": [1, 2, 3, 4, 5, 6], "g": list("aabbab")}, "g", "2", [NAN, 2, NAN, 12, 10, 24]),
    ("product", {"x": [1, 2]}, None, "5", [NAN, NAN]),
    ("tcorrelation", {"x": [1, 2, 3, 4], "y": [2, 4, 6, 8]}, None, "2", [NAN, 1, 1, 1]),
    ("tcorvariance", {"x": [1, 2, 3, 4], "y": [2, 4, 6, 8]}, None, "2", [NAN, 1, 1, 1]),
    ("tcorrelation", {"x": [1, 2, 3, 4], "y": [2, 4, 6, 8]}, None, "3", [NAN, NAN, 1, 1]),
    ("tcorvariance", {"x": [1, 2, 3, 4], "y": [2, 4, 6, 8]}, None, "3", [NAN, NAN, 2, 2]),
    ("tcorrelation", {"x": [1, 2, 3, 4], "y": [8, 6, 4, 2]}, None, "2", [NAN, -1, -1, -1]),
    ("tcorvariance", {"x": [1, 2, 3, 4], "y": [8, 6, 4, 2]}, None, "2", [NAN, -1, -1, -1]),
    ("tcorvariance", {"x": [1, 5, 2, 7], "y": [1, 1, 2, 3], "g": list("abab")}, "g", "2", [NAN, NAN, 0.5, 2]),
    ("tcorrelation", {"x": [1, 5, 2, 7], "y": [1, 1, 2, 3], "g": list("abab")}, "g", "2", [NAN, NAN, 1, 1]),
    ("tcorrelation", {"x": [1, 2, 3], "y": [3, 1, 2]}, None, "1", [NAN, NAN, NAN]),
    ("tcorvariance", {"x": [1, 2, NAN, 4, 5], "y": [1, 2, 3, 4, 5]}, None, "2", [NAN, 0.5, NAN, NAN, 0.5]),
]


@pytest.mark.parametrize("op,columns,group,d,expected", EXAMPLES)
@pytest.mark.parametrize("index", [None, [10, 11, 12, 13, 14, 15], [1, 0, 1, 0, 1, 0]])
def test_examples(config, op, columns, group, d, expected, index):
    config(group)
    df = pd.DataFrame(columns)
    if index is not None:
        df.index = index[: len(df)]
    operands = ("x", "y", d) if op in W.PAIR_OPS else ("x", d)
    # the worked values are decimal; pandas' own rounding is held by the tests above
    np.testing.assert_allclose(call(op, df, *operands), expected, rtol=1e-12)


def test_decay_weights_are_numpy_linspace(config):
    # Ten rows of a unit impulse walking through a window of ten read back the weights.
    config()
    x = np.zeros(19)
    x[9] = 1.0
    out = call("decay_linear", pd.DataFrame({"x": x}), "x", "10")
    assert_same(out[9:][::-1], np.linspace(0.1, 1, 10))


# ---- the frame -------------------------------------------------------------------------


def operands_of(op, d="2"):
    return ("x", "y", d) if op in W.PAIR_OPS else ("x", d)


@pytest.mark.parametrize("op", ALL_OPS)
def test_second_call_replaces_in_place(config, op):
    config("g")
    df = pd.DataFrame({"x": [1.0, 2, 3, 4], "y": [2.0, 1, 0, 5], "g": [1, 1, 1, 1]})
    first = call(op, df, *operands_of(op)).copy()
    df["after"] = 0
    df["x"] = [4.0, 3.0, 10.0, 1.0]
    call(op, df, *operands_of(op))
    name = out_name(op, *operands_of(op))
    assert list(df.columns) == ["x", "y", "g", name, "after"]
    assert not np.array_equal(first[3:], df[name].to_numpy()[3:])


@pytest.mark.parametrize("op", ALL_OPS)
def test_operands_stand_verbatim_in_the_name(config, op):
    config()
    df = pd.DataFrame({"a{}": [1.0, 2, 3], "y": [1.0, 0, 1]})
    operands = ("a{}", "y", "1_0") if op in W.PAIR_OPS else ("a{}", "1_0")
    getattr(lexiform, op)(df, *operands)
    assert df.columns[-1] == f"{op}###{'|||'.join(operands)}$$$"


def test_token_and_separators_are_read_at_call_time(config, monkeypatch):
    config()
    monkeypatch.setattr(lexiform.TimeFeatureType, "TSUM", "sum2")
    monkeypatch.setattr(lexiform.Const, "feature_separator", ",")
    df = lexiform.tsum(pd.DataFrame({"x": [1.0, 2]}), "x", "1")
    assert df.columns[-1] == "sum2###x,1$$$"


@pytest.mark.parametrize("op", ALL_OPS)
def test_configuration_is_read_at_every_call(config, op):
    df = pd.DataFrame({"x": [1.0, 2, 3, 4], "y": [4.0, 1, 3, 2], "g": list("abab")})
    reads = config("g")
    grouped = call(op, df.copy(), *operands_of(op))
    assert len(reads) == 2
    reads = config()
    whole = call(op, df.copy(), *operands_of(op))
    assert len(reads) == 1
    assert not np.array_equal(grouped, whole, equal_nan=True)


@pytest.mark.parametrize(
    "cfg,outcome",
    [
        ({"Feature": {"GroupIndex": None}}, "whole"),
        ({"Feature": {"TargetName": "y"}}, "whole"),
        ({"Feature": {"GroupIndex": "g"}}, "grouped"),
        ({"Feature": {"GroupIndex": ""}}, KeyError),
        ({"AutoML": {}}, KeyError),
    ],
)
def test_group_setting(config, cfg, outcome):
    config(cfg=cfg)
    df = pd.DataFrame({"x": [1.0, 2, 3, 4], "g": list("abab")})
    if outcome is KeyError:
        with pytest.raises(KeyError):
            lexiform.tsum(df, "x", "2")
        assert list(df.columns) == ["x", "g"]
    else:
        exp = [NAN, NAN, 4, 6] if outcome == "grouped" else [NAN, 3, 5, 7]
        assert_same(call("tsum", df, "x", "2"), exp)


FAILURES = [
    # what, op, operands, group, error, message
    ("window not text", "tsum", ("x", 2), None, TypeError, "sequence item 1: expected str instance, int found"),
    ("column not text", "delay", (1, "2"), "g", TypeError, "sequence item 0: expected str instance, int found"),
    ("missing column", "tsum", ("nope", "2"), None, KeyError, "'nope'"),
    ("missing column, grouped", "tsum", ("nope", "2"), "g", KeyError, "'Column not found: nope'"),
    ("missing partner", "tcorrelation", ("x", "nope", "2"), None, KeyError, "'nope'"),
    ("missing group column", "delta", ("x", "2"), "h", KeyError, "'h'"),
    ("not an integer", "ts_rank", ("x", "2.5"), None, ValueError, "invalid literal for int() with base 10: '2.5'"),
    ("not an integer, grouped", "ts_o", ("x", "x"), "g", ValueError, "invalid literal for int() with base 10: 'x'"),
    ("negative window", "stddev", ("x", "-1"), "g", ValueError, "window must be an integer 0 or greater"),
    ("negative window", "tcorvariance", ("x", "y", "-2"), None, ValueError, "window must be an integer 0 or greater"),
    ("negative weights", "decay_linear", ("x", "-1"), None, ValueError, "Number of samples, -1, must be non-negative."),
    ("empty window", "ts_argmax", ("x", "0"), None, ValueError, "attempt to get argmax of an empty sequence"),
    ("empty window", "ts_argmin", ("x", "0"), "g", ValueError, "attempt to get argmin of an empty sequence"),
    ("text values", "ts_mean", ("s", "2"), "g", DataError, "No numeric types to aggregate"),
    ("text values", "product", ("s", "2"), None, DataError, "No numeric types to aggregate"),
    ("text values", "delta", ("s", "1"), None, TypeError, "unsupported operand type(s) for -: 'str' and 'str'"),
    ("date values", "tsum", ("t", "1"), None, DataError, "No numeric types to aggregate"),
]


@pytest.mark.parametrize("what,op,operands,group,error,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_leave_the_table_unchanged(config, what, op, operands, group, error, message):
    config(group)
    df = pd.DataFrame(
        {"x": [1.0, 2, 3], "y": [1.0, 0, 1], "g": [1, 1, 2], "s": list("abc"), "t": pd.to_datetime(["2021-01-01"] * 3)}
    )
    before = df.copy()
    with pytest.raises(error) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == message
    pd.testing.assert_frame_equal(df, before)


def text_positions(monkeypatch):
    # GroupBy.indices (a property) giving each group's positions as texts
    indices = BaseGroupBy.indices.fget
    monkeypatch.setattr(BaseGroupBy, "indices", property(
        lambda self: {k: np.array(["a"] * len(v), dtype=object) for k, v in indices(self).items()}))


class EndlessWeights:
    # NumPy, but with a linspace of 2**60 weights: a broadcast view, whose float64 copy NumPy refuses
    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def linspace(*args):
        return np.broadcast_to(np.int8(1), (2**60,))


def endless_weights(monkeypatch):
    monkeypatch.setattr(lexiform, "np", EndlessWeights())


TOO_BIG = "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size."
CONVERSION_FAILURES = [
    # patch, op, operands, group, message
    (text_positions, "tcorrelation", ("o", "x", "2"), "g", "invalid literal for int() with base 10: 'a'"),
    (text_positions, "tcorvariance", ("x", "o", "2"), "g", "invalid literal for int() with base 10: 'a'"),
    (endless_weights, "decay_linear", ("x", "2"), None, TOO_BIG),
    (endless_weights, "decay_linear", ("x", "2"), "g", TOO_BIG),
]


# What pandas or NumPy hands back and NumPy's conversion refuses fails with that conversion's error.
@pytest.mark.parametrize("patch,op,operands,group,message", CONVERSION_FAILURES,
                         ids=[f"{c[0].__name__}-{c[1]}-{c[3]}" for c in CONVERSION_FAILURES])
def test_conversion_failures_keep_their_error(config, monkeypatch, patch, op, operands, group, message):
    config(group)
    df = pd.DataFrame({"x": [1.0, 2, 3], "o": pd.Series([1.0, 2.0, 3.0], dtype=object), "g": [1, 1, 2]})
    before = df.copy()
    patch(monkeypatch)
    with pytest.raises(ValueError) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == message
    pd.testing.assert_frame_equal(df, before)


# Two faults at once: which one is raised shows the order of the lookups, int(d) and the
# window check; a group column without values never reaches ts_o's per-group conversion.
BAD_OPERANDS = [("nope", "x"), ("nope", "-1"), ("x", "x"), ("x", "-1"), ("x", "2")]
BAD_PAIRS = [("nope", "y", "x"), ("x", "nope", "x"), ("x", "nope", "-1"), ("x", "y", "x"), ("x", "y", "-1")]


@pytest.mark.parametrize("group", [None, "g", "h", "gn"])
@pytest.mark.parametrize("op", ALL_OPS)
def test_failure_order_matches_pandas(config, op, group):
    config(group)
    df = pd.DataFrame({"x": [1.0, 2, 3], "y": [1.0, 0, 1], "g": [1, 1, 2], "gn": [None] * 3})
    for operands in BAD_PAIRS if op in W.PAIR_OPS else BAD_OPERANDS:
        if op in W.PAIR_OPS:
            reference = lambda: W.pair(df, op, *operands, group)  # noqa: E731
        else:
            reference = lambda: (W.lag if op in W.LAG_OPS else W.rolling)(df, op, *operands, group)  # noqa: E731
        check_against(reference, lambda: call(op, df.copy(), *operands), f"{op} {operands}")


@pytest.mark.parametrize("op", ALL_OPS)
def test_name_is_built_before_the_configuration_is_read(config, op):
    reads = config(fails=True)
    df = pd.DataFrame({"x": [1.0]})
    operands = ("x", "y", 2) if op in W.PAIR_OPS else ("x", 2)
    with pytest.raises(TypeError):
        getattr(lexiform, op)(df, *operands)
    assert reads == []
    with pytest.raises(AttributeError):
        getattr(lexiform, op)(df, *operands_of(op))


def test_decay_weights_come_before_the_configuration(config):
    reads = config(fails=True)
    with pytest.raises(ValueError, match="invalid literal"):
        lexiform.decay_linear(pd.DataFrame({"x": [1.0]}), "x", "1.5")
    assert reads == []


@pytest.mark.parametrize("op", ALL_OPS)
def test_argument_count(op):
    with pytest.raises(TypeError, match=rf"{op}\(\) takes exactly"):
        getattr(lexiform, op)(pd.DataFrame())


def test_table_keeps_its_rows_and_labels(config):
    config("g")
    index = [5, 3, 5, 9, 3]
    df = pd.DataFrame({"x": [1.0, 2, 3, 4, 5], "g": [1, 2, 1, 2, 1]}, index=index)
    for op in W.ROLLING_OPS + W.LAG_OPS:
        getattr(lexiform, op)(df, "x", "2")
    assert list(df.index) == index
    assert_same(df["x"], [1, 2, 3, 4, 5])
    assert_same(df["ts_o###x|||2$$$"], [NAN, NAN, NAN, NAN, 1])


def test_lag_keeps_pandas_dtypes(config):
    # Columns that are not plain numbers keep pandas' own shift (and its dtype rules).
    config()
    df = pd.DataFrame({"s": list("abc"), "t": pd.to_datetime(["2021-01-01", "2021-01-02", None]), "i": [1, 2, 3]})
    lexiform.delay(df, "s", "1")
    lexiform.delay(df, "t", "1")
    lexiform.delay(df, "i", "0")
    lexiform.delay(df, "i", "1")
    pd.testing.assert_series_equal(df["delay###s|||1$$$"], df["s"].shift(1), check_names=False)
    pd.testing.assert_series_equal(df["delay###t|||1$$$"], df["t"].shift(1), check_names=False)
    assert df["delay###i|||0$$$"].dtype == np.int64
    assert df["delay###i|||1$$$"].dtype == np.float64


# ---- crossrank and indneutralize -------------------------------------------------------


@pytest.mark.parametrize("case,seed,n,index", CASES, ids=[c[0] for c in CASES])
def test_crossrank_matches_pandas(config, case, seed, n, index):
    config("g")  # a configured group column changes nothing
    df = tables.table(seed, n, index=index)
    for col1, col2 in [("g", "x"), ("gs", "z"), ("s", "i"), ("b", "y")]:
        out = lexiform.crossrank(df, col1, col2)
        assert out is df
        assert_same(df[f"crossrank###{col1}|||{col2}$$$"], W.crossrank(df, col1, col2), f"{col1} {col2}")


@pytest.mark.parametrize(
    "col1,col2,expected",
    [
        (list("aaabb"), [10, 20, 20, 5, 7], [1.0, 2.5, 2.5, 1.0, 2.0]),
        (list("aaa"), [5, NAN, 3], [2.0, NAN, 1.0]),
        (["a", None, "a"], [5, 1, 3], [2.0, NAN, 1.0]),
        (["a"], [7], [1.0]),
    ],
)
def test_crossrank_examples(col1, col2, expected):
    df = pd.DataFrame({"sector": col1, "ret": col2}, index=[30, 10, 20, 50, 40][: len(col1)])
    lexiform.crossrank(df, "sector", "ret")
    assert_same(df["crossrank###sector|||ret$$$"], expected)
    assert list(df.index) == [30, 10, 20, 50, 40][: len(col1)]


def test_crossrank_name_order_and_failures():
    df = pd.DataFrame({"a": [1, 1, 2], "b": [3.0, 1, 2]})
    lexiform.crossrank(df, "a", "b")
    lexiform.crossrank(df, "b", "a")
    lexiform.crossrank(df, "a", "b")
    assert list(df.columns) == ["a", "b", "crossrank###a|||b$$$", "crossrank###b|||a$$$"]
    with pytest.raises(KeyError):
        lexiform.crossrank(df, "a", "nope")
    with pytest.raises(TypeError):
        lexiform.crossrank(df, "a", 1)
    assert len(df.columns) == 4


def test_indneutralize_does_nothing():
    df = pd.DataFrame({"x": [1.0]})
    assert lexiform.indneutralize(df, "x", "2") is None
    assert lexiform.indneutralize(1, None, object()) is None
    assert list(df.columns) == ["x"]
    for args in [(df, "x"), (df, "x", "2", 4)]:
        with pytest.raises(TypeError, match=r"indneutralize\(\) takes exactly 3 positional arguments"):
            lexiform.indneutralize(*args)


# ---- date parts ------------------------------------------------------------------------

DATE_OPS = list(W.DATE_PARTS)


@pytest.mark.parametrize(
    "values,expected",
    [
        (["2024-01-01"], {"day_of_year": [1], "day_of_week": [0], "month": [1], "year": [2024]}),
        (["2024-03-03"], {"day_of_year": [63], "day_of_week": [6]}),
        (["2020-12-31", "2021-12-31"], {"day_of_year": [366, 365]}),
        (["2021-03-15"], {"day_of_week": [0]}),
        (["01/02/2021"], {"month": [1], "day_of_year": [2]}),
        (["2021-05-06", None], {"month": [5, NAN], "year": [2021, NAN]}),
        ([20210315, 20220101], {"year": [1970, 1970], "day_of_year": [1, 1]}),
    ],
)
def test_date_part_examples(values, expected):
    for op, exp in expected.items():
        df = pd.DataFrame({"date": values, "k": range(len(values))})
        out = getattr(lexiform, op)(df, "date")
        assert out is df
        assert list(df.columns) == ["date", "k", f"{op}@@@date"]
        assert df["date"].dtype.kind == "M"
        assert_same(df[f"{op}@@@date"], exp, op)
        assert_same(df[f"{op}@@@date"], W.date_part(pd.DataFrame({"d": values}), op, "d"), op)


@pytest.mark.parametrize("op", DATE_OPS)
def test_date_parts_all_four_and_repeat(op):
    df = pd.DataFrame({"date": ["2021-03-15", "2022-07-01"]})
    for other in DATE_OPS:
        getattr(lexiform, other)(df, "date")
    getattr(lexiform, op)(df, "date")
    assert list(df.columns) == ["date"] + [f"{o}@@@date" for o in DATE_OPS]


@pytest.mark.parametrize("op", DATE_OPS)
def test_date_part_unreadable_column_leaves_table(op):
    df = pd.DataFrame({"date": ["2021-03-15", "not a date"]})
    assert getattr(lexiform, op)(df, "date") is df
    assert list(df.columns) == ["date"]
    assert df["date"].tolist() == ["2021-03-15", "not a date"]


@pytest.mark.parametrize("op", DATE_OPS)
def test_date_part_error_after_conversion_passes_through(op):
    # Mixed UTC offsets convert to plain datetime objects, which the dt accessor refuses:
    # the conversion stays, no date column is added, and the error is the caller's.
    df = pd.DataFrame({"date": ["2021-01-01 00:00+01:00", "2021-01-02 00:00+02:00"]})
    with pytest.raises(AttributeError, match="Can only use .dt accessor"):
        getattr(lexiform, op)(df, "date")
    assert list(df.columns) == ["date"]
    assert all(isinstance(v, datetime.datetime) for v in df["date"])


def test_crossrank_and_date_parts_read_no_configuration(config):
    reads = config(fails=True)
    df = pd.DataFrame({"a": [1, 1, 2], "b": [3.0, 1, 2], "date": ["2021-01-01"] * 3})
    lexiform.crossrank(df, "a", "b")
    for op in DATE_OPS:
        getattr(lexiform, op)(df, "date")
    assert reads == []
    assert len(df.columns) == 3 + 1 + len(DATE_OPS)


@pytest.mark.parametrize("op", DATE_OPS)
def test_date_part_missing_column(op):
    df = pd.DataFrame({"x": [1]})
    if op == "day_of_year":
        assert lexiform.day_of_year(df, "date") is df
    else:
        with pytest.raises(KeyError) as info:
            getattr(lexiform, op)(df, "date")
        assert info.value.args == ("date not in the columns",)
    assert list(df.columns) == ["x"]


class Text(str):
    pass


@pytest.mark.parametrize("op", DATE_OPS)
@pytest.mark.parametrize("value,type_name", [(0, "int"), (None, "NoneType"), (Text("date"), "Text")])
def test_date_part_type_check(op, value, type_name):
    df = pd.DataFrame({0: ["2021-01-01"], "date": ["2021-01-01"]})
    with pytest.raises(TypeError) as info:
        getattr(lexiform, op)(df, value)
    assert str(info.value) == f"Argument 'tim_col' has incorrect type (expected str, got {type_name})"
    assert list(df.columns) == [0, "date"]


def test_date_part_signatures_and_help():
    for op in DATE_OPS:
        f = getattr(lexiform, op)
        assert list(inspect.signature(f).parameters) == ["df", "tim_col"]
        assert f.__annotations__ == {"df": "pd.DataFrame", "tim_col": "str"}
        assert "return:" in f.__doc__
    assert lexiform.day_of_year.__doc__.strip().startswith("Converts the datetime column to the day of the year")
    assert lexiform.month.__doc__.strip().startswith("Converts the datatime column to the month of the year")
    with pytest.raises(TypeError, match=r"year\(\) takes exactly 2 positional arguments"):
        lexiform.year(pd.DataFrame())


@pytest.mark.parametrize(
    "op,line",
    [
        ("day_of_year", "Converts the datetime column to the day of the year"),
        ("day_of_week", "Converts the datatime column to the day of the week"),
        ("month", "Converts the datatime column to the month of the year"),
        ("year", "Converts the datatime column to the year"),
    ],
)
def test_date_part_help_text(op, line):
    lines = getattr(lexiform, op).__doc__.strip("\n").rstrip().splitlines()
    assert [t.strip() for t in lines] == [line, "", "return:", "df"]
    indent = [len(t) - len(t.lstrip()) for t in lines]
    assert indent[3] > indent[2]


# ---- what a foreign pandas hands back ---------------------------------------------------


class CastsShort(np.ndarray):
    """Numbers whose float64 cast comes back a value short."""

    def astype(self, dtype, *args, **kwargs):
        return np.asarray(self)[:-1].astype(dtype)


def ngroup_frame(labels=(0, 1, 0, 1, 2, NAN)):
    """Six rows grouped by the index level "lvl"."""
    return pd.DataFrame({"x": [1.0, 2, 3, 4, 5, 6], "y": [2.0, 1, 0, 5, 3, 4]},
                        index=pd.Index(list(labels), name="lvl"))


WHOLE_NUMBERS = "the group numbers of GroupBy.ngroup() must be whole numbers in [-1, 6)"

# Group numbers GroupBy.ngroup() hands back for six rows grouped by an index level (pandas'
# own: 0, 1, 0, 1, 2 and NaN for the missing label; -1 is no group too), or numbers whose
# float64 cast comes back short.
BAD_NGROUP = [
    ("fractional", [0, 1, 0, 1.5, 2, -1], WHOLE_NUMBERS),
    ("too large", [0, 1, 0, 6, 2, -1], WHOLE_NUMBERS),
    ("below -1", [0, 1, 0, -2, 2, -1], WHOLE_NUMBERS),
    ("too few", [0, 1, 0, 1, 2], "the group numbers of GroupBy.ngroup() must hold 6 values, not 5"),
    ("too many", [0, 1, 0, 1, 2, -1, 0], "the group numbers of GroupBy.ngroup() must hold 6 values, not 7"),
    ("cast short", np.array([0, 1, 0, 1, 2, -1]).view(CastsShort),
     "the float64 cast of a column must hold 6 values, not 5"),
]
FOREIGN_OPERANDS = [("tsum", ("x", "2")), ("ts_rank", ("x", "2")), ("delay", ("x", "1")),
                    ("tcorrelation", ("x", "y", "2"))]


@pytest.mark.parametrize("numbers,message", [b[1:] for b in BAD_NGROUP], ids=[b[0] for b in BAD_NGROUP])
@pytest.mark.parametrize("op,operands", FOREIGN_OPERANDS, ids=[f[0] for f in FOREIGN_OPERANDS])
def test_group_numbers_of_a_foreign_ngroup_are_checked(config, monkeypatch, op, operands, numbers, message):
    config("lvl")
    df = ngroup_frame()
    monkeypatch.setattr(GroupBy, "ngroup", lambda self, ascending=True: pd.Series(numbers))
    before = df.copy()
    with pytest.raises(ValueError) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == message
    pd.testing.assert_frame_equal(df, before)


# Group numbers of kinds other than integers and floats, which NumPy's float cast would read
# as numbers (True as group 1, s * 1j all as group 0); and what has no dtype at all.
NUMBERS = [0, 1, 0, 1, 2, -1]
FOREIGN_KINDS = [
    ("bool", pd.Series([True, False, True, False, True, False]), "bool"),
    ("boolean", pd.Series([True, False, True, False, True, None], dtype="boolean"), "boolean"),
    ("complex", pd.Series(NUMBERS) * 1j, "complex128"),
    ("text", pd.Series([str(v) for v in NUMBERS]), "object"),
    ("string", pd.Series([str(v) for v in NUMBERS], dtype="string"), "string"),
    ("datetime64", pd.Series(pd.to_datetime(NUMBERS)), "datetime64[ns]"),
    ("timedelta64", pd.Series(pd.to_timedelta(NUMBERS)), "timedelta64[ns]"),
    ("object", pd.Series(NUMBERS, dtype=object), "object"),
    ("categorical", pd.Series(NUMBERS, dtype="category"), "category"),
]
NO_DTYPE = [("list", NUMBERS, "list"), ("table", pd.DataFrame({"n": NUMBERS}), "DataFrame")]


@pytest.mark.parametrize("numbers,kind", [k[1:] for k in FOREIGN_KINDS + NO_DTYPE],
                         ids=[k[0] for k in FOREIGN_KINDS + NO_DTYPE])
@pytest.mark.parametrize("op,operands", FOREIGN_OPERANDS, ids=[f[0] for f in FOREIGN_OPERANDS])
def test_group_numbers_of_a_foreign_kind_are_refused(config, monkeypatch, op, operands, numbers, kind):
    config("lvl")
    df = ngroup_frame()
    monkeypatch.setattr(GroupBy, "ngroup", lambda self, ascending=True: numbers)
    before = df.copy()
    with pytest.raises(TypeError) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == f"the group numbers of GroupBy.ngroup() must be integers or floats, not {kind}"
    pd.testing.assert_frame_equal(df, before)


# pandas' own numbers of the index labels as other integer and float kinds, NumPy's or
# pandas' nullable ones, missing (or -1) for no group: the same groups.
NUMBER_KINDS = [
    ("int32", [0, 1, 0, 1, 2, NAN], pd.Series(NUMBERS, dtype="int32")),
    ("uint8", [0, 1, 0, 1, 2, 3], pd.Series([0, 1, 0, 1, 2, 3], dtype="uint8")),
    ("float32", [0, 1, 0, 1, 2, NAN], pd.Series([0, 1, 0, 1, 2, NAN], dtype="float32")),
    ("Int64", [0, 1, 0, 1, 2, NAN], pd.Series([0, 1, 0, 1, 2, None], dtype="Int64")),
    ("UInt16", [0, 1, 0, 1, 2, NAN], pd.Series([0, 1, 0, 1, 2, None], dtype="UInt16")),
    ("Float64", [0, 1, 0, 1, 2, NAN], pd.Series([0, 1, 0, 1, 2, None], dtype="Float64")),
]


@pytest.mark.parametrize("labels,numbers", [k[1:] for k in NUMBER_KINDS], ids=[k[0] for k in NUMBER_KINDS])
@pytest.mark.parametrize("op,operands", FOREIGN_OPERANDS, ids=[f[0] for f in FOREIGN_OPERANDS])
def test_group_numbers_of_other_number_kinds_group_alike(config, monkeypatch, op, operands, labels, numbers):
    config("lvl")
    exp = call(op, ngroup_frame(labels), *operands)
    monkeypatch.setattr(GroupBy, "ngroup", lambda self, ascending=True: numbers)
    assert_same(call(op, ngroup_frame(labels), *operands), exp)


# Series.to_numpy() a value short on the calls named: the first converts the column, the
# second a pair's other column. Group "g" holds every row; "gm" leaves two rows without a
# group, and the others' values are converted apart.
SHORT_CONVERSIONS = [
    ("tsum", ("o", "2"), "g", {1}, "the column's values must hold 6 values, not 5"),
    ("ts_rank", ("o", "2"), "gm", {1}, "the values of the rows with a group must hold 4 values, not 3"),
    ("tcorrelation", ("o", "x", "2"), None, {2}, "the second column's values must hold 6 values, not 5"),
    ("tcorrelation", ("x", "o", "2"), "g", {1, 2}, "the column's values must hold 6 values, not 5"),
    ("tcorvariance", ("o", "x", "2"), "gm", {2}, "the values of the rows with a group must hold 4 values, not 3"),
]


@pytest.mark.parametrize("op,operands,group,short,message", SHORT_CONVERSIONS,
                         ids=["every-row", "rows-with-a-group", "pair-second", "pair-both", "pair-rows-with-a-group"])
def test_conversions_of_a_foreign_to_numpy_are_counted(config, monkeypatch, op, operands, group, short, message):
    config(group)
    df = pd.DataFrame({"o": np.array([1.0, 2, 3, 4, 5, 6], dtype=object), "x": [2.0, 1, 0, 5, 3, 4],
                       "g": [0, 1, 0, 1, 0, 1], "gm": [0, 1, None, 1, None, 0]})
    calls = []
    to_numpy = pd.Series.to_numpy

    def short_to_numpy(self, *args, **kwargs):
        calls.append(1)
        out = to_numpy(self, *args, **kwargs)
        return out[:-1] if len(calls) in short else out

    monkeypatch.setattr(pd.Series, "to_numpy", short_to_numpy)
    before = df.copy()
    with pytest.raises(ValueError) as info:
        getattr(lexiform, op)(df, *operands)
    assert str(info.value) == message
    pd.testing.assert_frame_equal(df, before)


# ---- a rebound module name, in fresh interpreters --------------------------------------

REBOUND = """
import os, sys, types
sys.path.append(sys.argv[1])
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import numpy, pandas as pd
import lexiform
from tests.oracle import window as W
given = eval(sys.argv[2], {"numpy": numpy})


class Rebound:
    # NumPy, but with a linspace that hands back `given`
    def __getattr__(self, name):
        return getattr(numpy, name)

    @staticmethod
    def linspace(*args):
        return given


def outcome(f):
    try:
        return numpy.asarray(f(), dtype=float)
    except Exception as e:  # the built-in exception pandas' or NumPy's error derives from
        return next(c for c in type(e).__mro__ if c.__module__ == "builtins")


lexiform.np = W.np = Rebound()
df = pd.DataFrame({"x": [1.0, 2, 3, numpy.nan, 5, 6, 7, 0, 8, 9], "g": [0, 1, 0, 1, 0, 0, 1, 0, 1, 1]})
for group in [None, "g"]:
    cfg = {"Feature": {} if group is None else {"GroupIndex": group}}
    lexiform.TaskConfig = lambda: types.SimpleNamespace(cfg=cfg)
    exp = outcome(lambda: W.rolling(df.copy(), "decay_linear", "x", "3", group))
    got = outcome(lambda: lexiform.decay_linear(df.copy(), "x", "3")["decay_linear###x|||3$$$"])
    same = got is exp if isinstance(exp, type) else not isinstance(got, type) and numpy.array_equal(got, exp, equal_nan=True)
    print(group, "same" if same else f"differs: {got!r} for {exp!r}")
"""


# What a rebound np.linspace gives decay_linear, which multiplies each window by it. pandas'
# sum of the products skips a NaN one (a NaN weight, an infinite one times 0): all of them
# NaN sum to 0; an infinity of each sign sums to NaN.
@pytest.mark.parametrize("given", ["'abc'", "None", "numpy.array(['a', 'b', 'c'])", "numpy.array([1.0, 2.0])",
                                   "numpy.ones((3, 3))", "numpy.array([2.0])", "numpy.arange(3)",
                                   "numpy.array([0.1, numpy.nan, 1.0])", "numpy.array([numpy.nan])",
                                   "numpy.array([numpy.inf, 0.5, 1.0])", "numpy.array([0.1, 0.5, -numpy.inf])",
                                   "numpy.array([-numpy.inf, numpy.nan, numpy.inf])"])
def test_decay_weights_from_a_rebound_numpy(py_run, given):
    proc = py_run(REBOUND, args=[PKG, given], check=False)
    assert proc.returncode == 0, f"interpreter died ({proc.returncode})\n{proc.stderr[-2000:]}"
    assert proc.stdout.split() == ["None", "same", "g", "same"], proc.stdout


# A Series.to_numpy that hands back texts, None or a list for the float64 it was asked for:
# the column is objects ("o") or nullable floats ("f"), which the window reads through
# pandas' to_numpy once pandas' own statistic took it. Group "g" holds every row; "gm" leaves
# one row without a group, whose rows with a group are too few for a window of 4 (pandas'
# statistic of them then missing everywhere).
FOREIGN_TO_NUMPY = """
import sys, types
sys.path.append(sys.argv[1])
import numpy, pandas as pd
import lexiform
pd.Series.to_numpy = lambda self, *args, **kwargs: eval(sys.argv[2], {"numpy": numpy, "n": len(self)})
df = pd.DataFrame({"o": pd.Series([1.0, 2.0, 3.0, 4.0], dtype=object), "f": pd.Series([1.0, 2, 3, 4], dtype="Float64"),
                   "x": [1.0, 2, 3, 4], "g": [0, 0, 1, 1], "gm": [0, 0, None, 1]})
for group in [None, "g", "gm"]:
    cfg = {"Feature": {} if group is None else {"GroupIndex": group}}
    lexiform.TaskConfig = lambda: types.SimpleNamespace(cfg=cfg)
    for col in ["o", "f"]:
        for d in ["2", "4"]:
            for op, operands in [("tsum", (col, d)), ("tcorrelation", ("x", col, d))]:
                try:
                    getattr(lexiform, op)(df.copy(), *operands)
                    print(group, col, d, op, "no error")
                except Exception as e:
                    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("given,error", [
    ('numpy.array(["a"] * n, dtype=object)', "ValueError could not convert string to float: 'a'"),
    ("None", "TypeError to_numpy() must be a NumPy array, not NoneType"),
    ("[1.0] * n", "TypeError to_numpy() must be a NumPy array, not list"),
], ids=["text", "None", "list"])
def test_a_foreign_to_numpy_fails_with_the_conversion_error(py_run, given, error):
    proc = py_run(FOREIGN_TO_NUMPY, args=[PKG, given], check=False)
    assert proc.returncode == 0, f"interpreter died ({proc.returncode})\n{proc.stderr[-2000:]}"
    assert proc.stdout.splitlines() == [error] * 24, proc.stdout


# ---- the real configuration, in fresh interpreters -------------------------------------

CONFIG = """\
Feature:
  TargetName: y
{group}
AutoFE:
  Running: false
AutoML:
  Running: false
"""

SCRIPT = """
import sys
sys.path.append(sys.argv[1])
import pandas as pd
from module.common.quennet import TaskConfig
{construct}
import lexiform
df = pd.DataFrame({{"x": [1.0, 2, 3, 4], "g": list("abab")}})
try:
    lexiform.tsum(df, "x", "2")
    print(df.iloc[:, -1].tolist())
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize(
    "group,construct,expected",
    [
        ("  GroupIndex: g", 'TaskConfig("config.yaml")', "[nan, nan, 4.0, 6.0]"),
        ("  GroupIndex:", 'TaskConfig("config.yaml")', "[nan, 3.0, 5.0, 7.0]"),
        ("", 'TaskConfig("config.yaml")', "[nan, 3.0, 5.0, 7.0]"),
        ("  GroupIndex: g", "TaskConfig()", "AttributeError"),
        ("  GroupIndex: g", "", "AttributeError"),
    ],
    ids=["group column", "null group", "no group key", "never read", "never constructed"],
)
def test_configuration_of_the_process(py_run, tmp_path, group, construct, expected):
    (tmp_path / "config.yaml").write_text(CONFIG.format(group=group))
    out = py_run(SCRIPT.format(construct=construct), cwd=tmp_path, args=[PKG])
    assert out.stdout.strip() == expected


# ---- every column kind, repeated labels ---------------------------------------------------


def kind_outcome(f):
    """The values (as a float array where they are numbers) or the exception type. A
    reference's table (the statistic of a repeated label) is the ValueError its assignment
    to one column raises."""
    try:
        got = np.asarray(f())
    except Exception as e:  # pandas' error is the expected error
        return type(e)
    if got.ndim == 2:
        return ValueError
    if got.ndim == 1 and got.dtype.kind in "fiub":
        return got.astype(float)
    return got


def grouped_lag(df, op, col, d):
    g = df.groupby("g")[col]
    if op == "ts_o":
        return g.apply(lambda x: x.shift(int(d))).to_numpy()
    return (g.diff(int(d)) if op == "delta" else g.shift(int(d))).to_numpy()


@pytest.mark.parametrize("layout", ["plain", "repeated"])
@pytest.mark.parametrize("group", [None, "g", "gn"])
@pytest.mark.parametrize("kind", tables.KINDS)
@pytest.mark.parametrize("op", ALL_OPS)
def test_column_kinds_match_pandas(config, op, kind, group, layout):
    """Each column kind as operand (and as partner of a pair): pandas' values, or its
    exception type. "gn" is a group column without any value."""
    config(group)
    df = tables.column_kinds(6, 10)
    df["gn"] = np.nan
    if layout == "repeated":
        df = tables.repeated(df, kind)
    for d in ["0", "2"]:
        if op in W.PAIR_OPS:
            cases = [((kind, "v", d), lambda: W.pair(df.copy(), op, kind, "v", d, group)),
                     (("v", kind, d), lambda: W.pair(df.copy(), op, "v", kind, d, group))]
        elif op in W.LAG_OPS and group == "g":
            # Every row has a group: pandas' grouped expression itself, whose dtype the
            # reference's scatter into a float array would lose.
            cases = [((kind, d), lambda: grouped_lag(df.copy(), op, kind, d))]
        elif op in W.LAG_OPS:
            cases = [((kind, d), lambda: W.lag(df.copy(), op, kind, d, group))]
        else:
            cases = [((kind, d), lambda: W.rolling(df.copy(), op, kind, d, group))]
        for operands, reference in cases:
            exp = kind_outcome(reference)
            got = kind_outcome(lambda: call(op, df.copy(), *operands))
            if isinstance(exp, type):
                assert got is exp, (operands, got)
            else:
                pd.testing.assert_series_equal(pd.Series(got), pd.Series(exp), check_exact=True, obj=str(operands))


# (operator, operands, reference(table, group)) grouped by the column under test
GROUP_KIND_CASES = [
    ("tsum", ("v", "2"), lambda df, g: W.rolling(df, "tsum", "v", "2", g)),
    ("delta", ("v", "1"), lambda df, g: W.lag(df, "delta", "v", "1", g)),
    ("tcorrelation", ("v", "float64", "3"), lambda df, g: W.pair(df, "tcorrelation", "v", "float64", "3", g)),
]


@pytest.mark.parametrize("layout", ["plain", "repeated"])
@pytest.mark.parametrize("kind", tables.KINDS)
@pytest.mark.parametrize("op,operands,reference", GROUP_KIND_CASES, ids=[c[0] for c in GROUP_KIND_CASES])
def test_group_column_kinds(config, op, operands, reference, kind, layout):
    """Each column kind as the group column of a window operator (a repeated label
    included): pandas' values, or its exception type."""
    df = tables.column_kinds(7, 10)
    if layout == "repeated":
        df = tables.repeated(df, kind)
    config(kind)
    exp = kind_outcome(lambda: reference(df.copy(), kind))
    got = kind_outcome(lambda: call(op, df.copy(), *operands))
    if isinstance(exp, type):
        assert got is exp, got
    else:
        assert_same(got, exp, op)
