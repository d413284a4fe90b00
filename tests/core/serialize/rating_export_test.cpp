/*
 * Tests the rating export, which turns an explained model's tables into a JSON document. The bank
 * comes either from a fitted log-link model, whose triples overflow the cell budget and become
 * factored boxes, or from a hand-made bank with known numbers. The tests check the key order and
 * the value forms. They also predict every reference row from the parsed text alone and compare
 * the result with the model. Further tests check the share ordering, the clamping of relativities,
 * rebasing into the intercept and every refusal. The rest covers the reader for rating bases, in
 * its named and positional forms and its rules on duplicate keys.
 */
#include "core/serialize/rating_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/explain/checks.h"
#include "core/explain/explain.h"
#include "core/format.h"
#include "tests/core/explain/model_fixture.h"

namespace fq::serialize {
namespace {

using explain::testing::add_tree;
using explain::testing::empty_model;
using explain::testing::random_reference;
using ordered = nlohmann::ordered_json;

// `ordered_json` keeps keys in insertion order, so this returns them as the text lists them.
std::vector<std::string> keys_of(const ordered& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A log-link model with main, pairwise and (factored) three-way effects.
struct Explained {
  engine::Model model;
  explain::TableBank bank;
};

// With the default Factored policy and a 40-cell budget, every three-way effect lands in
// `bank.factored` rather than in `bank.tables`.
Explained log_link_model(explain::OverflowPolicy policy = explain::OverflowPolicy::Factored) {
  Explained e;
  e.model = empty_model({6, 5, 7, 4}, 0.2f, loss::Link::Log);
  add_tree(e.model, {{0, 2, false}}, {0.5f, -0.25f});
  add_tree(e.model, {{1, 1, true}, {2, 3, false}}, {0.1f, 0.4f, -0.3f, 0.2f}, 0.5f);
  add_tree(e.model, {{0, 4, false}, {2, 5, true}, {3, 1, false}}, {1, -1, 0.5f, 0.25f, -0.5f, 2, 0, -2}, 0.1f);
  add_tree(e.model, {{3, 2, false}, {0, 1, true}, {2, 2, false}}, {0.3f, 0.2f, 0.1f, 0, -0.1f, -0.2f, -0.3f, 0.4f});
  explain::ExplainBudget budget;
  budget.overflow = policy;
  budget.max_table_cells = 40;  // every triple of this model is larger
  e.bank = explain::explain_with_budget(e.model, random_reference(e.model, 200, 4),
                                        explain::RefMeasure::product_marginals(1.0f), budget)
               .value();
  return e;
}

TEST(RatingExport, KeyOrderLayoutAndValueForms) {
  const Explained e = log_link_model();
  ASSERT_FALSE(e.bank.factored.empty());
  const RatingExport doc = to_rating_export(e.bank, e.model.link, e.model.mode, e.model.schema, std::nullopt).value();
  const std::string text = rating_export_json(doc).value();
  // `rfind(prefix, 0) == 0` tests for a prefix; it pins the first keys and the indentation.
  EXPECT_EQ(text.rfind("{\n  \"format_version\": 1,\n  \"schema_version\": 2,\n  \"mode\": \"Exact\",\n", 0), 0u);
  // The text ends at the closing brace, with no newline.
  EXPECT_NE(text.back(), '\n');
  const ordered j = ordered::parse(text);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"format_version", "schema_version", "mode", "link", "objective", "f0",
                                                  "reference_measure", "tables", "factored"}));
  EXPECT_EQ(j["link"], "Log");
  EXPECT_EQ(keys_of(j["objective"]), (std::vector<std::string>{"link", "loss", "tweedie_rho"}));
  EXPECT_EQ(j["objective"]["loss"], "Poisson");
  EXPECT_TRUE(j["objective"]["tweedie_rho"].is_null());
  EXPECT_EQ(j["reference_measure"]["ProductMarginals"]["laplace"], 1.0);
  EXPECT_EQ(j["f0"].get<double>(), e.bank.f0);

