"""Group-statistic encoders against their pandas expressions (tests/oracle/group.py)."""

import copy
import inspect
import pickle
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import lexiform
from conftest import REPO
from oracle import group as ref
from oracle import tables

AGG = ["min", "max", "mean", "median", "var"]

# (id, ours(df, store), oracle(df, store)) for the four encoders that use the record store.
ENCODERS = [
    ("count-g", lambda df, st: lexiform.count(df, "g", st), lambda df, st: ref.count(df, "g", st)),
    ("count-gs", lambda df, st: lexiform.count(df, "gs", st), lambda df, st: ref.count(df, "gs", st)),
    ("count-x", lambda df, st: lexiform.count(df, "x", st), lambda df, st: ref.count(df, "x", st)),
    ("count-s", lambda df, st: lexiform.count(df, "s", st), lambda df, st: ref.count(df, "s", st)),
    ("count-i", lambda df, st: lexiform.count(df, "i", st), lambda df, st: ref.count(df, "i", st)),
    ("count-b", lambda df, st: lexiform.count(df, "b", st), lambda df, st: ref.count(df, "b", st)),
    ("cross-g-gs", lambda df, st: lexiform.crosscount(df, ["g", "gs"], st),
     lambda df, st: ref.crosscount(df, ["g", "gs"], st)),
    ("cross-x-i", lambda df, st: lexiform.crosscount(df, ["x", "i"], st),
     lambda df, st: ref.crosscount(df, ["x", "i"], st)),
    ("cross-gs-s-b", lambda df, st: lexiform.crosscount(df, ["gs", "s", "b"], st),
     lambda df, st: ref.crosscount(df, ["gs", "s", "b"], st)),
    ("agg-x-g", lambda df, st: lexiform.aggregate(df, "x", "g", lec_record_dt=st),
     lambda df, st: ref.aggregate(df, "x", "g", AGG, st)),
    ("agg-z-gs", lambda df, st: lexiform.aggregate(df, "z", "gs", AGG, st),
     lambda df, st: ref.aggregate(df, "z", "gs", AGG, st)),
    ("agg-i-g", lambda df, st: lexiform.aggregate(df, "i", "g", ["max", "min", "mean"], st),
     lambda df, st: ref.aggregate(df, "i", "g", ["max", "min", "mean"], st)),
    ("agg-y-x", lambda df, st: lexiform.aggregate(df, "y", "x", ["median", "mean", "var"], st),
     lambda df, st: ref.aggregate(df, "y", "x", ["median", "mean", "var"], st)),
    ("agg-b-gs", lambda df, st: lexiform.aggregate(df, "b", "gs", ["mean"], st),
     lambda df, st: ref.aggregate(df, "b", "gs", ["mean"], st)),
    ("nunique-s-g", lambda df, st: lexiform.nunique(df, "s", "g", st),
     lambda df, st: ref.nunique(df, "s", "g", st)),
    ("nunique-x-gs", lambda df, st: lexiform.nunique(df, "x", "gs", st),
     lambda df, st: ref.nunique(df, "x", "gs", st)),
    ("nunique-i-x", lambda df, st: lexiform.nunique(df, "i", "x", st),
     lambda df, st: ref.nunique(df, "i", "x", st)),
]


def assert_same_table(ours, theirs):
    pd.testing.assert_frame_equal(ours, theirs, check_exact=False, rtol=1e-12, atol=1e-12)


def assert_same_entry(ours, theirs):
    if isinstance(theirs, dict):
        assert isinstance(ours, dict) and list(ours) == list(theirs)
        for k in theirs:
            assert_same_entry(ours[k], theirs[k])
    elif isinstance(theirs, pd.Series):
        pd.testing.assert_series_equal(ours, theirs, check_exact=False, rtol=1e-12, atol=1e-12)
    else:
        pd.testing.assert_frame_equal(ours, theirs, check_exact=False, rtol=1e-12, atol=1e-12)


def assert_same_store(ours, theirs):
    assert list(ours) == list(theirs)
    for k in theirs:
        assert_same_entry(ours[k], theirs[k])


def stored_by_training(oracle, seed):
    """Statistics of another table (other keys, other sizes), as training leaves them."""
    store = {}
    oracle(tables.table(seed + 100, 40, groups=8), store)
    return store


@pytest.mark.parametrize("record", ["absent", "present"])
@pytest.mark.parametrize("case,seed,n,index", tables.cases(sizes=[1, 7, 200]))
@pytest.mark.parametrize("op,ours,oracle", ENCODERS, ids=[e[0] for e in ENCODERS])
def test_encoder_matches_pandas(op, ours, oracle, case, seed, n, index, record):
    df = tables.table(seed, n, index=index, groups=1 if seed == 2 else 5)
    before = df.copy()
    store = {} if record == "absent" else stored_by_training(oracle, seed)
    theirs_store = copy.deepcopy(store)
    expected = oracle(df.copy(), theirs_store)
    got = ours(df, store)
    assert_same_table(got, expected)
    assert_same_store(store, theirs_store)
    pd.testing.assert_frame_equal(df, before)  # the given table is left alone


@pytest.mark.parametrize("record", ["absent", "present"])
@pytest.mark.parametrize("op,ours,oracle", ENCODERS, ids=[e[0] for e in ENCODERS])
def test_encoder_matches_pandas_on_many_groups(op, ours, oracle, record):
    df = tables.table(5, 20000, index="shuffled", groups=700)
    store = {} if record == "absent" else stored_by_training(oracle, 5)
    theirs_store = copy.deepcopy(store)
    assert_same_table(ours(df, store), oracle(df.copy(), theirs_store))
    assert_same_store(store, theirs_store)


def store_encoders(count_col, cross_cols, agg_cols, nunique_cols):
    """(ours, oracle) of count, crosscount, aggregate (default statistics) and nunique on
    the given columns."""
    return [
        (lambda df, st: lexiform.count(df, count_col, st), lambda df, st: ref.count(df, count_col, st)),
        (lambda df, st: lexiform.crosscount(df, list(cross_cols), st),
         lambda df, st: ref.crosscount(df, list(cross_cols), st)),
        (lambda df, st: lexiform.aggregate(df, *agg_cols, AGG, st), lambda df, st: ref.aggregate(df, *agg_cols, AGG, st)),
        (lambda df, st: lexiform.nunique(df, *nunique_cols, st), lambda df, st: ref.nunique(df, *nunique_cols, st)),
    ]


def mixed_objects(seed, n):
    """An object key column mixing text, numbers that compare equal (1, 1.0, True) and
    missing values of both kinds."""
    rng = np.random.default_rng(seed)
    pool = np.array([1, 1.0, True, "a", "b", None, np.nan, 2.5, 0, False], dtype=object)
    df = tables.table(seed, n)
    df["m"] = pd.Series(pool[rng.integers(0, len(pool), n)], index=df.index, dtype=object)
    return df


@pytest.mark.parametrize("record", ["absent", "present"])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("ours,oracle", store_encoders("m", ["m", "g"], ("x", "m"), ("m", "gs")),
                         ids=["count", "crosscount", "aggregate", "nunique"])
def test_mixed_object_keys(ours, oracle, seed, record):
    df = mixed_objects(seed, 300)
    store = {}
    if record == "present":
        oracle(mixed_objects(seed + 10, 60), store)
    theirs_store = copy.deepcopy(store)
    assert_same_table(ours(df, store), oracle(df.copy(), theirs_store))
    assert_same_store(store, theirs_store)


@pytest.mark.parametrize("record", ["absent", "present"])
@pytest.mark.parametrize("key", [
    pd.Series([1.5, 2.5, 1.5, np.nan, 2.5, 1.5], dtype="float32"),
    pd.Series([1, 2, 1, 3, 3, 1], dtype="int32"),
    pd.Series([1, 2, 1, 1, 2, 0], dtype="uint8"),
    pd.Series(pd.to_datetime(["2020-01-01", None, "2020-01-01", "2021-01-01", None, "2021-01-01"])),
], ids=["float32", "int32", "uint8", "datetime"])
@pytest.mark.parametrize("ours,oracle", store_encoders("k", ["s", "k"], ("v", "k"), ("s", "k")),
                         ids=["count", "crosscount", "aggregate", "nunique"])
