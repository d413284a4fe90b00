"""`_Booster.fit_multiclass` and `_MultiClassModel`: argument forms, the core's
checks as Python sees them, scoring, persistence and the per-class rating
tables."""

import inspect
import json

import numpy as np
import pytest

from fen_quill._fen_quill import FenQuillError, SerializationError, _Booster, _Model, _MultiClassModel

from interrupts import assert_ctrl_c_stops
from model_docs import grid, model_doc, to_text
from rating_tables import export_raw, tolerance

FIT_MULTICLASS_DOC = (
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here."
)
TABLES_DOC = (
    "Per-class rating tables as a JSON object keyed by class label (each value the per-class\n"
    "[`Model`]'s rating export). Every per-class logit decomposes exactly (\u00a7 exactness per class)."
)
LABELS = ["setosa", "versicolor", "virginica"]
SMALL = dict(n_trees=15, learning_rate=0.3)


def three_classes(n=600, seed=0):
    """Three classes read off the first two of four features; NaN in one."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[::11, 3] = np.nan
    y = (x[:, 0] > 0).astype(np.float32) + (x[:, 1] > 0.3) * (x[:, 0] > -0.5)
    flip = rng.random(n) < 0.1
    y[flip] = (y[flip] + 1) % 3
    return x, y.astype(np.float32)


@pytest.fixture(scope="module")
def fitted():
    x, y = three_classes()
    return x, y, _Booster(**SMALL, max_bin=32).fit_multiclass(x, y, 3, LABELS)


@pytest.mark.parametrize(
    "method, signature",
    [
        (_Booster.fit_multiclass,
         "($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None)"),
        (_MultiClassModel.predict_raw, "($self, x, cat_x=None)"),
        (_MultiClassModel.predict_proba, "($self, x, cat_x=None)"),
        (_MultiClassModel.tables,
         "($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)"),
        (_MultiClassModel.to_json, "($self)"),
        (_MultiClassModel.to_bytes, "($self)"),
        (_MultiClassModel.from_json, "(s)"),
        (_MultiClassModel.from_bytes, "(bytes)"),
    ],
)
def test_text_signatures(method, signature):
    assert method.__text_signature__ == signature
    inspect.signature(method)  # parses


@pytest.mark.parametrize("method, doc", [(_Booster.fit_multiclass, FIT_MULTICLASS_DOC),
                                         (_MultiClassModel.tables, TABLES_DOC)])
def test_docstrings(method, doc):
    assert method.__doc__ == doc


class TestFitArguments:
    x, y = three_classes(30)
    args = dict(x=x, y=y, n_classes=3, class_labels=LABELS)

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            (dict(x=x.astype(np.float64)), TypeError, "argument 'x'"),
            (dict(x=np.asfortranarray(x)), TypeError, "^x must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(x=np.zeros((30, 0), np.float32)), FenQuillError,
             r"^invalid input: x must contain at least one feature \(numeric or categorical\)$"),
            (dict(x=np.zeros((30, 0), np.float32), cat_x=5), TypeError, "argument 'cat_x'"),
            (dict(y=np.repeat(y, 2)[::2]), TypeError, "^y must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(weight=np.ones(60, np.float32)[::2]), TypeError,
             "^weight must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(n_classes=-1), OverflowError, "'n_classes'"),
            (dict(n_classes=3.0), TypeError, "'n_classes'"),
            (dict(class_labels="abc"), TypeError, "argument 'class_labels'"),
            (dict(class_labels=None), TypeError, "argument 'class_labels'"),
            (dict(feature_names=[1, 2]), TypeError, "argument 'feature_names'"),
            (dict(monotone=["up"]), TypeError, "argument 'monotone'"),
            (dict(exposure=np.ones(30, np.float32)), TypeError, "unexpected keyword argument 'exposure'"),
        ],
    )
    def test_arguments_are_converted_first(self, kwargs, exc, message):
        with pytest.raises(exc, match=message):
            _Booster().fit_multiclass(**(self.args | kwargs))

    @pytest.mark.parametrize("missing, position", [("x", 1), ("y", 2), ("n_classes", 3), ("class_labels", 4)])
    def test_required_arguments(self, missing, position):
        kwargs = {k: v for k, v in self.args.items() if k != missing}
        with pytest.raises(TypeError, match=rf"^fit_multiclass\(\) missing required argument '{missing}' \(pos {position}\)$"):
            _Booster().fit_multiclass(**kwargs)

    def test_positional_arguments(self):
        model = _Booster(**SMALL).fit_multiclass(self.x, self.y, 3, LABELS, None, ["a", "b", "c", "d"], None, None)
        assert model.feature_names == ["a", "b", "c", "d"]

    def bad_y(value, at=4):
        y = three_classes(30)[1].copy()
        y[at] = value
        return y

    def weights(value, at=6):
        w = np.ones(30, np.float32)
        w[at] = value
        return w

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(n_classes=1, class_labels=["a"]), "invalid input: multiclass requires >= 2 classes, got 1"),
            (dict(n_classes=2, class_labels=["a", "b", "c"]), "shape mismatch: class_labels len 3 != n_classes 2"),
            (dict(y=bad_y(3.0)), "invalid input: multiclass label[4] = 3 >= n_classes 3"),
            (dict(y=bad_y(2.5)), "invalid input: multiclass label[4] must be a non-negative integer, got 2.5"),
            (dict(y=bad_y(-1.0)), "invalid input: multiclass label[4] must be a non-negative integer, got -1"),
            (dict(y=bad_y(np.nan)), "invalid input: multiclass label[4] must be a non-negative integer, got NaN"),
            (dict(class_labels=["a", "b", "a"]),
             'invalid input: class_labels[2] "a" repeats class_labels[0]: each class needs a label of its own'),
            (dict(weight=np.ones(29, np.float32)), "shape mismatch: weight len 29 != n_rows 30"),
            # Binning weighs the rows before the driver checks the weights.
            (dict(weight=weights(np.nan)), "invalid input: sample weights must be finite and >= 0"),
            (dict(weight=weights(-1.0)), "invalid input: sample weights must be finite and >= 0"),
            (dict(weight=weights(np.inf)), "invalid input: sample weights must be finite and >= 0"),
            (dict(weight=np.zeros(30, np.float32)), "invalid input: multiclass init: non-positive total weight"),
            (dict(monotone=[1, 0]), "shape mismatch: monotone len 2 != n_features 4"),
            (dict(feature_names=["a", "b", "c"]), "shape mismatch: feature_names len 3 != n_features 4"),
        ],
    )
    def test_core_refusals(self, kwargs, message):
        with pytest.raises(FenQuillError) as info:
            _Booster(**SMALL).fit_multiclass(**(self.args | kwargs))
        assert type(info.value) is FenQuillError
        assert str(info.value) == message

    def test_minus_zero_is_class_zero(self):
        y = self.y.copy()
        y[self.y == 0] = -0.0
        a = _Booster(**SMALL).fit_multiclass(self.x, y, 3, LABELS)
        b = _Booster(**SMALL).fit_multiclass(self.x, self.y, 3, LABELS)
        assert a.to_bytes() == b.to_bytes()

    @pytest.mark.parametrize("objective", ["poisson", "tweedie", "logistic", "gamma"])
    def test_the_objective_plays_no_part(self, objective):
        y = self.y
        want = _Booster(**SMALL).fit_multiclass(self.x, y, 3, LABELS).to_bytes()
        assert _Booster(**SMALL, objective=objective).fit_multiclass(self.x, y, 3, LABELS).to_bytes() == want


class TestModel:
    def test_properties(self, fitted):
        x, y, model = fitted
        assert model.n_classes == 3
        assert model.n_features == 4
        assert model.class_labels == LABELS
        assert model.feature_names == ["f0", "f1", "f2", "f3"]
        named = _Booster(**SMALL).fit_multiclass(x, y, 3, LABELS, feature_names=["a", "b", "c", "d"])
        assert named.feature_names == ["a", "b", "c", "d"]
        # The labels stay in the envelope; the class models carry none.
        doc = json.loads(named.to_json())
        assert [c["schema"]["class_labels"] for c in doc["model"]["classes"]] == [None] * 3
        assert [c["schema"]["feature_names"] for c in doc["model"]["classes"]] == [["a", "b", "c", "d"]] * 3

    def test_probabilities_are_the_softmax_of_the_logits(self, fitted):
        x, y, model = fitted
        raw = model.predict_raw(x)
        proba = model.predict_proba(x)
        assert raw.shape == proba.shape == (len(x), 3)
        assert raw.dtype == proba.dtype == np.float32
        e = np.exp(raw.astype(np.float64) - raw.max(axis=1, keepdims=True))
        np.testing.assert_allclose(proba, e / e.sum(axis=1, keepdims=True), rtol=0, atol=1e-6)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-6)
        # It learned the classes.
        assert (proba.argmax(axis=1) == y).mean() > 0.8

    def test_zero_rows(self, fitted):
        _, _, model = fitted
        for method in (model.predict_raw, model.predict_proba):
            out = method(np.zeros((0, 4), np.float32))
            assert out.shape == (0, 3)
            assert out.dtype == np.float32

    def test_scoring_refusals(self, fitted):
        _, _, model = fitted
        with pytest.raises(FenQuillError, match="^shape mismatch: x has 3 columns, model has 4 features$"):
            model.predict_raw(np.zeros((2, 3), np.float32))
        with pytest.raises(TypeError, match="argument 'x'"):
            model.predict_proba(np.zeros((2, 4)))
        with pytest.raises(TypeError, match="unexpected keyword argument 'out'"):
            model.predict_raw(np.zeros((2, 4), np.float32), out=None)

    @pytest.mark.parametrize("form", ["bytes", "json"])
    def test_a_saved_model_predicts_bit_for_bit(self, fitted, form):
        x, _, model = fitted
        if form == "bytes":
            data = model.to_bytes()
            assert data[:4] == b"FQMC"
            back = _MultiClassModel.from_bytes(data)
            assert back.to_bytes() == data
        else:
            text = model.to_json()
            assert json.loads(text)["kind"] == "fen-quill-multiclass"
            back = _MultiClassModel.from_json(text)
            assert back.to_json() == text
        assert back is not model
        assert back.predict_raw(x).tobytes() == model.predict_raw(x).tobytes()
        assert back.predict_proba(x).tobytes() == model.predict_proba(x).tobytes()
        assert back.class_labels == model.class_labels

    def test_thread_count_does_not_change_the_model(self):
        x, y = three_classes(3000, 1)
        fits = [_Booster(**SMALL, n_jobs=n, validation_fraction=0.2, colsample_bytree=0.8)
                .fit_multiclass(x, y, 3, LABELS).to_bytes() for n in (1, 2, None)]
        assert fits[0] == fits[1] == fits[2]

    def test_categorical_columns(self):
        x, y = three_classes(400, 2)
        noise = np.ascontiguousarray(x[:, 2:])
        cat = [np.where(y == 2, "two", np.where(np.arange(400) % 2 == 0, "even", "odd")).tolist()]
        model = _Booster(**SMALL).fit_multiclass(noise, y, 3, LABELS, cat_x=cat)
        assert model.n_features == 3
        proba = model.predict_proba(noise, cat_x=cat)
        # Only the categorical column tells class 2 apart.
        assert ((proba.argmax(axis=1) == 2) == (y == 2)).mean() > 0.95
        back = _MultiClassModel.from_bytes(model.to_bytes())
        assert back.predict_raw(noise, cat_x=cat).tobytes() == model.predict_raw(noise, cat_x=cat).tobytes()


class TestReaders:
    single_output = _Model.from_json(to_text(model_doc(0.5, [], [grid([1.0])])))

    @pytest.mark.parametrize(
        "data",
        [b"", b"FQM", single_output.to_bytes()],
    )
    def test_bytes_without_the_magic(self, data):
        with pytest.raises(SerializationError) as info:
            _MultiClassModel.from_bytes(data)
        assert str(info.value) == "not a fen-quill multiclass model (missing magic prefix)"

    def test_random_bytes_are_refused(self):
        rng = np.random.default_rng(5)
        for size in (0, 1, 4, 30, 500):
            for prefix in (b"", b"FQMC", b"FQMC\x14fen-quill-multiclass\x01\x02"):
                data = prefix + rng.integers(0, 256, size, dtype=np.uint8).tobytes()
                with pytest.raises(SerializationError):
                    _MultiClassModel.from_bytes(data)

    def test_the_single_model_readers_refuse_an_envelope(self, fitted):
        _, _, model = fitted
        with pytest.raises(SerializationError):
            _Model.from_bytes(model.to_bytes())
        with pytest.raises(SerializationError):
            _Model.from_json(model.to_json())

    def test_json_of_a_single_model_lacks_the_kind(self):
        with pytest.raises(SerializationError) as info:
            _MultiClassModel.from_json(self.single_output.to_json())
        assert str(info.value) == "missing field `kind`"

    def test_another_kind(self, fitted):
        doc = json.loads(fitted[2].to_json())
        doc["kind"] = 'fen-quill "model"'
        with pytest.raises(SerializationError) as info:
            _MultiClassModel.from_json(json.dumps(doc))
        assert str(info.value) == r'not a multiclass envelope: kind "fen-quill \"model\"" != "fen-quill-multiclass"'

    def test_a_trailing_byte(self, fitted):
        data = fitted[2].to_bytes()
        with pytest.raises(SerializationError) as info:
            _MultiClassModel.from_bytes(data + b"\x00")
        assert str(info.value) == f"trailing bytes after MultiClassDoc: decoded {len(data) - 4}, body {len(data) - 3}"

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: _MultiClassModel.from_bytes("FQMC"), "argument 'bytes'"),
            (lambda: _MultiClassModel.from_bytes(bytearray(b"FQMC")), "argument 'bytes'"),
            (lambda: _MultiClassModel.from_json(b"{}"), "argument 's'"),
            (lambda: _MultiClassModel.from_json(), "missing required argument 's'"),
            (lambda: _MultiClassModel.from_bytes(bytes=b"", s=""), "unexpected keyword argument 's'"),
        ],
    )
    def test_argument_types(self, call, message):
        with pytest.raises(TypeError, match=message):
            call()


class TestTables:
    def test_each_class_export_reproduces_its_logits(self, fitted):
        x, _, model = fitted
        doc = json.loads(model.tables(x))
        assert list(doc) == sorted(LABELS)
        raw = model.predict_raw(x)
        fresh = three_classes(300, 7)[0]
        fresh_raw = model.predict_raw(fresh)
        for k, label in enumerate(LABELS):
            export = doc[label]
            assert list(export)[0] == "format_version"
            assert export["objective"] == {"link": "Identity", "loss": "Softmax", "tweedie_rho": None}
            np.testing.assert_allclose(export_raw(export, x), raw[:, k], rtol=0, atol=tolerance(SMALL["n_trees"], raw))
            np.testing.assert_allclose(export_raw(export, fresh), fresh_raw[:, k], rtol=0,
                                       atol=tolerance(SMALL["n_trees"], fresh_raw))

    # Labels beyond ASCII sort by their UTF-8 bytes and come back as they were given.
    @pytest.mark.parametrize("labels, order", [(["b", "a", "B"], ["B", "a", "b"]),
                                               (["b", "\u00e9t\u00e9", "B"], ["B", "b", "\u00e9t\u00e9"])])
    def test_members_are_ordered_by_label_bytes(self, labels, order):
        x, y = three_classes(300, 3)
        model = _Booster(**SMALL).fit_multiclass(x, y, 3, labels)
        text = model.tables(x)
        assert list(json.loads(text)) == order
        assert text.startswith('{\n  "B": {\n    "format_version": 1,')

    def test_a_stored_model_may_repeat_a_label_and_the_last_class_wins(self, fitted):
        x, _, model = fitted
        doc = json.loads(model.to_json())
        doc["model"]["class_labels"] = ["p", "q", "p"]
        repeated = _MultiClassModel.from_json(json.dumps(doc))
        assert repeated.class_labels == ["p", "q", "p"]
        assert repeated.predict_raw(x).tobytes() == model.predict_raw(x).tobytes()
        tables = json.loads(repeated.tables(x))
        assert list(tables) == ["p", "q"]
        assert tables["p"] == json.loads(model.tables(x))[LABELS[2]]

    def test_arguments_as_the_single_models(self, fitted):
        x, _, model = fitted
        with pytest.raises(FenQuillError, match="^invalid config: unknown reference measure `joint`$"):
            model.tables(x, ref_measure="joint")
        with pytest.raises(SerializationError, match="^could not parse RatingBasis JSON: "):
            model.tables(np.zeros((2, 1), np.float32), basis_json="{")
        with pytest.raises(FenQuillError, match="^invalid config: overflow must be 'factored', 'error', or 'sparse', got `dense`$"):
            model.tables(x, overflow="dense")
        uniform = json.loads(model.tables(x, ref_measure="uniform"))
        assert {e["reference_measure"] for e in uniform.values()} == {"Uniform"}


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_ctrl_c_stops_a_long_fit(n_jobs):
    # A valid request that would run for hours; the same booster then fits
    # normally.
    x, y = three_classes(300, 4)
    booster = _Booster(n_trees=4294967295, learning_rate=0.001, n_jobs=n_jobs)
    assert_ctrl_c_stops(lambda: booster.fit_multiclass(x, y, 3, LABELS))
    assert _Booster(**SMALL, n_jobs=n_jobs).fit_multiclass(x, y, 3, LABELS).predict_raw(x).shape == (300, 3)
