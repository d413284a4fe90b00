// The chunked per-row kernels behind the logistic and log-link losses.
//
// Rows are cut into chunks of `kChunkRows` aligned at row 0 (the last chunk
// shorter); fewer than `kChunkRows` rows run as one chunk on the calling
// thread without touching the pool. Each chunk validates and evaluates its
// rows in increasing order and stops at its first invalid row; the pool
// reports the lowest failing chunk, so the error is always that of the lowest
// invalid row, with its absolute index. A deviance is one float64 (Σ w, Σ d)
// pair per chunk, added in chunk order on the calling thread: its value
// depends on n through the chunk boundaries, never on the thread count.
//
// A loss supplies its per-row formulas as a row functor `R`:
//   static constexpr std::string_view name;             the display name
//   bool y_in_range(float y) const;                      the target range
//   CoreError range_error(std::size_t i, float y) const;
//   RowGradHess grad_hess(float y, float x, float w, float floor) const;
//   double deviance(float y, float x, float w) const;
//   RowAll all(float y, float x, float w, float floor) const;  (fused only)
// The kernels are templates on `R` so the row loop holds no indirect call.
//
// Hot loops run without early exit: validity folds into one flag, and only
// a chunk whose flag is down is walked again, check by check in the
// prescribed order, to build the exact error of its first bad row.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/loss/loss.h"
#include "core/parallel.h"