  ASSERT_EQ(j["tables"].size(), e.bank.tables.size());
  // Starts above any share, so the first table always passes; after that the shares must not rise.
  double previous = 2.0;
  for (const ordered& t : j["tables"]) {
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{"feature_set", "feature_names", "axes", "shape", "values",
                                                    "relativities", "support", "variance", "sobol"}));
    EXPECT_EQ(keys_of(t["axes"][0]), (std::vector<std::string>{"raw", "name", "borders", "cells"}));
    // The fixture's schema names raw feature k as "x" followed by k.
    EXPECT_EQ(t["feature_names"][0].get<std::string>(), fmt::cat("x", t["feature_set"][0].get<int>()));
    const auto& values = t["values"];
    const auto& rel = t["relativities"];
    ASSERT_EQ(values.size(), rel.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_DOUBLE_EQ(rel[i].get<double>(), std::exp(values[i].get<double>()));
    EXPECT_LE(t["sobol"].get<double>(), previous);  // largest share first
    previous = t["sobol"].get<double>();
  }
  ASSERT_EQ(j["factored"].size(), e.bank.factored.size());
  const ordered& f = j["factored"][0];
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"feature_set", "feature_names", "boxes", "variance", "sobol"}));
  EXPECT_EQ(keys_of(f["boxes"][0]), (std::vector<std::string>{"thresholds", "missing_left", "octants"}));
  EXPECT_EQ(f["boxes"][0]["octants"].size(), 8u);

  double shares = 0.0;
  for (const auto& [fs, share] : e.bank.sobol()) shares += share;
  // The shares over all tables and factored triples make up the whole variance.
  EXPECT_NEAR(shares, 1.0, 1e-12);
}

// A raw value in model bin b of the fixture's grids (borders 0, 1, 2, ...):
// NaN for the missing bin, else b - 1.
float raw_value_of_bin(std::uint8_t bin) {
  return bin == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(bin - 1);
}

// Rebuilds each reference row's prediction from the parsed JSON alone. The sum is f0, plus one
// cell per table, plus one octant per factored box, and it must match the model within `tau`.
TEST(RatingExport, TablesAndBoxesReadFromTheTextReproduceTheModel) {
  const Explained e = log_link_model();
  ASSERT_FALSE(e.bank.factored.empty());
  const data::BinnedMatrix x = random_reference(e.model, 200, 4);
  const RatingExport doc = to_rating_export(e.bank, e.model.link, e.model.mode, e.model.schema, std::nullopt).value();
  const nlohmann::json j = nlohmann::json::parse(rating_export_json(doc).value());
  const double tau = explain::tolerance(e.model.trees.size());
  // Per-feature bins and raw values for the current row; `x.data` is indexed by feature, then by
  // row.
  std::vector<std::uint8_t> row(x.data.size());
  std::vector<float> v(x.data.size());
  for (std::uint32_t r = 0; r < x.n_rows; ++r) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      row[k] = x.data[k][r];
      v[k] = raw_value_of_bin(row[k]);
    }
    double total = j["f0"].get<double>();
    for (const auto& table : j["tables"]) {
      std::size_t flat = 0;
      for (const auto& axis : table["axes"]) {
        const float value = v[axis["raw"].get<std::size_t>()];
        std::size_t cell = 0;
        if (!std::isnan(value)) {
          // Cell 0 holds missing values; otherwise the cell is 1 plus the number of borders
          // strictly below the value.
          cell = 1;
          for (const auto& b : axis["borders"]) cell += b.get<float>() < value ? 1 : 0;
        }
        // Row-major flattening: with axes of 4 and 3 cells and cells 2 and 1, flat is 2 * 3 + 1 =
        // 7.
        flat = flat * axis["cells"].get<std::size_t>() + cell;
      }
      total += table["values"][flat].get<double>();
    }
    for (const auto& triple : j["factored"]) {
      const auto& ids = triple["feature_set"];
      for (const auto& box : triple["boxes"]) {
        std::size_t octant = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const float value = v[ids[k].get<std::size_t>()];
          const bool low = std::isnan(value) ? box["missing_left"][k].get<bool>()
                                             : value <= box["thresholds"][k].get<float>();
          // Bit k is set when feature k goes low (at or below its threshold, or missing and sent
          // left). Low on the first and third features gives octant 1 + 4 = 5.
          octant |= static_cast<std::size_t>(low) << k;
        }
        total += box["octants"][octant].get<double>();
      }
    }
    // Stops at the first row that misses and names it.
    ASSERT_NEAR(total, e.model.ensemble_f64(row).value(), tau) << "row " << r;
  }
}

