"""Rating tables drawn with matplotlib (an optional dependency).

A main effect is a step plot of its relativities (log link) or values over
its cells, with the support as bars on a second axis underneath; a pair is a
heat map of the values with the first feature down and the second across.
Three-way effects are not drawn (a panel per level of the third feature
reads worse than the table itself); asking for one says so.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from fen_quill._optional import import_optional

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from fen_quill.rating_tables import RatingTable


def plot_table(table: RatingTable, ax: Axes | None = None, max_labels: int = 30) -> Axes:
    plt = import_optional("matplotlib.pyplot", "plotting rating tables")
    if table.factored or table.order > 2:
        raise ValueError(f"{table.name}: only main effects and pairs are plotted; read a three-way effect "
                         "with to_frame()")
    if ax is None:
        _, ax = plt.subplots(figsize=(7, 4) if table.order == 1 else (7, 6))
    (_main_effect if table.order == 1 else _pair)(table, ax, max_labels)
    return ax


def _ticks(ax_set: Callable[..., Any], words: Sequence[str], max_labels: int) -> None:
    step = max(1, int(np.ceil(len(words) / max_labels)))
    positions = np.arange(len(words))[::step]
    ax_set(positions, [words[i] for i in positions], rotation=45, ha="right", fontsize=7)


def _main_effect(table: RatingTable, ax: Axes, max_labels: int) -> None:
    words = table.cell_words[0]
    y = table.relativities if table.relativities is not None else table.values
    label = "relativity" if table.relativities is not None else "value"
    cells = np.arange(len(words))
    support = table.support
    bars = ax.twinx()
    bars.bar(cells, support, width=0.9, color="0.85", zorder=0)
    bars.set_ylim(0, max(float(support.max()), 1.0) * 4)  # bars in the lower quarter
    bars.set_ylabel("support (reference rows)")
    ax.set_zorder(bars.get_zorder() + 1)
    ax.patch.set_visible(False)
    ax.step(cells, y, where="mid", color="C0", linewidth=2)
    ax.plot(cells, y, "o", color="C0", markersize=3)
    ax.axhline(1.0 if table.relativities is not None else 0.0, color="0.4", linewidth=0.8, linestyle="--")
    ax.set_ylabel(label)
    ax.set_title(f"{table.name} ({100 * table.sobol:.1f} % of the variance)")
    _ticks(ax.set_xticks, words, max_labels)


def _pair(table: RatingTable, ax: Axes, max_labels: int) -> None:
    rows, cols = table.cell_words
    values = table.values
    limit = float(np.abs(values).max()) or 1.0
    image = ax.imshow(values, cmap="RdBu_r", vmin=-limit, vmax=limit, aspect="auto", interpolation="nearest")
    ax.figure.colorbar(image, ax=ax, label="value (link scale)")
    ax.set_ylabel(table.features[0])
    ax.set_xlabel(table.features[1])
    ax.set_title(f"{table.name} ({100 * table.sobol:.1f} % of the variance)")
    _ticks(ax.set_yticks, rows, max_labels)
    ax.set_yticklabels(ax.get_yticklabels(), rotation=0, ha="right")
    _ticks(ax.set_xticks, cols, max_labels)
