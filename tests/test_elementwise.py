"""Element-wise and pairwise operators against their pandas references."""

import inspect
import warnings

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import lexiform
from conftest import assert_ulp
from tests.oracle import elementwise as oracle
from tests.oracle import tables

OPERATORS = oracle.UNARY + oracle.BINARY
# Operators whose figures come from our own kernels: checked bit for bit as well.
KERNEL_OPERATORS = ["add", "subtract", "multiply", "divide", "sigmoid", "combine", "minimize",
                    "maximize", "bigger", "smaller", "equal", "orop"]


def wide_table(seed, n, index="range"):
    """The shared random table plus the column kinds that take the pandas path: narrow ints and
    floats, unsigned, numbers held as objects, a nullable integer column."""
    df = tables.table(seed, n, index=index)
    rng = np.random.default_rng(seed + 100)
    df["i32"] = rng.integers(-50, 50, n).astype(np.int32)
    df["f32"] = (rng.normal(0, 3, n)).astype(np.float32)
    df["u8"] = rng.integers(0, 5, n).astype(np.uint8)
    df["on"] = pd.Series(rng.choice([1, 2.5, -3, 0.1], n), dtype=object).values
    df["ni"] = pd.array(rng.integers(-2, 3, n), dtype="Int64")
    return df


def run(func, df, args):
    """Calls func on a copy of df; returns (table after the call, result, error)."""
    work = df.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = func(work, *args)
        except Exception as exc:  # the reference's own errors are part of the behaviour
            return work, None, exc
    return work, result, None


def assert_same(ours, ref, exact=False):
    got_df, got_res, got_exc = ours
    want_df, want_res, want_exc = ref
    if want_exc is not None or got_exc is not None:
        assert type(got_exc) is type(want_exc), (got_exc, want_exc)
        assert str(got_exc) == str(want_exc)
    else:
        assert got_res is got_df and want_res is want_df
    # Whatever happened, the table must be left exactly as the reference leaves it.
    if exact:
        pdt.assert_frame_equal(got_df, want_df, check_exact=True)
    else:
        pdt.assert_frame_equal(got_df, want_df, check_exact=False, rtol=1e-12, atol=0)


def operand_sets(op, cols):
    if op in oracle.UNARY:
        return [(c,) for c in cols]
    return [(c, d) for c in cols for d in cols]


COLUMNS = ["x", "y", "z", "i", "b", "s", "i32", "f32", "u8", "on", "ni"]


@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize(
    "seed,n,index",
    [c[1:] for c in tables.cases(sizes=[0, 1, 7, 200], seeds=[0, 1])],
    ids=[c[0] for c in tables.cases(sizes=[0, 1, 7, 200], seeds=[0, 1])],
)
def test_matches_reference(op, seed, n, index):
    df = wide_table(seed, n, index)
    for args in operand_sets(op, COLUMNS):
        ours = run(getattr(lexiform, op), df, args)
        ref = run(getattr(oracle, op), df, args)
        assert_same(ours, ref, exact=op in KERNEL_OPERATORS)


@pytest.mark.parametrize("op", KERNEL_OPERATORS)
@pytest.mark.parametrize("n", [8191, 8193, 30_000])
def test_kernels_bit_for_bit_across_reduction_buffers(op, n):
    """NumPy sums in buffers of 8192 values: the standardisation must follow that order."""
    df = tables.table(3, n, index="repeated")
    df["big"] = np.random.default_rng(3).integers(-(2**62), 2**62, n)
    df["bigf"] = df["big"].astype(float) + np.where(df["b"], 1.0, -1.0) * 512
    for args in [("x", "y"), ("z", "i"), ("i", "z"), ("i", "big"), ("big", "big"), ("big", "bigf"),
                 ("z",), ("big",)]:
        if (len(args) == 1) != (op in oracle.UNARY):
            continue
        assert_same(run(getattr(lexiform, op), df, args), run(getattr(oracle, op), df, args), exact=True)


