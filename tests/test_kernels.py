"""The kernels of src/kernels, called directly on arrays and set beside the NumPy and pandas
routines they mirror: np.add.reduce, pandas' rolling aggregations
(pandas._libs.window.aggregations), its groupby kernels and factorisation. A kernel fault
shows here as a kernel fault, not as a wrong feature column."""

import itertools
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest
from pandas._libs.window import aggregations as agg

from conftest import PKG, REPO
from native.build import probe

INT64_MIN, INT64_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max


@pytest.fixture(scope="session")
def K(tmp_path_factory):
    return probe(tmp_path_factory, "kernelprobe")


def values(n, seed, nan=0.05, ties=0.2, zeros=0.05):
    """Seeded floats of mixed magnitudes with NaN, repeated values and zeros of both signs."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n)
    pick = rng.random(n)
    x[pick < ties] = np.round(x[pick < ties])
    x[(pick >= ties) & (pick < ties + zeros)] = np.where(rng.random(n) < 0.5, 0.0, -0.0)[
        (pick >= ties) & (pick < ties + zeros)]
    x[rng.random(n) < nan] = np.nan
    return x


def sparse_nan(w):
    """A share of NaN that leaves most windows of w rows complete."""
    return min(0.05, 0.3 / max(w, 1))


def same(ours, theirs):
    """Equal values at the same positions, NaN where NaN, and the same sign of every zero."""
    ours, theirs = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
    np.testing.assert_array_equal(ours, theirs)
    np.testing.assert_array_equal(np.signbit(ours), np.signbit(theirs))


def close(ours, theirs):
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=0, equal_nan=True)


def fixed_bounds(n, w):
    """pandas' FixedWindowIndexer bounds of a trailing window of w rows."""
    end = np.arange(1, n + 1, dtype=np.int64)
    start = np.maximum(end - w, 0).astype(np.int64)
    return start, end


# --- NumPy's summation ----------------------------------------------------------------------

SUM_LENGTHS = [0, 1, 7, 8, 9, 127, 128, 129, 1000, 8191, 8192, 8193, 16384, 16385, 3 * 8192 + 5]


@pytest.mark.parametrize("n", SUM_LENGTHS)
def test_pairwise_sum_is_np_add_reduce_bit_for_bit(K, n):
    x = values(n, n, nan=0)
    same(K.pairwise_sum(x), np.add.reduce(x))
    ints = np.random.default_rng(n).integers(-(2 ** 60), 2 ** 60, size=n)
    same(K.pairwise_sum_i64(ints), np.add.reduce(ints, dtype=np.float64))


# Values whose sum rounds differently in another order of additions: a large value whose
# last place is 2, then ones that a running total loses one by one but partial sums keep.
ORDER_SENSITIVE = {
    "eight values, one block of eight partial sums": [1e16] + [1.0] * 7,
    "nine values, the ninth added last": [1e16] + [1.0] * 8,
    "129 values, halves at a multiple of eight": [1e16] + [1.0] * 128,
}


@pytest.mark.parametrize("name", list(ORDER_SENSITIVE))
def test_pairwise_sum_keeps_numpy_order_of_additions(K, name):
    x = np.array(ORDER_SENSITIVE[name])
    expected = np.add.reduce(x)
    running = 0.0
    for v in x:
        running += v
    assert running != expected  # a plain loop would be caught
    same(K.pairwise_sum(x), expected)


@pytest.mark.parametrize("n", [0, 1, 2, 100, 8191, 8192, 8193, 16385])
def test_column_mean_and_std_are_pandas_nanops(K, n):
    x = values(n, 7 + n)
    s = pd.Series(x)
    with pd.option_context("compute.use_bottleneck", False):
        mean, std = s.mean(), s.std()
    ours = K.mean_std(x)
    same(ours, (mean, std))
    ints = np.random.default_rng(n).integers(-(10 ** 12), 10 ** 12, size=n)
    same(K.mean_std_i64(ints), (pd.Series(ints).mean(), pd.Series(ints).std()))


# Columns whose median is a zero or a huge value: NumPy takes the mean of the middle values
# (a sum from +0.0), and np.ma.median, which a frame's median uses for fewer than 600 rows,
# halves the doubled middle value of an odd count.
MEDIAN_COLUMNS = {
    "negative zeros, even count": [-0.0, -0.0, np.nan, -0.0, -0.0],
    "negative zeros, odd count": [-0.0, np.nan, -0.0, -0.0],
    "one negative zero": [np.nan, -0.0],
    "zeros of both signs": [-0.0, 0.0, -0.0],
    "huge values, odd count": [1.7e308, np.nan, 1.7e308, 1.7e308],
    "huge values, even count": [1.7e308, 1.7e308, np.nan],
    "infinities": [np.inf, -np.inf, np.inf, np.nan],
}
MEDIAN_ROWS = [5, 599, 600, 1000]


def padded(column, n):
    x = np.full(n, np.nan)
    x[:len(column)] = column
    return x