// Tables are formatted apart in batches; they come out in table order
// across the batch boundaries, each whole.
TEST(RatingExport, ManyTablesKeepTheirOrder) {
  RatingExport doc;
  constexpr std::uint32_t kTables = 150;
  // Each table's feature set, values and variance carry its index, so any table out of place or
  // split apart changes a compared value.
  for (std::uint32_t k = 0; k < kTables; ++k) {
    RatingTable t;
    t.feature_set = {k};
    t.feature_names = {fmt::cat("f", k)};
    t.shape = {2};
    t.values = {static_cast<double>(k), -static_cast<double>(k)};
    t.support = {1.0, 1.0};
    t.variance = static_cast<double>(k);
    doc.tables.push_back(std::move(t));
  }
  const nlohmann::json j = nlohmann::json::parse(rating_export_json(doc).value());
  ASSERT_EQ(j["tables"].size(), kTables);
  for (std::uint32_t k = 0; k < kTables; ++k) {
    EXPECT_EQ(j["tables"][k]["feature_set"], nlohmann::json::array({k}));
    EXPECT_EQ(j["tables"][k]["values"][1].get<double>(), -static_cast<double>(k));
    EXPECT_EQ(j["tables"][k]["variance"].get<double>(), static_cast<double>(k));
  }
}

// An identity link writes null relativities, a uniform reference measure is written as a bare
// string, and no "se_band" key appears anywhere.
TEST(RatingExport, IdentityLinkHasNullRelativitiesAndUniformMeasure) {
  engine::Model m = empty_model({5, 5});
  add_tree(m, {{0, 2, false}, {1, 1, true}}, {1, 2, 3, 4});
  const auto bank = explain::explain_with_budget(m, random_reference(m, 30, 1), explain::RefMeasure::uniform(),
                                                 explain::ExplainBudget{})
                        .value();
  const std::string text =
      rating_export_json(to_rating_export(bank, m.link, m.mode, m.schema, std::nullopt).value()).value();
  const ordered j = ordered::parse(text);
  EXPECT_EQ(j["reference_measure"], "Uniform");
  EXPECT_EQ(j["objective"]["loss"], "SquaredError");
  for (const ordered& t : j["tables"]) EXPECT_TRUE(t["relativities"].is_null());
  EXPECT_EQ(text.find("se_band"), std::string::npos);
}

// A hand-made bank: {0} over 4 cells and {1} sparse over 3 cells.
explain::TableBank hand_bank() {
  explain::TableBank bank;
  bank.f0 = 1.0;
  bank.grids.resize(2);
  for (std::uint32_t raw : {0u, 1u}) {
    const std::uint32_t cells = raw == 0 ? 4 : 3;
    const std::vector<std::uint32_t> shape{cells};
    explain::EffectTable t{raw == 0 ? explain::Tensor::try_zeros(std::span<const std::uint32_t>(shape)).value()
                                    : explain::Tensor::try_sparse_zeros(std::span<const std::uint32_t>(shape)).value(),
                           explain::Tensor::try_zeros(std::span<const std::uint32_t>(shape)).value(),
                           std::nullopt,
                           {explain::AxisId{std::vector<float>(cells - 2, 0.5f), raw, cells}},
                           explain::FeatureSet{{raw}},
                           raw == 0 ? 2.0 : 6.0};
    bank.tables.push_back(std::move(t));
  }
  // 31 and -40 lie outside ±30, so their relativities must clamp; only cell 2 of the sparse table
  // is set.
  const double v0[4] = {0.0, 31.0, -40.0, 2.5};
  for (std::uint64_t i = 0; i < 4; ++i) bank.tables[0].values.set_flat(i, v0[i]).value();
  bank.tables[1].values.set_flat(2, -0.75).value();
  return bank;
}

TEST(RatingExport, RelativitiesClampAndSparseTablesExportEveryCell) {
  engine::Model m = empty_model({4, 4}, 0.0f, loss::Link::Log);
  const RatingExport doc = to_rating_export(hand_bank(), loss::Link::Log, m.mode, m.schema, std::nullopt).value();
  ASSERT_EQ(doc.tables.size(), 2u);
  // Tables come out by descending share, so {1} (0.75) comes before {0} (0.25), and its unset
  // sparse cells are written as 0.
  EXPECT_EQ(doc.tables[0].feature_set, std::vector<std::uint32_t>{1});  // share 0.75 before 0.25
  EXPECT_EQ(doc.tables[0].sobol, 0.75);
  EXPECT_EQ(doc.tables[0].values, (std::vector<double>{0.0, 0.0, -0.75}));
  // Cell values 0, 31, -40 and 2.5 give relativities 1, exp(30), exp(-30) and exp(2.5): the
  // exponent is clamped to ±30.
  EXPECT_EQ(*doc.tables[1].relativities, (std::vector<double>{1.0, std::exp(30.0), std::exp(-30.0), std::exp(2.5)}));
}

