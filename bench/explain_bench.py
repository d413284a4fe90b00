"""Explanation time of fitted models, from Python.

Fits models of 100, 1000 and 5000 trees (depth 3, max_interaction_order 3)
on 1,000,000 synthetic rows x 20 features and times `tables()` (binning the
reference rows, accumulation, purification, the exactness checks, the
rating export and its JSON text) and `explain()` on 100,000 reference rows.
The split of that time by stage is printed by the C++ benchmark
build/core/explain_bench (`make bench`), which builds the pipeline's stages
one by one on a model of the same shape.

    .venv/bin/python bench/explain_bench.py [--rows N] [--reference N] [--trees 100,1000,5000]
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
from fen_quill import _fen_quill  # noqa: E402


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--reference", type=int, default=100_000)
    parser.add_argument("--trees", default="100,1000,5000")
    parser.add_argument("--n-jobs", type=int, default=2)
    args = parser.parse_args(argv)

    data = datasets.make_claims(args.rows)
    reference = np.ascontiguousarray(data.x[: args.reference])
    print(f"claims task: {data.n_rows} rows x {data.x.shape[1]} features; reference {reference.shape[0]} rows")
    print(f"{'trees':>6} {'fit s':>8} {'tables s':>9} {'explain s':>10} {'tables':>7} {'factored':>9} {'JSON MB':>8}")
    for n_trees in (int(t) for t in args.trees.split(",")):
        booster = _fen_quill._Booster(n_trees=n_trees, learning_rate=0.1, objective="poisson",
                                      max_interaction_order=3, n_jobs=args.n_jobs)
        start = time.perf_counter()
        model = booster.fit(data.x, data.y, exposure=data.exposure)
        fit_s = time.perf_counter() - start
        start = time.perf_counter()
        text = model.tables(reference)
        tables_s = time.perf_counter() - start
        start = time.perf_counter()
        bank = model.explain(reference)
        explain_s = time.perf_counter() - start
        doc = json.loads(text)
        print(f"{n_trees:>6} {fit_s:>8.1f} {tables_s:>9.2f} {explain_s:>10.2f} {len(doc['tables']):>7} "
              f"{len(doc['factored']):>9} {len(text) / 1e6:>8.1f}")
        assert bank.n_tables == len(doc["tables"]) + len(doc["factored"])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