def test_non_contiguous_and_repeated_labels():
    """Columns of a frame built from one 2-d array are strided views; a repeated column label
    reads as a frame, which only the pandas path handles."""
    arr = np.random.default_rng(5).normal(size=(300, 3))
    arr[::7, 0] = np.nan
    df = pd.DataFrame(arr, columns=["a", "b", "c"])
    dup = pd.DataFrame(arr, columns=["a", "a", "c"])
    for op in OPERATORS:
        for frame in (df, dup):
            for args in operand_sets(op, ["a", "c"]):
                assert_same(run(getattr(lexiform, op), frame, args), run(getattr(oracle, op), frame, args))


@pytest.mark.parametrize("op", OPERATORS)
def test_other_column_kinds_follow_the_library(op):
    """Date-times, categoricals, pandas strings and big-endian floats keep the library's own
    behaviour, errors included."""
    n = 9
    rng = np.random.default_rng(9)
    df = pd.DataFrame({
        "dt": pd.date_range("2021-01-01", periods=n, freq="37H"),
        "cat": pd.Categorical(rng.choice(["p", "q"], n)),
        "str": pd.array(rng.choice(["u", "v", None], n), dtype="string"),
        "be": rng.normal(size=n).astype(">f8"),
        "f": rng.normal(size=n),
    })
    for args in operand_sets(op, list(df.columns)):
        assert_same(run(getattr(lexiform, op), df, args), run(getattr(oracle, op), df, args))


# ---------------------------------------------------------------------------
# Values the operators are defined by


def one(op, values, *others, module=lexiform):
    df = pd.DataFrame({"a": values, **{f"b{i}": v for i, v in enumerate(others)}})
    args = ["a"] + [f"b{i}" for i in range(len(others))]
    getattr(module, op)(df, *args)
    return df.iloc[:, -1]


@pytest.mark.parametrize(
    "op,a,b,expected",
    [
        ("divide", [1, -1, 0], [0, 0, 0], [1.0, -1.0, 0.0]),
        ("divide", [1.0, np.nan, 3.0], [2.0, 1.0, np.nan], None),
        ("add", [5.0], [1.0], [np.nan]),
        ("subtract", [1, 2, 3], [1, 2, 3], [np.nan] * 3),
        ("multiply", [2, 2, 2], [3, 3, 3], [np.nan] * 3),
        ("add", [2**62, 2**62, 1], [2**62, 2**62, 1], None),  # int64 wrap-around, as NumPy
    ],
)
def test_arithmetic_values(op, a, b, expected):
    got = one(op, a, b)
    want = getattr(oracle, op)(pd.DataFrame({"a": a, "b0": b}), "a", "b0").iloc[:, -1]
    pdt.assert_series_equal(got, want, check_exact=True)
    assert got.dtype == np.float64
    if expected is not None:
        np.testing.assert_array_equal(got.to_numpy(), expected)


@pytest.mark.parametrize(
    "values,expected,ulps",
    [
        # exp's last bit is the CPU's (NumPy picks its code at run time): the worked values
        # within 4 ulp, this run's reference to the bit
        ([0.0, 2.0, -2.0, np.inf, -np.inf, -1000.0, np.nan],
         [0.5, 0.8807970779778823, 0.11920292202211755, 1.0, 0.0, 0.0, np.nan], 4),
        ([0, 2, -2], [0.5, 0.8807970779778823, 0.11920292202211755], 4),
        ([True, False], [0.7310585786300049, 0.5], 4),
        (np.array([-(2**63), 2**63 - 1]), [0.0, 1.0], 0),
        # Series.apply hands over Python ints: -(2**64 - 1) fits no NumPy integer, and
        # np.exp of the object it becomes fails
        (np.array([1, 2**64 - 1], dtype=np.uint64), TypeError, None),
    ],
)
def test_sigmoid_values(values, expected, ulps):
    if expected is TypeError:
        with pytest.raises(TypeError, match="no callable exp method"):
            one("sigmoid", values)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # overflow in exp is silent, as under Series.apply
        got = one("sigmoid", values)
    assert got.dtype == np.float64
    pdt.assert_series_equal(got, one("sigmoid", values, module=oracle), check_exact=True)
    assert_ulp(got.to_numpy(), expected, ulps)


