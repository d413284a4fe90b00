#include "fuzz/readers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/multiclass_model.h"
#include "core/engine/serve.h"
#include "core/explain/explain.h"
#include "core/serialize/model_doc.h"
#include "core/serialize/multiclass_doc.h"
#include "core/serialize/rating_export.h"

namespace fq::fuzz {
namespace {

// A promise of the readers broken: report it as a crash.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

std::string_view text_of(Bytes input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// Small tables only: a document may describe a model whose full explanation
// is huge, and refusing it is an answer too.
constexpr explain::ExplainBudget kBudget{explain::OverflowPolicy::Factored, 0.05, 4096, 65536};

// Five rows of every raw feature the model reads: numeric ones in order,
// then the categorical ones as labels (seen, unseen and empty).
struct Probe {
  std::vector<std::vector<float>> columns;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
};

Probe probe_rows(const engine::Model& model) {
  static constexpr float kValues[] = {-1.0f, 0.0f, 0.5f, 1e30f, __builtin_nanf("")};
  Probe p;
  for (const data::AxisKind& kind : model.schema.feature_kinds) {
    if (kind.tag == data::AxisKind::Tag::CategoricalTS) {
      if (!p.cat_x) p.cat_x.emplace();
      p.cat_x->push_back({"", "a", "north", "never seen", "\xff"});
    } else {
      p.columns.emplace_back(std::begin(kValues), std::end(kValues));
    }
  }
  return p;
}

// The probe rows binned for `model`. A validated model can be served:
// binning and scoring may refuse the rows, never crash on them.
Result<data::BinnedMatrix> probe_matrix(const engine::Model& model) {
  const Probe p = probe_rows(model);
  return engine::serve_binned_for_model(model, p.columns, 5, p.cat_x);
}

// What was read is written again, in both forms, and each reads back as a
// model that writes the same bytes (bytes, not ==: a NaN is equal to nothing).
template <class M, auto encode, auto decode, auto encode_json, auto decode_json>
void round_trip(const M& model) {
  auto bytes = encode(model);
  if (!bytes) broken("a model that read does not write");
  auto again = decode(*bytes);
  if (!again) broken("a written model does not read back");
  auto bytes_again = encode(*again);
  if (!bytes_again || *bytes_again != *bytes) broken("a written model reads back as another");
  auto text = encode_json(model);
  if (!text) broken("a model that read does not write as JSON");
  auto from_text = decode_json(*text);
  if (!from_text) broken("a model's JSON does not read back");
  auto bytes_from_text = encode(*from_text);
  if (!bytes_from_text || *bytes_from_text != *bytes) broken("a model's JSON reads back as another");
}

bool model_doc(const Result<engine::Model>& model) {
  if (!model) return false;
  round_trip<engine::Model, serialize::encode_model, serialize::decode_doc, serialize::model_to_json,
             serialize::decode_doc_json>(*model);
  if (auto matrix = probe_matrix(*model)) (void)model->predict_binned(*matrix);
  return true;
}

bool multiclass_doc(const Result<engine::MultiClassModel>& model) {
  if (!model) return false;
  round_trip<engine::MultiClassModel, serialize::encode_multiclass, serialize::decode_multiclass,
             serialize::encode_multiclass_json, serialize::decode_multiclass_json>(*model);
  if (auto matrix = probe_matrix(model->classes.front())) (void)model->predict_proba(*matrix);
  return true;
}

const engine::Model& served_model() {
  static const engine::Model model = [] {
    const std::string path = std::string(FQ_FUZZ_DIR) + "/models/categorical.fqm";
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto m = serialize::decode_doc(bytes);
    if (!m) broken("the served model does not read");
    return *std::move(m);
  }();
  return model;
}

// The served model's explanation on its probe rows, made once.
const explain::TableBank& served_bank() {
  static const explain::TableBank bank = [] {
    const engine::Model& model = served_model();
    auto matrix = probe_matrix(model);
    if (!matrix) broken("the probe rows do not bin");
    auto b = explain::explain_with_budget(model, *matrix, explain::RefMeasure{}, explain::ExplainBudget{});
    if (!b) broken("the served model does not explain");
    return *std::move(b);
  }();
  return bank;
}

}  // namespace

bool model_binary(Bytes input) { return model_doc(serialize::decode_doc(input)); }

bool model_json(Bytes input) { return model_doc(serialize::decode_doc_json(text_of(input))); }

bool multiclass_binary(Bytes input) { return multiclass_doc(serialize::decode_multiclass(input)); }

bool multiclass_json(Bytes input) { return multiclass_doc(serialize::decode_multiclass_json(text_of(input))); }

bool rating_basis(Bytes input) {
  auto basis = serialize::parse_rating_basis(text_of(input));
  if (!basis) return false;
  const engine::Model& model = served_model();
  auto doc = serialize::to_rating_export(served_bank(), model.link, model.mode, model.schema, *basis);
  if (doc) (void)serialize::rating_export_json(*doc);
  return true;
}

// One label a line for the model's categorical columns, round robin; the
// numeric columns take a fixed value per row.
bool cat_labels(Bytes input) {
  const engine::Model& model = served_model();
  Probe p = probe_rows(model);
  if (!p.cat_x) broken("the served model has no categorical column");
  for (auto& column : *p.cat_x) column.clear();
  std::size_t k = 0;
  std::string_view rest = text_of(input);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    (*p.cat_x)[k].emplace_back(rest.substr(0, end));
    k = (k + 1) % p.cat_x->size();
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  // Columns of unequal length are refused; the rows are the first column's.
  const std::size_t n_rows = p.cat_x->front().size();
  for (auto& column : p.columns) column.assign(n_rows, 0.25f);
  auto matrix = engine::serve_binned_for_model(model, p.columns, n_rows, p.cat_x);
  if (!matrix) return false;
  (void)model.predict_binned(*matrix);
  (void)explain::explain_with_budget(model, *matrix, explain::RefMeasure{}, kBudget);
  return true;
}

Reader reader_named(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    Reader read;
  } kReaders[] = {
      {"model_binary", model_binary},   {"model_json", model_json},     {"multiclass_binary", multiclass_binary},
      {"multiclass_json", multiclass_json}, {"rating_basis", rating_basis}, {"cat_labels", cat_labels},
  };
  for (const auto& r : kReaders) {
    if (r.name == name) return r.read;
  }
  return nullptr;
}

}  // namespace fq::fuzz
