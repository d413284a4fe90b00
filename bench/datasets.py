"""Data for the comparison benchmark: seeded synthetic tasks, the real
claim-frequency task, any user CSV, the holdout split and the one deviance
every library is scored with.

Only NumPy and the standard library are used here, so that the scoring cannot
differ with the set of peer libraries installed.

Synthetic tasks share one feature generator: 20 numeric columns of mixed
shapes, of which 12 carry signal and 8 are pure noise. The signal (on the
link scale) is a sum of known main effects and three pairwise interactions:

    f = 0.6 x0 + 0.5 sin(2 x1) + 0.4 [x2 > 0.5] - 0.3 [x2 missing]
        + 2 (x5 - 0.5)^2 - 0.3 log(x8) + 0.08 x10 + 0.25 x12 - 0.1 x13
        + 0.4 x0 x3                      (smooth x smooth)
        + 0.6 [x6 > 0.5] [x7 < 0.3]      (step x step)
        + 0.15 x11 [x12 = 1]             (count x flag)

with columns x2, x6, x11 and x15 missing (NaN) at 3 to 10 % of rows, and a
missing x6 or x11 contributing nothing. The three tasks scale f to a
sensible signal-to-noise ratio for their objective.

A fourth synthetic task, highcard, has its own generator: four numeric
columns and one categorical column of 2,000 levels with Zipf-like
frequencies and heavy-tailed level effects (see make_highcard). A fifth,
smooth, is a squared-error target of strong smooth effects and one product
(see make_smooth): where a tree that may split each feature only once needs
the most trees.
"""

from __future__ import annotations

import csv
import gzip
import math
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

N_FEATURES = 20
OBJECTIVES = ("squared_error", "logistic", "poisson")

# One fixed seed per synthetic task, and one for every holdout split.
TASK_SEEDS = {"regression": 101, "binary": 202, "claims": 303, "highcard": 404, "smooth": 505}
SPLIT_SEED = 2026
TEST_FRACTION = 0.2

# Rows whose claim count is above this are counted as this many claims on the
# real frequency task (a common convention for freMTPL2freq).
CLAIM_CAP = 4


