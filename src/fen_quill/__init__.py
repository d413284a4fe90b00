"""fen-quill: interpretable gradient boosting on oblivious trees of depth <= 3.

The compiled core lives in :mod:`fen_quill._fen_quill`; this package re-exports
its exception classes.
"""

import os

# The OpenMP runtime reads its wait policy once, when it is loaded. Threads
# that spin between parallel regions starve the working threads whenever the
# machine has more runnable threads than cores (other processes, Python
# threads): a fit then runs many times slower. Sleeping threads cost a few
# microseconds per region instead. The caller's own setting wins.
if "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ:
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"

from fen_quill import _fen_quill  # noqa: E402
from fen_quill._fen_quill import (  # noqa: E402
    ExactnessError,
    FenQuillError,
    InternalError,
    InvariantError,
    SerializationError,
)

__all__ = [
    "ExactnessError",
    "FenQuillError",
    "InternalError",
    "InvariantError",
    "SerializationError",
    "_fen_quill",
]
