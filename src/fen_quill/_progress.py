"""Progress of a fit, fed by the compiled fit's per-iteration callback.

The callback runs on the fit's own thread with the interpreter lock taken
for the call alone, so it does as little as it can: it records the
validation deviance, and when asked to report, moves a tqdm bar or writes a
line every tenth of the fit. Nothing it does reaches the model.
"""

from __future__ import annotations

import sys
from typing import Any, TextIO


class FitProgress:
    """The `on_iteration` callback of one fit.

    verbose 0 records only; 1 shows a tqdm bar when tqdm is installed and
    lines otherwise; 2 and above always writes lines (to `stream`).
    """

    def __init__(self, verbose: int, n_iterations: int, stream: TextIO | None = None) -> None:
        self.n_iterations = n_iterations
        self.validation_deviances: list[float | None] = []
        self._stream = stream if stream is not None else sys.stderr
        self._bar: Any = None  # a tqdm bar, when there is one
        self._lines = False
        self._every = max(1, n_iterations // 10)
        if verbose >= 2 or (verbose == 1 and not _has_tqdm()):
            self._lines = True
        elif verbose == 1:
            from tqdm.auto import tqdm

            self._bar = tqdm(total=n_iterations, desc="fen-quill", unit="it", file=self._stream)

    def __call__(self, iteration: int, n_trees: int, validation_deviance: float | None) -> None:
        self.validation_deviances.append(validation_deviance)
        if self._bar is not None:
            self._bar.update(1)
            if validation_deviance is not None:
                self._bar.set_postfix(trees=n_trees, valid=f"{validation_deviance:.6g}", refresh=False)
        elif self._lines and ((iteration + 1) % self._every == 0 or iteration + 1 == self.n_iterations):
            line = f"[fen-quill] iteration {iteration + 1}/{self.n_iterations}: {n_trees} trees"
            if validation_deviance is not None:
                line += f", validation deviance {validation_deviance:.6g}"
            print(line, file=self._stream, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def _has_tqdm() -> bool:
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True
