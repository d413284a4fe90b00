"""Outer bagging and out-of-bag cell corrections from Python: the same bytes
for any thread count, one bag is a plain fit, documents keep the correction
tables, and rating tables still reproduce the model exactly."""

import json

import numpy as np
import pytest

from fen_quill._fen_quill import FenQuillError, _Booster, _Model

from rating_tables import export_raw, tolerance


def data(objective, n=3000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[::17, 1] = np.nan
    f = 0.5 * x[:, 0] + 0.4 * (x[:, 1] > 0) * (x[:, 2] > 0.3) + 0.3 * np.sin(2 * x[:, 3])
    exposure = None
    if objective == "poisson":
        exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
        y = rng.poisson(exposure * np.exp(f))
    else:
        y = f + rng.normal(0, 0.3, n)
    return x, y.astype(np.float32), exposure


BASE = dict(n_trees=6, learning_rate=0.3, max_bin=32, seed=3)
BAGGED = [
    dict(n_bags=3),
    dict(n_bags=2, bag_subsample=0.6),
    dict(n_bags=3, bag_subsample=0.7, cell_refit_base=1.0),
    dict(n_bags=2, cell_refit_base=0.5, cell_refit_gamma=0.0),
]


def terms(model):
    doc = json.loads(model.to_json())["model"]
    tables = doc["correction"]["tables"] if doc["correction"] else []
    return len(doc["trees"]), len(tables)


@pytest.mark.parametrize("objective", ["squared_error", "poisson"])
@pytest.mark.parametrize("options", BAGGED, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_bagged_fit_is_thread_independent_and_its_tables_reproduce_it(objective, options):
    x, y, exposure = data(objective)
    fits = [_Booster(**BASE, objective=objective, **options, n_jobs=n).fit(x, y, exposure=exposure) for n in (1, 2)]
    assert fits[0].to_bytes() == fits[1].to_bytes()
    plain = _Booster(**BASE, objective=objective).fit(x, y, exposure=exposure)
    assert fits[0].to_bytes() != plain.to_bytes()
    model = fits[0]
    n_trees, n_tables = terms(model)
    if "cell_refit_base" in options and objective == "squared_error":
        # The sine of x3 is more than six shallow trees take: the corrections
        # pass the guard.
        assert n_tables > 0
    raw = model.predict_raw(x)
    export = json.loads(model.tables(x))
    np.testing.assert_allclose(export_raw(export, x), raw, rtol=0, atol=tolerance(n_trees + n_tables, raw))
    # Both documents keep the corrections bit for bit.
    for again in (_Model.from_bytes(model.to_bytes()), _Model.from_json(model.to_json())):
        assert again.to_bytes() == model.to_bytes()
        np.testing.assert_array_equal(again.predict_raw(x), raw)


def test_one_bag_is_a_plain_fit():
    x, y, _ = data("squared_error", n=1000)
    assert _Booster(**BASE, n_bags=1).fit(x, y).to_bytes() == _Booster(**BASE).fit(x, y).to_bytes()
    assert _Booster(**BASE, n_bags=1, bag_subsample=0.3).fit(x, y).to_bytes() == _Booster(**BASE).fit(x, y).to_bytes()


def test_corrections_improve_the_training_deviance_of_an_underfit_soup():
    x, y, _ = data("squared_error", n=4000, seed=5)
    options = dict(n_trees=5, learning_rate=0.3, max_bin=32, n_bags=4, bag_subsample=0.7, seed=1)
    soup = _Booster(**options).fit(x, y)
    corrected = _Booster(**options, cell_refit_base=1.0).fit(x, y)
    assert terms(corrected)[1] > 0
    fresh, y_fresh, _ = data("squared_error", n=4000, seed=6)
    assert np.mean((corrected.predict(fresh) - y_fresh) ** 2) < np.mean((soup.predict(fresh) - y_fresh) ** 2)


def test_a_failing_bag_fails_the_fit_with_its_error():
    x, _, _ = data("squared_error", n=40)
    y = np.zeros(40, np.float32)
    y[[3, 17]] = 1.0
    # Bags of one row hold one class only.
    with pytest.raises(FenQuillError) as info:
        _Booster(**BASE, objective="logistic", n_bags=4, bag_subsample=0.01).fit(x, y)
    assert str(info.value) == "invalid input: logistic: no positive (or no negative) class under w"
