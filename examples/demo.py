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
from fen_quill.datasets import motor_claims, poisson_deviance, true_frequency


def main() -> None:
    data = motor_claims(n_rows=100_000, seed=7)
    x, claims, exposure = data["x"], data["claims"], data["exposure"]
    print(f"fen-quill demo: {x.shape[0]} policies, {int(claims.sum())} claims, "
          f"{float(exposure.sum()):.0f} policy-years; features {', '.join(data['features'])}")
    train = np.arange(x.shape[0]) % 5 != 0  # every fifth policy is held out

    n_trees = 300
    booster = _fen_quill._Booster(n_trees=n_trees, learning_rate=0.05, objective="poisson", seed=0)
    start = time.perf_counter()
    model = booster.fit(x[train], claims[train], exposure=exposure[train], feature_names=data["features"])
    seconds = time.perf_counter() - start
    print(f"fitted {n_trees} oblivious trees of depth <= 3 on {int(train.sum())} policies in {seconds:.2f} s")

    base_rate = claims[train].sum() / exposure[train].sum()
    print("Poisson deviance      fitted   intercept only   generating frequency")
    for name, rows in (("training", train), ("holdout", ~train)):
        e = exposure[rows].astype(np.float64)
        fitted = poisson_deviance(claims[rows], e * model.predict(x[rows]))
        null = poisson_deviance(claims[rows], e * base_rate)
        best = poisson_deviance(claims[rows], e * true_frequency(x[rows]))
        print(f"{name:<16} {fitted:>11.1f} {null:>16.1f} {best:>22.1f}")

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
