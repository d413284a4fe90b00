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
from libraries import CAT_SCHEMES, DEPTH, EBM, LIBRARIES, MAX_BIN, PATIENCE, RACE_ROUNDS, REPO, SEED, THREADS, VALIDATION_FRACTION, FenQuill, Library, Unavailable  # noqa: I001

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
    where the task has categorical columns (once per variant in the race,
    with its default scheme, the one early stopping takes), and with --bagged
    its bagged fits (default scheme) after all of them."""
    if args.race:
        return race_libraries(data, args)
    libs = []
    for name in args.libs:
        cls = LIBRARIES[name]
        if cls is FenQuill and data.n_cat:
            libs.extend(FenQuill(args.trees, args.learning_rate, scheme, sampling=args.sampled) for scheme in CAT_SCHEMES)
        else:
            libs.append(cls(args.trees, args.learning_rate, sampling=args.sampled))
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
        if isinstance(lib, EBM) and train.n_rows > args.ebm_max_rows:
            reason = (f"{train.n_rows:,} training rows > --ebm-max-rows {args.ebm_max_rows:,}: "
                      "its default fit would take more than a few minutes")
        else:
            reason = None
        entry = start_entry(task, lib, data, reason)
        if entry is None:
            continue
        try:
            warm_up(lib, train)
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


def start_entry(task: dict, lib: Library, data: datasets.Dataset, refused: str | None = None, **extra) -> dict | None:
    """The library's row of the task; None, with the row saying why, when
    the library cannot run here or `refused` says it should not."""
    entry = {"library": lib.name, "version": lib.version(), "note": lib.note(data), **extra}
    task["results"].append(entry)
    try:
        lib.check()
        if refused:
            raise Unavailable(refused)
        entry["settings"] = lib.settings(data.objective, data)
    except Unavailable as e:
        entry.update(status="skipped", reason=str(e))
        print(f"  {lib.name}: {e}", flush=True)
        return None
    return entry


def warm_up(lib: Library, train: datasets.Dataset) -> None:
    # Rows spread over the file: a file sorted by target still gives both classes.
    lib.warm_up(train.subset(np.unique(np.linspace(0, train.n_rows - 1, 500).astype(np.int64))))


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
# The race

# fen-quill's rows in the race, as --variants takes them: ';' between
# variants, ',' between the settings of one. rs: random_strength as a share
# of the data's gain scale (datasets.gain_scale of the training rows); lr:
# learning rate; refine: leaf_refine_steps; ridge: ridge_refit_l2 as a share
# of the training rows' Hessian total (datasets.hessian_total); dart:
# dart_drop_rate; rounds: a round budget of its own.
DEFAULT_VARIANTS = "plain;rs=0.01;lr=0.3;refine=2;rounds=200;rounds=200,ridge=0.01;dart=0.1"
VARIANT_KEYS = {"rs", "lr", "refine", "ridge", "dart", "rounds"}


def parse_variants(text: str) -> list[dict]:
    variants = []
    for item in (v.strip() for v in text.split(";")):
        if not item:
            continue
        settings = {}
        if item != "plain":
            for pair in item.split(","):
                key, _, value = pair.partition("=")
                key = key.strip()
                if key not in VARIANT_KEYS or not value:
                    raise argparse.ArgumentTypeError(f"bad variant setting {pair!r}; keys: {', '.join(sorted(VARIANT_KEYS))}")
                settings[key] = float(value)
        variants.append(settings)
    return variants


def race_variant(settings: dict, data: datasets.Dataset, args) -> FenQuill:
    options, label = {}, []
    lr = settings.get("lr", args.learning_rate)
    if "lr" in settings:
        label.append(f"lr {lr:g}")
    if "rs" in settings:
        # Gains grow with the rows and the target's spread: the noise is
        # given as a share of the data's own gain scale.
        options["random_strength"] = settings["rs"] * datasets.gain_scale(data.objective, data.y, data.exposure)
        label.append(f"random_strength {settings['rs']:g} x scale")
    if "refine" in settings:
        options["leaf_refine_steps"] = int(settings["refine"])
        label.append(f"leaf_refine_steps {int(settings['refine'])}")
    if "ridge" in settings:
        options["ridge_refit_l2"] = settings["ridge"] * datasets.hessian_total(data.objective, data.y, data.exposure)
        label.append(f"ridge refit l2 {settings['ridge']:g} x Hessian total")
    if "dart" in settings:
        options["dart_drop_rate"] = settings["dart"]
        label.append(f"DART {settings['dart']:g}")
    rounds = int(settings.get("rounds", args.race_rounds))
    if "rounds" in settings:
        label.append(f"at most {rounds} rounds")
    # Early stopping takes categorical columns under the default scheme only.
    scheme = CAT_SCHEMES[0] if data.n_cat else None
    return FenQuill(rounds, lr, scheme, options=options, label=", ".join(label) or "plain")


def race_libraries(data: datasets.Dataset, args) -> list[Library]:
    libs = []
    for name in args.libs:
        cls = LIBRARIES[name]
        if cls is FenQuill:
            libs.extend(race_variant(v, data, args) for v in args.variants)
        elif cls is not EBM:  # its own early stopping and rounds; not in the race
            libs.append(cls(args.race_rounds, args.learning_rate))
    return libs


INVERSE_LINK = {
    "squared_error": lambda raw: raw,
    "logistic": lambda raw: 1.0 / (1.0 + np.exp(-raw)),
    "poisson": lambda raw: np.exp(np.clip(raw, -30.0, 30.0)),
}

def staged_deviance_fn(test: datasets.Dataset):
    def deviance(raw):
        return datasets.mean_deviance(test.objective, test.y, INVERSE_LINK[test.objective](raw), test.exposure)

    return deviance


# The holdout deviance is looked at every STAGE_STEP rounds, then round by
# round within the first step that reached the target.
STAGE_STEP = 10


def first_round_at(lib: Library, model, features, test: datasets.Dataset, target: float, rounds: int) -> int | None:
    """The first t <= rounds at which the model's first t rounds score a
    holdout deviance at or below target, or None."""
    deviance = staged_deviance_fn(test)
    counts = list(range(STAGE_STEP, rounds + 1, STAGE_STEP))
    if not counts or counts[-1] != rounds:
        counts.append(rounds)
    before = 0
    for t, raw in zip(counts, lib.staged_raw(model, features, counts)):
        if deviance(raw) <= target:
            fine = list(range(before + 1, t + 1))
            for u, raw_u in zip(fine, lib.staged_raw(model, features, fine)):
                if deviance(raw_u) <= target:
                    return u
            return t
        before = t
    return None


def race_task(data: datasets.Dataset, libs: list[Library], args) -> dict:
    train_rows, test_rows = datasets.holdout_split(data.n_rows)
    train, test = data.subset(train_rows), data.subset(test_rows)
    validation = FenQuill.validation_rows(train.n_rows)
    task = {
        "name": data.name,
        "objective": data.objective,
        "exposure": data.exposure is not None,
        "n_train": train.n_rows - len(validation),
        "n_validation": len(validation),
        "n_test": test.n_rows,
        "n_features": int(data.x.shape[1]) + data.n_cat,
        "categorical": {name: len(levels) for name, levels in zip(data.cat_names, data.cat_levels)},
        "gain_scale": datasets.gain_scale(train.objective, train.y, train.exposure),
        "notes": list(data.notes),
        "results": [],
    }
    kept_models = []
    for lib in libs:
        entry = start_entry(task, lib, data, peer=not isinstance(lib, FenQuill))
        if entry is None:
            continue
        try:
            warm_up(lib, train)
            one_round = lib.with_rounds(1)
            inputs = one_round.race_inputs(train, validation)
            gc.collect()
            t0 = time.perf_counter()
            one_round.race_fit(inputs)
            one_s = time.perf_counter() - t0
            gc.collect()
            t0 = time.perf_counter()
            model = lib.race_fit(inputs)
            fit_s = time.perf_counter() - t0
            del inputs
            features = lib.features(test)
            pred = np.asarray(lib.predict(model, features, test.exposure), dtype=np.float64)
            deviance = datasets.mean_deviance(data.objective, test.y, pred, test.exposure)
            kept, fitted = lib.race_rounds(model)
        except Exception as e:  # a peer's failure is a row of the table, not the end of the run
            entry.update(status="failed", reason=f"{type(e).__name__}: {e}")
            print(f"  {lib.name}: failed: {entry['reason']}", flush=True)
            continue
        entry.update(status="ok", fit_seconds=fit_s, one_round_seconds=one_s, deviance=deviance,
                     rounds_kept=int(kept), rounds_fitted=int(fitted), path_is_prefix=lib.path_is_prefix)
        print(f"  {lib.name}: fit {fit_s:.2f} s, {kept}/{fitted} rounds, deviance {deviance:.6g}", flush=True)
        kept_models.append((entry, lib, model, features))

    peers = [r for r in task["results"] if r["status"] == "ok" and r["peer"]]
    if not peers:
        task["target"] = None
        return task
    best_peer = min(peers, key=lambda r: r["deviance"])
    task["target"] = best_peer["deviance"]
    task["target_library"] = best_peer["library"]
    for entry, lib, model, features in kept_models:
        entry["deviance_ratio"] = entry["deviance"] / task["target"]
        if not lib.path_is_prefix:
            # Only the finished model is known: it reached the target at
            # the end of its fit, or never.
            reached = entry["deviance"] <= task["target"]
            entry.update(first_round=None, seconds_to_target=fit_s_or_none(entry, reached), at_end=True)
            continue
        # The staged scores must give back the kept model's deviance, or the
        # rounds found from them mean nothing.
        kept = entry["rounds_kept"]
        staged = staged_deviance_fn(test)(next(iter(lib.staged_raw(model, features, [kept]))))
        entry["staged_mismatch"] = staged / entry["deviance"] - 1.0
        if abs(entry["staged_mismatch"]) > 1e-5:
            print(f"  {lib.name}: staged deviance {staged:.8g} != model's {entry['deviance']:.8g}", flush=True)
        t = first_round_at(lib, model, features, test, task["target"], kept)
        entry["first_round"] = t
        entry["at_end"] = False
        entry["seconds_to_target"] = None if t is None else seconds_at_round(entry, t)
    del kept_models
    reached = [r for r in peers if r.get("seconds_to_target") is not None]
    task["fastest_peer_seconds"] = min((r["seconds_to_target"] for r in reached), default=None)
    return task


def fit_s_or_none(entry: dict, reached: bool) -> float | None:
    return entry["fit_seconds"] if reached else None


def seconds_at_round(entry: dict, t: int) -> float:
    """The fit's clock after t rounds: the one-round fit's time (its set-up
    and first round), then the rest of the fit spread evenly over the
    remaining rounds fitted (validation scoring included)."""
    one, whole, n = entry["one_round_seconds"], entry["fit_seconds"], entry["rounds_fitted"]
    if n <= 1:
        return whole
    return one + max(whole - one, 0.0) * (t - 1) / (n - 1)


def race_markdown(task: dict) -> str:
    title, features = _task_kind(task)
    lines = [
        f"### Race, {task['name']}: {title}, {task['n_train']:,} training + {task['n_validation']:,} validation / "
        f"{task['n_test']:,} holdout rows x {features}",
        "",
    ]
    if task.get("target") is None:
        lines += ["No peer ran: no target.", ""]
    else:
        lines += [
            f"Target: the best peer's holdout deviance, {task['target']:.6f} ({task['target_library']}). "
            f"Deviance: {DEVIANCE_TEXT[task['objective']]} on the holdout rows, of the model each library keeps. "
            f"Gain scale of the training rows (random_strength yardstick): {task['gain_scale']:.6g}.",
            "",
        ]
    lines += [
        "| library | holdout deviance | vs target | rounds kept | rounds fitted | fit s | first round at target "
        "| s to target | vs fastest peer | notes |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    fastest = task.get("fastest_peer_seconds")
    for r in task["results"]:
        if r["status"] != "ok":
            lines.append(f"| {r['library']} | - | - | - | - | - | - | - | - | {r['status']}: {r['reason']} |")
            continue
        secs = r.get("seconds_to_target")
        if r.get("at_end"):
            first = "end" if secs is not None else "never"
        else:
            first = "never" if r.get("first_round") is None else str(r["first_round"])
        secs_text = "never" if secs is None else f"{secs:.2f}"
        vs = "-" if secs is None or not fastest else f"{secs / fastest:.2f}"
        ratio = _num(r.get("deviance_ratio"), 4)
        lines.append(
            f"| {r['library']} | {r['deviance']:.6f} | {ratio} | {r['rounds_kept']} | {r['rounds_fitted']} "
            f"| {r['fit_seconds']:.2f} | {first} | {secs_text} | {vs} | {r['note']} |"
        )
    lines.append("")
    lines.extend(f"- {n}." for n in task["notes"])
    lines.append("")
    return "\n".join(lines)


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


def _task_kind(task: dict) -> tuple[str, str]:
    """The heading's words for the objective and for the columns."""
    title = OBJECTIVE_TITLES[task["objective"]] + (" with exposure" if task["exposure"] else "")
    n_cat = len(task.get("categorical", {}))
    features = f"{task['n_features']} features" + (f" ({n_cat} categorical)" if n_cat else "")
    return title, features


