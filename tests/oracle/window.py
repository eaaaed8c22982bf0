"""pandas 1.5.3 references for the window operators, crossrank and the date parts.

Each function returns the values the operator must write, as an array in table order.
Grouped references run pandas' own grouped expression on the rows that have a group,
relabelled by their positions, and put the values back by those positions; every other row
gets a missing value. These are the values pandas computes whenever it succeeds, without
its failures: repeated row labels, a group column with missing values under a per-window
function, or one with no value at all.
"""

import numpy as np
import pandas as pd

# The statistic each one-column window operator applies to a pandas rolling object.
STATISTIC = {
    "tsum": lambda r, _: r.sum(),
    "ts_mean": lambda r, _: r.mean(),
    "ts_min": lambda r, _: r.min(),
    "ts_max": lambda r, _: r.max(),
    "ts_rank": lambda r, _: r.rank(),
    "stddev": lambda r, _: r.std(),
    "product": lambda r, _: r.apply(lambda x: x.prod()),
    "ts_argmax": lambda r, _: r.apply(lambda x: x.argmax()),
    "ts_argmin": lambda r, _: r.apply(lambda x: x.argmin()),
    "decay_linear": lambda r, weights: r.apply(lambda x: (x * weights).sum()),
}
ROLLING_OPS = list(STATISTIC)
LAG_OPS = ["delay", "delta", "ts_o"]
PAIR_OPS = {"tcorrelation": "corr", "tcorvariance": "cov"}


def _by_position(df, group, compute):
    t = df.reset_index(drop=True)
    t = t[t[group].notna()]
    out = np.full(len(df), np.nan)
    if len(t):
        res = compute(t)
        out[res.index.to_numpy()] = res.to_numpy(dtype=float)
    return out


def rolling(df, op, col, d, group=None):
    # decay_linear's weights are made first, before anything is read from the table;
    # otherwise int(d) comes after the group and column lookups, as in the expressions
    extra = np.linspace(0.1, 1, int(d)) if op == "decay_linear" else None
    if group is None:
        return STATISTIC[op](df[col].rolling(int(d)), extra).to_numpy()
    selected = df.groupby(group)[col]
    n = int(d)
    selected.rolling(n)  # pandas' own checks of the window
    return _by_position(
        df, group,
        lambda t: STATISTIC[op](t.groupby(group)[col].rolling(n), extra).reset_index(level=0, drop=True),
    )


def lag(df, op, col, d, group=None):
    if group is None:
        s = df[col]
        n = int(d)
        return (s - s.shift(n) if op == "delta" else s.shift(n)).to_numpy()
    df.groupby(group)[col]  # pandas' own lookups come before int(d)
    # ts_o converts the text inside its per-group function, once a group is there
    n = None if op == "ts_o" else int(d)

    def compute(t):
        g = t.groupby(group)[col]
        if op == "delay":
            return g.shift(n)
        if op == "delta":
            return g.diff(n)
        return g.apply(lambda x: x.shift(int(d)))

    return _by_position(df, group, compute)


def pair(df, op, col1, col2, d, group=None):
    """Whole table: the pandas expression. Grouped: that expression within each group,
    scattered back by position (pandas' grouped form misaligns its partner series)."""
    stat = PAIR_OPS[op]
    if group is None:
        return getattr(df[col1].rolling(int(d)), stat)(df[col2]).to_numpy()
    selected = df.groupby(group)[col1]
    n = int(d)
    selected.rolling(n)  # pandas' own checks of the window
    df[col2]  # the partner column is looked up last
    t = df.reset_index(drop=True)
    out = np.full(len(t), np.nan)
    for _, idx in t.groupby(group).indices.items():
        sub = t.iloc[idx]
        out[idx] = getattr(sub[col1].rolling(n), stat)(sub[col2]).to_numpy()
    return out


def crossrank(df, col1, col2):
    return df.groupby(col1)[col2].transform("rank").to_numpy()


DATE_PARTS = {"day_of_year": "dayofyear", "day_of_week": "dayofweek", "month": "month", "year": "year"}


def date_part(df, op, col):
    return getattr(pd.to_datetime(df[col]).dt, DATE_PARTS[op]).to_numpy()
