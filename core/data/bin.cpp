#include "core/data/bin.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/format.h"
#include "core/parallel.h"

namespace fq::data {
namespace {

constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max();

CoreError too_many_rows() { return CoreError::invalid_input("more than u32::MAX rows is out of scope for v1"); }

// Binning counts, for every value, the borders strictly below it. Two ways,
// both branch-free per value:
//
// Buckets. Under the float order (with -0 and +0 as one value, which is how
// they compare) a float maps to a 32-bit key that orders like the float. The
// keys between the lowest and the highest border are cut into at most
// kBuckets equal buckets; a value's bucket gives the number of borders below
// the bucket, and the few borders inside it are compared one by one. A value
// below every border falls in the first bucket and one above every border in
// the last, where the same comparisons count it right; the border list is
// padded with keys no value reaches, so every bucket compares the same
// number of entries. Used when no bucket holds more than kBucketBorders
// borders.
//
// Side-by-side searches. Otherwise one binary search per value; a lone search
// is a chain of dependent loads, but the searches of a block of values are
// independent, so they run step by step side by side and the loads of one
// step overlap. The borders are padded with +inf to 2^k - 1 entries, which
// gives every search the same k steps: "v > +inf" is false for every value.
//
// A NaN goes to the missing bin either way.
constexpr std::size_t kBuckets = 32768;
constexpr std::size_t kBucketBorders = 2;
constexpr std::size_t kMinBucketValues = 65536;
constexpr std::size_t kSideBySide = 16;

std::uint32_t order_key(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v + 0.0f);  // -0 + 0 is +0
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

struct Buckets {
  std::uint32_t low = 0;
  int shift = 0;
  std::uint32_t last = 0;                  // the last bucket's index
  std::vector<std::uint8_t> first;         // borders below each bucket (at most 254)
  std::vector<std::uint32_t> keys;         // border keys, padded
};

// The buckets of `borders`, or nothing when a bucket would hold too many.
std::optional<Buckets> make_buckets(std::span<const float> borders) {
  if (borders.empty()) return std::nullopt;
  Buckets b;
  b.keys.reserve(borders.size() + kBucketBorders);
  for (const float x : borders) b.keys.push_back(order_key(x));
  b.low = b.keys.front();
  const std::uint32_t span = b.keys.back() - b.low;
  while ((span >> b.shift) >= kBuckets) ++b.shift;
  b.last = span >> b.shift;
  b.first.assign(b.last + 2, 0);
  for (const std::uint32_t k : b.keys) ++b.first[((k - b.low) >> b.shift) + 1];
  for (std::size_t i = 1; i < b.first.size(); ++i) {
    if (b.first[i] > kBucketBorders) return std::nullopt;
    b.first[i] = static_cast<std::uint8_t>(b.first[i] + b.first[i - 1]);
  }
  b.first.pop_back();
  b.keys.resize(borders.size() + kBucketBorders, 0xFFFFFFFFu);
  return b;
}

void bin_by_buckets(const Buckets& b, std::span<const float> values, std::uint8_t missing_bin, std::uint8_t* out) {
  // Locals: a byte store may alias anything, so fields read through `b` or
  // the spans would be reloaded after every store.
  const std::uint32_t* const keys = b.keys.data();
  const std::uint8_t* const first = b.first.data();
  const float* const v = values.data();
  const std::size_t n = values.size();
  const std::uint32_t low = b.low;
  const int shift = b.shift;
  const std::uint32_t last = b.last;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t k = order_key(v[r]);
    const std::uint32_t above = k >= low ? (k - low) >> shift : 0;
    const std::uint32_t bucket = above < last ? above : last;
    const std::uint32_t* inside = keys + first[bucket];
    unsigned below = first[bucket];
    for (std::size_t j = 0; j < kBucketBorders; ++j) below += inside[j] < k ? 1u : 0u;
    out[r] = std::isnan(v[r]) ? missing_bin : static_cast<std::uint8_t>(1 + below);
  }
}

Status bin_into(std::span<const float> values, std::span<const float> borders, std::uint8_t missing_bin,
                std::uint8_t* out) {
  if (borders.size() > 254) {
    for (std::size_t r = 0; r < values.size(); ++r) {
      const float v = values[r];
      if (std::isnan(v)) {
        out[r] = missing_bin;
        continue;
      }
      const std::size_t below = borders_below(borders, v);
      if (below > 254) return fail(CoreError::internal("bin index exceeded u8 (borders.len() > 253?)"));
      out[r] = static_cast<std::uint8_t>(1 + below);
    }
    return {};
  }
  if (values.size() >= kMinBucketValues) {
    if (const std::optional<Buckets> buckets = make_buckets(borders)) {
      bin_by_buckets(*buckets, values, missing_bin, out);
      return {};
    }
  }
  std::array<float, 255> padded;
  padded.fill(std::numeric_limits<float>::infinity());
  std::copy(borders.begin(), borders.end(), padded.begin());
  std::uint32_t top = 1;  // the first step; 2 * top - 1 >= borders.size()
  while (2 * top - 1 < borders.size()) top *= 2;
  const auto search = [&](const float* v, std::uint8_t* o, std::size_t n) {
    std::array<std::uint32_t, kSideBySide> pos{};
    for (std::uint32_t step = top; step > 0; step /= 2) {
      for (std::size_t l = 0; l < n; ++l) pos[l] += padded[pos[l] + step - 1] < v[l] ? step : 0;
    }
    for (std::size_t l = 0; l < n; ++l) o[l] = std::isnan(v[l]) ? missing_bin : static_cast<std::uint8_t>(1 + pos[l]);
  };
  const std::size_t n = values.size();
  std::size_t r = 0;
  for (; r + kSideBySide <= n; r += kSideBySide) search(values.data() + r, out + r, kSideBySide);
  search(values.data() + r, out + r, n - r);
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> bin_values(std::span<const float> values, const BorderGrid& grid) {
  std::vector<std::uint8_t> out;
  FQ_TRY(guard_alloc("bin codes", [&] { out.resize(values.size()); }));
  FQ_TRY(bin_into(values, grid.borders, grid.missing_bin, out.data()));
  return out;
}

Result<BinnedMatrix> bin_columns(std::span<const std::span<const float>> columns,
                                 std::optional<std::span<const float>> weights, const BinConfig& config,
                                 std::uint64_t seed) {
  FQ_TRY(config.validate());
  const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();
  for (const auto& c : columns) {
    if (c.size() != n_rows) return fail(CoreError::shape_mismatch("feature columns have unequal lengths"));
  }
  if (weights && weights->size() != n_rows) {
    return fail(CoreError::shape_mismatch(fmt::cat("weight len ", weights->size(), " != n_rows ", n_rows)));
  }
  if (n_rows > kMaxRows) return fail(too_many_rows());

  struct Axis {
    BorderGrid grid;
    std::vector<std::uint8_t> codes;
  };
  FQ_ASSIGN_OR_RETURN(auto axes, par::map<Axis>(columns.size(), [&](std::size_t j) -> Result<Axis> {
                        if (j > std::numeric_limits<std::uint32_t>::max()) {
                          return fail(CoreError::internal("feature index exceeded u32"));
                        }
                        FQ_ASSIGN_OR_RETURN(auto grid, build_grid(columns[j], weights, config, seed,
                                                                  static_cast<std::uint32_t>(j)));
                        FQ_ASSIGN_OR_RETURN(auto codes, bin_values(columns[j], grid));
                        return Axis{std::move(grid), std::move(codes)};
                      }));
  BinnedMatrix m;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  FQ_TRY(guard_alloc("binned matrix", [&] {
    for (std::size_t j = 0; j < axes.size(); ++j) {
      m.data.push_back(std::move(axes[j].codes));
      m.grids.push_back(std::move(axes[j].grid));
      m.provenance.push_back({static_cast<FeatureId>(j), AxisKind::numeric()});
    }
  }));
  return m;
}

Status validate_binned_matrix(const BinnedMatrix& m) {
  if (m.grids.size() != m.data.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("BinnedMatrix grids len ", m.grids.size(), " != data len ", m.data.size())));
  }
  if (m.provenance.size() != m.data.size()) {
    return fail(CoreError::shape_mismatch(
        fmt::cat("BinnedMatrix provenance len ", m.provenance.size(), " != data len ", m.data.size())));
  }
  for (std::size_t j = 0; j < m.data.size(); ++j) {
    const auto& column = m.data[j];
    const auto& g = m.grids[j];
    if (column.size() != m.n_rows) {
      return fail(CoreError::shape_mismatch(
          fmt::cat("BinnedMatrix column ", j, " len ", column.size(), " != n_rows ", m.n_rows)));
    }
    if (g.missing_bin != 0) {
      return fail(CoreError::invalid_input(
          fmt::cat("BinnedMatrix grid ", j, " missing_bin must be 0, got ", g.missing_bin)));
    }
    if (g.n_bins < 1 || g.n_bins > 255) {
      return fail(CoreError::invalid_input(
          fmt::cat("BinnedMatrix grid ", j, " n_bins must be in 1..=255, got ", g.n_bins)));
    }
    if (g.n_bins == 1) {
      if (!g.borders.empty()) {
        return fail(CoreError::invalid_input(
            fmt::cat("BinnedMatrix grid ", j, " has n_bins=1 but ", g.borders.size(), " borders")));
      }
    } else {
      if (g.n_bins != g.borders.size() + 2) {
        return fail(CoreError::invalid_input(fmt::cat("BinnedMatrix grid ", j, " n_bins ", g.n_bins,
                                                      " != borders.len()+2 (", g.borders.size() + 2, ")")));
      }
      for (std::size_t k = 0; k < g.borders.size(); ++k) {
        if (!std::isfinite(g.borders[k])) {
          return fail(CoreError::invalid_input(fmt::cat("BinnedMatrix grid ", j, " border ", k, " must be finite")));
        }
      }
    }
    for (std::size_t k = 1; k < g.borders.size(); ++k) {
      if (!(g.borders[k - 1] < g.borders[k])) {
        return fail(CoreError::invalid_input(fmt::cat("BinnedMatrix grid ", j, " borders must be strictly ascending")));
      }
    }
    for (std::size_t r = 0; r < column.size(); ++r) {
      if (column[r] >= g.n_bins) {
        return fail(CoreError::invalid_input(fmt::cat("BinnedMatrix column ", j, " row ", r, " bin ", column[r],
                                                      " outside grid n_bins ", g.n_bins)));
      }
    }
  }
  return {};
}

}  // namespace fq::data
