/*
 * Tests the multiclass model, which holds one per-class `Model` plus one label per class.
 * `validate` checks, in a fixed order, the schema version, the class count, the label count, each
 * class on its own, and each class's grids and provenance against class 0; it reports the first
 * failure it finds. `predict_raw` returns one score per row and class, and `predict_proba` applies
 * a softmax across each row's scores. Every test starts from the `three_classes` fixture and
 * changes one thing.
 */
#include "core/engine/multiclass_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/core/explain/model_fixture.h"

namespace fq::engine {
namespace {

using explain::testing::add_tree;
using explain::testing::reference_of;

// A class model over two axes (4 and 3 bins) with base score `f0`.
Model class_model(float f0) {
  Model m = explain::testing::empty_model({4, 3}, f0);
  m.schema.objective.loss = loss::LossId::Softmax;
  return m;
}

// Three classes: class 0 cuts axis 0, class 1 axis 1, class 2 has no tree.
MultiClassModel three_classes() {
  MultiClassModel mc;
  mc.classes = {class_model(0.5f), class_model(-0.25f), class_model(1.0f)};
  // Class 0 splits axis 0 at bin_le 1 with missing rows sent right. A row in bin 1 gets leaf 1
  // (-1.0); a row in bin 0 (missing), 2 or 3 gets leaf 0 (2.0).
  add_tree(mc.classes[0], {{0, 1, false}}, {2.0f, -1.0f});
  // The trailing 0.5 scales this tree's leaves in the raw score, so leaf 1 adds 0.5 * 0.125 and
  // leaf 0 adds 0.5 * 0.75.
  add_tree(mc.classes[1], {{1, 1, true}}, {0.75f, 0.125f}, 0.5f);
  mc.class_labels = {"x", "y", "z"};
  return mc;
}

TEST(MultiClassModelValidate, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(MultiClassModel&)> change;
    const char* message;
  };
  // Each case breaks two checks, or breaks one check in a way that passes the others, to pin which
  // check runs first. The last two cases show that grids are compared by value, not only by border
  // count, and that provenance is compared entry by entry.
  const Case cases[] = {
      {"schema version before the class count",
       [](MultiClassModel& m) {
         // An old version together with a single class still yields the version error, so the
         // version is checked first.
         m.schema_version = 1;
         m.classes.resize(1);
       },
       "serialization: multiclass schema_version 1 != build schema_version 2"},
      {"one class, valid on its own",
       [](MultiClassModel& m) {
         // Shrinking the labels as well leaves a model that is consistent apart from having one
         // class, so only the class-count rule can reject it.
         m.classes.resize(1);
         m.class_labels.resize(1);
       },
       "invalid input: multiclass model must have >= 2 classes, got 1"},
      {"no class", [](MultiClassModel& m) { m.classes.clear(); },
       "invalid input: multiclass model must have >= 2 classes, got 0"},
      {"a label short", [](MultiClassModel& m) { m.class_labels.pop_back(); },
       "shape mismatch: multiclass class_labels len 2 != class count 3"},
      {"class 0 on its own", [](MultiClassModel& m) { m.classes[0].f0 = std::numeric_limits<float>::quiet_NaN(); },
       "invalid input: model f0 must be finite, got NaN"},
      {"class 1's grids before class 2 on its own",
       [](MultiClassModel& m) {
         // Class 1 gains a fifth bin on axis 0 and stays consistent with itself, while class 2
         // loses a feature name. The error names class 1's grids, so class 1 is compared with
         // class 0 before class 2 is checked on its own.
         m.classes[1].grids[0].borders.push_back(5.0f);
         m.classes[1].grids[0].n_bins = 5;
         m.classes[2].schema.feature_names.pop_back();
       },
       "shape mismatch: multiclass class 1 grids differ from class 0"},
      {"an extra border in class 1",
       [](MultiClassModel& m) {
         // Raising `n_bins` along with the new border keeps class 1 valid alone, so only the
         // comparison with class 0 catches it.
         m.classes[1].grids[1].borders.push_back(7.0f);
         m.classes[1].grids[1].n_bins = 4;
       },
       "shape mismatch: multiclass class 1 grids differ from class 0"},
      {"another border value in class 2", [](MultiClassModel& m) { m.classes[2].grids[0].borders[1] = 1.5f; },
       "shape mismatch: multiclass class 2 grids differ from class 0"},
      {"another raw feature in class 2", [](MultiClassModel& m) { m.classes[2].provenance[1].raw = 9; },
       "shape mismatch: multiclass class 2 provenance differ from class 0"},
  };
  // The unchanged fixture must pass, so each failure below comes from its change alone.
  ASSERT_TRUE(three_classes().validate());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiClassModel m = three_classes();
    c.change(m);
    const Status s = m.validate();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), c.message);
  }
}

// Only grids and provenance are compared across classes: links, objectives,
// names, trees and base scores may differ, and labels may repeat.
TEST(MultiClassModelValidate, ClassesMayDifferInAllElse) {
  MultiClassModel m = three_classes();
  m.classes[1].link = loss::Link::Log;
  m.classes[1].schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  m.classes[2].schema.feature_names = {"p", "q"};
  // `validate` accepts repeated labels, unlike `fit_multiclass` in the other test file, which
  // rejects them.
  m.class_labels = {"x", "x", "x"};
  EXPECT_TRUE(m.validate());
}

