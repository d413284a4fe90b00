"""Input tables to the compiled module's arrays, in one place.

The compiled module takes a float32 C-ordered matrix of numeric columns and,
apart from it, categorical columns as lists of string labels; a model's
features are the numeric columns first, then the categorical ones. This
module turns a pandas DataFrame or any 2-D array into that form once, and
records the layout (each column's name and kind) so that prediction data is
checked and taken apart exactly as the training data was. Nothing below it
knows about pandas.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeGuard

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import pandas as pd

    from fen_quill._typing import MatrixLike

# The label a missing categorical value becomes: a level of its own, shown
# under this name in the rating tables and written as IS NULL in SQL.
MISSING_LABEL = "<missing>"


@dataclass(frozen=True)
class Layout:
    """The columns a model was fitted on, in the caller's order.

    `names` are the column names (made up as "x0", "x1", ... for arrays and
    frames whose column names are not all strings); `categorical[j]` tells
    whether column j became a categorical feature. `named` says whether the
    names came from the data, so that prediction data is matched by name.
    """

    names: tuple[str, ...]
    categorical: tuple[bool, ...]
    named: bool

    @property
    def numeric_columns(self) -> list[int]:
        return [j for j, c in enumerate(self.categorical) if not c]

    @property
    def categorical_columns(self) -> list[int]:
        return [j for j, c in enumerate(self.categorical) if c]

    @property
    def feature_names(self) -> list[str]:
        """The model's feature names: numeric columns first, then categorical."""
        return [self.names[j] for j in self.numeric_columns + self.categorical_columns]

    def to_dict(self) -> dict[str, Any]:
        return {"names": list(self.names), "categorical": list(self.categorical), "named": self.named}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Layout:
        return cls(tuple(d["names"]), tuple(bool(c) for c in d["categorical"]), bool(d["named"]))


@dataclass
class Features:
    """What the compiled module takes: `x` (n_rows x numeric columns,
    float32, C order) and `cat_x` (one label list per categorical column,
    or None when there are none)."""

    x: npt.NDArray[np.float32]
    cat_x: list[list[str]] | None
    n_rows: int


def _is_frame(data: object) -> TypeGuard[pd.DataFrame]:
    return hasattr(data, "columns") and hasattr(data, "dtypes") and hasattr(data, "iloc")


def _column_kind(name: str, dtype: Any) -> bool:
    """True for a categorical column; a clear error for a dtype that is
    neither numeric nor categorical."""
    import pandas as pd

    if isinstance(dtype, pd.CategoricalDtype) or pd.api.types.is_object_dtype(dtype) or \
            pd.api.types.is_string_dtype(dtype):
        return True
    if pd.api.types.is_bool_dtype(dtype) or (pd.api.types.is_numeric_dtype(dtype) and
                                              not pd.api.types.is_complex_dtype(dtype)):
        return False
    raise TypeError(f"column {name!r} has dtype {dtype}, which is neither numeric nor categorical: "
                    "convert it to numbers, or to strings or 'category' to use it as a categorical feature")


def _labels(column: pd.Series[Any]) -> list[str]:
    """A categorical column as string labels, missing values as MISSING_LABEL."""
    import pandas as pd

    if isinstance(column.dtype, pd.CategoricalDtype):
        # Each category converted once, not each row.
        categories = np.asarray([str(c) for c in column.cat.categories] + [MISSING_LABEL], dtype=object)
        picked: list[str] = categories[column.cat.codes.to_numpy()].tolist()  # code -1 (missing) picks the last
        return picked
    missing = column.isna().to_numpy()
    labels = column.astype(str).to_numpy(dtype=object)
    if missing.any():
        labels[missing] = MISSING_LABEL
    as_list: list[str] = labels.tolist()
    return as_list


def _numeric_matrix(columns: list[pd.Series[Any]]) -> npt.NDArray[np.float32]:
    """Numeric frame columns as one float32 C-ordered matrix, missing values
    (None, pd.NA, NaN) as NaN, each column converted once."""
    if not columns:
        return np.zeros((0, 0), dtype=np.float32)
    out = np.empty((len(columns[0]), len(columns)), dtype=np.float32)
    for j, column in enumerate(columns):
        out[:, j] = column.to_numpy(dtype=np.float32, na_value=np.nan)
    return out


