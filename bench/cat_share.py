#!/usr/bin/env python3
"""How much of a fen-quill fit its categorical encoders take, per
training-encoding scheme (cat_leakage kfold, ordered, loo).

On freMTPL2's training rows (the split of compare.py), with Area, VehBrand,
VehGas and Region as cat_x and the five numeric columns as x, Poisson with
exposure, 2 threads, depth 3, 254 bins, it times

    (a) the whole fit: --trees rounds (1000) at learning rate 0.1,
    (b) the same fit with one tree,
    (c) the one-tree fit with the categorical columns left out,

and estimates the encoders' share of a fit as (b - c) / a. The difference
b - c holds everything the categorical columns add to a one-tree fit: the
conversion of the label lists, the encoder fits, the binning of their
encodings and their part of one tree's histograms; it is an upper bound on
the encoders' own time.

It then does the same for one column of 1,000,000 rows over 10,000 levels
(squared error, uniform levels): the one-tree fit of a numeric column and
the column, minus that of the numeric column alone. bench_cat (C++) times
the encoder fit of such a column alone, without the label conversion.

Each figure is the median of --repeats timings (the spread is printed), after
an untimed warm-up fit. Run it from the repository root after `make
bench-env`, on a quiet machine:

    .venv-bench/bin/python bench/cat_share.py [--trees 1000] [--repeats 3]
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
# First, before NumPy: importing it pins the threads of every runtime.
from libraries import CAT_SCHEMES, REPO, THREADS, FenQuill  # noqa: I001

import argparse  # noqa: E402
import gc  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import datasets  # noqa: E402
from compare import machine_info  # noqa: E402


def _timed(lib: FenQuill, data: datasets.Dataset, repeats: int) -> list[float]:
    features = lib.features(data)
    times = []
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        lib.fit(data, features)
        times.append(time.perf_counter() - t0)
    return times


def _numeric_only(data: datasets.Dataset) -> datasets.Dataset:
    return datasets.Dataset(data.name, data.objective, data.x, data.y, data.exposure, data.feature_names)


def _median(times: list[float]) -> float:
    return statistics.median(times)


def _spread(times: list[float]) -> str:
    return f"{min(times):.3f}-{max(times):.3f}"


def one_column(n_rows: int, n_levels: int, seed: int = 2026) -> datasets.Dataset:
    """One numeric column and one categorical column of uniform levels whose
    means differ, squared error."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, n_levels, n_rows).astype(np.int32)
    levels = [f"level-{i:05d}" for i in range(n_levels)]
    x = rng.standard_normal((n_rows, 1)).astype(np.float32)
    y = ((codes % 97) * 0.01 + 0.5 * x[:, 0] + rng.standard_normal(n_rows)).astype(np.float32)
    return datasets.Dataset(
        f"{n_levels} levels",
        "squared_error",
        x,
        y,
        feature_names=["x0"],
        cat_names=["level"],
        cat_levels=[levels],
        cat_codes=codes.reshape(n_rows, 1),
    )


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--trees", type=int, default=1000)
    p.add_argument("--learning-rate", type=float, default=0.1)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--column-rows", type=int, default=1_000_000)
    p.add_argument("--column-levels", type=int, default=10_000)
    args = p.parse_args(argv)

    m = machine_info()
    print(f"{m['cores']} cores ({m['cpu']}), {m['memory_gib']} GiB memory, {m['os']}, Python {m['python']}")
    data = datasets.load_fremtpl(REPO)
    train = data.subset(datasets.holdout_split(data.n_rows)[0])
    del data
    numeric = _numeric_only(train)
    cats = ", ".join(f"{n} ({len(lv)})" for n, lv in zip(train.cat_names, train.cat_levels))
    print(
        f"\nfreMTPL2 training rows: {train.n_rows:,}; x: {train.x.shape[1]} numeric columns; cat_x: {cats}; "
        f"Poisson with exposure, {THREADS} threads, learning rate {args.learning_rate}, "
        f"median of {args.repeats} (min-max in brackets)\n"
    )
    FenQuill(2, args.learning_rate).fit(numeric, FenQuill(2, args.learning_rate).features(numeric))
    c = _timed(FenQuill(1, args.learning_rate), numeric, args.repeats)
    print(f"| scheme | (a) {args.trees} trees s | (b) 1 tree s | (c) 1 tree, no cat_x s | b - c s | (b - c) / a |")
    print("|---|---:|---:|---:|---:|---:|")
    for scheme in CAT_SCHEMES:
        FenQuill(2, args.learning_rate, scheme).warm_up(train.subset(np.arange(0, train.n_rows, 1000)))
        a = _timed(FenQuill(args.trees, args.learning_rate, scheme), train, args.repeats)
        b = _timed(FenQuill(1, args.learning_rate, scheme), train, args.repeats)
        extra = _median(b) - _median(c)
        print(
            f"| {scheme} | {_median(a):.2f} ({_spread(a)}) | {_median(b):.3f} ({_spread(b)}) "
            f"| {_median(c):.3f} ({_spread(c)}) | {extra:.3f} | {100 * extra / _median(a):.1f} % |",
            flush=True,
        )
    del train, numeric
    gc.collect()

    col = one_column(args.column_rows, args.column_levels)
    alone = _numeric_only(col)
    print(
        f"\nOne categorical column: {col.n_rows:,} rows, {args.column_levels:,} uniform levels, beside one numeric "
        f"column; squared error, 1 tree, {THREADS} threads\n"
    )
    FenQuill(2, args.learning_rate).fit(alone, FenQuill(2, args.learning_rate).features(alone))
    c = _timed(FenQuill(1, args.learning_rate), alone, args.repeats)
    print("| scheme | 1 tree with the column s | 1 tree without s | the column's cost s |")
    print("|---|---:|---:|---:|")
    for scheme in CAT_SCHEMES:
        b = _timed(FenQuill(1, args.learning_rate, scheme), col, args.repeats)
        print(
            f"| {scheme} | {_median(b):.3f} ({_spread(b)}) | {_median(c):.3f} ({_spread(c)}) "
            f"| {_median(b) - _median(c):.3f} |",
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
