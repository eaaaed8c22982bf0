"""Seeded fuzz: hostile tables through every operator, compared with the operator's pandas
expression in tests/oracle/ (the same values and dtype, or the same exception type; the
group encoders also replaying what they stored on a key column of another kind), and
random or mutated feature names through the parser and the dispatchers (Python exceptions
only; run in a fresh interpreter, so a crash fails the test).

ORBX_FUZZ_SEED picks another seed; ORBX_FUZZ_ROUNDS=n samples n times as many operand
sets and names (a longer run).
"""

import copy
import functools
import os
import random
import types
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import lexiform as L
from conftest import PKG
from oracle import elementwise as E
from oracle import group as G
from oracle import window as W

SEED = int(os.environ.get("ORBX_FUZZ_SEED", "0"))
ROUNDS = int(os.environ.get("ORBX_FUZZ_ROUNDS", "1"))

# pandas' grouped apply in the references warns about its future group keys
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning")

BIG = "4611686018427387905"  # above 2**62
INT64_MIN = "-9223372036854775808"
WINDOWS = ["2", "1", "0", "-1", "-3", BIG, INT64_MIN]
# pandas' grouped shift takes its periods as a C int
C_INT_EDGES = ["2147483648", "-2147483648", "-2147483649"]
I64 = np.iinfo(np.int64)

# ---- hostile tables ---------------------------------------------------------------------

KINDS = ["f64", "f32", "i64", "i32", "u8", "bool", "Int64", "Float64", "boolean", "cat", "dt", "obj"]
# Columns the group encoders meet as keys: categories of numbers, object columns of numbers
# mixed with bools, missing values and integers beyond float64's, decimals with a NaN
# among them, and NumPy's scalars (whose hashes need not agree with their equality) beside
# numbers near 2**53.
KEY_KINDS = ["catnum", "mixnum", "dec", "npnum"]
MIXED_NUMBERS = np.array([1.0, 1, True, 0.0, None, np.nan, 2**63 - 1, 2**53 + 1], dtype=object)
DECIMALS = np.array([Decimal("1"), Decimal("NaN"), Decimal("-0.5"), None], dtype=object)
NUMPY_SCALARS = np.array([np.uint64(2**64 - 1), 2.0**53, 2**53 + 1, np.int64(2**53 + 1), np.float64(-0.0), 0.0,
                          np.datetime64("NaT"), np.timedelta64("NaT"), np.datetime64("2020-01-01"),
                          np.timedelta64(1, "D"), np.float32(0.5), None], dtype=object)
ALL_KINDS = KINDS + KEY_KINDS + ["g"]


def _columns(n, rng, extremes):
    f = rng.choice([0.0, -0.0, 1.5, -2.0, 3.0, np.nan, np.inf, -np.inf], n)
    if extremes and n:
        f[: min(n, 3)] = [1e308, -1e308, 5e-324][: min(n, 3)]
    i = rng.integers(-3, 4, n)
    if extremes and n:
        i[: min(n, 3)] = [I64.max, I64.min, I64.max - 1][: min(n, 3)]
    miss = rng.random(n) < 0.3
    cols = {
        "f64": f,
        "f32": f.astype(np.float32),
        "i64": i,
        "i32": rng.integers(-5, 5, n).astype(np.int32),
        "u8": rng.integers(250, 256, n).astype(np.uint8),
        "bool": rng.random(n) < 0.5,
        "Int64": pd.array(np.where(miss, None, rng.integers(-2, 3, n)), dtype="Int64"),
        "Float64": pd.array(np.where(miss, None, rng.normal(0, 1e3, n)), dtype="Float64"),
        "boolean": pd.array(np.where(miss, None, rng.random(n) < 0.5), dtype="boolean"),
        "cat": pd.Categorical(rng.choice(["u", "v", None], n)),
        "dt": pd.to_datetime(rng.integers(0, 3 * 10**9, n), unit="s").where(~miss),
        "obj": pd.Series(rng.choice(np.array(["a", None, 1.5, "b"], dtype=object), n), dtype=object).to_numpy(),
        "catnum": pd.Categorical(rng.choice([1.5, -1.0, 2.0, np.nan], n)),
        "mixnum": MIXED_NUMBERS[rng.integers(0, len(MIXED_NUMBERS), n)],
        "dec": DECIMALS[rng.integers(0, len(DECIMALS), n)],
    }
    return cols


