"""`_Model.explain`, `_Model.tables` and `_TableBank` on fitted models.

The rating export is checked as a user would read it: each row's raw values
are binned by the exported borders, the cells looked up in the exported
tables and boxes, and f0 plus the sum must give the model's raw score.
"""

import json

import numpy as np
import pytest

from fen_quill._fen_quill import (
    ExactnessError,
    FenQuillError,
    SerializationError,
    _Booster,
    _Model,
    _TableBank,
)

from rating_tables import cell_of, export_raw, tolerance


def data_for(objective, n=3000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[::13, 2] = np.nan
    f = 0.5 * x[:, 0] + 0.4 * (x[:, 1] > 0) * (x[:, 2] > 0.3) + 0.3 * np.sin(x[:, 3]) * (x[:, 0] > 0)
    if objective == "squared_error":
        y = f + rng.normal(0, 0.3, n)
    elif objective == "logistic":
        y = rng.random(n) < 1 / (1 + np.exp(-2 * f))
    elif objective in ("poisson", "tweedie"):
        y = rng.poisson(np.exp(f))
    else:
        y = rng.gamma(2.0, np.exp(f) / 2) + 0.01
    return x, y.astype(np.float32)


@pytest.mark.parametrize("objective", ["squared_error", "logistic", "poisson", "gamma", "tweedie"])
@pytest.mark.parametrize("order", [1, 2, 3])
def test_exported_tables_reproduce_the_model(objective, order):
    x, y = data_for(objective)
    model = _Booster(n_trees=30, learning_rate=0.3, objective=objective, max_interaction_order=order, max_bin=32).fit(x, y)
    export = json.loads(model.tables(x))
    assert export["link"] == {"squared_error": "Identity", "logistic": "Logit"}.get(objective, "Log")
    assert max(len(t["feature_set"]) for t in export["tables"]) <= order
    raw = model.predict_raw(x)
    np.testing.assert_allclose(export_raw(export, x), raw, rtol=0, atol=tolerance(30, raw))
    # New rows, NaN included, are explained by the same tables.
    fresh, _ = data_for(objective, n=500, seed=9)
    raw = model.predict_raw(fresh)
    np.testing.assert_allclose(export_raw(export, fresh), raw, rtol=0, atol=tolerance(30, raw))

    shares = [t["sobol"] for t in export["tables"]] + [t["sobol"] for t in export["factored"]]
    assert sum(shares) == pytest.approx(1.0, abs=1e-9)
    assert [t["sobol"] for t in export["tables"]] == sorted((t["sobol"] for t in export["tables"]), reverse=True)
    for table in export["tables"]:
        values = np.asarray(table["values"])
        if export["link"] == "Log":
            np.testing.assert_allclose(table["relativities"], np.exp(np.clip(values, -30, 30)), rtol=1e-15)
        else:
            assert table["relativities"] is None
        assert "se_band" not in table
        assert sum(table["support"]) == pytest.approx(x.shape[0] if len(table["feature_set"]) else 0)


def test_document_layout_and_key_order():
    x, y = data_for("poisson")
    text = _Booster(n_trees=5, objective="poisson").fit(x, y).tables(x)
    assert text.startswith('{\n  "format_version": 1,') and not text.endswith("\n")
    doc = json.loads(text)
    assert list(doc) == ["format_version", "schema_version", "mode", "link", "objective", "f0",
                         "reference_measure", "tables", "factored"]
    assert doc["reference_measure"] == {"ProductMarginals": {"laplace": 1.0}}
    assert list(doc["tables"][0]) == ["feature_set", "feature_names", "axes", "shape", "values", "relativities",
                                      "support", "variance", "sobol"]
    assert list(doc["tables"][0]["axes"][0]) == ["raw", "name", "borders", "cells"]


class TestBasis:
    x, y = data_for("poisson")
    model = _Booster(n_trees=20, learning_rate=0.3, objective="poisson", max_interaction_order=2).fit(x, y)
    plain = json.loads(model.tables(x))

    def main_table(self, doc, raw):
        return next(t for t in doc["tables"] if t["feature_set"] == [raw])

    @pytest.mark.parametrize("form", ["named", "positional"])
    def test_rebasing_moves_the_reference_cell_into_f0(self, form):
        raw = self.plain["tables"][0]["feature_set"][0] if len(self.plain["tables"][0]["feature_set"]) == 1 else 0
        before = self.main_table(self.plain, raw)
        basis = ({"reference": [{"feature_set": [raw], "coord": [3]}, {"feature_set": [raw], "coord": [1]}]}
                 if form == "named" else [[[[raw], [3]], [[raw], [1]]]])
        doc = json.loads(self.model.tables(self.x, basis_json=json.dumps(basis)))
        after = self.main_table(doc, raw)
        r = before["values"][3]
        assert after["values"][3] == 0.0
        assert doc["f0"] == pytest.approx(self.plain["f0"] + r, abs=1e-15)
        np.testing.assert_allclose(after["values"], np.asarray(before["values"]) - r, atol=1e-15)
        np.testing.assert_allclose(export_raw(doc, self.x), export_raw(self.plain, self.x), atol=1e-12)

    @pytest.mark.parametrize(
        "basis, exc, message",
        [
            ('{"reference": [{"feature_set": [0], "coord": [1, 2]}]}', FenQuillError,
             "^shape mismatch: rating basis for order-1 table has 2 coordinates$"),
            ('{"reference": [{"feature_set": [0, 1, 2, 3], "coord": [0, 0, 0, 0]}]}', FenQuillError,
             r"^invalid config: rating basis references support \[0, 1, 2, 3\] not present in the bank$"),
            ('{"reference": [{"feature_set": [0], "coord": [99]}]}', FenQuillError,
             "rating basis coordinate 99 outside"),
            ("{not json", SerializationError, "^could not parse RatingBasis JSON: "),
            ('[[[[0]]]]', SerializationError, "struct RatingReference with 2 elements"),
            ('{"reference": 3}', SerializationError, "^could not parse RatingBasis JSON: "),
            # The whole string is the basis: a NUL does not end it.
            ('{"reference": []}\x00 junk', SerializationError,
             "^could not parse RatingBasis JSON: JSON text holds a NUL character at byte 17$"),
            ("\ud800", TypeError, "^argument 'basis_json' must be a str encodable as UTF-8, got a lone surrogate at index 0$"),
        ],
    )
    def test_bad_bases(self, basis, exc, message):
        with pytest.raises(exc, match=message):
            self.model.tables(self.x, basis_json=basis)

    def test_malformed_basis_is_refused_before_binning(self):
        with pytest.raises(SerializationError):
            self.model.tables(np.zeros((3, 7), np.float32), basis_json="{")


class TestArguments:
    x, y = data_for("squared_error", n=500)
    model = _Booster(n_trees=5).fit(x, y)

    @pytest.mark.parametrize(
        "kwargs, measure",
        [
            (dict(ref_measure="Product-Marginals"), {"ProductMarginals": {"laplace": 1.0}}),
            (dict(ref_measure="product", laplace=2.5), {"ProductMarginals": {"laplace": 2.5}}),
            (dict(ref_measure="UNIFORM", laplace=0.0), "Uniform"),
            (dict(), {"ProductMarginals": {"laplace": 1.0}}),
        ],
    )
    def test_reference_measure_reaches_the_document(self, kwargs, measure):
        assert json.loads(self.model.tables(self.x, **kwargs))["reference_measure"] == measure

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            (dict(ref_measure="joint"), FenQuillError, "^invalid config: unknown reference measure `joint`$"),
            (dict(overflow="dense"), FenQuillError,
             "^invalid config: overflow must be 'factored', 'error', or 'sparse', got `dense`$"),
            (dict(overflow=""), FenQuillError,
             "^invalid config: overflow must be 'factored', 'error', or 'sparse', got ``$"),
            (dict(laplace=0.0), FenQuillError, "^invalid config: ProductMarginals laplace must be finite and > 0$"),
            (dict(laplace=1e-50), FenQuillError,
             r"^invalid config: ProductMarginals laplace must be finite and > 0, got 0\.0{49}1 \(0 as float32\)$"),
            (dict(ref_measure=3), TypeError, "argument 'ref_measure'"),
            (dict(laplace="one"), TypeError, "argument 'laplace'"),
            (dict(ref_measure="joint", overflow="dense"), FenQuillError, "unknown reference measure"),
        ],
    )
    @pytest.mark.parametrize("method", ["explain", "tables"])
    def test_parsing(self, method, kwargs, exc, message):
        call = getattr(self.model, method)
        if exc is None:
            call(self.x, **kwargs)
        else:
            with pytest.raises(exc, match=message):
                call(self.x, **kwargs)

    def test_unreadable_x_comes_first(self):
        with pytest.raises(TypeError, match="argument 'x'"):
            self.model.explain(self.x.astype(np.float64), ref_measure="joint")

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            (dict(ref_measure=3, cat_x=5), TypeError, "argument 'ref_measure'"),
            (dict(laplace="one", cat_x=5), TypeError, "argument 'laplace'"),
            (dict(cat_x=5, overflow=3), TypeError, "argument 'cat_x'"),
            (dict(ref_measure="joint", basis_json="{"), FenQuillError, "unknown reference measure"),
            (dict(basis_json="{", overflow="dense"), SerializationError, "^could not parse RatingBasis JSON: "),
            (dict(basis_json=7, cat_x=5), TypeError, "argument 'basis_json'"),
        ],
    )
    def test_arguments_fail_in_their_order(self, kwargs, exc, message):
        call = self.model.tables if "basis_json" in kwargs else self.model.explain
        with pytest.raises(exc, match=message):
            call(self.x, **kwargs)

    def test_approximate_model_is_refused_with_its_reason(self):
        doc = json.loads(self.model.to_json())
        doc["model"]["mode"] = {"Approximate": {"reason": "averaged in a model soup"}}
        approximate = _Model.from_json(json.dumps(doc))
        for call in (approximate.explain, approximate.tables):
            with pytest.raises(ExactnessError, match="^averaged in a model soup$"):
                call(self.x)


