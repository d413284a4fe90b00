"""Explanation time against fit time on the comparison benchmark's tasks.

For each task, fen-quill is fitted on the training rows exactly as
bench/compare.py fits it (1000 trees, learning rate 0.1, its settings from
libraries.py; the default training encoding where a task has categorical
columns, kfold), and then `tables()` (the explanation, its checks, the rating
export and its JSON text) is timed on the holdout rows; a model whose tables
exceed the default bank budget is explained with `tables_with_budget` at the
budget it needs, and its row says so. Wall seconds and the
processor seconds of this process (every thread) are both printed: on a
machine shared with other work the wall clock moves with the load, the
processor seconds much less. The goal is `tables()` no slower than the fit.

    .venv/bin/python bench/explain_vs_fit.py [--rows 100000 1000000] [--tasks regression,binary,claims,fremtpl,highcard]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
from fen_quill import _fen_quill  # noqa: E402
from libraries import CAT_SCHEMES, REPO, FenQuill  # noqa: E402

SYNTHETIC = ("regression", "binary", "claims", "highcard")
MAX_TABLE_CELLS = 2_000_000  # the default budget of one table


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


def timed(call):
    """(value, wall seconds, processor seconds) of call()."""
    wall, cpu = time.perf_counter(), cpu_seconds()
    value = call()
    return value, time.perf_counter() - wall, cpu_seconds() - cpu


def run(data: datasets.Dataset, trees: int) -> str:
    train_rows, test_rows = datasets.holdout_split(data.n_rows)
    train, test = data.subset(train_rows), data.subset(test_rows)
    lib = FenQuill(trees, 0.1, CAT_SCHEMES[0] if data.n_cat else None)
    model, fit_s, fit_cpu = timed(lambda: lib.fit(train, lib.features(train)))
    x, cat_x = lib.features(test)
    note = ""
    try:
        text, tables_s, tables_cpu = timed(lambda: model.tables(x, cat_x=cat_x))
    except _fen_quill.FenQuillError as e:
        if not str(e).startswith("table budget exceeded: "):
            raise
        # Over the default bank budget tables() refuses at once; the same
        # export with the budget the model needs is timed instead.
        cells = model.explanation_size(test.n_rows, MAX_TABLE_CELLS, 2**64 - 1)["budget_cells"]
        text, tables_s, tables_cpu = timed(
            lambda: model.tables_with_budget(x, MAX_TABLE_CELLS, cells, cat_x=cat_x))
        note = f"  tables_with_budget: {cells:,} bank cells (tables() refuses: {e})"
    return (f"{data.name:<14} {train.n_rows:>9,} {test.n_rows:>9,} {fit_s:>8.2f} {fit_cpu:>8.2f} {tables_s:>9.2f} "
            f"{tables_cpu:>9.2f} {tables_s / fit_s:>7.2f} {len(text) / 1e6:>9.1f}{note}")


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000],
                   help="synthetic task sizes (rows before the 80/20 split)")
    p.add_argument("--tasks", default="regression,binary,claims,fremtpl,highcard")
    p.add_argument("--trees", type=int, default=1000)
    args = p.parse_args(argv)
    tasks = [t.strip() for t in args.tasks.split(",") if t.strip()]
    print(f"{'task':<14} {'train':>9} {'holdout':>9} {'fit s':>8} {'fit cpu':>8} {'tables s':>9} {'table cpu':>9} "
          f"{'ratio':>7} {'JSON MB':>9}", flush=True)
    for task in tasks:
        if task == "fremtpl":
            if not datasets.fremtpl_path(REPO).exists():
                print(f"{task:<14} skipped: {datasets.fremtpl_path(REPO)} not found", flush=True)
                continue
            print(run(datasets.load_fremtpl(REPO), args.trees), flush=True)
        elif task in SYNTHETIC:
            for rows in args.rows:
                print(run(datasets.SYNTHETIC[task](rows), args.trees), flush=True)
        else:
            print(f"{task:<14} unknown task", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
