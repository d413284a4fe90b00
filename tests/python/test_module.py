import inspect

import numpy as np
import pytest

import fen_quill
from fen_quill import _fen_quill

from model_docs import grid, model_doc, to_text, tree

EXCEPTIONS = [
    ("FenQuillError", Exception, "Base fen-quill exception."),
    ("InvariantError", "FenQuillError", "A lossless decomposability invariant failed."),
    ("ExactnessError", "FenQuillError", "An exact-only operation was attempted on an approximate model."),
    ("SerializationError", "FenQuillError", "Model serialization or deserialization failed."),
    ("InternalError", "FenQuillError", "An internal fen-quill implementation invariant failed."),
]


def test_module_docstring():
    assert _fen_quill.__doc__ == "The compiled extension module `fen_quill._fen_quill` (\u00a702.7)."


def test_module_has_no_functions():
    assert not [n for n, v in vars(_fen_quill).items() if inspect.isbuiltin(v)]


@pytest.mark.parametrize("name, base, doc", EXCEPTIONS)
def test_exception_class(name, base, doc):
    cls = getattr(_fen_quill, name)
    base_cls = getattr(_fen_quill, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base_cls,)
    assert cls.__module__ == "_fen_quill"
    assert cls.__qualname__ == name
    assert f"{cls.__module__}.{cls.__qualname__}" == f"_fen_quill.{name}"
    assert cls.__doc__ == doc
    assert issubclass(cls, _fen_quill.FenQuillError)
    assert issubclass(cls, Exception)
    with pytest.raises(_fen_quill.FenQuillError, match="boom"):
        raise cls("boom")


def test_exceptions_are_added_first_in_order():
    names = [n for n in vars(_fen_quill) if not n.startswith("__")]
    assert names[:5] == [e[0] for e in EXCEPTIONS]


def test_package_reexports_the_module_classes():
    assert fen_quill.FenQuillError is _fen_quill.FenQuillError
    assert fen_quill.InternalError is _fen_quill.InternalError


def approximate_model():
    doc = model_doc(0.0, [], [grid([0.0])])
    doc["model"]["mode"] = {"Approximate": {"reason": "soup of 3 bags"}}
    return _fen_quill._Model.from_json(to_text(doc))


def wide_triple_model():
    """127 depth-3 trees on features 0, 1, 2, each cutting every axis at a new
    border: the order-3 table has (127 + 2) ** 3 = 2146689 cells."""
    trees = [(1.0, tree([(0, k, False), (1, k, False), (2, k, False)], [0.0] * 8)) for k in range(1, 128)]
    borders = [float(b) for b in range(127)]
    return _fen_quill._Model.from_json(to_text(model_doc(0.0, trees, [grid(borders)] * 3)))


def tiny_model_bytes():
    """33 bytes: versions 2, f0 4, the empty tree list 1, grid count 1, the grid 7
    (border count, one border, n_bins, missing_bin), provenance 3, link 1,
    mode 1, schema 11 (names 4, kinds 2, encoders 1, labels 1, objective 3),
    schema_version 1, correction 1."""
    return _fen_quill._Model.from_json(to_text(model_doc(0.5, [], [grid([1.0])]))).to_bytes()


ONE_RAW_FEATURE_TWICE = model_doc(0.0, [(1.0, tree([(0, 1, False), (0, 2, False)], []))], [grid([0.0, 1.0])])

# Each reachable kind of core error: its class, and the text with or without
# the kind's prefix.
CORE_ERRORS = [
    (lambda: _fen_quill._Booster(n_trees=0), "FenQuillError", "invalid config: n_trees must be > 0"),
    (lambda: _fen_quill._Booster(objective="a\x00b"), "FenQuillError", "invalid config: unknown objective `a\x00b`"),
    (lambda: _fen_quill._Booster().fit(np.zeros((3, 0), np.float32), np.zeros(3, np.float32)), "FenQuillError",
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    (lambda: approximate_model().predict(np.zeros((2, 3), np.float32)), "FenQuillError",
     "shape mismatch: x has 3 columns, model has 1 features"),
    (lambda: wide_triple_model().explain(np.zeros((4, 3), np.float32), overflow="error"), "FenQuillError",
     "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 2146689 cells (budget 2000000)"),
    (lambda: approximate_model().explain(np.zeros((2, 1), np.float32)), "ExactnessError", "soup of 3 bags"),
    (lambda: _fen_quill._Model.from_bytes(tiny_model_bytes() + b"\x07"), "SerializationError",
     "trailing bytes after ModelDoc: decoded 33, input 34"),
    (lambda: _fen_quill._Model.from_json(to_text(ONE_RAW_FEATURE_TWICE)), "InvariantError",
     "FeatureBudget (I1: depth-3, \u22643 distinct raw features)"),
]


@pytest.mark.parametrize("call, name, text", CORE_ERRORS)
def test_core_errors_reach_python(call, name, text):
    with pytest.raises(_fen_quill.FenQuillError) as info:
        call()
    assert type(info.value) is getattr(_fen_quill, name)
    assert info.value.args == (text,)
