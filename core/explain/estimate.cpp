/*
 * Predicts the tables an explanation would build, without allocating any of them. Each tree's
 * feature set is routed once through the budget, in the same way the accumulation routes it: dense
 * under `max_table_cells`, factored for an oversized triple under the Factored policy, sparse
 * under SparseFallback, and otherwise refused but still recorded as sparse. The dense set then
 * gains the correction tables, the pairs and singles of each factored triple, and every lower
 * subset of each table. Finally the dense cells are summed and the table count and byte total are
 * derived from them.
 */
#include "core/explain/estimate.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/explain/merged.h"
#include "core/explain/tensor.h"
#include "core/format.h"

namespace fq::explain {
namespace {

// Every non-empty proper subset of a set of at most three features.
std::vector<FeatureSet> lower_sets(const FeatureSet& fs) {
  std::vector<FeatureSet> out;
  const std::size_t k = fs.order();
  // Masks run from 1 to 2^k - 2, so the empty set and the full set are both skipped. For k = 3
  // this gives six subsets (three singles and three pairs); for k = 1 it gives none. Each subset
  // keeps `fs`'s id order.
  for (unsigned mask = 1; mask + 1 < (1u << k); ++mask) {
    FeatureSet sub;
    for (std::size_t p = 0; p < k; ++p) {
      if ((mask >> p) & 1u) sub.ids.push_back(fs.ids[p]);
    }
    out.push_back(std::move(sub));
  }
  return out;
}

}  // namespace

Result<ExplainEstimate> estimate_explanation(const engine::Model& model, const ExplainBudget& budget,
                                             std::uint64_t n_rows) {
  ExplainEstimate out;
  FQ_ASSIGN_OR_RETURN(const MergedGrids grids, MergedGrids::from_model(model));
  const auto cells_of = [&](const FeatureSet& fs) -> Result<std::uint64_t> {
    FQ_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> extents, merged_extents(grids, fs));
    return product_u64(extents);
  };

  // The tables the trees create, routed as the accumulation routes them.
  std::map<FeatureSet, bool> dense;  // feature set -> dense (else sparse)
  std::set<FeatureSet> factored;
  for (const engine::ScaledTree& st : model.trees) {
    FQ_ASSIGN_OR_RETURN(const FeatureSet fs, tree_features(model, st.tree));
    // A set that is already routed adds nothing, so many trees on one set count its cells only
    // once.
    if (factored.contains(fs) || dense.contains(fs)) continue;
    FQ_ASSIGN_OR_RETURN(const std::uint64_t cells, cells_of(fs));
    if (cells <= budget.max_table_cells) {
      std::uint64_t next = 0;
      if (__builtin_add_overflow(cells, out.budget_cells, &next)) {
        return fail(CoreError::internal("bank cell count overflowed u64"));
      }
      // Only the first refusal is kept, and later tables are still counted. `budget_cells` holds
      // only tree tables that fit the per-table limit.
      if (next > budget.max_bank_cells && !out.refusal) {
        out.refusal = CoreError::table_budget("bank", next, budget.max_bank_cells);
      }
      out.budget_cells = next;
      dense.emplace(fs, true);
    } else if (budget.overflow == OverflowPolicy::Factored && fs.order() == 3) {
      factored.insert(fs);
    } else if (budget.overflow == OverflowPolicy::SparseFallback) {
      dense.emplace(fs, false);
    } else {
      if (!out.refusal) {
        out.refusal = budget.overflow == OverflowPolicy::Factored
                          ? CoreError::table_budget(fmt::cat("only order-3 effects can be factored; ", debug_form(fs)),
                                                    cells, budget.max_table_cells)
                          : CoreError::table_budget(fmt::cat("table ", debug_form(fs)), cells, budget.max_table_cells);
      }
      // A refused set is still counted in `tables` and `sparse`, but its cells are not counted.
      dense.emplace(fs, false);
    }
  }
  // Correction tables and the factored triples' pairs are dense tables of
  // their own; purification adds every lower-order set of every table.
  if (model.correction) {
    for (const engine::CorrectionTable& ct : model.correction->tables) {
      FeatureSet fs;
      for (const std::uint32_t axis : ct.axes) {
        if (axis >= model.provenance.size()) {
          return fail(CoreError::internal(fmt::cat("correction axis ", axis, " absent from provenance")));
        }
        fs.ids.push_back(model.provenance[axis].raw);
      }
      // The ids are sorted so the set compares equal to a tree's set. `emplace` never overwrites
      // an entry, so a set that was already routed sparse stays sparse.
      std::sort(fs.ids.begin(), fs.ids.end());
      dense.emplace(fs, true);
    }
  }
  for (const FeatureSet& fs : factored) {
    for (const FeatureSet& sub : lower_sets(fs)) dense.emplace(sub, true);
  }
  // The keys are copied first, so the loop does not run over sets it inserts itself. One pass is
  // enough because a subset of a subset is itself a subset of the top set. Factored triples are
  // not in `dense`, so their own cells are never counted.
  std::vector<FeatureSet> tops;
  for (const auto& [fs, d] : dense) tops.push_back(fs);
  for (const FeatureSet& fs : tops) {
    for (const FeatureSet& sub : lower_sets(fs)) dense.emplace(sub, true);
  }

  for (const auto& [fs, is_dense] : dense) {
    ++out.tables;
    if (!is_dense) {
      ++out.sparse;
      continue;
    }
    FQ_ASSIGN_OR_RETURN(const std::uint64_t cells, cells_of(fs));
    if (__builtin_add_overflow(out.bank_cells, cells, &out.bank_cells)) {
      return fail(CoreError::internal("bank cell count overflowed u64"));
    }
    out.largest_table = std::max(out.largest_table, cells);
  }
  out.factored = factored.size();
  // Each reference row holds one byte per model grid.
  const std::uint64_t row_bytes = n_rows * model.grids.size();
  // The byte total saturates at the u64 maximum instead of failing.
  if (__builtin_mul_overflow(out.bank_cells, kExplainBytesPerCell, &out.bytes) ||
      __builtin_add_overflow(out.bytes, row_bytes, &out.bytes)) {
    out.bytes = std::numeric_limits<std::uint64_t>::max();
  }
  return out;
}

}  // namespace fq::explain
