"""`RatingTables` as people read them: the DataFrames alone rebuild the
model's raw scores, the workbook holds the same numbers, the SQL scores as
the model does, and the plots draw what the tables say."""

import json
import sqlite3

import numpy as np
import pandas as pd
import pytest

from fen_quill import RatingTables

from package_fixtures import claims, poisson_model
from rating_tables import tolerance

UNSEEN = "(unseen levels)"


@pytest.fixture(scope="module")
def tables() -> RatingTables:
    return poisson_model().rating_tables(claims()["frame"])


def parse_range(words: str):
    """(low, high] from the words "(25, 30]", with -inf and inf at the ends."""
    low, high = words[1:-1].split(", ")
    return np.float32(low), np.float32(high)


def cell_rows(frame, column: str, values) -> np.ndarray:
    """For each value, the frame rows whose `column` words hold it: numbers
    by their range, labels by the listed levels."""
    words = frame[column].to_numpy()
    numeric = np.issubdtype(np.asarray(values).dtype, np.number)
    if not numeric:
        values = pd.Series(values).astype(object).where(pd.notna(values), "missing").astype(str).to_numpy()
        listed = {lv for w in words for lv in w.replace(UNSEEN, "").split(", ")}
    holds = {}  # each distinct word's rows, computed once
    for w in set(words):
        if w == "missing" and numeric:
            holds[w] = pd.isna(values)
        elif numeric:
            low, high = parse_range(w)
            v = np.asarray(values, dtype=np.float32)
            holds[w] = ~np.isnan(v) & (v > low) & (v <= high)
        else:
            holds[w] = np.isin(values, [lv for lv in w.replace(UNSEEN, "").split(", ") if lv])
            if UNSEEN in w:
                holds[w] |= ~np.isin(values, list(listed))
    return np.stack([holds[w] for w in words], axis=1)


def test_data_frames_alone_rebuild_predict_raw(tables):
    x = claims()["frame"]
    total = np.full(len(x), tables.intercept)
    for table in tables.tables:
        frame = table.to_frame()
        hit = np.ones((len(x), len(frame)), dtype=bool)
        for feature in table.features:
            hit &= cell_rows(frame, feature, x[feature].to_numpy())
        assert (hit.sum(axis=1) == 1).all(), table.name  # every row in exactly one cell
        total += frame["value"].to_numpy()[hit.argmax(axis=1)]
        if "relativity" in frame:
            np.testing.assert_allclose(frame["relativity"], np.exp(frame["value"]), rtol=1e-12)
    assert not tables.factored
    raw = poisson_model().predict_raw(x)
    np.testing.assert_allclose(total, raw, rtol=0, atol=tolerance(poisson_model().n_trees_, raw))


def test_tables_are_in_sobol_order_and_are_the_export(tables):
    shares = [t.sobol for t in tables.tables]
    assert shares == sorted(shares, reverse=True)
    export = json.loads(tables.to_json())
    assert export["f0"] == tables.intercept and len(export["tables"]) == len(tables.tables)
    first = tables.tables[0]
    frame = first.to_frame()
    np.testing.assert_array_equal(frame["value"], export["tables"][0]["values"])
    np.testing.assert_array_equal(frame["support"], export["tables"][0]["support"])
    assert frame.attrs["sobol"] == export["tables"][0]["sobol"]
    assert tables[first.name] is first and tables[tuple(reversed(first.features))] is first


def test_range_words():
    axis = {"raw": 0, "name": "age", "borders": [25.0, 30.5, 0.1], "cells": 5}
    from fen_quill.rating_tables import axis_words

    assert axis_words(axis) == ["missing", "(-inf, 25]", "(25, 30.5]", "(30.5, 0.1]", "(0.1, inf)"]
    levels = {"levels": [[], ["a", "<missing>"], ["b"]], "unseen_level_cell": 1}
    assert axis_words(levels) == ["(no level)", f"a, missing, {UNSEEN}", "b"]


def test_main_effect_support_counts_the_reference_rows(tables):
    x = claims()["frame"]
    brand = tables["brand"].to_frame()
    counts = x["brand"].value_counts()
    for _, row in brand.iterrows():
        levels = [lv for lv in row["brand"].replace(UNSEEN, "").split(", ") if lv and lv != "(no level)"]
        assert row["support"] == sum(counts.get(lv, 0) for lv in levels)


def test_excel_workbook_reads_back_the_same_numbers(tables, tmp_path):
    path = tmp_path / "tables.xlsx"
    tables.to_excel(path)
    book = pd.read_excel(path, sheet_name=None)
    assert list(book)[0] == "overview" and len(book) == 1 + len(tables)
    # A workbook keeps numbers to 15 significant digits or so.
    overview = pd.read_excel(path, sheet_name="overview", skiprows=3)
    np.testing.assert_allclose(overview["sobol"], [t.sobol for t in tables], rtol=1e-14)
    assert book["overview"].iloc[0]["value"] == pytest.approx(tables.intercept, rel=1e-14)
    for sheet, table in zip(list(book)[1:], tables):
        expected = table.to_frame()
        np.testing.assert_allclose(book[sheet]["value"], expected["value"], rtol=1e-14, atol=1e-300)
        assert book[sheet][table.features[0]].tolist() == expected[table.features[0]].tolist()


def test_text_rendering(tables):
    text = tables.to_text(max_tables=2, max_rows=5)
    assert text.startswith(f"intercept {tables.intercept:.6g} (log scale; base value {np.exp(tables.intercept):.6g})")
    assert f"{tables.tables[0].name}: {100 * tables.tables[0].sobol:.2f} % of the variance" in text
    assert f"... {len(tables) - 2} more tables" in text


def test_sql_in_sqlite_scores_as_predict(tables):
    x = claims()["frame"]
    exposure = claims()["exposure"]
    db = sqlite3.connect(":memory:")
    rows = x.assign(id=np.arange(len(x)), Exposure=exposure.astype(np.float64))
    # float32 values widened exactly, as the model bins them.
    rows.astype({c: np.float64 for c in x.select_dtypes("number").columns}).to_sql("policies", db, index=False)
    sql = poisson_model().to_sql(x, table="policies", exposure="Exposure", keep=("id",))
    got = pd.read_sql_query(sql + " ORDER BY id", db)
    model = poisson_model()
    raw = model.predict_raw(x)
    expected = model.predict(x, exposure=exposure)
    # The query sums the tables in float64, the model its trees in float32:
    # the exactness tolerance on the log scale, relative after exp.
    np.testing.assert_allclose(got["prediction"], expected, rtol=2 * tolerance(model.n_trees_, raw), atol=0)


@pytest.mark.parametrize("dialect, clamp", [("sqlite", "MIN(MAX("), ("postgresql", "LEAST(GREATEST("),
                                            ("duckdb", "LEAST(GREATEST(")])
def test_sql_dialects(tables, dialect, clamp):
    sql = poisson_model().to_sql(claims()["frame"], dialect=dialect)
    assert f"EXP({clamp}" in sql and sql.count("SELECT") == 2


def test_plots_draw_the_tables(tables):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    main = tables["driver_age"]
    ax = main.plot()
    step = ax.get_lines()[0]
    np.testing.assert_array_equal(step.get_ydata(), main.relativities)
    pair = next(t for t in tables.tables if t.order == 2)
    image = pair.plot().get_images()[0]
    np.testing.assert_array_equal(image.get_array(), pair.values)