namespace fq::loss {

inline constexpr std::size_t kChunkRows = 8192;

struct RowGradHess {
  float g;
  float h;
};

struct RowAll {
  float g;
  float h;
  double d;
};

struct DevianceSums {
  double w = 0.0;
  double d = 0.0;
};

// The shared inputs of one call. The loss reports differing lengths to the
// user before calling a kernel; each kernel checks them again as a defect,
// since its row loops index raw and weight by y's length.
struct Rows {
  std::span<const float> y;
  std::span<const float> raw;
  std::span<const float> weight;
  std::size_t size() const { return y.size(); }
};

namespace detail {

// Walks rows [begin, end) with every check in its order and returns the
// first failure. Only called for a chunk known to hold one.
template <bool kCheckRange, bool kCheckGradHess, class R>
[[gnu::noinline, gnu::cold]] CoreError first_row_error(const R& row, const Rows& in, float floor, std::size_t begin,
                                                     std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const float y = in.y[i];
    const float x = in.raw[i];
    const float w = in.weight[i];
    if (Status s = check_row(R::name, i, y, x, w); !s) return std::move(s).error();
    if constexpr (kCheckRange) {
      if (!row.y_in_range(y)) return row.range_error(i, y);
    }
    if constexpr (kCheckGradHess) {
      const RowGradHess r = row.grad_hess(y, x, w, floor);
      if (!is_finite(r.g) || !is_finite(r.h)) return non_finite_grad_hess(R::name, i, r.g, r.h);
    }
  }
  return CoreError::internal("loss kernel row error escaped");
}

template <class R>
Status grad_hess_chunk(const R& row, const Rows& in, float floor, float* g, float* h, std::size_t begin,
                       std::size_t end) {
  const float* y = in.y.data();
  const float* x = in.raw.data();
  const float* w = in.weight.data();
  bool ok = true;
  for (std::size_t i = begin; i < end; ++i) {
    const RowGradHess r = row.grad_hess(y[i], x[i], w[i], floor);
    g[i] = r.g;
    h[i] = r.h;
    ok &= inputs_ok(y[i], x[i], w[i]) & is_finite(r.g) & is_finite(r.h);
  }
  if (!ok) [[unlikely]] return fail(first_row_error<false, true>(row, in, floor, begin, end));
  return {};
}

template <class R>
Result<DevianceSums> deviance_chunk(const R& row, const Rows& in, std::size_t begin, std::size_t end) {
  const float* y = in.y.data();
  const float* x = in.raw.data();
  const float* w = in.weight.data();
  bool ok = true;
  DevianceSums s;
  for (std::size_t i = begin; i < end; ++i) {
    ok &= inputs_ok(y[i], x[i], w[i]) & row.y_in_range(y[i]);
    s.w += static_cast<double>(w[i]);
    s.d += row.deviance(y[i], x[i], w[i]);
  }
  if (!ok) [[unlikely]] return fail(first_row_error<true, false>(row, in, 0.0f, begin, end));
  return s;
}

template <class R>
Result<DevianceSums> fused_chunk(const R& row, const Rows& in, float floor, float* g, float* h, std::size_t begin,
                                 std::size_t end) {
  const float* y = in.y.data();
  const float* x = in.raw.data();
  const float* w = in.weight.data();
  bool ok = true;
  DevianceSums s;
  for (std::size_t i = begin; i < end; ++i) {
    const RowAll r = row.all(y[i], x[i], w[i], floor);
    g[i] = r.g;
    h[i] = r.h;
    ok &= inputs_ok(y[i], x[i], w[i]) & row.y_in_range(y[i]) & is_finite(r.g) & is_finite(r.h);
    s.w += static_cast<double>(w[i]);
    s.d += r.d;
  }
  if (!ok) [[unlikely]] return fail(first_row_error<true, true>(row, in, floor, begin, end));
  return s;
}

// Runs chunk(index, begin, end) -> Status over the chunks of n rows.
template <class F>
Status run_chunks(std::size_t n, F&& chunk) {
  if (n < kChunkRows) return chunk(std::size_t{0}, std::size_t{0}, n);
  return par::for_each_chunk<kChunkRows>(n, chunk);
}

// Folds fold(begin, end) -> Result<DevianceSums> over the chunks of n rows
// and adds the partials in chunk order.
template <class F>
Result<DevianceSums> fold_chunks(std::size_t n, F&& fold) {
  if (n < kChunkRows) return fold(std::size_t{0}, n);
  std::vector<DevianceSums> partials;
  try {
    partials.resize(par::chunk_count(n, kChunkRows));
  } catch (...) {
    return fail(CoreError::internal("deviance partials allocation failed"));
  }
  FQ_TRY(par::for_each_chunk<kChunkRows>(n, [&](std::size_t c, std::size_t begin, std::size_t end) -> Status {
    FQ_ASSIGN_OR_RETURN(partials[c], fold(begin, end));
    return {};
  }));
  DevianceSums total;
  for (const DevianceSums& p : partials) {
    total.w += p.w;
    total.d += p.d;
  }
  return total;
}

inline Status check_inputs(const Rows& in) {
  if (in.raw.size() != in.size() || in.weight.size() != in.size()) {
    return fail(CoreError::internal("loss kernel input length escaped"));
  }
  return {};
}

inline Status check_outputs(const Rows& in, std::span<float> g, std::span<float> h) {
  FQ_TRY(check_inputs(in));
  if (g.size() != in.size() || h.size() != in.size()) {
    return fail(CoreError::internal("loss kernel output length escaped"));
  }
  return {};
}

}  // namespace detail

// Validates every row and writes g and h (both already sized to n).
template <class R>
Status fill_grad_hess_parallel(const R& row, const Rows& in, float floor, std::span<float> g, std::span<float> h) {
  FQ_TRY(detail::check_outputs(in, g, h));
  return detail::run_chunks(in.size(), [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
    return detail::grad_hess_chunk(row, in, floor, g.data(), h.data(), begin, end);
  });
}

// Validates every row (target range included) and folds (Σ w, Σ d).
template <class R>
Result<DevianceSums> parallel_deviance_fold(const R& row, const Rows& in) {
  FQ_TRY(detail::check_inputs(in));
  return detail::fold_chunks(in.size(), [&](std::size_t begin, std::size_t end) -> Result<DevianceSums> {
    return detail::deviance_chunk(row, in, begin, end);
  });
}

// Both of the above in one pass over the inputs.
template <class R>
Result<DevianceSums> fill_grad_hess_and_fold_deviance(const R& row, const Rows& in, float floor, std::span<float> g,
                                                      std::span<float> h) {
  FQ_TRY(detail::check_outputs(in, g, h));
  return detail::fold_chunks(in.size(), [&](std::size_t begin, std::size_t end) -> Result<DevianceSums> {
    return detail::fused_chunk(row, in, floor, g.data(), h.data(), begin, end);
  });
}

}  // namespace fq::loss