def test_key_columns_of_other_types(ours, oracle, key, record):
    # The stored key columns take the types the counter's keys give (int32 keys are stored
    # as int64), so a store from training and one of our own have the same form.
    df = pd.DataFrame({"k": key, "v": [1.0, 2.0, 3.0, np.nan, 5.0, 4.0], "s": list("abab c")})
    store = {}
    if record == "present":
        oracle(df.iloc[::-1].reset_index(drop=True), store)
    theirs_store = copy.deepcopy(store)
    assert_same_table(ours(df, store), oracle(df.copy(), theirs_store))
    assert_same_store(store, theirs_store)

def same_outcome(ours, oracle, df, store):
    """ours and oracle on copies of df and store: pandas' table or its exception type, and its store."""
    theirs_store = copy.deepcopy(store)
    expected, error = outcome_of(lambda: oracle(df.copy(), theirs_store))
    if error is not None:
        with pytest.raises(type(error)):
            ours(df.copy(), store)
    else:
        assert_same_table(ours(df.copy(), store), expected)
    assert_same_store(store, theirs_store)


def keyed(key):
    """The key k, a mixed object column m beside it, values v and texts s (three rows' values,
    repeated as far as the key goes)."""
    n = len(key)
    return pd.DataFrame({"k": key, "m": np.resize(np.array([1.5, "x", None], dtype=object), n),
                         "v": np.resize([1.0, 2.0, 4.0], n), "s": np.resize(np.array(["a", "b", "a"], dtype=object), n)})


MISSING_TIMES = pd.to_timedelta([None, None, None])


# Statistics stored at training replayed on a key column of another type (or of the same
# type where pandas' merge treats it its own way): the merge decides which rows find their
# key and the type of the key column.
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("trained,key", [
    (np.array([1, -1, 1], dtype=np.int8), pd.Categorical([-1.0, np.nan, -1.0])),
    ([1.0, 0.0, 1.0], pd.array([True, None, True], dtype="boolean")),
    ([1, 2, 3], pd.Categorical([2, 1, 2])),
    ([1.0, 2.0, 3.0], pd.Categorical([2.0, np.nan, 2.0])),
    ([1, 2, 3], pd.array([2, None, 1], dtype="Int64")),
    ([1.5, 2.0, 3.0], pd.array([2, 2, None], dtype="Int64")),
    ([1.0, 2.0, 1.0], MISSING_TIMES),
    (MISSING_TIMES, MISSING_TIMES),
    (pd.Categorical([1.5, np.nan, 2.0]), pd.Categorical([2.0, 1.5, np.nan])),
    (pd.array([True, None, False], dtype="boolean"), np.array([Decimal("1"), Decimal("NaN"), None], dtype=object)),
], ids=["int8-category", "float-boolean", "int-category", "float-category", "int-Int64", "float-Int64",
        "float-missing-times", "missing-times", "category-of-floats", "boolean-decimal"])
@pytest.mark.parametrize("ours,oracle", store_encoders("k", ["k", "m"], ("v", "k"), ("v", "k")),
                         ids=["count", "crosscount", "aggregate", "nunique"])
def test_stored_statistics_replayed_on_another_key_type(ours, oracle, trained, key):
    store = {}
    outcome_of(lambda: oracle(keyed(trained), store))
    same_outcome(ours, oracle, keyed(key), store)


# The combined mean merges the stored means with the current ones before the row counts:
# where both merges fail, the means' error is pandas' (here its TypeError at filling the key
# column of the outer join; the counts' merge would refuse the keys with ValueError).
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("trained,key", [
    (pd.array([1.5, 2.5, 1.5], dtype="Float64"), pd.array([True, None, False], dtype="boolean")),
    (pd.array(["a", "b", "a"], dtype="string"), pd.Categorical([1, 2, 1])),
], ids=["Float64-boolean", "string-category"])
def test_stored_mean_fails_at_the_merge_of_the_means(trained, key):
    stats = ["mean"]
    store = {}
    ref.aggregate(keyed(trained), "v", "k", stats, store)
    theirs_store = copy.deepcopy(store)
    _, error = outcome_of(lambda: ref.aggregate(keyed(key), "v", "k", stats, theirs_store))
    with pytest.raises(type(error)) as info:
        lexiform.aggregate(keyed(key), "v", "k", stats, store)
    assert str(info.value) == str(error)
    assert_same_store(store, theirs_store)


# Object keys mixing numbers with other objects: pandas' merge refuses some against the
# statistics' keys and matches others its own way. Python's numbers hash as they compare;
# NumPy's scalars need not (np.uint64(2**64 - 1) equals the float 2**64, hashed apart), so
# which of them pandas' hash table finds equal depends on the table, and where a merge reads
# 2**53 + 1 as 2.0**53 it matches a row twice (the row keeps its first match). NumPy notes
# that it cannot compare a timedelta64 with a float, in pandas' hash table as in ours.
@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore:You are merging on int and float:UserWarning",
                            "ignore:elementwise comparison failed:DeprecationWarning")
@pytest.mark.parametrize("trained", [None, "same", [1.0, 0.0, 2.0]], ids=["absent", "same", "float"])
@pytest.mark.parametrize("key", [
    [1.0, True, 1.0],
    [0.0, None, 0.0],
    [1.0, 1, 2**63 - 1],
    [1.0, 2**53 + 1, 1.0],
    [2.0**53, 2.0**53, 2**53 + 1, 2.0**53],
    [np.uint64(2**64 - 1), 2.0**53, 2.0**53, 2.0**53],
    [np.int64(2**53 + 1), 2.0**53, 2**53 + 1],
    [np.datetime64("NaT"), 1, np.datetime64("NaT")],
    [np.timedelta64("NaT"), 1, 2.0],
    [np.datetime64("2020-01-01"), 1.5, np.datetime64("2020-01-01")],
    [np.timedelta64(1, "D"), 1.0, None],
    [Decimal("1"), Decimal("NaN"), Decimal("1")],
    [Decimal("NaN"), 1.5, "x"],
    [Decimal("NaN"), 0.5, Decimal("1")],
    [np.nan, None, np.nan],
], ids=["float-bool", "float-none", "int-beyond-int64-floats", "int-beyond-2**53", "int-beside-2.0**53",
        "uint64-beside-float", "int64-scalar-beside-float", "datetime64-nat", "timedelta64-nat", "datetime64-floats",
        "timedelta64-number", "decimal-nan", "decimal-mixed", "decimal-nan-float", "missing-only"])
@pytest.mark.parametrize("ours,oracle", store_encoders("k", ["k", "s"], ("v", "k"), ("v", "k")),
                         ids=["count", "crosscount", "aggregate", "nunique"])
def test_mixed_object_keys_follow_the_merge(ours, oracle, key, trained):
    key = np.array(key, dtype=object)
    store = {}
    if trained is not None:
        outcome_of(lambda: oracle(keyed(key[::-1] if trained == "same" else trained), store))
    same_outcome(ours, oracle, keyed(key), store)


# A Decimal NaN, pd.NA or NaT is a missing key to groupby and the merge but a key of its own
# to the frequency counter (whose table then holds two missing keys beside None, and
# count's merge multiplies the rows): every value pd.isna calls missing is one key.
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("missing", [
    [Decimal("NaN"), None],
    [None, Decimal("NaN")],
    [pd.NA, np.nan],
    [pd.NaT, None],
    [Decimal("NaN"), pd.NA],
], ids=["decimal-none", "none-decimal", "na-nan", "nat-none", "decimal-na"])
@pytest.mark.parametrize("trained", [None, "same", [1.0, 0.0, 2.0]], ids=["absent", "same", "float"])
@pytest.mark.parametrize("ours,oracle", store_encoders("k", ["k", "s"], ("v", "k"), ("v", "k")),
                         ids=["count", "crosscount", "aggregate", "nunique"])
def test_missing_keys_of_every_kind_are_one_key(ours, oracle, trained, missing):
    test_mixed_object_keys_follow_the_merge(ours, oracle, [*missing, Decimal("1")], trained)


