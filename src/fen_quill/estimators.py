"""scikit-learn estimators over the compiled booster.

`FenQuillRegressor` and `FenQuillClassifier` take the booster's options
under the booster's own names (read from the compiled module, never listed
here), plus `monotone` and `verbose`. `fit` converts the data once
(`_frames.read_features`), checks the targets, weights and exposures, and
hands everything to the compiled fit; predictions go the same road. The
fitted model reads as rating tables (`rating_tables`), SQL (`to_sql`) and an
HTML report (`report`), and saves to a file or a pickle through its binary
model document.
"""

from __future__ import annotations

import inspect
import json
import os
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, NoReturn, TypeVar, cast, overload

import numpy as np
import numpy.typing as npt
from sklearn.exceptions import DataConversionWarning
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from fen_quill import _fen_quill
from fen_quill._defaults import AUTO_RANDOM_STRENGTH_SHARE, ESTIMATOR_DEFAULTS
from fen_quill._frames import Features, Layout, read_features
from fen_quill._progress import FitProgress
from fen_quill._typing import BaseEstimator, ClassifierMixin, RegressorMixin

if TYPE_CHECKING:
    from typing_extensions import Self, TypeAlias, Unpack

    from fen_quill._typing import BoosterOptions, MatrixLike, VectorLike
    from fen_quill.rating_tables import RatingTables

    # What `set_*_request` takes for one argument (scikit-learn's metadata routing).
    _Request: TypeAlias = bool | str | None

_Model = _fen_quill._Model | _fen_quill._MultiClassModel
RegressionObjective = Literal["squared_error", "poisson", "gamma", "tweedie"]
# Monotone constraints: by column name, or one per column in column order.
Monotone = Mapping[str, int] | Sequence[int]
_E = TypeVar("_E", bound="_FenQuillEstimator")


class _FitArrays(NamedTuple):
    """The targets, weights and exposures of a fit, checked and one value per row."""

    y: npt.NDArray[Any]
    weight: npt.NDArray[np.float32] | None
    exposure: npt.NDArray[np.float32] | None

# The objectives whose predictions are a rate per unit of exposure.
LOG_LINK_OBJECTIVES = ("poisson", "gamma", "tweedie")
REGRESSION_OBJECTIVES = ("squared_error",) + LOG_LINK_OBJECTIVES
# Deviance power of each regression objective (sklearn's Tweedie family);
# tweedie takes the estimator's tweedie_rho.
_POWER = {"squared_error": 0.0, "poisson": 1.0, "gamma": 2.0}


def _booster_parameters(exclude: Sequence[str], overrides: Mapping[str, object]) -> list[inspect.Parameter]:
    """The compiled booster's constructor parameters, keyword-only, with
    the estimator defaults over the booster's."""
    out = []
    for p in inspect.signature(_fen_quill._Booster).parameters.values():
        if p.name in exclude:
            continue
        default = overrides.get(p.name, ESTIMATOR_DEFAULTS.get(p.name, p.default))
        out.append(inspect.Parameter(p.name, inspect.Parameter.KEYWORD_ONLY, default=default))
    return out


_EXTRA_PARAMETERS = [
    inspect.Parameter("monotone", inspect.Parameter.KEYWORD_ONLY, default=None),
    inspect.Parameter("verbose", inspect.Parameter.KEYWORD_ONLY, default=0),
]


def _parameter_docs(parameters: list[inspect.Parameter], own: Mapping[str, str]) -> str:
    docs = dict(_fen_quill._Booster._option_docs()) | dict(own)
    lines = []
    for p in parameters:
        lines.append(f"{p.name} : default={p.default!r}")
        lines.append(f"    {docs[p.name]}")
    return "\n    ".join(lines)  # under the docstring's own indent