class TestOverflow:
    """A three-way table of 2,023,000 cells, over the 2,000,000-cell budget."""

    rng = np.random.default_rng(0)
    x = rng.random((4000, 3)).astype(np.float32)
    y = (np.sin(7 * x[:, 0]) * np.cos(9 * x[:, 1]) * np.sin(11 * x[:, 2]) + 0.1 * rng.normal(size=4000)).astype(
        np.float32)
    model = _Booster(n_trees=310, learning_rate=0.5, max_interaction_order=3, max_bin=254).fit(x, y)

    @pytest.mark.parametrize(
        "overflow, message",
        [
            ("Hard", r"^table budget exceeded: table FeatureSet\(\[0, 1, 2\]\) would materialize 2023000 cells "
                     r"\(budget 2000000\)$"),
            ("SPARSE", r"^table budget exceeded: sparse table FeatureSet\(\[0, 1, 2\]\) density \d\.\d{6} exceeds "
                       r"threshold 0\.050000"),
        ],
    )
    def test_policies_that_refuse(self, overflow, message):
        with pytest.raises(FenQuillError, match=message):
            self.model.explain(self.x[:100], overflow=overflow)

    def test_the_default_factors_the_triple(self):
        doc = json.loads(self.model.tables(self.x[:100]))
        assert [t["feature_set"] for t in doc["factored"]] == [[0, 1, 2]]
        assert all(len(t["feature_set"]) <= 2 for t in doc["tables"])


