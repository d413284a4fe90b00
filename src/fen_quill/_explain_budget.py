"""How large a model's rating tables may grow on this machine.

The compiled module's `tables` and `explain` keep a fixed budget of
32,000,000 dense cells, which 1000-tree models over a dozen continuous
features outgrow. The package explains through the budgeted entries instead
and sets the bank budget from the memory the machine has: every model whose
tables fit comfortably gets them, a large request says what it will use, and
only a request beyond the machine fails, with what it needs, the limit and
what to do about it.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from fen_quill import _fen_quill

log = logging.getLogger("fen_quill")

# The fixed budgets of the compiled `tables`: the bank budget is never set
# below this, so every model `tables` explains is explained here too.
DEFAULT_TABLE_CELLS = 2_000_000
DEFAULT_BANK_CELLS = 32_000_000
# Bytes one dense cell costs at the peak of a rating export: the bank's value
# and support (16) and the cell's text, held once as formatted pieces and
# once as the returned str (about 45 bytes each, measured on 1000-tree
# models).
EXPORT_BYTES_PER_CELL = 110
# The share of the available memory an export may plan to use.
MEMORY_SHARE = 0.6
# Above this many bytes, say what the export is going to use.
LARGE_BYTES = 1 << 30


class TableBudgetError(ValueError):
    """The rating tables of a model need more cells than the limit allows."""


@dataclass(frozen=True)
class Budget:
    max_table_cells: int
    max_bank_cells: int
    cells: int  # dense cells the bank will hold
    bytes: int  # peak bytes of the export, estimated


def available_memory() -> int:
    """Bytes the system can give this process now (MemAvailable), or the
    physical memory where that cannot be read."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (OSError, ValueError):
        return 8 << 30


def _gib(n: int) -> str:
    return f"{n / (1 << 30):.1f} GiB"


def choose_budget(
    model: _fen_quill._Model,
    n_rows: int,
    *,
    max_bank_cells: int | None = None,
    max_table_cells: int = DEFAULT_TABLE_CELLS,
    overflow: str | None = None,
    memory: int | None = None,
) -> Budget:
    """The budget to explain `model` on `n_rows` reference rows with.

    Without `max_bank_cells` the limit is what `MEMORY_SHARE` of the
    available memory holds at `EXPORT_BYTES_PER_CELL`, and never below the
    compiled default. Raises `TableBudgetError` when the model needs more,
    saying how much and what to do.
    """
    size = model.explanation_size(n_rows, max_table_cells, 2**64 - 1, overflow)
    if size["refusal"] is not None:
        # Not the bank: a table the per-table budget and the policy refuse.
        raise TableBudgetError(
            f"{size['refusal']}; raise max_table_cells, or use overflow='factored' (the default) or 'sparse'"
        )
    need = size["budget_cells"]
    export_bytes = size["bank_cells"] * EXPORT_BYTES_PER_CELL + n_rows * model.n_features
    if max_bank_cells is None:
        free = available_memory() if memory is None else memory
        limit = max(DEFAULT_BANK_CELLS, int(free * MEMORY_SHARE) // EXPORT_BYTES_PER_CELL)
        why = f"what {MEMORY_SHARE:.0%} of the {_gib(free)} of memory available holds"
    else:
        limit = max_bank_cells
        why = "max_bank_cells"
    if need > limit:
        raise TableBudgetError(
            f"the rating tables of this model need {need:,} cells (about {_gib(export_bytes)}), "
            f"but the limit is {limit:,} cells ({why}): raise max_bank_cells, fit fewer trees or use "
            "max_interaction_order=2, or use overflow='sparse'"
        )
    if export_bytes > LARGE_BYTES:
        log.info("rating tables: %s cells in %s tables, about %s", f"{size['bank_cells']:,}",
                 size["tables"] + size["factored"], _gib(export_bytes))
    return Budget(max_table_cells, limit, size["bank_cells"], export_bytes)


def rating_tables_json(model: _fen_quill._Model, x: npt.NDArray[np.float32], *,
                       cat_x: Sequence[Sequence[str]] | None = None, ref_measure: str | None = None,
                       laplace: float = 1.0, basis_json: str | None = None, overflow: str | None = None,
                       max_bank_cells: int | None = None, max_table_cells: int = DEFAULT_TABLE_CELLS) -> str:
    """The rating export of `model` on reference rows `x`, at the budget
    `choose_budget` sets."""
    budget = choose_budget(model, x.shape[0], max_bank_cells=max_bank_cells, max_table_cells=max_table_cells,
                           overflow=overflow)
    return model.tables_with_budget(x, budget.max_table_cells, budget.max_bank_cells, ref_measure, laplace,
                                    basis_json, cat_x, overflow)