@pytest.mark.parametrize(
    "dtype,result_dtype", [("float64", "float64"), ("int64", "int64"), ("bool", "bool"), ("object", "object")]
)
def test_sigmoid_of_empty_table_keeps_operand_dtype(dtype, result_dtype):
    assert one("sigmoid", pd.Series([], dtype=dtype)).dtype == result_dtype


@pytest.mark.parametrize(
    "a,b,expected",
    [
        ([3], [2.5], "3_2.5"),
        (["a"], ["b"], "a_b"),
        ([1.0], ["x"], "1.0_x"),
        ([True], [False], "True_False"),
        ([np.nan], ["b"], "nan_b"),
        ([None], ["b"], "None_b"),
        (["a_b"], ["c"], "a_b_c"),
        (["é"], ["中"], "é_中"),
        (["𝄞"], [1], "𝄞_1"),
    ],
)
def test_combine_texts(a, b, expected):
    got = one("combine", a, b)
    assert got.dtype == object
    assert got.tolist() == [expected]


FLOATS = [0.0, -0.0, 1.0, 0.1, 0.1 + 0.2, 1e16, 1e15, 123456789012345678.0, 9999999999999998.0,
          1e-4, 1e-5, 0.00012345, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
          -1.5e-7, 1 / 3, 2.5, np.inf, -np.inf, np.nan, 1e22, 1e23, 4.35, 0.3]


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16", "int8", "int32", "int64",
                                   "uint8", "uint32", "uint64", "bool"])
def test_combine_formats_numbers_like_str(dtype):
    rng = np.random.default_rng(7)
    if dtype.startswith("float"):
        bits = rng.integers(0, 2**64, 20_000, dtype=np.uint64).view(np.float64)
        values = np.concatenate([np.array(FLOATS), bits, rng.normal(0, 1e6, 1000).round(3)]).astype(dtype)
    elif dtype == "bool":
        values = rng.random(100) < 0.5
    else:
        info = np.iinfo(dtype)
        values = np.concatenate([[info.min, info.max, 0],
                                 rng.integers(info.min, info.max, 1000, dtype=dtype, endpoint=True)])
        values = values.astype(dtype)
    col = pd.Series(values)
    df = pd.DataFrame({"a": col, "b": col[::-1].to_numpy()})
    ref = oracle.combine(df.copy(), "a", "b")
    lexiform.combine(df, "a", "b")
    pdt.assert_frame_equal(df, ref, check_exact=True)


def test_combine_object_whose_str_fails():
    """str() raising inside `agg` makes pandas retry on the whole column: same outcome here."""

    class Odd:
        def __str__(self):
            raise TypeError("no text")

    df = pd.DataFrame({"a": pd.Series([Odd(), 1], dtype=object), "b": ["x", "y"]})
    got, ref = run(lexiform.combine, df, ("a", "b")), run(oracle.combine, df, ("a", "b"))
    assert isinstance(ref[2], TypeError)
    assert_same(got, ref)


def test_combine_of_empty_numeric_table_fails_like_pandas():
    df = pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)})
    got, ref = run(lexiform.combine, df, ("a", "b")), run(oracle.combine, df, ("a", "b"))
    assert isinstance(ref[2], TypeError)
    assert_same(got, ref)


@pytest.mark.parametrize(
    "op,a,b,expected",
    [
        ("bigger", [1, 2, np.nan], [2, 2, 1], [False, False, False]),
        ("smaller", [1, 2, np.nan], [2, 2, 1], [True, False, False]),
        ("equal", [1, 2, np.nan], [2, 2, 1], [False, True, False]),
        ("orop", [1, 2, 3], [0, 0, 10], [False, False, True]),
        ("orop", [4, 1], [0, 1], [True, False]),
        ("orop", [0, 0], [-1, -1], [True, True]),
        ("minimize", [1, np.nan, -np.inf], [2, 0, 5], [1, np.nan, -np.inf]),
        ("maximize", [1, np.nan, -np.inf], [2, 0, 5], [2, np.nan, 5]),
    ],
)
def test_pairwise_values(op, a, b, expected):
    np.testing.assert_array_equal(one(op, a, b).to_numpy(), expected)


