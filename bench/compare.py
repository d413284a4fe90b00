#!/usr/bin/env python3
"""fen-quill against the boosting libraries its users already run, at the same
depth, in one run on one machine.

Every library fits the same training rows with matched settings (2 threads,
the same number of boosting rounds and learning rate, depth 3, 254-255 bins,
no sampling, no early stopping; the EBM with its own defaults), then predicts
a fixed block of rows. Each task gets a markdown table of fit seconds,
predict seconds and the holdout deviance from one shared function, with each
figure's ratio to fen-quill's (or, when fen-quill did not run, to the peer
that fitted fastest). The tables are printed and written, with a JSON file
of the same figures, to bench/out/. The libraries' adapters are in
libraries.py; the data, the split and the deviance in datasets.py.

A task with categorical columns (freMTPL2's text columns, highcard's level)
hands them to each library in its own form (the table notes say which), and
fits fen-quill once per training-encoding scheme: kfold (its default, the
reference of the ratios), ordered and loo. --cat-as-codes turns them into
numeric integer codes for every library alike, with one fen-quill row.

    .venv-bench/bin/python bench/compare.py                       # everything
    .venv-bench/bin/python bench/compare.py --rows 20000 --trees 50 --tasks claims
    .venv-bench/bin/python bench/compare.py --tasks fremtpl --cat-as-codes
    .venv-bench/bin/python bench/compare.py --csv my.csv --target y --objective logistic
    .venv-bench/bin/python bench/compare.py --rows 1000000 --tasks regression,claims --libs fen-quill --bagged

Run it through `make bench`, which builds .venv-bench with the peers and
fen-quill. Timings are those of one run: compare them within the run (the
ratios), and take them on a quiet machine, since a 2-thread fit on a busy
2-core machine measures the scheduler more than the library.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
# First, before NumPy: importing it pins the threads of every runtime.
from libraries import CAT_SCHEMES, DEPTH, EBM, LIBRARIES, MAX_BIN, REPO, SEED, THREADS, FenQuill, Library, Unavailable  # noqa: I001

import argparse  # noqa: E402
import datetime  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import datasets  # noqa: E402


# --------------------------------------------------------------------------
# One task


def _tile(data: datasets.Dataset, n: int) -> datasets.Dataset:
    """The rows of data repeated as often as needed to make n."""
    return data.subset(np.arange(n) % data.n_rows)


BAGS = 4
CELL_REFIT_BASE = 1.0


class BaggedFenQuill(FenQuill):
    """fen-quill with outer bagging (--bagged): BAGS bootstrap bags averaged
    into one model, with out-of-bag cell corrections when `cell_refit_base`
    is set. Its ratios are to the single fen-quill fit of the task."""

    def __init__(self, n_trees: int, learning_rate: float, scheme: str | None = None, cell_refit_base=None):
        super().__init__(n_trees, learning_rate, scheme)
        self.cell_refit_base = cell_refit_base
        self.name += f", n_bags {BAGS}" + (f" + cell refit (base {cell_refit_base})" if cell_refit_base else "")

    def small(self):
        return BaggedFenQuill(2, self.learning_rate, self.scheme, self.cell_refit_base)

    def settings(self, objective, data=None):
        settings = super().settings(objective, data) | {"n_bags": BAGS}
        if self.cell_refit_base is not None:
            settings["cell_refit_base"] = self.cell_refit_base
        return settings


def libraries_for(data: datasets.Dataset, args) -> list[Library]:
    """The libraries of a task: fen-quill once per training-encoding scheme
    where the task has categorical columns, and with --bagged its bagged fits
    (default scheme) after all of them."""
    libs = []
    for name in args.libs:
        cls = LIBRARIES[name]
        if cls is FenQuill and data.n_cat:
            libs.extend(FenQuill(args.trees, args.learning_rate, scheme) for scheme in CAT_SCHEMES)
        else:
            libs.append(cls(args.trees, args.learning_rate))
    if args.bagged and "fen-quill" in args.libs:
        scheme = CAT_SCHEMES[0] if data.n_cat else None
        libs.extend(BaggedFenQuill(args.trees, args.learning_rate, scheme, base) for base in (None, CELL_REFIT_BASE))
    return libs


def run_task(data: datasets.Dataset, libs: list[Library], args) -> dict:
    train_rows, test_rows = datasets.holdout_split(data.n_rows)
    train, test = data.subset(train_rows), data.subset(test_rows)
    n_predict = args.predict_rows or test.n_rows
    predict_block = _tile(test, n_predict)
    has_exposure = data.exposure is not None

    task = {
        "name": data.name,
        "objective": data.objective,
        "exposure": has_exposure,
        "n_train": train.n_rows,
        "n_test": test.n_rows,
        "n_features": int(data.x.shape[1]) + data.n_cat,
        "categorical": {name: len(levels) for name, levels in zip(data.cat_names, data.cat_levels)},
        "predict_rows": n_predict,
        "predict_repeats": args.predict_repeats,
        "notes": list(data.notes),
        "results": [],
    }
    # Yardsticks for the deviance column: the training mean alone, and (for
    # synthetic tasks) the generating mean.
    if has_exposure:
        intercept = float(np.sum(train.y, dtype=np.float64) / np.sum(train.exposure, dtype=np.float64))
    else:
        intercept = float(np.mean(train.y, dtype=np.float64))
    const = np.full(test.n_rows, intercept)
    task["deviance_intercept_only"] = datasets.mean_deviance(data.objective, test.y, const, test.exposure)
    if test.truth is not None:
        task["deviance_generating_mean"] = datasets.mean_deviance(data.objective, test.y, test.truth, test.exposure)

    for lib in libs:
        entry = {"library": lib.name, "version": lib.version(), "note": lib.note(data)}
        task["results"].append(entry)
        try:
            lib.check()
            if isinstance(lib, EBM) and train.n_rows > args.ebm_max_rows:
                raise Unavailable(
                    f"{train.n_rows:,} training rows > --ebm-max-rows {args.ebm_max_rows:,}: "
                    "its default fit would take more than a few minutes"
                )
            entry["settings"] = lib.settings(data.objective, data)
        except Unavailable as e:
            entry.update(status="skipped", reason=str(e))
            print(f"  {lib.name}: {e}", flush=True)
            continue
        try:
            # Rows spread over the file: a file sorted by target still gives both classes.
            lib.warm_up(train.subset(np.unique(np.linspace(0, train.n_rows - 1, 500).astype(np.int64))))
            # Each library's form of the columns is made before the clock
            # starts: a user holds the data in some form already.
            features = lib.features(train)
            gc.collect()
            t0 = time.perf_counter()
            model = lib.fit(train, features)
            fit_s = time.perf_counter() - t0
            del features
            pred = np.asarray(lib.predict(model, lib.features(test), test.exposure), dtype=np.float64)
            deviance = datasets.mean_deviance(data.objective, test.y, pred, test.exposure)
            features = lib.features(predict_block)
            predict_s = math.inf
            for _ in range(args.predict_repeats):
                gc.collect()
                t0 = time.perf_counter()
                lib.predict(model, features, predict_block.exposure)
                predict_s = min(predict_s, time.perf_counter() - t0)
            del features
        except Exception as e:  # a peer's failure is a row of the table, not the end of the run
            entry.update(status="failed", reason=f"{type(e).__name__}: {e}")
            print(f"  {lib.name}: failed: {entry['reason']}", flush=True)
            continue
        entry.update(status="ok", fit_seconds=fit_s, predict_seconds=predict_s, deviance=deviance)
        print(f"  {lib.name}: fit {fit_s:.2f} s, predict {predict_s:.2f} s, deviance {deviance:.6g}", flush=True)
        del model

    _add_ratios(task)
    return task


def _add_ratios(task: dict) -> None:
    ran = [r for r in task["results"] if r["status"] == "ok"]
    # fen-quill's first row: its default scheme where it ran once per scheme.
    ref = next((r for r in ran if r["library"].startswith(FenQuill.name)), None)
    if ref is not None:
        task["reference"] = ref["library"]
    elif ran:
        ref = min(ran, key=lambda r: r["fit_seconds"])
        task["reference"] = f"{ref['library']} (fastest fit; {FenQuill.name} did not run)"
    else:
        task["reference"] = None
        return
    for r in ran:
        r["ratios"] = {
            key: (r[key] / ref[key] if ref[key] > 0 else None) for key in ("fit_seconds", "predict_seconds", "deviance")
        }


# --------------------------------------------------------------------------
# Report

OBJECTIVE_TITLES = {
    "squared_error": "squared error",
    "logistic": "logistic",
    "poisson": "Poisson",
}
DEVIANCE_TEXT = {
    "squared_error": "mean squared error",
    "logistic": "mean binomial deviance (2 x log loss)",
    "poisson": "mean Poisson deviance of the counts (expected count = exposure x predicted rate)",
}


def _num(v: float | None, digits: int = 2) -> str:
    return "n/a" if v is None else f"{v:.{digits}f}"


def task_markdown(task: dict) -> str:
    title = OBJECTIVE_TITLES[task["objective"]] + (" with exposure" if task["exposure"] else "")
    n_cat = len(task.get("categorical", {}))
    features = f"{task['n_features']} features" + (f" ({n_cat} categorical)" if n_cat else "")
    lines = [
        f"### {task['name']}: {title}, {task['n_train']:,} training / {task['n_test']:,} holdout rows "
        f"x {features}",
        "",
        f"Predict timed on {task['predict_rows']:,} rows (the holdout rows, repeated as needed; best of "
        f"{task['predict_repeats']}). "
        f"Deviance: {DEVIANCE_TEXT[task['objective']]} on the holdout rows. "
        + (f"Ratios: to {task['reference']}." if task["reference"] else "No library ran."),
        "",
        "| library | version | fit s | predict s | holdout deviance | fit ratio | predict ratio | deviance ratio | notes |",
        "|---|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in task["results"]:
        if r["status"] != "ok":
            lines.append(f"| {r['library']} | {r['version']} | - | - | - | - | - | - | {r['status']}: {r['reason']} |")
            continue
        ratios = r.get("ratios", {})
        lines.append(
            f"| {r['library']} | {r['version']} | {_num(r['fit_seconds'])} | {_num(r['predict_seconds'], 3)} "
            f"| {r['deviance']:.6f} | {_num(ratios.get('fit_seconds'))} | {_num(ratios.get('predict_seconds'))} "
            f"| {_num(ratios.get('deviance'), 4)} | {r['note']} |"
        )
    lines.append("")
    yard = f"Intercept-only deviance {task['deviance_intercept_only']:.6f}"
    if "deviance_generating_mean" in task:
        yard += f"; deviance of the generating mean {task['deviance_generating_mean']:.6f}"
    lines.append("- " + yard + ".")
    lines.extend(f"- {n}." for n in task["notes"])
    lines.append("")
    return "\n".join(lines)


def machine_info() -> dict:
    info = {
        "cores": os.cpu_count(),
        "cpu": platform.processor() or platform.machine(),
        "memory_gib": None,
        "os": platform.platform(),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                info["memory_gib"] = round(int(line.split()[1]) / 2**20, 1)
                break
    except OSError:
        pass
    return info


def report_markdown(run: dict) -> str:
    m = run["machine"]
    s = run["settings"]
    lines = [
        f"Run of {run['date']} on {m['cores']} cores ({m['cpu']}), {m['memory_gib']} GiB memory, {m['os']}, "
        f"Python {m['python']}, NumPy {m['numpy']}.",
        "",
        f"Settings for every library but the EBM: {s['threads']} threads, {s['n_trees']} boosting rounds, "
        f"learning rate {s['learning_rate']}, depth {DEPTH} (CatBoost symmetric trees; LightGBM also num_leaves 8), "
        f"{MAX_BIN} bins (255 where the library counts it so), no row or column sampling, no early stopping, "
        f"seed {SEED}; everything else at each library's defaults (leaf penalties, minimum leaf sizes). "
        f"The EBM runs with its own defaults and {s['threads']} threads. Every library's settings are in "
        "the JSON file.",
        "",
        "Categorical columns: every library is given them as numeric integer codes in sorted level order "
        "(--cat-as-codes)."
        if s.get("cat_as_codes")
        else "Categorical columns: each library takes them in its own form (the notes column says which), "
        "made before its clock starts; fen-quill fits once per training-encoding scheme (cat_leakage "
        f"{', '.join(CAT_SCHEMES)}), and the ratios refer to {CAT_SCHEMES[0]}, its default.",
        "",
    ]
    lines.extend(task_markdown(t) for t in run["tasks"])
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Command line


def _list(value: str, allowed) -> list[str]:
    items = [v.strip() for v in value.split(",") if v.strip()]
    bad = [v for v in items if v not in allowed]
    if bad:
        raise argparse.ArgumentTypeError(f"unknown {', '.join(bad)}; choose from {', '.join(allowed)}")
    return items


TASKS = ("regression", "binary", "claims", "highcard", "fremtpl")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000], help="synthetic task sizes (rows before the 80/20 split)")
    p.add_argument("--trees", type=int, default=1000, help="boosting rounds (default 1000)")
    p.add_argument("--learning-rate", type=float, default=0.1)
    p.add_argument("--libs", type=lambda v: _list(v, LIBRARIES), default=list(LIBRARIES), help=f"comma list of {', '.join(LIBRARIES)}")
    p.add_argument("--tasks", type=lambda v: _list(v, TASKS), default=list(TASKS), help=f"comma list of {', '.join(TASKS)}")
    p.add_argument("--predict-rows", type=int, default=1_000_000, help="rows to time prediction on (0: the holdout set)")
    p.add_argument("--predict-repeats", type=int, default=3, help="time prediction this many times, keep the best")
    p.add_argument("--no-ebm", action="store_true", help="leave out the EBM (slow)")
    p.add_argument("--ebm-max-rows", type=int, default=25_000, help="skip the EBM above this many training rows (default 25000)")
    p.add_argument("--csv", type=Path, help="run on this CSV file (gzip if .gz) instead of the built-in tasks")
    p.add_argument("--target", help="target column of --csv")
    p.add_argument("--exposure", help="exposure column of --csv (Poisson)")
    p.add_argument("--objective", choices=datasets.OBJECTIVES, help="objective of --csv")
    p.add_argument("--drop", default="", help="comma list of --csv columns that are not features (ids)")
    p.add_argument(
        "--cat-as-codes",
        action="store_true",
        help="give categorical columns to every library as numeric integer codes (sorted level order), "
        "with one fen-quill row",
    )
    p.add_argument(
        "--bagged",
        action="store_true",
        help=f"also fit fen-quill with n_bags {BAGS}, without and with cell refit, to set against its single fit",
    )
    p.add_argument("--out", type=Path, default=REPO / "bench" / "out", help="folder for compare.md and compare.json")
    args = p.parse_args(argv)
    if args.csv is not None and (args.target is None or args.objective is None):
        p.error("--csv needs --target and --objective")
    if args.csv is None and (args.target or args.exposure or args.objective or args.drop):
        p.error("--target, --exposure, --objective and --drop go with --csv")
    if args.exposure and args.objective != "poisson":
        p.error("--exposure goes with --objective poisson")
    if args.no_ebm and "ebm" in args.libs:
        args.libs.remove("ebm")
    if min(args.rows) < 10 or args.trees < 1 or args.predict_rows < 0 or args.predict_repeats < 1:
        p.error("--rows must be >= 10, --trees >= 1, --predict-rows >= 0 and --predict-repeats >= 1")
    return args


def datasets_for(args):
    """Yields the tasks one at a time, so that only one is in memory."""
    if args.csv is not None:
        drop = tuple(c.strip() for c in args.drop.split(",") if c.strip())
        categorical = not args.cat_as_codes
        yield lambda: datasets.load_csv(args.csv, args.target, args.objective, args.exposure, drop, categorical=categorical)
        return
    for n in args.rows:
        for name in ("regression", "binary", "claims", "highcard"):
            if name in args.tasks:
                if args.cat_as_codes:
                    yield lambda n=n, name=name: datasets.SYNTHETIC[name](n).as_codes()
                else:
                    yield lambda n=n, name=name: datasets.SYNTHETIC[name](n)
    if "fremtpl" in args.tasks:
        yield lambda: datasets.load_fremtpl(REPO, categorical=not args.cat_as_codes)


def main(argv=None) -> int:
    args = parse_args(argv)
    run = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine_info(),
        "settings": {
            "threads": THREADS,
            "n_trees": args.trees,
            "learning_rate": args.learning_rate,
            "depth": DEPTH,
            "max_bin": MAX_BIN,
            "seed": SEED,
            "split_seed": datasets.SPLIT_SEED,
            "test_fraction": datasets.TEST_FRACTION,
            "cat_as_codes": args.cat_as_codes,
            "command": " ".join(sys.argv[1:]) if argv is None else " ".join(argv),
        },
        "tasks": [],
    }
    args.out.mkdir(parents=True, exist_ok=True)
    for load in datasets_for(args):
        try:
            data = load()
        except (OSError, ValueError) as e:
            print(f"task not run: {e}", file=sys.stderr)
            run.setdefault("tasks_not_run", []).append(str(e))
            continue
        cat = f" + {data.n_cat} categorical" if data.n_cat else ""
        print(f"{data.name}: {data.n_rows:,} rows x {data.x.shape[1]} numeric{cat} features, {data.objective}", flush=True)
        run["tasks"].append(run_task(data, libraries_for(data, args), args))
        del data
        gc.collect()
        # After every task, so that a long run stopped half-way keeps what it measured.
        write_report(run, args.out)

    print()
    print(write_report(run, args.out))
    print(f"written: {args.out / 'compare.md'}, {args.out / 'compare.json'}")
    return 0


def write_report(run: dict, out: Path) -> str:
    text = report_markdown(run)
    if run.get("tasks_not_run"):
        text += "\nTasks not run: " + "; ".join(run["tasks_not_run"]) + "\n"
    (out / "compare.md").write_text(text)
    (out / "compare.json").write_text(json.dumps(run, indent=2, default=str) + "\n")
    return text


if __name__ == "__main__":
    sys.exit(main())
