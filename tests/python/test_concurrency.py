"""One model served from many Python threads at once, and one booster fitting
on several: the calls run with the interpreter lock released, side by side,
and each gives what it gives alone."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from fen_quill._fen_quill import _Booster, _Model, _MultiClassModel

from lock_release import assert_runs_beside_python

N_THREADS = 8
LEVELS = np.array(["oak", "elm", "ash", "yew", "fir"])


def portfolio(n, seed):
    """Four numeric columns (NaN in one) and a categorical one with an effect."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[::11, 2] = np.nan
    labels = rng.choice(LEVELS, size=n)
    effect = np.searchsorted(np.sort(LEVELS), labels) * 0.3
    f = 0.5 * x[:, 0] + 0.4 * (x[:, 1] > 0) * (np.nan_to_num(x[:, 2]) > 0.3) + 0.3 * np.sin(x[:, 3]) + effect
    y = (f + rng.normal(0, 0.3, n)).astype(np.float32)
    classes = np.digitize(f, np.quantile(f, [1 / 3, 2 / 3])).astype(np.float32)
    return x, [labels.tolist()], y, classes


X, CAT_X, Y, CLASSES = portfolio(4000, 0)


@pytest.fixture(scope="module")
def model():
    return _Booster(n_trees=40, learning_rate=0.2, max_bin=32, seed=1).fit(X, Y, cat_x=CAT_X)


@pytest.fixture(scope="module")
def multiclass():
    return _Booster(n_trees=15, learning_rate=0.3, max_bin=32).fit_multiclass(
        X, CLASSES, 3, ["low", "mid", "high"], cat_x=CAT_X)


def rows(i):
    """Thread i's own rows, so that a result handed to the wrong caller shows."""
    return np.ascontiguousarray(X[i::N_THREADS]), [CAT_X[0][i::N_THREADS]]


def all_at_once(call, n_threads=N_THREADS, repeats=3):
    """call(i) on n_threads threads released together, each `repeats` times."""
    start = threading.Barrier(n_threads)

    def run(i):
        start.wait()
        return [call(i) for _ in range(repeats)]

    with ThreadPoolExecutor(n_threads) as pool:
        return list(pool.map(run, range(n_threads)))


def bank_summary(bank):
    return bank.f0, bank.n_tables, bank.sobol()


SERVING = {
    "predict_raw": lambda m, x, c: m.predict_raw(x, cat_x=c).tobytes(),
    "predict": lambda m, x, c: m.predict(x, cat_x=c).tobytes(),
    "explain": lambda m, x, c: bank_summary(m.explain(x, cat_x=c)),
    "tables": lambda m, x, c: m.tables(x, cat_x=c),
    "documents": lambda m, x, c: (_Model.from_bytes(m.to_bytes()).predict_raw(x, cat_x=c).tobytes(),
                                  _Model.from_json(m.to_json()).to_bytes()),
}

MULTICLASS_SERVING = {
    "predict_proba": lambda m, x, c: m.predict_proba(x, cat_x=c).tobytes(),
    "tables": lambda m, x, c: m.tables(x, cat_x=c),
    "documents": lambda m, x, c: _MultiClassModel.from_bytes(m.to_bytes()).predict_raw(x, cat_x=c).tobytes(),
}


@pytest.mark.parametrize("name", SERVING)
def test_serving_from_eight_threads_gives_the_single_threaded_results(model, name):
    call = SERVING[name]
    alone = [call(model, *rows(i)) for i in range(N_THREADS)]
    # Distinct rows give distinct answers: the comparison below can tell threads apart.
    assert len(set(map(repr, alone))) == N_THREADS
    together = all_at_once(lambda i: call(model, *rows(i)))
    for i, results in enumerate(together):
        assert all(r == alone[i] for r in results), f"thread {i}"


@pytest.mark.parametrize("name", MULTICLASS_SERVING)
def test_multiclass_serving_from_eight_threads_gives_the_single_threaded_results(multiclass, name):
    call = MULTICLASS_SERVING[name]
    alone = [call(multiclass, *rows(i)) for i in range(N_THREADS)]
    together = all_at_once(lambda i: call(multiclass, *rows(i)))
    for i, results in enumerate(together):
        assert all(r == alone[i] for r in results), f"thread {i}"


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_fits_from_several_threads_on_one_booster_match_fits_one_at_a_time(n_jobs):
    booster = _Booster(n_trees=20, learning_rate=0.3, max_bin=32, subsample=0.8, seed=5, n_jobs=n_jobs)
    data = [portfolio(3000, seed) for seed in range(4)]

    def fit(i):
        x, cat_x, y, classes = data[i]
        if i % 2:
            return booster.fit_multiclass(x, classes, 3, ["low", "mid", "high"], cat_x=cat_x).to_bytes()
        return booster.fit(x, y, cat_x=cat_x).to_bytes()

    alone = [fit(i) for i in range(len(data))]
    assert len(set(alone)) == len(data)
    together = all_at_once(fit, n_threads=len(data), repeats=2)
    for i, results in enumerate(together):
        assert all(r == alone[i] for r in results), f"thread {i}"


@pytest.mark.parametrize("name", ["predict_raw", "explain", "tables"])
def test_serving_a_large_batch_lets_other_threads_run(model, name):
    x = np.repeat(X, 50, axis=0)
    cat_x = [CAT_X[0] * 50]
    assert_runs_beside_python(lambda: SERVING[name](model, x, cat_x), min_seconds=0.02)