@pytest.mark.parametrize(
    "op,values,expected,ulps",
    [
        ("round", [0.5, 1.5, 2.5, -1.5, -0.4], [0.0, 2.0, 2.0, -2.0, -0.0], 0),
        ("residual", [3.75, -3.75, 5.0, np.inf, np.nan], [0.75, -0.75, 0.0, 0.0, np.nan], 0),
        ("quadratic", [-3, 2], [9, 4], 0),
        ("square_root", [-4.0, 0.0, 5.0], [0.0, 2.0, 3.0], 0),
        # the last bits of log and exp are the CPU's (NumPy, and the C library under SciPy, pick
        # their code at run time): the worked values within 4 ulp, this run's reference to the bit
        ("log", [0.0], [-13.815510557964274], 4),
        ("percentile", [10, 20, 20, 40], [0.25, 0.625, 0.625, 1.0], 0),
        ("percentile", [1, 1, 1, 1], [0.625] * 4, 0),
        ("softmax", [1.0, 2.0, 3.0], [0.09003057317038046, 0.24472847105479764, 0.6652409557748218], 4),
        ("softmax", [1.0, -np.inf], [1.0, 0.0], 0),
        ("entropy", ["a", "b", "c"], [0.6365141682948128] * 3, 4),
        ("entropy", [1, 2, 2, 3], [1.0397207708399179] * 4, 4),
    ],
)
def test_unary_values(op, values, expected, ulps):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got, want = one(op, values), one(op, values, module=oracle)
    pdt.assert_series_equal(got, want, check_exact=True)
    assert_ulp(got.to_numpy(), expected, ulps)


@pytest.mark.parametrize("op", ["residual", "quadratic", "square_root", "log", "minimize", "maximize",
                                "sigmoid", "add", "divide", "combine"])
def test_signed_zeros_and_specials_follow_numpy(op):
    """Equal values hide the sign of a zero; compare it (and NaN places) explicitly."""
    a = np.array([0.0, -0.0, -3.0, 3.0, np.inf, -np.inf, np.nan, -0.0, 0.0, 2.0 ** 60])
    b = np.array([-0.0, 0.0, -0.0, np.nan, 0.0, -np.inf, 1.0, -0.0, 0.0, -(2.0 ** 60)])
    for df in (pd.DataFrame({"a": a, "b": b}), pd.DataFrame({"a": a[::-1], "b": b})):
        args = ("a",) if op in oracle.UNARY else ("a", "b")
        got, ref = run(getattr(lexiform, op), df, args), run(getattr(oracle, op), df, args)
        assert_same(got, ref, exact=True)
        if got[0].iloc[:, -1].dtype == np.float64:
            np.testing.assert_array_equal(np.signbit(got[0].iloc[:, -1]), np.signbit(ref[0].iloc[:, -1]))


def test_integer_square_wraps_like_numpy():
    got = one("quadratic", np.array([2**32, -3, 2**31 + 1], dtype=np.int64))
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got.to_numpy(), [0, 9, 2**62 + 2**32 + 1])


# ---------------------------------------------------------------------------
# The contract: names, the table given, errors


def call_args(op):
    return ("a",) if op in oracle.UNARY else ("a", "b")


def expected_name(op, args):
    return f"{op}###{'|||'.join(args)}$$$"


