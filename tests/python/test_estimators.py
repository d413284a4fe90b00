"""`FenQuillRegressor` and `FenQuillClassifier`: scikit-learn conventions,
data frames, exposure, persistence, progress and interruption."""

import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.utils.estimator_checks import parametrize_with_checks

import fen_quill
from fen_quill import FenQuillClassifier, FenQuillError, FenQuillRegressor
from fen_quill._fen_quill import _Booster
from fen_quill._frames import MISSING_LABEL

from interrupts import assert_ctrl_c_stops
from package_fixtures import claims, classifier, poisson_model

# A row of weight 0 still offers its value to the border grid, so dropping it
# changes the bins; weighting is not the same as repeating rows there.
WEIGHTS_ARE_NOT_REPEATS = {
    "check_sample_weight_equivalence_on_dense_data":
        "rows of weight 0 still take part in the border grids, so they bin the data differently from rows left out",
}


@parametrize_with_checks([FenQuillRegressor(n_trees=30), FenQuillClassifier(n_trees=30)],
                         expected_failed_checks=lambda est: WEIGHTS_ARE_NOT_REPEATS)
def test_scikit_learn_conventions(estimator, check):
    check(estimator)


@pytest.mark.parametrize("cls", [FenQuillRegressor, FenQuillClassifier])
def test_parameters_are_the_boosters_with_the_same_defaults(cls):
    booster = inspect.signature(_Booster).parameters
    params = cls().get_params()
    fixed = {"FenQuillRegressor": {"objective"}, "FenQuillClassifier": {"objective", "tweedie_rho"}}[cls.__name__]
    assert set(params) == (set(booster) - (fixed - {"objective"} if cls is FenQuillRegressor else fixed)) | {
        "monotone", "verbose"}
    for name in set(booster) & set(params) - {"objective", "random_strength"}:
        assert params[name] == booster[name].default, name
    # The one estimator default of its own: noise scaled to each fit's data.
    assert params["random_strength"] == "auto"
    assert "Boosting iterations; each adds at most one tree." in cls.__doc__
    assert "'auto': 0.003 times the gain scale" in cls.__doc__


def poisson_pearson_half(y, exposure):
    """Half the Pearson statistic of the intercept-only Poisson model."""
    y, exposure = np.asarray(y, dtype=np.float64), np.asarray(exposure, dtype=np.float64)
    mu = exposure * y.sum() / exposure.sum()
    return 0.5 * float(((y - mu) ** 2 / mu).sum())


def raw_extension_fit(frame, y, **fit_kwargs):
    """The same fit through the compiled module, converted by hand, with the
    estimators' 'auto' noise: 0.003 of half the Pearson statistic."""
    numeric = frame.select_dtypes("number")
    cats = [c for c in frame.columns if c not in numeric.columns]
    cat_x = [[MISSING_LABEL if pd.isna(v) else str(v) for v in frame[c]] for c in cats]
    exposure = fit_kwargs.get("exposure", np.ones(len(y)))
    booster = _Booster(objective="poisson", n_trees=60, learning_rate=0.1, max_bin=32, n_jobs=1,
                       random_strength=0.003 * poisson_pearson_half(y, exposure))
    return booster.fit(np.ascontiguousarray(numeric.to_numpy(np.float32)), y, cat_x=cat_x,
                       feature_names=list(numeric.columns) + cats, **fit_kwargs)


def test_a_data_frame_fits_the_model_the_compiled_module_fits():
    d = claims()
    model = poisson_model()
    direct = raw_extension_fit(d["frame"], d["claims"], exposure=d["exposure"])
    assert model.model_.to_bytes() == direct.to_bytes()
    assert model.feature_names_in_.tolist() == list(d["frame"].columns)
    assert model.n_features_in_ == 7 and model.n_trees_ == 60


