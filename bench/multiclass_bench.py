"""Multiclass comparison: native softmax boosting against the peers.

A synthetic task of K = 7 classes over 500,000 training rows x 20 features
(class scores from smooth main effects and two pairwise interactions, the
label drawn from their softmax), 300 rounds of depth-3 trees at learning rate
0.1 for every library with the settings of bench/libraries.py (fen-quill and
CatBoost oblivious trees of depth 3, LightGBM 8 leaves at depth 3, XGBoost
depth 3, scikit-learn depth 3). Per library: fit seconds, prediction seconds
on the holdout (the class probabilities; best of three), holdout
multi-class log loss and accuracy; for fen-quill also the seconds to its
per-class rating tables on 20,000 reference rows.

    .venv/bin/python bench/multiclass_bench.py [--rows N] [--rounds R] [--libs a,b]
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import libraries  # noqa: E402  (pins the thread count before NumPy loads)
import numpy as np  # noqa: E402

K = 7
THREADS = libraries.THREADS
DEPTH = libraries.DEPTH


def make_task(n_rows: int, n_features: int = 20, seed: int = 7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features)).astype(np.float32)
    w = rng.normal(scale=0.6, size=(K, 6))
    scores = np.empty((n_rows, K))
    for k in range(K):
        scores[:, k] = (
            w[k, 0] * x[:, 0]
            + w[k, 1] * np.sin(2 * x[:, 1])
            + w[k, 2] * (x[:, 2] > 0.3)
            + w[k, 3] * x[:, 3] * x[:, 4]
            + w[k, 4] * np.abs(x[:, 5])
            + w[k, 5] * (x[:, 6] > 0) * (x[:, 7] > 0)
        )
    p = np.exp(scores - scores.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    u = rng.random(n_rows)[:, None]
    y = (p.cumsum(axis=1) < u).sum(axis=1).clip(0, K - 1).astype(np.int64)
    return x, y


def log_loss(y: np.ndarray, proba: np.ndarray) -> float:
    p = np.clip(proba[np.arange(len(y)), y], 1e-15, 1.0)
    return float(-np.mean(np.log(p)))


def fen_quill(n_rounds, lr):
    from fen_quill._fen_quill import _Booster

    def fit(x, y):
        booster = _Booster(
            n_trees=n_rounds, learning_rate=lr, max_bin=libraries.MAX_BIN, max_interaction_order=DEPTH,
            n_jobs=THREADS, seed=libraries.SEED,
        )
        return booster.fit_multiclass(x, y.astype(np.float32), K, [str(k) for k in range(K)])

    return fit, lambda m, x: m.predict_proba(x)


def lightgbm(n_rounds, lr):
    import lightgbm as lgb

    def fit(x, y):
        m = lgb.LGBMClassifier(
            objective="multiclass", n_estimators=n_rounds, learning_rate=lr, max_depth=DEPTH, num_leaves=2**DEPTH,
            max_bin=libraries.MAX_BIN + 1, n_jobs=THREADS, random_state=libraries.SEED, verbose=-1,
        )
        return m.fit(x, y)

    return fit, lambda m, x: m.predict_proba(x)


def xgboost(n_rounds, lr):
    import xgboost as xgb

    def fit(x, y):
        m = xgb.XGBClassifier(
            objective="multi:softprob", n_estimators=n_rounds, learning_rate=lr, tree_method="hist", max_depth=DEPTH,
            max_bin=libraries.MAX_BIN + 1, n_jobs=THREADS, random_state=libraries.SEED,
        )
        return m.fit(x, y)

    return fit, lambda m, x: m.predict_proba(x)


def catboost(n_rounds, lr):
    import catboost as cb

    def fit(x, y):
        m = cb.CatBoostClassifier(
            loss_function="MultiClass", iterations=n_rounds, learning_rate=lr, depth=DEPTH,
            grow_policy="SymmetricTree", border_count=libraries.MAX_BIN, bootstrap_type="No", thread_count=THREADS,
            random_seed=libraries.SEED, verbose=False, allow_writing_files=False,
        )
        return m.fit(x, y)

    return fit, lambda m, x: m.predict_proba(x)


def sklearn(n_rounds, lr):
    from sklearn.ensemble import HistGradientBoostingClassifier

    def fit(x, y):
        m = HistGradientBoostingClassifier(
            max_iter=n_rounds, learning_rate=lr, max_depth=DEPTH, max_leaf_nodes=2**DEPTH, early_stopping=False,
            random_state=libraries.SEED,
        )
        return m.fit(x, y)

    return fit, lambda m, x: m.predict_proba(x)


LIBS = {"fen-quill": fen_quill, "lightgbm": lightgbm, "xgboost": xgboost, "catboost": catboost, "sklearn": sklearn}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=500_000, help="training rows (the holdout adds a quarter)")
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--learning-rate", type=float, default=0.1)
    ap.add_argument("--libs", default=",".join(LIBS))
    ap.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "out" / "multiclass.json")
    args = ap.parse_args(argv)
    x, y = make_task(args.rows + args.rows // 4)
    xt, yt, xh, yh = x[: args.rows], y[: args.rows], x[args.rows :], y[args.rows :]
    rows = []
    print(f"multiclass: K={K}, {args.rows} training rows x {x.shape[1]} features, {args.rounds} rounds, "
          f"depth {DEPTH}, learning rate {args.learning_rate}, {THREADS} threads")
    print(f"{'library':10} {'fit s':>8} {'predict s':>10} {'log loss':>9} {'accuracy':>9} {'tables s':>9}")
    for name in args.libs.split(","):
        try:
            fit, predict = LIBS[name](args.rounds, args.learning_rate)
            t0 = time.perf_counter()
            model = fit(xt, yt)
            fit_s = time.perf_counter() - t0
        except ImportError as e:
            print(f"{name:10} skipped: {e}")
            continue
        predict_s = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            proba = np.asarray(predict(model, xh))
            predict_s = min(predict_s, time.perf_counter() - t0)
        tables_s = None
        if name == "fen-quill":
            t0 = time.perf_counter()
            model.tables(xt[:20_000])
            tables_s = time.perf_counter() - t0
        row = dict(library=name, fit=fit_s, predict=predict_s, log_loss=log_loss(yh, proba),
                   accuracy=float(np.mean(proba.argmax(axis=1) == yh)), tables=tables_s)
        rows.append(row)
        tables_text = f"{tables_s:9.2f}" if tables_s is not None else f"{'':>9}"
        print(f"{name:10} {fit_s:8.2f} {predict_s:10.3f} {row['log_loss']:9.4f} {row['accuracy']:9.4f} {tables_text}",
              flush=True)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(dict(rows=args.rows, rounds=args.rounds, k=K, results=rows), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