_OWN_DOCS = {
    "monotone": "Monotone constraints: a dict {column name: -1, 0 or 1}, or one value per column of X "
                "in column order (1 increasing, -1 decreasing, 0 free).",
    "random_strength": "Noise added to split gains when ranking candidate splits (decaying with the round), "
                       "a number >= 0 in units of gain, or 'auto': "
                       f"{AUTO_RANDOM_STRENGTH_SHARE:g} times the gain scale of the training rows (half the "
                       "weighted Pearson statistic of the intercept-only model), set at each fit. 0 turns it off.",
    "verbose": "0 is silent; 1 shows a progress bar (tqdm, when installed) or a line every tenth of the fit; "
               "2 always writes lines. The fitted model is the same, bit for bit, either way.",
}


def _with_parameters(cls: type[_E]) -> type[_E]:
    """Gives `cls` an `__init__` whose signature is its `_parameters`, and
    its docstring's parameter list, both derived from the booster."""
    parameters = cls._parameters
    names = [p.name for p in parameters]

    def __init__(self: _E, **params: Any) -> None:
        unknown = sorted(set(params) - set(names))
        if unknown:
            raise TypeError(f"{cls.__name__} got unexpected keyword arguments {unknown}")
        for p in parameters:
            setattr(self, p.name, params.get(p.name, p.default))

    __init__.__signature__ = inspect.Signature(  # type: ignore[attr-defined]  # read by inspect.signature
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)] + parameters)
    __init__.__qualname__ = f"{cls.__name__}.__init__"
    # The checker takes the typed __init__ each class declares; this one is
    # what runs, and the test of the typing holds the two to the same names
    # and defaults.
    cls.__init__ = __init__  # type: ignore[assignment,method-assign]
    cls.__doc__ = (cls.__doc__ or "").replace("{parameters}", _parameter_docs(parameters, _OWN_DOCS))
    return cls