@pytest.mark.parametrize("n", [0, 1, 2, 5, 1000, 1001])
def test_column_median_is_series_median(K, n):
    x = values(n, n)
    same(K.nanmedian(x, False), pd.Series(x).median())


@pytest.mark.parametrize("name", list(MEDIAN_COLUMNS))
@pytest.mark.parametrize("n", MEDIAN_ROWS)
def test_column_median_of_zeros_and_huge_values(K, name, n):
    x = padded(MEDIAN_COLUMNS[name], n)
    with np.errstate(over="ignore", invalid="ignore"):
        same(K.nanmedian(x, False), pd.Series(x).median())
        same(K.nanmedian(x, n < 600), pd.DataFrame({"x": x}).median()["x"])


def fillna_median(x):
    df = pd.DataFrame(x.copy())
    with np.errstate(over="ignore", invalid="ignore"):
        return df.fillna(df.median()).to_numpy()


# Tables (rows x columns) for the median fill: every column filled at once, by several threads.
FILL_TABLES = {
    # every table of five rows with values in {-0.0, 0.0, NaN, 1.0, -1.0}
    "all tables of five values": np.array(list(itertools.product([-0.0, 0.0, np.nan, 1.0, -1.0], repeat=5))).T,
    "zeros and huge values, short": np.stack([padded(c, 5) for c in MEDIAN_COLUMNS.values()], axis=1),
    "zeros and huge values, 600 rows": np.stack([padded(c, 600) for c in MEDIAN_COLUMNS.values()], axis=1),
    "seeded, 2,000 rows": np.stack([values(2000, s, nan=0.2) for s in range(9)], axis=1),
    "no rows": np.zeros((0, 3)),
}


@pytest.mark.parametrize("layout", ["C", "F"])  # columns strided or contiguous
@pytest.mark.parametrize("name", list(FILL_TABLES))
def test_median_fill_is_fillna_of_the_frame_median(K, name, layout):
    x = np.array(FILL_TABLES[name], order=layout)
    expected = fillna_median(x)
    K.fill_with_medians(x)
    same(x, expected)


# --- rolling windows --------------------------------------------------------------------------

# Kernel statistic -> pandas' own aggregation over fixed bounds, with min_periods = window.
PANDAS_ROLL = {
    "sum": lambda v, s, e, w: agg.roll_sum(v, s, e, w),
    "mean": lambda v, s, e, w: agg.roll_mean(v, s, e, w),
    "var": lambda v, s, e, w: agg.roll_var(v, s, e, w, 1),
    "max": lambda v, s, e, w: agg.roll_max(v, s, e, w),
    "min": lambda v, s, e, w: agg.roll_min(v, s, e, w),
    "rank": lambda v, s, e, w: agg.roll_rank(v, s, e, w, False, "average", True),
}
ROLL_CASES = [(n, w) for n in (0, 1, 300) for w in (0, 1, 2, 3, 33, 64, 65, 200, 301)]


@pytest.mark.parametrize("stat", list(PANDAS_ROLL))
@pytest.mark.parametrize("n, w", ROLL_CASES)
def test_rolling_statistics_are_pandas_aggregations(K, stat, n, w):
    v = values(n, 3 * n + w, nan=sparse_nan(w))
    if n == 0 or (stat == "var" and w == 0):
        expected = np.full(n, np.nan)  # pandas refuses an empty column; no value in an empty window
    else:
        expected = PANDAS_ROLL[stat](v, *fixed_bounds(n, w), w)
    same(K.roll(stat, v, w), expected)
    if stat == "var":
        same(K.roll("std", v, w), np.sqrt(np.maximum(expected, 0)))


@pytest.mark.parametrize("stat", ["max", "min"])
@pytest.mark.parametrize("w", [3, 64, 65, 150])
def test_rolling_extreme_of_equal_zeros_is_the_newest(K, stat, w):
    # Windows of zeros only: the sign of the reported zero tells which of the equal extremes
    # pandas keeps.
    rng = np.random.default_rng(w)
    v = np.where(rng.random(400) < 0.5, 0.0, -0.0)
    same(K.roll(stat, v, w), PANDAS_ROLL[stat](v, *fixed_bounds(400, w), w))


def rolling_apply(v, w, f):
    return pd.Series(v).rolling(w).apply(f, raw=True).to_numpy() if len(v) else np.array([])


# (The glue answers argmax/argmin over empty windows itself: pandas' apply raises there.)
PER_WINDOW = [(stat, f, n, w) for stat, f in [("prod", np.prod), ("argmax", np.argmax), ("argmin", np.argmin)]
              for n, w in [(0, 3), (1, 1), (50, 0), (50, 1), (50, 4), (50, 50), (50, 51)] if w or stat == "prod"]


@pytest.mark.parametrize("stat, f, n, w", PER_WINDOW)
def test_per_window_functions_are_pandas_apply(K, stat, f, n, w):
    v = values(n, n + w, nan=0.1)
    v[5:8] = 2.0 if n > 8 else v[5:8]  # tied extremes: the first position counts
    same(K.roll(stat, v, w), rolling_apply(v, w, f))


