"""The fen-quill demo: a Poisson claim-frequency model read as a rating plan.

Fits the bundled synthetic motor portfolio (known multiplicative effects and
one interaction), compares its deviance with the intercept-only and the
generating models, saves it, then purifies it into rating tables: the
intercept, one relativity table per rating factor and the interaction tables,
written as JSON to build/demo/ and proven to reproduce the model's
predictions.
"""

from __future__ import annotations

import json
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

    start = time.perf_counter()
    text = model.tables(x[train])
    seconds = time.perf_counter() - start
    (out_dir / "motor_poisson_tables.json").write_text(text)
    export = json.loads(text)
    print(f"\nrating tables ({seconds:.2f} s, written to {out_dir}/motor_poisson_tables.json): base frequency "
          f"exp({export['f0']:.4f}) = {np.exp(export['f0']):.4f} claims per policy-year")
    for table in export["tables"]:
        if len(table["feature_set"]) == 1:
            print_main_table(table)
    pairs = [t for t in export["tables"] if len(t["feature_set"]) > 1]
    print(f"\n{len(pairs)} interaction tables, largest variance shares:")
    for table in pairs[:3]:
        print(f"  {' x '.join(table['feature_names']):<34} share {100 * table['sobol']:5.2f} %, "
              f"relativities {min(table['relativities']):.3f} to {max(table['relativities']):.3f}")
    gap = np.max(np.abs(tables_raw(export, x) - model.predict_raw(x)))
    print(f"\nintercept + tables reproduce the model's raw scores on all {x.shape[0]} policies: "
          f"largest absolute difference {gap:.2e}")
    if not gap < 1e-4:
        raise SystemExit("the rating tables do not reproduce the model")


def print_main_table(table: dict) -> None:
    """One rating factor: value bands with their relativities. Neighbouring
    cells whose relativities agree to two decimals are shown as one band."""
    axis = table["axes"][0]
    borders = axis["borders"]
    print(f"\n  {axis['name']} (variance share {100 * table['sobol']:.1f} %)")
    bands = []  # [first cell, last cell, relativity, policies]
    for cell in range(1, axis["cells"]):
        relativity, support = table["relativities"][cell], table["support"][cell]
        if bands and round(bands[-1][2], 2) == round(relativity, 2):
            bands[-1][1], bands[-1][3] = cell, bands[-1][3] + support
        else:
            bands.append([cell, cell, relativity, support])
    for first, last, relativity, support in bands:
        low = "" if first == 1 else f"{borders[first - 2]:g} < "
        high = "" if last == len(borders) + 1 else f"<= {borders[last - 1]:g}"
        label = f"{low}{axis['name']} {high}" if low or high else "all values"
        print(f"    {label:<36} {relativity:7.3f}   ({support:.0f} policies)")
    if table["support"][0] > 0:
        print(f"    {'missing':<36} {table['relativities'][0]:7.3f}   ({table['support'][0]:.0f} policies)")


def tables_raw(export: dict, x: np.ndarray) -> np.ndarray:
    """f0 + the value of every table at each row's cells, from the JSON alone."""
    total = np.full(x.shape[0], export["f0"])
    for table in export["tables"]:
        flat = np.zeros(x.shape[0], dtype=np.int64)
        for axis, extent in zip(table["axes"], table["shape"]):
            values = x[:, axis["raw"]]
            cells = np.searchsorted(np.asarray(axis["borders"], dtype=np.float32), values, side="left") + 1
            flat = flat * extent + np.where(np.isnan(values), 0, cells)
        total += np.asarray(table["values"])[flat]
    for triple in export["factored"]:
        for box in triple["boxes"]:
            octant = np.zeros(x.shape[0], dtype=np.int64)
            for k, raw in enumerate(triple["feature_set"]):
                values = x[:, raw]
                low = np.where(np.isnan(values), box["missing_left"][k], values <= np.float32(box["thresholds"][k]))
                octant |= low.astype(np.int64) << k
            total += np.asarray(box["octants"])[octant]
    return total


if __name__ == "__main__":
    main()
