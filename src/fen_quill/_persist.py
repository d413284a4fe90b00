"""The estimator file: what `save` writes and `load` reads.

A file is the line "fen-quill estimator 1", one line of JSON (the class,
its parameters, the column layout and the fitted attributes that are not
the model) and then the model's binary document. Nothing in it is code, so
loading a file from elsewhere runs nothing of it.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from fen_quill.estimators import FenQuillClassifier, FenQuillRegressor, _FenQuillEstimator

MAGIC = b"fen-quill estimator 1\n"


def save(estimator: _FenQuillEstimator, path: str | os.PathLike[str]) -> None:
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator)
    state = estimator.__getstate__()
    kind, model = state.pop("model_")
    # Metadata requests (set_fit_request and the like) are kept as the
    # values they were set to, and set again on loading.
    requests = state.pop("_metadata_request", None)
    header = {"class": type(estimator).__name__, "model": kind, "params": estimator.get_params(deep=False),
              "state": {k: _to_json(v) for k, v in state.items() if k not in estimator.get_params(deep=False)},
              "requests": None if requests is None else _requests(estimator)}
    with open(path, "wb") as f:
        f.write(MAGIC)
        f.write(json.dumps(header).encode() + b"\n")
        f.write(model)


def load(path: str | os.PathLike[str]) -> FenQuillRegressor | FenQuillClassifier:
    """The estimator that `save` wrote to `path`: narrow it with
    isinstance to use what only one of the two classes has."""
    from fen_quill import estimators

    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(MAGIC):
        raise ValueError(f"{os.fspath(path)} is not a fen-quill estimator file (it does not start with "
                         f"{MAGIC.decode().strip()!r})")
    end = data.index(b"\n", len(MAGIC))
    header = json.loads(data[len(MAGIC):end])
    classes: dict[str, type[FenQuillRegressor] | type[FenQuillClassifier]] = {
        "FenQuillRegressor": estimators.FenQuillRegressor, "FenQuillClassifier": estimators.FenQuillClassifier}
    estimator = classes[header["class"]](**header["params"])
    state = {k: _from_json(v) for k, v in header["state"].items()}
    state["model_"] = (header["model"], data[end + 1:])
    estimator.__setstate__(estimator.__getstate__() | state)
    if header.get("requests"):
        from sklearn import config_context

        with config_context(enable_metadata_routing=True):
            for method, values in header["requests"].items():
                getattr(estimator, f"set_{method}_request")(**values)
    return estimator


def _requests(estimator: _FenQuillEstimator) -> dict[str, dict[str, Any]]:
    """Each method's metadata requests that can be set, by argument."""
    routing = estimator.get_metadata_routing()
    return {method: dict(getattr(routing, method).requests) for method in ("fit", "predict", "score")
            if hasattr(estimator, f"set_{method}_request")}


def _to_json(value: object) -> object:
    if isinstance(value, np.ndarray):
        return {"__ndarray__": value.tolist(), "dtype": value.dtype.str if value.dtype != object else "O"}
    return value


def _from_json(value: Any) -> Any:
    if isinstance(value, dict) and "__ndarray__" in value:
        return np.asarray(value["__ndarray__"], dtype=np.dtype(value["dtype"]))
    return value

