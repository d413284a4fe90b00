/*
 * Checks that the reference-measure and overflow-policy option strings are parsed. Each table
 * pairs an input with the expected tag or policy, or with the exact rendered error; an absent
 * value selects the default. Measure names match without regard to case, and hyphens count as
 * underscores, as the normalised `joint_x` in its error shows. The overflow policy accepts aliases
 * such as `Factor` and `hard` but refuses `sparse-fallback`.
 */
#include "core/explain/explain_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fq::explain {
namespace {

TEST(ParseRefMeasure, AcceptedSpellingsAndRefusals) {
  struct Case {
    std::optional<std::string> text;
    std::optional<RefMeasure::Tag> tag;
    const char* rendered;
  };
  // nullopt means no option was given and falls back to product marginals with the given laplace.
  const Case cases[] = {
      {std::nullopt, RefMeasure::Tag::ProductMarginals, ""},
      {"product", RefMeasure::Tag::ProductMarginals, ""},
      {"Product-Marginals", RefMeasure::Tag::ProductMarginals, ""},
      {"UNIFORM", RefMeasure::Tag::Uniform, ""},
      {"joint", std::nullopt, "invalid config: unknown reference measure `joint`"},
      {"Joint-X", std::nullopt, "invalid config: unknown reference measure `joint_x`"},
      {"", std::nullopt, "invalid config: unknown reference measure ``"},
  };
  for (const Case& c : cases) {
    // Laplace 2.5 is passed to every case but is checked only where the measure is product
    // marginals.
    const auto r = parse_ref_measure(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, 2.5f);
    if (c.tag) {
      ASSERT_TRUE(r.has_value()) << c.text.value_or("None");
      EXPECT_EQ(r->tag, *c.tag);
      if (*c.tag == RefMeasure::Tag::ProductMarginals) {
        EXPECT_EQ(r->laplace, 2.5f);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().render(), c.rendered);
    }
  }
}

// A positive laplace that float32 flushes to zero is refused with the value
// given; the uniform measure ignores laplace, and a subnormal float32 passes.
TEST(ParseRefMeasure, LaplaceFlushedToZeroNamesTheGivenValue) {
  // The error prints the double as given, in full decimal, not in exponent form.
  const std::string tiny = "0." + std::string(49, '0') + "1";  // 1e-50 written out
  // The third argument is the value as given and the second its float32 cast; 1e-50 lies below the
  // smallest float32 subnormal and casts to 0.
  const auto product = parse_ref_measure(std::nullopt, static_cast<float>(1e-50), 1e-50);
  ASSERT_FALSE(product.has_value());
  EXPECT_EQ(product.error().render(),
            "invalid config: ProductMarginals laplace must be finite and > 0, got " + tiny + " (0 as float32)");
  // Uniform does not check laplace, so the same zero-cast value passes.
  EXPECT_TRUE(parse_ref_measure("uniform", static_cast<float>(1e-50), 1e-50).has_value());
  // 1e-40 is a float32 subnormal, still nonzero, so it is accepted.
  const auto subnormal = parse_ref_measure("product", static_cast<float>(1e-40), 1e-40);
  ASSERT_TRUE(subnormal.has_value());
  EXPECT_GT(subnormal->laplace, 0.0f);
}

TEST(ParseTableBudget, PoliciesAndFixedSizes) {
  struct Case {
    std::optional<std::string> text;
    std::optional<OverflowPolicy> policy;
    const char* rendered;
  };
  const Case cases[] = {
      {std::nullopt, OverflowPolicy::Factored, ""},
      {"Factor", OverflowPolicy::Factored, ""},
      {"SPARSE", OverflowPolicy::SparseFallback, ""},
      {"sparse_fallback", OverflowPolicy::SparseFallback, ""},
      {"hard", OverflowPolicy::Error, ""},
      {"dense", std::nullopt, "invalid config: overflow must be 'factored', 'error', or 'sparse', got `dense`"},
      {"", std::nullopt, "invalid config: overflow must be 'factored', 'error', or 'sparse', got ``"},
      {"sparse-fallback", std::nullopt,
       "invalid config: overflow must be 'factored', 'error', or 'sparse', got `sparse-fallback`"},
  };
  for (const Case& c : cases) {
    // Only the policy comes from the text; the size fields must keep their defaults.
    const auto r = parse_table_budget(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    if (c.policy) {
      ASSERT_TRUE(r.has_value()) << c.text.value_or("None");
      EXPECT_EQ(r->overflow, *c.policy);
      // These fixed defaults hold for every accepted policy.
      EXPECT_EQ(r->density_threshold, 0.05);
      EXPECT_EQ(r->max_table_cells, 2000000u);
      EXPECT_EQ(r->max_bank_cells, 32000000u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().render(), c.rendered);
    }
  }
}

}  // namespace
}  // namespace fq::explain
