"""The HTML report of a fitted model: one self-contained file.

Settings, deviances (when targets are given), the result of the exactness
checks, and every rating table in Sobol order with its plot as inline SVG.
No script, no style sheet or font from elsewhere: the file opens the same
on a machine without network, and can be mailed as it is.
"""

from __future__ import annotations

import datetime
import html
import io
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING

import numpy as np

from fen_quill.rating_tables import RatingTable, RatingTables

if TYPE_CHECKING:
    from fen_quill._typing import MatrixLike, VectorLike
    from fen_quill.estimators import FenQuillClassifier, FenQuillRegressor

    from typing_extensions import TypeAlias

    Estimator: TypeAlias = FenQuillRegressor | FenQuillClassifier

# Tables longer than this show their first rows and say how many are left out
# (a 50 x 50 pair is 2,500 rows; the workbook and the JSON hold them all).
MAX_HTML_ROWS = 600

STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 1100px; color: #222; }
h1 { font-size: 1.6em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 2px 6px; text-align: right; }
th { background: #f0f0f0; } td:first-child, th:first-child { text-align: left; }
.note { color: #555; font-size: 0.9em; } .ok { color: #060; } .bad { color: #a00; font-weight: bold; }
svg { max-width: 100%; height: auto; }
"""


def _svg(table: RatingTable) -> str:
    """The table's plot as inline SVG, or "" without matplotlib or for a
    three-way effect."""
    if table.factored or table.order > 2:
        return ""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return ""
    fig = Figure(figsize=(7, 3.6) if table.order == 1 else (7, 5.5))
    table.plot(ax=fig.subplots())
    fig.tight_layout()
    buf = io.StringIO()
    fig.savefig(buf, format="svg")
    text = buf.getvalue()
    return text[text.index("<svg"):]


def _deviances(estimator: Estimator, X: MatrixLike, y: VectorLike, sample_weight: VectorLike | None,
               exposure: VectorLike | None) -> list[tuple[str, str]]:
    from sklearn.metrics import log_loss, mean_tweedie_deviance

    from fen_quill.estimators import FenQuillClassifier

    if isinstance(estimator, FenQuillClassifier):
        proba = estimator.predict_proba(X)
        model = 2 * log_loss(y, proba, sample_weight=sample_weight, labels=estimator.classes_, normalize=False)
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        prior = np.array([np.average(np.asarray(y) == c, weights=weights) for c in estimator.classes_])
        null = 2 * log_loss(y, np.tile(prior, (len(proba), 1)), sample_weight=sample_weight,
                            labels=estimator.classes_, normalize=False)
    else:
        mu = estimator.predict(X, exposure=exposure)
        y = np.asarray(y, dtype=np.float64)
        w = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        e = np.ones(len(y)) if exposure is None else np.asarray(exposure, dtype=np.float64)
        power = estimator.deviance_power
        total = float(w.sum())
        model = mean_tweedie_deviance(y, mu, sample_weight=w, power=power) * total
        base = np.sum(w * y) / np.sum(w * e)  # the weighted rate per unit exposure
        null = mean_tweedie_deviance(y, base * e, sample_weight=w, power=power) * total
    return [("deviance of the model", f"{model:.6g}"), ("deviance of the intercept-only model", f"{null:.6g}"),
            ("share of the deviance explained (D²)", f"{1 - model / null:.4f}" if null > 0 else "n/a")]


def _rows(pairs: Iterable[tuple[object, object]]) -> str:
    return "".join(f"<tr><th>{html.escape(str(k))}</th><td>{html.escape(str(v))}</td></tr>" for k, v in pairs)


def write_report(estimator: Estimator, X: MatrixLike, path: str | os.PathLike[str], y: VectorLike | None = None,
                 sample_weight: VectorLike | None = None, exposure: VectorLike | None = None,
                 title: str | None = None) -> str:
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator)
    name = type(estimator).__name__
    objective = getattr(estimator, "objective_", "logistic" if len(getattr(estimator, "classes_", ())) == 2
                        else "softmax")
    title = title or f"fen-quill report: {objective} model"
    tables = estimator.rating_tables(X)
    by_class: dict[str | None, RatingTables] = (
        {label: t for label, t in tables.items()} if isinstance(tables, dict) else {None: tables})

    body = [f"<h1>{html.escape(title)}</h1>",
            f"<p class='note'>{html.escape(name)}, written {datetime.date.today().isoformat()} on "
            f"{np.shape(X)[0]} reference rows.</p>"]
    fitted: list[tuple[str, object]] = [("objective", objective), ("trees", estimator.n_trees_),
              ("features", ", ".join(estimator.layout_.names)),
              ("categorical features", ", ".join(estimator.layout_.names[j]
                                                 for j in estimator.layout_.categorical_columns) or "none")]
    if hasattr(estimator, "classes_"):
        fitted.append(("classes", ", ".join(map(str, estimator.classes_))))
    body.append("<h2>Model</h2><table>" + _rows(fitted) + "</table>")
    body.append("<h2>Settings</h2><table>" + _rows(sorted(estimator.get_params(deep=False).items())) + "</table>")
    if y is not None:
        body.append("<h2>Deviances</h2><table>" + _rows(_deviances(estimator, X, y, sample_weight, exposure))
                    + "</table>")
    body.append("<h2>Exactness checks</h2>" + _exactness(estimator, X, by_class))
    for label, t in by_class.items():
        prefix = "" if label is None else f"class {label}: "
        body.append(f"<h2>{html.escape(prefix)}Intercept</h2><table>" + _rows(
            [("intercept (link scale)", f"{t.intercept:.6g}"), ("base value", f"{t.base_value:.6g}"),
             ("link", t.link), ("tables", len(t))]) + "</table>")
        for i, table in enumerate(t.all_tables):
            body.append(_table_section(prefix, i, table))
    page = (f"<!DOCTYPE html>\n<html lang='en'><head><meta charset='utf-8'><title>{html.escape(title)}</title>"
            f"<style>{STYLE}</style></head><body>\n" + "\n".join(body) + "\n</body></html>\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return os.fspath(path)


def _exactness(estimator: Estimator, X: MatrixLike, by_class: dict[str | None, RatingTables]) -> str:
    """The core proved the tables against the model before exporting them
    (an export that fails a check raises instead); the report adds the gap
    between the tables' scores and the model's on the reference rows."""
    from fen_quill._frames import read_features

    parts = ["<p class='ok'>The exactness checks passed: the rating tables were proved against the model "
             "when they were exported.</p>"]
    if None in by_class:
        features = read_features(X, estimator.layout_)[1]
        try:
            gap = float(np.max(np.abs(by_class[None].raw_scores(features) - estimator.predict_raw(X)),
                               initial=0.0))
        except ValueError as e:
            parts.append(f"<p class='note'>{html.escape(str(e))}</p>")
        else:
            parts.append(f"<p>Intercept plus tables against the model's raw scores on the {features.n_rows} reference "
                         f"rows: largest absolute difference {gap:.3g} (float32 rounding).</p>")
    return "".join(parts)


def _table_section(prefix: str, i: int, table: RatingTable) -> str:
    frame = table.to_frame()
    cut = ""
    if len(frame) > MAX_HTML_ROWS:
        cut = f"<p class='note'>First {MAX_HTML_ROWS} of {len(frame)} cells shown.</p>"
        frame = frame.head(MAX_HTML_ROWS)
    kind = "factored three-way effect" if table.factored else f"order {table.order}"
    head = (f"<h2>{html.escape(prefix)}{i + 1}. {html.escape(table.name)}</h2><p class='note'>{kind}, "
            f"{100 * table.sobol:.2f} % of the variance</p>")
    cells: str = frame.to_html(index=False, float_format=lambda v: f"{v:.6g}", classes="effect-table", border=0)
    return f"<section class='effect'>{head}{_svg(table)}{cells}{cut}</section>"
