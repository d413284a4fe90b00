"""The package's table budget: as large as the machine comfortably holds."""

import json
import logging

import numpy as np
import pytest

from fen_quill import _explain_budget
from fen_quill._explain_budget import DEFAULT_BANK_CELLS, TableBudgetError, choose_budget, rating_tables_json
from fen_quill._fen_quill import _Booster


@pytest.fixture(scope="module")
def model_and_x():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(4000, 4)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2] + rng.normal(0, 0.3, 4000)).astype(np.float32)
    return _Booster(n_trees=60, learning_rate=0.3).fit(x, y), x


def test_the_budget_follows_the_memory_and_never_drops_below_the_default(model_and_x):
    model, x = model_and_x
    need = model.explanation_size()["budget_cells"]
    cells = model.explanation_size()["bank_cells"]
    big = choose_budget(model, 100, memory=1 << 40)
    assert big.max_bank_cells == int((1 << 40) * _explain_budget.MEMORY_SHARE) // _explain_budget.EXPORT_BYTES_PER_CELL
    assert big.cells == cells
    assert big.bytes == cells * _explain_budget.EXPORT_BYTES_PER_CELL + 100 * 4
    small = choose_budget(model, 100, memory=1 << 20)
    assert small.max_bank_cells == DEFAULT_BANK_CELLS >= need


def test_a_model_beyond_the_limit_fails_saying_what_it_needs_and_what_to_do(model_and_x):
    model, _ = model_and_x
    need = model.explanation_size()["budget_cells"]
    with pytest.raises(TableBudgetError) as info:
        choose_budget(model, 0, max_bank_cells=need - 1)
    text = str(info.value)
    assert f"need {need:,} cells" in text and f"the limit is {need - 1:,} cells (max_bank_cells)" in text
    for advice in ("raise max_bank_cells", "fewer trees", "max_interaction_order=2", "overflow='sparse'"):
        assert advice in text
    assert choose_budget(model, 0, max_bank_cells=need).max_bank_cells == need


def test_a_table_the_policy_refuses_says_so(model_and_x):
    model, _ = model_and_x
    with pytest.raises(TableBudgetError, match="^table budget exceeded: table FeatureSet.*overflow='factored'"):
        choose_budget(model, 0, max_table_cells=4, overflow="error")


def test_large_exports_say_what_they_will_use(model_and_x, monkeypatch, caplog):
    model, x = model_and_x
    monkeypatch.setattr(_explain_budget, "LARGE_BYTES", 0)
    with caplog.at_level(logging.INFO, logger="fen_quill"):
        choose_budget(model, x.shape[0], memory=1 << 40)
    assert "rating tables:" in caplog.text and "cells in" in caplog.text


def test_the_export_is_the_compiled_one(model_and_x):
    model, x = model_and_x
    assert rating_tables_json(model, x) == model.tables(x)
    doc = json.loads(rating_tables_json(model, x, ref_measure="uniform"))
    assert doc["reference_measure"] == "Uniform"
