"""Small fitted estimators shared by the package's tests (fitted once per
session: each takes a fraction of a second)."""

import functools

import numpy as np

from fen_quill import FenQuillClassifier, FenQuillRegressor
from fen_quill.datasets import motor_claims_frame


@functools.cache
def claims(n_rows=3000, seed=3):
    return motor_claims_frame(n_rows, seed)


@functools.cache
def poisson_model(n_trees=60):
    d = claims()
    model = FenQuillRegressor(objective="poisson", n_trees=n_trees, learning_rate=0.1, max_bin=32, n_jobs=1)
    return model.fit(d["frame"], d["claims"], exposure=d["exposure"])


@functools.cache
def classifier(n_classes=2):
    d = claims()
    x = d["frame"]
    score = x["driver_age"].to_numpy() / 20 + (x["brand"] == "Elm").to_numpy()
    y = np.array(["low", "mid", "high"])[np.digitize(score, [2.2, 3.2][: n_classes - 1])]
    return FenQuillClassifier(n_trees=40, learning_rate=0.2, max_bin=32, n_jobs=1).fit(x, y), y