def _table(n, seed, *, index=None, extremes=False, group="some", zeros=False):
    rng = np.random.default_rng(seed)
    cols = _columns(n, rng, extremes)
    if zeros:
        cols["f64"] = rng.choice([0.0, -0.0], n)
        cols["f32"] = cols["f64"].astype(np.float32)
    if group == "some":
        cols["g"] = rng.choice([0.0, 1.0, 2.0, np.nan], n)
    else:
        cols["g"] = np.full(n, np.nan)
    # drawn last, so that the other columns stay as they were
    cols["npnum"] = NUMPY_SCALARS[rng.integers(0, len(NUMPY_SCALARS), n)]
    df = pd.DataFrame(cols)
    if index is not None:
        df.index = index
    return df


@functools.lru_cache(maxsize=None)
def tables():
    """name -> (table, column labels by kind, group label)."""
    out = {}

    def add(name, df, relabel=None):
        labels = {c: c for c in df.columns}
        if relabel:
            df = df.rename(columns=relabel)
            labels = {c: relabel.get(c, c) for c in labels}
        out[name] = (df, labels)

    add("empty", _table(0, SEED))
    add("one-row", _table(1, SEED + 1))
    add("seven", _table(7, SEED + 2))
    add("extremes", _table(7, SEED + 3, extremes=True))
    add("repeated-row-labels", _table(7, SEED + 4, index=pd.Index([3, 3, 1, 1, 0, 3, 2])))
    add("text-row-labels", _table(6, SEED + 5, index=pd.Index(list("fedcba"))))
    add("no-group-value", _table(5, SEED + 6, group="none"))
    # windows above 64 within a group, where equal extremes differ only in their sign
    add("signed-zeros", _table(150, SEED + 11, zeros=True))
    # values pandas refuses only on rows without a group, which its grouped statistics skip
    rows = _table(6, SEED + 12)
    rows["g"] = [0.0, 0.0, 1.0, np.nan, np.nan, 1.0]
    rows["obj"] = np.array([1.5, None, 2.0, "a", "b", 1.5], dtype=object)
    rows["Int64"] = pd.array([1, 2, 3, None, None, 4], dtype="Int64")
    add("refused-without-group", rows)
    add("empty-no-group", _table(0, SEED + 7, group="none"))
    # two columns named "k": df["k"] is a table
    rep = _table(7, SEED + 8)
    rep.columns = ["k" if c in ("f64", "i64") else c for c in rep.columns]
    out["repeated-column-labels"] = (rep, {**{c: c for c in ALL_KINDS}, "f64": "k", "i64": "k"})
    add("int-column-labels", _table(5, SEED + 9), {c: j for j, c in enumerate(ALL_KINDS)})
    add("tuple-column-labels", _table(5, SEED + 10), {c: (c, 1) for c in ALL_KINDS})
    # signed zeros beside the kinds of key that statistics replayed on them were stored on,
    # and no column the median fill refuses (a boolean column's missing values)
    zeros = _table(40, SEED + 13, zeros=True)[["f64", "i64", "i32", "bool", "obj", "mixnum", "npnum"]]
    zeros["Int64"] = pd.array(np.where(np.arange(40) % 4 == 0, None, 0), dtype="Int64")
    add(FIXED_ONLY, zeros)
    return out


# The table only the fixed cases take.
FIXED_ONLY = "zero-keys"


# ---- operators and their references -----------------------------------------------------

DATE_OPS = list(W.DATE_PARTS)
AGG = ["min", "max", "mean", "median", "var"]
# The encoders that keep a record, with the operand positions that are keys.
KEYED = {"count": (0,), "crosscount": (0, 1), "aggregate": (1,), "nunique": (1,)}


def _name(op, *operands):
    if op in DATE_OPS:
        return op + "@@@" + operands[0]
    return op + "###" + "|||".join(operands) + "$$$"


def _frame_call(fn):
    """fn(copy) returns a table: compare the tables."""
    def run(df):
        return ("table", fn(df.copy()))
    return run


def _column_call(op, operands, fn):
    """The operator writes one column under its name into the table it returns (a date
    part leaves a table whose column it cannot read as dates without one)."""
    def run(df):
        work = df.copy()
        res = fn(work)
        assert res is work
        name = _name(op, *operands)
        if op in DATE_OPS and name not in work.columns:
            return ("left",)
        return ("column", work[name].to_numpy())
    return run


