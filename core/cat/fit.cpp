/*
 * Fits a categorical target-statistic encoder from a column of labels and its targets.
 * fit_cat_encoder checks the config and the lengths first. fit_unguarded then turns each row into
 * a weighted (a, b) pair and merges rare labels into one bucket level. It takes the base as Σa /
 * Σb, resolves Auto smoothing to a fixed m, shrinks each level toward the base, then sorts and
 * bins the levels. Last, it computes the per-row training encodings under the chosen leakage
 * scheme. shrunken_encoding, encoding_or_base and resolve_smooth can also be called on their own.
 */
#include "core/cat/fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

#include "core/cat/leakage.h"
#include "core/cat/level_sums.h"
#include "core/format.h"

namespace fq::cat {
namespace {

// Magnitudes from the largest float32 plus half its ulp upwards round to
// infinity; testing before the conversion keeps it defined.
constexpr double kF32Overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;

// NaN and infinities also fail the comparison, so a value that passes converts to a finite float.
bool fits_f32(double v) { return std::fabs(v) < kF32Overflow; }

Status check_lengths(std::size_t n_labels, std::size_t n_y, std::optional<std::span<const float>> weights,
                     std::optional<std::span<const float>> exposure) {
  if (n_labels != n_y) {
    return fail(CoreError::shape_mismatch(fmt::cat("categorical fit: levels=", n_labels, ", y=", n_y)));
  }
  if (weights && weights->size() != n_y) {
    return fail(CoreError::shape_mismatch(fmt::cat("categorical fit: y=", n_y, ", weight=", weights->size())));
  }
  if (exposure && exposure->size() != n_y) {
    return fail(CoreError::shape_mismatch(fmt::cat("categorical fit: y=", n_y, ", exposure=", exposure->size())));
  }
  return {};
}

// Products are formed in float64 from the float32 inputs.
Result<std::vector<RowPair>> row_pairs(std::span<const float> y, std::optional<std::span<const float>> weights,
                                       std::optional<std::span<const float>> exposure, CatTarget target) {
  std::vector<RowPair> pairs(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float w = weights ? (*weights)[i] : 1.0f;
    if (!std::isfinite(y[i]) || !std::isfinite(w) || w < 0.0f) {
      return fail(CoreError::invalid_input(fmt::cat("invalid categorical row ", i, ": y=", y[i], ", weight=", w)));
    }
    if (exposure && !(std::isfinite((*exposure)[i]) && (*exposure)[i] > 0.0f)) {
      return fail(CoreError::invalid_input(
          fmt::cat("categorical exposure[", i, "] must be finite and > 0, got ", (*exposure)[i])));
    }
    // For LogMean the pair is (w·log y, w) and exposure is not used. Otherwise it is (w·y, w·e),
    // or (w·y, w) without exposure: e.g. y 3, w 2 and exposure 0.5 give (6, 1). A zero weight is
    // allowed.
    const double wd = w;
    if (target == CatTarget::LogMean) {
      if (!(y[i] > 0.0f)) {
        return fail(CoreError::invalid_input(fmt::cat("cat_target='log_mean' requires y[", i, "] > 0, got ", y[i])));
      }
      pairs[i] = {wd * std::log(static_cast<double>(y[i])), wd};
    } else {
      pairs[i] = {wd * y[i], exposure ? wd * (*exposure)[i] : wd};
    }
  }
  return pairs;
}

// The levels after rare labels are merged: numbered in ascending label
// order, with the raw labels each stands for.
struct Levels {
  std::vector<std::string_view> labels;
  std::vector<std::vector<std::string>> members;
  std::vector<std::uint32_t> of_row;
};

Result<Levels> merge_rare(std::span<const std::string> labels, std::span<const RowPair> pairs, float min_data) {
  FQ_ASSIGN_OR_RETURN(detail::DenseIds raw, detail::number_labels(labels));
  // Totals are summed for each raw label. Rareness is judged on b, the summed weight, multiplied
  // by exposure when exposure is given.
  const std::vector<RowPair> totals = detail::level_sums(raw.of_row, raw.labels.size(), pairs);
  std::vector<std::uint32_t> by_label(raw.labels.size());
  std::iota(by_label.begin(), by_label.end(), 0u);
  std::sort(by_label.begin(), by_label.end(),
            [&](std::uint32_t x, std::uint32_t y) { return raw.labels[x] < raw.labels[y]; });

  // With a threshold of 0 no label is rare and the reserved label is an
  // ordinary one.
  const bool merging = min_data > 0.0f;
  std::vector<bool> rare(raw.labels.size(), false);
  std::vector<std::string> rare_members;
  // When merging, every label is visited, so the reserved label is rejected wherever it sorts.
  // E.g. with min_data 2 and totals 5, 1, 5 for labels a, b and c, only b is rare.
  for (const std::uint32_t r : by_label) {
    if (!merging) break;
    if (raw.labels[r] == kRareLabel) {
      return fail(CoreError::invalid_input(
          fmt::cat("categorical label `", kRareLabel, "` is reserved for rare buckets")));
    }
    if (totals[r].b < static_cast<double>(min_data)) {
      rare[r] = true;
      rare_members.emplace_back(raw.labels[r]);
    }
  }

  Levels out;
  for (const std::uint32_t r : by_label) {
    if (!rare[r]) out.labels.push_back(raw.labels[r]);
  }
  const bool has_rare = !rare_members.empty();
  // The rare level is inserted where it sorts, which keeps out.labels ascending.
  if (has_rare) out.labels.insert(std::upper_bound(out.labels.begin(), out.labels.end(), kRareLabel), kRareLabel);
  if (out.labels.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::invalid_input("categorical fit supports at most u32::MAX distinct levels"));
  }
  out.members.resize(out.labels.size());
  std::vector<std::uint32_t> level_of_raw(raw.labels.size());
  // Both lists are in ascending label order; the rare level is the one
  // label of `out.labels` that no kept raw label matches.
  for (std::uint32_t l = 0, k = 0; l < out.labels.size(); ++l) {
    if (has_rare && out.labels[l] == kRareLabel) {
      out.members[l] = std::move(rare_members);
      for (std::uint32_t r = 0; r < rare.size(); ++r) {
        if (rare[r]) level_of_raw[r] = l;
      }
      continue;
    }
    while (rare[by_label[k]]) ++k;
    level_of_raw[by_label[k++]] = l;
    out.members[l] = {std::string(out.labels[l])};
  }
  out.of_row.resize(raw.of_row.size());
  for (std::size_t i = 0; i < raw.of_row.size(); ++i) out.of_row[i] = level_of_raw[raw.of_row[i]];
  return out;
}

Result<float> base_statistic(std::span<const RowPair> pairs, CatTarget target) {
  double sum_a = 0.0;
  double sum_b = 0.0;
  for (const RowPair& p : pairs) {
    sum_a += p.a;
    sum_b += p.b;
  }
  // The negated test also rejects a NaN sum; e.g. Σa 6 and Σb 4 give a base of 1.5.
  if (!(sum_b > 0.0)) {
    return fail(CoreError::invalid_input(target == CatTarget::LogMean
                                             ? "categorical log-mean denominator \u03a3w must be > 0"
                                             : "categorical base rate denominator \u03a3w\u00b7e must be > 0"));
  }
  const double base = sum_a / sum_b;
  if (!fits_f32(base)) {
    return fail(CoreError::invalid_input(
        fmt::cat("categorical base target statistic is not representable as f32: ", base)));
  }
  return static_cast<float>(base);
}

// Levels sorted by `level_before`. Ranks count distinct encodings under
// float equality, so -0 and +0 share a bin as they would share one in any
// border grid.
Status assign_fisher_bins(std::span<CatLevel> levels) {
  std::uint64_t distinct = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!std::isfinite(levels[i].encoding)) {
      return fail(CoreError::invalid_input(
          fmt::cat("categorical level `", levels[i].label, "` has non-finite encoding")));
    }
    if (i == 0 || levels[i].encoding != levels[i - 1].encoding) ++distinct;
  }
  // There are at most 254 bins, which leaves bin 0 for missing values. With 254 or fewer distinct
  // encodings, each encoding gets bin rank + 1.
  const std::uint64_t n_bins = std::min<std::uint64_t>(distinct, 254);
  std::uint64_t rank = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0 && levels[i].encoding != levels[i - 1].encoding) ++rank;
    if (rank >= distinct) return fail(CoreError::internal("categorical rank overflow"));
    // With more encodings, ranks are spread evenly over the bins. E.g. 508 distinct encodings put
    // ranks 0 and 1 in bin 1, and rank 507 in bin 254·507/508 + 1 = 254.
    const std::uint64_t bin = n_bins * rank / distinct + 1;
    if (bin > 255) return fail(CoreError::internal("categorical Fisher bin exceeded u8"));
    levels[i].bin = static_cast<std::uint8_t>(bin);
  }
  return {};
}

