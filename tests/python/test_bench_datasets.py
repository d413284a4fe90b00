"""The benchmark's data and scoring helpers (bench/datasets.py): the one
deviance every library is scored with, the holdout split, the CSV reader and
the synthetic generators. NumPy only; no peer library is needed."""

import gzip
import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import datasets  # noqa: E402

LOG2 = math.log(2.0)


@pytest.mark.parametrize(
    "objective, y, pred, exposure, expected",
    [
        # (0 + 1 + 4) / 3
        ("squared_error", [1, 2, 4], [1, 3, 2], None, 5.0 / 3.0),
        # -2 (log 0.5 + log 0.75) / 2
        ("logistic", [1, 0], [0.5, 0.25], None, -(math.log(0.5) + math.log(0.75))),
        # expected counts 1 and 1: 2 (0 + 1) and 2 (2 log 2 - 1), mean 2 log 2
        ("poisson", [0, 2], [0.5, 1.0], [2.0, 1.0], 2.0 * LOG2),
        # no exposure means exposure 1: 2 (0 + 0.5) and 2 (2 log 2 - 1)
        ("poisson", [0, 2], [0.5, 1.0], None, (1.0 + 4.0 * LOG2 - 2.0) / 2.0),
        # a perfect fit
        ("poisson", [3, 1], [1.5, 0.25], [2.0, 4.0], 0.0),
    ],
)
def test_mean_deviance_by_hand(objective, y, pred, exposure, expected):
    y = np.array(y, dtype=np.float32)
    pred = np.array(pred, dtype=np.float32)
    exposure = None if exposure is None else np.array(exposure, dtype=np.float32)
    assert datasets.mean_deviance(objective, y, pred, exposure) == pytest.approx(expected, rel=1e-6, abs=1e-12)


def test_mean_deviance_sure_and_wrong_is_large_but_finite():
    # A zero rate on a zero count costs nothing; a zero rate on a positive
    # count, or a sure probability that is wrong, costs a lot but stays finite,
    # so one bad row cannot turn a table cell into inf.
    assert datasets.mean_deviance("poisson", np.zeros(2), np.zeros(2)) == 0.0
    for objective, y, pred in [("poisson", [1.0], [0.0]), ("logistic", [0.0, 1.0], [1.0, 0.0])]:
        d = datasets.mean_deviance(objective, np.array(y), np.array(pred))
        assert math.isfinite(d) and d > 60


@pytest.mark.parametrize(
    "objective, y, pred, message",
    [
        ("gamma", [1.0], [1.0], "objective must be one of"),
        ("poisson", [1.0, 2.0], [1.0], "shape"),
    ],
)
def test_mean_deviance_refuses(objective, y, pred, message):
    with pytest.raises(ValueError, match=message):
        datasets.mean_deviance(objective, np.array(y), np.array(pred))


@pytest.mark.parametrize(
    "objective, y, exposure, expected",
    [
        # mean 2: (1 + 0 + 1) / 2
        ("squared_error", [1, 2, 3], None, 1.0),
        # p = 0.75: (3 (0.25^2) + 0.75^2) / (0.75 * 0.25) / 2 = n / 2
        ("logistic", [0, 1, 1, 1], None, 2.0),
        # rate 3 / 4: mu = 0.75, 1.5, 0.75: (0.75^2 / 0.75 + 0.5^2 / 1.5 + 0.25^2 / 0.75) / 2
        ("poisson", [0, 2, 1], [1.0, 2.0, 1.0], (0.75 + 1.0 / 6.0 + 1.0 / 12.0) / 2),
    ],
)
def test_gain_scale_by_hand(objective, y, exposure, expected):
    assert datasets.gain_scale(objective, np.array(y, dtype=np.float32), exposure) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "objective, y, exposure, expected",
    [
        ("squared_error", [1, 2, 3], None, 3.0),
        # 4 x 0.75 x 0.25
        ("logistic", [0, 1, 1, 1], None, 0.75),
        # mu = 0.75, 1.5, 0.75 at rate 3 / 4
        ("poisson", [0, 2, 1], [1.0, 2.0, 1.0], 3.0),
    ],
)
def test_hessian_total_by_hand(objective, y, exposure, expected):
    assert datasets.hessian_total(objective, np.array(y, dtype=np.float32), exposure) == pytest.approx(expected, rel=1e-12)