@dataclass
class Dataset:
    """A task: numeric features as C-contiguous float32 (possibly no
    columns), targets and exposures as float32. `exposure` is None unless the
    objective is Poisson with an exposure column. `notes` are shown under the
    task's table.

    Categorical columns, if any, sit beside x rather than in it: `cat_codes`
    holds, per row and column, the index of the row's label in that column's
    `cat_levels` (-1 for an empty cell), so that a subset of rows is a plain
    index and every library can be handed the same labels in its own form.
    They count after the numeric columns (feature n_numeric + j)."""

    name: str
    objective: str
    x: np.ndarray
    y: np.ndarray
    exposure: np.ndarray | None = None
    feature_names: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    # The generating mean on the response scale (rate per unit exposure for
    # Poisson), known only for synthetic tasks: the floor no fit can beat on
    # average.
    truth: np.ndarray | None = None
    cat_names: list[str] = field(default_factory=list)
    cat_levels: list[list[str]] = field(default_factory=list)
    cat_codes: np.ndarray | None = None  # (n_rows, n_cat) int32

    @property
    def n_rows(self) -> int:
        return int(self.x.shape[0])

    @property
    def n_cat(self) -> int:
        return len(self.cat_names)

    def subset(self, rows: np.ndarray) -> "Dataset":
        return Dataset(
            self.name,
            self.objective,
            np.ascontiguousarray(self.x[rows]),
            self.y[rows],
            None if self.exposure is None else self.exposure[rows],
            self.feature_names,
            self.notes,
            None if self.truth is None else self.truth[rows],
            self.cat_names,
            self.cat_levels,
            None if self.cat_codes is None else np.ascontiguousarray(self.cat_codes[rows]),
        )

    def cat_labels(self, missing: str = "") -> list[list[str]]:
        """Each categorical column as a list of str, one label per row; an
        empty cell becomes `missing`. The lists share one str object per
        level, so a million rows cost a million pointers, not a million
        strings."""
        out = []
        for j, levels in enumerate(self.cat_levels):
            table = np.array(list(levels) + [missing], dtype=object)
            # -1 picks the last entry: the empty cell.
            out.append(table[self.cat_codes[:, j]].tolist())
        return out

    def cat_as_float_codes(self) -> np.ndarray:
        """The codes as float32 (NaN for an empty cell), shape (n_rows, n_cat)."""
        if self.cat_codes is None:
            return np.empty((self.n_rows, 0), dtype=np.float32)
        codes = self.cat_codes.astype(np.float32)
        codes[self.cat_codes < 0] = np.nan
        return codes

    def x_with_codes(self) -> np.ndarray:
        """The numeric columns, then the categorical ones as integer codes
        (NaN for an empty cell): the one array for a library that is given
        the categories as numbers."""
        if not self.n_cat:
            return self.x
        return np.ascontiguousarray(np.hstack([self.x, self.cat_as_float_codes()]))

    def as_codes(self) -> "Dataset":
        """The same task with the categorical columns turned into numeric
        integer-code columns after the others, for every library alike."""
        if not self.n_cat:
            return self
        notes = [n for n in self.notes if not n.startswith(CAT_NOTE)]
        levels = ", ".join(f"{c} ({len(lv):,} levels)" for c, lv in zip(self.cat_names, self.cat_levels))
        notes.append(f"{CODES_NOTE}: {levels}")
        return Dataset(
            self.name,
            self.objective,
            self.x_with_codes(),
            self.y,
            self.exposure,
            self.feature_names + self.cat_names,
            notes,
            self.truth,
        )


CAT_NOTE = "categorical columns, passed to each library as the table notes say"
CODES_NOTE = "text columns as integer codes in sorted level order, for every library alike"


# --------------------------------------------------------------------------
# Synthetic tasks


def _features(n_rows: int, rng: np.random.Generator) -> np.ndarray:
    x = np.empty((n_rows, N_FEATURES), dtype=np.float64)
    x[:, 0:5] = rng.standard_normal((n_rows, 5))
    x[:, 5:8] = rng.random((n_rows, 3))
    x[:, 8:10] = rng.lognormal(0.0, 1.0, (n_rows, 2))
    x[:, 10:12] = rng.poisson(3.0, (n_rows, 2))  # heavily tied counts
    x[:, 12] = rng.integers(0, 2, n_rows)  # a flag
    x[:, 13] = rng.integers(0, 5, n_rows)  # a five-level code
    x[:, 14:20] = rng.standard_normal((n_rows, 6))
    for col, rate in ((2, 0.05), (6, 0.10), (11, 0.03), (15, 0.05)):
        x[rng.random(n_rows) < rate, col] = np.nan
    return x


def signal(x: np.ndarray) -> np.ndarray:
    """The known link-scale signal f of the module docstring, in float64."""
    x = np.asarray(x, dtype=np.float64)
    x2_missing = np.isnan(x[:, 2])
    with np.errstate(invalid="ignore"):
        x2_high = np.where(x2_missing, 0.0, x[:, 2] > 0.5)
        x6_high = np.where(np.isnan(x[:, 6]), 0.0, x[:, 6] > 0.5)
    x11 = np.nan_to_num(x[:, 11], nan=0.0)
    return (
        0.6 * x[:, 0]
        + 0.5 * np.sin(2.0 * x[:, 1])
        + 0.4 * x2_high
        - 0.3 * x2_missing
        + 2.0 * (x[:, 5] - 0.5) ** 2
        - 0.3 * np.log(x[:, 8])
        + 0.08 * x[:, 10]
        + 0.25 * x[:, 12]
        - 0.1 * x[:, 13]
        + 0.4 * x[:, 0] * x[:, 3]
        + 0.6 * x6_high * (x[:, 7] < 0.3)
        + 0.15 * x11 * (x[:, 12] == 1)
    )


