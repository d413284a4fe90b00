"""fen-quill as a user with a type checker writes it: test_typing checks this
file with mypy (strict) and runs it. Each `assert_type` is checked by mypy
and each isinstance and dtype check at run time, so the annotations it
leans on are both informative and true."""

from __future__ import annotations

import os
import pickle
import sqlite3

import numpy as np
import numpy.typing as npt
import pandas as pd
import sklearn
from typing_extensions import assert_type

import fen_quill
from fen_quill import FenQuillClassifier, FenQuillRegressor, RatingTable, RatingTables
from fen_quill.datasets import motor_claims_frame


def frequency_model(directory: str) -> None:
    data = motor_claims_frame(n_rows=2000, seed=11)
    X: pd.DataFrame = data["frame"]
    claims = assert_type(data["claims"], npt.NDArray[np.float32])
    exposure = data["exposure"]

    model = assert_type(
        FenQuillRegressor(objective="poisson", n_trees=30, learning_rate=0.1, max_bin=32, n_jobs=1,
                          monotone={"bonus_malus": 1}).fit(X, claims, exposure=exposure),
        FenQuillRegressor)
    rate = assert_type(model.predict(X), npt.NDArray[np.float32])
    expected = assert_type(model.predict(X, exposure=exposure), npt.NDArray[np.float32])
    assert rate.dtype == np.float32 and expected.dtype == np.float32 and rate.shape == (len(X),)
    n_trees = assert_type(model.n_trees_, int)
    d2 = assert_type(model.score(X, claims, exposure=exposure), float)
    assert isinstance(n_trees, int) and isinstance(d2, float)

    tables = assert_type(model.rating_tables(X), RatingTables)
    assert isinstance(tables, RatingTables)
    intercept = assert_type(tables.intercept, float)
    first = assert_type(tables[0], RatingTable)
    frame = first.to_frame()
    assert isinstance(intercept, float) and list(frame.columns[: first.order]) == first.features
    raw = assert_type(tables.raw_scores(X), npt.NDArray[np.float64])
    assert raw.dtype == np.float64
    json_text = assert_type(tables.to_json(), str)
    assert json_text.startswith("{")

    sql = assert_type(model.to_sql(X, table="policies", dialect="sqlite", exposure="exposure"), str)
    with sqlite3.connect(":memory:") as db:
        X.assign(exposure=exposure).to_sql("policies", db, index=False)
        scored = [row[-1] for row in db.execute(sql)]
    assert len(scored) == len(X)

    path = os.path.join(directory, "model.fq")
    model.save(path)
    loaded = fen_quill.load(path)
    assert isinstance(loaded, FenQuillRegressor)  # narrows the union load returns
    assert np.array_equal(loaded.predict(X), rate)
    copy = pickle.loads(pickle.dumps(model))
    assert isinstance(copy, FenQuillRegressor) and np.array_equal(copy.predict(X), rate)


def classes(directory: str) -> None:
    data = motor_claims_frame(n_rows=1500, seed=5)
    X = data["frame"]
    y = np.where(data["claims"] > 0, "claim", "none")
    clf = assert_type(FenQuillClassifier(n_trees=20, max_bin=32, n_jobs=1).fit(X, y), FenQuillClassifier)
    proba = assert_type(clf.predict_proba(X), npt.NDArray[np.float32])
    assert proba.shape == (len(X), 2) and clf.classes_.tolist() == ["claim", "none"]
    tables = clf.rating_tables(X)
    # A classifier of more than two classes gives one set of tables per class.
    per_class = tables if isinstance(tables, dict) else {"claim": tables}
    assert all(isinstance(t, RatingTables) for t in per_class.values())
    with sklearn.config_context(enable_metadata_routing=True):
        assert clf.set_fit_request(sample_weight=True) is clf
    path = os.path.join(directory, "classifier.fq")
    clf.save(path)
    loaded = fen_quill.load(path)
    assert isinstance(loaded, FenQuillClassifier)
    assert np.array_equal(loaded.predict_proba(X), proba)


def main(directory: str) -> None:
    frequency_model(directory)
    classes(directory)
