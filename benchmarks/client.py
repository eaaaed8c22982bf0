"""Prediction on a million rows: zephlin against the same preparation in pandas.

A small real training result is built whose feature list names every operator the feature
module offers (one name each, plus a nested one). Each variant then runs in a fresh
interpreter on the same seeded table of 1,000,000 rows:

  ours:    zephlin.preprocess (preparation) and zephlin.predict (preparation + model)
  pandas:  the platform's preparation with each feature computed by its pandas oracle
           expression (tests/oracle), then the model

Time is wall-clock; peak memory is the growth of the process's peak resident set over
what it held before the call (the table itself excluded).

    python benchmarks/client.py [rows]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests"))

from fixtures.build import result_config  # noqa: E402

CONFIG = result_config("label", "classification", id_index="id", IgnoreFeature=["note"], GroupIndex="city")

ONE = ["sine", "cosine", "square_root", "percentile", "round", "log", "sigmoid", "residual", "quadratic", "softmax"]
TWO = ["add", "subtract", "multiply", "divide", "maximize", "minimize", "bigger", "smaller", "equal", "orop"]
WINDOW = ["delay", "delta", "ts_o", "tsum", "ts_mean", "ts_min", "ts_max", "ts_rank", "stddev", "product",
          "ts_argmax", "ts_argmin", "decay_linear"]
CANDIDATES = (
    [f"{t}###x1$$$" for t in ONE] + ["entropy###color$$$"]
    + [f"{t}###x1|||x2$$$" for t in TWO] + ["combine###color|||note$$$"]
    + [f"{t}###x1|||5$$$" for t in WINDOW]
    + ["tcorrelation###x1|||x2|||5$$$", "tcorvariance###x1|||x2|||5$$$", "crossrank###color|||x1$$$"]
    + ["count###city$$$", "crosscount###city|||color$$$", "aggregate###mean|||x1|||city$$$",
       "aggregate###var|||x2|||color$$$", "nunique###color|||city$$$", "histstat###id|||city$$$"]
    + ["add###sine###x1$$$|||x2$$$", "ts_mean###sine###x1$$$|||3$$$"]
)


# ---------------------------------------------------------------------------- pandas side

def oracle_replay(df, names, store, group="city"):
    """The dispatcher's walk, with every operator replaced by its pandas oracle."""
    from oracle import group as og
    from oracle import window as ow
    try:
        from oracle import elementwise as oe
    except ImportError:
        oe = None
    import lexiform

    for key in names:
        parts = lexiform.split_features(key)
        token, ops = parts[0], parts[1:]
        added = []
        for op in ops:
            if lexiform.is_combination_feature(op) and op not in df.columns:
                df = oracle_replay(df, [op], store, group)
                added.append(op)
        if token in ("count", "nunique"):
            df = getattr(og, token)(df, *ops, store)
        elif token == "crosscount":
            df = og.crosscount(df, list(ops), store)
        elif token == "aggregate":
            df = og.aggregate(df, ops[1], ops[2], [ops[0]], store)
        elif token == "histstat":
            df = og.histstat(df, *ops)
        elif token in ow.ROLLING_OPS:
            df[key] = ow.rolling(df, token, ops[0], ops[1], group)
        elif token in ow.LAG_OPS:
            df[key] = ow.lag(df, token, ops[0], ops[1], group)
        elif token in ow.PAIR_OPS:
            df[key] = ow.pair(df, token, ops[0], ops[1], ops[2], group)
        elif token == "crossrank":
            df[key] = ow.crossrank(df, *ops)
        else:
            df = oe.replay(df, token, *ops) if hasattr(oe, "replay") else getattr(oe, token)(df, *ops)
        df.drop(columns=added, inplace=True)
    return df


