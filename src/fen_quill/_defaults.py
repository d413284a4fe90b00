"""Where the estimators' defaults live.

The estimators take every option of the compiled booster under its own name,
with the booster's own default, except where this table overrides it for
users of the estimators (the compiled module keeps its defaults whatever is
written here). Each override carries the reason in the comment above it, and
the estimators' docstrings show the value in force.

Recommended values for `random_strength` (split-ranking noise scaled to the
data), `learning_rate` and leaf refinement are still being measured; until
those measurements land, nothing is overridden.
"""

from __future__ import annotations

ESTIMATOR_DEFAULTS: dict[str, object] = {}
