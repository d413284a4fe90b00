"""fen-quill: interpretable gradient boosting on oblivious trees of depth <= 3.

`FenQuillRegressor` and `FenQuillClassifier` are scikit-learn estimators
whose models read as rating tables (`rating_tables`), SQL (`to_sql`) and an
HTML report (`report`); `load` reads what `save` wrote. The compiled core
lives in :mod:`fen_quill._fen_quill`; this package re-exports its exception
classes.
"""

from typing import TYPE_CHECKING

from fen_quill import _fen_quill
from fen_quill._fen_quill import (
    ExactnessError,
    FenQuillError,
    InternalError,
    InvariantError,
    SerializationError,
)

# The estimators import scikit-learn, which takes a second or two; a
# command-line call that only reads a model file does not pay for it.
_LAZY = {"FenQuillClassifier": "fen_quill.estimators", "FenQuillRegressor": "fen_quill.estimators",
         "RatingTable": "fen_quill.rating_tables", "RatingTables": "fen_quill.rating_tables",
         "load": "fen_quill._persist"}


if TYPE_CHECKING:
    # What the lazy names are, for the type checker (it does not run
    # __getattr__).
    from fen_quill._persist import load
    from fen_quill.estimators import FenQuillClassifier, FenQuillRegressor
    from fen_quill.rating_tables import RatingTable, RatingTables


def __getattr__(name: str) -> object:
    if name in _LAZY:
        import importlib

        return getattr(importlib.import_module(_LAZY[name]), name)
    raise AttributeError(f"module 'fen_quill' has no attribute {name!r}")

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