# Once a join has cast the key column (the merge with a stored statistic, or any join of an
# empty table, which widens it), the later statistics group the table as that join left it:
# its key column, and the values when they are that column.
@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore:Mean of empty slice:RuntimeWarning")
@pytest.mark.parametrize("trained,key,num_col,rows", [
    (np.array(["a", None, "b"], dtype=object), pd.array([True, None, False], dtype="boolean"), "k", 3),
    (np.array([1.5, None, 1], dtype=object), np.array([1, 2, 3]), "v", 0),
], ids=["own-key-object-boolean", "empty-object-int"])
def test_aggregate_after_a_join_cast_the_key(trained, key, num_col, rows):
    ours = lambda df, st: lexiform.aggregate(df, num_col, "k", AGG, st)  # noqa: E731
    oracle = lambda df, st: ref.aggregate(df, num_col, "k", AGG, st)  # noqa: E731
    store = {}
    # Training may fail (a text's mean), with the statistics before it stored.
    outcome_of(lambda: oracle(keyed(trained).iloc[:rows], store))
    same_outcome(ours, oracle, keyed(key).iloc[:rows], store)


@pytest.mark.parametrize("op,ours,oracle", ENCODERS, ids=[e[0] for e in ENCODERS])
def test_round_trip_through_pickle(op, ours, oracle):
    first, second = tables.table(3, 300, groups=12), tables.table(4, 250, index="repeated", groups=9)
    store = {}
    ours(first, store)
    loaded = pickle.loads(pickle.dumps(store))
    theirs = {}
    oracle(first.copy(), theirs)
    theirs = pickle.loads(pickle.dumps(theirs))
    assert_same_table(ours(second, loaded), oracle(second.copy(), theirs))
    assert_same_store(loaded, theirs)


@pytest.mark.parametrize("stats", [None, ["mean"], ["max"], ["min", "var", "median"], ["var", "mean", "var"]])
@pytest.mark.parametrize("case,seed,n,index", tables.cases(sizes=[0, 1, 7, 200]))
@pytest.mark.parametrize("id_col,group_col", [("s", "g"), ("i", "gs"), ("x", "g"), ("g", "x")])
def test_histstat_matches_pandas(id_col, group_col, case, seed, n, index, stats):
    df = tables.table(seed, n, index=index, groups=1 if seed == 2 else 5)
    expected = ref.histstat(df.copy(), id_col, group_col, *([] if stats is None else [stats]))
    got = lexiform.histstat(df, id_col, group_col, *([] if stats is None else [stats]))
    assert got is df
    assert_same_table(got, expected)


def categorical_key(df, label, categories):
    """df[label] as a categorical column: 'all-used' has the values' own categories,
    'one-unused' one more that no row holds (first in order), 'ordered-one-unused' the same
    ordered."""
    used = sorted(df[label].dropna().unique())
    unused = [-1] if label == "g" else ["a"]
    cats = used if categories == "all-used" else unused + used
    return pd.Categorical(df[label], categories=cats, ordered=categories == "ordered-one-unused")


# groupby over a categorical key lists every category: an unused one makes an integer min
# or max float64 (NaN for it), and the merge keeps that type. Where "s" has a missing id
# the counts are float64 already, and where "gs" has a row without a group the merge casts
# to float64 anyway: those cases keep the type whether a category is unused or not.
@pytest.mark.parametrize("stats", [["min"], ["max"], ["var", "max"], ["max", "var"], ["min", "max", "min"],
                                   ["first"], ["last"], None])
@pytest.mark.parametrize("categories", ["all-used", "one-unused", "ordered-one-unused"])
@pytest.mark.parametrize("id_col,group_col", [("i", "g"), ("s", "g"), ("i", "gs")])
@pytest.mark.parametrize("n", [0, 7, 200])
def test_histstat_over_categories_matches_pandas(id_col, group_col, categories, stats, n):
    df = tables.table(0, n)
    df[group_col] = categorical_key(df, group_col, categories)
    expected = ref.histstat(df.copy(), id_col, group_col, *([] if stats is None else [stats]))
    got = lexiform.histstat(df, id_col, group_col, *([] if stats is None else [stats]))
    assert_same_table(got, expected)


# ---------------------------------------------------------------------------
# Small tables worked by hand


def z(values):
    v = np.asarray(values, dtype=float)
    return (v - v.mean()) / v.std(ddof=1)


AB = pd.DataFrame({"k": ["a", "b", "a"], "v": [1.0, 3.0, 10.0]})
PAIRS = pd.DataFrame({"c": ["a", "a", "a", "b"], "d": ["x", "x", "y", "x"]})


@pytest.mark.parametrize("call,stored,column,expected", [
    # counts 2, 1, 2; then stored (a 5, c 4) added: 7, 1, 7
    (lambda st: lexiform.count(AB, "k", st), {}, "count###k$$$", z([2, 1, 2])),
    (lambda st: lexiform.count(AB, "k", st),
     {"count###k$$$": pd.DataFrame({"k": ["a", "c"], "count###k$$$": [5, 4]})}, "count###k$$$", z([7, 1, 7])),
    (lambda st: lexiform.crosscount(PAIRS, ["c", "d"], st), {}, "crosscount###c|||d$$$", z([2, 2, 1, 1])),
    # stored (a, x) 3 and (c, z) 5 with rows (a, x), (a, x), (a, y), (b, x): 5, 5, 1, 1
    (lambda st: lexiform.crosscount(PAIRS, ["c", "d"], st),
     {"crosscount###c|||d$$$": pd.Series([3, 5], index=pd.MultiIndex.from_tuples([("a", "x"), ("c", "z")],
                                                                                  names=["c", "d"]),
                                         name="crosscount###c|||d$$$")},
     "crosscount###c|||d$$$", z([5, 5, 1, 1])),
    (lambda st: lexiform.aggregate(AB, "v", "k", ["mean"], st), {}, "aggregate###mean|||v|||k$$$", z([5.5, 3, 5.5])),
    # stored min 2 for a: min(2, 1) = 1; b unknown to the store keeps its own 3
    (lambda st: lexiform.aggregate(AB, "v", "k", ["min"], st),
     {"aggregate###min|||v|||k$$$": pd.Series([2.0], index=pd.Index(["a"], name="k"), name="aggregate###min|||v|||k$$$")},
     "aggregate###min|||v|||k$$$", z([1, 3, 1])),
    # stored median 2 for a, 7 for b: (2 + 5.5) / 2 and (7 + 3) / 2
    (lambda st: lexiform.aggregate(AB, "v", "k", ["median"], st),
     {"aggregate###median|||v|||k$$$": pd.Series([2.0, 7.0], index=pd.Index(["a", "b"], name="k"),
                                                 name="aggregate###median|||v|||k$$$")},
     "aggregate###median|||v|||k$$$", z([3.75, 5, 3.75])),
    # stored mean 2 over 2 rows for a: (2 * 5.5 + 2 * 2) / 4 = 3.75; b keeps 3
    (lambda st: lexiform.aggregate(AB, "v", "k", ["mean"], st),
     {"aggregate###mean|||v|||k$$$": {
         "data": pd.Series([2.0, 5.0], index=pd.Index(["a", "z"], name="k"), name="aggregate###mean|||v|||k$$$"),
         "length": pd.DataFrame({"k": ["a", "z"], "k_count": [2, 3]})}},
     "aggregate###mean|||v|||k$$$", z([3.75, 3, 3.75])),
    (lambda st: lexiform.nunique(PAIRS, "d", "c", st), {}, "nunique###d|||c$$$", [2, 2, 2, 1]),
])
def test_worked_examples(call, stored, column, expected):
    store = copy.deepcopy(stored)
    out = call(store)
    np.testing.assert_allclose(out[column].to_numpy(dtype=float), expected, rtol=1e-12)
    for k in stored:
        assert_same_entry(store[k], stored[k])


@pytest.mark.parametrize("stats,expected", [
    (["mean"], [7 / 3] * 3 + [2.0] * 2),
    (["max"], [3] * 5),
    (["min"], [1] * 5),
])
def test_histstat_worked_examples(stats, expected):
    df = pd.DataFrame({"user": ["u1", "u1", "u2", "u1", "u3"], "city": list("AAABB")})
    np.testing.assert_allclose(lexiform.histstat(df, "user", "city", stats)["histstat###user|||city$$$"], expected)