def _array_ref(op, operands, fn):
    """The reference computes the column's values; the name is built first, as the
    operators do."""
    def run(df):
        _name(op, *operands)
        if op in DATE_OPS:
            try:
                pd.to_datetime(df[operands[0]])
            except Exception:
                return ("left",)
        work = df.copy()
        try:
            values = fn(work)
        except (TypeError, ValueError) as exc:
            # The grouped references scatter their values as floats, which texts and a
            # nullable column's missing values refuse: no reference value then.
            if _raised_in(exc, "_by_position", "to_numpy"):
                return ("unknown",)
            raise
        # the operator's own last step
        work[_name(op, *operands)] = values
        return ("column", np.asarray(values))
    return run


def _raised_in(exc, caller, callee):
    """Whether exc came out of a call of `callee` made directly by `caller`."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        if tb.tb_frame.f_code.co_name == caller:
            return tb.tb_next.tb_frame.f_code.co_name == callee
        tb = tb.tb_next
    return False


def calls(op, operands, window, group, st=dict):
    """(ours, reference), each a function of the table; the encoders that keep a record
    take the one st() gives them (a new empty one unless told)."""
    if op in E.UNARY + E.BINARY:
        return (_frame_call(lambda df: getattr(L, op)(df, *operands)),
                _frame_call(lambda df: getattr(E, op)(df, *operands)))
    if op == "count":
        return (_frame_call(lambda df: L.count(df, operands[0], st())),
                _frame_call(lambda df: G.count(df, operands[0], st())))
    if op == "crosscount":
        return (_frame_call(lambda df: L.crosscount(df, list(operands), st())),
                _frame_call(lambda df: G.crosscount(df, list(operands), st())))
    if op == "aggregate":
        return (_frame_call(lambda df: L.aggregate(df, *operands, AGG, st())),
                _frame_call(lambda df: G.aggregate(df, *operands, AGG, st())))
    if op == "nunique":
        return (_frame_call(lambda df: L.nunique(df, *operands, st())),
                _frame_call(lambda df: G.nunique(df, *operands, st())))
    if op == "histstat":
        return (_frame_call(lambda df: L.histstat(df, *operands)),
                _frame_call(lambda df: G.histstat(df, *operands)))
    if op == "crossrank":
        return (_column_call(op, operands, lambda df: L.crossrank(df, *operands)),
                _array_ref(op, operands, lambda df: W.crossrank(df, *operands)))
    if op in DATE_OPS:
        return (_column_call(op, operands, lambda df: getattr(L, op)(df, *operands)),
                _array_ref(op, operands, lambda df: W.date_part(df, op, *operands)))
    full = (*operands, window)
    if op in W.PAIR_OPS:
        ref = lambda df: W.pair(df, op, *operands, window, group)  # noqa: E731
    elif op in W.LAG_OPS:
        ref = lambda df: W.lag(df, op, *operands, window, group)  # noqa: E731
    else:
        ref = lambda df: W.rolling(df, op, *operands, window, group)  # noqa: E731
    return (_column_call(op, full, lambda df: getattr(L, op)(df, *full)), _array_ref(op, full, ref))


def outcome(fn, df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return fn(df)
        except Exception as exc:  # the reference's error is the expected error
            return ("error", exc)


def _floats(values):
    """Column values as the window references give them: floats, NaN for anything missing
    (times as their nanoseconds)."""
    s = pd.Series(values)
    if s.dtype.kind in "mM":
        return np.where(s.isna(), np.nan, s.to_numpy().view("int64").astype(float))
    return np.array([np.nan if pd.isna(v) else float(v) for v in s], dtype=float)


def assert_same(ours, ref):
    if ref[0] == "unknown":
        return  # the operator ran to a Python result or exception; nothing to compare it with
    if ref[0] in ("error", "left") or ours[0] in ("error", "left"):
        assert ours[0] == ref[0], (ours, ref)
        if ref[0] == "left":
            return
        assert ours[0] == ref[0] == "error", (ours, ref)
        assert type(ours[1]) is type(ref[1]), (ours[1], ref[1])
    elif ref[0] == "table":
        pdt.assert_frame_equal(ours[1], ref[1], check_exact=False, rtol=1e-12, atol=1e-12)
        # assert_frame_equal takes -0.0 for 0.0
        for j in range(ref[1].shape[1]):
            if ref[1].dtypes.iloc[j] == np.float64:
                got, exp = ours[1].iloc[:, j].to_numpy(), ref[1].iloc[:, j].to_numpy()
                np.testing.assert_array_equal(np.signbit(got) & (got == 0), np.signbit(exp) & (exp == 0))
    elif ref[1].dtype == np.float64 and ours[1].dtype != ref[1].dtype:
        # the window references give floats whatever the column holds (a missing time as
        # the smallest integer)
        exp = ref[1]
        if ours[1].dtype.kind in "mM":
            exp = np.where(exp == float(I64.min), np.nan, exp)
        got = _floats(ours[1])
        np.testing.assert_allclose(got, exp, rtol=1e-12, atol=0, equal_nan=True)
        np.testing.assert_array_equal(np.signbit(got) & (got == got), np.signbit(exp) & (exp == exp))
    else:
        pdt.assert_series_equal(pd.Series(ours[1]), pd.Series(ref[1]), check_exact=False, rtol=1e-12, atol=0)


# ---- the cases --------------------------------------------------------------------------

class Case(types.SimpleNamespace):
    @property
    def id(self):
        ops = "|".join(self.kinds)
        return f"{self.table}-{self.op}-{ops}" + (f"-d{self.window}" if self.window else "") + (
            "-grouped" if self.group else "") + (f"-trained-{self.trained}" if self.trained else "")


def _cases():
    rng = random.Random(SEED)
    # the encoders' keys and replays draw from their own generator, so that adding key
    # kinds leaves the other operators' samples as they were
    keys_rng = random.Random(SEED + 1)
    out = []
    for table, (df, labels) in tables().items():
        if table == FIXED_ONLY:
            continue
        kinds = [k for k in KINDS + ["g"] if k in labels]
        keys = kinds + [k for k in KEY_KINDS if k in labels]
        grouped = labels["g"]

        def sample(arity, k, key_at=None):
            r = rng if key_at is None else keys_rng
            combos = [tuple(r.choice(keys if key_at and j in key_at else kinds) for j in range(arity))
                      for _ in range(k * ROUNDS)]
            return sorted(set(combos))

        def add(op, kinds_, window=None, group=None, trained=None):
            out.append(Case(table=table, op=op, kinds=kinds_, operands=tuple(labels[k] for k in kinds_),
                            window=window, group=group, trained=trained))

        for op in E.UNARY:
            for k in sample(1, 3):
                add(op, k)
        for op in E.BINARY:
            for k in sample(2, 3):
                add(op, k)
        for op, arity in [("count", 1), ("crosscount", 2), ("aggregate", 2), ("nunique", 2), ("histstat", 2)]:
            for k in sample(arity, 3, KEYED.get(op)):
                add(op, k)
        # statistics stored at training on a key column of one kind, replayed on another
        if table != "repeated-column-labels":
            for op, key_at in KEYED.items():
                for k in sample(len(key_at) if op == "count" else 2, 2, key_at):
                    add(op, k, trained=keys_rng.choice(keys))
        for op in ["crossrank"]:
            for k in sample(2, 2):
                add(op, k)
        for op in DATE_OPS:
            add(op, ("dt",))
            for k in sample(1, 1):
                add(op, k)
        for op in W.ROLLING_OPS + W.LAG_OPS + list(W.PAIR_OPS):
            arity = 2 if op in W.PAIR_OPS else 1
            for window in WINDOWS:
                for group in (None, grouped):
                    for k in sample(arity, 1):
                        add(op, k, window, group)
    out += _fixed_cases()
    return out


def _fixed_cases():
    """Classes of input every seed tries: the kernel (f64) and the pandas (f32) path of each."""
    out = []

    def add(table, op, kinds, window=None, group=None, trained=None):
        labels = tables()[table][1]
        out.append(Case(table=table, op=op, kinds=kinds, operands=tuple(labels[k] for k in kinds),
                        window=window, group=group and labels[group], trained=trained))

    for op in W.LAG_OPS:
        for window in [BIG, INT64_MIN] + C_INT_EDGES:
            for kind in ("f64", "f32"):
                add("seven", op, (kind,), window, "g")
                add("no-group-value", op, (kind,), window, "g")
    for op in W.ROLLING_OPS + W.LAG_OPS:
        for kind in ("obj", "Int64"):
            add("refused-without-group", op, (kind,), "2", "g")
    for op in W.PAIR_OPS:
        add("refused-without-group", op, ("obj", "Int64"), "2", "g")
        add("refused-without-group", op, ("f64", "obj"), "2", "g")
    for op in ("ts_max", "ts_min"):
        for window in ("65", "100"):
            for kind in ("f64", "f32"):
                add("signed-zeros", op, (kind,), window, "g")
    # pandas' merge on an empty table: key columns first, widened, or refused
    for key in ("i32", "u8", "f32", "obj", "cat", "Int64", "dt"):
        add("empty", "count", (key,))
        add("empty", "crosscount", (key, key))
        add("empty", "crosscount", (key, "f64"))
        add("empty", "aggregate", ("f64", key))
        add("empty", "aggregate", (key, key))
        add("empty", "nunique", ("f64", key))
        add("empty", "histstat", ("f64", key))
    for key in ("f64", "i64", "obj"):
        add("tuple-column-labels", "count", (key,))
        add("seven", "crosscount", (key, key))
    # statistics stored on keys of another kind replayed on signed zeros: each row keeps
    # its own zero where the merge casts the key column
    for trained in ("mixnum", "bool", "Int64", "npnum"):
        add(FIXED_ONLY, "count", ("f64",), trained=trained)
        add(FIXED_ONLY, "crosscount", ("f64", "i32"), trained=trained)
        add(FIXED_ONLY, "aggregate", ("i64", "f64"), trained=trained)
        add(FIXED_ONLY, "nunique", ("i64", "f64"), trained=trained)
    return out


# Cases that fail today, each with its one-line reason: (matches, reason, run). Strict: an
# entry that passes fails the run, so the list holds only what still fails.
KNOWN_FAILURES = []


def _known(case):
    """The mark of a case on the list, or None."""
    for match, reason, run in KNOWN_FAILURES:
        if match(case):
            return pytest.mark.xfail(reason=reason, strict=True, run=run)
    return None


CASES = _cases()


def _param(case):
    mark = _known(case)
    return pytest.param(case, id=case.id, marks=[mark] if mark else [])


@pytest.fixture
def config(monkeypatch):
    def set_group(group):
        cfg = {"Feature": {} if group is None else {"GroupIndex": group}}
        monkeypatch.setattr(L, "TaskConfig", lambda: types.SimpleNamespace(cfg=cfg))
    return set_group


def _stored(case):
    """The reference's record after training on the table with the case's (first) key
    column replaced by the column of the kind it was trained on, or None."""
    if case.trained is None:
        return None
    df, labels = tables()[case.table]
    train = df.copy()
    train[case.operands[KEYED[case.op][0]]] = df[labels[case.trained]].array
    stored = {}
    outcome(calls(case.op, case.operands, None, None, lambda: stored)[1], train)
    return stored


@pytest.mark.parametrize("case", [_param(c) for c in CASES])
def test_operator_on_hostile_table_matches_pandas(config, case):
    config(case.group)
    df = tables()[case.table][0]
    stored = _stored(case)
    ours, ref = calls(case.op, case.operands, case.window, case.group,
                      dict if stored is None else lambda: copy.deepcopy(stored))
    assert_same(outcome(ours, df), outcome(ref, df))


# ---- feature names ----------------------------------------------------------------------

NAME_FUZZ = """
import random, sys, warnings
import numpy as np
import pandas as pd
sys.path.append(sys.argv[1])
sys.path.insert(0, sys.argv[2])
import lexiform as L
from oracle.grammar import split_features as reference_split

