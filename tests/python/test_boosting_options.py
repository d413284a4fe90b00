"""DART, learning-rate decay, leaf refinement and the ridge refit from Python:
each changes the fit, keeps it the same for any thread count, and leaves
rating tables that reproduce the model."""

import json

import numpy as np
import pytest

from fen_quill._fen_quill import FenQuillError, _Booster

from rating_tables import export_raw

OPTIONS = [
    dict(dart_drop_rate=0.1),
    dict(learning_rate_decay=0.5),
    dict(leaf_refine_steps=2),
    dict(leaf_refine_steps=1, leaf_refine_backtracks=1),
    dict(ridge_refit_l2=1.0),
    dict(ridge_refit_l2=0.0, ridge_refit_max_iter=2),
    dict(dart_drop_rate=0.2, validation_fraction=0.2, early_stopping_rounds=3),
]


def data(objective, n=2000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    f = 0.5 * x[:, 0] + 0.4 * (x[:, 1] > 0) * (x[:, 2] > 0.3) + 0.3 * np.sin(x[:, 3])
    if objective == "poisson":
        y = rng.poisson(np.exp(f)).astype(np.float32)
    else:
        y = (f + rng.normal(0, 0.3, n)).astype(np.float32)
    return x, y


@pytest.mark.parametrize("objective", ["squared_error", "poisson"])
@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_option_changes_the_fit_for_any_thread_count_and_keeps_tables_exact(objective, options):
    x, y = data(objective)
    base = dict(n_trees=30, learning_rate=0.2, objective=objective, seed=4)
    plain = _Booster(**base).fit(x, y)
    fits = [_Booster(**base, **options, n_jobs=n).fit(x, y) for n in (1, 2)]
    assert fits[0].to_bytes() == fits[1].to_bytes()
    assert fits[0].to_bytes() != plain.to_bytes()
    export = json.loads(fits[0].tables(x))
    np.testing.assert_allclose(export_raw(export, x), fits[0].predict_raw(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(leaf_refine_steps=2, leaf_refine_backtracks=0),
         "invalid config: leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"),
        (dict(ridge_refit_l2=-1.0), "invalid config: refit l2 must be finite and >= 0, got -1"),
        (dict(ridge_refit_l2=1.0, ridge_refit_max_iter=0), "invalid config: refit max_iter must be > 0"),
        (dict(dart_drop_rate=1.0), "invalid config: DART drop_rate must be finite and in [0, 1), got 1"),
        (dict(nesterov=True), "invalid config: nesterov/AGBM acceleration is experimental"),
    ],
)
def test_bad_values_are_refused_at_construction(options, message):
    with pytest.raises(FenQuillError) as info:
        _Booster(**options)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("objective", ["squared_error", "poisson"])
def test_quantized_histograms_are_thread_count_free_and_track_full_precision(objective):
    # Enough rows that levels split into chunks and the thread team shares them.
    x, y = data(objective, n=40000, seed=3)
    base = dict(n_trees=25, learning_rate=0.2, objective=objective, seed=9, subsample=0.7)
    fits = [_Booster(**base, hist_precision="quantized", n_jobs=n).fit(x, y) for n in (1, 2, 7)]
    assert fits[0].to_bytes() == fits[1].to_bytes() == fits[2].to_bytes()
    full = _Booster(**base).fit(x, y)
    # Integer sums move gains by about 2^-30 of the largest gradient: the
    # fits differ at most in near-ties, so their predictions stay close.
    np.testing.assert_allclose(fits[0].predict_raw(x), full.predict_raw(x), atol=0.05)
    export = json.loads(fits[0].tables(x[:2000]))
    np.testing.assert_allclose(export_raw(export, x[:2000]), fits[0].predict_raw(x[:2000]), rtol=1e-5, atol=1e-5)