Result<std::vector<float>> training_encodings(const Levels& levels, std::span<const RowPair> pairs,
                                              const Smooth& smooth, float base, std::uint64_t seed,
                                              const LeakageScheme& scheme) {
  // KFold works on level numbers. The other schemes take each row's level label, and LOO is used
  // for any kind other than KFold and Ordered.
  if (scheme.kind == LeakageScheme::Kind::KFold) {
    return kfold_training_encodings(levels.of_row, static_cast<std::uint32_t>(levels.labels.size()), pairs, smooth,
                                    base, seed, scheme.count);
  }
  std::vector<std::string_view> row_labels(levels.of_row.size());
  for (std::size_t i = 0; i < row_labels.size(); ++i) row_labels[i] = levels.labels[levels.of_row[i]];
  if (scheme.kind == LeakageScheme::Kind::Ordered) {
    return ordered_training_encodings(row_labels, pairs, smooth, base, seed, scheme.count);
  }
  return loo_training_encodings(row_labels, pairs, smooth, base);
}

Result<CatFit> fit_unguarded(std::span<const std::string> labels, std::span<const float> y,
                             std::optional<std::span<const float>> weights,
                             std::optional<std::span<const float>> exposure, std::uint64_t seed, data::FeatureId raw,
                             data::TsEncodingId id, const TsConfig& config) {
  FQ_ASSIGN_OR_RETURN(const std::vector<RowPair> pairs, row_pairs(y, weights, exposure, config.target));
  FQ_ASSIGN_OR_RETURN(Levels levels, merge_rare(labels, pairs, config.min_data_per_group));
  FQ_ASSIGN_OR_RETURN(const float base, base_statistic(pairs, config.target));

  // Row labels are the merged level labels, so m is estimated on the same levels the encoder will
  // hold.
  std::vector<std::string_view> row_labels(pairs.size());
  for (std::size_t i = 0; i < row_labels.size(); ++i) row_labels[i] = levels.labels[levels.of_row[i]];
  FQ_ASSIGN_OR_RETURN(const Smooth smooth, resolve_smooth(row_labels, pairs, config.smooth, base));
  // Emptied once smoothing is resolved; the steps that follow work from level numbers.
  row_labels = {};

  CatFit out;
  out.encoder.raw = raw;
  out.encoder.id = id;
  out.encoder.base = base;
  out.encoder.config = config;
  // The stored config holds the resolved strength, so an Auto config is stored as the Fixed m it
  // resolved to.
  out.encoder.config.smooth = smooth;
  const std::vector<RowPair> sums = detail::level_sums(levels.of_row, levels.labels.size(), pairs);
  out.encoder.levels.resize(levels.labels.size());
  // Index l matches sums[l] and levels.labels[l] only in merge order, so the levels are filled
  // first and sorted only afterwards.
  for (std::size_t l = 0; l < sums.size(); ++l) {
    CatLevel& level = out.encoder.levels[l];
    level.label = std::string(levels.labels[l]);
    level.members = std::move(levels.members[l]);
    FQ_ASSIGN_OR_RETURN(level.encoding, encoding_or_base(smooth, sums[l].a, sums[l].b, base));
    // The weight is the level's total b, the same quantity that was used to judge rareness.
    level.weight = static_cast<float>(sums[l].b);
  }
  std::sort(out.encoder.levels.begin(), out.encoder.levels.end(), level_before);
  FQ_TRY(assign_fisher_bins(out.encoder.levels));

  // Training encodings use the merge numbering in levels.of_row, which sorting encoder.levels does
  // not change. levels.members was moved out above and is not read here.
  FQ_ASSIGN_OR_RETURN(out.training, training_encodings(levels, pairs, smooth, base, seed, config.leakage));
  return out;
}

}  // namespace