class TestTableBank:
    def test_score_sobol_and_properties(self):
        x, y = data_for("squared_error")
        model = _Booster(n_trees=20, learning_rate=0.3, max_interaction_order=2, max_bin=16).fit(x, y)
        bank = model.explain(x)
        assert isinstance(bank, _TableBank)
        export = json.loads(model.tables(x))
        assert bank.f0 == export["f0"]
        assert bank.n_tables == len(export["tables"]) + len(export["factored"])
        shares = bank.sobol()
        assert [list(fs) for fs, _ in shares] == [t["feature_set"] for t in export["tables"]]
        assert all(isinstance(s, float) for _, s in shares)
        # A point given by its merged cells scores like the export.
        cells = [cell_of(x[:1, raw], next(a for t in export["tables"] for a in t["axes"] if a["raw"] == raw)["borders"])[0]
                 if any(a["raw"] == raw for t in export["tables"] for a in t["axes"]) else 0 for raw in range(4)]
        assert bank.score_cells([int(c) for c in cells]) == pytest.approx(export_raw(export, x[:1])[0], abs=1e-12)
        assert bank.score_cells([int(c) for c in cells] + [5, 5]) == bank.score_cells([int(c) for c in cells])

    def test_score_cells_errors(self):
        x, y = data_for("squared_error")
        model = _Booster(n_trees=20, learning_rate=0.3, max_interaction_order=1, max_bin=8).fit(x, y)
        bank = model.explain(x)
        with pytest.raises(FenQuillError, match="^shape mismatch: x_cells missing raw feature"):
            bank.score_cells([])
        with pytest.raises(OverflowError, match="cells"):
            bank.score_cells([-1, 0, 0, 0])
        with pytest.raises(TypeError, match="cells"):
            bank.score_cells(["a"])
        # A cell id equal to the axis's cell count is one past its last
        # cell: the caller's input, named with the axis and its cell count.
        export = json.loads(model.tables(x))
        cells = next(t["shape"][0] for t in export["tables"] if t["feature_set"] == [0])
        with pytest.raises(FenQuillError) as info:
            bank.score_cells([cells, 0, 0, 0])
        assert type(info.value) is FenQuillError
        assert str(info.value) == f"invalid input: x_cells cell {cells} of raw feature 0 is outside its {cells} cells"
        bank.score_cells([cells - 1, 0, 0, 0])  # the last cell is in range

    def test_signatures(self):
        assert _TableBank.score_cells.__text_signature__ == "($self, cells)"
        assert _TableBank.sobol.__text_signature__ == "($self)"


