"""Fitted models against the models stored when they were first fitted.

Models are compared bit for bit across releases: any change to a result
bit (a reordered sum, a fused multiply-add, a different tie) changes the
model document. Each case keeps the digest of the binary document (the
quick first check) and the whole JSON document in tests/data/stored_models.json,
compared tree by tree so that a failure names the tree, split or leaf that
changed. The data are built from integer arithmetic and exact float
operations only, so they are the same on every machine and NumPy version.

The stored models are rewritten only when a change of results is meant, and
the commit says why:

    .venv/bin/python tests/python/test_stored_models.py --regenerate
"""

import hashlib
import json
import math
import sys
from pathlib import Path

import numpy as np
import pytest

from fen_quill import _fen_quill

N_ROWS = 3000
N_FEATURES = 6


def data():
    i = np.arange(N_ROWS, dtype=np.int64)[:, None]
    j = np.arange(N_FEATURES, dtype=np.int64)[None, :]
    codes = (i * 2654435761 + j * 40503 + (i * j) % 97) % 1000
    x = (codes.astype(np.float32) / np.float32(100.0)).astype(np.float32)
    x[(i[:, 0] % 13) == 5, 1] = np.nan
    x[(i[:, 0] % 29) == 3, 4] = np.nan
    a, b, c = x[:, 0], np.nan_to_num(x[:, 1], nan=5.0), x[:, 2]
    signal = (np.where(a > 4.0, 1.5, -0.5) + 0.3 * b - np.where((c > 6.0) & (a < 3.0), 1.0, 0.0)).astype(np.float32)
    noise = ((i[:, 0] * 7919) % 101 - 50).astype(np.float32) / np.float32(100.0)
    exposure = (((i[:, 0] * 31) % 9 + 1).astype(np.float32) / np.float32(9.0)).astype(np.float32)
    return x, signal.astype(np.float32), noise, exposure


def target(kind, signal, noise, exposure):
    if kind == "real":
        return (signal + noise).astype(np.float32)
    if kind == "binary":
        return (signal + noise > 2.0).astype(np.float32)
    if kind == "count":
        return np.floor(np.clip(signal + noise + 1.0, 0.0, None) * exposure).astype(np.float32)
    if kind == "positive":
        return (np.float32(0.5) + np.clip(signal + noise + 1.0, 0.0, None)).astype(np.float32)
    raise AssertionError(kind)


# (name, booster options, fit options, target kind, with exposure, digest of to_bytes())
CASES = [
    ("squared_error", dict(objective="squared_error"), {}, "real", False, "786c09b441a75fa2385f32f2b873089a71d5f64f9fc3acf67f9a80316b0e272f"),
    ("squared_error_l1_delta_floors",
     dict(objective="squared_error", l1_leaf=0.5, max_delta_step=0.3, lambda_=0.0, min_data_in_leaf=40,
          min_sum_hessian_in_leaf=5.0),
     {}, "real", False, "8e5e004a6e2f76331167ce81d1b2e9a02af5a90aa3ef2f7eda624475ddfaf14a"),
    ("squared_error_monotone", dict(objective="squared_error"), dict(monotone=[1, 1, -1, 0, 0, 0]), "real", False,
     "94952d1f9d69007d08964f3e9bd4141a34e6f91e765bf435b4dd82515ed7ba85"),
    ("logistic", dict(objective="logistic"), {}, "binary", False, "42c7c2b59f6f4eef1eac2f7594d8074def135e70ba91a3a7f2354b366cd4d698"),
    ("poisson_exposure", dict(objective="poisson"), {}, "count", True, "f08e6f7ad711c092e8d3870e2874440bd1d913895eadc3d39766191d5e9713d2"),
    ("gamma", dict(objective="gamma", max_interaction_order=2), {}, "positive", False, "7e9660b3799a4385d0f0d4389333583113845ceb7d81c58e9c41fd2e6d231f60"),
    ("tweedie_exposure", dict(objective="tweedie", tweedie_rho=1.3), {}, "count", True, "673ac30de230317778b877183c290d3050c6eab3269dfcfd731da7985951a6de"),
    ("poisson_sampled_validated",
     dict(objective="poisson", subsample=0.5, colsample_bytree=0.7, validation_fraction=0.2, early_stopping_rounds=5),
     {}, "count", True, "3bfe930edeea205224241987c8d559a5c06248a86f3bdff4ecb6bd3bc97af903"),
]


