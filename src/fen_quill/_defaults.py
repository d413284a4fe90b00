"""Where the estimators' defaults live.

The estimators take every option of the compiled booster under its own name,
with the booster's own default, except where this table overrides it for
users of the estimators (the compiled module keeps its defaults whatever is
written here). Each override carries the reason in the comment above it, and
the estimators' docstrings show the value in force.
"""

from __future__ import annotations

# The split-ranking noise of the booster (`random_strength`) is an absolute
# amount of gain, so a useful value depends on the data's scale: 10,000 is
# right for one target and nothing for another. 'auto' sets it at fit time to
# AUTO_RANDOM_STRENGTH_SHARE of the gain scale of the training rows (half the
# weighted Pearson statistic of the intercept-only model, the gain a tree
# would earn if every row had a leaf of its own). In the early-stopping race
# of bench/compare.py (bench/RESULTS.md) every share from 0.003 to 0.03 fitted
# a better holdout deviance than no noise on every synthetic task, by 3 % on
# the task with strong smooth effects, where a tree may use each raw feature
# only once; 0.003 was best or within 0.02 % of best on four of the five and
# disturbs the splits least. On freMTPL2 (real claims, weak signal, half of
# the features categorical) no share helped: 0.003 ended 0.18 % worse than no
# noise, which users of such data get with random_strength=0. The learning rate, leaf refinement, the ridge
# refit and DART keep the booster's defaults: in the same race a learning
# rate of 0.2 and leaf refinement stopped sooner at a worse deviance, and the
# ridge refit and DART cost more for no better model.
AUTO_RANDOM_STRENGTH_SHARE = 0.003

ESTIMATOR_DEFAULTS: dict[str, object] = {
    "random_strength": "auto",
}