@pytest.mark.parametrize("op", OPERATORS)
def test_writes_into_given_table_and_returns_it(op):
    df = pd.DataFrame({"a": [1.0, 2.0, 4.0], "b": [3.0, 1.0, 2.0], "c": [7, 8, 9]},
                      index=[5, 5, 1])
    name = expected_name(op, call_args(op))
    df.insert(1, name, ["old", "old", "old"])
    before = df.drop(columns=[name]).copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = getattr(lexiform, op)(df, *call_args(op))
    assert out is df
    assert list(df.columns) == ["a", name, "b", "c"]  # replaced in its place
    pdt.assert_frame_equal(df.drop(columns=[name]), before)
    assert "old" not in df[name].tolist()


@pytest.mark.parametrize("op", OPERATORS)
def test_nested_operand_enters_name_verbatim(op):
    nested = "divide###a|||b$$$"
    df = pd.DataFrame({nested: [1.0, 2.0, 3.0], "c": [3.0, 1.0, 2.0]})
    args = (nested,) if op in oracle.UNARY else (nested, "c")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(lexiform, op)(df, *args)
    assert df.columns[-1] == expected_name(op, args)


@pytest.mark.parametrize("op", OPERATORS)
def test_missing_column_raises_key_error_and_leaves_table(op):
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    args = ("nope",) if op in oracle.UNARY else ("a", "nope")
    with pytest.raises(KeyError, match="nope"):
        getattr(lexiform, op)(df, *args)
    assert list(df.columns) == ["a", "b"]


@pytest.mark.parametrize("op", OPERATORS)
def test_non_text_label(op):
    """Joined names accept text only; a filled template writes the label's text."""
    df = pd.DataFrame({0: [1.0, 2.0, 3.0], 1: [2.0, 1.0, 0.5]})
    args = (0,) if op in oracle.UNARY else (0, 1)
    ours, ref = run(getattr(lexiform, op), df, args), run(getattr(oracle, op), df, args)
    assert_same(ours, ref)
    if op == "softmax" or op in oracle.BINARY:
        assert isinstance(ours[2], TypeError) and list(ours[0].columns) == [0, 1]
    else:
        assert ours[0].columns[-1] == f"{op}###0$$$"


@pytest.mark.parametrize("op", oracle.BINARY + ["softmax"])
def test_joined_name_is_built_before_any_column_is_read(op):
    """A label that cannot be joined fails with a TypeError even when it names no column."""
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    args = (0,) if op == "softmax" else (0, "a")
    ours, ref = run(getattr(lexiform, op), df, args), run(getattr(oracle, op), df, args)
    assert isinstance(ref[2], TypeError)
    assert_same(ours, ref)


class Rebound:
    """NumPy's constants, but every function of it hands back `value`."""

    def __init__(self, value):
        self.value = value

    def __getattr__(self, name):
        attr = getattr(np, name)
        return (lambda *args, **kwargs: self.value) if callable(attr) else attr


class NoIter:
    __iter__ = None  # declared not iterable


# What a rebound `np` may be: gone, or functions handing back what no NumPy function does.
REBOUND_NUMPY = {
    "missing": None,
    "list": Rebound([1.0, 2.0]),
    "none": Rebound(None),
    "number": Rebound(3),
    "no __iter__": Rebound(NoIter()),
    "text": Rebound("abc"),
    "short array": Rebound(np.array([0.5])),
    "table": Rebound(pd.DataFrame({"q": [1.0, 2.0]})),
}


@pytest.mark.parametrize("rebound", list(REBOUND_NUMPY))
@pytest.mark.parametrize("op", OPERATORS)
def test_rebound_numpy_global_acts_where_the_reference_does(op, rebound, monkeypatch):
    """`np` is resolved as a global when it is used: without it the operators that need it
    raise NameError, `divide` after writing its quotient with the infinities replaced; a
    replacement's results are taken as the expression takes them."""
    df = pd.DataFrame({"a": [1.0, -2.0, 0.0, np.nan], "b": [0.0, 4.0, 0.0, 1.0]})
    for module in (lexiform, oracle):
        if REBOUND_NUMPY[rebound] is None:
            monkeypatch.delattr(module, "np")
        else:
            monkeypatch.setattr(module, "np", REBOUND_NUMPY[rebound])
    ours, ref = run(getattr(lexiform, op), df, call_args(op)), run(getattr(oracle, op), df, call_args(op))
    assert_same(ours, ref, exact=True)
    if op == "divide" and rebound == "missing":
        assert isinstance(ours[2], NameError)
        np.testing.assert_array_equal(ours[0]["divide###a|||b$$$"], [1e12, -0.5, np.nan, np.nan])


