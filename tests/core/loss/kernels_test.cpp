// The chunked kernels: chunk geometry, reduction order, error reporting and
// thread-count independence, first with a toy row functor whose sums expose
// the order of additions, then through the losses that use the kernels.
#include "core/loss/kernels.h"

#include <gtest/gtest.h>

#include "tests/core/loss/loss_fixture.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/loss/log_link.h"
#include "core/loss/logistic.h"
#include "core/parallel.h"
#include "tests/core/threads.h"

namespace fq::loss {
namespace {

using namespace fq::loss::testing;


// g = x · w, h = max(w, floor), d = y; a negative y is out of range.
struct ToyRow {
  // Prefix of the row error messages the kernels build, as in "toy y[10000] ..." below.
  static constexpr std::string_view name = "toy";
  // When set, each row call stores true here if it runs inside a parallel region, so a test can
  // tell whether the work left the calling thread.
  std::atomic<bool>* saw_pool = nullptr;

  void note() const {
    if (saw_pool != nullptr && par::in_parallel_region()) saw_pool->store(true);
  }
  // Only the deviance and fused kernels ask this, so a negative y fails there but not in the
  // gradient kernel.
  bool y_in_range(float y) const { return y >= 0.0f; }
  CoreError range_error(std::size_t i, float) const {
    return CoreError::invalid_input("toy: y[" + std::to_string(i) + "] out of range");
  }
  // Ignores y, so the gradient kernel never meets a range error.
  RowGradHess grad_hess(float, float x, float w, float floor) const {
    note();
    return {x * w, std::max(w, floor)};
  }
  // The deviance is y itself, so a deviance sum is the sum of y and shows the order in which rows
  // were added.
  double deviance(float y, float, float) const {
    note();
    return y;
  }
  RowAll all(float y, float x, float w, float floor) const {
    note();
    return {x * w, std::max(w, floor), y};
  }
};

// Rows default to y 1, raw 0.5 and weight 1; tests overwrite single entries before calling rows().
struct Inputs {
  Vec y, raw, w;
  explicit Inputs(std::size_t n) : y(n, 1.0f), raw(n, 0.5f), w(n, 1.0f) {}
  Rows rows() const { return Rows{y, raw, w}; }
};

// Each kernel result must be the same for every thread count listed here.
constexpr int kThreadCounts[] = {1, 2, 7};

TEST(Kernels, ChunkPartialsAreAddedInChunkOrder) {
  // Row 0 holds 1e16, every other row 1. Within chunk 0 each +1 is lost
  // (half an ulp of 1e16, ties to even); chunks 1 and 2 sum to 8192 and 6
  // on their own, and 1e16 + 8192 + 6 is exact. A single running sum would
  // give 1e16.
  Inputs in(2 * kChunkRows + 6);
  in.y[0] = 1e16f;
  // 1e16f is not exactly 1e16, so the expected sum starts from its float value.
  const double first = static_cast<double>(1e16f);
  for (int t : kThreadCounts) {
    const auto guard = fq::testing::exactly_threads(t);
    auto sums = parallel_deviance_fold(ToyRow{}, in.rows());
    ASSERT_TRUE(sums.has_value());
    // Chunk 0 keeps only the first row's value, chunk 1 adds 8192 and chunk 2 adds 6.
    EXPECT_EQ(sums->d, first + 8198.0) << t << " threads";
    // Every weight is 1, so the weight sum is the row count.
    EXPECT_EQ(sums->w, static_cast<double>(in.y.size()));
    Vec g(in.y.size()), h(in.y.size());
    // The fused kernel folds the same deviance chunks, so it must give the same order-dependent
    // sum.
    auto fused = fill_grad_hess_and_fold_deviance(ToyRow{}, in.rows(), 1e-16f, g, h);
    ASSERT_TRUE(fused.has_value());
    EXPECT_EQ(fused->d, first + 8198.0) << t << " threads";
  }
}

TEST(Kernels, EveryRowOnceAtChunkBoundaries) {
  // Row counts at and around one and two chunks, plus zero and a count whose last chunk is short.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunkRows - 1, kChunkRows, kChunkRows + 1,
                        2 * kChunkRows, std::size_t{20000}}) {
    Inputs in(n);
    for (std::size_t i = 0; i < n; ++i) {
      in.y[i] = static_cast<float>(i);
      in.raw[i] = static_cast<float>(i % 13);
      in.w[i] = static_cast<float>(i % 3);
    }
    // Σ i and Σ (i mod 3) are exact in float64.
    double sum_w = 0;
    for (std::size_t i = 0; i < n; ++i) sum_w += static_cast<double>(i % 3);
    // The sum of i for i < n is n(n-1)/2; for 20000 rows that is 199990000.
    const double sum_d = n == 0 ? 0.0 : static_cast<double>(n) * static_cast<double>(n - 1) / 2;
    for (int t : kThreadCounts) {
      const auto guard = fq::testing::exactly_threads(t);
      // The NaN fill makes any row the kernel skipped fail the checks below.
      Vec g(n, kNaN), h(n, kNaN);
      ASSERT_TRUE(fill_grad_hess_parallel(ToyRow{}, in.rows(), 1e-16f, g, h).has_value());
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(g[i], in.raw[i] * in.w[i]) << n << " rows, row " << i;
        ASSERT_EQ(h[i], std::max(in.w[i], 1e-16f)) << n << " rows, row " << i;
      }
      auto dev = parallel_deviance_fold(ToyRow{}, in.rows());
      ASSERT_TRUE(dev.has_value());
      EXPECT_EQ(dev->d, sum_d) << n << " rows, " << t << " threads";
      EXPECT_EQ(dev->w, sum_w) << n << " rows";
      Vec g2(n, kNaN), h2(n, kNaN);
      auto fused = fill_grad_hess_and_fold_deviance(ToyRow{}, in.rows(), 1e-16f, g2, h2);
      ASSERT_TRUE(fused.has_value());
      EXPECT_EQ(fused->d, sum_d);
      EXPECT_EQ(fused->w, sum_w);
      // The fused kernel must write exactly the same bits as the separate gradient kernel.
      EXPECT_EQ(std::memcmp(g.data(), g2.data(), n * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(h.data(), h2.data(), n * sizeof(float)), 0);
    }
  }
}