STORED = Path(__file__).resolve().parents[1] / "data" / "stored_models.json"


def fit(options, fit_options, kind, with_exposure):
    x, signal, noise, exposure = data()
    y = target(kind, signal, noise, exposure)
    booster = _fen_quill._Booster(n_trees=60, learning_rate=0.1, seed=7, **options)
    return booster.fit(x, y, exposure=exposure if with_exposure else None, **fit_options)


def same(a, b):
    """Equal as stored: floats bit for bit (so -0.0 is not 0.0), NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or (a != a and b != b))
    return type(a) is type(b) and a == b


def differences(stored, fitted, path="model"):
    """Where two documents differ, as paths like model.trees[12][1].leaves[3]."""
    if isinstance(stored, dict) and isinstance(fitted, dict):
        out = [f"{path}.{k}: missing" for k in stored if k not in fitted]
        out += [f"{path}.{k}: unexpected" for k in fitted if k not in stored]
        for k in stored:
            if k in fitted:
                out += differences(stored[k], fitted[k], f"{path}.{k}")
        return out
    if isinstance(stored, list) and isinstance(fitted, list):
        out = [] if len(stored) == len(fitted) else [f"{path}: {len(stored)} items stored, {len(fitted)} fitted"]
        for i, (a, b) in enumerate(zip(stored, fitted)):
            out += differences(a, b, f"{path}[{i}]")
        return out
    return [] if same(stored, fitted) else [f"{path}: stored {stored!r}, fitted {fitted!r}"]


@pytest.fixture(scope="module")
def stored():
    return json.loads(STORED.read_text(encoding="utf-8"))["models"]


@pytest.mark.parametrize("name, options, fit_options, kind, with_exposure, digest", CASES, ids=[c[0] for c in CASES])
def test_fitted_model_is_unchanged(stored, name, options, fit_options, kind, with_exposure, digest):
    model = fit(options, fit_options, kind, with_exposure)
    if hashlib.sha256(model.to_bytes()).hexdigest() == digest:
        return
    changed = differences(stored[name], json.loads(model.to_json())["model"])
    pytest.fail(f"{name}: the fitted model differs from the stored one at\n  " + "\n  ".join(changed[:20] or ["(only the digest)"]))


def test_stored_documents_are_the_digested_models(stored):
    # The stored JSON and the digest describe the same model: read back and
    # written as bytes, each document gives its case's digest.
    for name, *_, digest in CASES:
        doc = {"format_version": 1, "schema_version": 2, "model": stored[name]}
        model = _fen_quill._Model.from_json(json.dumps(doc))
        assert hashlib.sha256(model.to_bytes()).hexdigest() == digest, name


def regenerate():
    models = {}
    for name, options, fit_options, kind, with_exposure, _ in CASES:
        models[name] = json.loads(fit(options, fit_options, kind, with_exposure).to_json())["model"]
    about = ("Models fitted by tests/python/test_stored_models.py, stored when first fitted; rewritten only when a "
             "change of results is meant, with: .venv/bin/python tests/python/test_stored_models.py --regenerate")
    STORED.write_text(json.dumps({"about": about, "models": models}, separators=(",", ":")) + "\n", encoding="utf-8")


if __name__ == "__main__":
    if sys.argv[1:] != ["--regenerate"]:
        sys.exit("usage: test_stored_models.py --regenerate")
    regenerate()
    print(f"wrote {STORED}; update the digests in CASES if they changed")