seed, rounds = int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
TOKENS = ["add", "sine", "sigmoid", "count", "aggregate", "mean", "histstat", "combine", "tsum", "delay",
          "tcorrelation", "crosscount", "nunique", "softmax", "round", "x", "y", "g", "2", "-3", "0",
          "###", "|||", "$$$", "##", "||", "$$", "#", "|", "$", "####", "||||", "$$$$", "_", " ", "\\x00",
          "\\u00e9", "\\U0001f600", "4611686018427387905"]
OPS1 = ["sine", "sigmoid", "round", "log", "count", "softmax", "percentile"]
OPS2 = ["add", "divide", "combine", "tsum", "delay", "ts_rank", "crosscount", "nunique", "histstat"]


def random_name(depth=0):
    r = rng.random()
    if depth > 6 or r < 0.3:
        return rng.choice(["x", "y", "g", "s", "2", "-3", "0"])
    if r < 0.55:
        return rng.choice(OPS1) + "###" + random_name(depth + 1) + "$$$"
    if r < 0.8:
        return rng.choice(OPS2) + "###" + random_name(depth + 1) + "|||" + random_name(depth + 1) + "$$$"
    if r < 0.9:
        return "aggregate###" + rng.choice(["mean", "var", "min"]) + "|||" + random_name(depth + 1) + "|||g$$$"
    return "tcorrelation###x|||" + random_name(depth + 1) + "|||" + rng.choice(["2", "0", "-3"]) + "$$$"


