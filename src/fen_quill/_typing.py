"""What the package's annotations share, and scikit-learn's bases as a type
checker sees them.

scikit-learn ships no type information, so to a checker a class derived
from its bases derives from Any, and every misspelt method or attribute of
an estimator would pass unseen. Under TYPE_CHECKING the bases are the typed
declarations below, of the part of their API that our estimators offer; at
run time they are scikit-learn's own. The test of the typing checks that
each declared method exists at run time with the declared parameters.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, TypedDict

if TYPE_CHECKING:
    from typing import Any, Union

    import numpy.typing as npt
    import pandas as pd
    from typing_extensions import Self, TypeAlias

    # Rows: a DataFrame, or any 2-D array-like of numbers.
    MatrixLike: TypeAlias = Union[npt.ArrayLike, pd.DataFrame]
    # One value per row: a sequence, an array or a Series.
    VectorLike: TypeAlias = Union[npt.ArrayLike, "pd.Series[Any]"]

    class BaseEstimator:
        def get_params(self, deep: bool = True) -> dict[str, Any]: ...
        def set_params(self, **params: Any) -> Self: ...
        def get_metadata_routing(self) -> Any: ...
        def __sklearn_tags__(self) -> Any: ...
        def __getstate__(self) -> dict[str, Any]: ...
        def __setstate__(self, state: dict[str, Any]) -> None: ...

    class RegressorMixin:
        def score(self, X: MatrixLike, y: VectorLike, sample_weight: VectorLike | None = None) -> float: ...

    class ClassifierMixin:
        def score(self, X: MatrixLike, y: VectorLike, sample_weight: VectorLike | None = None) -> float: ...

else:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class BoosterOptions(TypedDict, total=False):
    """The compiled booster's options that both estimators take, typed as in
    its stub; the regressor adds `objective` and `tweedie_rho`. The defaults
    are the estimators' (their docstrings list them)."""

    n_trees: int
    learning_rate: float
    lambda_: float
    l1_leaf: float
    min_split_gain: float
    max_delta_step: float | None
    max_bin: int
    min_data_in_leaf: int
    min_sum_hessian_in_leaf: float
    min_weight_sum_in_leaf: float
    path_smooth: float
    subsample: float | None
    colsample_bytree: float
    learning_rate_decay: float
    validation_fraction: float | None
    early_stopping_rounds: int
    leaf_refine_steps: int
    leaf_refine_backtracks: int
    mvs_min_rows: int
    hist_precision: str | None
    n_bags: int
    bag_subsample: float
    ridge_refit_l2: float | None
    ridge_refit_max_iter: int
    nesterov: bool
    dart_drop_rate: float | None
    reanchor: bool
    max_interaction_order: int
    cat_smooth: float | None
    cat_target: str | None
    cat_leakage: str | None
    cat_n_perms: int
    cat_k: int
    cat_min_data_per_group: float
    cell_refit_base: float | None
    cell_refit_gamma: float
    seed: int
    n_jobs: int | None


__all__ = ["BaseEstimator", "BoosterOptions", "ClassifierMixin", "RegressorMixin"]