def _synthetic(name, objective, x, y, truth, note, exposure=None) -> Dataset:
    return Dataset(
        name,
        objective,
        np.ascontiguousarray(x, dtype=np.float32),
        y.astype(np.float32),
        None if exposure is None else exposure.astype(np.float32),
        feature_names=[f"x{j}" for j in range(N_FEATURES)],
        notes=[f"synthetic: {note}"],
        truth=truth,
    )


def make_regression(n_rows: int, seed: int = TASK_SEEDS["regression"]) -> Dataset:
    rng = np.random.default_rng(seed)
    x = _features(n_rows, rng)
    mean = 2.0 * signal(x)
    y = mean + rng.standard_normal(n_rows)
    return _synthetic("regression", "squared_error", x, y, mean, f"y = 2 f + N(0, 1) noise, seed {seed}")


def make_binary(n_rows: int, seed: int = TASK_SEEDS["binary"]) -> Dataset:
    rng = np.random.default_rng(seed)
    x = _features(n_rows, rng)
    p = 1.0 / (1.0 + np.exp(-(1.5 * signal(x) - 1.5)))
    y = rng.random(n_rows) < p
    return _synthetic("binary", "logistic", x, y, p, f"y ~ Bernoulli(sigmoid(1.5 f - 1.5)), seed {seed}")


def make_claims(n_rows: int, seed: int = TASK_SEEDS["claims"]) -> Dataset:
    rng = np.random.default_rng(seed)
    x = _features(n_rows, rng)
    # Policy years: most policies run the whole year, the rest a part of it.
    exposure = np.where(rng.random(n_rows) < 0.6, 1.0, rng.uniform(0.02, 1.0, n_rows))
    rate = np.exp(0.5 * signal(x) - 2.6)
    y = rng.poisson(exposure * rate)
    note = f"counts ~ Poisson(exposure exp(0.5 f - 2.6)), seed {seed}"
    return _synthetic("claims", "poisson", x, y, rate, note, exposure)


SMOOTH_NOISE = 0.5