class _FenQuillEstimator(BaseEstimator):
    _parameters: list[inspect.Parameter] = []
    _objective: str | None = None  # fixed by the class, else the `objective` parameter

    # Set by __init__ from the booster's options; typed here for the methods
    # below (each class's __init__ declares all of them).
    monotone: Monotone | None
    verbose: int
    n_trees: int
    validation_fraction: float | None
    random_strength: float | Literal["auto"]
    # Fitted attributes.
    model_: _fen_quill._Model | _fen_quill._MultiClassModel
    layout_: Layout
    n_features_in_: int
    feature_names_in_: npt.NDArray[np.object_]
    n_trees_: int
    validation_deviances_: list[float | None] | None

    def __sklearn_is_fitted__(self) -> bool:
        # `lambda_` ends in an underscore like a fitted attribute would.
        return hasattr(self, "model_")

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.input_tags.string = True
        tags.non_deterministic = False
        return tags

    # -- fitting -------------------------------------------------------------

    def _booster(self, gain_scale: float) -> _fen_quill._Booster:
        names = [p.name for p in inspect.signature(_fen_quill._Booster).parameters.values()]
        params = {n: getattr(self, n) for n in names if hasattr(self, n)}
        if self._objective is not None:
            params["objective"] = self._objective
        if isinstance(self.random_strength, str):
            if self.random_strength != "auto":
                raise ValueError(f"random_strength must be a number >= 0 or 'auto', got {self.random_strength!r}")
            params["random_strength"] = AUTO_RANDOM_STRENGTH_SHARE * gain_scale
        return _fen_quill._Booster(**params)

    def _read_fit_data(self, X: MatrixLike, y: VectorLike | None, sample_weight: VectorLike | None,
                       exposure: VectorLike | None) -> tuple[Layout, Features, _FitArrays]:
        if y is None:
            raise ValueError(f"{type(self).__name__} requires y to be passed, but the target y is None")
        layout, features = read_features(X)
        n = features.n_rows
        if n == 0:
            raise ValueError("Found array with 0 sample(s) (shape=(0, ...)) while a minimum of 1 is required: "
                             "X has no rows")
        if not layout.names:
            raise ValueError(f"Found array with 0 feature(s) (shape=({n}, 0)) while a minimum of 1 is required.")
        arrays = _FitArrays(_row_vector(y, "y", n, dtype=None), _row_vector(sample_weight, "sample_weight", n),
                            _row_vector(exposure, "exposure", n))
        weight = arrays.weight
        if weight is not None and (~np.isfinite(weight) | (weight < 0)).any():
            _refuse_rows("sample_weight", weight, ~np.isfinite(weight) | (weight < 0), "must be finite and >= 0")
        if weight is not None and not (weight > 0).any():
            raise ValueError("Sample weights must contain at least one non-zero number.")
        if arrays.exposure is not None:
            _check_exposure(arrays.exposure)
        return layout, features, arrays

    def _monotone(self, layout: Layout) -> list[int] | None:
        if self.monotone is None:
            return None
        if isinstance(self.monotone, Mapping):
            unknown = sorted(set(self.monotone) - set(layout.names))
            if unknown:
                raise ValueError(f"monotone names columns that X does not have: {unknown}")
            by_column = [int(self.monotone.get(n, 0)) for n in layout.names]
        else:
            by_column = [int(v) for v in self.monotone]
            if len(by_column) != len(layout.names):
                raise ValueError(f"monotone has {len(by_column)} values but X has {len(layout.names)} columns")
        return [by_column[j] for j in layout.numeric_columns + layout.categorical_columns]

    def _fit_model(self, fit: Callable[..., _Model], layout: Layout, features: Features, n_iterations: int,
                   **kwargs: Any) -> Self:
        progress = FitProgress(self.verbose, n_iterations)
        try:
            model = fit(features.x, feature_names=layout.feature_names, monotone=self._monotone(layout),
                        cat_x=features.cat_x, on_iteration=progress, **kwargs)
        finally:
            progress.close()
        self.model_ = model
        self.layout_ = layout
        self.n_features_in_ = len(layout.names)
        if layout.named:
            self.feature_names_in_ = np.asarray(layout.names, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self.validation_deviances_ = progress.validation_deviances if self.validation_fraction is not None else None
        self.n_trees_ = _count_trees(model)
        return self

    # -- predicting ----------------------------------------------------------

    def _features(self, X: MatrixLike) -> Features:
        check_is_fitted(self)
        return read_features(X, self.layout_)[1]

    def predict_raw(self, X: MatrixLike) -> npt.NDArray[np.float32]:
        """The raw score of every row (link scale: the log of the rate, the
        logit, ...), as float32; one column per class for more than two
        classes."""
        f = self._features(X)
        return self.model_.predict_raw(f.x, cat_x=f.cat_x)

    # -- reading the model ---------------------------------------------------

    def rating_tables(self, X: MatrixLike, *, ref_measure: str | None = None, laplace: float = 1.0,
                      basis: Mapping[str, Any] | str | None = None, overflow: str | None = None,
                      max_bank_cells: int | None = None) -> RatingTables | dict[str, RatingTables]:
        """The model as rating tables on reference rows `X`.

        Returns a `RatingTables` (the intercept and the tables in Sobol
        order, each convertible to a DataFrame), or for more than two
        classes a dict of them keyed by class label. `basis` rebases tables
        on chosen reference cells: a dict as the rating export's basis, or
        its JSON text. `ref_measure`, `laplace` and `overflow` are those of
        the compiled module's `tables`; the budget of cells is set from the
        machine's memory unless `max_bank_cells` is given.
        """
        from fen_quill import _explain_budget
        from fen_quill.rating_tables import RatingTables

        f = self._features(X)
        basis_json = basis if basis is None or isinstance(basis, str) else json.dumps(basis)
        if isinstance(self.model_, _fen_quill._MultiClassModel):
            text = self.model_.tables(f.x, ref_measure=ref_measure, laplace=laplace, basis_json=basis_json,
                                      cat_x=f.cat_x, overflow=overflow)
            return {label: RatingTables(export, self.layout_) for label, export in json.loads(text).items()}
        text = _explain_budget.rating_tables_json(self.model_, f.x, cat_x=f.cat_x, ref_measure=ref_measure,
                                                  laplace=laplace, basis_json=basis_json, overflow=overflow,
                                                  max_bank_cells=max_bank_cells)
        return RatingTables(json.loads(text), self.layout_, text=text)

    def to_sql(self, X_reference: MatrixLike, *, table: str = "policies",
               dialect: Literal["sqlite", "postgresql", "duckdb"] = "sqlite", exposure: str | None = None,
               keep: Sequence[str] = (), ref_measure: str | None = None, laplace: float = 1.0,
               basis: Mapping[str, Any] | str | None = None, overflow: str | None = None,
               max_bank_cells: int | None = None) -> str:
        """One SELECT that scores the rows of `table` from the rating tables
        on `X_reference` (see `fen_quill.sql.to_sql` for the dialects)."""
        from fen_quill.sql import to_sql

        tables = self.rating_tables(X_reference, ref_measure=ref_measure, laplace=laplace, basis=basis,
                                     overflow=overflow, max_bank_cells=max_bank_cells)
        if isinstance(tables, dict):
            raise ValueError("SQL export scores single-output models; a model of more than two classes has "
                             "one set of rating tables per class")
        return to_sql(tables, table=table, dialect=dialect, exposure=exposure, keep=keep,
                      encoders=_encoders(self.model_))

    def report(self, X: MatrixLike, path: str | os.PathLike[str], y: VectorLike | None = None, *,
               sample_weight: VectorLike | None = None, exposure: VectorLike | None = None,
               title: str | None = None) -> str:
        """Writes the HTML report of the model on rows `X` (with `y` the
        deviances too) to `path`, and returns the path."""
        from fen_quill.report import write_report

        # The two estimator classes are the only ones derived from this one.
        estimator = cast("FenQuillRegressor | FenQuillClassifier", self)
        return write_report(estimator, X, path, y=y, sample_weight=sample_weight, exposure=exposure, title=title)

    # -- persistence ---------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        state = super().__getstate__()
        if "model_" in state:
            state = dict(state)
            state["model_"] = (type(state["model_"]).__name__, state["model_"].to_bytes())
        if "layout_" in state:
            state["layout_"] = state["layout_"].to_dict()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        if "model_" in state:
            kind, data = state["model_"]
            state["model_"] = getattr(_fen_quill, kind).from_bytes(data)
        if "layout_" in state:
            state["layout_"] = Layout.from_dict(state["layout_"])
        super().__setstate__(state)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the fitted estimator to `path` (`fen_quill.load` reads it):
        its parameters, its column layout and the binary model document, no
        pickled code."""
        from fen_quill._persist import save

        save(self, path)


def _count_trees(model: _Model) -> int:
    doc = json.loads(model.to_json())["model"]
    if "classes" in doc:
        return sum(len(c["trees"]) for c in doc["classes"])
    return len(doc["trees"])


def _encoders(model: _Model) -> dict[int, dict[str, Any]]:
    """Per categorical raw feature: each training label's encoding and the
    encoding of unseen labels, for the SQL of factored three-way effects."""
    doc = json.loads(model.to_json())["model"]
    out = {}
    for e in doc["schema"]["cat_encoders"]["encoders"]:
        out[e["raw"]] = {"levels": {m: lv["encoding"] for lv in e["levels"] for m in lv["members"]},
                         "base": e["base"]}
    return out


@overload
def _row_vector(values: VectorLike, name: str, n_rows: int, dtype: type[np.float32] | None = ...) -> np.ndarray: ...
@overload
def _row_vector(values: None, name: str, n_rows: int, dtype: type[np.float32] | None = ...) -> None: ...
@overload
def _row_vector(values: VectorLike | None, name: str, n_rows: int,
                dtype: type[np.float32] | None = ...) -> np.ndarray | None: ...
def _row_vector(values: VectorLike | None, name: str, n_rows: int,
                dtype: type[np.float32] | None = np.float32) -> np.ndarray | None:
    if values is None:
        return None
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    arr = np.asarray(values) if dtype is None else np.asarray(values, dtype=np.float64)
    if arr.ndim == 2 and arr.shape[1] == 1:
        if name == "y":  # scikit-learn's convention: a column vector is taken, with a warning
            warnings.warn("A column-vector y was passed when a 1d array was expected; it is read as 1d",
                          DataConversionWarning, stacklevel=4)
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional (one value per row), got shape {arr.shape}")
    if arr.shape[0] != n_rows:
        raise ValueError(f"{name} has {arr.shape[0]} values but X has {n_rows} rows")
    return arr if dtype is None else np.ascontiguousarray(arr, dtype=dtype)


def _refuse_rows(name: str, values: np.ndarray, bad: np.ndarray, rule: str) -> NoReturn:
    rows = np.flatnonzero(bad)
    shown = ", ".join(f"{values[i]:g} at row {i}" for i in rows[:3])
    more = f" and {rows.size - 3} more" if rows.size > 3 else ""
    raise ValueError(f"{name} {rule}: got {shown}{more}")


def _check_exposure(exposure: np.ndarray) -> None:
    bad = ~(exposure > 0) | ~np.isfinite(exposure)
    if bad.any():
        _refuse_rows("exposure", exposure, bad, "must be finite and > 0")


def _pearson_gain_scale(y: np.ndarray, weight: np.ndarray | None, exposure: np.ndarray | None,
                        power: float) -> float:
    """Half of sum w (y - mu)^2 / mu^power at the intercept-only model (mu the
    weighted mean rate times the exposure): for the log-link objectives and
    squared error (power 0), half the sum of g^2 / h over the rows, the gain
    of a tree with a leaf per row, so the yardstick of a split gain."""
    y = np.asarray(y, dtype=np.float64)
    w = np.ones_like(y) if weight is None else np.asarray(weight, dtype=np.float64)
    e = np.ones_like(y) if exposure is None else np.asarray(exposure, dtype=np.float64)
    total = np.sum(w * e)
    if not total > 0:
        return 0.0
    mu = e * (np.sum(w * y) / total)
    if power == 0.0:
        return float(0.5 * np.sum(w * (y - mu) ** 2))
    if not (mu > 0).all():
        return 0.0
    return float(0.5 * np.sum(w * (y - mu) ** 2 / mu**power))


def _float_target(y: np.ndarray) -> np.ndarray:
    try:
        y = np.asarray(y, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"y must hold numbers: {e}") from None
    bad = ~np.isfinite(y)
    if bad.any():
        _refuse_rows("y", y, bad, "must be finite (no NaN or infinity)")
    return np.ascontiguousarray(y, dtype=np.float32)


@_with_parameters
class FenQuillRegressor(RegressorMixin, _FenQuillEstimator):
    """Gradient boosting of oblivious trees of depth <= 3, read as a rating plan.

    Objectives "squared_error", "poisson", "gamma" and "tweedie"; the last
    three predict through a log link and take an `exposure` (the rate is per
    unit of exposure). The fitted model decomposes exactly into an intercept
    and tables (`rating_tables`), writes itself as SQL (`to_sql`) and as an
    HTML report (`report`).

    Parameters
    ----------
    {parameters}

    Attributes
    ----------
    model_ : the compiled model.
    n_features_in_, feature_names_in_ : the columns of the training data.
    n_trees_ : trees in the model (after early stopping, those kept).
    validation_deviances_ : with `validation_fraction`, the validation
        deviance after every iteration (None where it added no tree).

    Examples
    --------
    >>> import numpy as np
    >>> from fen_quill import FenQuillRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(0, 10, (1000, 2))
    >>> y = rng.poisson(np.exp(0.2 * X[:, 0] - 2))
    >>> model = FenQuillRegressor(objective="poisson", n_trees=50).fit(X, y)
    >>> model.predict(X[:3]).shape
    (3,)
    """

    _parameters = _booster_parameters(exclude=(), overrides={"objective": "squared_error"}) + _EXTRA_PARAMETERS
    objective: RegressionObjective | None
    tweedie_rho: float
    model_: _fen_quill._Model
    objective_: RegressionObjective

    if TYPE_CHECKING:
        def __init__(self, *, objective: RegressionObjective | None = "squared_error", tweedie_rho: float = 1.5,
                     random_strength: float | Literal["auto"] = "auto", monotone: Monotone | None = None,
                     verbose: int = 0, **options: Unpack[BoosterOptions]) -> None: ...
        def set_fit_request(self, *, exposure: _Request = ..., sample_weight: _Request = ...) -> Self: ...
        def set_predict_request(self, *, exposure: _Request = ...) -> Self: ...
        def set_score_request(self, *, exposure: _Request = ..., sample_weight: _Request = ...) -> Self: ...

    def fit(self, X: MatrixLike, y: VectorLike, sample_weight: VectorLike | None = None,
            exposure: VectorLike | None = None) -> Self:
        """Fits the model on rows `X` (DataFrame or 2-D array) and targets
        `y`, with optional row weights and, for the log-link objectives,
        exposures (each > 0)."""
        objective = "squared_error" if self.objective is None else self.objective
        if objective not in REGRESSION_OBJECTIVES:
            raise ValueError(f"objective must be one of {', '.join(REGRESSION_OBJECTIVES)}, got {objective!r}")
        if exposure is not None and objective not in LOG_LINK_OBJECTIVES:
            raise ValueError(f"exposure applies to the log-link objectives ({', '.join(LOG_LINK_OBJECTIVES)}), "
                             f"not to {objective!r}")
        layout, features, arrays = self._read_fit_data(X, y, sample_weight, exposure)
        self.objective_ = objective
        y = _float_target(arrays.y)
        power = float(np.float32(self.tweedie_rho)) if objective == "tweedie" else _POWER[objective]
        scale = _pearson_gain_scale(y, arrays.weight, arrays.exposure, power)
        return self._fit_model(self._booster(scale)._fit_observed, layout, features, self.n_trees,
                               y=y, weight=arrays.weight, exposure=arrays.exposure)

    def predict(self, X: MatrixLike, exposure: VectorLike | None = None) -> npt.NDArray[np.float32]:
        """The prediction of every row: with `exposure`, the expected value
        for that exposure (expected claim counts, say); without, the rate
        per unit of exposure."""
        f = self._features(X)
        rate = self.model_.predict(f.x, cat_x=f.cat_x)
        if exposure is None:
            return rate
        if self.objective_ not in LOG_LINK_OBJECTIVES:
            raise ValueError(f"exposure applies to the log-link objectives, not to {self.objective_!r}")
        per_row = _row_vector(exposure, "exposure", f.n_rows)
        _check_exposure(per_row)
        expected: npt.NDArray[np.float32] = rate * per_row  # both float32
        return expected

    def score(self, X: MatrixLike, y: VectorLike, sample_weight: VectorLike | None = None,
              exposure: VectorLike | None = None) -> float:
        """R² for squared error; for the log-link objectives D², the share
        of the intercept-only model's deviance that the model explains."""
        from sklearn.metrics import d2_tweedie_score, r2_score

        mu = self.predict(X, exposure=exposure)
        if self.objective_ == "squared_error":
            return float(r2_score(y, mu, sample_weight=sample_weight))
        return float(d2_tweedie_score(y, mu, sample_weight=sample_weight, power=self.deviance_power))

    def rating_tables(self, X: MatrixLike, *, ref_measure: str | None = None, laplace: float = 1.0,
                      basis: Mapping[str, Any] | str | None = None, overflow: str | None = None,
                      max_bank_cells: int | None = None) -> RatingTables:
        tables = super().rating_tables(X, ref_measure=ref_measure, laplace=laplace, basis=basis, overflow=overflow,
                                       max_bank_cells=max_bank_cells)
        assert not isinstance(tables, dict), "a regressor's model has one output"
        return tables

    rating_tables.__doc__ = _FenQuillEstimator.rating_tables.__doc__

    @property
    def deviance_power(self) -> float:
        """The Tweedie power of the fitted objective's deviance."""
        check_is_fitted(self)
        return float(np.float32(self.tweedie_rho)) if self.objective_ == "tweedie" else _POWER[self.objective_]


@_with_parameters
class FenQuillClassifier(ClassifierMixin, _FenQuillEstimator):
    """Gradient boosting of oblivious trees of depth <= 3 for classes.

    Two classes are fitted with the logistic loss (one logit, read as rating
    tables on the log-odds scale); more classes with native softmax, one
    tree per class per iteration and one set of rating tables per class.
    Any class labels are taken; `classes_` holds them sorted.

    Parameters
    ----------
    {parameters}

    Attributes
    ----------
    model_ : the compiled model.
    classes_ : the class labels, sorted.
    n_features_in_, feature_names_in_ : the columns of the training data.
    n_trees_ : trees in the model, all classes together (after early
        stopping, those kept).
    validation_deviances_ : with `validation_fraction`, the validation
        deviance after every iteration.

    Examples
    --------
    >>> import numpy as np
    >>> from fen_quill import FenQuillClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(500, 3))
    >>> y = np.where(X[:, 0] + rng.normal(size=500) > 0, "yes", "no")
    >>> clf = FenQuillClassifier(n_trees=50).fit(X, y)
    >>> clf.classes_.tolist(), clf.predict_proba(X[:2]).shape
    (['no', 'yes'], (2, 2))
    """

    _parameters = _booster_parameters(exclude=("objective", "tweedie_rho"), overrides={}) + _EXTRA_PARAMETERS
    _objective = "logistic"
    classes_: npt.NDArray[Any]

    if TYPE_CHECKING:
        def __init__(self, *, random_strength: float | Literal["auto"] = "auto", monotone: Monotone | None = None,
                     verbose: int = 0, **options: Unpack[BoosterOptions]) -> None: ...
        def set_fit_request(self, *, sample_weight: _Request = ...) -> Self: ...
        def set_score_request(self, *, sample_weight: _Request = ...) -> Self: ...

    def fit(self, X: MatrixLike, y: VectorLike, sample_weight: VectorLike | None = None) -> Self:
        """Fits the model on rows `X` and class labels `y`, with optional
        row weights."""
        layout, features, arrays = self._read_fit_data(X, y, sample_weight, None)
        labelled = arrays.y
        check_classification_targets(labelled)
        if labelled.dtype.kind == "f" and np.isnan(labelled).any():
            _refuse_rows("y", labelled, np.isnan(labelled), "must not be NaN")
        self.classes_, codes = np.unique(labelled, return_inverse=True)
        labels = [str(c) for c in self.classes_]
        if len(labels) < 2:
            raise ValueError(f"y has one class only ({labels[0]!r}): a classifier needs at least 2 classes")
        if arrays.weight is not None:
            weighted = np.bincount(codes, weights=arrays.weight, minlength=len(labels)) > 0
            if weighted.sum() < 2:
                raise ValueError("only one class has rows of positive sample_weight: a classifier needs at "
                                 "least 2 classes")
        if len(set(labels)) != len(labels):
            raise ValueError("class labels must stay distinct when written as text: "
                             f"{', '.join(map(repr, labels))}")
        y32 = np.ascontiguousarray(codes, dtype=np.float32)
        # At the class frequencies, sum w (y - p)^2 / (p (1 - p)) is the weight
        # total, for the one logit and for each class's tree alike.
        weight_total = float(len(y32) if arrays.weight is None else np.sum(arrays.weight, dtype=np.float64))
        booster = self._booster(0.5 * weight_total)
        if len(labels) == 2:
            return self._fit_model(booster._fit_observed, layout, features, self.n_trees, y=y32,
                                   weight=arrays.weight, class_labels=labels)
        return self._fit_model(booster._fit_multiclass_observed, layout, features, self.n_trees, y=y32,
                               n_classes=len(labels), class_labels=labels, weight=arrays.weight)

    def predict_proba(self, X: MatrixLike) -> npt.NDArray[np.float32]:
        """Each row's probability of each class, in the order of `classes_`."""
        f = self._features(X)
        return self.model_.predict_proba(f.x, cat_x=f.cat_x)

    def predict(self, X: MatrixLike) -> npt.NDArray[Any]:
        """The most probable class of each row."""
        proba = self.predict_proba(X)
        labels: npt.NDArray[Any] = self.classes_[np.argmax(proba, axis=1)]
        return labels
