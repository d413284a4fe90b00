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
    data = datasets.load_csv(path, "count", "poisson", exposure="expo", drop=("id",))
    assert data.feature_names == ["area", "power", "gas"]
    assert data.x.dtype == np.float32 and data.x.flags.c_contiguous
    nan = np.nan
    expected = np.array([[1, 4, 0], [0, nan, 1], [2, 6, nan], [0, 5, 0]], dtype=np.float32)
    np.testing.assert_array_equal(data.x, expected)
    np.testing.assert_array_equal(data.y, np.array([0, 2, 7, 1], dtype=np.float32))
    np.testing.assert_array_equal(data.exposure, np.array([0.5, 1.0, 0.25, 2.0], dtype=np.float32))
    assert "area (3 levels)" in " ".join(data.notes) and "gas (2 levels)" in " ".join(data.notes)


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
    assert data.feature_names == ["Area"]
    assert any("capped at 4 (1 policies)" in n for n in data.notes)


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


@pytest.mark.parametrize("name", sorted(datasets.SYNTHETIC))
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