def oracle_available(names):
    from oracle import group as og  # noqa: F401
    from oracle import window as ow
    try:
        from oracle import elementwise as oe
    except ImportError:
        oe = None
    import lexiform

    def ok(name):
        parts = lexiform.split_features(name)
        t = parts[0]
        known = (t in ("count", "nunique", "crosscount", "aggregate", "histstat", "crossrank")
                 or t in ow.ROLLING_OPS or t in ow.LAG_OPS or t in ow.PAIR_OPS
                 or (oe is not None and (hasattr(oe, "replay") or hasattr(oe, t))))
        return known and all(not lexiform.is_combination_feature(p) or ok(p) for p in parts[1:])
    return [n for n in names if ok(n)]


# ---------------------------------------------------------------------------- one measured run

def _status(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def _measured(work):
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")  # reset the peak resident set to what the process holds now
    base = _status("VmRSS")
    start = time.perf_counter()
    out = work()
    return out, time.perf_counter() - start, (_status("VmHWM") - base) / 2**20


def run_variant(variant, folder, rows):
    """ours-prepare, ours-predict: one call each. pandas: the preparation, then the model
    on its result in the same process (the slow side runs once)."""
    import pickle

    import yaml

    from fixtures.build import configuration, load_store, make_table, prepare_like_training

    raw = make_table("binary", rows, seed=123).drop(columns=["label"])
    if variant.startswith("ours"):
        from orbilux.orbilux import zephlin
        client = zephlin(folder)
        call = client.preprocess if variant == "ours-prepare" else client.predict
        _, seconds, peak = _measured(lambda: call(raw))
        return {variant: {"seconds": seconds, "peak_mb": peak}}
    feat = yaml.safe_load(CONFIG)["Feature"]
    with open(os.path.join(folder, "autofe", "result")) as fh:
        features = json.load(fh)["combination_features"]
    with open(os.path.join(folder, "automl", "result"), "rb") as fh:
        model = pickle.load(fh)
    store = load_store(folder)
    with configuration(folder):
        prepared, prep_s, prep_mb = _measured(lambda: prepare_like_training(raw, feat, features, store, oracle_replay))
    _, model_s, model_mb = _measured(lambda: model.predict(prepared))
    return {"pandas-prepare": {"seconds": prep_s, "peak_mb": prep_mb},
            "pandas-predict": {"seconds": prep_s + model_s, "peak_mb": max(prep_mb, prep_mb + model_mb)}}


# ---------------------------------------------------------------------------- driver

def main(rows):
    from fixtures.build import make_table, write_result

    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "result")
        # Names the pandas side cannot compute are left out on both sides.
        features = oracle_available(CANDIDATES)
        written = write_result(folder, make_table("binary", 5000, seed=5), CONFIG, features)
        print(f"{len(written)} generated features: {', '.join(sorted({n.split('###')[0] for n in written}))}")
        results = {}
        for variant in ("ours-prepare", "ours-predict", "pandas"):
            env = dict(os.environ, PYTHONPATH=REPO, MPLBACKEND="Agg")
            proc = subprocess.run([sys.executable, __file__, "--run", variant, folder, str(rows)],
                                  capture_output=True, text=True, env=env)
            if proc.returncode != 0:
                print(proc.stderr)
                raise SystemExit(f"{variant} failed")
            results.update(json.loads(proc.stdout.strip().splitlines()[-1]))
    print(f"\n{rows:,} rows")
    print(f"{'step':<10}{'ours s':>10}{'pandas s':>10}{'speed-up':>10}{'ours MB':>10}{'pandas MB':>11}{'mem ratio':>11}")
    for step in ("prepare", "predict"):
        o, p = results["ours-" + step], results["pandas-" + step]
        print(f"{step:<10}{o['seconds']:>10.2f}{p['seconds']:>10.2f}{p['seconds'] / o['seconds']:>9.1f}x"
              f"{o['peak_mb']:>10.0f}{p['peak_mb']:>11.0f}{o['peak_mb'] / max(p['peak_mb'], 1e-9):>10.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        print(json.dumps(run_variant(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
