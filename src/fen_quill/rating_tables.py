"""Rating tables as people read them.

`RatingTables` wraps a model's rating export: the intercept and the tables
in Sobol order (largest share of the variance first), then the factored
three-way effects. Each table becomes a DataFrame with one row per cell: the
value range of each feature in words ("(25, 30]", "missing", the category
levels of the cell), the value on the link scale, the relativity (exp of the
value) for log-link models and the reference rows in the cell (support).
Every number is the export's own; nothing is recomputed.

A numeric cell k of an axis with borders b is the range (b[k-2], b[k-1]]:
a value v falls in it when b[k-2] < v <= b[k-1], cell 0 holds the missing
values, and the first and last ranges are open to -inf and inf. Borders are
written in the shortest form that reads back to the same float32, so the
words give the borders back exactly.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from fen_quill._frames import MISSING_LABEL, Features, Layout, read_features
from fen_quill._optional import import_optional

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes

    from fen_quill._typing import MatrixLike

UNSEEN = "(unseen levels)"


def format_number(value: float) -> str:
    """The shortest text that reads back to the same float32."""
    return np.format_float_positional(np.float32(value), trim="-")


def axis_words(axis: dict[str, Any]) -> list[str]:
    """The value range of every cell of an exported axis, in words."""
    if "levels" in axis:
        words = []
        for cell, labels in enumerate(axis["levels"]):
            parts = ["missing" if label == MISSING_LABEL else label for label in labels]
            if cell == axis["unseen_level_cell"]:
                parts.append(UNSEEN)
            words.append(", ".join(parts) if parts else "(no level)")
        return words
    edges = ["-inf"] + [format_number(b) for b in axis["borders"]] + ["inf"]
    return ["missing"] + [f"({lo}, {hi}{')' if hi == 'inf' else ']'}" for lo, hi in zip(edges, edges[1:])]


def axis_cells(axis: dict[str, Any], values: npt.NDArray[Any]) -> npt.NDArray[np.int64]:
    """The cell of each value on an exported axis: numbers by the borders
    (missing in cell 0), labels by the cell lists (unseen labels in theirs)."""
    if "levels" in axis:
        cell_of = {label: cell for cell, labels in enumerate(axis["levels"]) for label in labels}
        unseen = axis["unseen_level_cell"]
        return np.fromiter((cell_of.get(v, unseen) for v in values), dtype=np.int64, count=len(values))
    cells = np.searchsorted(np.asarray(axis["borders"], dtype=np.float32), values, side="left") + 1
    return np.where(np.isnan(values), 0, cells)


@dataclass
class RatingTable:
    """One effect: a dense table over one, two or three features, or a
    factored three-way effect (`factored`), read from the rating export."""

    export: dict[str, Any]
    link: str
    factored: bool = False
    features: list[str] = field(init=False)

    def __post_init__(self) -> None:
        self.features = list(self.export["feature_names"])

    @property
    def name(self) -> str:
        return " x ".join(self.features)

    @property
    def sobol(self) -> float:
        """The table's share of the model's variance."""
        return float(self.export["sobol"])

    @property
    def variance(self) -> float:
        return float(self.export["variance"])

    @property
    def order(self) -> int:
        return len(self.features)

    @property
    def shape(self) -> tuple[int, ...]:
        return tuple(self.export["shape"]) if not self.factored else ()

    @property
    def values(self) -> npt.NDArray[np.float64]:
        """The cell values on the link scale, shaped by the table's axes."""
        return np.asarray(self.export["values"], dtype=np.float64).reshape(self.shape)

    @property
    def support(self) -> npt.NDArray[np.float64]:
        return np.asarray(self.export["support"], dtype=np.float64).reshape(self.shape)

    @property
    def relativities(self) -> npt.NDArray[np.float64] | None:
        r = self.export.get("relativities")
        return None if r is None else np.asarray(r, dtype=np.float64).reshape(self.shape)

    @property
    def cell_words(self) -> list[list[str]]:
        """Per axis, the words of each of its cells."""
        return [axis_words(a) for a in self.export["axes"]]

    def to_frame(self) -> pd.DataFrame:
        """One row per cell (row-major: the last feature fastest) with the
        features' ranges in words, `value`, `relativity` (log link) and
        `support`; a factored effect has one row per box and octant, each
        feature's side of the box in words. The table's Sobol share and
        variance are in `frame.attrs`."""
        pd = import_optional("pandas", "rating tables as DataFrames")
        frame = self._factored_frame(pd) if self.factored else self._table_frame(pd)
        frame.attrs.update({"name": self.name, "sobol": self.sobol, "variance": self.variance})
        return frame

    def _table_frame(self, pd: Any) -> pd.DataFrame:
        words = self.cell_words
        index = np.indices(self.shape).reshape(len(self.shape), -1)
        columns = {name: np.asarray(w, dtype=object)[index[k]] for k, (name, w) in enumerate(zip(self.features, words))}
        columns["value"] = np.asarray(self.export["values"], dtype=np.float64)
        if self.export.get("relativities") is not None:
            columns["relativity"] = np.asarray(self.export["relativities"], dtype=np.float64)
        columns["support"] = np.asarray(self.export["support"], dtype=np.float64)
        return pd.DataFrame(columns)

    def _factored_frame(self, pd: Any) -> pd.DataFrame:
        rows: list[dict[str, object]] = []
        for b, box in enumerate(self.export["boxes"]):
            for octant, value in enumerate(box["octants"]):
                row: dict[str, object] = {"box": b}
                for k, name in enumerate(self.features):
                    low = bool(octant >> k & 1)
                    t = format_number(box["thresholds"][k])
                    side = f"<= {t}" if low else f"> {t}"
                    if box["missing_left"][k] == low:
                        side += " or missing"
                    row[name] = side
                row["value"] = float(value)
                rows.append(row)
        return pd.DataFrame(rows)

    def to_text(self, max_rows: int = 40) -> str:
        """The table for a terminal: a header with its share, then its
        cells (long tables cut to `max_rows`, the cut said)."""
        frame = self.to_frame()
        head = f"{self.name}: {100 * self.sobol:.2f} % of the variance"
        if self.factored:
            head += f" (factored three-way effect, {len(self.export['boxes'])} boxes)"
        shown = frame if len(frame) <= max_rows else frame.head(max_rows)
        text = shown.to_string(index=False, float_format=lambda v: f"{v:.6g}")
        if len(frame) > max_rows:
            text += f"\n... {len(frame) - max_rows} more rows"
        return f"{head}\n{text}"

    def __str__(self) -> str:
        return self.to_text()

    def plot(self, ax: Axes | None = None, *, max_labels: int = 30) -> Axes:
        """Draws the table with matplotlib: a step plot of the relativities
        (or values) over the cells with the support as bars underneath for
        a main effect, a heat map for a pair. Returns the matplotlib axes."""
        from fen_quill.plots import plot_table

        return plot_table(self, ax=ax, max_labels=max_labels)