# ---------------------------------------------------------------------------
# The mended faults


def test_missing_keys_are_one_key_and_keep_the_rows():
    df = pd.DataFrame({"x": [1.0, np.nan, np.nan, 2.0, np.nan]})
    store = {}
    out = lexiform.count(df, "x", store)
    assert len(out) == 5
    table = store["count###x$$$"]
    assert table["x"].isna().sum() == 1
    assert table.loc[table["x"].isna(), "count###x$$$"].tolist() == [3]
    # Stored counts holding several missing keys (as a counter of training kept them).
    stored = pd.DataFrame({"x": [np.nan, 1.0, np.nan], "count###x$$$": [1, 4, 1]})
    store = {"count###x$$$": stored}
    out = lexiform.count(df, "x", store)
    assert len(out) == 5
    assert store["count###x$$$"] is stored and len(stored) == 3
    raw = np.array([5, 5, 5, 1, 5], dtype=float)  # 1+4, 1+1+3, ..., 1
    np.testing.assert_allclose(out["count###x$$$"], (raw - raw.mean()) / raw.std(ddof=1))


@pytest.mark.parametrize("call,stored", [
    (lambda df, st: lexiform.nunique(df, "s", "g", st),
     {"nunique###s|||g$$$": pd.Series([1, 2, 3], index=pd.Index([0, 0, 1], name="g"), name="nunique###s|||g$$$")}),
    (lambda df, st: lexiform.aggregate(df, "x", "g", ["max"], st),
     {"aggregate###max|||x|||g$$$": pd.Series([1.0, 2.0, np.nan], index=pd.Index([1, 1, 2], name="g"),
                                              name="aggregate###max|||x|||g$$$")}),
], ids=["nunique", "aggregate"])
def test_stored_statistics_with_repeated_keys_keep_the_rows(call, stored):
    df = tables.table(2, 30, groups=3)
    out = call(df, copy.deepcopy(stored))
    assert len(out) == len(df)
    # Each row takes the first stored value of its key.
    first = list(stored.values())[0].groupby(level=0).first()
    name = list(stored)[0]
    if name.startswith("nunique"):
        expected = df["g"].map(first).to_numpy(dtype=float)
        np.testing.assert_array_equal(out[name].to_numpy(dtype=float)[~np.isnan(expected)],
                                      expected[~np.isnan(expected)])


def test_mean_of_stored_statistics_keeps_rows_without_group():
    store = {}
    lexiform.aggregate(pd.DataFrame({"g": [1.0, np.nan, 2.0, np.nan], "v": [1.0, 2.0, 3.0, 4.0]}), "v", "g",
                       ["mean"], store)
    df = pd.DataFrame({"g": [np.nan, 1.0, np.nan, 3.0], "v": [1.0, 5.0, 2.0, 7.0]})
    out = lexiform.aggregate(df, "v", "g", ["mean"], store)
    assert len(out) == 4
    combined = store["aggregate###mean|||v|||g$$$_mean_count"]
    assert combined["g"].isna().any() and not (combined["g"] == 0).any()
    # Rows without a group value: no mean of their own, so the median fill gives them one.
    col = out["aggregate###mean|||v|||g$$$"]
    assert col[0] == col[2] == col.median()


def test_histstat_default_list_writes_the_variance_by_position():
    df = pd.DataFrame({"user": ["u1", "u1", "u2", "u1", "u3"], "city": list("AAABB")}, index=[7, 7, 3, 3, 0])
    out = lexiform.histstat(df, "user", "city")
    assert out is df and "temp_count" not in df.columns
    np.testing.assert_allclose(df["histstat###user|||city$$$"], [4 / 3, 4 / 3, 4 / 3, 2.0, 2.0])


def test_histstat_joins_through_the_module_functions(monkeypatch):
    calls = []
    left_merge, concat = lexiform.left_merge, lexiform.concat

    def spy_merge(data1, data2, on):
        calls.append(("left_merge", list(data2.columns), on))
        return left_merge(data1, data2, on)

    def spy_concat(L):
        calls.append(("concat", len(L)))
        return concat(L)

    monkeypatch.setattr(lexiform, "left_merge", spy_merge)
    monkeypatch.setattr(lexiform, "concat", spy_concat)
    df = tables.table(0, 30)
    assert lexiform.histstat(df, "s", "g") is df
    assert calls == [("left_merge", ["histstat###s|||g$$$"], ["g"]), ("concat", 2)]


def test_histstat_leaves_no_temporary_column_and_keeps_it_on_failure():
    df = tables.table(0, 50)
    df["temp_count"] = 1.0
    expected = ref.histstat(df.copy(), "s", "g", ["mean"])
    assert_same_table(lexiform.histstat(df, "s", "g", ["mean"]), expected)
    assert "temp_count" not in df.columns
    df = tables.table(0, 50)
    with pytest.raises(KeyError):
        lexiform.histstat(df, "s", "nothere")
    assert_same_table(df[["temp_count"]], df.groupby("s")["s"].transform("count").rename("temp_count").to_frame())
    df = tables.table(0, 50)
    df["histstat###s|||g$$$"] = 0.0
    with pytest.raises(KeyError):
        lexiform.histstat(df, "s", "g")
    assert "temp_count" in df.columns


# ---------------------------------------------------------------------------
# Behaviour the replay relies on


def test_defaults_and_signatures():
    assert "tools for count encode" in lexiform.count.__doc__
    assert list(inspect.signature(lexiform.aggregate).parameters) == [
        "df", "num_col", "group_col", "stat_list", "lec_record_dt"]
    assert lexiform.aggregate.__defaults__[0] is lexiform.AGGREGATE_TYPE
    assert lexiform.histstat.__defaults__[0] is lexiform.AGGREGATE_TYPE
    assert lexiform.count.__defaults__ == (None,)
    assert lexiform.aggregate.__defaults__[1] is None
    assert lexiform.nunique.__defaults__ is None and lexiform.crosscount.__defaults__ is None


@pytest.mark.parametrize("call", [
    lambda df: lexiform.count(df, "g"),
    lambda df: lexiform.aggregate(df, "x", "g"),
    lambda df: lexiform.nunique(df, "s", "g", None),
    lambda df: lexiform.crosscount(df, ["g", "s"], None),
])
def test_store_given_as_none_fails_before_any_work(call):
    with pytest.raises(AttributeError):
        call(tables.table(0, 7))


def test_label_that_is_not_text_names_the_count_by_its_text():
    df = pd.DataFrame({3: [1, 2, 1], "v": [0.5, np.nan, 1.5]})
    store = {}
    out = lexiform.count(df, 3, store)
    assert list(out.columns) == [3, "v", "count###3$$$"] and "count###3$$$" in store
    assert out["v"].tolist() == [0.5, 1.0, 1.5]


ONE_ROW = pd.DataFrame({"g": [1.0], "v": [2.0]})
TWO_LEVELS = pd.DataFrame([[1.0, 2.0, 3.0]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("v", "")]))


# Labels whose column is a table (a list label; the first part of two-level labels), even
# on a one-row table, where groupby would take a one-element list as the groups: pandas'
# error type, however far the encoder got.
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("df,call", [
    (ONE_ROW, lambda m, df: m.count(df, ["g"], {})),
    (ONE_ROW, lambda m, df: m.histstat(df, "g", ["g"], [])),
    (ONE_ROW, lambda m, df: m.histstat(df, ["g"], "v", [])),
    (TWO_LEVELS, lambda m, df: m.count(df, "a", {})),
    (TWO_LEVELS, lambda m, df: m.crosscount(df, ["a", "v"], {})),
    (TWO_LEVELS, lambda m, df: m.aggregate(df, "v", "a", ["min"], {})),
    (TWO_LEVELS, lambda m, df: m.nunique(df, "v", "a", {})),
    (TWO_LEVELS, lambda m, df: m.histstat(df, "v", "a", [])),
], ids=["count-list", "histstat-list-group", "histstat-list-id", "count-level", "crosscount-level",
        "aggregate-level", "nunique-level", "histstat-level"])
