"""Writes the fuzzers' seed corpus: a few small valid inputs of each reader,
made by the extension itself, and the categorical model that the rating-basis
and label fuzzers serve. Run it again after a document format change:

    .venv/bin/python fuzz/make_seeds.py
"""

import json
import pathlib
import shutil

import numpy as np

from fen_quill._fen_quill import _Booster

HERE = pathlib.Path(__file__).resolve().parent
LEVELS = ["north", "south", "east", "west", "Zürich", ""]
SMALL = dict(n_trees=4, learning_rate=0.5, max_bin=8, max_interaction_order=2)


def data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    x[::9, 1] = np.nan
    labels = rng.choice(LEVELS, size=n)
    effect = np.array([LEVELS.index(v) for v in labels]) * 0.4
    f = x[:, 0] + 0.5 * (x[:, 1] > 0) + effect
    return x, [labels.tolist()], f


def write(reader, name, content):
    folder = HERE / "corpus" / reader
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(content if isinstance(content, bytes) else content.encode())


def main():
    shutil.rmtree(HERE / "corpus", ignore_errors=True)
    x, cat_x, f = data()
    y = f.astype(np.float32)
    counts = np.random.default_rng(1).poisson(np.exp(0.3 * f - 0.5)).astype(np.float32)
    classes = np.digitize(f, np.quantile(f, [1 / 3, 2 / 3])).astype(np.float32)

    categorical = _Booster(**SMALL).fit(x, y, cat_x=cat_x)
    (HERE / "models").mkdir(exist_ok=True)
    (HERE / "models" / "categorical.fqm").write_bytes(categorical.to_bytes())
    models = {
        "categorical": categorical,
        "poisson": _Booster(**SMALL, objective="poisson").fit(x, counts, feature_names=["age", "power"]),
        "refined": _Booster(**SMALL, ridge_refit_l2=1.0, leaf_refine_steps=1).fit(x, y),
    }
    for name, model in models.items():
        write("model_binary", f"{name}.fqm", model.to_bytes())
        write("model_json", f"{name}.json", model.to_json())
    for name, extra in {"numeric": {}, "categorical": dict(cat_x=cat_x)}.items():
        multi = _Booster(**SMALL).fit_multiclass(x, classes, 3, ["low", "mid", "high"], **extra)
        write("multiclass_binary", f"{name}.fqmc", multi.to_bytes())
        write("multiclass_json", f"{name}.json", multi.to_json())

    # Bases that the served model takes: each table's reference cell at its
    # first non-missing coordinate, in both forms.
    export = json.loads(categorical.tables(x, cat_x=cat_x))
    sets = [t["feature_set"] for t in export["tables"]]
    named = {"reference": [{"feature_set": s, "coord": [1] * len(s)} for s in sets]}
    positional = [[[s, [1] * len(s)] for s in sets]]
    for name, basis in {"named.json": named, "positional.json": positional, "first.json": {"reference": named["reference"][:1]}}.items():
        text = json.dumps(basis)
        categorical.tables(x, basis_json=text, cat_x=cat_x)  # refuses an invalid basis
        write("rating_basis", name, text)

    write("cat_labels", "levels.txt", "\n".join(LEVELS))
    write("cat_labels", "unseen.txt", "north\nnowhere\n\nZürich\nsouth")


if __name__ == "__main__":
    main()
