"""A model's rating tables as one SQL SELECT.

The query scores the raw rows of a table: for every rating table a CASE
finds each feature's cell (IS NULL for the missing cell, `<=` against the
borders in order, IN lists for categorical levels, the unseen-level cell
for any other label) and a CASE on the cell's position picks the value; the
intercept and the values are summed in float64 in the export's order, the
sum is clamped to [-30, 30] before an exponential as the model does, and the
link is applied. The query is built from the rating export alone (and, for
a factored three-way effect over a categorical feature, the encodings of
its levels), so it scores exactly as the tables do.

Dialects: "sqlite" (tested against the model's predictions), "postgresql"
and "duckdb" (the same query with GREATEST/LEAST for the clamp; not run
here). Numbers are written as the shortest decimal that reads back to the
same float64, borders from their float32 values, so `<=` compares against
the very border the model bins with; a database value that differs from its
float32 rounding can fall on the other side of a border than in the model.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal

from fen_quill._frames import MISSING_LABEL
from fen_quill.rating_tables import RatingTable, RatingTables

DIALECTS = ("sqlite", "postgresql", "duckdb")
# The column of the raw score (link scale), beside the prediction.
RAW_SCORE = "raw_score"


def quote_name(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def quote_text(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def number(value: float) -> str:
    """The shortest decimal that reads back to the same float64 (every
    dialect reads 1e-05 as well as 0.5)."""
    return repr(float(value))


def _numeric_cell(column: str, borders: Sequence[float]) -> str:
    whens = [f"WHEN {column} IS NULL THEN 0"]
    whens += [f"WHEN {column} <= {number(b)} THEN {k + 1}" for k, b in enumerate(borders)]
    return f"CASE {' '.join(whens)} ELSE {len(borders) + 1} END"


def _categorical_cell(column: str, axis: dict[str, Any]) -> str:
    text = f"CAST({column} AS TEXT)"
    whens = []
    for cell, labels in enumerate(axis["levels"]):
        if MISSING_LABEL in labels:
            whens.append(f"WHEN {column} IS NULL THEN {cell}")
        listed = [quote_text(label) for label in labels]
        if listed:
            whens.append(f"WHEN {text} IN ({', '.join(listed)}) THEN {cell}")
    if not any("IS NULL" in w for w in whens):
        whens.insert(0, f"WHEN {column} IS NULL THEN {axis['unseen_level_cell']}")
    return f"CASE {' '.join(whens)} ELSE {axis['unseen_level_cell']} END"


def _cell(axis: dict[str, Any]) -> str:
    column = quote_name(axis["name"])
    return _categorical_cell(column, axis) if "levels" in axis else _numeric_cell(column, axis["borders"])


def _lookup(position: str, values: Sequence[float]) -> str:
    """CASE over a cell position, the zero cells left to ELSE."""
    whens = [f"WHEN {i} THEN {number(v)}" for i, v in enumerate(values) if v != 0.0]
    if not whens:
        return "0.0"
    return f"CASE {position} {' '.join(whens)} ELSE 0.0 END"


def _table_term(table: RatingTable) -> str:
    export = table.export
    position = ""
    for axis, extent in zip(export["axes"], export["shape"]):
        position = _cell(axis) if not position else f"({position}) * {extent} + {_cell(axis)}"
    return _lookup(position, export["values"])


def _low_side(name: str, threshold: float, missing_left: bool, encoding: dict[str, Any] | None) -> str:
    """1 when the row lies on the low side of the box's threshold, else 0."""
    column = quote_name(name)
    if encoding is None:
        return (f"CASE WHEN {column} IS NULL THEN {int(missing_left)} "
                f"WHEN {column} <= {number(threshold)} THEN 1 ELSE 0 END")
    # A categorical feature's side is that of its level's encoding; a
    # missing value is the level MISSING_LABEL, or unseen.
    levels = encoding["levels"]
    whens = " ".join(f"WHEN {quote_text(label)} THEN {number(e)}" for label, e in levels.items())
    value = (f"CASE WHEN {column} IS NULL THEN {number(levels.get(MISSING_LABEL, encoding['base']))} "
             f"ELSE CASE CAST({column} AS TEXT) {whens} ELSE {number(encoding['base'])} END END")
    return f"CASE WHEN {value} <= {number(threshold)} THEN 1 ELSE 0 END"


def _factored_term(table: RatingTable, encoders: dict[int, dict[str, Any]]) -> str:
    export = table.export
    terms = []
    for box in export["boxes"]:
        bits = []
        for k, (raw, name) in enumerate(zip(export["feature_set"], export["feature_names"])):
            side = _low_side(name, box["thresholds"][k], box["missing_left"][k], encoders.get(raw))
            bits.append(side if k == 0 else f"({side}) * {1 << k}")
        terms.append(_lookup(" + ".join(bits), box["octants"]))
    return "\n    + ".join(terms)


def score_expression(tables: RatingTables, encoders: dict[int, dict[str, Any]] | None = None) -> str:
    """The raw score (link scale) of a row: the intercept plus every table."""
    lines = [number(tables.intercept)]
    for table in tables.tables:
        lines.append(f"-- {table.name}: {100 * table.sobol:.2f} % of the variance\n    + {_table_term(table)}")
    for table in tables.factored:
        lines.append(f"-- {table.name} (factored): {100 * table.sobol:.2f} % of the variance\n    + "
                     f"{_factored_term(table, encoders or {})}")
    return "\n    ".join(lines)


Dialect = Literal["sqlite", "postgresql", "duckdb"]


def to_sql(tables: RatingTables, table: str = "policies", dialect: Dialect = "sqlite", exposure: str | None = None,
           keep: Sequence[str] = (), encoders: dict[int, dict[str, Any]] | None = None,
           prediction: str = "prediction") -> str:
    """One SELECT over `table` that gives the columns `keep` (all columns
    and the raw score, `raw_score`, by default) and the column `prediction`:
    the model's prediction of each row, times the column `exposure` when
    given (log-link models)."""
    if dialect not in DIALECTS:
        raise ValueError(f"dialect must be one of {', '.join(DIALECTS)}, got {dialect!r}")
    if exposure is not None and tables.link != "Log":
        raise ValueError(f"exposure applies to log-link models; this model's link is {tables.link}")
    score = score_expression(tables, encoders)
    raw = quote_name(RAW_SCORE)
    low, high = ("MAX", "MIN") if dialect == "sqlite" else ("GREATEST", "LEAST")
    clamped = f"{high}({low}({raw}, -30.0), 30.0)"
    link = {"Identity": raw, "Log": f"EXP({clamped})", "Logit": f"1.0 / (1.0 + EXP(-{clamped}))"}[tables.link]
    if exposure is not None:
        link = f"{link} * {quote_name(exposure)}"
    columns = ", ".join(quote_name(c) for c in keep) if keep else "*"
    # The score is summed once per row in the subquery; the link reads it.
    return (f"-- fen-quill rating tables as SQL ({dialect}); link {tables.link}\n"
            f"SELECT {columns}, {link} AS {quote_name(prediction)}\n"
            f"FROM (\n  SELECT *,\n    {score}\n  AS {raw}\n  FROM {quote_name(table)}\n) AS fen_quill_scored")
