/*
 * Orders categorical levels and builds the border grid of a fitted encoder's axis. Levels are
 * sorted by level_before and checked. A border goes between each two neighbours in different bins,
 * so binning a level's encoding gives its own bin.
 */
#include "core/cat/encoder.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/total_order.h"

namespace fq::cat {

bool level_before(const CatLevel& x, const CatLevel& y) {
  // Encodings compare by their total-order keys, so -0 sorts before +0 even though the two are
  // equal as floats.
  const auto kx = total_order_key(x.encoding);
  const auto ky = total_order_key(y.encoding);
  return kx < ky || (kx == ky && x.label < y.label);
}

Result<data::BorderGrid> CatEncoder::border_grid() const {
  return guard_alloc("categorical border grid", [&]() -> Result<data::BorderGrid> {
    // Sorting pointers leaves `levels` untouched and avoids copying labels and member lists.
    std::vector<const CatLevel*> sorted(levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) sorted[l] = &levels[l];
    std::sort(sorted.begin(), sorted.end(), [](const CatLevel* x, const CatLevel* y) { return level_before(*x, *y); });

    data::BorderGrid grid;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const CatLevel& c = *sorted[i];
      if (!std::isfinite(c.encoding)) {
        return fail(CoreError::invalid_input(
            fmt::cat("categorical encoder ", raw, "/", id, " has non-finite encoding for `", c.label, "`")));
      }
      if (c.bin == 0) {
        return fail(CoreError::invalid_input(
            fmt::cat("categorical encoder ", raw, "/", id, " assigned reserved bin 0 to `", c.label, "`")));
      }
      if (i == 0) continue;
      const CatLevel& p = *sorted[i - 1];
      if (c.bin < p.bin) {
        return fail(CoreError::invalid_input("categorical encoder bins must be non-decreasing in encoding order"));
      }
      if (c.bin == p.bin) continue;
      if (!(p.encoding < c.encoding)) {
        return fail(CoreError::invalid_input("categorical encoder split tied encodings across bins"));
      }
      // The sum is taken in double so that two large encodings cannot overflow; e.g. neighbours
      // 0.2 and 0.6 give a border of 0.4.
      float border = static_cast<float>((static_cast<double>(p.encoding) + static_cast<double>(c.encoding)) / 2.0);
      // Between adjacent floats the midpoint rounds to one of them; on c it
      // would put c in p's bin (and could repeat the previous border), while
      // p keeps p below the border and c above it.
      if (!(border < c.encoding)) border = p.encoding;
      if (!std::isfinite(border)) return fail(CoreError::invalid_input("categorical Fisher border is not finite"));
      if (!grid.borders.empty() && !(border > grid.borders.back())) {
        return fail(CoreError::invalid_input("categorical Fisher borders must be strictly ascending"));
      }
      grid.borders.push_back(border);
    }
    // Each gap between borders is a bin, plus bin 0 for missing values: e.g. 2 borders give 3 + 1
    // = 4 bins.
    const std::size_t n_bins = grid.borders.size() + 2;
    if (n_bins >= 65534) return fail(CoreError::invalid_input("categorical n_bins exceeded u16"));
    grid.n_bins = static_cast<std::uint16_t>(n_bins);
    grid.missing_bin = 0;
    return grid;
  });
}

}  // namespace fq::cat
