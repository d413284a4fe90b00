"""The libraries of the comparison, each behind one small adapter: fen-quill
and its peers (LightGBM, XGBoost, CatBoost, scikit-learn's histogram
boosting, interpret's EBM), used only through their public Python APIs.

Each adapter fits a Dataset with the matched settings and predicts on the
response scale: the mean for squared error, the probability of 1 for
logistic, the rate per unit exposure for Poisson, so that one deviance
function scores them all. The peers are imported only when used: a missing
one is a skipped row of the table, not a failed run.

A task's categorical columns reach each library in the form it takes best
(`features`, run before the clock starts, so that only the library's own
work is timed): fen-quill as cat_x label lists; LightGBM as integer codes
named in categorical_feature; XGBoost as a pandas category column with
enable_categorical; CatBoost as a pandas category column named in
cat_features; scikit-learn as integer codes named in categorical_features
when a column has no more levels than its bins, otherwise as plain numeric
codes; the EBM as a pandas category column, which it reads as nominal.

Two more ways to fit, beside the fixed round count: a sampled fit
(`sampling`: every library draws that share of the rows and of the columns
per tree, each in its own way), and the race (`race_inputs`, `race_fit`):
early stopping on the validation rows that fen-quill carves out of the
training rows itself, which every peer is handed as its evaluation set. After
a race fit `staged_raw` gives the raw scores of the model's first t rounds, so
that the time to a given holdout deviance can be found.

Importing this module pins every OpenMP and BLAS runtime to THREADS threads;
they read the setting once, when loaded, so import it before anything that
loads one (NumPy included).
"""

from __future__ import annotations

import os

THREADS = 2
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = str(THREADS)

import importlib  # noqa: E402
import importlib.metadata  # noqa: E402
import math  # noqa: E402
import subprocess  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import datasets  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
# fen-quill's training-encoding schemes of a categorical column, in the order
# of the table; the first is its default and the reference of the ratios.
CAT_SCHEMES = ("kfold", "ordered", "loo")
SEED = 0
# fen-quill's and CatBoost's setting; LightGBM, XGBoost and scikit-learn are
# given 255 (scikit-learn's most), each counting the missing bin its own way.
MAX_BIN = 254
DEPTH = 3
# The race: every library stops after PATIENCE rounds without a better
# validation loss, at most RACE_ROUNDS rounds, on the VALIDATION_FRACTION of
# the training rows that fen-quill holds back.
PATIENCE = 50
RACE_ROUNDS = 5000
VALIDATION_FRACTION = 0.1


class Unavailable(Exception):
    """The library cannot run here; the message says why."""


class Library:
    name = ""
    module = ""  # what must import for the library to run
    dist = ""  # the distribution whose version is reported

    # False where the model's first t rounds are not the model the fit held
    # after t rounds (trees reweighted or refitted later).
    path_is_prefix = True

    def __init__(self, n_trees: int, learning_rate: float, sampling: float | None = None):
        self.n_trees = n_trees
        self.learning_rate = learning_rate
        # The share of rows and of columns drawn for each tree; None: all.
        self.sampling = sampling

    def version(self) -> str:
        try:
            return importlib.metadata.version(self.dist)
        except importlib.metadata.PackageNotFoundError:
            return "?"

    def check(self) -> None:
        """Raises Unavailable when the library cannot be used here."""
        try:
            importlib.import_module(self.module)
        except ImportError as e:
            raise Unavailable(f"{self.module} does not import ({e})") from None

    def settings(self, objective: str, data: datasets.Dataset | None = None) -> dict:
        """The fit's settings; `data`, when given, adds those that depend on
        the task's columns (the categorical ones)."""
        raise NotImplementedError

    def offset_note(self, objective: str, has_exposure: bool) -> str:
        return ""

    def cat_note(self, data: datasets.Dataset) -> str:
        """How the task's categorical columns reach this library."""
        return ""

    def sampling_note(self) -> str:
        """How the library draws rows and columns when `sampling` is set."""
        return ""

    def note(self, data: datasets.Dataset) -> str:
        parts = (
            self.cat_note(data),
            self.offset_note(data.objective, data.exposure is not None),
            self.sampling_note() if self.sampling is not None else "",
        )
        return "; ".join(p for p in parts if p)

    def features(self, data: datasets.Dataset):
        """The data's columns in the form this library is given them."""
        return data.x

    def fit(self, data: datasets.Dataset, features):
        raise NotImplementedError

    def predict(self, model, features, exposure: np.ndarray | None) -> np.ndarray:
        raise NotImplementedError

    def small(self) -> "Library":
        """The same library with two rounds."""
        return type(self)(2, self.learning_rate, self.sampling)

    def with_rounds(self, n_trees: int) -> "Library":
        """The same library and settings with another round count (the
        race's round budget)."""
        return type(self)(n_trees, self.learning_rate, self.sampling)

    # -- the race

    def race_inputs(self, data: datasets.Dataset, validation: np.ndarray):
        """Everything a race fit reads, made before its clock starts: the
        training rows other than `validation` to grow trees on, and
        `validation` to stop on."""
        raise NotImplementedError

    def race_fit(self, inputs):
        raise NotImplementedError

    def race_rounds(self, model) -> tuple[int, int]:
        """(rounds in the model it predicts with, rounds fitted)."""
        raise NotImplementedError

    def staged_raw(self, model, features, counts):
        """Yields, for each t of the ascending `counts`, the raw scores of the
        model's first t rounds on the link scale (float64; Poisson: log rate
        per unit exposure)."""
        raise NotImplementedError

    def warm_up(self, data: datasets.Dataset) -> None:
        """An untimed fit and predict of two rounds on a few rows, so that
        loading code and starting thread pools is not counted as fitting."""
        small = self.small()
        features = small.features(data)
        small.predict(small.fit(data, features), features, data.exposure)