TEST(RatingExport, RebasingMovesTheReferenceValueIntoTheIntercept) {
  const engine::Model m = empty_model({4, 4});
  // References cell 3 of {0} (value 2.5) and cell 2 of {1} (value -0.75); each table subtracts its
  // reference cell and f0 gains it.
  const RatingBasis basis{{{{0}, {3}}, {{0}, {1}}, {{1}, {2}}}};  // the second {0} entry is ignored
  const RatingExport doc = to_rating_export(hand_bank(), m.link, m.mode, m.schema, basis).value();
  // 1 + 2.5 - 0.75 = 2.75.
  EXPECT_EQ(doc.f0, 1.0 + 2.5 + -0.75);
  const RatingTable& t0 = doc.tables[1];
  // 0, 31, -40 and 2.5, each minus 2.5.
  EXPECT_EQ(t0.values, (std::vector<double>{-2.5, 28.5, -42.5, 0.0}));
  EXPECT_EQ(doc.tables[0].values, (std::vector<double>{0.75, 0.75, 0.0}));  // the sparse table, densified
  EXPECT_EQ(doc.tables[0].sobol, 0.75);  // shares unchanged
}

// Covers each refusal: a coordinate count that differs from the table's order, rebasing a factored
// triple, a feature set not in the bank, a coordinate beyond its own axis, an approximate model,
// and a schema that lacks a name.
TEST(RatingExport, RefusesBadBasesAndApproximateModels) {
  const Explained e = log_link_model();
  const std::vector<std::uint32_t> triple = e.bank.factored.at(0).features.ids;
  struct Case {
    RatingReference ref;
    std::string rendered;
  };
  const Case cases[] = {
      {{{0}, {1, 2}}, "shape mismatch: rating basis for order-1 table has 2 coordinates"},
      {{triple, {0, 0, 0}},
       "invalid config: rating basis cannot rebase factored high-order effect " + explain::bracketed(triple)},
      {{{0, 3, 1}, {0, 0, 0}}, "invalid config: rating basis references support [0, 3, 1] not present in the bank"},
      {{{9}, {0}}, "invalid config: rating basis references support [9] not present in the bank"},
      // Each coordinate is checked against its own axis, not just the flat
      // index.
      {{{1, 2}, {1, 9}}, "invalid config: rating basis coordinate 9 outside 5 cells of feature 2"},
  };
  for (const Case& c : cases) {
    const auto r = to_rating_export(e.bank, e.model.link, e.model.mode, e.model.schema, RatingBasis{{c.ref}});
    ASSERT_FALSE(r.has_value()) << c.rendered;
    EXPECT_EQ(r.error().render(), c.rendered);
  }
  const auto approx = to_rating_export(e.bank, e.model.link, engine::ExactnessMode::approximate("soup of 3 bags"),
                                       e.model.schema, std::nullopt);
  ASSERT_FALSE(approx.has_value());
  EXPECT_EQ(approx.error().render(), "exactness firewall: soup of 3 bags");
  engine::ModelSchema short_schema = e.model.schema;
  // Only raw 0 keeps a name, so the first table that needs another feature fails.
  short_schema.feature_names.resize(1);
  const auto names = to_rating_export(e.bank, e.model.link, e.model.mode, short_schema, std::nullopt);
  ASSERT_FALSE(names.has_value());
  // Tables come in feature-set order: {0}, then {0, 2} names raw 2 first.
  EXPECT_EQ(names.error().render(), "shape mismatch: schema missing feature name for raw 2");
}

