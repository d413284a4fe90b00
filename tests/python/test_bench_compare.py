"""The race's bookkeeping in bench/compare.py: the search for the first round
at the target, the fit's clock at a round, and fen-quill's variants. No peer
library is needed; a stand-in library yields staged scores of known
deviance."""

import argparse
import math
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
# Importing the benchmark pins the thread variables of the runtimes it loads;
# this process keeps its own.
_saved = dict(os.environ)
import compare  # noqa: E402
import datasets  # noqa: E402

os.environ.clear()
os.environ.update(_saved)


class Staged:
    """Squared error against y = 0: the first t rounds score deviance[t - 1]
    when their raw score is its square root on every row."""

    def __init__(self, deviance):
        self.deviance = deviance
        self.asked = []

    def staged_raw(self, model, features, counts):
        self.asked.append(list(counts))
        for t in counts:
            yield np.full(4, math.sqrt(self.deviance[t - 1]))


TEST = datasets.Dataset("t", "squared_error", np.zeros((4, 1), np.float32), np.zeros(4, np.float32))


@pytest.mark.parametrize(
    "reached, rounds, expected",
    [
        # inside the third step: found round by round after the step's end
        ({23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37}, 37, 23),
        # on a step's end
        ({10, 11}, 37, 10),
        # only at the last round, which is no multiple of the step
        ({37}, 37, 37),
        # the first round
        (set(range(1, 38)), 37, 1),
        # never, or only after the kept rounds
        (set(), 37, None),
        ({37}, 36, None),
    ],
)
def test_first_round_at_target(reached, rounds, expected):
    lib = Staged([0.5 if t in reached else 2.0 for t in range(1, 38)])
    assert compare.first_round_at(lib, None, None, TEST, 1.0, rounds) == expected
    # Every 10 rounds and the last kept one first.
    assert lib.asked[0] == [10, 20, 30, rounds]


def test_a_deviance_equal_to_the_target_reaches_it():
    lib = Staged([2.0] * 14 + [1.0] * 6)
    assert compare.first_round_at(lib, None, None, TEST, 1.0, 20) == 15


@pytest.mark.parametrize(
    "t, n, expected",
    [
        # one-round fit 1 s, whole fit 11 s over 101 rounds: 0.1 s a round after the first
        (1, 101, 1.0),
        (51, 101, 6.0),
        (101, 101, 11.0),
        # a fit of one round is its own clock
        (1, 1, 11.0),
    ],
)
def test_seconds_at_round(t, n, expected):
    entry = {"one_round_seconds": 1.0, "fit_seconds": 11.0, "rounds_fitted": n}
    assert compare.seconds_at_round(entry, t) == pytest.approx(expected)


def test_variants_parse_and_refuse():
    assert compare.parse_variants(" plain; rs=0.01,lr=0.3 ;") == [{}, {"rs": 0.01, "lr": 0.3}]
    for bad in ("noise=1", "rs", "rs=", "plain,lr=0.3"):
        with pytest.raises(argparse.ArgumentTypeError, match="bad variant setting"):
            compare.parse_variants(bad)


def test_variant_options_are_shares_of_the_data_scales():
    # y = 1, 2, 3: gain scale (1 + 0 + 1) / 2 = 1, Hessian total 3.
    data = datasets.Dataset("t", "squared_error", np.zeros((3, 1), np.float32), np.array([1, 2, 3], np.float32))
    args = SimpleNamespace(learning_rate=0.1, race_rounds=5000)
    lib = compare.race_variant({"rs": 0.25, "ridge": 0.5, "rounds": 200, "refine": 2}, data, args)
    assert lib.options == {"random_strength": 0.25, "ridge_refit_l2": 1.5, "leaf_refine_steps": 2}
    assert lib.n_trees == 200 and lib.learning_rate == 0.1 and lib.scheme is None
    # Refit leaves change after the last round: only the finished model counts.
    assert not lib.path_is_prefix
    plain = compare.race_variant({"lr": 0.3}, data, args)
    assert plain.options == {} and plain.learning_rate == 0.3 and plain.n_trees == 5000 and plain.path_is_prefix
    assert plain.name == "fen-quill (lr 0.3)"