def _log_exposure(exposure: np.ndarray) -> np.ndarray:
    return np.log(exposure.astype(np.float64))


def _n_rows(features) -> int:
    return int(features.shape[0])


def _cat_columns(data: datasets.Dataset) -> list[int]:
    """The column numbers of the categorical columns once they follow the
    numeric ones."""
    n_numeric = data.x.shape[1]
    return list(range(n_numeric, n_numeric + data.n_cat))


def _frame(data: datasets.Dataset, missing: str | None = None):
    """A pandas DataFrame of the numeric columns (float32) and the
    categorical ones as pandas category columns over all of the task's
    levels, so that training and prediction blocks agree on the categories.
    An empty cell is a missing value, or, given `missing`, a level of that
    name (as fen-quill's cat_x sees it)."""
    import pandas as pd

    columns = {name: data.x[:, j] for j, name in enumerate(data.feature_names)}
    for j, name in enumerate(data.cat_names):
        codes, levels = data.cat_codes[:, j], data.cat_levels[j]
        if missing is not None and codes.min(initial=0) < 0:
            codes = np.where(codes < 0, len(levels), codes)
            levels = list(levels) + [missing]
        columns[name] = pd.Categorical.from_codes(codes, categories=levels)
    return pd.DataFrame(columns, copy=False)


