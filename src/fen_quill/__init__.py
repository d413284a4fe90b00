"""fen-quill: interpretable gradient boosting on oblivious trees of depth <= 3.

`FenQuillRegressor` and `FenQuillClassifier` are scikit-learn estimators
whose models read as rating tables (`rating_tables`), SQL (`to_sql`) and an
HTML report (`report`); `load` reads what `save` wrote. The compiled core
lives in :mod:`fen_quill._fen_quill`; this package re-exports its exception
classes.
"""

from fen_quill import _fen_quill
from fen_quill._fen_quill import (
    ExactnessError,
    FenQuillError,
    InternalError,
    InvariantError,
    SerializationError,
)
from fen_quill._persist import load
from fen_quill.estimators import FenQuillClassifier, FenQuillRegressor
from fen_quill.rating_tables import RatingTable, RatingTables

__all__ = [
    "ExactnessError",
    "FenQuillClassifier",
    "FenQuillError",
    "FenQuillRegressor",
    "InternalError",
    "InvariantError",
    "RatingTable",
    "RatingTables",
    "SerializationError",
    "_fen_quill",
    "load",
]
