"""LabelEncoderWithOOV.transform against the per-label membership loop.

1,000,000 text labels (about 9% unseen) over 1,000 known classes, as the client passes
them: a pandas column of objects. The loop costs O(labels x classes); by default it is
timed on the first 50,000 labels and scaled to the whole column (it is linear in the
label count); --full times it on all of them (most of a minute).

    python benchmarks/brindle.py [--full]
"""

import os
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import importlib  # noqa: E402

from oracle.brindle import PerLabelEncoder as LoopEncoder  # noqa: E402

LabelEncoderWithOOV = importlib.import_module("orbilux.module.dataprocess.brindle").LabelEncoderWithOOV


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    full = "--full" in sys.argv
    n, n_classes, sample = 1_000_000, 1_000, 50_000
    rng = np.random.default_rng(0)
    classes = np.array([f"cls_{i:04d}" for i in range(n_classes)], dtype=object)
    fit_y = pd.Series(classes)
    pool = np.concatenate([classes, np.array([f"new_{i}" for i in range(100)], dtype=object)])
    y = pd.Series(pool[rng.integers(0, len(pool), n)])

    ours = LabelEncoderWithOOV().fit(fit_y)
    loop = LoopEncoder().fit(fit_y)
    t_ours, codes = best_of(lambda: ours.transform(y), 3)
    m = n if full else sample
    t_loop, ref = best_of(lambda: loop.transform(y[:m]), 1)
    assert np.array_equal(codes[:m], ref), "results differ"
    t_loop_full = t_loop * (n / m)

    print(f"{'case':44s} {'ours [s]':>10s} {'loop [s]':>10s} {'ratio':>8s}")
    label = f"transform {n:,} labels, {n_classes:,} classes"
    note = "" if full else f"  (loop timed on {m:,}, scaled)"
    print(f"{label:44s} {t_ours:10.4f} {t_loop_full:10.3f} {t_loop_full / t_ours:8.1f}{note}")


if __name__ == "__main__":
    main()