class FenQuill(Library):
    """fen-quill; `scheme` is the training encoding of categorical columns
    (cat_leakage), None where the task has none. `options` are further
    _Booster options of a variant, named in the table by `label`."""

    name = "fen-quill"
    module = "fen_quill._fen_quill"
    dist = "fen-quill"

    def __init__(
        self,
        n_trees: int,
        learning_rate: float,
        scheme: str | None = None,
        sampling: float | None = None,
        options: dict | None = None,
        label: str | None = None,
    ):
        super().__init__(n_trees, learning_rate, sampling)
        self.scheme = scheme
        self.options = dict(options or {})
        self.label = label
        tags = [t for t in (scheme, label) if t]
        if tags:
            self.name = f"{FenQuill.name} ({', '.join(tags)})"
        # DART shrinks earlier trees and the ridge refit replaces every leaf
        # after the last round: the model's first t trees are not what the
        # fit held after t rounds.
        self.path_is_prefix = self.options.get("dart_drop_rate") is None and self.options.get("ridge_refit_l2") is None

    def small(self):
        return self.with_rounds(2)

    def with_rounds(self, n_trees):
        return FenQuill(n_trees, self.learning_rate, self.scheme, self.sampling, self.options, self.label)

    # Read once per process, so that a commit made while a long run goes on
    # does not relabel its later rows.
    _rev: str | None = None

    def version(self) -> str:
        # The checkout the benchmark runs from, which `make bench` has just
        # built into .venv-bench.
        if FenQuill._rev is None:
            try:
                FenQuill._rev = subprocess.run(
                    ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
                ).stdout.strip()
            except (OSError, subprocess.CalledProcessError):
                FenQuill._rev = ""
        return f"{super().version()} ({FenQuill._rev})" if FenQuill._rev else super().version()

    def check(self) -> None:
        super().check()
        from fen_quill import _fen_quill

        if not hasattr(_fen_quill._Booster, "fit"):
            raise Unavailable("this build of fen_quill has no _Booster.fit yet")

    def settings(self, objective, data=None):
        settings = {
            "n_trees": self.n_trees,
            "learning_rate": self.learning_rate,
            "objective": None if objective == "squared_error" else objective,
            "max_bin": MAX_BIN,
            "max_interaction_order": DEPTH,
            "n_jobs": THREADS,
            "seed": SEED,
        }
        if self.scheme is not None:
            settings["cat_leakage"] = self.scheme
        if self.sampling is not None:
            settings.update(subsample=self.sampling, colsample_bytree=self.sampling)
        settings.update(self.options)
        return settings

    def offset_note(self, objective, has_exposure):
        return "exposure argument (log offset)" if has_exposure else ""

    def sampling_note(self):
        return f"MVS rows (subsample {self.sampling}), colsample_bytree {self.sampling}"

    def note(self, data):
        options = ", ".join(f"{k} {v:.6g}" if isinstance(v, float) else f"{k} {v}" for k, v in self.options.items())
        return "; ".join(p for p in (super().note(data), options) if p)

    @staticmethod
    def validation_rows(n_rows: int) -> np.ndarray:
        """The rows a race fit of n_rows training rows holds back: asked of
        the carve-out itself."""
        from fen_quill import _fen_quill

        booster = _fen_quill._Booster(validation_fraction=VALIDATION_FRACTION, seed=SEED)
        return np.asarray(booster.validation_rows(n_rows), dtype=np.int64)

    def race_inputs(self, data, validation):
        # It carves the same rows out of all training rows by itself.
        return data, self.features(data)

    def race_fit(self, inputs):
        from fen_quill import _fen_quill

        data, (x, cat_x) = inputs
        settings = self.settings(data.objective)
        settings.update(validation_fraction=VALIDATION_FRACTION, early_stopping_rounds=PATIENCE)
        booster = _fen_quill._Booster(**settings)
        return booster.fit(x, data.y, weight=None, exposure=data.exposure, cat_x=cat_x)

    def race_rounds(self, model):
        import json

        kept = len(json.loads(model.to_json())["model"]["trees"])
        # The loop ends PATIENCE trees past the best count, or at the budget.
        return kept, min(kept + PATIENCE, self.n_trees) if kept < self.n_trees else kept

    def staged_raw(self, model, features, counts):
        # The trees of a stored model are scored by blocks, each a model of
        # its own with f0 = 0, and added up in float64.
        import json

        from fen_quill import _fen_quill

        x, cat_x = features
        doc = json.loads(model.to_json())
        trees = doc["model"]["trees"]
        raw = np.full(x.shape[0], float(doc["model"]["f0"]))
        done = 0
        for t in counts:
            if t > done:
                doc["model"].update(f0=0.0, trees=trees[done:t])
                block = _fen_quill._Model.from_json(json.dumps(doc))
                raw += block.predict_raw(x, cat_x=cat_x)
                done = t
            yield raw

    def cat_note(self, data):
        return f"cat_x label lists, cat_leakage {self.scheme!r}" if data.n_cat else ""

    def features(self, data):
        return data.x, (data.cat_labels() if data.n_cat else None)

    def fit(self, data, features):
        from fen_quill import _fen_quill

        x, cat_x = features
        booster = _fen_quill._Booster(**self.settings(data.objective))
        return booster.fit(x, data.y, weight=None, exposure=data.exposure, cat_x=cat_x)

    def predict(self, model, features, exposure):
        x, cat_x = features
        return model.predict(x, cat_x=cat_x)


class RaceInputs:
    """A peer's race data: the rows it grows trees on and the validation rows,
    each with its features, and the offset's rate (None without exposure)."""

    def __init__(self, lib: "Peer", data: datasets.Dataset, validation: np.ndarray):
        rows = np.setdiff1d(np.arange(data.n_rows), validation)
        self.fit, self.val = data.subset(rows), data.subset(validation)
        self.fit_features, self.val_features = lib.features(self.fit), lib.features(self.val)
        self.rate = None
        if data.exposure is not None:
            self.rate = float(np.sum(self.fit.y, dtype=np.float64) / np.sum(self.fit.exposure, dtype=np.float64))

    def offset(self, part: datasets.Dataset) -> np.ndarray:
        return _log_exposure(part.exposure) + np.log(self.rate)


