"""Group-statistic encoders against their pandas expressions, same run.

1,000,000 rows, 10,000 groups. Each encoder runs with the record store empty (statistics
computed and stored) and, for the four that use it, with statistics already stored (the
replay of a training result). Time: best of a few runs. Memory: peak resident memory
above the level before the call, each measurement in a fresh interpreter.

    python benchmarks/group.py [encoder ...]
"""

import copy
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [REPO, os.path.join(REPO, "tests")]
sys.path.append(os.path.join(REPO, "orbilux"))

import warnings  # noqa: E402

warnings.simplefilter("ignore")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

N, GROUPS = 1_000_000, 10_000


def table(seed=0, n=N):
    rng = np.random.default_rng(seed)

    def floats():
        x = rng.normal(0, 10, n)
        x[rng.random(n) < 0.05] = np.nan
        return x

    codes = rng.integers(0, GROUPS, n)
    names = np.array([f"k{i}" for i in range(GROUPS)] + [None], dtype=object)
    df = pd.DataFrame({
        "x": floats(),
        "y": floats(),
        "i": rng.integers(-100, 100, n),
        "g": codes,
        "gs": names[np.where(rng.random(n) < 0.02, GROUPS, rng.integers(0, GROUPS, n))],
        "u": rng.integers(0, 200_000, n),
        "a": rng.integers(0, 100, n),
        "b": rng.integers(0, 100, n),  # a and b: 10,000 pairs
    })
    df.index = rng.permutation(n)
    return df


def cases():
    import lexiform
    from oracle import group as ref

    agg = ["min", "max", "mean", "median", "var"]
    return {
        "count": (lambda d, s: lexiform.count(d, "g", s), lambda d, s: ref.count(d, "g", s)),
        "count (text)": (lambda d, s: lexiform.count(d, "gs", s), lambda d, s: ref.count(d, "gs", s)),
        "crosscount": (lambda d, s: lexiform.crosscount(d, ["a", "b"], s),
                       lambda d, s: ref.crosscount(d, ["a", "b"], s)),
        "aggregate (5 stats)": (lambda d, s: lexiform.aggregate(d, "x", "g", agg, s),
                                lambda d, s: ref.aggregate(d, "x", "g", agg, s)),
        "aggregate mean": (lambda d, s: lexiform.aggregate(d, "x", "g", ["mean"], s),
                           lambda d, s: ref.aggregate(d, "x", "g", ["mean"], s)),
        "nunique": (lambda d, s: lexiform.nunique(d, "u", "g", s), lambda d, s: ref.nunique(d, "u", "g", s)),
        "histstat": (lambda d, s: lexiform.histstat(d, "u", "g"), lambda d, s: ref.histstat(d, "u", "g")),
    }


def stored(name, df):
    """Statistics of another table of the same shape, as training leaves them."""
    store = {}
    cases()[name][1](table(1, len(df)), store)
    return store


def seconds(name, impl, road, df, store, repeat):
    best = float("inf")
    for _ in range(repeat):
        d = df.copy() if name == "histstat" else df
        s = copy.deepcopy(store) if road == "present" else {}
        fn = cases()[name][0 if impl == "ours" else 1]
        t = time.perf_counter()
        fn(d, s) if name != "histstat" else fn(d, None)
        best = min(best, time.perf_counter() - t)
    return best


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


def peak_child(name, impl, road):
    """Peak memory of one call above the level before it (fresh interpreter)."""
    df = table()
    store = stored(name, df) if road == "present" else {}
    fn = cases()[name][0 if impl == "ours" else 1]
    d = df.copy() if name == "histstat" else df
    s = copy.deepcopy(store)
    import ctypes
    import gc

    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # freed heap goes back, so reuse hides nothing
    before = _status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the current level
    out = fn(d, s) if name != "histstat" else fn(d, None)
    peak = _status("VmHWM")
    del out
    print(peak - before)


def peak(name, impl, road):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak", name, impl, road],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1])


def main(only=()):
    df = table()
    rows = []
    for name in cases():
        if only and not any(name.startswith(o) for o in only):
            continue
        for road in (("absent",) if name == "histstat" else ("absent", "present")):
            store = stored(name, df) if road == "present" else {}
            ours = seconds(name, "ours", road, df, store, 7)
            theirs = seconds(name, "oracle", road, df, store, 3)
            mem_ours, mem_theirs = peak(name, "ours", road), peak(name, "oracle", road)
            label = name if name == "histstat" else f"{name}, store {road}"
            rows.append((label, ours, theirs, mem_ours, mem_theirs))
            print(f"{label:34s} ours {ours * 1e3:8.1f} ms  pandas {theirs * 1e3:8.1f} ms  x{theirs / ours:6.1f}  "
                  f"peak ours {mem_ours / 2**20:6.0f} MiB  pandas {mem_theirs / 2**20:6.0f} MiB", flush=True)
    print()
    print(f"| encoder ({N:,} rows, {GROUPS:,} groups) | ours ms | pandas ms | speed-up | peak MiB ours | peak MiB pandas |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, o, t, mo, mt in rows:
        print(f"| {label} | {o * 1e3:.1f} | {t * 1e3:.1f} | {t / o:.1f}x | {mo / 2**20:.0f} | {mt / 2**20:.0f} |")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak_child(*sys.argv[2:5])
    else:
        main(sys.argv[1:])
