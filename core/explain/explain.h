// The explanation pipeline: a model and reference data in, a proven table
// bank out.
//
//   refuse approximate models -> check the reference data -> merged grids
//   -> raw tables under the budget -> fold corrections -> weights
//   -> factor oversized triples -> verify the raw tables -> purify
//   -> support -> the five checks on the bank
//
// The pipeline is a free function over the model rather than a member of
// `Model`, so the engine does not depend on the explanation subsystem. It
// runs on the calling thread and only reads the model and the data.
//
// A caller with text arguments and raw columns:
//
//   FQ_ASSIGN_OR_RETURN(auto measure, parse_ref_measure(ref_measure, laplace));  // explain_args.h
//   FQ_ASSIGN_OR_RETURN(auto basis, serialize::parse_rating_basis(basis_json));  // rating_export.h
//   FQ_ASSIGN_OR_RETURN(auto budget, parse_table_budget(overflow));
//   FQ_ASSIGN_OR_RETURN(auto x, engine::bin_serve_columns(numeric, categorical, model.grids,
//                                                       model.provenance, model.schema.cat_encoders));
//   FQ_ASSIGN_OR_RETURN(TableBank bank, explain_with_budget(model, x, measure, budget));
//   // and, for rating tables (serialize/rating_export.h):
//   FQ_ASSIGN_OR_RETURN(auto doc, serialize::to_rating_export(bank, model.link, model.mode, model.schema, basis));
//   FQ_ASSIGN_OR_RETURN(std::string json, serialize::rating_export_json(doc));
//
// The bank answers `score` (cells per raw feature) and `sobol` on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/data/bin.h"
#include "core/engine/model.h"
#include "core/error.h"
#include "core/explain/accumulate.h"
#include "core/explain/bank.h"
#include "core/explain/weights.h"

namespace fq::explain {

// `reference` is laid out like the model's axes (as serving binning makes
// it).
Result<TableBank> explain_with_budget(const engine::Model& model, const data::BinnedMatrix& reference,
                                      const RefMeasure& measure, const ExplainBudget& budget);

// The reference-data checks of the pipeline: columns, grids and provenance
// equal to the model's, full columns and bins inside their grids.
Status check_reference_data(const engine::Model& model, const data::BinnedMatrix& reference);

}  // namespace fq::explain