def _noise_cases():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(2000, 4)).astype(np.float32)
    # float32, as the estimators pass them on: the scale is worked out in
    # float64 from exactly these values.
    y = (x[:, 0] + np.sin(2 * x[:, 1]) + rng.normal(0, 0.5, 2000)).astype(np.float32)
    w = rng.uniform(0.5, 2.0, 2000).astype(np.float32)
    labels = np.where(y > 0.3, "high", "low")
    three = np.digitize(y, [-0.5, 0.5])
    y64, w64 = y.astype(np.float64), w.astype(np.float64)
    mean_w = np.sum(w64 * y64) / np.sum(w64)
    return [
        # (estimator, fit arguments, the booster's objective and fit call, expected random_strength)
        ("squared error, weighted", FenQuillRegressor, dict(X=x, y=y, sample_weight=w),
         dict(objective="squared_error"), dict(y=y, weight=w), 0.5 * np.sum(w64 * (y64 - mean_w) ** 2)),
        ("two classes", FenQuillClassifier, dict(X=x, y=labels), dict(objective="logistic"),
         dict(y=(labels == "low").astype(np.float32), class_labels=["high", "low"]), 0.5 * 2000),
        ("three classes, weighted", FenQuillClassifier, dict(X=x, y=three, sample_weight=w), None,
         dict(y=three.astype(np.float32), n_classes=3, class_labels=["0", "1", "2"], weight=w), 0.5 * np.sum(w64)),
    ]


@pytest.mark.parametrize("case", _noise_cases(), ids=lambda c: c[0])
def test_auto_noise_is_a_share_of_the_data_gain_scale(case):
    _, cls, fit_args, booster_args, booster_fit, half_pearson = case
    booster_fit = dict(booster_fit, feature_names=[f"x{j}" for j in range(fit_args["X"].shape[1])])
    common = dict(n_trees=25, learning_rate=0.1, max_bin=32, n_jobs=1)
    fitted = cls(**common).fit(**fit_args).model_
    if booster_args is None:
        expected = _Booster(**common, random_strength=0.003 * half_pearson).fit_multiclass(fit_args["X"], **booster_fit)
    else:
        booster = _Booster(**common, **booster_args, random_strength=0.003 * half_pearson)
        expected = booster.fit(fit_args["X"], **booster_fit)
    assert fitted.to_bytes() == expected.to_bytes()
    # The noise is on: without it the model differs.
    plain = cls(**common, random_strength=0.0).fit(**fit_args).model_
    assert plain.to_bytes() != fitted.to_bytes()


def test_random_strength_takes_numbers_or_auto():
    x = np.random.default_rng(0).normal(size=(50, 2))
    with pytest.raises(ValueError, match="random_strength must be a number >= 0 or 'auto', got 'Auto'"):
        FenQuillRegressor(n_trees=2, random_strength="Auto").fit(x, x[:, 0])


def test_prediction_with_and_without_exposure():
    d = claims()
    model = poisson_model()
    rate = model.predict(d["frame"])
    np.testing.assert_array_equal(rate, model.model_.predict(*_converted(d["frame"])))
    counts = model.predict(d["frame"], exposure=d["exposure"])
    np.testing.assert_allclose(counts, rate.astype(np.float64) * d["exposure"], rtol=1e-6)
    # Against the claims: the model's expected counts add up to the observed ones.
    assert abs(counts.sum() / d["claims"].sum() - 1) < 0.02


def _converted(frame):
    numeric = frame.select_dtypes("number")
    cats = [[MISSING_LABEL if pd.isna(v) else str(v) for v in frame[c]] for c in frame.columns
            if c not in numeric.columns]
    return np.ascontiguousarray(numeric.to_numpy(np.float32)), None, cats


def test_unseen_and_missing_levels_predict():
    d = claims()
    model = poisson_model()
    rows = d["frame"].head(4).copy()
    rows["region"] = ["atlantis", None, "north", "north"]
    assert np.isfinite(model.predict(rows)).all()