def test_labels_whose_column_is_a_table_fail_as_in_pandas(df, call):
    _, error = outcome_of(lambda: call(ref, df.copy()))
    assert error is not None
    with pytest.raises(type(error)):
        call(lexiform, df.copy())


def test_crosscount_asserts_a_list_of_two():
    with pytest.raises(AssertionError):
        lexiform.crosscount(tables.table(0, 7), ("g", "s"), {})
    with pytest.raises(AssertionError):
        lexiform.crosscount(tables.table(0, 7), ["g"], {})


def test_crosscount_assertions_are_off_under_optimize(py_run):
    proc = py_run("""
        import sys, os
        sys.path.append(os.path.join(os.getcwd(), "orbilux"))
        import pandas as pd, lexiform
        df = pd.DataFrame({"a": [1, 1, 2], "b": [0, 0, 1]})
        try:
            lexiform.crosscount(df, ["a"], {})
        except IndexError:
            print("IndexError")
    """, cwd=REPO, flags=("-O",))
    assert proc.stdout.strip() == "IndexError"


@pytest.mark.parametrize("call", [
    'lexiform.count(frame(), "k", store)',
    'lexiform.crosscount(frame(), ["k", "j"], store)',
    'lexiform.aggregate(frame(), "x", "k", ["mean", "max"], store)',
    'lexiform.nunique(frame(), "j", "k", store)',
])
def test_a_rebound_numpy_changes_nothing(py_run, call):
    """The group encoders never call the module's `np`: bound to an object whose array()
    gives lists, it changes no result, also where stored statistics are combined (this
    used to crash the interpreter). Run in a fresh process so that a crash is a failure."""
    proc = py_run(f"""
        import sys, os
        sys.path.append(os.path.join(os.getcwd(), "orbilux"))
        import numpy as np, pandas as pd, lexiform

        class ListNp:
            def __getattr__(self, name):
                return getattr(np, name)

            @staticmethod
            def array(*args, **kwargs):
                return list(np.array(*args, **kwargs))

        def frame():
            return pd.DataFrame({{"k": ["a", "b", "a", None, "b"], "j": [1, 2, 2, 1, 3],
                                 "x": [0.5, 1.5, -2.0, 4.0, float("nan")]}})

        def twice():
            global store
            store = {{}}
            return [{call}, {call}]

        expected = twice()
        lexiform.np = ListNp()
        got = twice()
        for ours, theirs in zip(got, expected):
            pd.testing.assert_frame_equal(ours, theirs)
        print("same")
    """, cwd=REPO)
    assert proc.stdout.strip() == "same"


