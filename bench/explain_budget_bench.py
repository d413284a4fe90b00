"""Cells, peak memory and seconds of explaining 1000-tree models.

For models of 1000 trees (learning rate 0.1, depth 3) over 10, 20 and 40
continuous features, and for the comparison benchmark's tasks, prints what
the explanation holds (`explanation_size`) and then, each in a fresh process
so that its peak resident memory is its own, the seconds and peak memory of
`explain_with_budget` (the table bank) and `tables_with_budget` (the bank,
its rating export and the JSON text), with the bank budget set to what the
model needs. An export the machine cannot hold is skipped and said so.

    .venv/bin/python bench/explain_budget_bench.py [--rows 60000] [--reference 100000] [--cases ...]
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
CASES = ("continuous10", "continuous20", "continuous40", "regression", "binary", "claims", "fremtpl")


def load(case: str, rows: int):
    """(x, y, exposure, cat_x, objective) of a case."""
    if case.startswith("continuous"):
        p = int(case[len("continuous"):])
        rng = np.random.default_rng(p)
        x = rng.normal(size=(rows, p)).astype(np.float32)
        y = (x[:, 0] + np.sin(x[:, 1]) + x[:, 2] * x[:, 3] + rng.normal(0, 0.5, rows)).astype(np.float32)
        return x, y, None, None, "squared_error"
    if case == "fremtpl":
        d = datasets.load_fremtpl(REPO)
        return d.x, d.y, d.exposure, (d.cat_labels() if d.cat_codes is not None else None), d.objective
    d = datasets.SYNTHETIC[case](1_000_000)
    return d.x, d.y, d.exposure, None, d.objective


def child(case: str, rows: int, reference: int, stage: str) -> dict:
    from fen_quill import _fen_quill

    x, y, exposure, cat_x, objective = load(case, rows)
    booster = _fen_quill._Booster(n_trees=1000, learning_rate=0.1, n_jobs=2,
                                  objective=None if objective == "squared_error" else objective)
    start = time.perf_counter()
    model = booster.fit(x, y, exposure=exposure, cat_x=cat_x)
    out = {"fit_s": time.perf_counter() - start}
    ref = np.ascontiguousarray(x[:reference])
    ref_cat = None if cat_x is None else [c[:reference] for c in cat_x]
    size = model.explanation_size(ref.shape[0], 2_000_000, 2**64 - 1)
    out["size"] = size
    out["base_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    budget = max(size["budget_cells"], 1)
    start = time.perf_counter()
    if stage == "explain":
        bank = model.explain_with_budget(ref, 2_000_000, budget, cat_x=ref_cat)
        out["tables"] = bank.n_tables
    else:
        text = model.tables_with_budget(ref, 2_000_000, budget, cat_x=ref_cat)
        out["text_bytes"] = len(text)
    out["seconds"] = time.perf_counter() - start
    out["peak_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return out


def run_child(case, rows, reference, stage):
    done = subprocess.run([sys.executable, __file__, "--child", case, stage, "--rows", str(rows), "--reference",
                           str(reference)], capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def available() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=60_000, help="rows of the continuous cases")
    p.add_argument("--reference", type=int, default=100_000, help="reference rows explained on")
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        print(json.dumps(child(args.child[0], args.rows, args.reference, args.child[1])))
        return 0
    gib = 1 << 30
    print(f"{'case':<14} {'budget cells':>13} {'bank cells':>12} {'tables':>7} {'explain s':>10} {'peak GiB':>9} "
          f"{'B/cell':>7} {'tables s':>9} {'peak GiB':>9} {'B/cell':>7} {'JSON GiB':>9}")
    for case in args.cases.split(","):
        e = run_child(case, args.rows, args.reference, "explain")
        if "error" in e:
            print(f"{case:<14} failed: {e['error']}")
            continue
        s = e["size"]
        cells = max(s["bank_cells"], 1)
        row = (f"{case:<14} {s['budget_cells']:>13,} {s['bank_cells']:>12,} {s['tables'] + s['factored']:>7} "
               f"{e['seconds']:>10.1f} {e['peak_rss'] / gib:>9.2f} {(e['peak_rss'] - e['base_rss']) / cells:>7.1f}")
        # An export holds about 110 bytes a cell at its peak.
        if cells * 110 > 0.8 * available():
            print(row + f"  tables skipped: about {cells * 110 / gib:.0f} GiB, more than this machine has free")
            continue
        t = run_child(case, args.rows, args.reference, "tables")
        if "error" in t:
            print(row + f"  tables failed: {t['error']}")
            continue
        print(row + f" {t['seconds']:>9.1f} {t['peak_rss'] / gib:>9.2f} {(t['peak_rss'] - t['base_rss']) / cells:>7.1f}"
              f" {t['text_bytes'] / gib:>9.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