class TestBadInput:
    @pytest.mark.parametrize("kwargs, message", [
        ({"exposure": np.zeros(3000)}, "exposure must be finite and > 0: got 0 at row 0, 0 at row 1, 0 at row 2 "
                                       "and 2997 more"),
        ({"exposure": np.r_[np.ones(2999), -1]}, "exposure must be finite and > 0: got -1 at row 2999$"),
        ({"exposure": np.ones(5)}, "exposure has 5 values but X has 3000 rows"),
        ({"sample_weight": np.r_[np.nan, np.ones(2999)]}, "sample_weight must be finite and >= 0: got nan at row 0"),
        ({"y": np.r_[np.nan, np.ones(2999)]}, "y must be finite \\(no NaN or infinity\\): got nan at row 0"),
    ])
    def test_fit_arguments(self, kwargs, message):
        d = claims()
        args = {"y": d["claims"], "exposure": d["exposure"]} | kwargs
        with pytest.raises(ValueError, match=message):
            FenQuillRegressor(objective="poisson", n_trees=2).fit(d["frame"], **args)

    def test_exposure_with_an_identity_link(self):
        d = claims()
        with pytest.raises(ValueError, match="exposure applies to the log-link objectives"):
            FenQuillRegressor(n_trees=2).fit(d["frame"], d["claims"], exposure=d["exposure"])

    def test_columns_missing_at_predict_time(self):
        with pytest.raises(ValueError, match="columns missing from X: 'brand'"):
            poisson_model().predict(claims()["frame"].drop(columns="brand"))

    def test_an_option_the_core_refuses_reaches_the_caller(self):
        d = claims()
        with pytest.raises(FenQuillError, match="learning_rate"):
            FenQuillRegressor(learning_rate=-1.0).fit(d["frame"], d["claims"])


def test_exposure_travels_through_pipeline_and_grid_search():
    d = claims()
    seen = []

    class Recording(FenQuillRegressor):
        def fit(self, X, y, sample_weight=None, exposure=None):
            seen.append(None if exposure is None else len(exposure))
            return super().fit(X, y, sample_weight=sample_weight, exposure=exposure)

    with sklearn.config_context(enable_metadata_routing=True):
        est = Recording(objective="poisson", n_trees=20, max_bin=16).set_fit_request(exposure=True)
        est.set_score_request(exposure=True)
        pipe = make_pipeline(FunctionTransformer(), est)
        pipe.fit(d["frame"], d["claims"], exposure=d["exposure"])
        assert seen == [3000]
        grid = GridSearchCV(pipe, {"recording__learning_rate": [0.05, 0.2]}, cv=KFold(2))
        grid.fit(d["frame"], d["claims"], exposure=d["exposure"])
    assert seen[1:] == [1500] * 4 + [3000]
    # Scored with exposure, each fold's D² is the model's share of explained deviance.
    assert 0 < grid.best_score_ < 1


class TestClassifier:
    def test_binary(self):
        clf, y = classifier(2)
        assert clf.classes_.tolist() == ["low", "mid"]
        proba = clf.predict_proba(claims()["frame"])
        assert proba.shape == (3000, 2)
        np.testing.assert_allclose(proba.sum(axis=1), 1, rtol=1e-6)
        assert (clf.predict(claims()["frame"]) == y).mean() > 0.9

    def test_multiclass(self):
        clf, y = classifier(3)
        assert clf.classes_.tolist() == ["high", "low", "mid"]
        assert clf.predict_proba(claims()["frame"]).shape == (3000, 3)
        assert (clf.predict(claims()["frame"]) == y).mean() > 0.8
        assert clf.n_trees_ == 3 * 40
        tables = clf.rating_tables(claims()["frame"])
        assert set(tables) == {"high", "low", "mid"}


def test_early_stopping_keeps_the_best_trees():
    d = claims()
    model = FenQuillRegressor(objective="poisson", n_trees=2000, learning_rate=0.3, validation_fraction=0.3,
                              early_stopping_rounds=10, max_bin=32).fit(d["frame"], d["claims"],
                                                                         exposure=d["exposure"])
    deviances = model.validation_deviances_
    assert model.n_trees_ < len(deviances) < 2000
    # The kept trees end at the iteration of the lowest validation deviance.
    assert model.n_trees_ == 1 + int(np.nanargmin(np.array(deviances, dtype=float)))