def test_a_rebound_pandas_of_the_wrong_kind_is_refused(py_run):
    """A boolean key is factorised by the module's `pd.factorize`: bound to one that gives
    its codes as a list, count raises the checked cast's TypeError instead of reading the
    list as an array (which crashed the interpreter: hence a fresh process)."""
    proc = py_run("""
        import sys, os, types
        sys.path.append(os.path.join(os.getcwd(), "orbilux"))
        import pandas as pd, lexiform

        def factorize(values, **kwargs):
            codes, uniques = pd.factorize(values, **kwargs)
            return list(codes), uniques

        # pandas itself but for factorize.
        stand_in = types.ModuleType("pandas")
        vars(stand_in).update(vars(pd), factorize=factorize)
        lexiform.pd = stand_in
        try:
            lexiform.count(pd.DataFrame({"b": [True, False, True]}), "b", {})
        except TypeError as e:
            print(e)
        finally:
            lexiform.pd = pd
    """, cwd=REPO, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == (
        "the codes of pandas.factorize() must be a NumPy array of the wanted dtype, not list")


def test_stored_entries_are_not_changed_by_combining():
    store = {}
    df = tables.table(0, 200)
    lexiform.count(df, "g", store)
    lexiform.aggregate(df, "x", "g", ["min", "mean"], store)
    snapshot = copy.deepcopy(store)
    lexiform.count(tables.table(1, 100), "g", store)
    lexiform.aggregate(tables.table(1, 100), "x", "g", ["min", "mean"], store)
    for k in snapshot:
        assert_same_entry(store[k], snapshot[k])


@pytest.mark.parametrize("index", ["range", "shuffled", "repeated"])
def test_aggregate_with_no_statistic_only_fills(index):
    df = tables.table(1, 40, index=index)
    store = {}
    out = lexiform.aggregate(df, "x", "g", [], store)
    assert store == {} and out is not df
    assert_same_table(out, ref._median_fill(df))


def test_a_statistic_without_combining_rule_fails_once_stored():
    df = tables.table(0, 50)
    store = {}
    ours = lexiform.aggregate(df, "x", "g", ["sum"], store)
    assert_same_table(ours, ref.aggregate(df.copy(), "x", "g", ["sum"], {}))
    with pytest.raises(KeyError):
        lexiform.aggregate(df, "x", "g", ["sum"], store)


def dated(seed):
    df = tables.table(seed, 50, index="repeated")
    df["d"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(50) % 7, unit="D")
    return df


@pytest.mark.parametrize("stats", [["first"], ["min", "last"]])
def test_date_statistics_standardise_as_pandas_does(stats):
    df = dated(1)
    assert_same_table(lexiform.aggregate(df, "d", "g", stats, {}), ref.aggregate(df.copy(), "d", "g", stats, {}))


@pytest.mark.parametrize("stats", [["first"], ["sum"]])
def test_text_statistics_fail_in_the_standardisation_with_pandas_error(stats):
    df = dated(1)
    with pytest.raises(TypeError, match="to numeric"):
        ref.aggregate(df.copy(), "s", "g", stats, {})
    with pytest.raises(TypeError, match="to numeric"):
        lexiform.aggregate(df, "s", "g", stats, {})


# (id, ours(df, store), oracle(df, store), labels the table already holds)
TAKEN_NAMES = [
    ("count", lambda df, st: lexiform.count(df, "g", st), lambda df, st: ref.count(df, "g", st),
     ["count###g$$$"]),
    ("crosscount", lambda df, st: lexiform.crosscount(df, ["g", "gs"], st),
     lambda df, st: ref.crosscount(df, ["g", "gs"], st), ["crosscount###g|||gs$$$"]),
    ("aggregate-mean", lambda df, st: lexiform.aggregate(df, "x", "g", ["mean"], st),
     lambda df, st: ref.aggregate(df, "x", "g", ["mean"], st), ["aggregate###mean|||x|||g$$$"]),
    ("aggregate-min", lambda df, st: lexiform.aggregate(df, "x", "g", ["min"], st),
     lambda df, st: ref.aggregate(df, "x", "g", ["min"], st), ["aggregate###min|||x|||g$$$"]),
    ("aggregate-first", lambda df, st: lexiform.aggregate(df, "x", "g", ["first"], st),
     lambda df, st: ref.aggregate(df, "x", "g", ["first"], st), ["aggregate###first|||x|||g$$$"]),
    # The first statistic's column is there when the second of the same name comes.
    ("aggregate-twice", lambda df, st: lexiform.aggregate(df, "x", "g", ["max", "max"], st),
     lambda df, st: ref.aggregate(df, "x", "g", ["max", "max"], st), []),
]


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("record", ["absent", "present"])
@pytest.mark.parametrize("op,ours,oracle,taken", TAKEN_NAMES, ids=[t[0] for t in TAKEN_NAMES])
def test_a_column_under_the_feature_name_fails_like_the_merge(op, ours, oracle, taken, record):
    df = tables.table(0, 7)
    for label in taken:
        df[label] = 1.0
    store = {}
    if record == "present":
        outcome_of(lambda: oracle(tables.table(100, 40, groups=8), store))
    theirs_store = copy.deepcopy(store)
    expected, error = outcome_of(lambda: oracle(df.copy(), theirs_store))
    if error is not None:
        with pytest.raises(type(error)):
            ours(df, store)
    else:
        assert_same_table(ours(df, store), expected)
    assert_same_store(store, theirs_store)



@pytest.mark.parametrize("record", ["absent", "present"])
def test_nunique_beside_a_column_of_its_name_keeps_both(record):
    # The join suffixes the two same-named columns; no error, unlike the standardising
    # encoders, which read the column back.
    df = tables.table(0, 60)
    df["nunique###s|||g$$$"] = np.where(np.arange(60) % 4 == 0, np.nan, 1.0)
    store = {} if record == "absent" else stored_by_training(lambda d, st: ref.nunique(d, "s", "g", st), 0)
    theirs_store = copy.deepcopy(store)
    out = lexiform.nunique(df, "s", "g", store)
    assert "nunique###s|||g$$$" not in out.columns
    assert_same_table(out, ref.nunique(df.copy(), "s", "g", theirs_store))
    assert_same_store(store, theirs_store)

@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("record", ["absent", "present"])
@pytest.mark.parametrize("op,ours,oracle", ENCODERS, ids=[e[0] for e in ENCODERS])
def test_empty_table_takes_pandas_merge(op, ours, oracle, record):
    # pandas' merge of an empty table puts the key columns first and widens them, or
    # refuses keys of other types
    df = tables.table(0, 0)
    same_outcome(ours, oracle, df, {} if record == "absent" else stored_by_training(oracle, 0))


def test_dispatch_replays_group_names():
    df = tables.table(1, 200)
    store = {}
    names = ["count###g$$$", "crosscount###g|||gs$$$", "aggregate###mean|||x|||g$$$", "nunique###s|||gs$$$",
             "histstat###s|||g$$$"]
    out = lexiform.name2feature(df, names, store)
    for name in names:
        assert name in out.columns
    assert len(out) == len(df)


# ---------------------------------------------------------------------------
# Every column kind, as key and as value, and repeated column labels: pandas' values and
# dtypes, or pandas' exception type.

# (id, ours(df, store, k), oracle(df, store, k)) with k the column under test.
KIND_ENCODERS = [
    ("count", lambda df, st, k: lexiform.count(df, k, st), lambda df, st, k: ref.count(df, k, st)),
    ("crosscount-key", lambda df, st, k: lexiform.crosscount(df, [k, "g"], st),
     lambda df, st, k: ref.crosscount(df, [k, "g"], st)),
    ("crosscount-counted", lambda df, st, k: lexiform.crosscount(df, ["g", k], st),
     lambda df, st, k: ref.crosscount(df, ["g", k], st)),
    ("aggregate-key", lambda df, st, k: lexiform.aggregate(df, "v", k, AGG, st),
     lambda df, st, k: ref.aggregate(df, "v", k, AGG, st)),
    ("aggregate-value", lambda df, st, k: lexiform.aggregate(df, k, "g", AGG, st),
     lambda df, st, k: ref.aggregate(df, k, "g", AGG, st)),
    ("nunique-key", lambda df, st, k: lexiform.nunique(df, "v", k, st),
     lambda df, st, k: ref.nunique(df, "v", k, st)),
    ("nunique-id", lambda df, st, k: lexiform.nunique(df, k, "g", st),
     lambda df, st, k: ref.nunique(df, k, "g", st)),
    ("histstat-key", lambda df, st, k: lexiform.histstat(df, "g", k), lambda df, st, k: ref.histstat(df, "g", k)),
    ("histstat-id", lambda df, st, k: lexiform.histstat(df, k, "g"), lambda df, st, k: ref.histstat(df, k, "g")),
]


def outcome_of(f):
    try:
        return f(), None
    except Exception as e:  # pandas' error is the expected error
        return None, e


# histstat keeps no record, so it runs only without one.
KIND_CASES = [pytest.param(op, ours, oracle, record, id=f"{op}-{record}")
              for op, ours, oracle in KIND_ENCODERS for record in ("absent", "present")
              if record == "absent" or not op.startswith("histstat")]


# pandas' median of a group without values asks NumPy for the mean of an empty slice,
# which notes it; the reference and pandas' path of ours both meet it.
def kind_table(seed, n, kind):
    """tables.column_kinds, with a big-endian float64 column (which pandas keeps as it is)
    when that is the kind under test."""
    df = tables.column_kinds(seed, n)
    if kind == "float64>":
        df[kind] = df["float64"].to_numpy().astype(">f8")
    return df


@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore:Mean of empty slice:RuntimeWarning")
@pytest.mark.parametrize("kind,layout", [(k, layout) for layout in ("plain", "repeated") for k in tables.KINDS]
                         # pandas itself cannot repeat a big-endian column (its take refuses it)
                         + [("float64>", "plain")])
@pytest.mark.parametrize("op,ours,oracle,record", KIND_CASES)
def test_column_kinds_match_pandas(op, ours, oracle, record, kind, layout):
    df = kind_table(4, 12, kind)
    if layout == "repeated":
        df = tables.repeated(df, kind)
    store, theirs_store = {}, {}
    if record == "present":
        train = kind_table(5, 9, kind)
        outcome_of(lambda: oracle(train.copy(), store, kind))
        outcome_of(lambda: oracle(train.copy(), theirs_store, kind))
    expected, error = outcome_of(lambda: oracle(df.copy(), theirs_store, kind))
    if error is not None:
        with pytest.raises(type(error)):
            ours(df.copy(), store, kind)
    else:
        assert_same_table(ours(df.copy(), store, kind), expected)


@pytest.mark.parametrize("op,ours,oracle", KIND_ENCODERS, ids=[e[0] for e in KIND_ENCODERS])
def test_signed_zero_keys_are_one_key(op, ours, oracle):
    """0.0 and -0.0 are one key (and one identifier) for pandas' hash tables."""
    df = pd.DataFrame({"z": [0.0, -0.0, 1.0, -0.0, np.nan, 0.0, -0.0],
                       "g": [1, 1, 2, 2, 1, 2, 2], "v": [1.0, 2, 3, 4, 5, 6, 7]})
    expected, error = outcome_of(lambda: oracle(df.copy(), {}, "z"))
    assert error is None
    assert_same_table(ours(df.copy(), {}, "z"), expected)


@pytest.mark.parametrize("stat", AGG)
def test_float32_statistics_stay_float32(stat):
    """pandas computes a float32 column's statistics and standardisation in float32, where
    1e30 squared overflows."""
    df = pd.DataFrame({"x": np.array([1e30, -1e30, 3e30, 2.5, np.nan, 1e30], dtype=np.float32),
                       "g": [0, 0, 1, 1, 1, 0]})
    expected = ref.aggregate(df.copy(), "x", "g", [stat], {})
    got = lexiform.aggregate(df.copy(), "x", "g", [stat], {})
    assert_same_table(got, expected)


# (id, ours(df, store), oracle(df, store)) over a table of a value column "x" and keys "k".
ZERO_MEDIAN_ENCODERS = [
    ("count", lambda df, st: lexiform.count(df, "k", st), lambda df, st: ref.count(df, "k", st)),
    ("nunique", lambda df, st: lexiform.nunique(df, "x", "k", st), lambda df, st: ref.nunique(df, "x", "k", st)),
    ("aggregate", lambda df, st: lexiform.aggregate(df, "x", "k", ["mean"], st),
     lambda df, st: ref.aggregate(df, "x", "k", ["mean"], st)),
]


@pytest.mark.parametrize("x", [
    [-0.0, -0.0, -0.0, -0.0, np.nan],  # the mean of two middle -0.0 is +0.0 in NumPy
    [-0.0, np.nan, -0.0, np.nan, -0.0],  # so is the middle value of an odd count
    [np.nan, -0.0, np.nan, np.nan, np.nan],
    [-0.0, 0.0, np.nan, -0.0, -0.0],
])
@pytest.mark.parametrize("op,ours,oracle", ZERO_MEDIAN_ENCODERS, ids=[e[0] for e in ZERO_MEDIAN_ENCODERS])
def test_median_fill_of_negative_zeros_fills_positive_zero(op, ours, oracle, x):
    df = pd.DataFrame({"x": x, "k": [1, 2, 1, 2, 1]})
    got, expected = ours(df.copy(), {})["x"].to_numpy(), oracle(df.copy(), {})["x"].to_numpy()
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(expected))


