"""`fen_quill.datasets`: the demo's synthetic motor portfolio."""

import math

import numpy as np
import pytest

from fen_quill._fen_quill import _Booster
from fen_quill.datasets import FEATURES, motor_claims, poisson_deviance, true_frequency


def test_same_seed_same_arrays():
    a, b, other = motor_claims(3000, seed=3), motor_claims(3000, seed=3), motor_claims(3000, seed=4)
    for key in ("x", "claims", "exposure"):
        np.testing.assert_array_equal(a[key], b[key])
        assert a[key].dtype == np.float32
    assert a["features"] == list(FEATURES)
    assert a["x"].shape == (3000, 5) and a["x"].flags.c_contiguous
    assert not np.array_equal(a["x"], other["x"])
    assert ((a["exposure"] >= 0.05) & (a["exposure"] <= 1.0)).all()


def policy(changes):
    """One row: a 40-year-old driver, a 5-year-old car of power 6, bonus-malus
    50, density 100, with `changes` applied."""
    base = dict(driver_age=40, vehicle_age=5, bonus_malus=50, vehicle_power=6, density=100)
    return np.array([[{**base, **changes}[f] for f in FEATURES]], dtype=np.float32)


@pytest.mark.parametrize(
    "changes, relative",
    [
        # the reference: age 1, bonus-malus e^0, vehicle 1, density 1 + 0.08 log10(100) = 1.16
        (dict(), 1.16),
        # a young driver 2.2, and in a powerful car the interaction 1.8 on top
        (dict(driver_age=22), 2.2 * 1.16),
        (dict(driver_age=22, vehicle_power=12), 2.2 * 1.8 * 1.16),
        (dict(vehicle_power=12), 1.16),
        (dict(driver_age=72), 1.3 * 1.16),
        # bonus-malus 100: e^(0.02 x 50) = e; a new car 1.15; density 1: log10(1) = 0
        (dict(bonus_malus=100), math.e * 1.16),
        (dict(vehicle_age=1), 1.15 * 1.16),
        (dict(density=1), 1.0),
    ],
)
def test_true_frequency_follows_the_documented_effects(changes, relative):
    assert true_frequency(policy(changes))[0] == pytest.approx(0.06 * relative, rel=1e-6)


def test_claims_are_drawn_around_the_true_frequency():
    data = motor_claims(20_000, seed=11)
    expected = float(np.sum(data["exposure"].astype(np.float64) * true_frequency(data["x"])))
    assert data["claims"].min() >= 0 and np.all(data["claims"] == np.round(data["claims"]))
    # a Poisson total: five standard deviations
    assert abs(float(data["claims"].sum()) - expected) < 5 * math.sqrt(expected)


def test_poisson_deviance_by_hand():
    # 2 (0 - (0 - 0.5)) + 2 (2 ln 2 - (2 - 1)) = 4 ln 2 - 1
    got = poisson_deviance(np.array([0.0, 2.0]), np.array([0.5, 1.0]))
    assert got == pytest.approx(4 * math.log(2) - 1, rel=1e-12)


def test_a_small_poisson_fit_beats_the_intercept():
    data = motor_claims(4000, seed=5)
    x, claims, exposure = data["x"], data["claims"], data["exposure"].astype(np.float64)
    model = _Booster(n_trees=10, learning_rate=0.2, objective="poisson").fit(x, claims, exposure=data["exposure"])

    def deviance(mu):
        y = claims.astype(np.float64)
        return 2 * np.sum(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu))

    intercept_only = deviance(exposure * claims.sum() / exposure.sum())
    assert deviance(exposure * model.predict(x)) < intercept_only
