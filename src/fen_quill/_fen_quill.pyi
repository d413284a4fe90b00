"""The compiled extension module `fen_quill._fen_quill` (\u00a702.7)."""

from collections.abc import Callable, Sequence
from typing import TypedDict

import numpy as np
import numpy.typing as npt

class FenQuillError(Exception):
    """Base fen-quill exception."""

class InvariantError(FenQuillError):
    """A lossless decomposability invariant failed."""

class ExactnessError(FenQuillError):
    """An exact-only operation was attempted on an approximate model."""

class SerializationError(FenQuillError):
    """Model serialization or deserialization failed."""

class InternalError(FenQuillError):
    """An internal fen-quill implementation invariant failed."""

class _Booster:
    """Low-level Python booster wrapper."""

    def __init__(
        self,
        n_trees: int = 1000,
        learning_rate: float = 0.05,
        lambda_: float = 1.0,
        l1_leaf: float = 0.0,
        min_split_gain: float = 0.0,
        max_delta_step: float | None = None,
        max_bin: int = 254,
        objective: str | None = None,
        tweedie_rho: float = 1.5,
        min_data_in_leaf: int = 0,
        min_sum_hessian_in_leaf: float = 0.0,
        min_weight_sum_in_leaf: float = 0.0,
        path_smooth: float = 0.0,
        subsample: float | None = None,
        colsample_bytree: float = 1.0,
        learning_rate_decay: float = 0.0,
        validation_fraction: float | None = None,
        early_stopping_rounds: int = 50,
        leaf_refine_steps: int = 0,
        leaf_refine_backtracks: int = 4,
        mvs_min_rows: int = 1,
        hist_precision: str | None = None,
        n_bags: int = 0,
        bag_subsample: float = 1.0,
        ridge_refit_l2: float | None = None,
        ridge_refit_max_iter: int = 5,
        nesterov: bool = False,
        dart_drop_rate: float | None = None,
        random_strength: float = 0.0,
        reanchor: bool = False,
        max_interaction_order: int = 3,
        cat_smooth: float | None = None,
        cat_target: str | None = None,
        cat_leakage: str | None = None,
        cat_n_perms: int = 1,
        cat_k: int = 5,
        cat_min_data_per_group: float = 10.0,
        cell_refit_base: float | None = None,
        cell_refit_gamma: float = 2.0,
        seed: int = 0,
        n_jobs: int | None = None,
    ) -> None: ...

    def fit(
        self,
        x: npt.NDArray[np.float32],
        y: npt.NDArray[np.float32],
        weight: npt.NDArray[np.float32] | None = None,
        exposure: npt.NDArray[np.float32] | None = None,
        feature_names: Sequence[str] | None = None,
        class_labels: Sequence[str] | None = None,
        monotone: Sequence[int] | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
    ) -> _Model: ...
    def _fit_observed(
        self,
        x: npt.NDArray[np.float32],
        y: npt.NDArray[np.float32],
        weight: npt.NDArray[np.float32] | None = None,
        exposure: npt.NDArray[np.float32] | None = None,
        feature_names: Sequence[str] | None = None,
        class_labels: Sequence[str] | None = None,
        monotone: Sequence[int] | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
        on_iteration: Callable[[int, int, float | None], object] | None = None,
    ) -> _Model:
        """`fit`, calling `on_iteration` (None or a callable) after every boosting iteration with (iteration,
        n_trees, validation deviance or None), the interpreter lock held for the call alone. An exception
        it raises stops the fit, as Ctrl-C does, and is raised."""
    def _fit_multiclass_observed(
        self,
        x: npt.NDArray[np.float32],
        y: npt.NDArray[np.float32],
        n_classes: int,
        class_labels: Sequence[str],
        weight: npt.NDArray[np.float32] | None = None,
        feature_names: Sequence[str] | None = None,
        monotone: Sequence[int] | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
        on_iteration: Callable[[int, int, float | None], object] | None = None,
    ) -> _MultiClassModel:
        """`fit_multiclass` with `on_iteration`, as `_fit_observed`."""
    def fit_multiclass(
        self,
        x: npt.NDArray[np.float32],
        y: npt.NDArray[np.float32],
        n_classes: int,
        class_labels: Sequence[str],
        weight: npt.NDArray[np.float32] | None = None,
        feature_names: Sequence[str] | None = None,
        monotone: Sequence[int] | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
    ) -> _MultiClassModel:
        """Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in
        `0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.
        `self.objective` is ignored (softmax is implied); exposure is not applicable and is not
        accepted here.
        """
    def validation_rows(self, n_rows: int) -> list[int] | None:
        """The rows (ascending) that a fit of n_rows rows without bagging holds back for early stopping, given
        this booster's validation_fraction and seed, or None when validation_fraction is None."""

    @staticmethod
    def _option_docs() -> tuple[tuple[str, str], ...]:
        """The (name, description) of every constructor option, in signature order."""

