"""Window operators against their pandas 1.5.3 expressions, measured in the same run.

1,000,000 rows in 1,000 groups (rows of a group spread over the table, as entity rows are),
window 20, grouped through a real configuration. The per-window functions (product,
ts_argmax, ts_argmin, decay_linear) make pandas call Python once per window, about a minute
for the full table: their pandas time is measured on 20,000 rows (20 groups of the same size)
and scaled by the row count, and the table says so. Last, the whole-table tsum over
10,000,000 rows against one NumPy pass over the same column (np.copy).

    python benchmarks/window.py
"""

import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.append(os.path.join(ROOT, "orbilux"))
warnings.simplefilter("ignore")

from module.common.quennet import TaskConfig  # noqa: E402

N, GROUPS, W = 1_000_000, 1_000, 20
SMALL = 20_000


def best(f, repeat=3):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def table(n, groups, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, n)
    x[rng.random(n) < 0.01] = np.nan
    return pd.DataFrame({"g": rng.integers(0, groups, n), "x": x, "y": rng.normal(0, 1, n)})


def pandas_rolling(stat):
    def run(df):
        r = df.groupby("g")["x"].rolling(W)
        df["out"] = stat(r).reset_index(level=0, drop=True)

    return run


def pandas_pair(stat):
    # the reference: the whole-table expression within each group, put back by position
    def run(df):
        out = np.full(len(df), np.nan)
        for _, idx in df.groupby("g").indices.items():
            sub = df.iloc[idx]
            out[idx] = getattr(sub["x"].rolling(W), stat)(sub["y"]).to_numpy()
        df["out"] = out

    return run


WEIGHTS = np.linspace(0.1, 1, W)
CASES = [
    # operator, pandas reference, pandas measured on the small table
    ("tsum", pandas_rolling(lambda r: r.sum()), False),
    ("ts_mean", pandas_rolling(lambda r: r.mean()), False),
    ("ts_min", pandas_rolling(lambda r: r.min()), False),
    ("ts_max", pandas_rolling(lambda r: r.max()), False),
    ("stddev", pandas_rolling(lambda r: r.std()), False),
    ("ts_rank", pandas_rolling(lambda r: r.rank()), False),
    ("tcorrelation", pandas_pair("corr"), False),
    ("tcorvariance", pandas_pair("cov"), False),
    ("product", pandas_rolling(lambda r: r.apply(lambda x: x.prod())), True),
    ("ts_argmax", pandas_rolling(lambda r: r.apply(lambda x: x.argmax())), True),
    ("ts_argmin", pandas_rolling(lambda r: r.apply(lambda x: x.argmin())), True),
    ("decay_linear", pandas_rolling(lambda r: r.apply(lambda x: (x * WEIGHTS).sum())), True),
    ("delay", lambda df: df.__setitem__("out", df.groupby("g")["x"].shift(W)), False),
    ("delta", lambda df: df.__setitem__("out", df.groupby("g")["x"].diff(W)), False),
    ("ts_o", lambda df: df.__setitem__("out", df.groupby("g")["x"].apply(lambda s: s.shift(W))), False),
]


def main():
    import lexiform

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "config.yaml")
        with open(path, "w") as fh:
            fh.write("Feature:\n  GroupIndex: g\n")
        TaskConfig(path)
        big, small = table(N, GROUPS), table(SMALL, SMALL * GROUPS // N, seed=1)
        print(f"{N:,} rows, {GROUPS:,} groups, window {W}; grouped")
        print(f"{'operator':<14}{'ours ms':>10}{'pandas ms':>12}{'speed-up':>11}")
        times = {}
        for op, ref, scaled in CASES:
            f = getattr(lexiform, op)
            args = ("x", "y", str(W)) if op.startswith("tcor") else ("x", str(W))
            ours = best(lambda: f(big, *args))
            if scaled:
                theirs = best(lambda: ref(small), repeat=1) * N / SMALL
            else:
                theirs = best(lambda: ref(big), repeat=1 if op == "ts_o" or op.startswith("tcor") else 2)
            times[op] = ours
            note = f"   (pandas on {SMALL:,} rows, scaled)" if scaled else ""
            print(f"{op:<14}{ours * 1e3:>10.1f}{theirs * 1e3:>12.1f}{theirs / ours:>10.0f}x{note}")
        print(f"ts_o / delay: {times['ts_o'] / times['delay']:.2f}")

    # whole-table sum over 10,000,000 rows against one NumPy pass over the column
    cfg = TaskConfig().cfg
    cfg["Feature"].pop("GroupIndex")
    n = 10_000_000
    df = pd.DataFrame({"x": np.random.default_rng(2).normal(0, 1, n)})
    ours = best(lambda: lexiform.tsum(df, "x", str(W)))
    col = df["x"].to_numpy()
    copy = best(lambda: np.copy(col))
    theirs = best(lambda: df["x"].rolling(W).sum(), repeat=2)
    print(f"\nwhole table, {n:,} rows: tsum {ours * 1e3:.1f} ms, np.copy {copy * 1e3:.1f} ms "
          f"(ratio {ours / copy:.1f}), pandas rolling sum {theirs * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
