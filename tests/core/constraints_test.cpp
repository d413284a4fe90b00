/*
 * Tests CredibilityFloor, built as {rows, hessian floor, weight floor, path_smooth}. validate
 * checks the three float fields in that order, each finite and >= 0, and reports only the first
 * failure with its value printed, under an InvalidConfig error prefixed with the type name.
 * floors_active is true only when the row floor or either sum floor is positive; path_smooth never
 * counts.
 */
#include "core/constraints.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace fq {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CredibilityFloor, ValidateChecksTheFloatFieldsInOrder) {
  struct Case {
    const char* what;
    CredibilityFloor floor;
    std::string message;  // empty: valid
  };
  const std::string prefix = "CredibilityFloor.";
  // -0.0 passes because it compares equal to 0, and any row count is valid since only the float
  // fields are checked. The last two cases break two fields at once to show the check order.
  const std::vector<Case> cases{
      {"defaults", {}, ""},
      {"every field set", {7, 0.5f, 2.0f, 10.0f}, ""},
      {"negative zeros pass", {0, -0.0f, -0.0f, -0.0f}, ""},
      {"any row count passes", {std::numeric_limits<std::uint32_t>::max(), 0, 0, 0}, ""},
      {"nan hessian floor", {0, kNaN, 0, 0}, "min_sum_hessian_in_leaf must be finite and >= 0, got NaN"},
      {"infinite hessian floor", {0, kInf, 0, 0}, "min_sum_hessian_in_leaf must be finite and >= 0, got inf"},
      {"negative weight floor", {0, 0, -0.5f, 0}, "min_weight_sum_in_leaf must be finite and >= 0, got -0.5"},
      {"tiny negative weight floor", {0, 0, -1e-30f, 0},
       "min_weight_sum_in_leaf must be finite and >= 0, got -0.000000000000000000000000000001"},
      {"-inf path_smooth", {0, 0, 0, -kInf}, "path_smooth must be finite and >= 0, got -inf"},
      {"nan path_smooth", {0, 0, 0, kNaN}, "path_smooth must be finite and >= 0, got NaN"},
      {"hessian floor before weight floor", {0, -1, kNaN, kNaN}, "min_sum_hessian_in_leaf must be finite and >= 0, got -1"},
      {"weight floor before path_smooth", {0, 1, kInf, -2}, "min_weight_sum_in_leaf must be finite and >= 0, got inf"},
  };
  for (const Case& c : cases) {
    const Status s = c.floor.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(s.has_value()) << c.what << ": " << s.error().render();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().kind(), CoreError::Kind::InvalidConfig) << c.what;
    EXPECT_EQ(s.error().message(), prefix + c.message) << c.what;
  }
}

TEST(CredibilityFloor, FloorsAreActiveWhenAnyLeafFloorIsPositive) {
  struct Case {
    const char* what;
    CredibilityFloor floor;
    bool active;
  };
  // A negative hessian floor and -0.0 are not positive, so they leave the floors inactive.
  const std::vector<Case> cases{
      {"defaults", {}, false},
      {"path_smooth is no floor", {0, 0, 0, 3.0f}, false},
      {"non-positive floors are neutral", {0, -1.0f, -0.0f, 0}, false},
      {"one row", {1, 0, 0, 0}, true},
      {"hessian sum", {0, 1e-30f, 0, 0}, true},
      {"weight sum", {0, 0, 0.5f, 0}, true},
      {"all three", {5, 1, 1, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.floor.floors_active(), c.active) << c.what;
}

}  // namespace
}  // namespace fq
