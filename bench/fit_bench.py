"""Fit and predict time of fen-quill alone, at the product's reference size.

1000 trees of depth 3 on 1,000,000 synthetic rows x 20 numeric features,
squared error and Poisson with exposure, with n_jobs 1 and 2; predict time on
the same rows. Prints wall and processor seconds (all threads: the steadier
figure on a shared machine, whose wall clock counts other work and the host's
steal) and the training deviance. Run it from the repository root after
`make python`:

    .venv/bin/python bench/fit_bench.py [--rows N] [--trees T] [--jobs 1,2] [--options leaf_refine_steps=2]

--options adds _Booster options (name=value, comma-separated; numbers), so
that the cost of one (leaf refinement, a ridge refit) reads against the plain
fit of the same run.

The data generators and the deviance are those of the comparison benchmark
(bench/datasets.py), so the figures can be read beside bench/compare.py's.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
from fen_quill import _fen_quill  # noqa: E402

TASKS = {"squared_error": datasets.make_regression, "poisson": datasets.make_claims}


def run(task: str, rows: int, trees: int, jobs: list[int], options: dict) -> None:
    data = TASKS[task](rows)
    extra = "".join(f", {k} {v}" for k, v in options.items())
    print(f"\n{task}: {data.n_rows} rows x {data.x.shape[1]} features, {trees} trees, depth 3, learning rate 0.1{extra}")
    print(f"{'n_jobs':>6} {'fit s':>8} {'fit cpu s':>9} {'ms/tree':>8} {'predict s':>10} {'train deviance/row':>19}")
    for n_jobs in jobs:
        booster = _fen_quill._Booster(
            n_trees=trees, learning_rate=0.1, objective=task, max_bin=254, n_jobs=n_jobs, seed=0, **options
        )
        start, cpu_start = time.perf_counter(), time.process_time()
        model = booster.fit(data.x, data.y, exposure=data.exposure)
        fit_s, fit_cpu = time.perf_counter() - start, time.process_time() - cpu_start
        start = time.perf_counter()
        pred = model.predict(data.x)
        predict_s = time.perf_counter() - start
        dev = datasets.mean_deviance(task, data.y, pred, data.exposure)
        n_fitted = model.to_json().count('"depth"')
        print(f"{n_jobs:>6} {fit_s:>8.2f} {fit_cpu:>9.2f} {1000 * fit_s / max(n_fitted, 1):>8.2f} {predict_s:>10.3f} {dev:>19.6f}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--trees", type=int, default=1000)
    parser.add_argument("--jobs", default="1,2", help="comma-separated n_jobs values")
    parser.add_argument("--tasks", default="squared_error,poisson")
    parser.add_argument("--options", default="", help="extra _Booster options, name=value,...")
    args = parser.parse_args(argv)
    options = {}
    for pair in filter(None, args.options.split(",")):
        name, _, value = pair.partition("=")
        number = float(value)
        options[name.strip()] = int(number) if number.is_integer() and "." not in value else number
    for task in args.tasks.split(","):
        run(task, args.rows, args.trees, [int(j) for j in args.jobs.split(",")], options)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