def mutate(name):
    name = list(name)
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        pos = rng.randint(0, len(name))
        if op < 0.4:
            name[pos:pos] = list(rng.choice(TOKENS))
        elif op < 0.7 and name:
            del name[pos:pos + rng.randint(1, 4)]
        elif name:
            j = rng.randint(0, len(name))
            name[min(pos, j):max(pos, j)] = name[min(pos, j):max(pos, j)][::-1]
    return "".join(name)


def deep(token, depth, arity=1):
    inner = "x"
    for _ in range(depth):
        inner = token + "###" + inner + ("|||y" if arity == 2 else "") + "$$$"
    return inner


names = [random_name() for _ in range(60 * rounds)]
names += [mutate(n) for n in names]
names += ["".join(rng.choice(TOKENS) for _ in range(rng.randint(0, 40))) for _ in range(60 * rounds)]
names += [deep("sine", 50), deep("add", 40, 2), deep("sigmoid", 300), deep("count", 30),
          "sine###" * 5000 + "x" + "$$$" * 5000,
          "sine###" * 3 + "x", "x" + "$$$" * 3, "|||" * 1000, "###" * 1000 + "$$$" * 999,
          "add###" + "x|||" * 20000 + "y$$$",
          "combine###" + "é" * 100000 + "|||y$$$"]

