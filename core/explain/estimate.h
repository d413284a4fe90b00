// What an explanation of a model will hold, known before any table is built.
//
// The tables of a bank follow from the model alone: one per feature set its
// trees (and correction tables) touch, sized by the merged cells of those
// features, plus every lower-order table the purification moves mass into
// (every non-empty subset of a table's features). `estimate_explanation`
// walks the trees exactly as the accumulation does, so it knows which sets
// the budget sends to factoring or refuses, and sums the cells of the final
// bank. A caller can size the budget, or refuse a request it cannot hold,
// before anything large is allocated.
#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/accumulate.h"

namespace fq::explain {

struct ExplainEstimate {
  // Dense cells of the tables built from the trees: what `max_bank_cells`
  // is checked against.
  std::uint64_t budget_cells = 0;
  // Dense cells of every table of the finished bank (lower-order tables the
  // purification creates and the factored triples' own tables included).
  std::uint64_t bank_cells = 0;
  // Cells of the largest single table.
  std::uint64_t largest_table = 0;
  std::uint64_t tables = 0;    // tables of the finished bank
  std::uint64_t factored = 0;  // triples that would be factored
  std::uint64_t sparse = 0;    // tables kept sparse (their cells are not counted)
  // Bytes the explanation holds at its peak for the tables and the
  // reference rows, without the rating export's text.
  std::uint64_t bytes = 0;
  // Set when the budget refuses the explanation: the error accumulation
  // would return, before any table is allocated.
  std::optional<CoreError> refusal;
};

// Bytes an explanation holds per dense table cell while it runs (the cell's
// value and its support count, and the working copies of purification).
inline constexpr std::uint64_t kExplainBytesPerCell = 16;

// `n_rows`: the reference rows the explanation will read (their bins count
// in `bytes`).
Result<ExplainEstimate> estimate_explanation(const engine::Model& model, const ExplainBudget& budget,
                                             std::uint64_t n_rows = 0);

}  // namespace fq::explain
