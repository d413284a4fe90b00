"""The `_Model` surface on hand-built models: scoring, `out`, persistence."""

import inspect
import json
import os

import numpy as np
import pytest

from fen_quill import _fen_quill
from fen_quill._fen_quill import FenQuillError, SerializationError, _Model

from model_docs import grid, model_doc, reference_raw, to_text, tree
from odd_arrays import misaligned

METHOD_SIGNATURES = [
    (_fen_quill._Booster.fit,
     "($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, cat_x=None)"),
    (_Model.predict, "($self, x, out=None, cat_x=None)"),
    (_Model.predict_raw, "($self, x, out=None, cat_x=None)"),
    (_Model.predict_proba, "($self, x, cat_x=None)"),
    (_Model.to_json, "($self)"),
    (_Model.to_bytes, "($self)"),
    (_Model.from_json, "(s)"),
    (_Model.from_bytes, "(bytes)"),
]


@pytest.mark.parametrize("method, signature", METHOD_SIGNATURES)
def test_text_signatures(method, signature):
    assert method.__text_signature__ == signature
    inspect.signature(method)  # parses


CLASSES = [
    ("_Booster", "Low-level Python booster wrapper."),
    ("_Model", "Low-level Python model wrapper."),
    ("_MultiClassModel",
     "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits)."),
    ("_TableBank", "Low-level Python table-bank wrapper."),
]


def test_classes_registered_after_the_exceptions_in_order():
    names = [n for n in vars(_fen_quill) if not n.startswith("__")]
    assert names[5:] == [c for c, _ in CLASSES]


@pytest.mark.parametrize("name, doc", CLASSES)
def test_class_docstrings(name, doc):
    assert getattr(_fen_quill, name).__doc__ == doc


@pytest.mark.parametrize("name", ["_Model", "_MultiClassModel", "_TableBank"])
def test_classes_without_a_constructor(name):
    with pytest.raises(TypeError):
        getattr(_fen_quill, name)()


def two_feature_doc(link="Identity", **kw):
    grids = [grid([0.5, 1.5, 2.5]), grid([-1.0, 1.0])]
    trees = [
        (1.0, tree([(0, 2, False)], [0.25, -0.5])),
        (0.5, tree([(1, 1, True), (0, 1, False)], [1.0, 2.0, 3.0, 4.0])),
        (1.0, tree([(0, 3, True), (1, 2, False), ], [0.1, 0.2, 0.3, 0.4])),
    ]
    return model_doc(0.75, trees, grids, link=link, **kw)