# pandas' median leaves out an object column whose values its float cast refuses (a text);
# any other error of that cast (a Fraction beyond float's range) is the median's own.
@pytest.mark.parametrize("o,fails", [
    ([Fraction(10**400, 3), 1.0, None], True),
    ([None, 2.5, Fraction(-(10**400), 7)], True),
    (["a", Fraction(10**400, 3), None], False),  # the text, first, leaves the column out
])
@pytest.mark.parametrize("op,ours,oracle", ZERO_MEDIAN_ENCODERS, ids=[e[0] for e in ZERO_MEDIAN_ENCODERS])
def test_median_fill_of_objects_keeps_the_cast_error(op, ours, oracle, o, fails):
    df = pd.DataFrame({"x": [1.0, np.nan, 3.0], "k": [1, 2, 1], "o": pd.Series(o, dtype=object)})
    expected, error = outcome_of(lambda: oracle(df.copy(), {}))
    assert (error is not None) == fails, error
    if error is None:
        assert_same_table(ours(df.copy(), {}), expected)
    else:
        with pytest.raises(type(error)) as info:
            ours(df.copy(), {})
        assert str(info.value) == str(error)


class FloatNaN(float):
    """A float subclass, for its NaN."""


# An object column whose missing value is neither None nor a float NaN: a complex NaN (which
# float() refuses), NumPy's float64 NaN or the NaN of another float subclass. pandas masks
# whatever isna calls missing before it converts the column, so the column still has a
# median (Decimal NaN, pd.NA and the NaTs are in the key tables above).
@pytest.mark.parametrize("missing", [complex("nan"), np.float64("nan"), FloatNaN("nan")],
                         ids=["complex", "numpy-float64", "float-subclass"])
@pytest.mark.parametrize("op,ours,oracle", ZERO_MEDIAN_ENCODERS, ids=[e[0] for e in ZERO_MEDIAN_ENCODERS])
def test_median_fill_masks_missing_objects_of_other_types(op, ours, oracle, missing):
    df = pd.DataFrame({"x": np.array([1.0, missing, 3.0, None], dtype=object), "k": [1, 2, 1, 2]})
    got, expected = ours(df.copy(), {})["x"], oracle(df.copy(), {})["x"]
    pd.testing.assert_series_equal(got, expected)
    np.testing.assert_array_equal(got.to_numpy(dtype=float), [1.0, 2.0, 3.0, 2.0])


# The median fill reads each (label, median) of the medians' Series.items() by position: an
# item of another length is refused before it is read.
@pytest.mark.parametrize("item", [lambda label, m: (label,), lambda label, m: (label, m, None)],
                         ids=["one value", "three values"])
def test_median_fill_refuses_an_item_of_another_length(item, monkeypatch):
    df = pd.DataFrame({"x": np.array([1.0, None, 3.0], dtype=object), "k": [1, 2, 1]})
    items = pd.Series.items
    monkeypatch.setattr(pd.Series, "items", lambda self: (item(*kv) for kv in items(self)))
    with pytest.raises(ValueError, match=r"an item of Series\.items\(\) must hold 2 values, not [13]$"):
        lexiform.aggregate(df, "x", "k", [], {})


# ---- what a rebound `pd` hands back ------------------------------------------------------

class FactorizingPD:
    """The module's `pd` rebound to pandas whose factorize hands back `bad(n)`: (codes,
    uniques) for `n` values."""

    def __init__(self, bad):
        self.bad = bad

    def __getattr__(self, name):
        return getattr(pd, name)

    def factorize(self, values, sort=False, **kwargs):
        return self.bad(len(values))


def uniques(k):
    return np.array(["u"] * k, dtype=object)


BAD_FACTORIZE = {
    "codes out of range": lambda n: (np.arange(n) * 1000 + 999, uniques(1)),
    "codes below -1": lambda n: (-np.arange(n) - 5, uniques(1)),
    "too few codes": lambda n: (np.zeros(n - 1, dtype=np.int64), uniques(1)),
    "too many codes": lambda n: (np.zeros(n + 1, dtype=np.int64), uniques(1)),
    "float codes": lambda n: (np.zeros(n), uniques(1)),
    "object codes": lambda n: (np.zeros(n, dtype=object), uniques(1)),
    "codes in a list": lambda n: ([0] * n, uniques(1)),
    "codes in two dimensions": lambda n: (np.zeros((n, 1), dtype=np.int64), uniques(1)),
    "too many uniques": lambda n: (np.zeros(n, dtype=np.int64), uniques(n + 2)),
    "too few uniques": lambda n: (np.arange(n) % 2, uniques(1)),
    "codes alone": lambda n: (np.zeros(n, dtype=np.int64),),
    # good codes and uniques, but a third value beside them
    "three values": lambda n: (np.arange(n), uniques(n), None),
}

# Each operator family that factorises a key: "c" takes pandas' factorize for its codes, the
# text column "o" for the order of its keys. The window operators group by "c".
FACTORIZING = {
    "count": lambda df: lexiform.count(df, "c", {}),
    "crosscount (order)": lambda df: lexiform.crosscount(df, ["o", "f"], {}),
    "crosscount (codes)": lambda df: lexiform.crosscount(df, ["f", "c"], {}),
    "nunique (order)": lambda df: lexiform.nunique(df, "f", "o", {}),
    "nunique (codes)": lambda df: lexiform.nunique(df, "f", "c", {}),
    "aggregate (order)": lambda df: lexiform.aggregate(df, "f", "o", ["mean"], {}),
    "aggregate (codes)": lambda df: lexiform.aggregate(df, "f", "c", ["min", "mean"], {}),
    "histstat": lambda df: lexiform.histstat(df, "f", "c"),
    "decay_linear": lambda df: lexiform.decay_linear(df, "f", "3"),
    "ts_rank": lambda df: lexiform.ts_rank(df, "f", "3"),
    "tsum": lambda df: lexiform.tsum(df, "f", "2"),
    "tcorrelation": lambda df: lexiform.tcorrelation(df, "f", "f", "2"),
    "delay": lambda df: lexiform.delay(df, "f", "1"),
}


@pytest.mark.parametrize("bad", list(BAD_FACTORIZE))
@pytest.mark.parametrize("op", list(FACTORIZING))
def test_bad_codes_of_a_rebound_pd_raise_before_a_kernel_reads_them(op, bad, monkeypatch):
    df = pd.DataFrame({"f": [1.5, 2, 3, 4, 5, 6], "o": np.array(list("abacba"), dtype=object),
                       "c": pd.Categorical(list("xyxzyx"))})
    monkeypatch.setattr(lexiform, "TaskConfig",
                        lambda *a, **k: types.SimpleNamespace(cfg={"Feature": {"GroupIndex": "c"}}))
    monkeypatch.setattr(lexiform, "pd", FactorizingPD(BAD_FACTORIZE[bad]))
    with pytest.raises((TypeError, ValueError), match=r"pandas\.factorize\(\)"):
        FACTORIZING[op](df)


# One code just outside what pandas.factorize() may give, at one position. A text key's order
# comes from the codes of its k distinct values, each in [0, k) ("order"); any other key takes
# the codes of its rows, -1 for a missing one ("codes"). A code let through would index one
# slot before or past an array, so each case runs in a fresh interpreter: a crash fails it.
FACTORIZE_BOUNDS = [
    ('lexiform.crosscount(df, ["o", "f"], {})', 0, -1, "[0, 3), not -1 (at 0)"),
    ('lexiform.nunique(df, "f", "o", {})', 2, 3, "[0, 3), not 3 (at 2)"),
    ('lexiform.aggregate(df, "f", "o", ["mean"], {})', 1, -1, "[0, 3), not -1 (at 1)"),
    ('lexiform.count(df, "c", {})', 5, 3, "[-1, 3), not 3 (at 5)"),
    ('lexiform.crosscount(df, ["f", "c"], {})', 4, 3, "[-1, 3), not 3 (at 4)"),
    ('lexiform.nunique(df, "f", "c", {})', 1, -2, "[-1, 3), not -2 (at 1)"),
]


@pytest.mark.parametrize("call,at,code,bounds", FACTORIZE_BOUNDS,
                         ids=["order-below", "order-k", "order-below-aggregate", "codes-k", "codes-k-crosscount",
                              "codes-below"])