@pytest.mark.parametrize("op", OPERATORS)
def test_signature_and_call_errors(op):
    func = getattr(lexiform, op)
    params = list(inspect.signature(func).parameters)
    expected = {
        "softmax": ["df", "col"], "entropy": ["df", "col"],
        "combine": ["df", "group_col1", "group_col2"],
        "bigger": ["df", "col1", "col2"], "smaller": ["df", "col1", "col2"],
        "equal": ["df", "col1", "col2"], "orop": ["df", "col1", "col2"],
    }.get(op, ["df", "num_col"] if op in oracle.UNARY else ["df", "num_col1", "num_col2"])
    assert params == expected
    with pytest.raises(TypeError, match=rf"^{op}\(\)"):
        func(pd.DataFrame())
    with pytest.raises(TypeError, match=rf"^{op}\(\) got an unexpected keyword argument 'zz'"):
        func(pd.DataFrame({"a": [1.0]}), *call_args(op), zz=1)


def test_keyword_call_and_docs():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [0.5, 4.0]})
    assert lexiform.add(df=df, num_col1="a", num_col2="b") is df
    assert lexiform.combine(df, group_col2="b", group_col1="a") is df
    assert df["combine###a|||b$$$"].tolist() == ["1.0_0.5", "2.0_4.0"]
    docs = {"sine": "tools for sine encode", "cosine": "tools for cosine encode",
            "square_root": "tools for square_root encode", "percentile": "tools for percentile encode",
            "entropy": "tools for entropy encode"}
    for op in OPERATORS:
        assert getattr(lexiform, op).__doc__ == docs.get(op)


def test_names_and_modules_read_at_call_time(monkeypatch):
    df = pd.DataFrame({"a": [1.0, -2.0], "b": [3.0, 4.0]})
    monkeypatch.setattr(lexiform.Const, "head_character", "<<")
    monkeypatch.setattr(lexiform.FeatureType, "SIGMOID", "sig")
    monkeypatch.setattr(lexiform.TimeFeatureType, "BIGGER", "gt")
    lexiform.sigmoid(df, "a")
    lexiform.bigger(df, "a", "b")
    lexiform.add(df, "a", "b")
    assert list(df.columns)[2:] == ["sig<<a$$$", "gt<<a|||b$$$", "add<<a|||b$$$"]


def test_sigmoid_and_combine_follow_a_rebound_numpy(monkeypatch):
    """A replaced `np` is what the logistic function calls, value by value."""
    calls = []

    class FakeNp:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def exp(v):
            calls.append(v)
            return np.exp(v) * 0 + 1.0

    monkeypatch.setattr(lexiform, "np", FakeNp())
    df = pd.DataFrame({"a": [1.0, -2.0, 3.0]})
    lexiform.sigmoid(df, "a")
    assert calls == [-1.0, 2.0, -3.0]
    assert df["sigmoid###a$$$"].tolist() == [0.5, 0.5, 0.5]


@pytest.mark.parametrize("layout", ["plain", "repeated"])
@pytest.mark.parametrize("kind", tables.KINDS)
@pytest.mark.parametrize("op", OPERATORS)
def test_column_kinds_match_pandas(op, kind, layout):
    """Every column kind a fast path sees, alone and beside a float64 column, and as a
    repeated label: the reference's table (values and dtypes) or its error."""
    df = tables.column_kinds(8, 11)
    if layout == "repeated":
        df = tables.repeated(df, kind)
    for args in operand_sets(op, [kind, "v"]):
        if kind not in args:
            continue
        assert_same(run(getattr(lexiform, op), df, args), run(getattr(oracle, op), df, args))