class Peer(Library):
    """A peer with a scikit-learn style estimator. Its fitted model is kept
    with the rate that the offset took out of it (None without exposure).

    Given an offset, LightGBM and XGBoost no longer start from the mean: they
    start from a raw score of 0, a rate of 1, which with a rate near 0.1 costs
    a few dozen rounds at learning rate 0.1 before the trees learn anything
    else, while fen-quill starts from the mean. So every peer that takes an
    offset is handed log(exposure) + log(training mean rate), and that rate is
    put back when it predicts."""

    offset_arg = ""  # the fit argument that takes the offset
    offset_name = ""  # how the table names it

    def estimator(self, objective: str):
        raise NotImplementedError

    def offset_note(self, objective, has_exposure):
        if not has_exposure:
            return ""
        return f"{self.offset_name} = log(exposure) + log(training mean rate), put back at prediction"

    def estimator_for(self, data: datasets.Dataset):
        return self.estimator(data.objective)

    def fit_args(self, data: datasets.Dataset) -> dict:
        """Arguments of fit beyond X, y and the offset."""
        return {}

    def fit_offset(self, model, data: datasets.Dataset, features, offset: np.ndarray):
        return model.fit(features, data.y, **{self.offset_arg: offset}, **self.fit_args(data))

    def fit(self, data, features):
        model = self.estimator_for(data)
        if data.exposure is None:
            return model.fit(features, data.y, **self.fit_args(data)), None
        rate = float(np.sum(data.y, dtype=np.float64) / np.sum(data.exposure, dtype=np.float64))
        return self.fit_offset(model, data, features, _log_exposure(data.exposure) + np.log(rate)), rate

    def predict_trees(self, model, x) -> np.ndarray:
        """The trees alone on the response scale, without any offset."""
        return model.predict(x)

    def race_inputs(self, data, validation):
        return RaceInputs(self, data, validation)

    def raw_base(self, fitted, features) -> np.ndarray | float:
        """The raw score before the first round: the offset's log rate, or
        where the library keeps it apart from its trees, its start value."""
        return 0.0 if fitted[1] is None else math.log(fitted[1])

    def raw_range(self, model, features, start: int, stop: int) -> np.ndarray:
        """The raw scores of rounds start to stop - 1 alone."""
        raise NotImplementedError

    def staged_raw(self, fitted, features, counts):
        raw = np.zeros(_n_rows(features)) + self.raw_base(fitted, features)
        done = 0
        for t in counts:
            if t > done:
                raw += self.raw_range(fitted[0], features, done, t)
                done = t
            yield raw

    def predict(self, fitted, features, exposure):
        model, rate = fitted
        if hasattr(model, "predict_proba"):
            return model.predict_proba(features)[:, 1]
        if rate is None:
            return model.predict(features)
        return self.predict_trees(model, features) * rate


class LightGBM(Peer):
    name = "LightGBM"
    module = dist = "lightgbm"
    offset_arg = offset_name = "init_score"
    _objectives = {"squared_error": "regression", "logistic": "binary", "poisson": "poisson"}

    def settings(self, objective, data=None):
        return {
            "objective": self._objectives[objective],
            "n_estimators": self.n_trees,
            "learning_rate": self.learning_rate,
            "max_depth": DEPTH,
            "num_leaves": 2**DEPTH,
            "max_bin": MAX_BIN + 1,
            "subsample": 1.0 if self.sampling is None else self.sampling,
            # Its row draw happens only every subsample_freq rounds; 0 is never.
            "subsample_freq": 0 if self.sampling is None else 1,
            "colsample_bytree": 1.0 if self.sampling is None else self.sampling,
            "n_jobs": THREADS,
            "random_state": SEED,
            "verbose": -1,
        }

    def estimator(self, objective):
        import lightgbm

        cls = lightgbm.LGBMClassifier if objective == "logistic" else lightgbm.LGBMRegressor
        return cls(**self.settings(objective))

    def cat_note(self, data):
        return "integer codes in categorical_feature (its own categorical splits, default settings)" if data.n_cat else ""

    def sampling_note(self):
        return f"uniform rows (subsample {self.sampling}, subsample_freq 1), colsample_bytree {self.sampling}"

    def features(self, data):
        return data.x_with_codes()

    def fit_args(self, data):
        # "auto" would find no categorical column in a plain array.
        return {"categorical_feature": _cat_columns(data)} if data.n_cat else {}

    def race_fit(self, r):
        import lightgbm

        model = self.estimator_for(r.fit)
        kwargs = dict(
            eval_X=(r.val_features,),
            eval_y=(r.val.y,),
            callbacks=[lightgbm.early_stopping(PATIENCE, first_metric_only=True, verbose=False)],
            **self.fit_args(r.fit),
        )
        if r.rate is not None:
            kwargs.update(init_score=r.offset(r.fit), eval_init_score=[r.offset(r.val)])
        return model.fit(r.fit_features, r.fit.y, **kwargs), r.rate

    def race_rounds(self, fitted):
        model = fitted[0]
        return model.best_iteration_ or model.booster_.current_iteration(), model.booster_.current_iteration()

    def raw_range(self, model, features, start, stop):
        # Its start value (boost_from_average) sits in the first tree.
        return model.booster_.predict(features, start_iteration=start, num_iteration=stop - start, raw_score=True)


