"""Element-wise and pairwise operators on 1,000,000 rows against their pandas references.

Run: python benchmarks/elementwise.py [rows [operator ...]]
Prints, per operator, the best time of ours and of the reference (same run, same table,
each call on a fresh copy) and the ratio reference / ours (above 1: we are faster).
The table is tests/oracle/tables.table: x, y floats with ties, NaN and +-inf; z floats
without ties; i small ints; b bools; s, gs texts with None. combine runs on categorical
numbers (x, i), texts (s, gs) and all-distinct floats (z, b), whose million distinct result
texts bound the gain.
"""

import os
import sys
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.append(os.path.join(ROOT, "orbilux"))

import lexiform  # noqa: E402
from tests.oracle import elementwise as oracle  # noqa: E402
from tests.oracle import tables  # noqa: E402

CASES = [
    ("add", ("x", "y")), ("subtract", ("x", "y")), ("multiply", ("x", "i")), ("divide", ("x", "y")),
    ("minimize", ("x", "y")), ("maximize", ("x", "y")),
    ("sine", ("z",)), ("cosine", ("z",)), ("round", ("x",)), ("quadratic", ("x",)),
    ("residual", ("x",)), ("square_root", ("z",)), ("log", ("z",)), ("percentile", ("x",)),
    ("sigmoid", ("x",)), ("sigmoid", ("i",)), ("softmax", ("z",)), ("entropy", ("i",)),
    ("combine", ("x", "i")), ("combine", ("s", "gs")), ("combine", ("z", "b")),
    ("bigger", ("x", "y")), ("smaller", ("x", "y")), ("equal", ("x", "y")), ("orop", ("x", "y")),
]


def timed(func, df, args):
    work = df.copy()
    t0 = time.perf_counter()
    func(work, *args)
    return time.perf_counter() - t0


def compare(op, args, df, repeat, ref_repeat):
    """Best times of ours and of the reference, the runs interleaved so that both meet the
    same machine state."""
    ours, ref = [], []
    for r in range(repeat):
        first_ours = r % 2 == 0  # neither side always meets the other's freed memory
        if first_ours:
            ours.append(timed(getattr(lexiform, op), df, args))
        if r < ref_repeat:
            ref.append(timed(getattr(oracle, op), df, args))
        if not first_ours:
            ours.append(timed(getattr(lexiform, op), df, args))
    return min(ours), min(ref)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    only = sys.argv[2:]
    df = tables.table(0, rows)
    warnings.simplefilter("ignore")
    print(f"{rows} rows")
    print(f"{'operator':<12} {'operands':<10} {'ours ms':>10} {'pandas ms':>10} {'ratio':>8}")
    for op, args in CASES:
        if only and op not in only:
            continue
        slow = op in ("sigmoid", "combine")
        ours, ref = compare(op, args, df, 5 if slow else 7, 1 if slow else 7)
        print(f"{op:<12} {','.join(args):<10} {ours * 1e3:>10.2f} {ref * 1e3:>10.2f} {ref / ours:>8.2f}")


if __name__ == "__main__":
    main()
