"""The multiclass surface this build registers: `_Booster.fit_multiclass` and the
readers of `_MultiClassModel`, all of which refuse once their arguments are taken."""

import inspect

import numpy as np
import pytest

from fen_quill._fen_quill import FenQuillError, SerializationError, _Booster, _Model, _MultiClassModel

from model_docs import grid, model_doc, to_text

FIT_MULTICLASS_DOC = (
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here."
)
NOT_SUPPORTED = "invalid config: fit_multiclass (native softmax multiclass) is not yet supported by this build"


@pytest.mark.parametrize(
    "method, signature",
    [
        (_Booster.fit_multiclass,
         "($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None)"),
        (_MultiClassModel.from_json, "(s)"),
        (_MultiClassModel.from_bytes, "(bytes)"),
    ],
)
def test_text_signatures(method, signature):
    assert method.__text_signature__ == signature
    inspect.signature(method)  # parses


def test_fit_multiclass_docstring():
    assert _Booster.fit_multiclass.__doc__ == FIT_MULTICLASS_DOC


class TestFitMulticlass:
    x = np.arange(12, dtype=np.float32).reshape(6, 2)
    y = np.array([0, 1, 2, 0, 1, 2], np.float32)
    args = dict(x=x, y=y, n_classes=3, class_labels=["a", "b", "c"])

    @pytest.mark.parametrize(
        "kwargs",
        [
            {},
            dict(weight=np.ones(6, np.float32), feature_names=["u", "v"], monotone=[1, 0], cat_x=[["p"] * 6]),
            dict(x=np.zeros((6, 0), np.float32), cat_x=[["p", "q"] * 3]),
        ],
    )
    def test_refused_as_not_yet_supported(self, kwargs):
        with pytest.raises(FenQuillError) as info:
            _Booster(objective="poisson").fit_multiclass(**(self.args | kwargs))
        assert type(info.value) is FenQuillError
        assert str(info.value) == NOT_SUPPORTED

    def test_positional_arguments(self):
        with pytest.raises(FenQuillError, match="^invalid config: fit_multiclass"):
            _Booster().fit_multiclass(self.x, self.y, 3, ["a", "b", "c"], None, None, None, None)

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            (dict(x=x.astype(np.float64)), TypeError, "argument 'x'"),
            (dict(x=np.asfortranarray(x)), TypeError, "^x must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(x=np.zeros((6, 0), np.float32)), FenQuillError,
             r"^invalid input: x must contain at least one feature \(numeric or categorical\)$"),
            (dict(x=np.zeros((6, 0), np.float32), cat_x=5), TypeError, "argument 'cat_x'"),
            (dict(y=np.repeat(y, 2)[::2]), TypeError, "^y must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(weight=np.ones(12, np.float32)[::2]), TypeError,
             "^weight must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(n_classes=-1), OverflowError, "'n_classes'"),
            (dict(n_classes=3.0), TypeError, "'n_classes'"),
            (dict(class_labels="abc"), TypeError, "argument 'class_labels'"),
            (dict(class_labels=None), TypeError, "argument 'class_labels'"),
            (dict(feature_names=[1, 2]), TypeError, "argument 'feature_names'"),
            (dict(monotone=["up"]), TypeError, "argument 'monotone'"),
            (dict(exposure=np.ones(6, np.float32)), TypeError, "unexpected keyword argument 'exposure'"),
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


class TestReaders:
    single_output = _Model.from_json(to_text(model_doc(0.5, [], [grid([1.0])])))

    @pytest.mark.parametrize(
        "data, message",
        [
            (b"", "not a fen-quill multiclass model (missing magic prefix)"),
            (b"FQM", "not a fen-quill multiclass model (missing magic prefix)"),
            (single_output.to_bytes(), "not a fen-quill multiclass model (missing magic prefix)"),
            (b"FQMC", "multiclass documents are not supported by this build"),
            (b"FQMC\x14fen-quill-multiclass\x01\x02", "multiclass documents are not supported by this build"),
        ],
    )
    def test_from_bytes_refuses(self, data, message):
        with pytest.raises(SerializationError) as info:
            _MultiClassModel.from_bytes(data)
        assert str(info.value) == message

    @pytest.mark.parametrize("text", ["", '{"kind": "fen-quill-multiclass"}', single_output.to_json()])
    def test_from_json_refuses(self, text):
        with pytest.raises(SerializationError) as info:
            _MultiClassModel.from_json(text)
        assert str(info.value) == "multiclass documents are not supported by this build"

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