class XGBoost(Peer):
    name = "XGBoost"
    module = "xgboost"
    dist = "xgboost-cpu"
    offset_arg = offset_name = "base_margin"
    _objectives = {"squared_error": "reg:squarederror", "logistic": "binary:logistic", "poisson": "count:poisson"}

    def version(self):
        v = super().version()
        if v == "?":
            self.dist = "xgboost"
            v = super().version()
        return v

    def settings(self, objective, data=None):
        settings = {
            "objective": self._objectives[objective],
            "n_estimators": self.n_trees,
            "learning_rate": self.learning_rate,
            "tree_method": "hist",
            "max_depth": DEPTH,
            "max_bin": MAX_BIN + 1,
            "subsample": 1.0,
            "colsample_bytree": 1.0,
            "n_jobs": THREADS,
            "random_state": SEED,
        }
        if data is not None and data.n_cat:
            settings["enable_categorical"] = True
        if self.sampling is not None:
            settings.update(subsample=self.sampling, colsample_bytree=self.sampling)
        return settings

    def estimator_for(self, data):
        import xgboost

        cls = xgboost.XGBClassifier if data.objective == "logistic" else xgboost.XGBRegressor
        return cls(**self.settings(data.objective, data))

    def cat_note(self, data):
        return "pandas category columns with enable_categorical (its own categorical splits, default settings)" if data.n_cat else ""

    def sampling_note(self):
        return f"uniform rows (subsample {self.sampling}), colsample_bytree {self.sampling}"

    def features(self, data):
        return _frame(data) if data.n_cat else data.x

    def predict_trees(self, model, x):
        # A given margin replaces the base score, as it did in training.
        return model.predict(x, base_margin=np.zeros(x.shape[0]))

    def race_fit(self, r):
        model = self.estimator_for(r.fit)
        model.set_params(early_stopping_rounds=PATIENCE)
        kwargs = dict(eval_set=[(r.val_features, r.val.y)], verbose=False)
        if r.rate is not None:
            kwargs.update(base_margin=r.offset(r.fit), base_margin_eval_set=[r.offset(r.val)])
        return model.fit(r.fit_features, r.fit.y, **kwargs), r.rate

    def race_rounds(self, fitted):
        model = fitted[0]
        return model.best_iteration + 1, model.get_booster().num_boosted_rounds()

    def _margin(self, model, features, start, stop, base_margin):
        import xgboost

        n = _n_rows(features)
        margin = None if base_margin is None else np.full(n, base_margin)
        matrix = xgboost.DMatrix(features, base_margin=margin, enable_categorical=True)
        return model.get_booster().predict(matrix, output_margin=True, iteration_range=(start, stop))

    def raw_base(self, fitted, features):
        if fitted[1] is not None:
            return super().raw_base(fitted, features)
        # Its base score: one round with and without a zero margin.
        one = features[:1]
        return float(self._margin(fitted[0], one, 0, 1, None)[0] - self._margin(fitted[0], one, 0, 1, 0.0)[0])

    def raw_range(self, model, features, start, stop):
        return self._margin(model, features, start, stop, 0.0)