def _frame_names(frame: pd.DataFrame) -> tuple[tuple[str, ...], bool]:
    columns = list(frame.columns)
    if all(isinstance(c, str) for c in columns):
        duplicates = sorted(c for c, count in Counter(columns).items() if count > 1)
        if duplicates:
            raise ValueError(f"duplicate column names: {', '.join(map(repr, duplicates))}; column names must be unique")
        return tuple(columns), True
    if any(isinstance(c, str) for c in columns):
        raise TypeError("column names must be all strings or none strings, got "
                        f"{sorted({type(c).__name__ for c in columns})}: convert them with X.columns = X.columns.astype(str)")
    return tuple(f"x{j}" for j in range(len(columns))), False


def _array(data: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Any 2-D array-like of numbers as float32 C order: one conversion, none
    when it already is."""
    if hasattr(data, "tocsr") or hasattr(data, "toarray"):
        raise TypeError("sparse input is not supported: pass a dense array or a DataFrame")
    try:
        x = np.asarray(data)
    except Exception as e:  # ragged nested lists and the like
        raise ValueError(f"X could not be read as a 2-D array: {e}") from None
    if x.ndim != 2:
        raise ValueError(f"X must be two-dimensional (rows x columns), got {x.ndim} dimensions. Reshape your "
                         "data with X.reshape(-1, 1) for a single feature or X.reshape(1, -1) for a single row")
    if np.iscomplexobj(x):
        raise ValueError("Complex data not supported: X must hold real numbers")
    if x.dtype.kind not in "fiub":
        try:
            x = x.astype(np.float64)
        except (TypeError, ValueError) as e:
            raise ValueError(f"X holds values that are not numbers ({e}): pass a DataFrame whose text "
                             "columns become categorical features") from None
    return np.ascontiguousarray(x, dtype=np.float32)


def read_features(data: MatrixLike, layout: Layout | None = None) -> tuple[Layout, Features]:
    """Take `data` apart into numeric and categorical features.

    Without `layout` (fitting) the layout is read from the data: a
    DataFrame's numeric and boolean columns are numeric features, its
    category, object and string columns categorical ones; an array is all
    numeric. With `layout` (predicting) the data must have the same columns
    of the same kinds: a frame fitted by name is matched by name, in any
    order and with extra columns left aside.
    """
    if _is_frame(data):
        names, named = _frame_names(data)
        kinds = tuple(_column_kind(n, d) for n, d in zip(names, data.dtypes))
        if layout is None:
            layout = Layout(names, kinds, named)
            positions = list(range(len(names)))
        else:
            positions = _match_columns(layout, names, kinds, named)
        n_rows = len(data)
        x = _numeric_matrix([data.iloc[:, positions[j]] for j in layout.numeric_columns])
        if not layout.numeric_columns:
            x = np.zeros((n_rows, 0), dtype=np.float32)
        cat_x = [_labels(data.iloc[:, positions[j]]) for j in layout.categorical_columns] or None
        return layout, Features(x, cat_x, n_rows)
    x = _array(data)
    if layout is None:
        layout = Layout(tuple(f"x{j}" for j in range(x.shape[1])), (False,) * x.shape[1], False)
    else:
        if layout.categorical_columns:
            cats = ", ".join(repr(layout.names[j]) for j in layout.categorical_columns)
            raise TypeError(f"the model has categorical columns ({cats}): pass a pandas DataFrame with them")
        if x.shape[1] != len(layout.names):
            raise ValueError(_count_message(x.shape[1], layout))
    return layout, Features(x, None, x.shape[0])


def _match_columns(layout: Layout, names: Sequence[str], kinds: Sequence[bool], named: bool) -> list[int]:
    """The position in the data of each fitted column."""
    if not (layout.named and named):
        if len(names) != len(layout.names):
            raise ValueError(_count_message(len(names), layout))
        positions = list(range(len(names)))
    else:
        where = {n: j for j, n in enumerate(names)}
        missing = [n for n in layout.names if n not in where]
        if missing:
            raise ValueError(f"columns missing from X: {', '.join(map(repr, missing))} (the model was fitted on "
                             f"{', '.join(map(repr, layout.names))})")
        positions = [where[n] for n in layout.names]
    for j, p in enumerate(positions):
        if kinds[p] != layout.categorical[j]:
            was, now = ("categorical", "numeric") if layout.categorical[j] else ("numeric", "categorical")
            raise TypeError(f"column {layout.names[j]!r} was {was} at fit time and is {now} now: "
                            f"convert it back to its fit-time dtype")
    return positions


def _count_message(n_columns: int, layout: Layout) -> str:
    return (f"X has {n_columns} features, but FenQuill is expecting {len(layout.names)} features as input "
            "(the columns it was fitted on)")
