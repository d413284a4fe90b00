"""Deterministic synthetic data sets for examples and tests.

`motor_claims` draws a small motor-insurance portfolio whose true claim
frequency is known exactly: a product of main effects and one interaction,
so a fitted model can be read against the truth that generated the data.
"""

from __future__ import annotations

import numpy as np

FEATURES = ("driver_age", "vehicle_age", "bonus_malus", "vehicle_power", "density")


def true_frequency(x: np.ndarray) -> np.ndarray:
    """Expected claims per policy-year for rows of x (columns as FEATURES)."""
    driver_age, vehicle_age, bonus_malus, power, density = (x[:, j].astype(np.float64) for j in range(5))
    age_effect = np.where(driver_age < 25, 2.2, np.where(driver_age < 30, 1.4, np.where(driver_age > 70, 1.3, 1.0)))
    bm_effect = np.exp(0.02 * (bonus_malus - 50.0))
    vehicle_effect = np.where(vehicle_age < 2, 1.15, np.where(vehicle_age > 12, 0.85, 1.0))
    density_effect = 1.0 + 0.08 * np.log10(density)
    # Young drivers in powerful cars: the interaction a rating plan must show.
    interaction = np.where((driver_age < 25) & (power >= 10), 1.8, 1.0)
    return 0.06 * age_effect * bm_effect * vehicle_effect * density_effect * interaction


def motor_claims(n_rows: int = 50_000, seed: int = 7) -> dict[str, np.ndarray]:
    """A synthetic portfolio: x (float32, columns FEATURES), claims, exposure.

    Exposure is in policy-years (0.05 to 1); claims are Poisson draws with
    mean exposure x true_frequency.
    """
    rng = np.random.default_rng(seed)
    driver_age = np.clip(rng.normal(45, 15, n_rows), 18, 90).round()
    vehicle_age = np.clip(rng.exponential(6, n_rows), 0, 25).round()
    bonus_malus = np.clip(50 + rng.exponential(15, n_rows), 50, 230).round()
    power = rng.integers(4, 16, n_rows).astype(np.float64)
    density = np.exp(rng.normal(6, 1.6, n_rows)).clip(1, 30000).round()
    x = np.column_stack([driver_age, vehicle_age, bonus_malus, power, density]).astype(np.float32)
    exposure = np.where(rng.random(n_rows) < 0.6, 1.0, rng.uniform(0.05, 1.0, n_rows)).astype(np.float32)
    claims = rng.poisson(exposure * true_frequency(x)).astype(np.float32)
    return {"x": np.ascontiguousarray(x), "claims": claims, "exposure": exposure, "features": list(FEATURES)}


def poisson_deviance(y: np.ndarray, mu: np.ndarray) -> float:
    """Total Poisson deviance 2 * sum(y ln(y / mu) - (y - mu)), in float64."""
    y = np.asarray(y, dtype=np.float64)
    mu = np.asarray(mu, dtype=np.float64)
    safe = np.where(y > 0, y, 1.0)
    return float(2.0 * np.sum(np.where(y > 0, y * np.log(safe / mu), 0.0) - (y - mu)))
