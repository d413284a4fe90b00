"""What the package adds to a fit and a prediction: `FenQuillRegressor`
against the compiled `_Booster`/`_Model` on the same float32 C-ordered
array (nothing to convert), and from a float64 array (one conversion).

    .venv/bin/python bench/package_bench.py [--rows 1000000] [--trees 100]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from fen_quill import FenQuillRegressor
from fen_quill._fen_quill import _Booster


def best_of(repeats, rows):
    """Best wall and processor seconds of each (name, f), the rows taken in
    turn within each repeat: on a shared machine the load drifts over
    minutes, and running one row's repeats back to back would hand it the
    drift."""
    wall = {name: float("inf") for name, _ in rows}
    cpu = dict(wall)
    for _ in range(repeats):
        for name, f in rows:
            start, cpu_start = time.perf_counter(), time.process_time()
            f()
            wall[name] = min(wall[name], time.perf_counter() - start)
            cpu[name] = min(cpu[name], time.process_time() - cpu_start)
    return wall, cpu


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--features", type=int, default=20)
    p.add_argument("--trees", type=int, default=100)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()
    rng = np.random.default_rng(0)
    x64 = rng.normal(size=(args.rows, args.features))
    x32 = np.ascontiguousarray(x64, dtype=np.float32)
    y = (x32[:, 0] + 0.5 * x32[:, 1] * (x32[:, 2] > 0) + rng.normal(0, 0.5, args.rows)).astype(np.float32)
    params = dict(n_trees=args.trees, n_jobs=2)
    booster = _Booster(**params)
    est = FenQuillRegressor(**params)
    rows = [
        ("fit, compiled module (float32)", lambda: booster.fit(x32, y)),
        ("fit, estimator (float32)", lambda: est.fit(x32, y)),
        ("fit, estimator (float64)", lambda: est.fit(x64, y)),
    ]
    model = booster.fit(x32, y)
    est.fit(x32, y)
    rows += [
        ("predict, compiled module (float32)", lambda: model.predict(x32)),
        ("predict, estimator (float32)", lambda: est.predict(x32)),
        ("predict, estimator (float64)", lambda: est.predict(x64)),
        ("conversion alone (float64 -> float32)", lambda: np.ascontiguousarray(x64, dtype=np.float32)),
    ]
    print(f"{args.rows} rows x {args.features} features, {args.trees} trees, n_jobs 2, best of {args.repeats}")
    wall, cpu = best_of(args.repeats, rows)
    print(f"{'':<40} {'wall s':>8} {'cpu s':>8}")
    for name, _ in rows:
        print(f"{name:<40} {wall[name]:8.3f} {cpu[name]:8.3f}")


if __name__ == "__main__":
    main()