def test_monotone_by_column_name():
    d = claims()
    model = FenQuillRegressor(objective="poisson", n_trees=40, learning_rate=0.2, max_bin=32,
                              monotone={"bonus_malus": 1}).fit(d["frame"], d["claims"], exposure=d["exposure"])
    grid = pd.concat([d["frame"].head(1)] * 50, ignore_index=True)
    grid["bonus_malus"] = np.linspace(50, 230, 50)
    assert (np.diff(model.predict(grid)) >= 0).all()


class TestPersistence:
    @pytest.mark.parametrize("fitted", [poisson_model, lambda: classifier(3)[0]])
    def test_pickle_and_file_round_trip_bit_for_bit(self, fitted, tmp_path):
        model = fitted()
        x = claims()["frame"]
        path = tmp_path / "model.fq"
        model.save(path)
        for again in (pickle.loads(pickle.dumps(model)), fen_quill.load(path)):
            assert again.model_.to_bytes() == model.model_.to_bytes()
            np.testing.assert_array_equal(again.predict_raw(x), model.predict_raw(x))
            assert again.get_params() == model.get_params()
            np.testing.assert_array_equal(getattr(again, "classes_", 0), getattr(model, "classes_", 0))

    def test_metadata_requests_survive_the_round_trip(self, tmp_path):
        import sklearn

        model = pickle.loads(pickle.dumps(poisson_model()))  # the shared one stays unrequested
        with sklearn.config_context(enable_metadata_routing=True):
            model.set_fit_request(exposure=True, sample_weight="w").set_predict_request(exposure=False)
        model.save(tmp_path / "model.fq")
        expected = {"fit": {"sample_weight": "w", "exposure": True}, "predict": {"exposure": False},
                    "score": {"sample_weight": None, "exposure": None}}
        for again in (pickle.loads(pickle.dumps(model)), fen_quill.load(tmp_path / "model.fq")):
            routing = again.get_metadata_routing()
            assert {m: dict(getattr(routing, m).requests) for m in expected} == expected

    def test_load_refuses_other_files(self, tmp_path):
        path = tmp_path / "other.fq"
        path.write_bytes(b"PK\x03\x04")
        with pytest.raises(ValueError, match="is not a fen-quill estimator file"):
            fen_quill.load(path)


class TestProgress:
    def fit(self, verbose, **kwargs):
        d = claims()
        est = FenQuillRegressor(objective="poisson", n_trees=20, max_bin=16, verbose=verbose, **kwargs)
        return est.fit(d["frame"], d["claims"], exposure=d["exposure"]).model_.to_bytes()

    def test_lines_every_tenth_of_the_fit_and_the_same_model(self, capsys):
        quiet = self.fit(0, validation_fraction=0.2)
        assert capsys.readouterr().err == ""
        assert self.fit(2, validation_fraction=0.2) == quiet
        lines = capsys.readouterr().err.splitlines()
        assert [line.split(":")[0] for line in lines] == [f"[fen-quill] iteration {i}/20" for i in range(2, 21, 2)]
        assert all("validation deviance" in line for line in lines)

    def test_bar_and_the_same_model(self, capsys):
        assert self.fit(1) == self.fit(0)
        assert "20/20" in capsys.readouterr().err


def test_ctrl_c_stops_an_estimator_fit_and_leaves_the_interpreter_usable():
    d = claims()
    est = FenQuillRegressor(objective="poisson", n_trees=4294967295, learning_rate=0.0001, verbose=2)
    assert_ctrl_c_stops(lambda: est.fit(d["frame"], d["claims"], exposure=d["exposure"]))
    assert not hasattr(est, "model_")
    assert poisson_model().predict(d["frame"]).shape == (3000,)