TEST(Kernels, FewerThanOneChunkOfRowsStayOnTheCallingThread) {
  const auto guard = fq::testing::exactly_threads(2);
  // One row short of a chunk, and three full chunks, with two threads available.
  for (std::size_t n : {kChunkRows - 1, 3 * kChunkRows}) {
    const Inputs in(n);
    Vec g(n), h(n);
    std::atomic<bool> saw_pool{false};
    const ToyRow row{&saw_pool};
    ASSERT_TRUE(fill_grad_hess_parallel(row, in.rows(), 1e-16f, g, h).has_value());
    ASSERT_TRUE(parallel_deviance_fold(row, in.rows()).has_value());
    ASSERT_TRUE(fill_grad_hess_and_fold_deviance(row, in.rows(), 1e-16f, g, h).has_value());
    // The pool is used exactly when there is at least one full chunk.
    EXPECT_EQ(saw_pool.load(), n >= kChunkRows) << n << " rows";
  }
}

TEST(Kernels, ErrorsNameTheLowestBadRowByItsAbsoluteIndex) {
  struct Case {
    const char* what;
    std::function<void(Inputs&)> spoil;
    std::string grad_hess;  // the message of the gradient kernel
    std::string deviance;   // the message of the two deviance kernels
  };
  // At 8192 rows per chunk (per the sums above), row 3 lies in the first chunk, rows 8192 to 15000
  // in the second and row 19999 in the short third. "<ok>" is the text expected when the call
  // succeeds. In the two-chunk case row 3 must win over row 15000 at every thread count. 3e38
  // times 2 overflows float32 to inf, and only the gradient side computes that product.
  const std::vector<Case> cases{
      {"nan in a middle chunk", [](Inputs& in) { in.y[10000] = kNaN; }, "toy y[10000] must be finite, got NaN",
       "toy y[10000] must be finite, got NaN"},
      {"two chunks fail", [](Inputs& in) { in.raw[15000] = kNaN; in.w[3] = -1; },
       "toy weight[3] must be finite and >= 0, got -1", "toy weight[3] must be finite and >= 0, got -1"},
      {"range only where a deviance is computed", [](Inputs& in) { in.y[8192] = -7; }, "<ok>",
       "toy: y[8192] out of range"},
      {"overflowing g", [](Inputs& in) { in.raw[12345] = 3e38f; in.w[12345] = 2; },
       "toy grad_hess row 12345 produced non-finite g/h: g=inf, h=2", "<ok>"},
      {"last row of a short last chunk", [](Inputs& in) { in.y[19999] = -std::numeric_limits<float>::infinity(); },
       "toy y[19999] must be finite, got -inf", "toy y[19999] must be finite, got -inf"},
  };
  for (const Case& c : cases) {
    Inputs in(20000);
    c.spoil(in);
    for (int t : kThreadCounts) {
      const auto guard = fq::testing::exactly_threads(t);
      Vec g(in.y.size()), h(in.y.size());
      EXPECT_EQ(message_of(fill_grad_hess_parallel(ToyRow{}, in.rows(), 1e-16f, g, h)), c.grad_hess)
          << c.what << ", " << t << " threads";
      EXPECT_EQ(message_of(parallel_deviance_fold(ToyRow{}, in.rows())), c.deviance) << c.what;
      // The fused pass checks everything the two others check.
      const std::string fused = c.deviance != "<ok>" ? c.deviance : c.grad_hess;
      EXPECT_EQ(message_of(fill_grad_hess_and_fold_deviance(ToyRow{}, in.rows(), 1e-16f, g, h)), fused) << c.what;
    }
  }
}

