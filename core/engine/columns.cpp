/*
 * Bins the columns of a fit or a prediction into a `BinnedMatrix`. Training checks the option
 * lengths and the row cap, builds a grid and codes for each numeric column on the thread team,
 * rejects repeated categorical (raw, encoding) pairs, fits the categorical encoders on the team,
 * and then appends the numeric axes before the categorical ones. Serving settles one row count,
 * resolves each provenance entry to its column (and encoder), bins the resolved axes on the team
 * and only then reports the first resolution error. Both public entry points run their whole path
 * inside `guard_alloc` under their own label.
 */
#include "core/engine/columns.h"

#include <limits>
#include <utility>

#include "core/cat/encoding_map.h"
#include "core/cat/fit.h"
#include "core/format.h"
#include "core/parallel.h"

namespace fq::engine {
namespace {

using data::AxisKind;
using data::AxisProvenance;
using data::BinnedMatrix;
using data::BorderGrid;

// `BinnedMatrix::n_rows` is a `uint32_t`, so both paths check the row count against this cap
// before narrowing it.
constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max();

CoreError too_many_rows() { return CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"); }

// Joins the two identifiers with a slash, for the messages of categorical axes.
std::string raw_and_id(data::FeatureId raw, data::TsEncodingId id) {
  return fmt::cat(fmt::feature_id(raw), "/", fmt::ts_encoding_id(id));
}

// One axis as built: its grid, and one bin code per row under that grid.
struct Axis {
  BorderGrid grid;
  std::vector<std::uint8_t> codes;
};

struct CategoricalAxis {
  Axis axis;
  cat::CatEncoder encoder;
};

// Every check that needs no per-column work runs first, so a bad config or option length fails
// before any grid is built.
Result<FittedBinnedData> train_unguarded(std::span<const NumericColumn> numeric,
                                         std::span<const CategoricalTrainColumn> categorical,
                                         const TrainBinning& b) {
  FQ_TRY(b.config.validate());
  const std::size_t n = b.n_rows;
  if (b.weights && b.weights->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("weight len ", b.weights->size(), " != n_rows ", n)));
  }
  if (b.exposure && b.exposure->size() != n) {
    return fail(CoreError::shape_mismatch(fmt::cat("exposure len ", b.exposure->size(), " != n_rows ", n)));
  }
  if (n > kMaxRows) return fail(too_many_rows());

  // Each numeric column is independent, so its length check, grid and codes all run in one task on
  // the team.
  FQ_ASSIGN_OR_RETURN(std::vector<Axis> numeric_axes,
                      par::map<Axis>(numeric.size(), [&](std::size_t j) -> Result<Axis> {
                        const NumericColumn& c = numeric[j];
                        if (c.values.size() != n) {
                          return fail(CoreError::shape_mismatch(fmt::cat(
                              "numeric raw ", fmt::feature_id(c.raw), " len ", c.values.size(), " != n_rows ", n)));
                        }
                        FQ_ASSIGN_OR_RETURN(BorderGrid grid, data::build_grid(c.values, b.weights, b.config, b.seed, c.raw));
                        FQ_ASSIGN_OR_RETURN(std::vector<std::uint8_t> codes, data::bin_values(c.values, grid));
                        return Axis{std::move(grid), std::move(codes)};
                      }));

  // The duplicate check runs serially before any encoder is fitted, comparing each column with
  // every earlier one. Two columns with the same raw feature and encoding 3 fail as invalid
  // config, while the same raw feature under encodings 3 and 4 gives two axes.
  for (std::size_t k = 0; k < categorical.size(); ++k) {
    const CategoricalColumn& c = categorical[k].column;
    if (c.levels.size() != n) {
      return fail(CoreError::shape_mismatch(
          fmt::cat("categorical raw ", fmt::feature_id(c.raw), " len ", c.levels.size(), " != n_rows ", n)));
    }
    for (std::size_t e = 0; e < k; ++e) {
      const CategoricalColumn& earlier = categorical[e].column;
      if (earlier.raw == c.raw && earlier.encoding == c.encoding) {
        return fail(CoreError::invalid_config(fmt::cat("duplicate categorical encoder ", fmt::ts_encoding_id(c.encoding),
                                                       " for raw ", fmt::feature_id(c.raw))));
      }
    }
  }
  FQ_ASSIGN_OR_RETURN(
      std::vector<CategoricalAxis> categorical_axes,
      par::map<CategoricalAxis>(categorical.size(), [&](std::size_t k) -> Result<CategoricalAxis> {
        const CategoricalColumn& c = categorical[k].column;
        // The fit yields both the encoder and the training encodings; the axis codes come from
        // `fit.training`, not from the encoder's own map.
        FQ_ASSIGN_OR_RETURN(cat::CatFit fit, cat::fit_cat_encoder(c.levels, b.y, b.weights, b.exposure, b.seed, c.raw,
                                                                 c.encoding, categorical[k].config));
        FQ_ASSIGN_OR_RETURN(BorderGrid grid, fit.encoder.border_grid());
        FQ_ASSIGN_OR_RETURN(std::vector<std::uint8_t> codes, data::bin_values(fit.training, grid));
        return CategoricalAxis{Axis{std::move(grid), std::move(codes)}, std::move(fit.encoder)};
      }));