class CatBoost(Peer):
    name = "CatBoost"
    module = dist = "catboost"
    offset_name = "Pool baseline"
    _objectives = {"squared_error": "RMSE", "logistic": "Logloss", "poisson": "Poisson"}

    def settings(self, objective, data=None):
        return {
            "loss_function": self._objectives[objective],
            "iterations": self.n_trees,
            "learning_rate": self.learning_rate,
            "depth": DEPTH,
            "grow_policy": "SymmetricTree",
            "border_count": MAX_BIN,
            **self._sampling(),
            "thread_count": THREADS,
            "random_seed": SEED,
            "verbose": False,
            "allow_writing_files": False,
        }

    def _sampling(self):
        if self.sampling is None:
            return {"bootstrap_type": "No"}
        return {"bootstrap_type": "MVS", "subsample": self.sampling, "rsm": self.sampling}

    def estimator(self, objective):
        import catboost

        cls = catboost.CatBoostClassifier if objective == "logistic" else catboost.CatBoostRegressor
        return cls(**self.settings(objective))

    def cat_note(self, data):
        return "pandas category columns in cat_features (its own target statistics, default settings)" if data.n_cat else ""

    def sampling_note(self):
        return f"MVS rows (subsample {self.sampling}), rsm {self.sampling} (columns per split choice)"

    def features(self, data):
        # It refuses a missing value in a categorical column.
        return _frame(data, missing="") if data.n_cat else data.x

    def fit_args(self, data):
        return {"cat_features": list(data.cat_names)} if data.n_cat else {}

    def fit_offset(self, model, data, features, offset):
        import catboost

        return model.fit(catboost.Pool(features, data.y, baseline=offset, **self.fit_args(data)))

    def predict_trees(self, model, x):
        return model.predict(x, prediction_type="Exponent")

    def race_fit(self, r):
        import catboost

        def pool(part, features):
            baseline = None if r.rate is None else r.offset(part)
            return catboost.Pool(features, part.y, baseline=baseline, **self.fit_args(part))

        model = self.estimator(r.fit.objective)
        model.fit(pool(r.fit, r.fit_features), eval_set=pool(r.val, r.val_features),
                  early_stopping_rounds=PATIENCE, use_best_model=True)
        return model, r.rate

    def race_rounds(self, fitted):
        model = fitted[0]
        fitted_rounds = len(next(iter(model.get_evals_result()["validation"].values())))
        return model.tree_count_, fitted_rounds

    def raw_base(self, fitted, features):
        return super().raw_base(fitted, features) + fitted[0].get_scale_and_bias()[1]

    def raw_range(self, model, features, start, stop):
        raw = model.predict(features, prediction_type="RawFormulaVal", ntree_start=start, ntree_end=stop)
        # Its start value, a bias, comes with every range that starts at the first tree.
        return raw - model.get_scale_and_bias()[1] if start == 0 else raw