Result<CatFit> fit_cat_encoder(std::span<const std::string> labels, std::span<const float> y,
                               std::optional<std::span<const float>> weights,
                               std::optional<std::span<const float>> exposure, std::uint64_t seed,
                               data::FeatureId raw, data::TsEncodingId id, const TsConfig& config) {
  // The config and length checks run outside the allocation guard.
  FQ_TRY(config.validate());
  FQ_TRY(check_lengths(labels.size(), y.size(), weights, exposure));
  return guard_alloc("categorical fit",
                     [&] { return fit_unguarded(labels, y, weights, exposure, seed, raw, id, config); });
}

Result<float> shrunken_encoding(const Smooth& smooth, double sum_wy, double sum_w, float base) {
  if (!std::isfinite(sum_wy) || !std::isfinite(sum_w) || sum_w < 0.0 || !std::isfinite(base)) {
    return fail(CoreError::invalid_input(fmt::cat("invalid categorical shrinkage inputs: sum_wy=", sum_wy,
                                                  ", sum_w=", sum_w, ", base=", base)));
  }
  // Auto must first be turned into Fixed by resolve_smooth.
  if (smooth.kind == Smooth::Kind::Auto) {
    return fail(CoreError::invalid_config("Smooth::Auto requires the full encoder-fit variance estimator"));
  }
  if (!std::isfinite(smooth.m) || smooth.m < 0.0f) {
    return fail(CoreError::invalid_config(fmt::cat("Smooth::Fixed m must be finite and >= 0, got ", smooth.m)));
  }
  const double m = smooth.m;
  if (!(sum_w + m > 0.0)) {
    return fail(CoreError::invalid_input("categorical shrinkage denominator sum_w + m must be > 0"));
  }
  // Shrinks the level mean toward base with strength m: e.g. Σwy 6, Σw 4, base 1 and m 2 give (6 +
  // 2) / (4 + 2) ≈ 1.333, while m 0 gives the raw mean 1.5.
  const double encoding = (sum_wy + static_cast<double>(base) * m) / (sum_w + m);
  if (!fits_f32(encoding)) return fail(CoreError::invalid_input("categorical shrinkage output is not finite"));
  return static_cast<float>(encoding);
}

