"""The libraries of the comparison, each behind one small adapter: fen-quill
and its peers (LightGBM, XGBoost, CatBoost, scikit-learn's histogram
boosting, interpret's EBM), used only through their public Python APIs.

Each adapter fits a Dataset with the matched settings and predicts on the
response scale: the mean for squared error, the probability of 1 for
logistic, the rate per unit exposure for Poisson, so that one deviance
function scores them all. The peers are imported only when used: a missing
one is a skipped row of the table, not a failed run.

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
import subprocess  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import datasets  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SEED = 0
# fen-quill's and CatBoost's setting; LightGBM, XGBoost and scikit-learn are
# given 255 (scikit-learn's most), each counting the missing bin its own way.
MAX_BIN = 254
DEPTH = 3


class Unavailable(Exception):
    """The library cannot run here; the message says why."""


class Library:
    name = ""
    module = ""  # what must import for the library to run
    dist = ""  # the distribution whose version is reported

    def __init__(self, n_trees: int, learning_rate: float):
        self.n_trees = n_trees
        self.learning_rate = learning_rate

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

    def settings(self, objective: str) -> dict:
        raise NotImplementedError

    def offset_note(self, objective: str, has_exposure: bool) -> str:
        return ""

    def fit(self, data: datasets.Dataset):
        raise NotImplementedError

    def predict(self, model, x: np.ndarray, exposure: np.ndarray | None) -> np.ndarray:
        raise NotImplementedError

    def warm_up(self, data: datasets.Dataset) -> None:
        """An untimed fit and predict of two rounds on a few rows, so that
        loading code and starting thread pools is not counted as fitting."""
        small = type(self)(2, self.learning_rate)
        small.predict(small.fit(data), data.x, data.exposure)


def _log_exposure(exposure: np.ndarray) -> np.ndarray:
    return np.log(exposure.astype(np.float64))


class FenQuill(Library):
    name = "fen-quill"
    module = "fen_quill._fen_quill"
    dist = "fen-quill"

    def version(self) -> str:
        # The checkout the benchmark runs from, which `make bench` has just
        # built into .venv-bench.
        try:
            rev = subprocess.run(
                ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
            ).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return super().version()
        return f"{super().version()} ({rev})"

    def check(self) -> None:
        super().check()
        from fen_quill import _fen_quill

        if not hasattr(_fen_quill._Booster, "fit"):
            raise Unavailable("this build of fen_quill has no _Booster.fit yet")

    def settings(self, objective: str) -> dict:
        return {
            "n_trees": self.n_trees,
            "learning_rate": self.learning_rate,
            "objective": None if objective == "squared_error" else objective,
            "max_bin": MAX_BIN,
            "max_interaction_order": DEPTH,
            "n_jobs": THREADS,
            "seed": SEED,
        }

    def offset_note(self, objective, has_exposure):
        return "exposure argument (log offset)" if has_exposure else ""

    def fit(self, data):
        from fen_quill import _fen_quill

        booster = _fen_quill._Booster(**self.settings(data.objective))
        return booster.fit(data.x, data.y, weight=None, exposure=data.exposure)

    def predict(self, model, x, exposure):
        return model.predict(x)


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

    def fit_offset(self, model, data: datasets.Dataset, offset: np.ndarray):
        return model.fit(data.x, data.y, **{self.offset_arg: offset})

    def fit(self, data):
        model = self.estimator(data.objective)
        if data.exposure is None:
            return model.fit(data.x, data.y), None
        rate = float(np.sum(data.y, dtype=np.float64) / np.sum(data.exposure, dtype=np.float64))
        return self.fit_offset(model, data, _log_exposure(data.exposure) + np.log(rate)), rate

    def predict_trees(self, model, x: np.ndarray) -> np.ndarray:
        """The trees alone on the response scale, without any offset."""
        return model.predict(x)

    def predict(self, fitted, x, exposure):
        model, rate = fitted
        if hasattr(model, "predict_proba"):
            return model.predict_proba(x)[:, 1]
        if rate is None:
            return model.predict(x)
        return self.predict_trees(model, x) * rate


class LightGBM(Peer):
    name = "LightGBM"
    module = dist = "lightgbm"
    offset_arg = offset_name = "init_score"
    _objectives = {"squared_error": "regression", "logistic": "binary", "poisson": "poisson"}

    def settings(self, objective):
        return {
            "objective": self._objectives[objective],
            "n_estimators": self.n_trees,
            "learning_rate": self.learning_rate,
            "max_depth": DEPTH,
            "num_leaves": 2**DEPTH,
            "max_bin": MAX_BIN + 1,
            "subsample": 1.0,
            "colsample_bytree": 1.0,
            "n_jobs": THREADS,
            "random_state": SEED,
            "verbose": -1,
        }

    def estimator(self, objective):
        import lightgbm

        cls = lightgbm.LGBMClassifier if objective == "logistic" else lightgbm.LGBMRegressor
        return cls(**self.settings(objective))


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

    def settings(self, objective):
        return {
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

    def estimator(self, objective):
        import xgboost

        cls = xgboost.XGBClassifier if objective == "logistic" else xgboost.XGBRegressor
        return cls(**self.settings(objective))

    def predict_trees(self, model, x):
        # A given margin replaces the base score, as it did in training.
        return model.predict(x, base_margin=np.zeros(x.shape[0]))


class CatBoost(Peer):
    name = "CatBoost"
    module = dist = "catboost"
    offset_name = "Pool baseline"
    _objectives = {"squared_error": "RMSE", "logistic": "Logloss", "poisson": "Poisson"}

    def settings(self, objective):
        return {
            "loss_function": self._objectives[objective],
            "iterations": self.n_trees,
            "learning_rate": self.learning_rate,
            "depth": DEPTH,
            "grow_policy": "SymmetricTree",
            "border_count": MAX_BIN,
            "bootstrap_type": "No",
            "thread_count": THREADS,
            "random_seed": SEED,
            "verbose": False,
            "allow_writing_files": False,
        }

    def estimator(self, objective):
        import catboost

        cls = catboost.CatBoostClassifier if objective == "logistic" else catboost.CatBoostRegressor
        return cls(**self.settings(objective))

    def fit_offset(self, model, data, offset):
        import catboost

        return model.fit(catboost.Pool(data.x, data.y, baseline=offset))

    def predict_trees(self, model, x):
        return model.predict(x, prediction_type="Exponent")


class SklearnHist(Peer):
    name = "scikit-learn HistGB"
    module = "sklearn.ensemble"
    dist = "scikit-learn"
    _losses = {"squared_error": "squared_error", "logistic": "log_loss", "poisson": "poisson"}

    def settings(self, objective):
        return {
            "loss": self._losses[objective],
            "max_iter": self.n_trees,
            "learning_rate": self.learning_rate,
            "max_depth": DEPTH,
            "max_bins": MAX_BIN + 1,
            "early_stopping": False,
            "random_state": SEED,
        }

    def offset_note(self, objective, has_exposure):
        if not has_exposure:
            return ""
        return "takes no offset: fits y / exposure with sample_weight = exposure (the same loss and gradients)"

    def estimator(self, objective):
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        cls = HistGradientBoostingClassifier if objective == "logistic" else HistGradientBoostingRegressor
        return cls(**self.settings(objective))

    def fit(self, data):
        model = self.estimator(data.objective)
        if data.exposure is None:
            return model.fit(data.x, data.y), None
        return model.fit(data.x, data.y / data.exposure, sample_weight=data.exposure), None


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

    def settings(self, objective):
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

    def warm_up(self, data):
        # Its fixed costs do not depend on the rounds asked for and dwarf any
        # start-up cost; a warm-up would take as long as a fit.
        pass

    def fit(self, data):
        with warnings.catch_warnings():
            # It warns that its plots do not show missing values.
            warnings.simplefilter("ignore", UserWarning)
            return super().fit(data)


LIBRARIES = {
    "fen-quill": FenQuill,
    "lightgbm": LightGBM,
    "xgboost": XGBoost,
    "catboost": CatBoost,
    "sklearn": SklearnHist,
    "ebm": EBM,
}