TEST(Kernels, LengthsThatEscapedTheLossChecksAreADefect) {
  // The losses check lengths first; a caller that skipped them gets an
  // internal error before any row is read.
  struct Case {
    const char* what;
    std::size_t raw, w, g, h;
    std::string fill;  // the two kernels that write g and h
    std::string fold;  // the deviance kernel, which writes nothing
  };
  const std::string input = "loss kernel input length escaped";
  const std::string output = "loss kernel output length escaped";
  // "inputs before outputs" has both a short weight and a short h and still gets the input
  // message, so input lengths are checked first. The deviance kernel takes no g or h, so bad
  // output lengths leave it succeeding.
  const std::vector<Case> cases{
      {"short raw", 3, 10, 10, 10, input, input},
      {"long raw", 11, 10, 10, 10, input, input},
      {"short weight", 10, 0, 10, 10, input, input},
      {"inputs before outputs", 10, 9, 10, 4, input, input},
      {"short h", 10, 10, 10, 9, output, "<ok>"},
      {"long g", 10, 10, 12, 10, output, "<ok>"},
  };
  for (const Case& c : cases) {
    const Vec y(10, 1.0f), raw(c.raw, 0.5f), w(c.w, 1.0f);
    const Rows rows{y, raw, w};
    Vec g(c.g), h(c.h);
    const Status fill = fill_grad_hess_parallel(ToyRow{}, rows, 1e-16f, g, h);
    ASSERT_FALSE(fill.has_value()) << c.what;
    EXPECT_EQ(fill.error().kind(), CoreError::Kind::Internal) << c.what;
    EXPECT_EQ(fill.error().message(), c.fill) << c.what;
    EXPECT_EQ(message_of(fill_grad_hess_and_fold_deviance(ToyRow{}, rows, 1e-16f, g, h)), c.fill) << c.what;
    EXPECT_EQ(message_of(parallel_deviance_fold(ToyRow{}, rows)), c.fold) << c.what;
  }
}

// The losses behind the kernels.

struct KernelLoss {
  std::string name;
  std::function<std::unique_ptr<Loss>()> make;
};

std::vector<KernelLoss> kernel_losses() {
  return {
      {"logistic", make_logistic},
      {"poisson", make_poisson},
      {"gamma", make_gamma},
      {"tweedie", [] { return std::move(*make_tweedie(1.7f)); }},
  };
}

struct Data {
  Vec y, raw, w;
};

// Targets fit each loss's range. Logistic gets 0 or 1 on about 30% of rows each and a fraction
// otherwise. Gamma gets [0.1, 9.1). The others get [0, 9), with Poisson zero on every third row.
// Every 17th weight is zero, and raw scores lie in [-3, 3).
Data random_data(const std::string& loss, std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0, 1), x(-3, 3);
  Data d{Vec(n), Vec(n), Vec(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const float v = u(gen);
    d.y[i] = loss == "logistic" ? (v < 0.3f ? 0.0f : (v < 0.6f ? 1.0f : v)) : (loss == "gamma" ? 0.1f + 9 * v : 9 * v);
    if (loss == "poisson" && i % 3 == 0) d.y[i] = 0;
    d.raw[i] = x(gen);
    d.w[i] = i % 17 == 0 ? 0.0f : 3 * u(gen);
  }
  return d;
}