def test_model_without_trees_explains_to_its_intercept():
    x, _ = data_for("squared_error", n=100)
    model = _Booster(n_trees=1, min_split_gain=1e30).fit(x, np.ones(100, np.float32))
    bank = model.explain(x)
    assert bank.n_tables == 0 and bank.sobol() == [] and bank.f0 == 1.0
    assert bank.score_cells([0, 0, 0, 0]) == 1.0


def merged_borders(model):
    """Per raw feature, the borders some tree cuts at, read from the model document."""
    doc = json.loads(model.to_json())["model"]
    cuts = {raw: set() for raw in range(len(doc["grids"]))}
    for _, tree in doc["trees"]:
        for split in tree["splits"]:
            cuts[doc["provenance"][split["axis"]]["raw"]].add(split["bin_le"] - 1)
    return {raw: [doc["grids"][raw]["borders"][k] for k in sorted(c)] for raw, c in cuts.items()}


@pytest.fixture(scope="module")
def fitted():
    """A 1000-tree model on 10 continuous features (60,000 rows)."""
    rng = np.random.default_rng(4)
    n = 60000
    x = rng.normal(size=(n, 10)).astype(np.float32)
    y = (x[:, 0] + np.sin(x[:, 1]) + x[:, 2] * x[:, 3] + rng.normal(0, 0.5, n)).astype(np.float32)
    return _Booster(n_trees=1000, learning_rate=0.1, n_jobs=2).fit(x, y), x


