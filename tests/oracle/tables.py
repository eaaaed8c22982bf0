"""Seeded random tables for differential tests against the pandas references.

They hold what breaks naive implementations: NaN and +-inf, ties, unsorted and repeated
row labels, int/float/bool/object columns, many groups and a missing group value.
"""

import os

import numpy as np
import pandas as pd

# ORBX_TABLE_SEEDS="0" runs the tables on fewer seeds (the sanitizer run does).
SEEDS = [int(s) for s in os.environ.get("ORBX_TABLE_SEEDS", "0 1 2").split()]
SIZES = [0, 1, 7, 200]


def numeric(rng, n, *, nan=0.1, inf=0.05, ties=True):
    """Floats with NaN, +-inf and (optionally) many repeated values."""
    if ties:
        x = rng.integers(-5, 6, n).astype(float) * rng.choice([1.0, 0.5], n)
    else:
        x = rng.normal(0, 10, n)
    mask = rng.random(n)
    x[mask < nan] = np.nan
    x[(mask >= nan) & (mask < nan + inf / 2)] = np.inf
    x[(mask >= nan + inf / 2) & (mask < nan + inf)] = -np.inf
    return x


def labels(rng, n, kind):
    """Row labels: 'range' (0..n-1), 'shuffled' (unsorted, unique), 'repeated' (duplicates)."""
    if kind == "range":
        return pd.RangeIndex(n)
    if kind == "shuffled":
        return pd.Index(rng.permutation(n) * 3 + 10)
    if kind == "repeated":
        return pd.Index(rng.integers(0, max(n // 3, 1), n))
    raise ValueError(kind)


def table(seed, n, *, index="range", groups=5):
    """A mixed table: float columns x, y (NaN/inf/ties), z (no ties), int column i,
    bool column b, text column s (with None), group columns g (int, `groups` values)
    and gs (text with a missing value)."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "x": numeric(rng, n),
            "y": numeric(rng, n),
            "z": numeric(rng, n, nan=0.0, inf=0.0, ties=False),
            "i": rng.integers(-3, 4, n),
            "b": rng.random(n) < 0.5,
            "s": pd.Series(rng.choice(["a", "b", "c", None], n), dtype=object),
            "g": rng.integers(0, max(groups, 1), n),
            "gs": pd.Series(rng.choice(["u", "v", "w", None], n, p=[0.4, 0.3, 0.2, 0.1]), dtype=object),
        }
    )
    df.index = labels(rng, n, index)
    return df


def cases(indexes=("range", "shuffled", "repeated"), sizes=SIZES, seeds=SEEDS):
    """(id, seed, n, index) tuples for pytest.mark.parametrize."""
    return [(f"s{s}-n{n}-{ix}", s, n, ix) for s in seeds for n in sizes for ix in indexes]


KINDS = ["float64", "int64", "float32", "int32", "uint8", "bool", "Int64", "Float64", "boolean",
         "category", "datetime", "object"]


def column_kinds(seed, n, *, groups=3):
    """One column of every kind a fast path sees, named by its kind, over the same values
    (missing where the kind can hold them), plus an int64 group column "g" and a float
    column "v" to pair with."""
    rng = np.random.default_rng(seed)
    ints = rng.integers(-3, 4, n)
    miss = rng.random(n) < 0.25
    halves = np.where(miss, np.nan, ints * 0.5)
    texts = np.array(["a", "b", "c", "d", "e", "f", "g"], dtype=object)[ints + 3]
    cols = {
        "float64": halves,
        "int64": ints,
        "float32": halves.astype(np.float32),
        "int32": ints.astype(np.int32),
        "uint8": (ints + 3).astype(np.uint8),
        "bool": ints > 0,
        "Int64": pd.array(np.where(miss, None, ints), dtype="Int64"),
        "Float64": pd.array(np.where(miss, None, ints * 0.5), dtype="Float64"),
        "boolean": pd.array(np.where(miss, None, ints > 0), dtype="boolean"),
        "category": pd.Categorical(np.where(miss, None, texts)),
        "datetime": pd.to_datetime(np.where(miss, None, "2021-03-01")) + pd.to_timedelta(ints, "D"),
        "object": pd.Series(np.where(miss, None, texts), dtype=object).to_numpy(),
        "g": rng.integers(0, max(groups, 1), n),
        "v": numeric(rng, n, inf=0.0),
    }
    return pd.DataFrame(cols)


def repeated(df, label):
    """The table with a second column named `label` (so df[label] gives a table)."""
    return pd.concat([df, df[[label]]], axis=1)