def test_codes_of_a_rebound_pd_just_out_of_range(py_run, call, at, code, bounds):
    proc = py_run(f"""
        import sys, os, types
        sys.path.append(os.path.join(os.getcwd(), "orbilux"))
        import numpy as np, pandas as pd, lexiform

        def factorize(values, **kwargs):
            codes, uniques = pd.factorize(values, **kwargs)
            codes[{at}] = {code}
            return codes, uniques

        # pandas itself but for factorize.
        stand_in = types.ModuleType("pandas")
        vars(stand_in).update(vars(pd), factorize=factorize)
        lexiform.pd = stand_in
        df = pd.DataFrame({{"f": [1.5, 2, 3, 4, 5, 6], "o": np.array(list("abacba"), dtype=object),
                           "c": pd.Categorical(list("xyxzyx"))}})
        try:
            {call}
        except ValueError as e:
            print(e)
    """, cwd=REPO, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == f"the codes of pandas.factorize() must lie in {bounds}"


# A merge that hands back a row fewer than the statistics' keys (DataFrame.merge losing its
# last row), where the rows take stored statistics through the merge: the values per key
# are counted before the rows read them.
@pytest.mark.parametrize("call", [
    lambda df, st: lexiform.count(df, "k", st),
    lambda df, st: lexiform.crosscount(df, ["k", "j"], st),
    lambda df, st: lexiform.aggregate(df, "x", "k", ["mean", "max"], st),
], ids=["count", "crosscount", "aggregate"])
def test_a_merge_short_of_a_row_is_refused(call, monkeypatch):
    df = pd.DataFrame({"k": ["a", "b", "a", None, "c"], "j": [1, 2, 1, 2, 1], "x": [0.5, 1.5, -2.0, 4.0, 3.0]})
    store = {}
    call(df.copy(), store)
    merge = pd.DataFrame.merge
    monkeypatch.setattr(pd.DataFrame, "merge", lambda self, *a, **k: merge(self, *a, **k).iloc[:-1])
    # three keys and the missing one
    with pytest.raises(ValueError) as info:
        call(df, store)
    assert str(info.value) == "the merged statistics must hold 4 values, not 3"


# Statistics stored on keys of another type, replayed on float keys: the merge casts the
# key column, and a left join keeps each row's own key, -0.0 beside the 0.0 it matched.
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("trained", [
    np.array([0, "a"], dtype=object),
    np.array([0, True], dtype=object),
    np.array([0, pd.NA], dtype=object),
    pd.array([0, None], dtype="Int64"),
], ids=["object-text", "object-bool", "object-na", "Int64"])
@pytest.mark.parametrize("op,ours,oracle", ZERO_MEDIAN_ENCODERS, ids=[e[0] for e in ZERO_MEDIAN_ENCODERS])
def test_stored_replay_keeps_each_rows_zero_sign(op, ours, oracle, trained):
    store = {}
    outcome_of(lambda: oracle(pd.DataFrame({"k": trained, "x": [1.0, 2.0]}), store))
    df = pd.DataFrame({"k": [0.0, -0.0, 1.0], "x": [1.0, 2.0, 3.0]})
    theirs_store = copy.deepcopy(store)
    expected, error = outcome_of(lambda: oracle(df.copy(), theirs_store))
    if error is not None:
        with pytest.raises(type(error)):
            ours(df.copy(), store)
        return
    got = ours(df.copy(), store)
    assert_same_table(got, expected)
    assert_same_store(store, theirs_store)
    np.testing.assert_array_equal(np.signbit(got["k"].to_numpy(dtype=float)),
                                  np.signbit(expected["k"].to_numpy(dtype=float)))


# "var" keeps the stored statistic, whose merge leaves a time key of another kind as
# objects: the next statistic groups and merges on those (and fails where they are all
# missing and the stored keys are times).
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("key", [pd.to_timedelta([1, 3, 2, 1], unit="D"), pd.to_timedelta([None] * 4)],
                         ids=["times", "missing-times"])
@pytest.mark.parametrize("stats", [["var", "min"], ["var", "mean"], ["var", "max", "median"]])
def test_aggregate_after_var_replayed_on_another_time_key(stats, key):
    ours = lambda df, st: lexiform.aggregate(df, "v", "k", stats, st)  # noqa: E731
    oracle = lambda df, st: ref.aggregate(df, "v", "k", stats, st)  # noqa: E731
    store = {}
    oracle(pd.DataFrame({"k": pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-02"]), "v": [1.0, 2.0, 4.0]}),
           store)
    same_outcome(ours, oracle, pd.DataFrame({"k": key, "v": [1.0, 2.0, 3.0, 5.0]}), store)


# DataFrame.merge handing back a table without the statistics it was asked to merge in, or
# with its columns elsewhere: the group encoders read the merged columns by position, so each
# call must refuse the table (a crash used to follow). Each merge runs in a fresh
# interpreter; a case's name is printed before it runs, so a crash shows the case it hit.
FOREIGN_MERGES = {
    "drops the last column": "merged.iloc[:, :-1]",
    "drops a left column": "merged.iloc[:, 1:]",
    "adds a column": "merged.assign(extra=1.0)",
    "renames the statistic": "merged.rename(columns={merged.columns[-1]: 'renamed'})",
}

FOREIGN_MERGE_CASES = """
import sys, os
from decimal import Decimal
sys.path.append(os.path.join(os.getcwd(), "orbilux"))
import numpy as np, pandas as pd, lexiform

# Text and number keys in a call without a store take the kernels' own join, which never
# calls DataFrame.merge: the keys here are those a merge puts on the rows.
KEYS = {
    "category": pd.Categorical(["a", "b", "a", None, "c"]),
    # (the median fill of a missing Int64 key fails on its own)
    "Int64": pd.array([1, 2, 1, 3, 3], dtype="Int64"),
    "string": pd.array(["a", "b", "a", None, "c"], dtype=pd.StringDtype()),
    "datetime": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-01", None, "2020-01-03"]),
    "mixed objects": np.array(["a", 1, "a", None, 2.5], dtype=object),
    "plain objects": np.array([Decimal(1), Decimal(2), Decimal(1), None, Decimal(3)], dtype=object),
    "text objects": np.array(["a", "b", "a", None, "c"], dtype=object),
}
CALLS = {
    "count": lambda df, st: lexiform.count(df, "k", st),
    "crosscount": lambda df, st: lexiform.crosscount(df, ["k", "j"], st),
    "nunique": lambda df, st: lexiform.nunique(df, "j", "k", st),
    "aggregate": lambda df, st: lexiform.aggregate(df, "x", "k", ["mean", "max"], st),
    "histstat": lambda df, st: lexiform.histstat(df, "j", "k", ["min", "max"]),
}
STORED = ["count", "crosscount", "nunique", "aggregate"]

def frame(key):
    return pd.DataFrame({"k": key, "j": [1, 2, 1, 2, 1], "x": [0.5, 1.5, -2.0, 4.0, 3.0]})

cases = []
for kind, key in KEYS.items():
    for call in CALLS:
        if kind != "text objects" or call == "histstat":
            cases.append((f"{call} on {kind}", CALLS[call], frame(key), {}))
    for call in STORED:
        store = {}
        CALLS[call](frame(key), store)
        cases.append((f"stored {call} on {kind}", CALLS[call], frame(key), store))

real = pd.DataFrame.merge
def merge(self, *args, **kwargs):
    merged = real(self, *args, **kwargs)
    return FOREIGN
pd.DataFrame.merge = merge
for name, call, df, store in cases:
    print(name, end=": ", flush=True)
    try:
        call(df, store)
        print("a value", flush=True)
    except Exception as e:
        print(type(e).__name__, e, flush=True)
"""


@pytest.mark.parametrize("foreign", list(FOREIGN_MERGES))
def test_a_merge_without_its_statistic_is_refused(py_run, foreign):
    proc = py_run(FOREIGN_MERGE_CASES.replace("FOREIGN", FOREIGN_MERGES[foreign]), cwd=REPO, check=False)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0, f"died ({proc.returncode}) in {lines[-1:]}\n{proc.stderr[-2000:]}"
    assert len(lines) == 7 * 4 + 6 * 5 + 1
    wrong = [line for line in lines if "ValueError the columns of DataFrame.merge() must be" not in line]
    assert not wrong, "\n".join(wrong)