# How often a long kernel must ask whether to stop, at the least: a generous bound, in
# values read, several times the period the kernels use (a few milliseconds of work).
POLL_AT_MOST_EVERY = 1 << 25


def stopped_at(ours, complete):
    """The first row a polled run left unwritten (the probe's output starts as NaN): the rows
    before it are the complete run's, those from it on all unwritten. len(ours) for none."""
    unwritten = np.flatnonzero(np.isnan(ours) & ~np.isnan(complete))
    at = unwritten[0] if len(unwritten) else len(ours)
    same(ours[:at], complete[:at])
    assert np.isnan(ours[at:]).all()
    return at


# (statistic, rows, window, rows a call): rank's short windows are scanned, w + 1 units a row
# too. A grouped operator calls the kernel once per group with one poll for all its calls:
# each of many short calls (shorter than the work between two questions) counts.
POLLED = [("prod", 250_000, 300, 0), ("weighted_sum", 250_000, 300, 0), ("rank", 3_300_000, 20, 0),
          ("prod", 250_000, 300, 1_000), ("weighted_sum", 250_000, 300, 1_000), ("rank", 3_300_000, 20, 10_000)]


@pytest.mark.parametrize("stat, n, w, piece", POLLED,
                         ids=[f"{p[0]}, {'many short calls' if p[3] else 'one call'}" for p in POLLED])
@pytest.mark.parametrize("stop_at", [0, 1, 2])  # never, at the first question, at the second
def test_per_window_kernels_stop_when_the_poll_says_so(K, stat, n, w, piece, stop_at):
    work = n * (w + 1)  # values read: each row reads its window and itself
    assert work > 2 * POLL_AT_MOST_EVERY
    v = 1 + np.random.default_rng(w).normal(size=n) * 1e-3
    asked, ours, _ = K.roll_polled(stat, v, w, stop_at, piece)
    _, complete, _ = K.roll_polled(stat, v, w, 0, piece)
    assert not np.isnan(complete[w - 1:piece or n]).any()
    at = stopped_at(ours, complete)
    if stop_at == 0:
        assert at == n and asked * POLL_AT_MOST_EVERY >= work - POLL_AT_MOST_EVERY
    else:
        # Stopped at the question that said so, asking no more, within bounded work.
        assert asked == stop_at and at < n
        assert at * (w + 1) <= stop_at * POLL_AT_MOST_EVERY


# rank's long windows: a sort of the values, a search of each and a pass over a tree, only the
# last of which writes rows. (rows, window, rows a call)
LONG_RANK = [(2_000_000, 100_000, 0), (2_000_000, 1_000, 4_000)]


@pytest.mark.parametrize("n, w, piece", LONG_RANK, ids=["one call", "many short calls"])
def test_every_phase_of_long_window_rank_asks_the_poll(K, n, w, piece):
    v = 1 + np.random.default_rng(w).normal(size=n) * 1e-3
    asked, complete, spans = K.roll_polled("rank", v, w, 0, piece)
    assert stopped_at(complete, complete) == n and not np.isnan(complete[w - 1:piece or n]).any()
    # Processor time, which other work on the machine does not stretch: a phase that never
    # asks is one stretch of a tenth of the run or more.
    assert max(spans) <= sum(spans) / 20, (asked, sorted(spans)[-5:])
    for stop_at in (1, 2):
        asked, ours, _ = K.roll_polled("rank", v, w, stop_at, piece)
        assert asked == stop_at and stopped_at(ours, complete) < n


# The kernels whose work grows with the rows alone (cov and corr in several passes) ask the
# poll too: a grouped call shares its poll among them, one call or many short ones.
LINEAR = ["sum", "mean", "std", "max", "min", "argmax", "argmin", "cov", "corr"]


@pytest.mark.parametrize("stat", LINEAR)
def test_linear_kernels_stop_when_the_poll_says_so(K, stat):
    n, w = 2_500_000, 20  # a few values read a row: the first question comes before the end
    v = 1 + np.random.default_rng(5).normal(size=n) * 1e-3
    asked, complete, _ = K.roll_polled(stat, v, w, 0, 0)
    same(complete, K.roll_pair(stat == "corr", v, v[::-1], w) if stat in ("cov", "corr") else K.roll(stat, v, w))
    for piece in (0, 1_000):
        asked, ours, _ = K.roll_polled(stat, v, w, 1, piece)
        assert asked == 1 and np.isnan(ours[-1]), piece


# Rows of many groups spread over the table, as entity rows are.
SPREAD_ROWS, SPREAD_GROUPS = 1_000_000, 50_000


def spread_codes():
    return np.arange(SPREAD_ROWS) % SPREAD_GROUPS


