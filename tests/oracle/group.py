"""pandas 1.5.3 expressions of the group-statistic encoders.

Each function is the plain pandas form of its encoder, with the mended faults done the same
way the encoders do them:

* missing keys: a frequency counter keeps NaN objects apart and merges match missing keys
  with each other, so rows multiply. Here every missing value of a key column (whatever
  pd.isna calls missing: None, NaN, a Decimal NaN, pd.NA, NaT) is one key
  (stored tables holding several are collapsed, their counts summed), the key column of a
  combined table is never zero-filled, and a row without a group value gets no mean.
* rows kept: where the statistics hold keys the left merge matches more than once (a
  merge reading 2**53 + 1 and 2.0**53 as one number), a row takes its first match, so the
  table keeps one row per input row.
* histstat: every statistic is written under the one feature name in list order (the last
  one stays), and the values go back on the rows by position, not by row label.
"""

import collections
import warnings

import numpy as np
import pandas as pd


def _name(token, *operands):
    return token + "###" + "|||".join(operands) + "$$$"


def _standardise(t, name):
    t[name] = (t[name] - t[name].mean()) / t[name].std()


def _median_fill(t):
    # The platform's own expression, numeric_only=None and all: pandas 1.5.3 announces
    # that later versions will treat such tables differently, which the pin rules out.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"The default value of numeric_only", FutureWarning)
        warnings.filterwarnings("ignore", r"DataFrame\.mean and DataFrame\.median with numeric_only=None",
                                FutureWarning)
        return t.fillna(t.median())


def _left_join(df, t, on):
    """df.merge(t, on=on, how="left"), each row of df kept once (its first match)."""
    out = df.merge(t, on=on, how="left")
    if len(out) == len(df):
        return out
    tag = "__row__"
    out = df.assign(**{tag: np.arange(len(df))}).merge(t, on=on, how="left")
    return out.drop_duplicates(subset=[tag]).drop(columns=[tag]).reset_index(drop=True)


def _missing(v):
    return pd.api.types.is_scalar(v) and pd.isna(v)


def frequency_table(column, key, count):
    """Counter over the column's values, every missing value counted as one key (the first)."""
    counter = collections.Counter()
    missing = []
    for v in column:
        if _missing(v):
            if not missing:
                missing.append(v)
            v = missing[0]
        counter[v] += 1
    return pd.DataFrame({key: counter.keys(), count: counter.values()})


def _one_missing_key(table, key, count):
    miss = table[key].isna()
    if miss.sum() <= 1:
        return table
    pos = np.flatnonzero(miss.to_numpy())
    out = table.copy()
    out.iloc[pos[0], out.columns.get_loc(count)] = out[count].iloc[pos].sum()
    return out.drop(index=out.index[pos[1:]])


def _add_counts(stored, current, on, name):
    t = pd.merge(stored, current, left_on=on, right_on=on, how="outer")
    t[name] = t[name].fillna(0) + t[name + "_2"].fillna(0)
    t.drop(columns=[name + "_2"], inplace=True)
    return t


def count(df, col, store):
    name = _name("count", str(col))
    if store.get(name, None) is None:
        t = frequency_table(df[col], col, name)
        store[name] = t
    else:
        current = frequency_table(df[col], col, name + "_2")
        t = _add_counts(_one_missing_key(store[name], col, name), current, col, name)
    out = _left_join(df, t, col)
    _standardise(out, name)
    return _median_fill(out)


def crosscount(df, col_list, store):
    name = _name("crosscount", *col_list)
    if store.get(name, None) is None:
        t = df.groupby(col_list)[col_list[1]].count().rename(name)
        store[name] = t
    else:
        current = df.groupby(col_list)[col_list[1]].count().rename(name + "_2")
        t = _add_counts(store[name], current, col_list, name)
    out = _left_join(df, t, col_list)
    _standardise(out, name)
    return _median_fill(out)


def _combine(stat, stored, current, table, group_col, name, store):
    name2 = name + "_2"
    if stat in ("min", "max"):
        t = pd.merge(stored, current, left_on=group_col, right_on=group_col, how="outer")
        t[name] = getattr(t[[name, name2]], stat)(axis=1)
        t.drop(columns=[name2], inplace=True)
        return t
    if stat == "median":
        t = pd.merge(stored, current, left_on=group_col, right_on=group_col, how="outer")
        t[name] = (t[name] + t[name2]) / 2
        t.drop(columns=[name2], inplace=True)
        return t
    if stat == "var":
        return stored
    if stat != "mean":
        return current
    cnt, cnt2 = group_col + "_count", group_col + "_count_2"
    lengths = _one_missing_key(stored["length"], group_col, cnt)
    cur_len = frequency_table(table[group_col], group_col, cnt2)
    m1 = pd.merge(stored["data"], current, left_on=group_col, right_on=group_col, how="outer")
    m2 = pd.merge(lengths, cur_len, left_on=group_col, right_on=group_col, how="outer")
    t = pd.merge(m1, m2, left_on=group_col, right_on=group_col, how="outer")
    values = [c for c in t.columns if c != group_col]
    t[values] = t[values].fillna(0)
    store[name + "_mean_count"] = t.copy()
    t[name] = (t[cnt2] * t[name2] + t[cnt] * t[name]) / (t[cnt2] + t[cnt])
    t.drop(columns=[name2, cnt2, cnt], inplace=True)
    keys = t[group_col] if group_col in t.columns else t.index.to_series()
    return t[keys.notna().to_numpy()]


def aggregate(df, num_col, group_col, stat_list, store):
    table = df
    for stat in stat_list:
        name = _name("aggregate", stat, num_col, group_col)
        if store.get(name, None) is None:
            t = table.groupby([group_col])[num_col].agg(stat).rename(name)
            store[name] = t
            if stat == "mean":
                store[name] = {"data": t, "length": frequency_table(table[group_col], group_col, group_col + "_count")}
        else:
            current = table.groupby([group_col])[num_col].agg(stat).rename(name + "_2")
            t = _combine(stat, store[name], current, table, group_col, name, store)
        table = _left_join(table, t, group_col)
        _standardise(table, name)
    return _median_fill(table)


def nunique(df, id_col, group_col, store):
    name = _name("nunique", id_col, group_col)
    if store.get(name, None) is None:
        t = df.groupby([group_col])[id_col].nunique().rename(name)
        store[name] = t
    else:
        t = store[name]
    out = _left_join(df, t, [group_col])
    return _median_fill(out)


def histstat(df, id_col, group_col, stat_list=("min", "max", "mean", "median", "var")):
    name = _name("histstat", id_col, group_col)
    mapping = {stat: name for stat in stat_list}
    df["temp_count"] = df.groupby(id_col)[id_col].transform("count")
    stats = df.groupby([group_col])["temp_count"].agg(list(mapping)).rename(columns=mapping)
    merged = df.merge(stats.reset_index(), on=[group_col], how="left")
    base = df.shape[1]
    for j in range(stats.shape[1]):
        df[name] = merged.iloc[:, base + j].to_numpy()
    del df["temp_count"]
    return df