  FittedBinnedData out;
  BinnedMatrix& m = out.matrix;
  // `n` is at most `kMaxRows` here, so the cast keeps its value.
  m.n_rows = static_cast<std::uint32_t>(n);
  // `data`, `grids` and `provenance` are pushed together so that they stay index-aligned. The
  // encoders line up only with the categorical axes, which start after all numeric ones.
  for (std::size_t j = 0; j < numeric_axes.size(); ++j) {
    m.data.push_back(std::move(numeric_axes[j].codes));
    m.grids.push_back(std::move(numeric_axes[j].grid));
    m.provenance.push_back({numeric[j].raw, AxisKind::numeric()});
  }
  for (std::size_t k = 0; k < categorical_axes.size(); ++k) {
    const CategoricalColumn& c = categorical[k].column;
    m.data.push_back(std::move(categorical_axes[k].axis.codes));
    m.grids.push_back(std::move(categorical_axes[k].axis.grid));
    m.provenance.push_back({c.raw, AxisKind::categorical_ts(c.encoding)});
    out.encoders.encoders.push_back(std::move(categorical_axes[k].encoder));
  }
  return out;
}

// The common row count of the columns, or why there is none.
Result<std::size_t> serve_rows(std::span<const NumericColumn> numeric, std::span<const CategoricalColumn> categorical,
                               std::optional<std::size_t> rows) {
  // A given `rows` always sets the count. Without it the first numeric column sets it, or, with no
  // numeric columns, the first categorical one. For example, numeric lengths 5 and 5 with a
  // categorical length of 4 fail, and no columns with no `rows` gives 0.
  std::size_t n_rows = rows.value_or(0);
  if (!numeric.empty()) {
    if (!rows) n_rows = numeric[0].values.size();
    for (const auto& c : numeric) {
      if (c.values.size() != n_rows) return fail(CoreError::shape_mismatch("serve numeric columns have unequal lengths"));
    }
  } else if (!categorical.empty() && !rows) {
    n_rows = categorical[0].levels.size();
  }
  for (const auto& c : categorical) {
    if (c.levels.size() != n_rows) {
      return fail(CoreError::shape_mismatch("serve categorical columns have unequal lengths"));
    }
  }
  return n_rows;
}

// Where the values of one axis come from: a numeric column, or a categorical
// column with the encoder that turns its labels into values.
struct AxisSource {
  // At most one of `numeric` and `categorical` is set, and `encoder` is set only together with
  // `categorical`.
  const NumericColumn* numeric = nullptr;
  const CategoricalColumn* categorical = nullptr;
  const cat::CatEncoder* encoder = nullptr;
};

Result<AxisSource> source_of(std::size_t j, const AxisProvenance& p, std::span<const NumericColumn> numeric,
                             std::span<const CategoricalColumn> categorical, const cat::CatEncoderStore& encoders,
                             std::size_t n_rows) {
  // The whole span is scanned even after a match, so a second column with the same identifier is
  // an error rather than being silently shadowed; columns that match nothing are skipped.
  switch (p.kind.tag) {
    case AxisKind::Tag::Numeric: {
      const NumericColumn* found = nullptr;
      for (const auto& c : numeric) {
        if (c.raw != p.raw) continue;
        if (found != nullptr) {
          return fail(CoreError::shape_mismatch(fmt::cat("duplicate numeric raw column ", fmt::feature_id(p.raw))));
        }
        found = &c;
      }
      if (found == nullptr) {
        return fail(CoreError::shape_mismatch(fmt::cat("missing numeric raw column ", fmt::feature_id(p.raw))));
      }
      if (found->values.size() != n_rows) {
        return fail(CoreError::shape_mismatch(fmt::cat("numeric raw ", fmt::feature_id(p.raw), " len ",
                                                       found->values.size(), " != n_rows ", n_rows)));
      }
      return AxisSource{found, nullptr, nullptr};
    }
    case AxisKind::Tag::CategoricalTS: {
      const data::TsEncodingId id = p.kind.encoding;
      const CategoricalColumn* found = nullptr;
      for (const auto& c : categorical) {
        if (c.raw != p.raw || c.encoding != id) continue;
        if (found != nullptr) {
          return fail(
              CoreError::shape_mismatch(fmt::cat("duplicate categorical raw/id column ", raw_and_id(p.raw, id))));
        }
        found = &c;
      }
      if (found == nullptr) {
        return fail(CoreError::shape_mismatch(fmt::cat("missing categorical raw/id column ", raw_and_id(p.raw, id))));
      }
      if (found->levels.size() != n_rows) {
        return fail(CoreError::shape_mismatch(fmt::cat("categorical raw ", raw_and_id(p.raw, id), " len ",
                                                       found->levels.size(), " != n_rows ", n_rows)));
      }
      const cat::CatEncoder* encoder = encoders.find(p.raw, id);
      if (encoder == nullptr) {
        return fail(CoreError::internal(fmt::cat("categorical encoder ", fmt::ts_encoding_id(id), " for raw feature ",
                                                 fmt::feature_id(p.raw), " not found")));
      }
      return AxisSource{nullptr, found, encoder};
    }
    // A standalone Missing axis has no column to bin from, so it is rejected as input rather than
    // as an internal error.
    case AxisKind::Tag::Missing:
      return fail(
          CoreError::invalid_input(fmt::cat("serve axis ", j, " is a standalone Missing axis; unsupported in v1")));
  }
  // Reached only for a tag outside the cases above.
  return fail(CoreError::internal(fmt::cat("serve axis ", j, " has an unknown kind")));
}

// The bins of one axis: a numeric column under its grid, or a categorical
// column's labels through the encoder's map and then the grid.
Result<std::vector<std::uint8_t>> bin_axis(const AxisSource& s, const BorderGrid& grid) {
  // A categorical column goes through the encoder's map label by label into floats, then through
  // the same `bin_values` as a numeric column.
  if (s.numeric != nullptr) return data::bin_values(s.numeric->values, grid);
  FQ_ASSIGN_OR_RETURN(const cat::EncodingMap map, s.encoder->encoding_map());
  std::vector<float> encoded;
  FQ_TRY(guard_alloc("categorical serving encodings", [&] { encoded.resize(s.categorical->levels.size()); }));
  for (std::size_t r = 0; r < encoded.size(); ++r) encoded[r] = map.encode(s.categorical->levels[r]);
  return data::bin_values(encoded, grid);
}

Result<BinnedMatrix> serve_unguarded(std::span<const NumericColumn> numeric,
                                     std::span<const CategoricalColumn> categorical, std::span<const BorderGrid> grids,
                                     std::span<const AxisProvenance> provenance, const cat::CatEncoderStore& encoders,
                                     std::optional<std::size_t> rows) {
  if (grids.size() != provenance.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("serve grids len ", grids.size(), " != provenance len ", provenance.size())));
  }
  FQ_ASSIGN_OR_RETURN(const std::size_t n_rows, serve_rows(numeric, categorical, rows));
  // The axes are checked in order up to the first that fails; those before
  // it are binned on the team, and a binning error among them comes first,
  // as it would one axis after the other.
  std::vector<AxisSource> sources;
  std::optional<CoreError> failed;
  // The loop stops at the first failing axis, so `sources` holds exactly the axes before it and
  // `sources[j]` still pairs with `grids[j]`.
  for (std::size_t j = 0; j < provenance.size() && !failed; ++j) {
    Result<AxisSource> s = source_of(j, provenance[j], numeric, categorical, encoders, n_rows);
    if (s) {
      sources.push_back(*s);
    } else {
      failed = std::move(s).error();
    }
  }
  BinnedMatrix m;
  // The axes before a failure are binned first; a binning error among them is returned here, ahead
  // of the stored resolution error.
  FQ_ASSIGN_OR_RETURN(m.data, par::map<std::vector<std::uint8_t>>(
                                  sources.size(), [&](std::size_t j) { return bin_axis(sources[j], grids[j]); }));
  if (failed) return fail(std::move(*failed));
  // The row cap is checked only after resolution and binning, so their errors come before this
  // one.
  if (n_rows > kMaxRows) return fail(too_many_rows());
  m.grids.assign(grids.begin(), grids.end());
  m.provenance.assign(provenance.begin(), provenance.end());
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  return m;
}

}  // namespace

Result<FittedBinnedData> bin_train_columns(std::span<const NumericColumn> numeric,
                                           std::span<const CategoricalTrainColumn> categorical,
                                           const TrainBinning& binning) {
  // Runs the whole training path inside `guard_alloc` under the label "training binning".
  return guard_alloc("training binning", [&] { return train_unguarded(numeric, categorical, binning); });
}

Result<BinnedMatrix> bin_serve_columns(std::span<const NumericColumn> numeric,
                                       std::span<const CategoricalColumn> categorical,
                                       std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                       const cat::CatEncoderStore& encoders, std::optional<std::size_t> n_rows) {
  // The serving path gets the same wrapping under "serve binning"; `n_rows` reaches `serve_rows`
  // unchanged.
  return guard_alloc("serve binning",
                     [&] { return serve_unguarded(numeric, categorical, grids, provenance, encoders, n_rows); });
}

}  // namespace fq::engine