def sample_x(n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(1.0, 1.5, size=(n, 2)).astype(np.float32)
    x[::7, 0] = np.nan
    x[::11, 1] = np.nan
    x[3, 0] = np.inf
    x[4, 1] = -np.inf
    x[5] = [1.5, 1.0]  # on the borders: the lower bin
    return x


@pytest.mark.parametrize("link", ["Identity", "Log", "Logit"])
def test_scores_match_an_independent_evaluation(link):
    doc = two_feature_doc(link)
    m = _Model.from_json(to_text(doc))
    x = sample_x()
    raw = reference_raw(doc, x)
    np.testing.assert_array_equal(m.predict_raw(x), raw)
    clamped = np.clip(raw, np.float32(-30), np.float32(30))
    expected = {
        "Identity": raw,
        "Log": np.exp(clamped),
        "Logit": np.where(raw >= 0, 1 / (1 + np.exp(-clamped)), np.exp(clamped) / (1 + np.exp(clamped))),
    }[link].astype(np.float32)
    np.testing.assert_allclose(m.predict(x), expected, rtol=2e-7, atol=0)
    assert m.predict(x).dtype == np.float32


def test_model_without_trees_predicts_f0():
    m = _Model.from_json(to_text(model_doc(0.0, [], [grid([1.0])], link="Log")))
    np.testing.assert_array_equal(m.predict(np.zeros((3, 1), np.float32)), np.ones(3, np.float32))


def test_model_without_axes_scores_every_row_of_x():
    # The rows come from the shape of x, which has them without columns.
    m = _Model.from_json(to_text(model_doc(0.5, [], [], link="Log")))
    x = np.zeros((3, 0), np.float32)
    want = np.full(3, np.exp(np.float32(0.5)), np.float32)
    np.testing.assert_allclose(m.predict(x), want, rtol=1e-6)
    np.testing.assert_array_equal(m.predict_raw(x), np.full(3, 0.5, np.float32))
    out = np.zeros(3, np.float32)
    assert m.predict_raw(x, out=out) is out and (out == 0.5).all()
    assert m.predict(np.zeros((0, 0), np.float32)).shape == (0,)
    bank = m.explain(x)
    assert bank.n_tables == 0 and bank.f0 == 0.5


def test_properties():
    m = _Model.from_json(to_text(two_feature_doc(names=["age", "power"])))
    assert m.n_features == 2
    assert m.feature_names == ["age", "power"]
    assert m.class_labels is None
    labelled = _Model.from_json(to_text(two_feature_doc("Logit", class_labels=["no", "yes"])))
    assert labelled.class_labels == ["no", "yes"]


def read_only(a):
    a.setflags(write=False)
    return a


class TestOut:
    def setup_method(self):
        self.model = _Model.from_json(to_text(two_feature_doc()))
        self.x = sample_x(10)

    @pytest.mark.parametrize("method", ["predict", "predict_raw"])
    def test_fills_and_returns_the_same_array(self, method):
        out = np.full(10, 7.0, np.float32)
        got = getattr(self.model, method)(self.x, out=out)
        assert got is out
        np.testing.assert_array_equal(out, getattr(self.model, method)(self.x))

    def test_wrong_length_fails_after_scoring_and_leaves_out_alone(self):
        out = np.full(11, 7.0, np.float32)
        with pytest.raises(FenQuillError, match=r"^shape mismatch: out len 11 != prediction len 10$"):
            self.model.predict(self.x, out=out)
        assert (out == 7.0).all()

    @pytest.mark.parametrize(
        "make_out, message",
        [
            (lambda: np.zeros(20, np.float32)[::2], "out must be a contiguous writable float32 array"),
            (lambda: misaligned(np.zeros(10, np.float32)), "out must be a contiguous writable float32 array"),
            (lambda: read_only(np.zeros(10, np.float32)), "out must be a writable contiguous float32 array"),
            (lambda: np.zeros(10, np.float64), "argument 'out'"),
            (lambda: np.zeros((10, 1), np.float32), "argument 'out'"),
            (lambda: [0.0] * 10, "argument 'out'"),
        ],
    )
    def test_bad_out_arrays(self, make_out, message):
        with pytest.raises(TypeError, match=message):
            self.model.predict_raw(self.x, out=make_out())


class TestPredictProba:
    def test_refused_for_other_links_before_any_work(self):
        m = _Model.from_json(to_text(two_feature_doc("Identity")))
        with pytest.raises(TypeError, match="^predict_proba is only available for logit-link models$"):
            m.predict_proba("not even an array")

    def test_columns_are_one_minus_p_and_p(self):
        m = _Model.from_json(to_text(two_feature_doc("Logit")))
        x = sample_x(50)
        p = m.predict(x)
        proba = m.predict_proba(x)
        assert proba.shape == (50, 2) and proba.dtype == np.float32
        np.testing.assert_array_equal(proba[:, 1], p)
        np.testing.assert_array_equal(proba[:, 0], np.float32(1) - p)

    def test_zero_rows(self):
        m = _Model.from_json(to_text(two_feature_doc("Logit")))
        proba = m.predict_proba(np.zeros((0, 2), np.float32))
        assert proba.shape == (0, 2)


@pytest.mark.parametrize(
    "x, exc, message",
    [
        (np.zeros((4, 3), np.float32), FenQuillError, r"^shape mismatch: x has 3 columns, model has 2 features$"),
        (np.zeros((4, 2), np.float64), TypeError, "argument 'x'"),
        (np.zeros(4, np.float32), TypeError, "^x must be a two-dimensional C-contiguous float32 array$"),
        (np.asfortranarray(np.zeros((4, 2), np.float32)), TypeError,
         "^x must be a C-contiguous numpy.ndarray with dtype float32$"),
        ([[1.0, 2.0]], TypeError, "argument 'x'"),
    ],
)
def test_bad_x(x, exc, message):
    m = _Model.from_json(to_text(two_feature_doc()))
    with pytest.raises(exc, match=message):
        m.predict(x)


# 40,000 rows are copied into columns as several blocks of rows on the
# team; every row must still land in its place.
@pytest.mark.parametrize("n_rows", [40, 40_000])
def test_x_of_any_alignment_scores_row_by_row(n_rows):
    doc = two_feature_doc()
    m = _Model.from_json(to_text(doc))
    x = sample_x(n_rows)
    want = reference_raw(doc, x)
    np.testing.assert_array_equal(m.predict_raw(x), want)
    np.testing.assert_array_equal(m.predict_raw(misaligned(x)), want)


def test_empty_x_scores_nothing():
    m = _Model.from_json(to_text(two_feature_doc()))
    assert m.predict(np.zeros((0, 2), np.float32)).shape == (0,)


class TestPersistence:
    def test_round_trips_predict_bit_for_bit(self):
        m = _Model.from_json(to_text(two_feature_doc("Log")))
        x = sample_x()
        for copy in (_Model.from_bytes(m.to_bytes()), _Model.from_json(m.to_json())):
            np.testing.assert_array_equal(copy.predict_raw(x), m.predict_raw(x))
            assert copy.to_bytes() == m.to_bytes()
            assert copy.to_json() == m.to_json()

    def test_tiny_binary_layout(self):
        m = _Model.from_json(to_text(model_doc(0.5, [], [grid([])])))
        assert m.to_bytes()[:7] == bytes([0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00])

    def test_json_layout_keeps_a_point_on_whole_floats(self):
        text = _Model.from_json(to_text(model_doc(1.0, [], [grid([2.0])]))).to_json()
        assert '"f0": 1.0' in text
        assert json.loads(text)["model"]["grids"][0]["borders"] == [2.0]
        assert not text.endswith("\n")

    def test_trailing_byte_refused(self):
        data = _Model.from_json(to_text(two_feature_doc())).to_bytes()
        with pytest.raises(SerializationError) as info:
            _Model.from_bytes(data + b"\x00")
        assert str(info.value) == f"trailing bytes after ModelDoc: decoded {len(data)}, input {len(data) + 1}"

    def test_versions_checked(self):
        doc = two_feature_doc()
        doc["format_version"] = 2
        with pytest.raises(SerializationError, match=r"^unsupported format_version 2 \(this build supports exactly 1\)$"):
            _Model.from_json(to_text(doc))
        doc = two_feature_doc()
        doc["model"]["schema_version"] = 1
        with pytest.raises(SerializationError, match="^model schema_version 1 != build schema_version 2$"):
            _Model.from_json(to_text(doc))

    @pytest.mark.parametrize("tail", ["\x00", "\x00 not json {{{", " \x00", "\x00\n"])
    def test_the_whole_text_is_the_document(self, tail):
        # A NUL byte does not end the text: what follows it is read, and a
        # raw NUL is never valid JSON.
        text = to_text(two_feature_doc())
        with pytest.raises(SerializationError, match=r"^JSON text holds a NUL character at byte \d+$"):
            _Model.from_json(text + tail)
        _Model.from_json(text + " \n")

    def test_text_utf8_cannot_encode_is_a_serialization_error(self):
        with pytest.raises(SerializationError, match="^JSON text cannot be encoded as UTF-8: lone surrogate at index 0$"):
            _Model.from_json("\ud800")
        with pytest.raises(SerializationError, match="lone surrogate at index 3$"):
            _Model.from_json('{"a\udfff": 1}')

    def test_tweedie_power_is_checked_by_both_readers(self):
        # The binary form can carry a NaN power the JSON form cannot write
        # back: both readers refuse what the Tweedie loss would not accept.
        doc = two_feature_doc(link="Log")
        doc["model"]["schema"]["objective"] = {"link": "Log", "loss": "Tweedie", "tweedie_rho": 1.5}
        data = bytearray(_Model.from_json(to_text(doc)).to_bytes())
        rho = bytes([1]) + np.float32(1.5).tobytes()
        assert data.count(rho) == 1
        at = data.index(rho) + 1
        data[at:at + 4] = np.float32("nan").tobytes()
        message = r"^invalid input: schema objective tweedie_rho must be finite and in \(1, 2\), got "
        with pytest.raises(FenQuillError, match=message + "NaN$"):
            _Model.from_bytes(bytes(data))
        doc["model"]["schema"]["objective"]["tweedie_rho"] = 2.5
        with pytest.raises(FenQuillError, match=message + "2.5$"):
            _Model.from_json(to_text(doc))

    @pytest.mark.parametrize(
        "edit, message",
        [
            # bin_le 0 and the last bin cut at no border of the grid.
            (lambda m: m["trees"][0][1]["splits"][0].update(bin_le=0),
             "tree 0 split 0 bin_le 0 cuts no border of grid 0 (3 borders)"),
            (lambda m: m["trees"][1][1]["splits"][0].update(bin_le=3),
             "tree 1 split 0 bin_le 3 cuts no border of grid 1 (2 borders)"),
            # Feature 1 is cut at bin_le 1 and 2: 4 merged cells, not 2.
            (lambda m: m.update(correction={"tables": [
                {"axes": [1], "shape": [2], "bin_to_cell": [[0, 0, 1, 1]], "values": [0.5, -0.5]}]}),
             "correction table 0 axis 1 shape 2 != 4 cells of the borders the trees cut at"),
        ],
    )
    def test_documents_no_rating_table_could_hold_are_refused_when_read(self, edit, message):
        # They would score, but explain and tables could only fail on them.
        doc = two_feature_doc()
        edit(doc["model"])
        with pytest.raises(FenQuillError) as info:
            _Model.from_json(to_text(doc))
        assert str(info.value).endswith(message)
        # The same table on the merged cells reads, and explains exactly.
        doc = two_feature_doc()
        doc["model"]["correction"] = {"tables": [
            {"axes": [1], "shape": [4], "bin_to_cell": [[0, 1, 2, 3]], "values": [0.5, -0.5, 0.25, 0.0]}]}
        model = _Model.from_json(to_text(doc))
        x = sample_x()
        assert model.explain(x).n_tables >= 1

    def test_invalid_model_raises_its_own_kind(self):
        doc = two_feature_doc()
        doc["model"]["f0"] = None
        with pytest.raises(SerializationError):
            _Model.from_json(to_text(doc))
        doc = two_feature_doc()
        doc["model"]["trees"][1][1]["splits"][1]["axis"] = 1  # one raw feature twice
        with pytest.raises(_fen_quill.InvariantError, match=r"^FeatureBudget \(I1: depth-3, ≤3 distinct raw features\)$"):
            _Model.from_json(to_text(doc))

    def test_truncations_and_random_bytes_never_crash(self):
        data = _Model.from_json(to_text(two_feature_doc())).to_bytes()
        for cut in range(len(data)):
            with pytest.raises(SerializationError):
                _Model.from_bytes(data[:cut])
        rng = np.random.default_rng(1)
        for _ in range(300):
            blob = bytes(rng.integers(0, 256, size=int(rng.integers(0, 64)), dtype=np.uint8))
            try:
                _Model.from_bytes(blob)
            except FenQuillError:
                pass
        for blob in (b"", b"{", b"[]", b"null", os.urandom(32).hex()):
            with pytest.raises(SerializationError):
                _Model.from_json(blob if isinstance(blob, str) else blob.decode("latin-1"))

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: _Model.from_bytes("text"), "argument 'bytes'"),
            (lambda: _Model.from_json(b"{}"), "argument 's'"),
            (lambda: _Model.from_json(), "missing required argument 's'"),
        ],
    )
    def test_argument_types(self, call, message):
        with pytest.raises(TypeError, match=message):
            call()


def test_a_binary_document_with_a_number_json_cannot_hold_is_refused():
    # Found by fuzzing the binary reader: a NaN smoothing weight in a
    # categorical encoder read from bytes, while the model's JSON form (null)
    # would not read back.
    path = os.path.join(os.path.dirname(__file__), "..", "..", "fuzz", "regressions", "model_binary",
                        "non_finite_smoothing.fqm")
    with open(path, "rb") as f:
        data = f.read()
    with pytest.raises(FenQuillError, match=r"^invalid input: schema cat encoder 0 config: Smooth::Fixed m must be finite"):
        _Model.from_bytes(data)