df = pd.DataFrame({"x": [0.5, -1.0, np.nan, 2.0, np.inf], "y": [1, 2, 3, 4, 5],
                   "g": [1.0, 1.0, 2.0, np.nan, 2.0], "s": ["a", None, "b", "a", "c"]})
outcomes = {}
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for name in names:
        try:
            ref = reference_split(name)
        except Exception as exc:
            ref = type(exc)
        try:
            got = L.split_features(name)
        except Exception as exc:
            got = type(exc)
        assert got == ref, (name[:200], got, ref)
        for fn, call in [("is_combination_feature", lambda: L.is_combination_feature(name)),
                         ("name2formula", lambda: L.name2formula(name)),
                         ("name2feature", lambda: L.name2feature(df.copy(), [name], {}))]:
            if fn != "is_combination_feature" and len(name) > 20000:
                continue  # parser only: each level of a long deep name rescans it
            try:
                call()
                kind = "ok"
            except Exception as exc:
                kind = type(exc).__name__
            outcomes[kind] = outcomes.get(kind, 0) + 1
print(len(names), sorted(outcomes.items()))
"""


def test_random_and_mutated_names_raise_only_python_exceptions(py_run):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    proc = py_run(NAME_FUZZ, args=[PKG, tests_dir, str(SEED), str(ROUNDS)], check=False)
    assert proc.returncode == 0, f"interpreter died ({proc.returncode})\n{proc.stderr[-3000:]}"
    count, outcomes = proc.stdout.splitlines()[-1].split(" ", 1)  # the dispatcher prints short tokens
    assert int(count) > 150 and "ok" in outcomes


# ---- rebound `pd` handing back bad codes -------------------------------------------------

REBOUND_PD_FUZZ = """
import random, sys, types, warnings
import numpy as np
import pandas as pd
sys.path.append(sys.argv[1])
import lexiform as L

seed, rounds = int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)


