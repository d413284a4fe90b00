"""Explanation time of fitted models, from Python.

Fits models of 100, 1000 and 5000 trees (depth 3, max_interaction_order 3)
on 1,000,000 synthetic rows x 20 features and times `tables()` (binning the
reference rows, accumulation, purification, the exactness checks, the
rating export and its JSON text) and `explain()` on 100,000 reference rows.
The seconds of each stage (accumulation with the weights and factoring, raw
verification, purification with support counting, the bank's checks, the
export) come from the C++ benchmark build/core/explain_bench (`make core`),
run on the same fitted model and reference rows. A model whose tables do
not fit the budget is reported in its row.

    .venv/bin/python bench/explain_bench.py [--rows N] [--reference N] [--trees 100,1000,5000]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
from fen_quill import _fen_quill  # noqa: E402

STAGE_BENCH = Path(__file__).resolve().parent.parent / "build" / "core" / "explain_bench"
STAGES = ["accumulation", "weights", "verification", "purification", "checks", "export"]


def stage_seconds(model, reference):
    """Seconds per stage from the C++ benchmark, or the reason there are none."""
    if not STAGE_BENCH.exists():
        return f"no {STAGE_BENCH.relative_to(STAGE_BENCH.parent.parent.parent)} (make core)"
    with tempfile.TemporaryDirectory() as tmp:
        model_path, x_path = Path(tmp) / "model.bin", Path(tmp) / "x.f32"
        model_path.write_bytes(model.to_bytes())
        # One column after the other, as the benchmark reads them.
        np.ascontiguousarray(reference.T, dtype=np.float32).tofile(x_path)
        out = subprocess.run([str(STAGE_BENCH), "--model", str(model_path), "--reference", str(x_path)],
                             capture_output=True, text=True, check=True).stdout
    line = next(ln for ln in out.splitlines() if ln.startswith("stages "))
    if line.startswith("stages failed: "):
        return line[len("stages failed: "):]
    return {k: float(v) for k, v in (item.split("=") for item in line.split()[1:])}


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
    stage_head = " ".join(f"{name[:7] + ' s':>9}" for name in STAGES)
    print(f"{'trees':>6} {'fit s':>8} {'tables s':>9} {'explain s':>10} {stage_head} {'tables':>7} {'factored':>9} "
          f"{'JSON MB':>8}")
    for n_trees in (int(t) for t in args.trees.split(",")):
        booster = _fen_quill._Booster(n_trees=n_trees, learning_rate=0.1, objective="poisson",
                                      max_interaction_order=3, n_jobs=args.n_jobs)
        start = time.perf_counter()
        model = booster.fit(data.x, data.y, exposure=data.exposure)
        fit_s = time.perf_counter() - start
        start = time.perf_counter()
        try:
            text = model.tables(reference)
        except _fen_quill.FenQuillError as e:
            if not str(e).startswith("table budget exceeded: "):
                raise
            print(f"{n_trees:>6} {fit_s:>8.1f} {str(e)}")
            continue
        tables_s = time.perf_counter() - start
        start = time.perf_counter()
        bank = model.explain(reference)
        explain_s = time.perf_counter() - start
        stages = stage_seconds(model, reference)
        stage_cols = (" ".join(f"{stages[name]:>9.2f}" for name in STAGES) if isinstance(stages, dict)
                      else f"{stages:>{10 * len(STAGES) - 1}}")
        doc = json.loads(text)
        print(f"{n_trees:>6} {fit_s:>8.1f} {tables_s:>9.2f} {explain_s:>10.2f} {stage_cols} {len(doc['tables']):>7} "
              f"{len(doc['factored']):>9} {len(text) / 1e6:>8.1f}")
        assert bank.n_tables == len(doc["tables"]) + len(doc["factored"])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