def task_markdown(task: dict) -> str:
    title, features = _task_kind(task)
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
    ]
    if s.get("race"):
        lines += [
            f"The race: every library fits with early stopping, {s['threads']} threads, learning rate "
            f"{s['learning_rate']} (fen-quill variants as labelled), depth {DEPTH} (CatBoost symmetric trees; LightGBM "
            f"also num_leaves 8), {MAX_BIN} bins (255 where the library counts it so), no sampling, seed {SEED}, "
            f"at most {s['race_rounds']} rounds, patience {PATIENCE} rounds. fen-quill holds back "
            f"validation_fraction {VALIDATION_FRACTION} of the training rows itself (its carve-out, read through "
            "_Booster.validation_rows); every peer grows its trees on the other training rows and stops on exactly "
            "those rows (LightGBM, XGBoost, CatBoost keep the best round; scikit-learn keeps every round, by its "
            "own rule: no round of the last 50 better than the one before them). The target is the best peer's "
            "holdout deviance; 'first round at target' is the first t whose first t rounds score at most that "
            f"(staged raw scores, looked at every {STAGE_STEP} rounds, then round by round); 's to target' is the "
            "fit's clock at that round, taken as a one-round fit's time plus the rest of the fit spread evenly "
            "over the rounds fitted. DART and ridge-refit rows: the finished model only ('end': it is at or below "
            "the target when the fit ends). 'vs fastest peer': s to target over the fastest peer's.",
            "",
        ]
        lines.extend(race_markdown(t) for t in run["tasks"])
        return "\n".join(lines)
    sampling = (
        f"row and column sampling at {s['sampled']} (each library's own kind, in the notes column)"
        if s.get("sampled")
        else "no row or column sampling"
    )
    lines += [
        f"Settings for every library but the EBM: {s['threads']} threads, {s['n_trees']} boosting rounds, "
        f"learning rate {s['learning_rate']}, depth {DEPTH} (CatBoost symmetric trees; LightGBM also num_leaves 8), "
        f"{MAX_BIN} bins (255 where the library counts it so), {sampling}, no early stopping, "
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


TASKS = ("regression", "binary", "claims", "highcard", "smooth", "fremtpl")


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
    p.add_argument(
        "--sampled",
        nargs="?",
        type=float,
        const=0.5,
        default=None,
        help="draw this share (default 0.5) of the rows and of the columns for each tree, each library its own way",
    )
    p.add_argument("--race", action="store_true", help="the race: early stopping on fen-quill's validation rows, time to the best peer's deviance")
    p.add_argument("--race-rounds", type=int, default=RACE_ROUNDS, help=f"round budget of the race (default {RACE_ROUNDS})")
    p.add_argument(
        "--variants",
        type=parse_variants,
        default=parse_variants(DEFAULT_VARIANTS),
        help=f"fen-quill's rows in the race (default {DEFAULT_VARIANTS!r}); keys rs (random_strength as a share of "
        "the data's gain scale), lr, refine, ridge, dart, rounds",
    )
    p.add_argument("--out", type=Path, default=REPO / "bench" / "out", help="folder for compare.md and compare.json")
    args = p.parse_args(argv)
    if args.race and args.sampled:
        p.error("--race and --sampled are separate runs")
    if args.sampled is not None and not 0 < args.sampled < 1:
        p.error("--sampled takes a share in (0, 1)")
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
        for name in ("regression", "binary", "claims", "highcard", "smooth"):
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
            "sampled": args.sampled,
            "race": args.race,
            "race_rounds": args.race_rounds if args.race else None,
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
        run_one = race_task if args.race else run_task
        run["tasks"].append(run_one(data, libraries_for(data, args), args))
        del data
        gc.collect()
        # After every task, so that a long run stopped half-way keeps what it measured.
        write_report(run, args.out)

    print()
    print(write_report(run, args.out))
    stem = report_stem(run)
    print(f"written: {args.out / (stem + '.md')}, {args.out / (stem + '.json')}")
    return 0


def report_stem(run: dict) -> str:
    """compare, race or sampled: each kind of run keeps its own files."""
    s = run["settings"]
    return "race" if s.get("race") else "sampled" if s.get("sampled") else "compare"


def write_report(run: dict, out: Path) -> str:
    text = report_markdown(run)
    if run.get("tasks_not_run"):
        text += "\nTasks not run: " + "; ".join(run["tasks_not_run"]) + "\n"
    stem = report_stem(run)
    (out / f"{stem}.md").write_text(text)
    (out / f"{stem}.json").write_text(json.dumps(run, indent=2, default=str) + "\n")
    return text


if __name__ == "__main__":
    sys.exit(main())
