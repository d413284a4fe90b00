"""Hand-built model documents and an independent NumPy scorer for them.

The documents follow the JSON model layout field by field, so a test can
state a model exactly (borders, splits, leaves) and check the extension's
predictions against a few lines of NumPy that know nothing of its code.
"""

import json

import numpy as np

LINKS = {"Identity": "SquaredError", "Log": "Poisson", "Logit": "Logistic"}


def grid(borders):
    return {"borders": [float(b) for b in borders], "n_bins": len(borders) + 2, "missing_bin": 0}


def tree(splits, leaves):
    """splits: [(axis, bin_le, missing_left)], leaves: up to 8 values."""
    leaves = list(leaves) + [0.0] * (8 - len(leaves))
    return {
        "splits": [{"axis": a, "bin_le": b, "missing_left": m} for a, b, m in splits],
        "leaves": leaves,
        "depth": len(splits),
    }


def model_doc(f0, trees, grids, link="Identity", names=None, class_labels=None):
    n = len(grids)
    return {
        "format_version": 1,
        "schema_version": 2,
        "model": {
            "f0": f0,
            "trees": [[alpha, t] for alpha, t in trees],
            "grids": grids,
            "provenance": [{"raw": j, "kind": "Numeric"} for j in range(n)],
            "link": link,
            "mode": "Exact",
            "schema": {
                "feature_names": names or [f"f{j}" for j in range(n)],
                "feature_kinds": ["Numeric"] * n,
                "cat_encoders": {"encoders": []},
                "class_labels": class_labels,
                "objective": {"link": link, "loss": LINKS[link], "tweedie_rho": None},
            },
            "schema_version": 2,
            "correction": None,
        },
    }


def to_text(doc):
    return json.dumps(doc, indent=2)


def reference_raw(doc, x):
    """Row by row in float32: f0, then alpha x leaf per tree, in order."""
    m = doc["model"]
    x = np.asarray(x, dtype=np.float32)
    bins = np.zeros(x.shape, dtype=np.int64)
    for j, g in enumerate(m["grids"]):
        col = x[:, j]
        b = np.searchsorted(np.asarray(g["borders"], dtype=np.float32), col, side="left") + 1
        bins[:, j] = np.where(np.isnan(col), 0, b)
    out = np.empty(x.shape[0], dtype=np.float32)
    for i in range(x.shape[0]):
        s = np.float32(m["f0"])
        for alpha, t in m["trees"]:
            leaf = 0
            for d, sp in enumerate(t["splits"]):
                b = bins[i, sp["axis"]]
                low = sp["missing_left"] if b == 0 else b <= sp["bin_le"]
                leaf |= int(low) << d
            s = np.float32(s + np.float32(np.float32(alpha) * np.float32(t["leaves"][leaf])))
        out[i] = s
    return out
