"""`_Booster.fit`: argument forms, core checks, and fitted models of every loss."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from fen_quill._fen_quill import FenQuillError, _Booster, _Model

from interrupts import assert_ctrl_c_stops
from lock_release import assert_runs_beside_python
from odd_arrays import misaligned


def regression_data(n=400, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)).astype(np.float32)
    y = 2 * (x[:, 0] > 0) + x[:, 1] - 0.5 * (x[:, 0] > 0.5) * (x[:, -1] > 0) + rng.normal(0, 0.3, n)
    return x, y.astype(np.float32)


SMALL = dict(n_trees=20, learning_rate=0.3)


class TestArgumentForms:
    x, y = regression_data(10, 2)

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            (dict(x=np.asfortranarray(x)), TypeError, "^x must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(x=x.astype(np.float64)), TypeError, "argument 'x'"),
            (dict(x=x[:, 0].copy()), TypeError, "^x must be a two-dimensional C-contiguous float32 array$"),
            (dict(x=np.zeros((10, 0), np.float32)), FenQuillError,
             r"^invalid input: x must contain at least one feature \(numeric or categorical\)$"),
            (dict(y=y.astype(np.float64)), TypeError, "argument 'y'"),
            (dict(y=np.repeat(y, 2)[::2]), TypeError, "^y must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(weight=np.ones(20, np.float32)[::2]), TypeError,
             "^weight must be a C-contiguous numpy.ndarray with dtype float32$"),
            (dict(exposure=np.ones((10, 1), np.float32)), TypeError, "argument 'exposure'"),
            (dict(feature_names="ab"), TypeError, "argument 'feature_names'"),
            (dict(class_labels=[1, 2]), TypeError, "argument 'class_labels'"),
            (dict(monotone=["up", "down"]), TypeError, "argument 'monotone'"),
            (dict(cat_x=[1, 2]), TypeError, "argument 'cat_x'"),
            (dict(x=np.zeros((10, 0), np.float32), cat_x=5), TypeError, "argument 'cat_x'"),
            (dict(x=np.zeros((10, 0), np.float32), cat_x="ab"), TypeError, "argument 'cat_x'"),
            (dict(x=np.zeros((10, 0), np.float32), cat_x=[]), FenQuillError,
             r"^invalid input: x must contain at least one feature \(numeric or categorical\)$"),
        ],
    )
    def test_refused_with_the_lock_held(self, kwargs, exc, message):
        args = dict(x=self.x, y=self.y) | kwargs
        with pytest.raises(exc, match=message):
            _Booster(**SMALL).fit(**args)

    @pytest.mark.parametrize("weight", [None, np.zeros(0, np.float32)])
    def test_no_rows_is_refused_as_such(self, weight):
        # Not blamed on the weights, which are fine: there are no rows.
        with pytest.raises(FenQuillError, match="^invalid input: the training data has no rows: a fit needs at least one$"):
            _Booster(**SMALL).fit(np.zeros((0, 2), np.float32), np.zeros(0, np.float32), weight=weight)

    def test_missing_arguments(self):
        with pytest.raises(TypeError, match="missing required argument 'y'"):
            _Booster().fit(self.x)

    def test_misaligned_arrays_are_read_like_aligned_ones(self):
        x, y = regression_data(300, 3)
        weight = np.linspace(0.5, 2.0, 300, dtype=np.float32)
        exposure = np.linspace(0.2, 1.0, 300, dtype=np.float32)
        booster = _Booster(n_trees=5, learning_rate=0.3, objective="poisson")
        counts = np.abs(np.round(y)).astype(np.float32)
        args = dict(x=x, y=counts, weight=weight, exposure=exposure)
        shifted = {k: misaligned(v) for k, v in args.items()}
        assert booster.fit(**shifted).to_bytes() == booster.fit(**args).to_bytes()


class TestCoreChecks:
    x, y = regression_data(10, 2)

    @pytest.mark.parametrize(
        "booster, kwargs, message",
        [
            ({}, dict(monotone=[1]), "shape mismatch: monotone len 1 != n_features 2"),
            ({}, dict(monotone=[0, 2]), "invalid config: monotone[1] must be -1, 0, or 1, got 2"),
            ({}, dict(feature_names=["a"]), "shape mismatch: feature_names len 1 != n_features 2"),
            ({}, dict(y=np.ones(9, np.float32)), "shape mismatch: y len 9 != n_rows 10"),
            ({}, dict(weight=np.ones(9, np.float32)), "shape mismatch: weight len 9 != n_rows 10"),
            ({}, dict(weight=np.full(10, -1, np.float32)), "invalid input: sample weights must be finite and >= 0"),
            ({"objective": "poisson"}, dict(exposure=np.zeros(10, np.float32)),
             "invalid input: exposure entries must be finite and > 0"),
            ({}, dict(y=np.array([0, 1, 2, np.nan, 0, 0, 0, 0, 0, 0], np.float32)),
             "invalid input: squared-error y[3] must be finite, got NaN"),
            ({"objective": "gamma"}, {}, "invalid input: gamma: y["),
            ({"max_interaction_order": 0}, {}, "invalid config: interaction.max_order must be in 1..=3, got 0"),
        ],
    )
    def test_messages(self, booster, kwargs, message):
        args = dict(x=self.x, y=self.y) | kwargs
        with pytest.raises(FenQuillError) as info:
            _Booster(**(SMALL | booster)).fit(**args)
        assert str(info.value).startswith(message)


class TestSpellings:
    """Options spelled differently fit exactly the model of their plain form."""

    x, y = regression_data(300, 3)

    def fit(self, **options):
        return _Booster(**(SMALL | options)).fit(self.x, self.y)

    @pytest.mark.parametrize(
        "options",
        [dict(subsample=1.0), dict(subsample=2.0), dict(hist_precision="FULL\u00a0"),
         dict(hist_precision="\u2003f64\n"), dict(objective="Squared-Error")],
    )
    def test_same_model_as_the_defaults(self, options):
        assert self.fit(**options).to_bytes() == self.fit().to_bytes()

    def test_binary_logloss_is_the_logistic_loss(self):
        labels = (self.y > np.median(self.y)).astype(np.float32)
        model = _Booster(**SMALL, objective="Binary-LogLoss").fit(self.x, labels)
        objective = json.loads(model.to_json())["model"]["schema"]["objective"]
        assert objective == {"link": "Logit", "loss": "Logistic", "tweedie_rho": None}
        proba = model.predict_proba(self.x)
        np.testing.assert_array_equal(proba[:, 1], model.predict(self.x))
        assert ((proba > 0) & (proba < 1)).all()
        assert model.to_bytes() == _Booster(**SMALL, objective="logistic").fit(self.x, labels).to_bytes()


def poisson_data(n=2000, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    mu = exposure * np.exp(-1 + 0.8 * (x[:, 0] > 0) + 0.4 * x[:, 1])
    return x, rng.poisson(mu).astype(np.float32), exposure


def deviance(objective, y, mu):
    y, mu = y.astype(np.float64), mu.astype(np.float64)
    if objective == "squared_error":
        return np.sum((y - mu) ** 2)
    if objective == "logistic":
        mu = np.clip(mu, 1e-12, 1 - 1e-12)
        return -2 * np.sum(y * np.log(mu) + (1 - y) * np.log(1 - mu))
    if objective == "poisson":
        return 2 * np.sum(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu))
    if objective == "gamma":
        return 2 * np.sum(y / mu - 1 - np.log(y / mu))
    rho = 1.5
    return 2 * np.sum(
        np.where(y > 0, y ** (2 - rho), 0) / ((1 - rho) * (2 - rho)) - y * mu ** (1 - rho) / (1 - rho)
        + mu ** (2 - rho) / (2 - rho)
    )


def objective_data(objective):
    x, y = regression_data(1500, 3, seed=2)
    if objective == "logistic":
        y = (y > np.median(y)).astype(np.float32)
    elif objective in ("poisson", "tweedie"):
        y = np.random.default_rng(3).poisson(np.exp(0.5 * y / 2)).astype(np.float32)
    elif objective == "gamma":
        y = np.random.default_rng(3).gamma(2.0, np.exp(0.3 * y) / 2).astype(np.float32) + np.float32(0.01)
    return x, y


@pytest.mark.parametrize("objective", ["squared_error", "logistic", "poisson", "gamma", "tweedie"])
def test_every_loss_fits_beats_the_intercept_and_round_trips(objective):
    x, y = objective_data(objective)
    model = _Booster(n_trees=40, learning_rate=0.2, objective=objective).fit(x, y)
    mean = np.full_like(y, y.mean())
    assert deviance(objective, y, model.predict(x)) < 0.9 * deviance(objective, y, mean)
    for copy in (_Model.from_bytes(model.to_bytes()), _Model.from_json(model.to_json())):
        np.testing.assert_array_equal(copy.predict_raw(x), model.predict_raw(x))
        np.testing.assert_array_equal(copy.predict(x), model.predict(x))


def test_poisson_exposure_enters_the_fit_not_the_base_score():
    x, y, exposure = poisson_data()
    model = _Booster(n_trees=1, learning_rate=0.1, objective="poisson").fit(x, y, exposure=exposure)
    f0 = json.loads(model.to_json())["model"]["f0"]
    assert f0 == pytest.approx(np.log(y.sum() / exposure.sum()), rel=1e-6)
    with_exposure = _Booster(n_trees=60, learning_rate=0.2, objective="poisson").fit(x, y, exposure=exposure)
    without = _Booster(n_trees=60, learning_rate=0.2, objective="poisson").fit(x, y)
    assert deviance("poisson", y, exposure * with_exposure.predict(x)) < deviance("poisson", y, without.predict(x))


def test_identical_models_for_one_and_two_threads_and_repeated_fits():
    x, y, exposure = poisson_data(30_000)
    fits = [
        _Booster(n_trees=15, learning_rate=0.2, objective="poisson", n_jobs=n, random_strength=rs).fit(
            x, y, exposure=exposure
        ).to_bytes()
        for n, rs in ((1, 0.0), (2, 0.0), (None, 0.0), (1, 0.5), (2, 0.5))
    ]
    assert fits[0] == fits[1] == fits[2]
    assert fits[3] == fits[4]


def test_sampling_and_early_stopping_give_the_same_bytes_for_any_thread_count():
    x, y, exposure = poisson_data(30_000)
    options = dict(n_trees=200, learning_rate=0.3, objective="poisson", subsample=0.5, colsample_bytree=0.5,
                   validation_fraction=0.2, early_stopping_rounds=5, seed=9)
    fits = [_Booster(**options, n_jobs=n).fit(x, y, exposure=exposure) for n in (1, 2, 7)]
    assert fits[0].to_bytes() == fits[1].to_bytes() == fits[2].to_bytes()
    # Early stopping cut the run short of its 200 trees.
    assert 0 < len(json.loads(fits[0].to_json())["model"]["trees"]) < 200


@pytest.mark.parametrize(
    "options",
    [dict(subsample=0.5), dict(colsample_bytree=0.5), dict(validation_fraction=0.25), dict(subsample=0.7, mvs_min_rows=300)],
)
def test_sampling_and_early_stopping_change_the_fit(options):
    x, y = regression_data(1000)
    plain = _Booster(**SMALL).fit(x, y).to_bytes()
    assert _Booster(**SMALL, **options).fit(x, y).to_bytes() != plain
    # A subsample of 1 or more is no sampling at all.
    assert _Booster(**SMALL, subsample=1.0).fit(x, y).to_bytes() == plain


def carve_reference(n_rows, fraction, seed):
    """The validation rows of a fit, hashed and ordered here in NumPy, apart
    from the extension: keys mix(seed ^ salt ^ j * stride) by the SplitMix64
    output function, the ceil(fraction * n) smallest (ties by row) held back."""
    mask = np.uint64(2**64 - 1)
    with np.errstate(over="ignore"):
        z = np.uint64(seed) ^ np.uint64(0xBA1A82D6040C1381) ^ (np.arange(n_rows, dtype=np.uint64) * np.uint64(0x94D049BB133111EB))
        z = z ^ (z >> np.uint64(30))
        z = (z * np.uint64(0xBF58476D1CE4E5B9)) & mask
        z = z ^ (z >> np.uint64(27))
        z = (z * np.uint64(0x94D049BB133111EB)) & mask
        z = z ^ (z >> np.uint64(31))
    n_val = min(max(int(np.ceil(float(np.float32(fraction)) * n_rows)), 1), n_rows - 1)
    return sorted(np.argsort(z, kind="stable")[:n_val].tolist())


class TestValidationRows:
    @pytest.mark.parametrize("n_rows, fraction, seed", [(2, 0.5, 0), (10, 0.999, 3), (1000, 0.2, 0), (5000, 0.1, 2**64 - 1)])
    def test_the_rows_of_the_carve_out(self, n_rows, fraction, seed):
        rows = _Booster(validation_fraction=fraction, seed=seed).validation_rows(n_rows)
        assert rows == carve_reference(n_rows, fraction, seed)

    def test_counts_and_refusals(self):
        assert len(_Booster(validation_fraction=0.999).validation_rows(10)) == 9
        assert len(_Booster(validation_fraction=0.01).validation_rows(10)) == 1
        assert _Booster().validation_rows(10) is None
        with pytest.raises(FenQuillError, match="^invalid config: validation_fraction requires at least two rows$"):
            _Booster(validation_fraction=0.5).validation_rows(1)
        with pytest.raises(OverflowError, match="n_rows"):
            _Booster(validation_fraction=0.5).validation_rows(2**32)

    def test_a_fit_grows_its_tree_on_the_other_rows(self):
        # One split on a 0/1 column at learning rate 1 without a leaf penalty:
        # each leaf predicts the mean target of its training rows.
        rng = np.random.default_rng(5)
        x = (np.arange(60) % 2).astype(np.float32).reshape(-1, 1)
        y = (3 * x[:, 0] + rng.normal(0, 0.2, 60)).astype(np.float32)
        booster = _Booster(n_trees=1, learning_rate=1.0, lambda_=0.0, validation_fraction=0.3, seed=11)
        train = np.setdiff1d(np.arange(60), booster.validation_rows(60))
        expected = [np.mean(y[train][x[train, 0] == side], dtype=np.float64) for side in (0, 1)]
        pred = booster.fit(x, y).predict(np.array([[0.0], [1.0]], dtype=np.float32))
        # float32 sums; one row more or less would move a mean by about 0.01.
        np.testing.assert_allclose(pred, expected, rtol=1e-6, atol=1e-6)


def test_names_labels_and_interaction_order():
    x, y = regression_data()
    model = _Booster(n_trees=10, max_interaction_order=1).fit(
        x, (y > 0).astype(np.float32), feature_names=["a", "b", "c"], class_labels=["no", "yes"]
    )
    assert model.feature_names == ["a", "b", "c"]
    assert model.class_labels == ["no", "yes"]
    assert model.n_features == 3
    trees = json.loads(model.to_json())["model"]["trees"]
    assert trees and all(t["depth"] == 1 for _, t in trees)
    plain = _Booster(n_trees=10).fit(x, y)
    assert plain.feature_names == ["f0", "f1", "f2"] and plain.class_labels is None


def test_monotone_increasing_feature_gives_non_decreasing_predictions():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 2)).astype(np.float32)
    y = (np.sin(3 * x[:, 0]) + x[:, 1] + rng.normal(0, 0.2, 3000)).astype(np.float32)
    model = _Booster(n_trees=50, learning_rate=0.2).fit(x, y, monotone=[1, 0])
    sweep = np.linspace(-3, 3, 200, dtype=np.float32)
    for other in (-1.0, 0.0, 1.5):
        grid = np.column_stack([sweep, np.full_like(sweep, other)])
        assert np.all(np.diff(model.predict(grid)) >= 0)


def test_non_finite_features_fit_and_predict():
    x, y = regression_data(500)
    x[::5, 0] = np.nan
    x[1, 1] = np.inf
    x[2, 1] = -np.inf
    model = _Booster(**SMALL).fit(x, y)
    assert np.isfinite(model.predict(x)).all()


def test_interpreter_lock_is_released_during_the_fit():
    x, y, exposure = poisson_data(200_000)
    booster = _Booster(n_trees=30, objective="poisson", n_jobs=1)
    assert_runs_beside_python(lambda: booster.fit(x, y, exposure=exposure))


def _live_threads():
    return len(os.listdir("/proc/self/task"))


def test_a_fit_with_n_jobs_runs_on_its_own_threads_and_joins_them():
    x, y = regression_data(20_000, 4)
    before = _live_threads()
    seen = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            seen.append(_live_threads())

    watcher = threading.Thread(target=watch)
    watcher.start()
    _Booster(n_trees=40, n_jobs=6).fit(x, y)
    stop.set()
    watcher.join()
    # The watcher itself is one thread; the fit adds exactly its six.
    assert max(seen) == before + 1 + 6
    # A joined Python thread may take a moment to leave the task list.
    deadline = time.monotonic() + 5
    while _live_threads() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _live_threads() == before


def test_a_pool_that_cannot_be_built_is_an_error():
    # Thread stacks cannot be mapped once the address space is nearly full;
    # the limit is set in a child interpreter.
    code = textwrap.dedent(
        """
        import resource
        import numpy as np
        from fen_quill._fen_quill import FenQuillError, _Booster
        x = np.random.default_rng(0).normal(size=(50, 2)).astype(np.float32)
        y = x[:, 0].copy()
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        limit = size + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            _Booster(n_trees=2, n_jobs=100_000).fit(x, y)
        except FenQuillError as e:
            print(e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("invalid config: building the thread pool of 100000 threads failed: ")


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_ctrl_c_stops_a_long_fit_and_leaves_the_interpreter_usable(n_jobs):
    # A valid request that would run for hours; the same booster then fits
    # normally.
    x, y = regression_data(200, 3)
    booster = _Booster(n_trees=4294967295, learning_rate=0.001, n_jobs=n_jobs)
    assert_ctrl_c_stops(lambda: booster.fit(x, y))
    assert len(_Booster(**SMALL, n_jobs=n_jobs).fit(x, y).predict(x)) == len(y)


class TestIterationCallback:
    """`on_iteration` of the observed fits: called once per iteration with
    what the fit reports, the model unchanged by it, and an exception in it
    ending the fit. The public fits keep their signatures without it."""

    @pytest.mark.parametrize("n_jobs", [None, 2])
    def test_reports_every_iteration_and_changes_nothing(self, n_jobs):
        x, y = regression_data()
        booster = _Booster(n_trees=30, learning_rate=0.3, validation_fraction=0.25, early_stopping_rounds=1000,
                           n_jobs=n_jobs)
        calls = []
        model = booster._fit_observed(x, y, on_iteration=lambda *args: calls.append(args))
        assert model.to_bytes() == booster.fit(x, y).to_bytes()
        assert [c[0] for c in calls] == list(range(30))
        assert [c[1] for c in calls] == list(range(1, 31))  # every iteration adds a tree here
        # Validation deviances fall while the fit is still far from the data.
        deviances = [c[2] for c in calls]
        assert all(isinstance(d, float) for d in deviances) and deviances[5] < deviances[0]

    def test_no_validation_reports_none(self):
        x, y = regression_data()
        calls = []
        _Booster(n_trees=3)._fit_observed(x, y, on_iteration=lambda *args: calls.append(args))
        assert [c[2] for c in calls] == [None, None, None]

    def test_an_exception_in_the_callback_stops_the_fit_and_is_raised(self):
        x, y = regression_data()
        calls = []

        def stop_at_five(iteration, n_trees, deviance):
            calls.append(iteration)
            if iteration == 4:
                raise LookupError("enough")

        with pytest.raises(LookupError, match="^enough$"):
            _Booster(n_trees=1000)._fit_observed(x, y, on_iteration=stop_at_five)
        assert calls == [0, 1, 2, 3, 4]

    def test_multiclass_fit_calls_it_too(self):
        x, _ = regression_data()
        labels = (x[:, 0] > 0).astype(np.float32) + (x[:, 1] > 0)
        calls = []
        _Booster(n_trees=4)._fit_multiclass_observed(
            x, labels, 3, ["a", "b", "c"], on_iteration=lambda *a: calls.append(a)
        )
        assert [c[0] for c in calls] == [0, 1, 2, 3]

    def test_public_fits_do_not_take_it(self):
        x, y = regression_data()
        with pytest.raises(TypeError, match="on_iteration"):
            _Booster(n_trees=3).fit(x, y, on_iteration=None)

    def test_not_callable_is_refused(self):
        x, y = regression_data()
        with pytest.raises(TypeError, match="^on_iteration must be callable or None$"):
            _Booster(n_trees=3)._fit_observed(x, y, on_iteration=5)
