/*
 * Checks reference data against a model and runs the explanation pipeline. `check_reference_data`
 * requires the reference's columns, grids and provenance to match the model's, and every bin to
 * lie inside its grid. `explain_steps` chains the stages, and the first stage that fails returns
 * its error. The order matters: weights are built before factoring because centring needs the
 * reference masses, and corrections and shed triple mass are in the raw tables before they are
 * verified. `explain_with_budget` turns allocation exceptions into errors.
 */
#include "core/explain/explain.h"

#include <bit>
#include <new>
#include <stdexcept>

#include "core/explain/checks.h"
#include "core/explain/factored.h"
#include "core/explain/merged.h"
#include "core/explain/purify.h"
#include "core/format.h"

namespace fq::explain {

Status check_reference_data(const engine::Model& model, const data::BinnedMatrix& reference) {
  const std::size_t n = model.provenance.size();
  if (reference.data.size() != n)
    return fail(CoreError::shape_mismatch(
        fmt::cat("serve matrix has ", reference.data.size(), " columns, model has ", n, " features")));
  if (reference.grids.size() != n)
    return fail(CoreError::shape_mismatch(
        fmt::cat("serve matrix has ", reference.grids.size(), " grids, model has ", n, " features")));
  if (reference.provenance.size() != n)
    return fail(CoreError::shape_mismatch(
        fmt::cat("serve matrix has ", reference.provenance.size(), " provenance entries, model has ", n, " features")));
  // A model whose grid count differs from its provenance count is reported as a grid mismatch.
  bool grids_match = model.grids.size() == n;
  for (std::size_t j = 0; grids_match && j < n; ++j) grids_match = data::same_grid(model.grids[j], reference.grids[j]);
  if (!grids_match) return fail(CoreError::shape_mismatch("serve matrix grids do not match model grids"));
  // Provenance is compared as a whole, including order.
  if (reference.provenance != model.provenance)
    return fail(CoreError::shape_mismatch("serve matrix provenance does not match model provenance"));
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<std::uint8_t>& col = reference.data[j];
    if (col.size() != reference.n_rows)
      return fail(CoreError::shape_mismatch(
          fmt::cat("serve column ", j, " len ", col.size(), " != n_rows ", reference.n_rows)));
    const std::uint16_t n_bins = model.grids[j].n_bins;
    // Bins are bounded by the model grid, which has just been shown equal to the reference grid.
    // For example, with n_bins 4, bins 0 to 3 pass and bin 4 fails.
    for (std::size_t i = 0; i < col.size(); ++i)
      if (col[i] >= n_bins)
        return fail(CoreError::invalid_input(
            fmt::cat("serve column ", j, " row ", i, " bin ", col[i], " outside model grid n_bins ", n_bins)));
  }
  return {};
}

namespace {

Result<TableBank> explain_steps(const engine::Model& model, const data::BinnedMatrix& reference,
                                const RefMeasure& measure, const ExplainBudget& budget) {
  // Approximate models are refused with the mode's own reason, before any data is inspected.
  if (!model.mode.is_exact()) return fail(CoreError::exactness(model.mode.reason));
  FQ_TRY(check_reference_data(model, reference));
  FQ_ASSIGN_OR_RETURN(const MergedGrids grids, MergedGrids::from_model(model));
  FQ_ASSIGN_OR_RETURN(Accumulated acc, accumulate(model, grids, budget));
  FQ_TRY(fold_corrections(model, grids, acc.raw));
  FQ_ASSIGN_OR_RETURN(const WeightCache weights, build_weights(reference, grids, measure));
  std::vector<FactoredTriple> triples;
  // Each factored triple folds its trees into boxes and moves their centred mass into pairwise raw
  // tables. The verification that follows can then check the raw tables plus the triples against
  // the model.
  for (const FeatureSet& fs : acc.factored) {
    FQ_ASSIGN_OR_RETURN(FactoredTriple t, factored_shed_into_raw(model, fs, grids, weights, acc.raw));
    triples.push_back(std::move(t));
  }
  // The model's values at the check points serve the bank's checks too when
  // both visit the same features.
  ModelPointValues model_values;
  // `model_values` is filled here and handed to `check_bank`, which reuses it when its feature
  // list matches.
  FQ_TRY(verify_raw_accumulation(model, grids, acc.raw, acc.intercept, triples, &model_values));
  FQ_ASSIGN_OR_RETURN(TableBank bank, purify(std::move(acc.raw), acc.intercept, weights, grids, PurifyMode::SinglePass));
  // The triples are attached after `purify`, which only receives the raw tables.
  bank.factored = std::move(triples);
  // Support counts are filled before the checks run on the bank.
  FQ_TRY(fill_support(bank, grids, reference));
  FQ_TRY(check_bank(model, bank, grids, weights, &model_values));
  return bank;
}

}  // namespace

Result<TableBank> explain_with_budget(const engine::Model& model, const data::BinnedMatrix& reference,
                                      const RefMeasure& measure, const ExplainBudget& budget) {
  // Tables, weights and check points grow with the model; a process that
  // cannot hold them gets an error instead of an exception no caller
  // expects.
  try {
    return explain_steps(model, reference, measure, budget);
  } catch (const std::bad_alloc&) {
    return fail(CoreError::internal("explanation allocation failed"));
  } catch (const std::length_error&) {
    return fail(CoreError::internal("explanation allocation failed"));
  }
}

}  // namespace fq::explain