class TestCallerChosenBudget:
    """Such a model outgrows the fixed budget of `tables`; the budgeted
    entries explain it."""

    def test_the_fixed_budget_refuses_and_a_chosen_one_explains_exactly(self, fitted):
        model, x = fitted
        size = model.explanation_size(n_rows=x.shape[0])
        assert size["budget_cells"] > 32_000_000 and size["bank_cells"] >= size["budget_cells"]
        with pytest.raises(FenQuillError) as info:
            model.tables(x)
        assert str(info.value) == size["refusal"]
        assert str(info.value).startswith("table budget exceeded: bank would materialize ")
        assert str(info.value).endswith(" cells (budget 32000000)")

        bank = model.explain_with_budget(x, 2_000_000, size["budget_cells"])
        assert bank.n_tables == size["tables"] + size["factored"]
        borders = merged_borders(model)
        rows = x[:400]
        cells = np.stack([cell_of(rows[:, raw], borders[raw]) for raw in range(10)], axis=1)
        scores = np.array([bank.score_cells([int(c) for c in row]) for row in cells])
        np.testing.assert_allclose(scores, model.predict_raw(rows), rtol=1e-5, atol=1e-4)

    def test_a_budget_below_the_estimate_fails_before_the_rows_are_binned(self, fitted):
        model, x = fitted
        need = model.explanation_size()["budget_cells"]
        # x with a column too many would fail to bin: the budget is refused first.
        wrong = np.zeros((3, 11), np.float32)
        for call in (model.explain_with_budget, model.tables_with_budget):
            with pytest.raises(FenQuillError, match=f"^table budget exceeded: bank would materialize {need} cells "
                               f"\\(budget {need - 1}\\)$"):
                call(wrong, 2_000_000, need - 1)


class TestBudgetedEntries:
    x, y = data_for("squared_error")

    def test_at_the_fixed_budget_they_give_what_the_fixed_entries_give(self):
        model = _Booster(n_trees=40, learning_rate=0.3).fit(self.x, self.y)
        assert model.tables_with_budget(self.x, 2_000_000, 32_000_000) == model.tables(self.x)
        assert model.explain_with_budget(self.x, 2_000_000, 32_000_000).sobol() == model.explain(self.x).sobol()

    def test_size_of_a_small_model(self):
        model = _Booster(n_trees=40, learning_rate=0.3).fit(self.x, self.y)
        size = model.explanation_size(n_rows=100)
        export = json.loads(model.tables(self.x))
        cells = sum(len(t["values"]) for t in export["tables"])
        assert size["bank_cells"] == cells
        assert size["tables"] == len(export["tables"]) and size["factored"] == len(export["factored"])
        assert size["refusal"] is None
        assert size["bytes"] == 16 * cells + 100 * 4
        assert model.explanation_size(max_bank_cells=1)["refusal"].startswith("table budget exceeded: bank ")

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda m, x: m.explain_with_budget(x), TypeError, "missing required argument 'max_table_cells'"),
            (lambda m, x: m.tables_with_budget(x, 10), TypeError, "missing required argument 'max_bank_cells'"),
            (lambda m, x: m.explain_with_budget(x, -1, 10), OverflowError, "max_table_cells"),
            (lambda m, x: m.explanation_size(overflow="dense"), FenQuillError, "overflow must be"),
            (lambda m, x: m.explanation_size(n_rows=-1), OverflowError, "n_rows"),
        ],
    )
    def test_argument_errors(self, call, exc, message):
        model = _Booster(n_trees=5).fit(self.x, self.y)
        with pytest.raises(exc, match=message):
            call(model, self.x)

    def test_signatures(self):
        assert _Model.explain_with_budget.__text_signature__ == (
            "($self, x, max_table_cells, max_bank_cells, ref_measure=None, laplace=1.0, cat_x=None, overflow=None)")
        assert _Model.explanation_size.__text_signature__ == (
            "($self, n_rows=0, max_table_cells=2000000, max_bank_cells=32000000, overflow=None)")