@pytest.mark.parametrize("stop_at", [1, 2])
def test_by_group_writes_no_group_back_once_the_poll_said_stop(K, stop_at):
    codes, w = spread_codes(), 5
    v = 1 + np.random.default_rng(6).normal(size=SPREAD_ROWS) * 1e-3
    complete = K.by_group("sum", codes, SPREAD_GROUPS, v, w)
    asked, ours = K.by_group_polled("sum", codes, SPREAD_GROUPS, v, w, stop_at)
    assert asked == stop_at
    # Row r of group g at [r, g]: the groups before the one it stopped in are whole, every
    # later group untouched, none gathered and written back after the stop.
    ours, complete = ours.reshape(-1, SPREAD_GROUPS), complete.reshape(-1, SPREAD_GROUPS)
    whole = (np.isnan(ours) == np.isnan(complete)).all(axis=0)
    untouched = np.isnan(ours).all(axis=0)
    done = int(np.argmin(whole))
    assert 0 < done < SPREAD_GROUPS and whole[:done].all() and untouched[done:].all()
    same(ours[:, :done], complete[:, :done])


@pytest.mark.parametrize("stat", ["sum", "max"])
def test_grouped_layouts_stop_when_the_poll_says_so(K, stat):
    codes, w = spread_codes(), 5
    v = 1 + np.random.default_rng(7).normal(size=SPREAD_ROWS) * 1e-3
    # The rings streamed in table order: no row from the stop on is written.
    streamed, asked, ours = K.grouped_stat_polled(stat, codes, SPREAD_GROUPS, v, w, 1)
    assert streamed and asked == 1 and np.isnan(ours[-1])
    # The segments: none laid out once told to stop, all of them otherwise.
    rows, offsets = K.segments(codes, SPREAD_GROUPS)
    asked, complete_rows, complete_offsets = K.segments_polled(codes, SPREAD_GROUPS, 0)
    np.testing.assert_array_equal(complete_rows, rows)
    np.testing.assert_array_equal(complete_offsets, offsets)
    for stop_at in sorted({1, asked // 2, asked}):  # counting, laying out, the last question
        asked_now, rows, offsets = K.segments_polled(codes, SPREAD_GROUPS, stop_at)
        assert asked_now == stop_at and len(rows) == 0 and not np.any(offsets), stop_at


def with_weight(value):
    def weights(w):
        out = np.linspace(0.1, 1, w)
        out[w // 3:w // 3 + 1] = value
        return out
    return weights


# Weights as a rebound np.linspace may give them: pandas' sum of a window's products skips a
# NaN product (a NaN weight, an infinite one times a zero value).
WEIGHTS = {"linspace": lambda w: np.linspace(0.1, 1, w), "a NaN": with_weight(np.nan),
           "an infinity": with_weight(-np.inf), "all NaN": lambda w: np.full(w, np.nan)}


@pytest.mark.parametrize("weighing", list(WEIGHTS.values()), ids=list(WEIGHTS))
@pytest.mark.parametrize("n, w", [(30, 5), (30, 0), (8400, 8193), (16600, 16385), (100, 101)])
def test_weighted_window_sum_is_numpy_sum_of_products(K, n, w, weighing):
    # Windows above NumPy's 8,192-value buffer are summed buffer by buffer.
    v = values(n, w, nan=0)
    v[-3] = np.nan
    weights = weighing(w)
    expected = pd.Series(v).rolling(w).apply(lambda x: (x * weights).sum()).to_numpy()
    same(K.roll_weighted_sum(v, w, weights), expected)


@pytest.mark.parametrize("corr", [False, True])
@pytest.mark.parametrize("w", [0, 1, 2, 5, 40, 41])
def test_rolling_cov_and_corr_are_pandas(K, corr, w):
    x, y = values(40, w), values(40, w + 100)
    x[3], y[9] = np.inf, -np.inf
    r = pd.Series(x).rolling(w)
    expected = (r.corr if corr else r.cov)(pd.Series(y)).to_numpy()
    close(K.roll_pair(corr, x, y, w), expected)


# --- windows within groups ---------------------------------------------------------------------

def grouped_reference(stat, codes, v, w):
    """pandas' rolling statistic on each group's rows, put back by position; NaN elsewhere."""
    out = np.full(len(v), np.nan)
    for g in np.unique(codes[codes >= 0]):
        rows = np.flatnonzero(codes == g)
        out[rows] = getattr(pd.Series(v[rows]).rolling(w), stat)().to_numpy()
    return out


def group_codes(n, k, seed, missing=0.1):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, max(k, 1), size=n) if k else np.full(n, -1)
    codes[rng.random(n) < missing] = -1
    return codes.astype(np.int64)


GROUP_CASES = [
    # rows, groups, window
    (0, 0, 3), (5, 0, 3), (200, 1, 1), (200, 3, 0), (200, 3, 4), (600, 3, 64), (600, 3, 65),
    (600, 2, 150), (60, 4, 61), (60, 4, 2 ** 62 + 1), (0, 0, 2 ** 62 + 1), (20, 0, INT64_MAX),
]


@pytest.mark.parametrize("stat", ["sum", "mean", "std", "max", "min"])
@pytest.mark.parametrize("n, k, w", GROUP_CASES)
def test_grouped_windows_are_pandas_per_group(K, stat, n, k, w):
    codes, v = group_codes(n, k, n + k), values(n, n + w % 1000, nan=sparse_nan(w))
    expected = grouped_reference(stat, codes, v, w) if w <= n else np.full(n, np.nan)
    streamed, ours = K.grouped_stat(stat, codes, k, v, w)
    if streamed:
        same(ours, expected)
    if w <= n:  # the segment path: only reasonable windows reach it
        same(K.by_group(stat, codes, k, v, w), expected)


@pytest.mark.parametrize("stat", ["max", "min"])
@pytest.mark.parametrize("w", [3, 64, 65, 100])
def test_grouped_extreme_of_equal_zeros_is_the_newest(K, stat, w):
    # A group whose windows hold zeros only: pandas reports the newest of the equal extremes,
    # which shows in the sign.
    rng = np.random.default_rng(w)
    n = 500
    codes = (rng.random(n) < 0.5).astype(np.int64)
    v = np.where(rng.random(n) < 0.5, 0.0, -0.0)
    v[codes == 1] = rng.normal(size=(codes == 1).sum())
    expected = grouped_reference(stat, codes, v, w)
    streamed, ours = K.grouped_stat(stat, codes, 2, v, w)
    assert streamed
    same(ours, expected)
    same(K.by_group(stat, codes, 2, v, w), expected)


@pytest.mark.parametrize("corr", [False, True])
def test_grouped_cov_and_corr_are_pandas_per_group(K, corr):
    codes, x, y = group_codes(300, 3, 1), values(300, 1), values(300, 2)
    expected = np.full(300, np.nan)
    for g in range(3):
        rows = np.flatnonzero(codes == g)
        r = pd.Series(x[rows]).rolling(6)
        expected[rows] = (r.corr if corr else r.cov)(pd.Series(y[rows])).to_numpy()
    close(K.by_group_pair(corr, codes, 3, x, y, 6), expected)


# --- lags ---------------------------------------------------------------------------------------

PERIODS = [0, 1, -1, 3, -3, 29, 30, 31, -31, INT64_MAX, INT64_MIN, INT64_MIN + 1]


def shifted_rows(n, p):
    """The row each position takes under Series.shift(p) (a shift beyond n is a shift by n)."""
    p = max(-n, min(n, p))
    src = pd.Series(np.arange(n, dtype=float)).shift(p).to_numpy()
    return np.where(np.isnan(src), -1, src).astype(np.int64)


@pytest.mark.parametrize("p", PERIODS)
def test_shift_indexer_is_series_shift(K, p):
    np.testing.assert_array_equal(K.shift_indexer(30, p), shifted_rows(30, p))
    assert len(K.shift_indexer(0, p)) == 0


@pytest.mark.parametrize("p", PERIODS)
@pytest.mark.parametrize("k", [0, 1, 4])
def test_grouped_shift_is_groupby_shift(K, p, k):
    n = 30
    codes = group_codes(n, k, k)
    keys = pd.Series(np.where(codes >= 0, codes, np.nan))
    lagged = pd.Series(np.arange(n, dtype=float)).groupby(keys).shift(max(-n, min(n, p))).to_numpy()
    expected = np.where(np.isnan(lagged) | (codes < 0), -1, lagged).astype(np.int64)
    np.testing.assert_array_equal(K.shift_indexer_segments(codes, k, p), expected)
    streamed, src = K.grouped_shift_indexer(codes, k, p)
    assert streamed
    np.testing.assert_array_equal(src, expected)


def test_take_lag_and_difference(K):
    v = values(30, 5)
    src = shifted_rows(30, 2)
    s = pd.Series(v)
    same(K.take_lag(v, src, False), s.shift(2))
    same(K.take_lag(v, src, True), s.diff(2))


# --- factorisation ------------------------------------------------------------------------------

INT_KEYS = {
    "dense": np.array([5, 3, 5, 7, 3, 3, 9]),
    "extremes": np.array([INT64_MAX, INT64_MIN, 0, INT64_MIN, -1, INT64_MAX]),
    "wide": np.random.default_rng(0).integers(-(2 ** 62), 2 ** 62, size=5000) // 1000 * 1000,
    "empty": np.array([], dtype=np.int64),
}


@pytest.mark.parametrize("name", list(INT_KEYS))
def test_factorize_i64_is_pd_factorize(K, name):
    keys = INT_KEYS[name]
    keys = np.concatenate([keys, keys[::3]])
    codes, k = K.factorize_i64(keys)
    expected, uniques = pd.factorize(keys)
    np.testing.assert_array_equal(codes, expected)
    assert k == len(uniques)


FLOAT_KEYS = {
    "signed zeros": np.array([0.0, -0.0, 1.5, -0.0, np.nan, 0.0]),
    "negative zero first": np.array([-0.0, 2.0, 0.0, np.nan, -0.0]),
    "seeded": values(3000, 11, nan=0.1),
    "infinities": np.array([np.inf, -np.inf, np.inf, np.nan, 1e308]),
}


@pytest.mark.parametrize("name", list(FLOAT_KEYS))
def test_factorize_f64_is_pd_factorize(K, name):
    # pandas hashes -0.0 and 0.0 as one key; NaN is missing.
    keys = FLOAT_KEYS[name]
    codes, k = K.factorize_f64(keys)
    expected, uniques = pd.factorize(keys)
    np.testing.assert_array_equal(codes, expected)
    assert k == len(uniques)


def test_float_group_keys_of_either_zero_sign_are_one_group(K):
    keys = np.array([0.0, -0.0, 2.0, -0.0, 0.0, 2.0, np.nan])
    x = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    codes, k = K.factorize_f64(keys)
    expected = pd.Series(x).groupby(keys, sort=False).mean().to_numpy()
    same(K.group_mean_f64(codes, k, x), expected)


@pytest.mark.parametrize("n, ka, kb", [(50, 3, 4), (4000, 2000, 3000), (10, 1, 0)])
def test_factorize_pairs_numbers_combinations_in_order_of_appearance(K, n, ka, kb):
    rng = np.random.default_rng(n)
    a = rng.integers(-1, ka, size=n)
    b = rng.integers(-1, kb, size=n) if kb else np.full(n, -1)
    codes, k, first = K.factorize_pairs(a, b, kb)
    seen = {}
    expected = [-1 if x < 0 or y < 0 else seen.setdefault((x, y), len(seen)) for x, y in zip(a, b)]
    np.testing.assert_array_equal(codes, expected)
    assert k == len(seen)
    assert list(first) == [int(np.flatnonzero(codes == c)[0]) for c in range(k)]


@pytest.mark.parametrize("n, expected", [(5, 1), (3000, 3000)])
def test_code_table_grows_and_keeps_first_appearance_order(K, n, expected):
    keys = np.random.default_rng(n).integers(0, 2 ** 63, size=n).astype(np.uint64)
    keys = np.concatenate([keys, keys[::-1]])
    codes, k = K.code_table(keys, expected)
    np.testing.assert_array_equal(codes, pd.factorize(keys)[0])
    assert k == n


@pytest.mark.parametrize("k", [0, 1, 5])
def test_segments_hold_each_codes_rows_in_table_order(K, k):
    codes = group_codes(40, k, k)
    rows, offsets = K.segments(codes, k)
    kept = np.flatnonzero(codes >= 0)
    np.testing.assert_array_equal(rows, kept[np.argsort(codes[kept], kind="stable")])
    np.testing.assert_array_equal(offsets, np.concatenate([[0], np.cumsum(np.bincount(codes[kept], minlength=k))]))


# --- group statistics ---------------------------------------------------------------------------

GROUP_STATS = ["count", "min", "max", "mean", "var", "median"]


@pytest.mark.parametrize("stat", GROUP_STATS)
@pytest.mark.parametrize("n, k", [(0, 0), (1, 1), (200, 7), (5000, 40)])
def test_group_statistics_are_pandas_groupby(K, stat, n, k):
    codes, x = group_codes(n, k, n), values(n, k)
    keys = pd.Series(np.where(codes >= 0, codes, np.nan))
    grouped = pd.Series(x).groupby(keys)
    if stat == "count":
        expected = keys.value_counts().reindex(range(k), fill_value=0).to_numpy()
        np.testing.assert_array_equal(K.group_count(codes, k), expected)
        return
    expected = getattr(grouped, stat)().reindex(pd.Index(range(k), dtype=float)).to_numpy()
    same(getattr(K, f"group_{stat}_f64")(codes, k, x), expected)


def test_group_nunique_is_groupby_nunique(K):
    g, ids = group_codes(500, 9, 1), group_codes(500, 30, 2)
    keys = pd.Series(np.where(g >= 0, g, np.nan))
    expected = pd.Series(np.where(ids >= 0, ids, np.nan)).groupby(keys).nunique()
    np.testing.assert_array_equal(K.group_nunique(g, 9, ids, 30), expected.reindex(range(9), fill_value=0))


def test_rows_sharing_a_value(K):
    x = np.array([3, 1, 3, 3, -2])
    np.testing.assert_array_equal(K.rows_sharing_i64(x), pd.Series(x).map(pd.Series(x).value_counts()).to_numpy())
    # A range too wide to count by value: nothing written, the caller counts through codes.
    assert K.rows_sharing_i64(np.array([INT64_MIN, INT64_MAX, INT64_MIN])) is None


# --- element-wise maths --------------------------------------------------------------------------

# The negative whole numbers and infinities are where a C library's modf may lose the sign
# NumPy gives; the others bound the exact subtraction below 2**52 and the whole doubles above.
MODF_VALUES = [-3.0, -0.0, -1e300, -np.inf, 3.0, 0.0, 1e300, np.inf, -3.75, 3.75, -0.5, 5e-324, -5e-324,
               2.0 ** 52 - 0.5, -(2.0 ** 52 - 0.5), 2.0 ** 52, -(2.0 ** 52), 2.0 ** 63, -(2.0 ** 63),
               np.nan, -np.nan]


@pytest.mark.parametrize("x", MODF_VALUES)
def test_fractional_part_is_np_modf(K, x):
    x = np.array([x])
    same(K.fractional_part(x), np.modf(x)[0])


# --- texts of values ----------------------------------------------------------------------------

FLOATS = [0.0, -0.0, 1.0, 0.1, 1e-05, 0.0001, 1e16, 1e15 + 0.5, 123456789012345.6, 1e22, -2.5e-310,
          5e-324, 1.7976931348623157e308, np.inf, -np.inf, np.nan, 1 / 3]


@pytest.mark.parametrize("v", FLOATS)
def test_float_text_is_str(K, v):
    assert K.float_text(v) == str(v)


@pytest.mark.parametrize("v", [0, -1, INT64_MAX, INT64_MIN])
def test_int_text_is_str(K, v):
    assert K.int_text(v) == str(v)


# --- stopping on Ctrl-C --------------------------------------------------------------------

INTERRUPTED = """
import signal, sys, time, types
import numpy as np, pandas as pd
import lexiform
# An interpreter started with SIGINT ignored (a background job of a shell) keeps ignoring it:
# Ctrl-C is then to raise KeyboardInterrupt here all the same.
signal.signal(signal.SIGINT, signal.default_int_handler)
op, window, n, groups = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lexiform.TaskConfig = lambda: types.SimpleNamespace(cfg={"Feature": {"GroupIndex": "g"} if groups else {}})
df = pd.DataFrame({"x": 1 + np.random.default_rng(0).normal(size=n) * 1e-3, "g": np.arange(n) % max(groups, 1)})
columns = ["x", "x"] if op in ("tcorrelation", "tcorvariance") else ["x"]
# The same call with a window of one row: all its work but the long kernel's, which on a
# large table is not short itself. Ctrl-C is to come once the kernel has begun, or early in
# the call, a share of that time into it.
began = time.monotonic()
getattr(lexiform, op)(df, *columns, "1")
before = df.copy()
print("ready", time.monotonic() - began, flush=True)
try:
    getattr(lexiform, op)(df, *columns, window)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
pd.testing.assert_frame_equal(df, before)
print("unchanged")
"""


# Work of several seconds (rows x window; ts_rank's long windows rows x log rows) with the
# interpreter lock released: (operator, window, rows, groups: none, a few long ones, or many
# groups each shorter than the work between two questions, whose kernel calls add up).
LONG_WINDOWS = [("product", "10000", 2_000_000, 0), ("decay_linear", "10000", 2_000_000, 0),
                ("ts_rank", "100000", 5_000_000, 0),
                ("product", "10000", 2_000_000, 3), ("decay_linear", "10000", 2_000_000, 3),
                ("ts_rank", "100000", 5_000_000, 3),
                ("product", "999", 8_000_000, 2_000), ("decay_linear", "999", 8_000_000, 2_000),
                ("ts_rank", "999", 8_000_000, 2_000)]


# Ctrl-C early in a grouped call, a quarter into it, before the kernel starts: while the
# groups are factorised and laid out and the columns paired. 1,000,000 groups of 16 rows
# spread over the table; tsum's kernel (the groups' rings) and tcorrelation's (a pass of
# several over each group) read every row a few times.
EARLY = [("tcorrelation", "20", 16_000_000, 1_000_000), ("tsum", "20", 16_000_000, 1_000_000)]
CTRL_C = [case + (False,) for case in LONG_WINDOWS] + [case + (True,) for case in EARLY]


def groups_id(groups):
    return {0: "whole table", 3: "grouped"}.get(groups, "many short groups")


@pytest.mark.parametrize("op, window, n, groups, early", CTRL_C,
                         ids=[f"{c[0]}, {groups_id(c[3])}{', early' if c[4] else ''}" for c in CTRL_C])
def test_long_window_kernels_stop_on_ctrl_c_and_leave_the_table(op, window, n, groups, early):
    env = dict(os.environ, PYTHONPATH=REPO + os.pathsep + PKG)
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, op, window, str(n), str(groups)], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, setup = proc.stdout.readline().split()
        assert ready == "ready"
        time.sleep(float(setup) / 4 if early else float(setup) + 0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    words = out.split()
    assert words[::2] == ["interrupted", "unchanged"], err
    assert float(words[1]) - sent < 1  # the clock all processes share


# --- element-wise kernels ------------------------------------------------------------------------

def floats_with_specials(n, seed):
    """Seeded floats with NaN, both infinities, zeros of both signs, ties and huge values."""
    x = values(n, seed, nan=0.1)
    rng = np.random.default_rng(seed + 1)
    special = np.array([np.inf, -np.inf, 1e308, -1e308, 5e-324, 0.5, -2.5])
    pick = rng.random(n) < 0.15
    x[pick] = rng.choice(special, size=pick.sum())
    return x


def int_operands(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(-1000, 1000, size=n)
    x[::7] = rng.choice([INT64_MIN, INT64_MAX, 0, -1, 2 ** 32 + 1], size=len(x[::7]))
    return x


N_ELEMENTS = 2000
A, B = floats_with_specials(N_ELEMENTS, 1), floats_with_specials(N_ELEMENTS, 2)
B[:50] = A[:50]  # ties
A[50:54], B[50:54] = [0.0, -0.0, 0.0, -0.0], [-0.0, 0.0, 0.0, -0.0]  # ties a zero's sign tells apart
IA, IB = int_operands(N_ELEMENTS, 3), int_operands(N_ELEMENTS, 4)

# kernel -> (probe function, its leading arguments, NumPy reference, also for int64 operands),
# on the operand pairs above; the int64 form is the probe function's "_i64" twin.
BINARY = {
    "add": ("arith", ("add",), np.add, True),
    "subtract": ("arith", ("subtract",), np.subtract, True),
    "multiply": ("arith", ("multiply",), np.multiply, True),
    "divide": ("arith", ("divide",), np.true_divide, False),
    "minimum": ("min_max", (False,), lambda a, b: np.min([a, b], axis=0), True),
    "maximum": ("min_max", (True,), lambda a, b: np.max([a, b], axis=0), True),
    "greater": ("compare", (">",), np.greater, True),
    "less": ("compare", ("<",), np.less, True),
    "equal": ("compare", ("==",), np.equal, True),
    "either greater": ("either_greater", (0.25,), lambda a, b: (a > 0.25) | (b > 0.25), False),
}
BINARY_CASES = [(name, ints) for name, case in BINARY.items() for ints in (False, True) if case[3] or not ints]


def same_typed(ours, theirs):
    assert ours.dtype == theirs.dtype
    if ours.dtype.kind == "f":
        same(ours, theirs)
    else:
        np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("name, ints", BINARY_CASES)
def test_binary_kernels_are_numpy(K, name, ints):
    function, leading, numpy, _ = BINARY[name]
    a, b = (IA, IB) if ints else (A, B)
    with np.errstate(all="ignore"):
        same_typed(getattr(K, function + ("_i64" if ints else ""))(*leading, a, b), numpy(a, b))


LO = np.nanmin(np.where(np.isinf(A), np.nan, A))
UNARY = {
    "square": (lambda K: K.square(A), lambda: A ** 2),
    "square of integers": (lambda K: K.square_i64(IA), lambda: IA ** 2),
    "fractional part": (lambda K: K.fractional_part(A), lambda: np.modf(A)[0]),
    "root above the minimum": (lambda K: K.sqrt_from_min(A, LO), lambda: np.sqrt(pd.Series(A) - LO).to_numpy()),
    "logarithm's argument": (lambda K: K.log_argument(A, LO), lambda: (1e-6 + pd.Series(A) - LO).to_numpy()),
    "integers as floats": (lambda K: K.to_double(IA), lambda: IA.astype(np.float64)),
    "negation": (lambda K: K.negate(A), lambda: -A),
    "logistic": (lambda K: K.logistic_from_exp(np.exp(-A)), lambda: 1 / (1 + np.exp(-A))),
    "quotient gaps": (lambda K: K.clamp_quotient(A),
                      lambda: pd.Series(A).replace(np.inf, 1e12).replace(-np.inf, -1e12).replace(np.nan, 0).to_numpy()),
    "infinities as missing": (lambda K: K.inf_to_nan(A), lambda: np.where(np.isinf(A), np.nan, A)),
}


@pytest.mark.parametrize("name", list(UNARY))
def test_unary_kernels_are_numpy(K, name):
    ours, numpy = UNARY[name]
    with np.errstate(all="ignore"):
        same_typed(ours(K), numpy())


@pytest.mark.parametrize("x", [
    values(1000, 5), values(9000, 6, nan=0), values(1, 7, nan=0), np.array([]), np.array([2.0, 2.0, 2.0]),
    np.array([1e308, -1e308, 1e308]), np.array([np.nan, 3.0, np.nan, -0.0]),
], ids=["seeded", "over one buffer", "one value", "empty", "constant", "huge", "two present"])
def test_standardise_is_series_arithmetic(K, x):
    s = pd.Series(x)
    with np.errstate(all="ignore"):
        same(K.standardize(x), ((s - s.mean()) / s.std()).to_numpy())


@pytest.mark.parametrize("x", [int_operands(1000, 8) // 1000, np.array([5]), np.array([], dtype=np.int64),
                               np.array([2 ** 53 + 1, -3, 7])], ids=["seeded", "one value", "empty", "beyond 2**53"])
def test_standardise_of_integers_is_series_arithmetic(K, x):
    s = pd.Series(x)
    with np.errstate(all="ignore"):
        same(K.standardize_i64(x), ((s - s.mean()) / s.std()).to_numpy())
