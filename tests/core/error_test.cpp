/*
 * Tests CoreError: each kind's declaration-order discriminant and its rendered "prefix: message"
 * line, and the fixed invariant texts. It also tests the Result and Status macros that forward
 * errors unchanged, and guard_alloc, which turns std::bad_alloc into an Internal error. half,
 * quarter and check_even are small helpers that give the macros a failing path and a passing path.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <new>

namespace fq {
namespace {

// kind is compared against the enum cast to int; text is the expected render().
struct RenderCase {
  CoreError error;
  int kind;  // the declaration-order discriminant
  const char* text;
};

// Every kind with its discriminant and whole line, and the Invariant kind
// once per invariant; texts written out from the error tables.
TEST(CoreError, EveryKindRendersWithItsDiscriminantAndPrefix) {
  // Kinds are numbered 0 to 8 in order, and all six invariants share kind 4. The table_budget
  // cases show the uint64 maximum printed in full, and zero cells with zero budget still
  // rendering.
  const RenderCase cases[] = {
      {CoreError::invalid_input("y[3] is NaN"), 0, "invalid input: y[3] is NaN"},
      {CoreError::dtype_mismatch("float32"), 1, "dtype mismatch: expected float32"},
      {CoreError::shape_mismatch("weight len 3 != n_rows 4"), 2, "shape mismatch: weight len 3 != n_rows 4"},
      {CoreError::invalid_config("max_bin must be <= 254, got 255"), 3,
       "invalid config: max_bin must be <= 254, got 255"},
      {CoreError::invariant(Invariant::FeatureBudget), 4,
       "invariant violated: FeatureBudget (I1: depth-3, \u22643 distinct raw features)"},
      {CoreError::invariant(Invariant::Decomposability), 4,
       "invariant violated: Decomposability (purity: every table slice has w-mean zero)"},
      {CoreError::invariant(Invariant::MassConservation), 4,
       "invariant violated: MassConservation (signed w-mass conserved)"},
      {CoreError::invariant(Invariant::Reconstruction), 4,
       "invariant violated: Reconstruction (ensemble == intercept + \u03a3 tables)"},
      {CoreError::invariant(Invariant::VarianceSum), 4,
       "invariant violated: VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))"},
      {CoreError::invariant(Invariant::ThreeWayEqual), 4,
       "invariant violated: ThreeWayEqual (tree == table == Shapley sum)"},
      {CoreError::exactness("model is approximate"), 5, "exactness firewall: model is approximate"},
      {CoreError::table_budget("FeatureSet([0, 3, 5])", 18446744073709551615ULL, 2000000), 6,
       "table budget exceeded: FeatureSet([0, 3, 5]) would materialize 18446744073709551615 cells (budget 2000000)"},
      {CoreError::table_budget("pair", 0, 0), 6, "table budget exceeded: pair would materialize 0 cells (budget 0)"},
      {CoreError::serialization("truncated input"), 7, "serialization: truncated input"},
      {CoreError::internal("quantile index"), 8, "internal bug: quantile index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.kind) << c.text;
    EXPECT_EQ(c.error.render(), c.text);
  }
}

TEST(Invariant, TextsAreFixed) {
  const std::pair<Invariant, const char*> cases[] = {
      {Invariant::FeatureBudget, "FeatureBudget (I1: depth-3, \u22643 distinct raw features)"},
      {Invariant::Decomposability, "Decomposability (purity: every table slice has w-mean zero)"},
      {Invariant::MassConservation, "MassConservation (signed w-mass conserved)"},
      {Invariant::Reconstruction, "Reconstruction (ensemble == intercept + \u03a3 tables)"},
      {Invariant::VarianceSum, "VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))"},
      {Invariant::ThreeWayEqual, "ThreeWayEqual (tree == table == Shapley sum)"},
  };
  // Six matches the six cases and the enumerators 0 to 5. message() returns the invariant text
  // without the "invariant violated: " prefix that render() adds.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int>(cases[i].first), i);
    EXPECT_EQ(invariant_text(cases[i].first), cases[i].second);
    const CoreError e = CoreError::invariant(cases[i].first);
    EXPECT_EQ(e.invariant_value(), cases[i].first);
    EXPECT_EQ(e.message(), cases[i].second);
  }
}

// Any odd value fails, negative ones included, since v % 2 is then -1.
Result<int> half(int v) {
  if (v % 2 != 0) return fail(CoreError::invalid_input("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  // The first use declares h and the second assigns to it. quarter(6) passes its first halving (3)
  // and fails on the second.
  FQ_ASSIGN_OR_RETURN(int h, half(v));
  FQ_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Status check_even(int v) {
  // The value is discarded; only an error leaves early.
  FQ_TRY(half(v));
  return {};
}

TEST(CoreError, PropagationMacrosPassErrorsUnchanged) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().render(), "invalid input: odd");
  EXPECT_TRUE(check_even(4).has_value());
  // Errors compare equal by value, so the forwarded error matches a freshly built one.
  EXPECT_EQ(check_even(3).error(), CoreError::invalid_input("odd"));
}

// An allocation failure inside becomes Internal "{what} allocation failed";
// values and errors of the guarded call pass through unchanged.
TEST(CoreError, GuardAllocTurnsBadAllocIntoInternal) {
  // A void callable yields a Status; a callable returning Result<int> yields Result<int>.
  const Status thrown = guard_alloc("bin codes", [] { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().render(), "internal bug: bin codes allocation failed");
  const Result<int> thrown_result = guard_alloc("offset", []() -> Result<int> { throw std::bad_alloc(); });
  EXPECT_EQ(thrown_result.error().render(), "internal bug: offset allocation failed");

  EXPECT_EQ(guard_alloc("x", [] { return quarter(8); }).value(), 2);
  EXPECT_EQ(guard_alloc("x", [] { return quarter(6); }).error().render(), "invalid input: odd");
  int calls = 0;
  // The void callable runs exactly once.
  EXPECT_TRUE(guard_alloc("x", [&] { ++calls; }).has_value());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace fq