class RatingTables:
    """A model's rating tables: `intercept` (on the link scale), `tables`
    in Sobol order, the factored three-way effects after them; iterate over
    `all_tables` for both. `to_json` gives the export itself."""

    def __init__(self, export: dict[str, Any], layout: Layout | None = None, text: str | None = None) -> None:
        self.export = export
        self.layout = layout
        self._text = text
        self.link: str = export["link"]
        self.intercept: float = float(export["f0"])
        self.tables = [RatingTable(t, self.link) for t in export["tables"]]
        self.factored = [RatingTable(t, self.link, factored=True) for t in export["factored"]]

    @property
    def all_tables(self) -> list[RatingTable]:
        return self.tables + self.factored

    @property
    def base_value(self) -> float:
        """The intercept through the link: the base rate, probability or mean."""
        f0 = self.intercept
        if self.link == "Log":
            return float(np.exp(min(max(f0, -30.0), 30.0)))
        if self.link == "Logit":
            return float(1.0 / (1.0 + np.exp(-min(max(f0, -30.0), 30.0))))
        return f0

    def __len__(self) -> int:
        return len(self.all_tables)

    def __iter__(self) -> Iterator[RatingTable]:
        return iter(self.all_tables)

    def __getitem__(self, key: int | str | Sequence[str]) -> RatingTable:
        """A table by position, or by its features (a name, "a x b", or a
        tuple of names in any order)."""
        if isinstance(key, int):
            return self.all_tables[key]
        wanted = set(key.split(" x ")) if isinstance(key, str) else set(key)
        for t in self.all_tables:
            if set(t.features) == wanted:
                return t
        raise KeyError(f"no rating table over {sorted(wanted)}")

    def raw_scores(self, X: MatrixLike | Features) -> npt.NDArray[np.float64]:
        """The intercept plus every table at each row of `X` (float64), from
        the export alone: what the report checks against the model."""
        features = X if isinstance(X, Features) else read_features(X, self.layout)[1]
        p = features.x.shape[1]

        def column(raw: int) -> npt.NDArray[Any]:
            if raw < p:
                return features.x[:, raw]
            assert features.cat_x is not None  # the export names a categorical feature only when there is one
            return np.asarray(features.cat_x[raw - p], dtype=object)

        total = np.full(features.n_rows, self.intercept)
        for table in self.tables:
            flat = np.zeros(features.n_rows, dtype=np.int64)
            for axis, extent in zip(table.export["axes"], table.export["shape"]):
                flat = flat * extent + axis_cells(axis, column(axis["raw"]))
            total += np.asarray(table.export["values"], dtype=np.float64)[flat]
        for triple in self.factored:
            if any(raw >= p for raw in triple.export["feature_set"]):
                # Its boxes cut the levels' encodings, which the export does not list.
                raise ValueError(f"{triple.name}: a factored effect over a categorical feature is evaluated "
                                 "by the model only")
            for box in triple.export["boxes"]:
                octant = np.zeros(features.n_rows, dtype=np.int64)
                for k, raw in enumerate(triple.export["feature_set"]):
                    v = features.x[:, raw]
                    low = np.where(np.isnan(v), box["missing_left"][k], v <= np.float32(box["thresholds"][k]))
                    octant |= low.astype(np.int64) << k
                total += np.asarray(box["octants"], dtype=np.float64)[octant]
        return total

    def overview(self) -> pd.DataFrame:
        """One row per table: its features, order, cells, Sobol share and
        variance."""
        pd = import_optional("pandas", "rating tables as DataFrames")
        return pd.DataFrame({
            "table": [t.name for t in self.all_tables],
            "order": [t.order for t in self.all_tables],
            "kind": ["factored" if t.factored else "table" for t in self.all_tables],
            "cells": [int(np.prod(t.shape)) if not t.factored else 8 * len(t.export["boxes"]) for t in self.all_tables],
            "sobol": [t.sobol for t in self.all_tables],
            "variance": [t.variance for t in self.all_tables],
        })

    def to_json(self) -> str:
        """The rating export itself, as JSON text."""
        return self._text if self._text is not None else json.dumps(self.export, indent=2)

    def to_text(self, max_tables: int | None = None, max_rows: int = 40) -> str:
        tables = self.all_tables if max_tables is None else self.all_tables[:max_tables]
        scale = {"Log": "log", "Logit": "logit", "Identity": "identity"}[self.link]
        parts = [f"intercept {self.intercept:.6g} ({scale} scale; base value {self.base_value:.6g}), "
                 f"{len(self.all_tables)} tables"]
        parts += [t.to_text(max_rows) for t in tables]
        if len(tables) < len(self.all_tables):
            parts.append(f"... {len(self.all_tables) - len(tables)} more tables")
        return "\n\n".join(parts)

    def __str__(self) -> str:
        return self.to_text()

    def __repr__(self) -> str:
        return f"<RatingTables: intercept {self.intercept:.6g}, {len(self)} tables, link {self.link}>"

    def to_excel(self, path: str | os.PathLike[str], engine: str | None = None) -> None:
        """Writes an overview sheet and one sheet per table (through
        xlsxwriter, or openpyxl when xlsxwriter is missing)."""
        pd = import_optional("pandas", "Excel export")
        if engine is None:
            try:
                import_optional("xlsxwriter", "Excel export")
                engine = "xlsxwriter"
            except ImportError:
                import_optional("openpyxl", "Excel export (xlsxwriter or openpyxl)")
                engine = "openpyxl"
        with pd.ExcelWriter(path, engine=engine) as writer:
            overview = self.overview()
            overview.insert(0, "sheet", sheet_names(self.all_tables))
            head = pd.DataFrame({"table": ["intercept"], "value": [self.intercept], "link": [self.link]})
            head.to_excel(writer, sheet_name="overview", index=False)
            overview.to_excel(writer, sheet_name="overview", index=False, startrow=3)
            for name, table in zip(sheet_names(self.all_tables), self.all_tables):
                table.to_frame().to_excel(writer, sheet_name=name, index=False)


def sheet_names(tables: list[RatingTable]) -> list[str]:
    """Excel sheet names: position and features, within Excel's 31 characters."""
    bad = str.maketrans({c: "_" for c in "[]:*?/\\"})
    return [f"{i + 1} {t.name.translate(bad)}"[:31] for i, t in enumerate(tables)]
