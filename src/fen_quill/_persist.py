"""The estimator file: what `save` writes and `load` reads.

A file is the line "fen-quill estimator 1", one line of JSON (the class,
its parameters, the column layout and the fitted attributes that are not
the model) and then the model's binary document. Nothing in it is code, so
loading a file from elsewhere runs nothing of it.
"""

from __future__ import annotations

import json
import os

import numpy as np

MAGIC = b"fen-quill estimator 1\n"


def save(estimator, path: str | os.PathLike) -> None:
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator)
    state = estimator.__getstate__()
    kind, model = state.pop("model_")
    header = {"class": type(estimator).__name__, "model": kind, "params": estimator.get_params(deep=False),
              "state": {k: _to_json(v) for k, v in state.items() if k not in estimator.get_params(deep=False)}}
    with open(path, "wb") as f:
        f.write(MAGIC)
        f.write(json.dumps(header).encode() + b"\n")
        f.write(model)


def load(path: str | os.PathLike):
    """The estimator that `save` wrote to `path`."""
    from fen_quill import estimators

    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(MAGIC):
        raise ValueError(f"{os.fspath(path)} is not a fen-quill estimator file (it does not start with "
                         f"{MAGIC.decode().strip()!r})")
    end = data.index(b"\n", len(MAGIC))
    header = json.loads(data[len(MAGIC):end])
    cls = {"FenQuillRegressor": estimators.FenQuillRegressor,
           "FenQuillClassifier": estimators.FenQuillClassifier}[header["class"]]
    estimator = cls(**header["params"])
    state = {k: _from_json(v) for k, v in header["state"].items()}
    state["model_"] = (header["model"], data[end + 1:])
    estimator.__setstate__(estimator.__getstate__() | state)
    return estimator


def _to_json(value):
    if isinstance(value, np.ndarray):
        return {"__ndarray__": value.tolist(), "dtype": value.dtype.str if value.dtype != object else "O"}
    return value


def _from_json(value):
    if isinstance(value, dict) and "__ndarray__" in value:
        return np.asarray(value["__ndarray__"], dtype=np.dtype(value["dtype"]))
    return value