def test_scales_refuse_an_unknown_objective():
    for scale in (datasets.gain_scale, datasets.hessian_total):
        with pytest.raises(ValueError, match="objective must be one of"):
            scale("gamma", np.ones(3))


def test_holdout_split_partitions_rows_the_same_way_each_time():
    train, test = datasets.holdout_split(1001)
    assert len(test) == 200 and len(train) == 801
    assert np.array_equal(np.sort(np.concatenate([train, test])), np.arange(1001))
    again_train, again_test = datasets.holdout_split(1001)
    assert np.array_equal(train, again_train) and np.array_equal(test, again_test)
    other_train, other_test = datasets.holdout_split(1001, seed=7)
    assert not np.array_equal(test, other_test)
    # Not the last fifth: a file sorted by anything would bias a tail split.
    assert test.max() - test.min() > 900


CSV = """id,count,expo,area,power,gas
1,0,0.5,B,4,Diesel
2,2,1.0,A,,Regular
3,7,0.25,C,6,
4,1,2.0,A,5,Diesel
"""


def _write(path: Path, text: str) -> Path:
    if path.suffix == ".gz":
        with gzip.open(path, "wt", newline="") as f:
            f.write(text)
    else:
        path.write_text(text)
    return path


@pytest.mark.parametrize("name", ["policies.csv", "policies.csv.gz"])
def test_load_csv_codes_text_columns_and_keeps_missing(tmp_path, name):
    path = _write(tmp_path / name, CSV)
    data = datasets.load_csv(path, "count", "poisson", exposure="expo", drop=("id",), categorical=False)
    assert data.feature_names == ["area", "power", "gas"] and data.n_cat == 0 and data.cat_codes is None
    assert data.x.dtype == np.float32 and data.x.flags.c_contiguous
    nan = np.nan
    expected = np.array([[1, 4, 0], [0, nan, 1], [2, 6, nan], [0, 5, 0]], dtype=np.float32)
    np.testing.assert_array_equal(data.x, expected)
    np.testing.assert_array_equal(data.y, np.array([0, 2, 7, 1], dtype=np.float32))
    np.testing.assert_array_equal(data.exposure, np.array([0.5, 1.0, 0.25, 2.0], dtype=np.float32))
    assert "area (3 levels)" in " ".join(data.notes) and "gas (2 levels)" in " ".join(data.notes)


@pytest.mark.parametrize("name", ["policies.csv", "policies.csv.gz"])
def test_load_csv_keeps_text_columns_as_labels(tmp_path, name):
    path = _write(tmp_path / name, CSV)
    data = datasets.load_csv(path, "count", "poisson", exposure="expo", drop=("id",))
    assert data.feature_names == ["power"] and data.cat_names == ["area", "gas"] and data.n_cat == 2
    np.testing.assert_array_equal(data.x, np.array([[4], [np.nan], [6], [5]], dtype=np.float32))
    assert data.cat_levels == [["A", "B", "C"], ["Diesel", "Regular"]]
    np.testing.assert_array_equal(data.cat_codes, np.array([[1, 0], [0, 1], [2, -1], [0, 0]], dtype=np.int32))
    # The labels as read from the file, an empty cell as the label given for it.
    assert data.cat_labels() == [["B", "A", "C", "A"], ["Diesel", "Regular", "", "Diesel"]]
    assert data.cat_labels(missing="?")[1] == ["Diesel", "Regular", "?", "Diesel"]
    assert "area (3 levels)" in " ".join(data.notes) and "gas (2 levels)" in " ".join(data.notes)


def test_categorical_columns_as_codes_follow_the_numeric_ones(tmp_path):
    data = datasets.load_csv(_write(tmp_path / "p.csv", CSV), "count", "poisson", exposure="expo", drop=("id",))
    nan = np.nan
    expected = np.array([[4, 1, 0], [nan, 0, 1], [6, 2, nan], [5, 0, 0]], dtype=np.float32)
    np.testing.assert_array_equal(data.x_with_codes(), expected)
    coded = data.as_codes()
    assert coded.feature_names == ["power", "area", "gas"] and coded.n_cat == 0
    assert coded.x.dtype == np.float32 and coded.x.flags.c_contiguous
    np.testing.assert_array_equal(coded.x, expected)
    np.testing.assert_array_equal(coded.y, data.y)
    assert "integer codes" in " ".join(coded.notes)


