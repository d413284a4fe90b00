"""The fen-quill demo: a Poisson claim-frequency model read as a rating plan.

Fits the bundled synthetic motor portfolio (known multiplicative effects,
one interaction, and the categorical factors brand and region) with
`FenQuillRegressor` and exposure, compares its holdout deviance with the
intercept-only model, prints the largest rating tables, and writes the
rating export (JSON), an Excel workbook, the SQL and the HTML report to
build/demo/.
"""

from __future__ import annotations

import pathlib
import time

import numpy as np

from fen_quill import FenQuillRegressor
from fen_quill.datasets import motor_claims_frame, poisson_deviance


def main() -> None:
    data = motor_claims_frame(n_rows=100_000, seed=7)
    x, claims, exposure = data["frame"], data["claims"], data["exposure"]
    print(f"fen-quill demo: {len(x)} policies, {int(claims.sum())} claims, {float(exposure.sum()):.0f} "
          f"policy-years; rating factors {', '.join(x.columns)}")
    train = np.arange(len(x)) % 5 != 0  # every fifth policy is held out

    # 32 bins a factor keep the bands of a rating plan few enough to read.
    model = FenQuillRegressor(objective="poisson", n_trees=300, learning_rate=0.05, max_bin=32, seed=0, verbose=1)
    start = time.perf_counter()
    model.fit(x[train], claims[train], exposure=exposure[train])
    print(f"fitted {model.n_trees_} oblivious trees of depth <= 3 on {int(train.sum())} policies in "
          f"{time.perf_counter() - start:.2f} s")

    base_rate = claims[train].sum() / exposure[train].sum()
    print("Poisson deviance      fitted   intercept only")
    for name, rows in (("training", train), ("holdout", ~train)):
        fitted = poisson_deviance(claims[rows], model.predict(x[rows], exposure=exposure[rows]))
        null = poisson_deviance(claims[rows], exposure[rows].astype(np.float64) * base_rate)
        print(f"{name:<16} {fitted:>11.1f} {null:>16.1f}")

    start = time.perf_counter()
    tables = model.rating_tables(x[train])
    print(f"\nrating tables in {time.perf_counter() - start:.2f} s; the three largest:\n")
    print(tables.to_text(max_tables=3, max_rows=12))

    out = pathlib.Path("build/demo")
    out.mkdir(parents=True, exist_ok=True)
    (out / "motor_poisson_tables.json").write_text(tables.to_json())
    tables.to_excel(out / "motor_poisson_tables.xlsx")
    (out / "motor_poisson.sql").write_text(model.to_sql(x[train], table="policies", exposure="exposure") + "\n")
    model.report(x[~train], out / "motor_poisson_report.html", claims[~train], exposure=exposure[~train])
    model.save(out / "motor_poisson.fq")

    gap = np.max(np.abs(tables.raw_scores(x) - model.predict_raw(x)))
    print(f"\nintercept + tables reproduce the model's raw scores on all {len(x)} policies: largest absolute "
          f"difference {gap:.2e}")
    if not gap < 1e-4:
        raise SystemExit("the rating tables do not reproduce the model")
    print(f"\nwritten to {out}/:")
    for name in ("motor_poisson_tables.json", "motor_poisson_tables.xlsx", "motor_poisson.sql",
                 "motor_poisson_report.html", "motor_poisson.fq"):
        print(f"  {out / name}  ({(out / name).stat().st_size / 1024:.0f} KiB)")


if __name__ == "__main__":
    main()
