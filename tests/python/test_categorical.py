"""Categorical columns end to end: `cat_x` in fits, predictions, documents and rating tables."""

import json

import numpy as np
import pytest

from fen_quill._fen_quill import FenQuillError, _Booster, _Model

LEVELS = np.array(["north", "south", "east", "west", "rare1", "rare2"])
EFFECT = {"north": -1.0, "south": 0.0, "east": 1.0, "west": 2.0, "rare1": 5.0, "rare2": 5.0}


def claims_like(n=3000, seed=0):
    """One numeric column, one categorical column whose levels carry a real effect."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 1)).astype(np.float32)
    p = np.array([0.3, 0.3, 0.2, 0.196, 0.002, 0.002])
    labels = rng.choice(LEVELS, size=n, p=p)
    effect = np.array([EFFECT[v] for v in labels])
    y = (x[:, 0] + effect + rng.normal(0, 0.3, n)).astype(np.float32)
    return x, [list(labels)], y


def test_a_fit_with_only_categorical_columns_has_one_categorical_axis():
    _, cat_x, y = claims_like()
    model = _Booster(n_trees=20, learning_rate=0.3).fit(np.zeros((len(y), 0), np.float32), y, cat_x=cat_x)
    doc = json.loads(model.to_json())["model"]
    assert doc["provenance"] == [{"raw": 0, "kind": {"CategoricalTS": {"encoding": 0}}}]
    (encoder,) = doc["schema"]["cat_encoders"]["encoders"]
    assert encoder["raw"] == 0
    # The default keeps levels lighter than 10 rows in one rare bucket.
    labels = {level["label"]: level["members"] for level in encoder["levels"]}
    assert labels["__fen_quill_rare__"] == ["rare1", "rare2"]
    assert set(labels) == {"north", "south", "east", "west", "__fen_quill_rare__"}


def test_levels_carry_their_effect_and_unseen_levels_score_as_the_base():
    x, cat_x, y = claims_like()
    model = _Booster(n_trees=200, learning_rate=0.1).fit(x, y, cat_x=cat_x)
    probe = np.zeros((6, 1), np.float32)
    pred = model.predict(probe, cat_x=[["north", "south", "east", "west", "never seen", ""]])
    # Ordered like the true effects, and close to them (x = 0).
    assert pred[0] < pred[1] < pred[2] < pred[3]
    np.testing.assert_allclose(pred[:4], [-1.0, 0.0, 1.0, 2.0], atol=0.15)
    # Unseen labels all go through the encoder's base: the same score.
    assert pred[4] == pred[5]


def test_documents_round_trip_categorical_models_bit_for_bit():
    x, cat_x, y = claims_like()
    model = _Booster(n_trees=30, learning_rate=0.2).fit(x, y, cat_x=cat_x)
    labels = [["east", "rare2", "never seen"] * 10]
    probe = np.linspace(-2, 2, 30, dtype=np.float32).reshape(30, 1)
    want = model.predict_raw(probe, cat_x=labels)
    for again in (_Model.from_bytes(model.to_bytes()), _Model.from_json(model.to_json())):
        np.testing.assert_array_equal(again.predict_raw(probe, cat_x=labels), want)
        assert again.to_bytes() == model.to_bytes()


@pytest.mark.parametrize("scheme", ["kfold", "ordered", "loo"])
def test_every_scheme_fits_the_same_for_one_and_two_threads(scheme):
    x, cat_x, y = claims_like(2000, seed=1)
    fits = [_Booster(n_trees=20, learning_rate=0.2, cat_leakage=scheme, seed=3, n_jobs=t).fit(x, y, cat_x=cat_x)
            for t in (1, 2)]
    assert fits[0].to_bytes() == fits[1].to_bytes()


def test_rating_tables_map_every_level_to_its_cell():
    x, cat_x, y = claims_like()
    model = _Booster(n_trees=100, learning_rate=0.2, max_interaction_order=1).fit(x, y, cat_x=cat_x)
    export = json.loads(model.tables(x, cat_x=cat_x))
    (table,) = [t for t in export["tables"] if t["feature_set"] == [1]]
    (axis,) = table["axes"]
    cells = axis["levels"]
    assert len(cells) == axis["cells"] == len(table["values"])
    assert cells[0] == []  # the missing cell holds no label
    placed = sorted(label for cell in cells for label in cell)
    assert placed == sorted(LEVELS)
    # A label's cell value, added to f0 and the numeric table, scores it.
    def cell_of(label):
        return next(c for c, labels in enumerate(cells) if label in labels)
    for label in ["north", "west", "rare1"]:
        want = model.predict_raw(np.zeros((1, 1), np.float32), cat_x=[[label]])[0]
        numeric = next(t for t in export["tables"] if t["feature_set"] == [0])
        zero_cell = int(np.searchsorted(np.array(numeric["axes"][0]["borders"], np.float32), 0.0, side="left")) + 1
        got = export["f0"] + table["values"][cell_of(label)] + numeric["values"][zero_cell]
        assert got == pytest.approx(float(want), abs=1e-5)
    unseen = model.predict_raw(np.zeros((1, 1), np.float32), cat_x=[["never seen"]])[0]
    assert table["values"][axis["unseen_level_cell"]] == pytest.approx(
        float(unseen) - export["f0"] - numeric["values"][zero_cell], abs=1e-5)


def test_labels_beyond_ascii_reach_the_rating_tables_as_given():
    x, cat_x, y = claims_like()
    renamed = {"north": "n\u00f6rd", "west": "\u00eele-ouest", "rare1": "\u5317"}
    labels = [[renamed.get(v, v) for v in cat_x[0]]]
    model = _Booster(n_trees=50, learning_rate=0.2, max_interaction_order=1).fit(x, y, cat_x=labels)
    export = json.loads(model.tables(x, cat_x=labels))
    (table,) = [t for t in export["tables"] if t["feature_set"] == [1]]
    placed = sorted(label for cell in table["axes"][0]["levels"] for label in cell)
    assert placed == sorted(renamed.get(v, v) for v in LEVELS)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(cat_x=[["a", "b"]]), FenQuillError, r"^shape mismatch: categorical raw FeatureId\(1\) len 2 != n_rows"),
        (dict(cat_x=[[1, 2]]), TypeError, "argument 'cat_x'"),
        (dict(cat_x=["ab"]), TypeError, "argument 'cat_x'"),
        (dict(cat_x=[["__fen_quill_rare__"] * 10]), FenQuillError,
         "^invalid input: categorical label `__fen_quill_rare__` is reserved for rare buckets$"),
    ],
)
def test_bad_categorical_columns(kwargs, exc, message):
    x = np.zeros((10, 1), np.float32)
    y = np.arange(10, dtype=np.float32)
    with pytest.raises(exc, match=message):
        _Booster(n_trees=5).fit(x, y, **kwargs)


def test_validation_with_ordered_or_loo_is_refused_before_any_encoding():
    x = np.zeros((10, 1), np.float32)
    y = np.arange(10, dtype=np.float32)
    # A reserved label would fail the encoding: the refusal comes first.
    for scheme in ["ordered", "loo"]:
        with pytest.raises(FenQuillError, match="^invalid config: validation_fraction with native categoricals"):
            _Booster(validation_fraction=0.2, cat_leakage=scheme).fit(x, y, cat_x=[["__fen_quill_rare__"] * 10])


def test_serving_checks_the_categorical_columns():
    x, cat_x, y = claims_like(500)
    model = _Booster(n_trees=5).fit(x, y, cat_x=cat_x)
    with pytest.raises(FenQuillError, match="^shape mismatch: serve categorical columns have unequal lengths$"):
        model.predict(x[:3], cat_x=[["north"] * 4])
    with pytest.raises(FenQuillError, match=r"^shape mismatch: missing categorical raw/id column FeatureId\(1\)/TsEncodingId\(0\)$"):
        model.predict(x[:3], cat_x=[])