// Compares byte patterns, so signed zeros and NaNs must match exactly; the sizes must agree first.
bool same_bits(const Vec& a, const Vec& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(KernelLosses, ResultsAreBitIdenticalForAnyThreadCountAndFusedEqualsTwoPasses) {
  for (const KernelLoss& kl : kernel_losses()) {
    const auto loss = kl.make();
    for (std::size_t n : {kChunkRows - 1, kChunkRows + 1, std::size_t{20000}}) {
      // Seeding with n gives each size its own data, repeatable across runs.
      const Data d = random_data(kl.name, n, static_cast<unsigned>(n));
      GradHess first;
      float first_dev = 0;
      {
        // The single-threaded run is the reference that every other thread count must equal bit
        // for bit.
        const auto guard = fq::testing::exactly_threads(1);
        ASSERT_TRUE(loss->grad_hess(d.y, d.raw, d.w, first).has_value());
        first_dev = loss->deviance(d.y, d.raw, d.w).value();
      }
      for (int t : kThreadCounts) {
        const auto guard = fq::testing::exactly_threads(t);
        GradHess two, fused;
        ASSERT_TRUE(loss->grad_hess(d.y, d.raw, d.w, two).has_value());
        const float dev = loss->deviance(d.y, d.raw, d.w).value();
        const float fused_dev = loss->grad_hess_and_deviance(d.y, d.raw, d.w, fused).value();
        const std::string where = kl.name + ", " + std::to_string(n) + " rows, " + std::to_string(t) + " threads";
        EXPECT_TRUE(same_bits(two.g, first.g) && same_bits(two.h, first.h)) << where;
        EXPECT_TRUE(same_bits(fused.g, first.g) && same_bits(fused.h, first.h)) << where;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dev), std::bit_cast<std::uint32_t>(first_dev)) << where;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fused_dev), std::bit_cast<std::uint32_t>(first_dev)) << where;
      }
    }
  }
}

TEST(KernelLosses, PoissonDevianceIsTheSumOfChunkSumsInChunkOrder) {
  const std::size_t n = 20000;
  Data d = random_data("poisson", n, 5);
  // Widely spread weights make the order of additions visible in float64.
  for (std::size_t i = 0; i < n; ++i) d.w[i] = std::ldexp(d.w[i], static_cast<int>(i % 40) - 20);
  const auto row_d = [&](std::size_t i) {
    // Mirrors the Poisson row: raw is clamped to [-30, 30] and exponentiated in float32 before
    // widening.
    const double mu = std::exp(std::min(std::max(d.raw[i], -30.0f), 30.0f));
    const double y = d.y[i];
    // The y·ln(y/μ) term is taken as 0 for a zero target.
    const double t = y > 0 ? y * std::log(y / mu) : 0.0;
    return 2 * static_cast<double>(d.w[i]) * (t - (y - mu));
  };
  double total = 0;
  // Sums each chunk of kChunkRows rows in float64, then adds the chunk sums in chunk order; the
  // loss's float result must match this exactly.
  for (std::size_t begin = 0; begin < n; begin += kChunkRows) {
    double chunk = 0;
    for (std::size_t i = begin; i < std::min(n, begin + kChunkRows); ++i) chunk += row_d(i);
    total += chunk;
  }
  for (int t : kThreadCounts) {
    const auto guard = fq::testing::exactly_threads(t);
    EXPECT_EQ(Poisson{}.deviance(d.y, d.raw, d.w).value(), static_cast<float>(total)) << t << " threads";
  }
}

TEST(KernelLosses, ANanInRowTenThousandIsReportedAsRowTenThousand) {
  for (const KernelLoss& kl : kernel_losses()) {
    const auto loss = kl.make();
    Data d = random_data(kl.name, 20000, 9);
    // A NaN target in row 10000 falls in the second chunk, so the message must carry the absolute
    // row and not an index within the chunk.
    d.y[10000] = kNaN;
    const std::string expected = kl.name + " y[10000] must be finite, got NaN";
    for (int t : kThreadCounts) {
      const auto guard = fq::testing::exactly_threads(t);
      GradHess gh;
      // All three entry points check that y is finite, so each reports the same message.
      EXPECT_EQ(message_of(loss->grad_hess(d.y, d.raw, d.w, gh)), expected) << t << " threads";
      EXPECT_EQ(message_of(loss->deviance(d.y, d.raw, d.w)), expected) << t << " threads";
      EXPECT_EQ(message_of(loss->grad_hess_and_deviance(d.y, d.raw, d.w, gh)), expected) << t << " threads";
    }
  }
}

}  // namespace
}  // namespace fq::loss