class SklearnHist(Peer):
    name = "scikit-learn HistGB"
    module = "sklearn.ensemble"
    dist = "scikit-learn"
    _losses = {"squared_error": "squared_error", "logistic": "log_loss", "poisson": "poisson"}

    def settings(self, objective, data=None):
        settings = {
            "loss": self._losses[objective],
            "max_iter": self.n_trees,
            "learning_rate": self.learning_rate,
            "max_depth": DEPTH,
            "max_bins": MAX_BIN + 1,
            "early_stopping": False,
            "random_state": SEED,
        }
        if self.sampling is not None:
            # It draws no rows, only columns, anew at each split.
            settings["max_features"] = self.sampling
        if data is not None and data.n_cat:
            native = self._native(data)
            settings["categorical_features"] = [i for i, k in zip(_cat_columns(data), native) if k] or None
        return settings

    def _native(self, data) -> list[bool]:
        # Its categorical splits take at most max_bins levels per column.
        return [len(levels) <= MAX_BIN + 1 for levels in data.cat_levels]

    def cat_note(self, data):
        if not data.n_cat:
            return ""
        native = self._native(data)
        if all(native):
            return "integer codes in categorical_features (its own categorical splits)"
        numeric = ", ".join(n for n, k in zip(data.cat_names, native) if not k)
        text = f"{numeric} as numeric integer codes (more levels than its {MAX_BIN + 1} categorical bins)"
        if any(native):
            text = "the other categorical columns as integer codes in categorical_features; " + text
        return text

    def features(self, data):
        return data.x_with_codes()

    def sampling_note(self):
        return f"no row sampling in this estimator; max_features {self.sampling} (columns drawn at each split)"

    def offset_note(self, objective, has_exposure):
        if not has_exposure:
            return ""
        return "takes no offset: fits y / exposure with sample_weight = exposure (the same loss and gradients)"

    def estimator_for(self, data):
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        cls = HistGradientBoostingClassifier if data.objective == "logistic" else HistGradientBoostingRegressor
        return cls(**self.settings(data.objective, data))

    def fit(self, data, features):
        model = self.estimator_for(data)
        if data.exposure is None:
            return model.fit(features, data.y), None
        return model.fit(features, data.y / data.exposure, sample_weight=data.exposure), None

    def race_fit(self, r):
        model = self.estimator_for(r.fit)
        # Its rule: stop when none of the last PATIENCE rounds beats the loss
        # of the round before them; it keeps every round fitted.
        model.set_params(early_stopping=True, n_iter_no_change=PATIENCE, scoring="loss", tol=0.0)
        if r.fit.exposure is None:
            return model.fit(r.fit_features, r.fit.y, X_val=r.val_features, y_val=r.val.y), None
        return model.fit(
            r.fit_features,
            r.fit.y / r.fit.exposure,
            sample_weight=r.fit.exposure,
            X_val=r.val_features,
            y_val=r.val.y / r.val.exposure,
            sample_weight_val=r.val.exposure,
        ), None

    def race_rounds(self, fitted):
        return fitted[0].n_iter_, fitted[0].n_iter_

    def staged_raw(self, fitted, features, counts):
        model = fitted[0]
        if hasattr(model, "staged_decision_function"):
            stages = model.staged_decision_function(features)
        elif model.loss == "poisson":
            stages = (np.log(p) for p in model.staged_predict(features))
        else:
            stages = model.staged_predict(features)
        wanted = iter(counts)
        t = next(wanted, None)
        for k, stage in enumerate(stages, start=1):
            while t == k:
                yield np.asarray(stage, dtype=np.float64).ravel()
                t = next(wanted, None)
            if t is None:
                return


class EBM(Peer):
    """interpret's Explainable Boosting Machine, with its own defaults (its
    cyclic boosting of one feature or pair at a time is a different game from
    depth-3 trees, so nothing but the threads is matched)."""

    name = "EBM (interpret)"
    module = "interpret.glassbox"
    dist = "interpret-core"
    offset_arg = offset_name = "init_score"
    _objectives = {"squared_error": "rmse", "logistic": "log_loss", "poisson": "poisson_deviance"}

    def estimator(self, objective):
        from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor

        if objective == "logistic":
            return ExplainableBoostingClassifier(n_jobs=THREADS, random_state=SEED)
        return ExplainableBoostingRegressor(objective=self._objectives[objective], n_jobs=THREADS, random_state=SEED)

    def settings(self, objective, data=None):
        params = self.estimator(objective).get_params()
        return {k: v if isinstance(v, (int, float, str, bool, type(None))) else repr(v) for k, v in params.items()}

    # The defaults that shape its fit, shown in the table; all are in the JSON.
    _shown = ("max_bins", "interactions", "outer_bags", "learning_rate", "max_rounds", "early_stopping_rounds")

    def offset_note(self, objective, has_exposure):
        try:
            params = self.settings(objective)
        except ImportError:
            return super().offset_note(objective, has_exposure)
        shown = "defaults " + ", ".join(f"{k}={params[k]}" for k in self._shown if k in params)
        offset = super().offset_note(objective, has_exposure)
        return f"{shown}; {offset}" if offset else shown

    def cat_note(self, data):
        return "pandas category columns (read as nominal)" if data.n_cat else ""

    def features(self, data):
        return _frame(data) if data.n_cat else data.x

    def warm_up(self, data):
        # Its fixed costs do not depend on the rounds asked for and dwarf any
        # start-up cost; a warm-up would take as long as a fit.
        pass

    def fit(self, data, features):
        with warnings.catch_warnings():
            # It warns that its plots do not show missing values.
            warnings.simplefilter("ignore", UserWarning)
            return super().fit(data, features)


LIBRARIES = {
    "fen-quill": FenQuill,
    "lightgbm": LightGBM,
    "xgboost": XGBoost,
    "catboost": CatBoost,
    "sklearn": SklearnHist,
    "ebm": EBM,
}