def mutated(codes, uniques):
    # pandas' own result, or one of the ways a rebound pd may get it wrong
    n, k = len(codes), len(uniques)
    codes = codes.copy()
    how = rng.choice(["none", "shift", "far", "below", "cut", "extend", "dtype", "list", "2d",
                      "uniques", "duplicate"])
    if how == "shift" and n:
        codes[rng.randrange(n)] += rng.choice([-2, -1, 1, k, k + 1])
    elif how == "far" and n:
        codes[rng.randrange(n)] = rng.choice([2 ** 40, 2 ** 63 - 1, -(2 ** 63)])
    elif how == "below" and n:
        codes[rng.randrange(n)] = rng.randint(-1000, -2)
    elif how == "cut":
        codes = codes[:rng.randint(0, max(n - 1, 0))]
    elif how == "extend":
        codes = np.concatenate([codes, np.zeros(rng.randint(1, 3), dtype=codes.dtype)])
    elif how == "dtype":
        codes = codes.astype(rng.choice(["float64", "int32", "uint64", "object", ">i8"]))
    elif how == "list":
        codes = codes.tolist()
    elif how == "2d":
        codes = codes.reshape(-1, 1)
    elif how == "uniques":
        uniques = uniques[:rng.randint(0, k)] if rng.random() < 0.5 else np.concatenate([uniques, uniques[:1].repeat(2)])
    elif how == "duplicate" and n > 1:
        codes[rng.randrange(n)] = codes[rng.randrange(n)]
    return how, codes, uniques


class ReboundPD:
    def __getattr__(self, name):
        return getattr(pd, name)

    def factorize(self, values, *args, **kwargs):
        codes, uniques = pd.factorize(values, *args, **kwargs)
        self.how, codes, uniques = mutated(codes, np.asarray(uniques, dtype=object))
        return codes, uniques


def table(n):
    r = np.random.default_rng(rng.randrange(2 ** 32))
    texts = np.array(["a", "b", "c", None], dtype=object)
    return pd.DataFrame({
        "f": r.normal(size=n),
        "o": texts[r.integers(0, 4, n)],
        "c": pd.Categorical(r.choice(list("xyz"), n)),
        "n": pd.array(r.integers(0, 3, n), dtype="Int64"),
        "d": pd.to_datetime(r.integers(0, 3, n), unit="D"),
    })


KEYS = ["o", "c", "n", "d"]
OPS = {
    "count": lambda df, k: L.count(df, k, {}),
    "crosscount": lambda df, k: L.crosscount(df, [k, rng.choice(KEYS)], {}),
    "nunique": lambda df, k: L.nunique(df, "f", k, {}),
    "aggregate": lambda df, k: L.aggregate(df, "f", k, rng.sample(["min", "max", "mean", "median", "var"], 2), {}),
    "histstat": lambda df, k: L.histstat(df, "f", k),
    "decay_linear": lambda df, k: L.decay_linear(df, "f", "3"),
    "ts_rank": lambda df, k: L.ts_rank(df, "f", "2"),
    "product": lambda df, k: L.product(df, "f", "2"),
    "tcorvariance": lambda df, k: L.tcorvariance(df, "f", "f", "2"),
    "delta": lambda df, k: L.delta(df, "f", "1"),
}
outcomes = {}
L.pd = rebound = ReboundPD()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for _ in range(150 * rounds):
        op, key = rng.choice(sorted(OPS)), rng.choice(KEYS)
        L.TaskConfig = lambda *a, **k: types.SimpleNamespace(cfg={"Feature": {"GroupIndex": key}})
        rebound.how = "none"
        try:
            OPS[op](table(rng.randint(0, 12)), key)
            kind = "ok"
        except Exception as exc:
            kind = type(exc).__name__ + (" (factorize)" if "pandas.factorize()" in str(exc) else "")
        outcomes[kind] = outcomes.get(kind, 0) + 1
print(sorted(outcomes.items()))
"""


def test_rebound_pd_handing_back_bad_codes_raises_only_python_exceptions(py_run):
    proc = py_run(REBOUND_PD_FUZZ, args=[PKG, str(SEED), str(ROUNDS)], check=False)
    assert proc.returncode == 0, f"interpreter died ({proc.returncode})\n{proc.stderr[-3000:]}"
    outcomes = proc.stdout.splitlines()[-1]
    assert "'ok'" in outcomes and "(factorize)" in outcomes