Result<float> encoding_or_base(const Smooth& smooth, double sum_wy, double sum_w, float base) {
  // A level without weight has no statistic of its own: it takes the prior
  // even when m is 0, where the shrinkage would divide by zero.
  if (!(sum_w > 0.0)) return base;
  return shrunken_encoding(smooth, sum_wy, sum_w, base);
}

Result<Smooth> resolve_smooth(std::span<const std::string_view> levels, std::span<const RowPair> pairs,
                              const Smooth& smooth, float base) {
  // A Fixed strength is returned as given, without reading the rows.
  if (smooth.kind == Smooth::Kind::Fixed) return smooth;
  FQ_TRY(detail::check_rows(levels.size(), pairs.size()));
  return guard_alloc("categorical smoothing", [&]() -> Result<Smooth> {
    FQ_ASSIGN_OR_RETURN(const detail::DenseIds ids, detail::number_labels(levels));
    const std::vector<RowPair> sums = detail::level_sums(ids.of_row, ids.labels.size(), pairs);
    // Levels are visited in ascending label order, the order of their
    // numbers in the fit.
    std::vector<std::uint32_t> order(ids.labels.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return ids.labels[x] < ids.labels[y]; });

    // Only levels with positive weight count toward the total and toward the between-level spread.
    double weight = 0.0;
    for (const std::uint32_t l : order) {
      if (sums[l].b > 0.0) weight += sums[l].b;
    }
    if (!(weight > 0.0)) return fail(CoreError::invalid_input("Smooth::Auto requires positive categorical weight"));
    // between is the weighted mean squared distance of the level means from the base.
    double between = 0.0;
    for (const std::uint32_t l : order) {
      if (!(sums[l].b > 0.0)) continue;
      const double d = sums[l].a / sums[l].b - static_cast<double>(base);
      between += sums[l].b * (d * d);
    }
    between /= weight;
    // within is the weighted mean squared distance of each row's ratio a/b from its level mean. In
    // the fit every b is at least 0, so a row with b > 0 also gives its level b > 0.
    double within = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!(pairs[i].b > 0.0)) continue;
      const RowPair& level = sums[ids.of_row[i]];
      const double d = pairs[i].a / pairs[i].b - level.a / level.b;
      within += pairs[i].b * (d * d);
    }
    within /= weight;

    constexpr double kFlat = 1e-12;
    constexpr double kMaxM = 1e6;
    double m = 0.0;
    // m is within / between, capped at 1e6: e.g. within 0.2 and between 0.04 give m 5. A near-zero
    // between gives m 0 when within is also near zero, and 1e6 otherwise.
    if (between <= kFlat) {
      m = within <= kFlat ? 0.0 : kMaxM;
    } else {
      m = std::min(within / between, kMaxM);
    }
    if (!std::isfinite(m) || m < 0.0) {
      return fail(CoreError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength"));
    }
    return Smooth{Smooth::Kind::Fixed, static_cast<float>(m)};
  });
}

}  // namespace fq::cat
