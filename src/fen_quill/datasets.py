"""Deterministic synthetic data sets for examples and tests.

`motor_claims` draws a small motor-insurance portfolio whose true claim
frequency is known exactly: a product of main effects and one interaction,
so a fitted model can be read against the truth that generated the data.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, TypedDict

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import pandas as pd

FEATURES = ("driver_age", "vehicle_age", "bonus_malus", "vehicle_power", "density")


class MotorClaims(TypedDict):
    x: npt.NDArray[np.float32]
    claims: npt.NDArray[np.float32]
    exposure: npt.NDArray[np.float32]
    features: list[str]


class MotorClaimsFrame(TypedDict):
    frame: pd.DataFrame
    claims: npt.NDArray[np.float32]
    exposure: npt.NDArray[np.float32]


def true_frequency(x: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.float64]:
    """Expected claims per policy-year for rows of x (columns as FEATURES)."""
    driver_age, vehicle_age, bonus_malus, power, density = (x[:, j].astype(np.float64) for j in range(5))
    age_effect = np.where(driver_age < 25, 2.2, np.where(driver_age < 30, 1.4, np.where(driver_age > 70, 1.3, 1.0)))
    bm_effect = np.exp(0.02 * (bonus_malus - 50.0))
    vehicle_effect = np.where(vehicle_age < 2, 1.15, np.where(vehicle_age > 12, 0.85, 1.0))
    density_effect = 1.0 + 0.08 * np.log10(density)
    # Young drivers in powerful cars: the interaction a rating plan must show.
    interaction = np.where((driver_age < 25) & (power >= 10), 1.8, 1.0)
    return 0.06 * age_effect * bm_effect * vehicle_effect * density_effect * interaction


def motor_claims(n_rows: int = 50_000, seed: int = 7) -> MotorClaims:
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


def poisson_deviance(y: npt.ArrayLike, mu: npt.ArrayLike) -> float:
    """Total Poisson deviance 2 * sum(y ln(y / mu) - (y - mu)), in float64."""
    y = np.asarray(y, dtype=np.float64)
    mu = np.asarray(mu, dtype=np.float64)
    safe = np.where(y > 0, y, 1.0)
    return float(2.0 * np.sum(np.where(y > 0, y * np.log(safe / mu), 0.0) - (y - mu)))


# The categorical rating factors of `motor_claims_frame`, with their true
# multiplicative effects on the claim frequency.
BRANDS = {"Alder": 1.0, "Birch": 1.25, "Cedar": 0.8, "Damson": 1.1, "Elm": 1.5}
REGIONS = {"north": 0.9, "south": 1.0, "east": 1.2, "west": 1.05, "capital": 1.35}


def motor_claims_frame(n_rows: int = 50_000, seed: int = 7) -> MotorClaimsFrame:
    """`motor_claims` as a pandas DataFrame with two categorical columns:
    "brand" (category dtype) and "region" (text, missing in about 2 % of the
    rows, where the region's effect is 1). Claims are drawn afresh with the
    brand and region effects on top of `true_frequency`. Returns the frame,
    claims and exposure."""
    import pandas as pd

    data = motor_claims(n_rows, seed)
    rng = np.random.default_rng([seed, 1])
    brand = rng.choice(list(BRANDS), n_rows, p=[0.3, 0.25, 0.2, 0.15, 0.1])
    region = rng.choice(list(REGIONS), n_rows, p=[0.25, 0.3, 0.2, 0.15, 0.1]).astype(object)
    region[rng.random(n_rows) < 0.02] = None
    effect = np.array([BRANDS[b] for b in brand]) * np.array([REGIONS.get(r, 1.0) for r in region])
    claims = rng.poisson(data["exposure"] * true_frequency(data["x"]) * effect).astype(np.float32)
    frame = pd.DataFrame(data["x"], columns=list(FEATURES))
    frame["brand"] = pd.Categorical(brand, categories=list(BRANDS))
    frame["region"] = region
    return {"frame": frame, "claims": claims, "exposure": data["exposure"]}
