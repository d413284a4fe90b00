"""The fen-quill demo: a Poisson claim-frequency model with exposure.

Fits the bundled synthetic motor portfolio (known multiplicative effects and
one interaction), compares the training deviance with the intercept-only
model, checks that the saved model predicts bit for bit like the fitted one,
and writes it to build/demo/.
"""

from __future__ import annotations

import pathlib
import time

import numpy as np

from fen_quill import _fen_quill
from fen_quill.datasets import motor_claims, poisson_deviance


def main() -> None:
    data = motor_claims(n_rows=50_000, seed=7)
    x, claims, exposure = data["x"], data["claims"], data["exposure"]
    print(f"fen-quill demo: {x.shape[0]} policies, {int(claims.sum())} claims, "
          f"{float(exposure.sum()):.0f} policy-years; features {', '.join(data['features'])}")

    booster = _fen_quill._Booster(n_trees=300, learning_rate=0.1, objective="poisson", seed=0)
    start = time.perf_counter()
    model = booster.fit(x, claims, exposure=exposure, feature_names=data["features"])
    seconds = time.perf_counter() - start

    mu = exposure.astype(np.float64) * model.predict(x)
    intercept_only = exposure.astype(np.float64) * (claims.sum() / exposure.sum())
    fitted, null = poisson_deviance(claims, mu), poisson_deviance(claims, intercept_only)
    print(f"fitted 300 oblivious trees of depth <= 3 in {seconds:.2f} s")
    print(f"training Poisson deviance: {fitted:.1f} (intercept only: {null:.1f}, "
          f"{100 * (1 - fitted / null):.1f} % explained)")

    out_dir = pathlib.Path("build/demo")
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "motor_poisson.json").write_text(model.to_json())
    (out_dir / "motor_poisson.bin").write_bytes(model.to_bytes())
    reloaded = _fen_quill._Model.from_bytes((out_dir / "motor_poisson.bin").read_bytes())
    same = np.array_equal(reloaded.predict_raw(x), model.predict_raw(x))
    print(f"saved to {out_dir}/motor_poisson.json and .bin; reloaded model predicts identically: {same}")
    if not same:
        raise SystemExit("the reloaded model does not predict like the fitted one")


if __name__ == "__main__":
    main()