TEST(MultiClassModelPredict, RawScoresAreRowMajorPerClass) {
  const MultiClassModel m = three_classes();
  // A row takes leaf 1 when its bin is in 1..bin_le, or missing with
  // missing_left; else leaf 0. Class 0 cuts axis 0 at bin_le 1 (missing
  // right), class 1 axis 1 at bin_le 1 (missing left).
  const data::BinnedMatrix x = reference_of(m.classes[0], {{0, 1, 3}, {0, 2, 1}});
  const auto raw = m.predict_raw(x);
  ASSERT_TRUE(raw) << raw.error().render();
  // Class k of row r sits at index 3 * r + k. Class 2 has no tree, so its score is always its base
  // score, 1.0.
  const std::vector<float> want = {
      0.5f + 2.0f,  -0.25f + 0.5f * 0.125f, 1.0f,  // row 0: axis 0 missing (leaf 0), axis 1 missing (leaf 1)
      0.5f - 1.0f,  -0.25f + 0.5f * 0.75f,  1.0f,  // row 1: axis 0 bin 1 (leaf 1), axis 1 bin 2 (leaf 0)
      0.5f + 2.0f,  -0.25f + 0.5f * 0.125f, 1.0f,  // row 2: axis 0 bin 3 (leaf 0), axis 1 bin 1 (leaf 1)
  };
  EXPECT_EQ(*raw, want);
}

TEST(MultiClassModelPredict, ProbabilitiesAreTheSoftmaxOfEachRow) {
  MultiClassModel equal = three_classes();
  // With no trees and equal base scores, every class has the same raw score, so each of the 4 rows
  // × 3 classes gets 1/3.
  for (Model& c : equal.classes) c.trees.clear();
  for (Model& c : equal.classes) c.f0 = 0.75f;
  const data::BinnedMatrix x = reference_of(equal.classes[0], {{0, 1, 3, 2}, {0, 2, 1, 1}});
  const auto uniform = equal.predict_proba(x);
  ASSERT_TRUE(uniform);
  EXPECT_EQ(*uniform, std::vector<float>(12, 1.0f / 3.0f));

  MultiClassModel far = three_classes();
  far.classes.resize(2);
  far.class_labels.resize(2);
  for (Model& c : far.classes) c.trees.clear();
  far.classes[0].f0 = 0.0f;
  // The expected values treat this gap of 100 as a gap of 30: the low class gets exp(-30) /
  // (exp(-30) + 1), and the high class gets the rest.
  far.classes[1].f0 = 100.0f;
  const auto p = far.predict_proba(x);
  ASSERT_TRUE(p);
  const float e = std::exp(-30.0f);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*p)[2 * i], e / (e + 1.0f));
    EXPECT_EQ((*p)[2 * i + 1], 1.0f / (e + 1.0f));
  }

  // Random models: each row is exp(raw - max) / sum, summing to 1.
  MultiClassModel m = three_classes();
  std::mt19937_64 gen(3);
  std::uniform_int_distribution<int> bin0(0, 3), bin1(0, 2);
  // 50 rows whose bins are drawn over each axis's whole range, missing bin 0 included.
  std::vector<std::vector<std::uint8_t>> cols(2, std::vector<std::uint8_t>(50));
  for (std::size_t r = 0; r < 50; ++r) {
    cols[0][r] = static_cast<std::uint8_t>(bin0(gen));
    cols[1][r] = static_cast<std::uint8_t>(bin1(gen));
  }
  const data::BinnedMatrix many = reference_of(m.classes[0], cols);
  const auto raw = m.predict_raw(many).value();
  const auto proba = m.predict_proba(many).value();
  for (std::size_t r = 0; r < 50; ++r) {
    double sum = 0.0, total = 0.0;
    // Reference softmax in double, without subtracting the maximum; the fixture's raw scores are
    // small enough for this.
    for (std::size_t k = 0; k < 3; ++k) sum += std::exp(static_cast<double>(raw[3 * r + k]));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(proba[3 * r + k], std::exp(static_cast<double>(raw[3 * r + k])) / sum, 1e-6);
      total += proba[3 * r + k];
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
  }
}

TEST(MultiClassModelPredict, ZeroRowsAndForeignMatrices) {
  const MultiClassModel m = three_classes();
  const data::BinnedMatrix none = reference_of(m.classes[0], {{}, {}});
  // Zero rows give empty outputs, not an error.
  EXPECT_EQ(m.predict_raw(none).value(), std::vector<float>{});
  EXPECT_EQ(m.predict_proba(none).value(), std::vector<float>{});

  data::BinnedMatrix other = reference_of(m.classes[0], {{1}, {1}});
  // Same shape, but one border value differs from the model's, which is enough to reject the
  // matrix.
  other.grids[0].borders[0] = 0.25f;
  const auto raw = m.predict_raw(other);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().render(), "shape mismatch: matrix grids do not match model grids");
  // A single column against two model features fails on the column count.
  const auto p = m.predict_proba(reference_of(m.classes[0], {{1}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().render(), "shape mismatch: matrix has 1 columns, model has 2 features");
}

}  // namespace
}  // namespace fq::engine
