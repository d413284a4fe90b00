"""Every option that changes how a model is fitted, each on data it acts on;
run as a script it prints the digest of each case's model bytes (n_jobs 2),
so that a second process can be compared with this one."""

import hashlib
import json
import sys

import numpy as np

from fen_quill._fen_quill import FenQuillError, _Booster

BASE = dict(n_trees=15, learning_rate=0.3, max_bin=32, seed=11)
LABELS = ["low", "mid", "high"]

# (id, booster options, what is fitted)
CASES = [
    ("plain", {}, "regression"),
    ("poisson", dict(objective="poisson"), "counts"),
    ("subsample", dict(subsample=0.7), "regression"),
    ("colsample_bytree", dict(colsample_bytree=0.6), "regression"),
    ("early_stopping", dict(validation_fraction=0.25, early_stopping_rounds=2, n_trees=200), "regression"),
    ("dart", dict(dart_drop_rate=0.2), "regression"),
    ("leaf_refine", dict(leaf_refine_steps=2, objective="poisson"), "counts"),
    ("ridge_refit", dict(ridge_refit_l2=1.0), "regression"),
    ("quantized", dict(hist_precision="quantized", subsample=0.8), "regression"),
    ("cat_kfold", dict(cat_leakage="kfold"), "categorical"),
    ("cat_ordered", dict(cat_leakage="ordered"), "categorical"),
    ("cat_loo", dict(cat_leakage="loo"), "categorical"),
    ("multiclass", dict(colsample_bytree=0.8, validation_fraction=0.2), "multiclass"),
    ("bagging", dict(n_bags=3, bag_subsample=0.7), "regression"),
    ("cell_refit", dict(n_bags=3, bag_subsample=0.7, cell_refit_base=10.0), "regression"),
]

NOT_YET = "is not yet supported"


def data(n=20000, seed=0):
    """Enough rows for several row chunks, so that seven threads share them."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5)).astype(np.float32)
    x[::17, 3] = np.nan
    levels = np.array(["a", "b", "c", "d", "e", "f", "g"])
    cat = rng.choice(levels, size=n, p=[0.3, 0.25, 0.2, 0.15, 0.07, 0.02, 0.01])
    f = (0.6 * x[:, 0] + 0.4 * (x[:, 1] > 0) * (x[:, 2] > 0.2) + 0.3 * np.sin(x[:, 4])
         + 0.25 * np.searchsorted(levels, cat))
    return dict(
        x=x, cat_x=[cat.tolist()],
        y=(f + rng.normal(0, 0.4, n)).astype(np.float32),
        counts=rng.poisson(np.exp(0.5 * f - 0.5)).astype(np.float32),
        classes=np.digitize(f, np.quantile(f, [0.4, 0.7])).astype(np.float32),
    )


DATA = data()


def fit_bytes(options, kind, n_jobs):
    booster = _Booster(**(BASE | options), n_jobs=n_jobs)
    d = DATA
    if kind == "multiclass":
        return booster.fit_multiclass(d["x"], d["classes"], 3, LABELS).to_bytes()
    if kind == "categorical":
        return booster.fit(d["x"], d["y"], cat_x=d["cat_x"]).to_bytes()
    return booster.fit(d["x"], d["counts"] if kind == "counts" else d["y"]).to_bytes()


def digest(options, kind, n_jobs):
    """The model's digest, or the refusal of an option this build does not fit yet."""
    try:
        return hashlib.sha256(fit_bytes(options, kind, n_jobs)).hexdigest()
    except FenQuillError as e:
        if NOT_YET in str(e):
            return f"refused: {e}"
        raise


if __name__ == "__main__":
    json.dump({name: digest(options, kind, 2) for name, options, kind in CASES}, sys.stdout)