class _Model:
    """Low-level Python model wrapper."""

    def predict(
        self,
        x: npt.NDArray[np.float32],
        out: npt.NDArray[np.float32] | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
    ) -> npt.NDArray[np.float32]: ...
    def predict_raw(
        self,
        x: npt.NDArray[np.float32],
        out: npt.NDArray[np.float32] | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
    ) -> npt.NDArray[np.float32]: ...
    def predict_proba(
        self, x: npt.NDArray[np.float32], cat_x: Sequence[Sequence[str]] | None = None
    ) -> npt.NDArray[np.float32]: ...
    def to_json(self) -> str: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_json(s: str) -> _Model: ...
    @staticmethod
    def from_bytes(bytes: bytes) -> _Model: ...
    def explain(
        self,
        x: npt.NDArray[np.float32],
        ref_measure: str | None = None,
        laplace: float = 1.0,
        cat_x: Sequence[Sequence[str]] | None = None,
        overflow: str | None = None,
    ) -> _TableBank: ...
    def tables(
        self,
        x: npt.NDArray[np.float32],
        ref_measure: str | None = None,
        laplace: float = 1.0,
        basis_json: str | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
        overflow: str | None = None,
    ) -> str: ...
    def explain_with_budget(
        self,
        x: npt.NDArray[np.float32],
        max_table_cells: int,
        max_bank_cells: int,
        ref_measure: str | None = None,
        laplace: float = 1.0,
        cat_x: Sequence[Sequence[str]] | None = None,
        overflow: str | None = None,
    ) -> _TableBank:
        """Like explain, with the table budget chosen by the caller: max_table_cells bounds one dense
        table, max_bank_cells all dense tables together (explain uses 2000000 and 32000000). The
        request is checked against explanation_size before the rows are binned."""
    def tables_with_budget(
        self,
        x: npt.NDArray[np.float32],
        max_table_cells: int,
        max_bank_cells: int,
        ref_measure: str | None = None,
        laplace: float = 1.0,
        basis_json: str | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
        overflow: str | None = None,
    ) -> str:
        """Like tables, with the table budget chosen by the caller (see explain_with_budget)."""
    def explanation_size(
        self,
        n_rows: int = 0,
        max_table_cells: int = 2000000,
        max_bank_cells: int = 32000000,
        overflow: str | None = None,
    ) -> _ExplanationSize:
        """What an explanation on n_rows reference rows would hold, computed from the model alone:
        a dict with budget_cells (the cells max_bank_cells is checked against), bank_cells (every
        dense table of the finished bank), largest_table, tables, factored, sparse, bytes (its
        peak memory without the rating export's text) and refusal (the budget error, or None)."""
    @property
    def n_features(self) -> int: ...
    @property
    def feature_names(self) -> list[str]: ...
    @property
    def class_labels(self) -> list[str] | None: ...

class _ExplanationSize(TypedDict):
    budget_cells: int
    bank_cells: int
    largest_table: int
    tables: int
    factored: int
    sparse: int
    bytes: int
    refusal: str | None

class _MultiClassModel:
    """Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits)."""

    def predict_raw(
        self, x: npt.NDArray[np.float32], cat_x: Sequence[Sequence[str]] | None = None
    ) -> npt.NDArray[np.float32]:
        """Raw class scores (logits) as a float32 array of shape (n_rows, n_classes)."""
    def predict_proba(
        self, x: npt.NDArray[np.float32], cat_x: Sequence[Sequence[str]] | None = None
    ) -> npt.NDArray[np.float32]:
        """Class probabilities (the softmax of each row's logits) as a float32 array of shape
        (n_rows, n_classes)."""
    def tables(
        self,
        x: npt.NDArray[np.float32],
        ref_measure: str | None = None,
        laplace: float = 1.0,
        basis_json: str | None = None,
        cat_x: Sequence[Sequence[str]] | None = None,
        overflow: str | None = None,
    ) -> str:
        """Per-class rating tables as a JSON object keyed by class label (each value the per-class
        [`Model`]'s rating export). Every per-class logit decomposes exactly (\u00a7 exactness per class)."""
    def to_json(self) -> str: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_json(s: str) -> _MultiClassModel: ...
    @staticmethod
    def from_bytes(bytes: bytes) -> _MultiClassModel: ...
    @property
    def n_classes(self) -> int: ...
    @property
    def n_features(self) -> int: ...
    @property
    def class_labels(self) -> list[str]: ...
    @property
    def feature_names(self) -> list[str]: ...

class _TableBank:
    """Low-level Python table-bank wrapper."""

    @property
    def f0(self) -> float: ...
    @property
    def n_tables(self) -> int: ...
    def score_cells(self, cells: Sequence[int]) -> float: ...
    def sobol(self) -> list[tuple[list[int], float]]: ...
