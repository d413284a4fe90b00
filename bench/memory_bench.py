"""Peak resident memory of a fit, a prediction and the rating tables at
10,000,000 rows x 20 features, against the size of the data.

Each stage runs in a fresh process, so that its peak is its own: the process
first makes its data in float32 (chunk by chunk, so that making it leaves no
float64 temporaries behind), reads its resident memory, runs the stage and
reads the peak. What the stage added is the peak less the memory held before
it; the ratios relate that to the float32 input (4 bytes per value: 800 MB at
the default size) and to the bins (1 byte per value). `tables` explains a
model on a reference sample of the rows (every row by default is too many for
a rating plan's measure; --reference sets how many).

    .venv/bin/python bench/memory_bench.py [--rows 10000000] [--features 20] [--trees 100]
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

CHUNK = 1_000_000


def status_bytes(key: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"{key} not in /proc/self/status")


def make_data(rows: int, features: int) -> tuple[np.ndarray, np.ndarray]:
    x = np.empty((rows, features), dtype=np.float32)
    y = np.empty(rows, dtype=np.float32)
    rng = np.random.default_rng(0)
    for start in range(0, rows, CHUNK):
        stop = min(start + CHUNK, rows)
        block = rng.standard_normal((stop - start, features), dtype=np.float32)
        x[start:stop] = block
        y[start:stop] = block[:, 0] + np.sin(block[:, 1]) + block[:, 2] * block[:, 3] + rng.normal(0, 0.5, stop - start)
    return x, y


def child(stage: str, rows: int, features: int, trees: int, reference: int, model_path: str) -> dict:
    from fen_quill import _fen_quill

    x, y = make_data(rows, features)
    before = status_bytes("VmRSS")
    start = time.perf_counter()
    if stage == "fit":
        model = _fen_quill._Booster(n_trees=trees, n_jobs=2, seed=0).fit(x, y)
        Path(model_path).write_bytes(model.to_bytes())
    else:
        model = _fen_quill._Model.from_bytes(Path(model_path).read_bytes())
        before = status_bytes("VmRSS")
        start = time.perf_counter()
        if stage == "predict":
            model.predict(x)
        else:
            model.tables(np.ascontiguousarray(x[:reference]))
    seconds = time.perf_counter() - start
    return {"before": before, "peak": status_bytes("VmHWM"), "seconds": seconds}


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=10_000_000)
    p.add_argument("--features", type=int, default=20)
    p.add_argument("--trees", type=int, default=100)
    p.add_argument("--reference", type=int, default=1_000_000, help="rows the tables are explained on")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--model", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        print(json.dumps(child(args.child, args.rows, args.features, args.trees, args.reference, args.model)))
        return 0

    input_bytes = args.rows * args.features * 4
    bin_bytes = args.rows * args.features
    print(f"{args.rows:,} rows x {args.features} features: float32 input {input_bytes / 1e6:,.0f} MB, "
          f"bins {bin_bytes / 1e6:,.0f} MB; {args.trees} trees; tables on {args.reference:,} reference rows")
    print(f"{'stage':<8} {'seconds':>8} {'held before MB':>15} {'peak MB':>9} {'added MB':>9} {'added/input':>12} {'added/bins':>11}")
    with tempfile.TemporaryDirectory() as tmp:
        model_path = str(Path(tmp) / "model.fqb")
        for stage in ("fit", "predict", "tables"):
            done = subprocess.run(
                [sys.executable, __file__, "--child", stage, "--model", model_path, "--rows", str(args.rows),
                 "--features", str(args.features), "--trees", str(args.trees), "--reference", str(args.reference)],
                capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{stage:<8} failed: {done.stderr.strip().splitlines()[-1] if done.stderr.strip() else done.returncode}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            added = r["peak"] - r["before"]
            print(f"{stage:<8} {r['seconds']:>8.2f} {r['before'] / 1e6:>15,.0f} {r['peak'] / 1e6:>9,.0f} "
                  f"{added / 1e6:>9,.0f} {added / input_bytes:>12.2f} {added / bin_bytes:>11.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
