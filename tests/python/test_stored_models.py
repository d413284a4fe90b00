"""Fitted models against digests stored when they were first fitted.

Models are compared bit for bit across releases: any change to a result
bit (a reordered sum, a fused multiply-add, a different tie) changes the
bytes of the model document, and a stored digest catches it. The data are
built from integer arithmetic and exact float operations only, so they are
the same on every machine and NumPy version. A digest is changed only when
a change of results is meant, and the commit says why.
"""

import hashlib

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
]


@pytest.mark.parametrize("name, options, fit_options, kind, with_exposure, digest", CASES, ids=[c[0] for c in CASES])
def test_fitted_model_bytes_are_unchanged(name, options, fit_options, kind, with_exposure, digest):
    x, signal, noise, exposure = data()
    y = target(kind, signal, noise, exposure)
    booster = _fen_quill._Booster(n_trees=60, learning_rate=0.1, seed=7, **options)
    model = booster.fit(x, y, exposure=exposure if with_exposure else None, **fit_options)
    assert hashlib.sha256(model.to_bytes()).hexdigest() == digest
