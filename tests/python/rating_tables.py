"""Rating exports read as a user reads them, with NumPy alone: each row's raw
values binned by the exported borders, the cells looked up in the exported
tables and boxes, f0 plus the sum giving the raw score."""

import numpy as np


def tolerance(n_trees, raw):
    """The exactness checks' tau, plus the float32 rounding of scoring: half
    an ulp at the size of the score for each of the n_trees + 1 additions."""
    tau = max(n_trees, 1) * 4 * 2.0**-23
    return tau + (n_trees + 1) * 2.0**-24 * (1.0 + np.abs(raw).max())


def cell_of(values, borders):
    """Merged cell of raw values: 0 for missing, else 1 + borders strictly below."""
    cells = np.searchsorted(np.asarray(borders, dtype=np.float32), values, side="left") + 1
    return np.where(np.isnan(values), 0, cells)


def export_raw(export, x):
    """f0 + every table + every factored box, evaluated from the JSON alone."""
    total = np.full(x.shape[0], export["f0"], dtype=np.float64)
    for table in export["tables"]:
        flat = np.zeros(x.shape[0], dtype=np.int64)
        for axis, extent in zip(table["axes"], table["shape"]):
            flat = flat * extent + cell_of(x[:, axis["raw"]], axis["borders"])
        total += np.asarray(table["values"], dtype=np.float64)[flat]
    for triple in export["factored"]:
        ids = triple["feature_set"]
        for box in triple["boxes"]:
            octant = np.zeros(x.shape[0], dtype=np.int64)
            for k, raw in enumerate(ids):
                v = x[:, raw]
                low = np.where(np.isnan(v), box["missing_left"][k], v <= np.float32(box["thresholds"][k]))
                octant |= low.astype(np.int64) << k
            total += np.asarray(box["octants"], dtype=np.float64)[octant]
    return total