def test_subset_keeps_the_labels_with_their_rows(tmp_path):
    data = datasets.load_csv(_write(tmp_path / "p.csv", CSV), "count", "poisson", exposure="expo", drop=("id",))
    part = data.subset(np.array([3, 0, 3]))
    assert part.cat_labels() == [["A", "B", "A"], ["Diesel", "Diesel", "Diesel"]]
    np.testing.assert_array_equal(part.x[:, 0], [5, 4, 5])
    np.testing.assert_array_equal(part.y, [1, 0, 1])
    np.testing.assert_array_equal(part.exposure, [2.0, 0.5, 2.0])
    # Levels stay those of the whole file, so that every block codes alike.
    assert part.cat_levels == data.cat_levels


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target": "claims", "objective": "poisson"}, "column 'claims' not in"),
        ({"target": "area", "objective": "squared_error", "drop": ("id",)}, "target 'area' must be numeric"),
        ({"target": "count", "objective": "poisson", "exposure": "power"}, "exposure 'power' must be numeric and > 0"),
        ({"target": "count", "objective": "tweedie"}, "objective must be one of"),
    ],
)
def test_load_csv_refuses(tmp_path, kwargs, message):
    path = _write(tmp_path / "policies.csv", CSV)
    with pytest.raises(ValueError, match=message):
        datasets.load_csv(path, **kwargs)


def test_fremtpl_is_read_beside_the_repo_and_counts_capped(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    (tmp_path / "shared" / "data").mkdir(parents=True)
    text = "IDpol,ClaimNb,Exposure,Area\n1,6,1.0,A\n2,4,0.5,B\n3,0,0.1,A\n"
    _write(tmp_path / "shared" / "data" / "freMTPL2freq.csv.gz", text)
    data = datasets.load_fremtpl(repo)
    np.testing.assert_array_equal(data.y, np.array([4, 4, 0], dtype=np.float32))
    assert data.feature_names == [] and data.x.shape == (3, 0)
    assert data.cat_names == ["Area"] and data.cat_labels() == [["A", "B", "A"]]
    assert any("capped at 4 (1 policies)" in n for n in data.notes)
    coded = datasets.load_fremtpl(repo, categorical=False)
    assert coded.feature_names == ["Area"] and coded.n_cat == 0
    np.testing.assert_array_equal(coded.x[:, 0], [0, 1, 0])


def test_signal_at_hand_computed_points():
    x = np.zeros((2, datasets.N_FEATURES))
    x[0, 5], x[0, 8] = 0.5, 1.0  # every term vanishes
    row = x[1]
    row[0], row[3] = 1.0, 2.0  # 0.6 + 0.4 * 1 * 2
    row[2] = np.nan  # -0.3
    row[5] = 0.0  # 2 * 0.25
    row[8] = math.e  # -0.3
    row[10], row[11], row[12], row[13] = 5.0, np.nan, 1.0, 2.0  # 0.4, 0, 0.25, -0.2
    row[6], row[7] = 0.7, 0.1  # 0.6
    np.testing.assert_allclose(datasets.signal(x), [0.0, 0.6 + 0.8 - 0.3 + 0.5 - 0.3 + 0.4 + 0.25 - 0.2 + 0.6], atol=1e-12)


@pytest.mark.parametrize("name", ["regression", "binary", "claims"])
def test_synthetic_tasks_are_fixed_and_shaped(name):
    make = datasets.SYNTHETIC[name]
    a, b = make(3000), make(3000)
    np.testing.assert_array_equal(a.x, b.x)
    np.testing.assert_array_equal(a.y, b.y)
    assert a.x.shape == (3000, datasets.N_FEATURES) and a.x.dtype == np.float32 and a.x.flags.c_contiguous
    assert a.y.dtype == np.float32 and a.truth.shape == (3000,)
    missing = np.isnan(a.x).any(axis=0)
    assert missing.tolist() == [j in (2, 6, 11, 15) for j in range(datasets.N_FEATURES)]
    assert (a.exposure is not None) == (a.objective == "poisson")
    if a.exposure is not None:
        assert np.all((a.exposure > 0) & (a.exposure <= 1))


def test_every_synthetic_task_is_tested():
    assert sorted(datasets.SYNTHETIC) == ["binary", "claims", "highcard", "regression", "smooth"]


def test_smooth_is_its_formula_plus_half_unit_noise():
    a, b = datasets.make_smooth(4000), datasets.make_smooth(4000)
    np.testing.assert_array_equal(a.x, b.x)
    np.testing.assert_array_equal(a.y, b.y)
    assert a.x.shape == (4000, 20) and a.objective == "squared_error" and a.exposure is None
    x = a.x.astype(np.float64)
    np.testing.assert_allclose(a.truth, x[:, 0] + np.sin(x[:, 1]) + x[:, 2] * x[:, 3], atol=1e-5)
    # The noise: sd 0.5 within sampling error (4,000 rows: about 0.5 +- 0.006).
    assert 0.48 < np.std(a.y - a.truth) < 0.52


def test_highcard_is_fixed_and_shaped():
    a, b = datasets.make_highcard(3000), datasets.make_highcard(3000)
    for field in ("x", "y", "exposure", "truth", "cat_codes"):
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field))
    assert a.objective == "poisson" and a.name == "highcard"
    assert a.x.shape == (3000, 4) and a.x.dtype == np.float32 and a.x.flags.c_contiguous
    assert a.cat_names == ["level"] and a.cat_codes.shape == (3000, 1) and a.cat_codes.dtype == np.int32
    levels = a.cat_levels[0]
    assert len(levels) == 2000 and len(set(levels)) == 2000 and levels == sorted(levels)
    assert a.cat_codes.min() >= 0 and a.cat_codes.max() < 2000
    assert np.all((a.exposure > 0) & (a.exposure <= 1)) and a.truth.shape == (3000,)
    assert np.all(a.y == np.round(a.y)) and a.y.min() >= 0
    other = datasets.make_highcard(3000, seed=7)
    assert not np.array_equal(a.cat_codes, other.cat_codes)