// Shows that object keys may come in any order and unknown keys are ignored. A positional form
// writes a basis as a one-element array and a reference as a two-element array [feature_set,
// coord]. The two forms may be mixed element by element.
TEST(RatingBasisReader, NamedAndPositionalForms) {
  struct Case {
    const char* text;
    std::vector<RatingReference> want;
  };
  const Case cases[] = {
      {R"({"reference": [{"feature_set": [2], "coord": [1]}, {"feature_set": [0, 2], "coord": [3, 1]}]})",
       {{{2}, {1}}, {{0, 2}, {3, 1}}}},
      {R"({"reference": [], "comment": "ignored"})", {}},
      {R"([[[[2], [1]], {"coord": [0], "feature_set": [4], "x": 1}]])", {{{2}, {1}}, {{4}, {0}}}},
  };
  for (const Case& c : cases) {
    const auto b = read_rating_basis(c.text);
    ASSERT_TRUE(b.has_value()) << c.text << ": " << b.error().render();
    ASSERT_EQ(b->reference.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(b->reference[i].feature_set, c.want[i].feature_set);
      EXPECT_EQ(b->reference[i].coord, c.want[i].coord);
    }
  }
}

TEST(RatingBasisReader, RefusesMalformedInput) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // Wrong array lengths, missing fields, negative or string ids, a non-array reference, cut-off
  // text and a bare number; an empty `contains` matches any message, so that case checks only the
  // kind.
  const Case cases[] = {
      {"[]", "struct RatingBasis with 1 element"},
      {"[[[[1]]]]", "struct RatingReference with 2 elements"},
      {"{}", "missing field `reference`"},
      {R"({"reference": [{"feature_set": [1]}]})", "missing field `coord`"},
      {R"({"reference": [{"feature_set": [-1], "coord": [0]}]})", "expected u32"},
      {R"({"reference": [{"feature_set": ["a"], "coord": [0]}]})", "expected u32"},
      {R"({"reference": 3})", "expected a sequence"},
      {"{\"reference\": [", ""},
      {"7", "expected struct RatingBasis"},
  };
  for (const Case& c : cases) {
    const auto b = read_rating_basis(c.text);
    ASSERT_FALSE(b.has_value()) << c.text;
    EXPECT_EQ(b.error().kind(), CoreError::Kind::Serialization) << c.text;
    EXPECT_NE(b.error().message().find(c.contains), std::string::npos) << b.error().message();
  }
}

TEST(RatingBasisReader, RepeatedMembersOnlyMatterWhereTheReaderReadsThem) {
  struct Case {
    const char* text;
    const char* refused;  // null: read
  };
  // A duplicate key is refused only in an object the reader decodes: the basis itself or a
  // reference. Duplicates in ignored members, or nested inside them, are read without error.
  const Case cases[] = {
      {R"({"reference": [], "note": 1, "note": 2})", nullptr},
      {R"({"reference": [], "x": {"a": 1, "a": 2}})", nullptr},
      {R"({"reference": [{"feature_set": [2], "coord": [1], "note": 1, "note": 2}]})", nullptr},
      {R"({"x": [[{"coord": 1, "coord": 2}]], "reference": []})", nullptr},
      {R"({"x": {"reference": 1, "reference": 2}, "reference": []})", nullptr},
      {R"({"reference": [], "reference": []})", "duplicate key \"reference\" in JSON object"},
      {R"({"reference": [{"feature_set": [2], "feature_set": [3], "coord": [1]}]})",
       "duplicate key \"feature_set\" in JSON object"},
      {R"([[{"coord": [0], "coord": [1], "feature_set": [4]}]])", "duplicate key \"coord\" in JSON object"},
  };
  for (const Case& c : cases) {
    const auto b = read_rating_basis(c.text);
    if (c.refused == nullptr) {
      EXPECT_TRUE(b.has_value()) << c.text << ": " << b.error().render();
    } else {
      ASSERT_FALSE(b.has_value()) << c.text;
      EXPECT_EQ(b.error().message(), c.refused);
    }
  }
}

// No text gives success with no basis. Bad text is refused with the reader's message, prefixed by
// a phrase naming the RatingBasis document.
TEST(RatingBasisReader, ArgumentWrapperNamesTheDocument) {
  EXPECT_FALSE(parse_rating_basis(std::nullopt).value().has_value());
  EXPECT_EQ(parse_rating_basis(R"({"reference": [[[1], [2]]]})").value()->reference.at(0).coord,
            std::vector<std::uint32_t>{2});
  const auto bad = parse_rating_basis("{}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().render(), "serialization: could not parse RatingBasis JSON: missing field `reference`");
}

}  // namespace
}  // namespace fq::serialize