def make_smooth(n_rows: int, seed: int = TASK_SEEDS["smooth"]) -> Dataset:
    """y = x0 + sin(x1) + x2 x3 + N(0, 0.5^2) noise over 20 standard normal
    columns, 16 of them pure noise. A straight line, a wave and a product:
    peers fit x0 and sin(x1) with several cuts of one feature in each tree,
    fen-quill with one cut per feature per tree."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, N_FEATURES))
    mean = x[:, 0] + np.sin(x[:, 1]) + x[:, 2] * x[:, 3]
    y = mean + SMOOTH_NOISE * rng.standard_normal(n_rows)
    note = f"y = x0 + sin(x1) + x2 x3 + N(0, {SMOOTH_NOISE}^2) noise, x ~ N(0, 1) in 20 columns, seed {seed}"
    return _synthetic("smooth", "squared_error", x, y, mean, note)


# highcard's categorical column.
HIGHCARD_LEVELS = 2000
HIGHCARD_ZIPF = 1.1
HIGHCARD_NUMERIC = 4


def highcard_level_table(n_levels: int = HIGHCARD_LEVELS, seed: int = TASK_SEEDS["highcard"]):
    """highcard's levels: (labels, probabilities, effects), one entry per
    level, in order of frequency rank. Drawn from their own generator so
    that every size of the task shares the same levels and effects."""
    rng = np.random.default_rng([seed, 1])
    rank = np.arange(1, n_levels + 1, dtype=np.float64)
    prob = rank**-HIGHCARD_ZIPF
    prob /= prob.sum()
    # Student t with 3 degrees of freedom: most levels move the rate by a
    # few tens of percent, a few by a factor of several.
    effect = np.clip(0.4 * rng.standard_t(3.0, n_levels), -2.5, 2.5)
    # Names in an order unrelated to frequency and effect, so that sorted
    # integer codes carry no signal of their own.
    names = np.array([f"L{i:04d}" for i in rng.permutation(n_levels)], dtype=object)
    return names, prob, effect


def make_highcard(n_rows: int, seed: int = TASK_SEEDS["highcard"]) -> Dataset:
    """Claim counts with exposure whose rate depends on four numeric columns
    (x3 is noise) and on one categorical column of 2,000 levels:

        log rate = -2.3 + 0.3 x0 + 0.4 [x1 > 0.6] - 0.2 log(x2) + b(level)

    The level frequencies fall off as rank^-1.1 (at 800,000 training rows
    about 1,300 of the 2,000 levels have under 100 rows, the rarest about
    20; at 80,000 most levels have fewer than 10), and the level effects b are 0.4 t(3), clipped to [-2.5, 2.5].
    Poisson with exposure because that is where a high-cardinality column
    (vehicle model, postcode) meets fen-quill's users, and because rare
    levels with a handful of claims are where a target encoding most easily
    learns its own noise."""
    names, prob, effect = highcard_level_table(seed=seed)
    rng = np.random.default_rng(seed)
    x = np.empty((n_rows, HIGHCARD_NUMERIC), dtype=np.float64)
    x[:, 0] = rng.standard_normal(n_rows)
    x[:, 1] = rng.random(n_rows)
    x[:, 2] = rng.lognormal(0.0, 0.5, n_rows)
    x[:, 3] = rng.standard_normal(n_rows)
    rank = rng.choice(len(prob), size=n_rows, p=prob)
    exposure = np.where(rng.random(n_rows) < 0.6, 1.0, rng.uniform(0.02, 1.0, n_rows))
    rate = np.exp(-2.3 + 0.3 * x[:, 0] + 0.4 * (x[:, 1] > 0.6) - 0.2 * np.log(x[:, 2]) + effect[rank])
    y = rng.poisson(exposure * rate)
    # Codes index the levels in sorted order, as a CSV load would give them.
    order = np.argsort(names)
    code_of_rank = np.empty(len(names), dtype=np.int32)
    code_of_rank[order] = np.arange(len(names), dtype=np.int32)
    note = (
        f"counts ~ Poisson(exposure exp(-2.3 + 0.3 x0 + 0.4 [x1 > 0.6] - 0.2 log(x2) + b(level))), x3 noise, "
        f"level: {len(names):,} levels with frequencies ~ rank^-{HIGHCARD_ZIPF}, b ~ 0.4 t(3) clipped to +-2.5, "
        f"seed {seed}"
    )
    return Dataset(
        "highcard",
        "poisson",
        np.ascontiguousarray(x, dtype=np.float32),
        y.astype(np.float32),
        exposure.astype(np.float32),
        feature_names=[f"x{j}" for j in range(HIGHCARD_NUMERIC)],
        notes=[f"synthetic: {note}", f"{CAT_NOTE}: level ({len(names):,} levels)"],
        truth=rate,
        cat_names=["level"],
        cat_levels=[list(names[order])],
        cat_codes=code_of_rank[rank].reshape(n_rows, 1),
    )


SYNTHETIC = {
    "regression": make_regression,
    "binary": make_binary,
    "claims": make_claims,
    "highcard": make_highcard,
    "smooth": make_smooth,
}


# --------------------------------------------------------------------------
# Files


def _open_text(path: Path):
    if path.suffix == ".gz":
        return gzip.open(path, "rt", newline="")
    return open(path, newline="")


def _column(values: list[str]) -> tuple[np.ndarray, list[str] | None]:
    """A numeric column as float64 (empty cells are NaN), or a text column as
    integer codes in sorted order of its levels (empty cells are NaN) with
    the levels."""
    try:
        return np.array([float(v) if v.strip() else math.nan for v in values]), None
    except ValueError:
        pass
    levels = sorted({v for v in values if v.strip()})
    code = {level: float(i) for i, level in enumerate(levels)}
    return np.array([code.get(v, math.nan) for v in values]), levels


def load_csv(
    path: str | Path,
    target: str,
    objective: str,
    exposure: str | None = None,
    drop: tuple[str, ...] = (),
    name: str | None = None,
    categorical: bool = True,
) -> Dataset:
    """Reads a CSV file (gzip when it ends in .gz) with a header row. Every
    column other than the target, the exposure and `drop` becomes a feature.
    A text column becomes a categorical column (its labels, empty cells
    apart), or, with categorical=False, a numeric column of integer codes in
    sorted level order at its place among the others, the same codes for
    every library."""
    if objective not in OBJECTIVES:
        raise ValueError(f"objective must be one of {', '.join(OBJECTIVES)}, got {objective!r}")
    path = Path(path)
    with _open_text(path) as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    wanted = [target] + ([exposure] if exposure else []) + list(drop)
    for col in wanted:
        if col not in header:
            raise ValueError(f"column {col!r} not in {path.name} (columns: {', '.join(header)})")
    columns = {name_: [r[i] for r in rows] for i, name_ in enumerate(header)}

    y, levels = _column(columns[target])
    if levels is not None or np.isnan(y).any():
        raise ValueError(f"target {target!r} must be numeric with no empty cells")
    e = None
    if exposure:
        e, levels = _column(columns[exposure])
        if levels is not None or not np.all(e > 0):
            raise ValueError(f"exposure {exposure!r} must be numeric and > 0")

    features = [c for c in header if c not in wanted]
    numeric, numeric_names, text = [], [], []
    cat_names, cat_levels, cat_codes = [], [], []
    for col in features:
        values, levels = _column(columns[col])
        if levels is not None:
            text.append(f"{col} ({len(levels):,} levels)")
        if levels is not None and categorical:
            cat_names.append(col)
            cat_levels.append(levels)
            cat_codes.append(np.where(np.isnan(values), -1, values).astype(np.int32))
        else:
            numeric.append(values)
            numeric_names.append(col)
    x = np.empty((len(rows), len(numeric)), dtype=np.float32)
    for j, values in enumerate(numeric):
        x[:, j] = values
    notes = [f"file {path.name}: {len(rows):,} rows, {len(features)} features"]
    if text:
        notes.append(f"{CAT_NOTE if categorical else CODES_NOTE}: {', '.join(text)}")
    return Dataset(
        name or path.stem.split(".")[0],
        objective,
        np.ascontiguousarray(x),
        y.astype(np.float32),
        None if e is None else e.astype(np.float32),
        feature_names=numeric_names,
        notes=notes,
        cat_names=cat_names,
        cat_levels=cat_levels,
        cat_codes=np.ascontiguousarray(np.stack(cat_codes, axis=1)) if cat_codes else None,
    )


def fremtpl_path(repo_root: str | Path) -> Path:
    """The French motor claim-frequency file, kept beside the repository and
    never copied into it."""
    return Path(repo_root).resolve().parent / "shared" / "data" / "freMTPL2freq.csv.gz"


def load_fremtpl(repo_root: str | Path, categorical: bool = True) -> Dataset:
    """freMTPL2freq: Area, VehBrand, VehGas and Region are its text columns."""
    data = load_csv(
        fremtpl_path(repo_root),
        "ClaimNb",
        "poisson",
        exposure="Exposure",
        drop=("IDpol",),
        name="freMTPL2freq",
        categorical=categorical,
    )
    capped = int(np.count_nonzero(data.y > CLAIM_CAP))
    data.y = np.minimum(data.y, np.float32(CLAIM_CAP))
    data.notes.append(f"ClaimNb capped at {CLAIM_CAP} ({capped} policies); exposure Exposure (years)")
    return data


# --------------------------------------------------------------------------
# Split and score


def holdout_split(n_rows: int, seed: int = SPLIT_SEED, test_fraction: float = TEST_FRACTION):
    """Seeded random split by row: (train rows, test rows), each sorted."""
    order = np.random.default_rng(seed).permutation(n_rows)
    n_test = int(round(n_rows * test_fraction))
    return np.sort(order[n_test:]), np.sort(order[:n_test])


def gain_scale(objective: str, y, exposure=None) -> float:
    """Half the sum of g^2 / h over the rows at the intercept (the training
    mean, or mean rate): the split gain a tree would earn if it could put
    every row in a leaf of its own, and so the yardstick of a split gain on
    this data. Unit weights. Squared error: half the sum of squares about
    the mean; logistic: n / 2; Poisson: half the Pearson statistic."""
    y = np.asarray(y, dtype=np.float64)
    if objective == "squared_error":
        return float(0.5 * np.sum((y - np.mean(y)) ** 2))
    if objective == "logistic":
        p = np.mean(y)
        return float(0.5 * np.sum((y - p) ** 2) / (p * (1.0 - p)))
    if objective == "poisson":
        e = np.ones_like(y) if exposure is None else np.asarray(exposure, dtype=np.float64)
        mu = e * (np.sum(y) / np.sum(e))
        return float(0.5 * np.sum((y - mu) ** 2 / mu))
    raise ValueError(f"objective must be one of {', '.join(OBJECTIVES)}, got {objective!r}")


def hessian_total(objective: str, y, exposure=None) -> float:
    """The sum of the Hessians over the rows at the intercept, unit weights:
    n for squared error, n p (1 - p) for logistic, the total count for
    Poisson (the expected counts at the mean rate add up to it). A leaf's
    diagonal entry in the ridge refit's normal equations is its rows' share
    of it, the yardstick of ridge_refit_l2."""
    y = np.asarray(y, dtype=np.float64)
    if objective == "squared_error":
        return float(y.size)
    if objective == "logistic":
        p = np.mean(y)
        return float(y.size * p * (1.0 - p))
    if objective == "poisson":
        return float(np.sum(y))
    raise ValueError(f"objective must be one of {', '.join(OBJECTIVES)}, got {objective!r}")


def mean_deviance(objective: str, y, pred, exposure=None) -> float:
    """Mean unit deviance per row, in float64, of predictions on the response
    scale: the mean for squared error, the probability of 1 for logistic, the
    rate per unit exposure for Poisson (the expected count is exposure x
    rate; no exposure means 1).

    squared_error: (y - mu)^2; logistic: -2 (y log p + (1 - y) log(1 - p));
    poisson: 2 (y log(y / mu) - (y - mu)), with y log(y / mu) = 0 at y = 0.
    """
    y = np.asarray(y, dtype=np.float64)
    mu = np.asarray(pred, dtype=np.float64)
    if y.shape != mu.shape:
        raise ValueError(f"y has shape {y.shape} but the predictions {mu.shape}")
    if objective == "squared_error":
        return float(np.mean((y - mu) ** 2))
    if objective == "logistic":
        # Keeps a confident wrong answer finite rather than infinite.
        p = np.clip(mu, 1e-15, 1.0 - 1e-15)
        return float(np.mean(-2.0 * (y * np.log(p) + (1.0 - y) * np.log1p(-p))))
    if objective == "poisson":
        if exposure is not None:
            mu = mu * np.asarray(exposure, dtype=np.float64)
        pos = y > 0
        ylog = np.zeros_like(y)
        ylog[pos] = y[pos] * np.log(y[pos] / np.maximum(mu[pos], np.finfo(np.float64).tiny))
        return float(np.mean(2.0 * (ylog - (y - mu))))
    raise ValueError(f"objective must be one of {', '.join(OBJECTIVES)}, got {objective!r}")