def _level_effects(data):
    """b(level) per row, recovered from the generating rate and the numeric
    columns by the formula in the task's note."""
    x = data.x.astype(np.float64)
    numeric = -2.3 + 0.3 * x[:, 0] + 0.4 * (x[:, 1] > 0.6) - 0.2 * np.log(x[:, 2])
    return np.log(data.truth) - numeric


def test_highcard_rate_is_the_numeric_terms_times_one_factor_per_level():
    data = datasets.make_highcard(20000)
    labels = np.array(data.cat_labels()[0])
    b = _level_effects(data)
    # float32 columns: the recovered effect is exact to a few parts in 1e7.
    for label in np.unique(labels)[:200]:
        at = b[labels == label]
        assert np.ptp(at) < 1e-5, label
    assert np.all(np.abs(b) <= 2.5 + 1e-5)
    # A real effect: the levels' effects spread widely, with a heavy tail.
    per_level = np.array([b[labels == lv][0] for lv in np.unique(labels)])
    assert per_level.std() > 0.3 and np.abs(per_level).max() > 1.5
    # The same label carries the same effect at every size of the task.
    small = datasets.make_highcard(500)
    small_b = dict(zip(small.cat_labels()[0], _level_effects(small)))
    big_b = dict(zip(labels, b))
    shared = set(small_b) & set(big_b)
    assert len(shared) > 20
    for label in shared:
        assert small_b[label] == pytest.approx(big_b[label], abs=1e-5)


def test_highcard_level_frequencies_fall_off_like_zipf():
    n = 20000
    data = datasets.make_highcard(n)
    counts = np.sort(np.bincount(data.cat_codes[:, 0], minlength=2000))[::-1]
    # P(rank k) = k^-1.1 / sum_j j^-1.1 over 2,000 levels.
    total = sum(j**-1.1 for j in range(1, 2001))
    for k in (1, 2, 10):
        p = k**-1.1 / total
        assert counts[k - 1] / n == pytest.approx(p, abs=6 * math.sqrt(p * (1 - p) / n)), k
    # Many rare levels: most of the 2,000 are seen fewer than 10 times.
    assert np.count_nonzero(counts < 10) > 1000
