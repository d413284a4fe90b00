#include "core/serialize/model_doc.h"

#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/serialize/binary.h"
#include "core/serialize/json_reader.h"
#include "core/serialize/json_writer.h"

namespace fq::serialize {
namespace {

using engine::Model;
using nlohmann::json;

// ---------------------------------------------------------------- binary

void put_axis_kind(ByteWriter& w, const data::AxisKind& k) {
  w.length(static_cast<std::size_t>(k.tag));
  if (k.tag == data::AxisKind::Tag::CategoricalTS) w.u8(k.encoding);
}

void put_model(ByteWriter& w, const Model& m) {
  w.f32(m.f0);
  w.length(m.trees.size());
  for (const auto& st : m.trees) {
    w.f32(st.alpha);
    w.length(st.tree.splits.size());
    for (const auto& s : st.tree.splits) {
      w.varint(s.axis);
      w.u8(s.bin_le);
      w.boolean(s.missing_left);
    }
    for (float leaf : st.tree.leaves) w.f32(leaf);
    w.u8(st.tree.depth);
  }
  w.length(m.grids.size());
  for (const auto& g : m.grids) {
    w.length(g.borders.size());
    for (float b : g.borders) w.f32(b);
    w.varint(g.n_bins);
    w.u8(g.missing_bin);
  }
  w.length(m.provenance.size());
  for (const auto& p : m.provenance) {
    w.varint(p.raw);
    put_axis_kind(w, p.kind);
  }
  w.length(static_cast<std::size_t>(m.link));
  w.length(static_cast<std::size_t>(m.mode.tag));
  if (!m.mode.is_exact()) w.string(m.mode.reason);
  const auto& s = m.schema;
  w.length(s.feature_names.size());
  for (const auto& n : s.feature_names) w.string(n);
  w.length(s.feature_kinds.size());
  for (const auto& k : s.feature_kinds) put_axis_kind(w, k);
  w.length(0);  // categorical encoders: none can be fitted yet
  w.option(s.class_labels.has_value());
  if (s.class_labels) {
    w.length(s.class_labels->size());
    for (const auto& l : *s.class_labels) w.string(l);
  }
  w.length(static_cast<std::size_t>(s.objective.link));
  w.length(static_cast<std::size_t>(s.objective.loss));
  w.option(s.objective.tweedie_rho.has_value());
  if (s.objective.tweedie_rho) w.f32(*s.objective.tweedie_rho);
  w.varint(m.schema_version);
  w.option(m.correction.has_value());
  if (m.correction) {
    w.length(m.correction->tables.size());
    for (const auto& t : m.correction->tables) {
      w.length(t.axes.size());
      for (auto a : t.axes) w.varint(a);
      w.length(t.shape.size());
      for (auto c : t.shape) w.varint(c);
      w.length(t.bin_to_cell.size());
      for (const auto& map : t.bin_to_cell) {
        w.length(map.size());
        for (auto c : map) w.varint(c);
      }
      w.length(t.values.size());
      for (double v : t.values) w.f64(v);
    }
  }
}

Result<data::AxisKind> get_axis_kind(ByteReader& r) {
  FQ_ASSIGN_OR_RETURN(const auto tag, r.variant(3, "AxisKind"));
  data::AxisKind k;
  k.tag = static_cast<data::AxisKind::Tag>(tag);
  if (k.tag == data::AxisKind::Tag::CategoricalTS) {
    FQ_ASSIGN_OR_RETURN(k.encoding, r.u8());
  }
  return k;
}

Result<std::vector<std::uint32_t>> get_u32s(ByteReader& r) {
  FQ_ASSIGN_OR_RETURN(const std::size_t n, r.length(1));
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FQ_ASSIGN_OR_RETURN(const auto v, r.u32());
    out.push_back(v);
  }
  return out;
}

Result<std::vector<std::string>> get_strings(ByteReader& r) {
  FQ_ASSIGN_OR_RETURN(const std::size_t n, r.length(1));
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FQ_ASSIGN_OR_RETURN(auto s, r.string());
    out.push_back(std::move(s));
  }
  return out;
}

Result<Model> get_model(ByteReader& r) {
  Model m;
  FQ_ASSIGN_OR_RETURN(m.f0, r.f32());
  // A tree takes at least 4 (alpha) + 1 + 32 (leaves) + 1 bytes.
  FQ_ASSIGN_OR_RETURN(const std::size_t n_trees, r.length(38));
  m.trees.reserve(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    engine::ScaledTree st;
    FQ_ASSIGN_OR_RETURN(st.alpha, r.f32());
    FQ_ASSIGN_OR_RETURN(const std::size_t n_splits, r.length(3));
    for (std::size_t k = 0; k < n_splits; ++k) {
      engine::Split s;
      FQ_ASSIGN_OR_RETURN(s.axis, r.u32());
      FQ_ASSIGN_OR_RETURN(s.bin_le, r.u8());
      FQ_ASSIGN_OR_RETURN(s.missing_left, r.boolean());
      st.tree.splits.push_back(s);
    }
    for (float& leaf : st.tree.leaves) {
      FQ_ASSIGN_OR_RETURN(leaf, r.f32());
    }
    FQ_ASSIGN_OR_RETURN(st.tree.depth, r.u8());
    m.trees.push_back(std::move(st));
  }
  FQ_ASSIGN_OR_RETURN(const std::size_t n_grids, r.length(3));
  for (std::size_t j = 0; j < n_grids; ++j) {
    data::BorderGrid g;
    FQ_ASSIGN_OR_RETURN(const std::size_t n_borders, r.length(4));
    g.borders.reserve(n_borders);
    for (std::size_t k = 0; k < n_borders; ++k) {
      FQ_ASSIGN_OR_RETURN(const float b, r.f32());
      g.borders.push_back(b);
    }
    FQ_ASSIGN_OR_RETURN(g.n_bins, r.u16());
    FQ_ASSIGN_OR_RETURN(g.missing_bin, r.u8());
    m.grids.push_back(std::move(g));
  }
  FQ_ASSIGN_OR_RETURN(const std::size_t n_prov, r.length(2));
  for (std::size_t j = 0; j < n_prov; ++j) {
    data::AxisProvenance p;
    FQ_ASSIGN_OR_RETURN(p.raw, r.u32());
    FQ_ASSIGN_OR_RETURN(p.kind, get_axis_kind(r));
    m.provenance.push_back(p);
  }
  FQ_ASSIGN_OR_RETURN(const auto link, r.variant(3, "Link"));
  m.link = static_cast<loss::Link>(link);
  FQ_ASSIGN_OR_RETURN(const auto mode, r.variant(2, "ExactnessMode"));
  if (mode == 1) {
    FQ_ASSIGN_OR_RETURN(auto reason, r.string());
    m.mode = engine::ExactnessMode::approximate(std::move(reason));
  }
  auto& s = m.schema;
  FQ_ASSIGN_OR_RETURN(s.feature_names, get_strings(r));
  FQ_ASSIGN_OR_RETURN(const std::size_t n_kinds, r.length(1));
  for (std::size_t j = 0; j < n_kinds; ++j) {
    FQ_ASSIGN_OR_RETURN(auto k, get_axis_kind(r));
    s.feature_kinds.push_back(k);
  }
  FQ_ASSIGN_OR_RETURN(const std::size_t n_encoders, r.length(1));
  if (n_encoders != 0) {
    return fail(CoreError::serialization("categorical encoders are not supported by this build"));
  }
  FQ_ASSIGN_OR_RETURN(const bool has_labels, r.option());
  if (has_labels) {
    FQ_ASSIGN_OR_RETURN(s.class_labels, get_strings(r));
  }
  FQ_ASSIGN_OR_RETURN(const auto obj_link, r.variant(3, "Link"));
  s.objective.link = static_cast<loss::Link>(obj_link);
  FQ_ASSIGN_OR_RETURN(const auto obj_loss, r.variant(6, "LossId"));
  s.objective.loss = static_cast<loss::LossId>(obj_loss);
  FQ_ASSIGN_OR_RETURN(const bool has_rho, r.option());
  if (has_rho) {
    FQ_ASSIGN_OR_RETURN(s.objective.tweedie_rho, r.f32());
  }
  FQ_ASSIGN_OR_RETURN(m.schema_version, r.u32());
  FQ_ASSIGN_OR_RETURN(const bool has_correction, r.option());
  if (has_correction) {
    engine::CorrectionBank bank;
    FQ_ASSIGN_OR_RETURN(const std::size_t n_tables, r.length(4));
    for (std::size_t i = 0; i < n_tables; ++i) {
      engine::CorrectionTable t;
      FQ_ASSIGN_OR_RETURN(t.axes, get_u32s(r));
      FQ_ASSIGN_OR_RETURN(t.shape, get_u32s(r));
      FQ_ASSIGN_OR_RETURN(const std::size_t n_maps, r.length(1));
      for (std::size_t p = 0; p < n_maps; ++p) {
        FQ_ASSIGN_OR_RETURN(auto map, get_u32s(r));
        t.bin_to_cell.push_back(std::move(map));
      }
      FQ_ASSIGN_OR_RETURN(const std::size_t n_values, r.length(8));
      t.values.reserve(n_values);
      for (std::size_t k = 0; k < n_values; ++k) {
        FQ_ASSIGN_OR_RETURN(const double v, r.f64());
        t.values.push_back(v);
      }
      bank.tables.push_back(std::move(t));
    }
    m.correction = std::move(bank);
  }
  return m;
}

Result<Model> check_versions(std::uint32_t format_version, std::uint32_t schema_version, Model model) {
  if (format_version != kFormatVersion) {
    return fail(CoreError::serialization(fmt::cat("unsupported format_version ", format_version,
                                                  " (this build supports exactly ", kFormatVersion, ")")));
  }
  if (schema_version != engine::kSchemaVersion) {
    return fail(CoreError::serialization(fmt::cat("unsupported schema_version ", schema_version,
                                                  " (this build supports exactly ", engine::kSchemaVersion, ")")));
  }
  FQ_TRY(model.validate());
  return model;
}

// ------------------------------------------------------------------ JSON

void write_axis_kind(JsonWriter& w, const data::AxisKind& k) {
  if (k.tag != data::AxisKind::Tag::CategoricalTS) {
    w.string(data::kAxisKindNames[static_cast<int>(k.tag)]);
    return;
  }
  w.begin_object();
  w.key("CategoricalTS");
  w.begin_object();
  w.key("encoding");
  w.u64(k.encoding);
  w.end_object();
  w.end_object();
}

template <class T, class F>
void write_array(JsonWriter& w, const std::vector<T>& items, F each) {
  w.begin_array();
  for (const auto& item : items) each(item);
  w.end_array();
}

void write_model(JsonWriter& w, const Model& m) {
  w.begin_object();
  w.key("f0");
  w.f32(m.f0);
  w.key("trees");
  write_array(w, m.trees, [&](const engine::ScaledTree& st) {
    w.begin_array();
    w.f32(st.alpha);
    w.begin_object();
    w.key("splits");
    write_array(w, st.tree.splits, [&](const engine::Split& s) {
      w.begin_object();
      w.key("axis");
      w.u64(s.axis);
      w.key("bin_le");
      w.u64(s.bin_le);
      w.key("missing_left");
      w.boolean(s.missing_left);
      w.end_object();
    });
    w.key("leaves");
    w.begin_array();
    for (float leaf : st.tree.leaves) w.f32(leaf);
    w.end_array();
    w.key("depth");
    w.u64(st.tree.depth);
    w.end_object();
    w.end_array();
  });
  w.key("grids");
  write_array(w, m.grids, [&](const data::BorderGrid& g) {
    w.begin_object();
    w.key("borders");
    write_array(w, g.borders, [&](float b) { w.f32(b); });
    w.key("n_bins");
    w.u64(g.n_bins);
    w.key("missing_bin");
    w.u64(g.missing_bin);
    w.end_object();
  });
  w.key("provenance");
  write_array(w, m.provenance, [&](const data::AxisProvenance& p) {
    w.begin_object();
    w.key("raw");
    w.u64(p.raw);
    w.key("kind");
    write_axis_kind(w, p.kind);
    w.end_object();
  });
  w.key("link");
  w.string(loss::kLinkNames[static_cast<int>(m.link)]);
  w.key("mode");
  if (m.mode.is_exact()) {
    w.string("Exact");
  } else {
    w.begin_object();
    w.key("Approximate");
    w.begin_object();
    w.key("reason");
    w.string(m.mode.reason);
    w.end_object();
    w.end_object();
  }
  const auto& s = m.schema;
  w.key("schema");
  w.begin_object();
  w.key("feature_names");
  write_array(w, s.feature_names, [&](const std::string& n) { w.string(n); });
  w.key("feature_kinds");
  write_array(w, s.feature_kinds, [&](const data::AxisKind& k) { write_axis_kind(w, k); });
  w.key("cat_encoders");
  w.begin_object();
  w.key("encoders");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.key("class_labels");
  if (s.class_labels) {
    write_array(w, *s.class_labels, [&](const std::string& l) { w.string(l); });
  } else {
    w.null();
  }
  w.key("objective");
  w.begin_object();
  w.key("link");
  w.string(loss::kLinkNames[static_cast<int>(s.objective.link)]);
  w.key("loss");
  w.string(loss::kLossNames[static_cast<int>(s.objective.loss)]);
  w.key("tweedie_rho");
  if (s.objective.tweedie_rho) {
    w.f32(*s.objective.tweedie_rho);
  } else {
    w.null();
  }
  w.end_object();
  w.end_object();
  w.key("schema_version");
  w.u64(m.schema_version);
  w.key("correction");
  if (m.correction) {
    w.begin_object();
    w.key("tables");
    write_array(w, m.correction->tables, [&](const engine::CorrectionTable& t) {
      auto u32s = [&](const std::vector<std::uint32_t>& v) { write_array(w, v, [&](std::uint32_t x) { w.u64(x); }); };
      w.begin_object();
      w.key("axes");
      u32s(t.axes);
      w.key("shape");
      u32s(t.shape);
      w.key("bin_to_cell");
      write_array(w, t.bin_to_cell, u32s);
      w.key("values");
      write_array(w, t.values, [&](double v) { w.f64(v); });
      w.end_object();
    });
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Typed access to a parsed document; every failure names the field.
class JsonIn {
 public:
  static Result<const json*> field(const json& obj, const char* key, bool optional = false) {
    if (!obj.is_object()) return fail(CoreError::serialization(fmt::cat("expected an object around field `", key, "`")));
    auto it = obj.find(key);
    if (it == obj.end() || (optional && it->is_null())) {
      if (optional) return static_cast<const json*>(nullptr);
      return fail(CoreError::serialization(fmt::cat("missing field `", key, "`")));
    }
    return &*it;
  }
  template <class U>
  static Result<U> unsigned_int(const json& v, const char* what) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<U>::max()) {
      return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected an integer in 0..=",
                                                    static_cast<std::uint64_t>(std::numeric_limits<U>::max()))));
    }
    return static_cast<U>(v.get<std::uint64_t>());
  }
  static Result<double> number(const json& v, const char* what) {
    if (!v.is_number()) return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected a number")));
    return v.get<double>();
  }
  // A finite number the nearest float32 cannot hold would read as an
  // infinity (or be undefined to convert), which the JSON form cannot write
  // back; it is refused like a value of the wrong type. Numbers up to half an
  // ulp beyond the largest float32 round to it, as the writer's shortest
  // decimals of that value do.
  static Result<float> f32(const json& v, const char* what) {
    FQ_ASSIGN_OR_RETURN(const double d, number(v, what));
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr double kRoundsToMax = static_cast<double>(kMax) + 0x1p103;
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(kMax)) {
      if (!(std::fabs(d) < kRoundsToMax)) {
        return fail(CoreError::serialization(
            fmt::cat("invalid value for `", what, "`: expected a number within the float32 range")));
      }
      return d < 0.0 ? -kMax : kMax;
    }
    return static_cast<float>(d);
  }
  static Result<bool> boolean(const json& v, const char* what) {
    if (!v.is_boolean()) return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected a bool")));
    return v.get<bool>();
  }
  static Result<std::string> string(const json& v, const char* what) {
    if (!v.is_string()) return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected a string")));
    return v.get<std::string>();
  }
  static Result<const json*> array(const json& v, const char* what) {
    if (!v.is_array()) return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected an array")));
    return &v;
  }
  template <std::size_t N>
  static Result<std::uint32_t> unit_variant(const json& v, const std::array<std::string_view, N>& names,
                                            const char* what) {
    if (v.is_string()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (v.get_ref<const std::string&>() == names[i]) return static_cast<std::uint32_t>(i);
      }
    }
    return fail(CoreError::serialization(fmt::cat("unknown variant for `", what, "`")));
  }
};

template <class T, class F>
Result<std::vector<T>> read_array(const json& parent, const char* key, F each) {
  FQ_ASSIGN_OR_RETURN(const json* v, JsonIn::field(parent, key));
  FQ_ASSIGN_OR_RETURN(const json* arr, JsonIn::array(*v, key));
  std::vector<T> out;
  for (const auto& item : *arr) {
    FQ_ASSIGN_OR_RETURN(T x, each(item));
    out.push_back(std::move(x));
  }
  return out;
}

Result<data::AxisKind> read_axis_kind(const json& v) {
  if (v.is_string()) {
    FQ_ASSIGN_OR_RETURN(const auto tag, JsonIn::unit_variant(v, data::kAxisKindNames, "kind"));
    if (tag == 1) return fail(CoreError::serialization("variant `CategoricalTS` needs its fields"));
    return data::AxisKind{static_cast<data::AxisKind::Tag>(tag), 0};
  }
  FQ_ASSIGN_OR_RETURN(const json* inner, JsonIn::field(v, "CategoricalTS"));
  FQ_ASSIGN_OR_RETURN(const json* enc, JsonIn::field(*inner, "encoding"));
  FQ_ASSIGN_OR_RETURN(const auto e, JsonIn::unsigned_int<std::uint8_t>(*enc, "encoding"));
  return data::AxisKind::categorical_ts(e);
}

Result<std::vector<std::uint32_t>> read_u32s(const json& v, const char* what) {
  FQ_ASSIGN_OR_RETURN(const json* arr, JsonIn::array(v, what));
  std::vector<std::uint32_t> out;
  for (const auto& x : *arr) {
    FQ_ASSIGN_OR_RETURN(const auto u, JsonIn::unsigned_int<std::uint32_t>(x, what));
    out.push_back(u);
  }
  return out;
}

Result<Model> read_model(const json& j) {
  Model m;
  FQ_ASSIGN_OR_RETURN(const json* f0, JsonIn::field(j, "f0"));
  FQ_ASSIGN_OR_RETURN(m.f0, JsonIn::f32(*f0, "f0"));
  FQ_ASSIGN_OR_RETURN(m.trees, read_array<engine::ScaledTree>(j, "trees", [](const json& pair) -> Result<engine::ScaledTree> {
    if (!pair.is_array() || pair.size() != 2) {
      return fail(CoreError::serialization("invalid value for `trees`: expected [alpha, tree] pairs"));
    }
    engine::ScaledTree st;
    FQ_ASSIGN_OR_RETURN(st.alpha, JsonIn::f32(pair[0], "alpha"));
    const json& t = pair[1];
    FQ_ASSIGN_OR_RETURN(st.tree.splits, read_array<engine::Split>(t, "splits", [](const json& s) -> Result<engine::Split> {
      engine::Split out;
      FQ_ASSIGN_OR_RETURN(const json* axis, JsonIn::field(s, "axis"));
      FQ_ASSIGN_OR_RETURN(out.axis, JsonIn::unsigned_int<std::uint32_t>(*axis, "axis"));
      FQ_ASSIGN_OR_RETURN(const json* le, JsonIn::field(s, "bin_le"));
      FQ_ASSIGN_OR_RETURN(out.bin_le, JsonIn::unsigned_int<std::uint8_t>(*le, "bin_le"));
      FQ_ASSIGN_OR_RETURN(const json* ml, JsonIn::field(s, "missing_left"));
      FQ_ASSIGN_OR_RETURN(out.missing_left, JsonIn::boolean(*ml, "missing_left"));
      return out;
    }));
    FQ_ASSIGN_OR_RETURN(auto leaves, read_array<float>(t, "leaves", [](const json& v) { return JsonIn::f32(v, "leaves"); }));
    if (leaves.size() != 8) return fail(CoreError::serialization("invalid value for `leaves`: expected exactly 8 values"));
    std::copy(leaves.begin(), leaves.end(), st.tree.leaves.begin());
    FQ_ASSIGN_OR_RETURN(const json* depth, JsonIn::field(t, "depth"));
    FQ_ASSIGN_OR_RETURN(st.tree.depth, JsonIn::unsigned_int<std::uint8_t>(*depth, "depth"));
    return st;
  }));
  FQ_ASSIGN_OR_RETURN(m.grids, read_array<data::BorderGrid>(j, "grids", [](const json& g) -> Result<data::BorderGrid> {
    data::BorderGrid out;
    FQ_ASSIGN_OR_RETURN(out.borders, read_array<float>(g, "borders", [](const json& v) { return JsonIn::f32(v, "borders"); }));
    FQ_ASSIGN_OR_RETURN(const json* nb, JsonIn::field(g, "n_bins"));
    FQ_ASSIGN_OR_RETURN(out.n_bins, JsonIn::unsigned_int<std::uint16_t>(*nb, "n_bins"));
    FQ_ASSIGN_OR_RETURN(const json* mb, JsonIn::field(g, "missing_bin"));
    FQ_ASSIGN_OR_RETURN(out.missing_bin, JsonIn::unsigned_int<std::uint8_t>(*mb, "missing_bin"));
    return out;
  }));
  FQ_ASSIGN_OR_RETURN(m.provenance, read_array<data::AxisProvenance>(j, "provenance", [](const json& p) -> Result<data::AxisProvenance> {
    data::AxisProvenance out;
    FQ_ASSIGN_OR_RETURN(const json* raw, JsonIn::field(p, "raw"));
    FQ_ASSIGN_OR_RETURN(out.raw, JsonIn::unsigned_int<std::uint32_t>(*raw, "raw"));
    FQ_ASSIGN_OR_RETURN(const json* kind, JsonIn::field(p, "kind"));
    FQ_ASSIGN_OR_RETURN(out.kind, read_axis_kind(*kind));
    return out;
  }));
  FQ_ASSIGN_OR_RETURN(const json* link, JsonIn::field(j, "link"));
  FQ_ASSIGN_OR_RETURN(const auto link_idx, JsonIn::unit_variant(*link, loss::kLinkNames, "link"));
  m.link = static_cast<loss::Link>(link_idx);
  FQ_ASSIGN_OR_RETURN(const json* mode, JsonIn::field(j, "mode"));
  if (mode->is_string()) {
    if (mode->get_ref<const std::string&>() != "Exact") return fail(CoreError::serialization("unknown variant for `mode`"));
  } else {
    FQ_ASSIGN_OR_RETURN(const json* approx, JsonIn::field(*mode, "Approximate"));
    FQ_ASSIGN_OR_RETURN(const json* reason, JsonIn::field(*approx, "reason"));
    FQ_ASSIGN_OR_RETURN(auto text, JsonIn::string(*reason, "reason"));
    m.mode = engine::ExactnessMode::approximate(std::move(text));
  }
  FQ_ASSIGN_OR_RETURN(const json* schema, JsonIn::field(j, "schema"));
  auto& s = m.schema;
  FQ_ASSIGN_OR_RETURN(s.feature_names, read_array<std::string>(*schema, "feature_names", [](const json& v) {
    return JsonIn::string(v, "feature_names");
  }));
  FQ_ASSIGN_OR_RETURN(s.feature_kinds, read_array<data::AxisKind>(*schema, "feature_kinds", read_axis_kind));
  FQ_ASSIGN_OR_RETURN(const json* store, JsonIn::field(*schema, "cat_encoders"));
  FQ_ASSIGN_OR_RETURN(const json* encoders, JsonIn::field(*store, "encoders"));
  FQ_ASSIGN_OR_RETURN(const json* enc_arr, JsonIn::array(*encoders, "encoders"));
  if (!enc_arr->empty()) return fail(CoreError::serialization("categorical encoders are not supported by this build"));
  FQ_ASSIGN_OR_RETURN(const json* labels, JsonIn::field(*schema, "class_labels", true));
  if (labels != nullptr) {
    FQ_ASSIGN_OR_RETURN(s.class_labels, read_array<std::string>(*schema, "class_labels", [](const json& v) {
      return JsonIn::string(v, "class_labels");
    }));
  }
  FQ_ASSIGN_OR_RETURN(const json* obj, JsonIn::field(*schema, "objective"));
  FQ_ASSIGN_OR_RETURN(const json* obj_link, JsonIn::field(*obj, "link"));
  FQ_ASSIGN_OR_RETURN(const auto ol, JsonIn::unit_variant(*obj_link, loss::kLinkNames, "link"));
  s.objective.link = static_cast<loss::Link>(ol);
  FQ_ASSIGN_OR_RETURN(const json* obj_loss, JsonIn::field(*obj, "loss"));
  FQ_ASSIGN_OR_RETURN(const auto oloss, JsonIn::unit_variant(*obj_loss, loss::kLossNames, "loss"));
  s.objective.loss = static_cast<loss::LossId>(oloss);
  FQ_ASSIGN_OR_RETURN(const json* rho, JsonIn::field(*obj, "tweedie_rho", true));
  if (rho != nullptr) {
    FQ_ASSIGN_OR_RETURN(s.objective.tweedie_rho, JsonIn::f32(*rho, "tweedie_rho"));
  }
  FQ_ASSIGN_OR_RETURN(const json* sv, JsonIn::field(j, "schema_version"));
  FQ_ASSIGN_OR_RETURN(m.schema_version, JsonIn::unsigned_int<std::uint32_t>(*sv, "schema_version"));
  FQ_ASSIGN_OR_RETURN(const json* corr, JsonIn::field(j, "correction", true));
  if (corr != nullptr) {
    engine::CorrectionBank bank;
    FQ_ASSIGN_OR_RETURN(bank.tables, read_array<engine::CorrectionTable>(*corr, "tables", [](const json& t) -> Result<engine::CorrectionTable> {
      engine::CorrectionTable out;
      FQ_ASSIGN_OR_RETURN(const json* axes, JsonIn::field(t, "axes"));
      FQ_ASSIGN_OR_RETURN(out.axes, read_u32s(*axes, "axes"));
      FQ_ASSIGN_OR_RETURN(const json* shape, JsonIn::field(t, "shape"));
      FQ_ASSIGN_OR_RETURN(out.shape, read_u32s(*shape, "shape"));
      FQ_ASSIGN_OR_RETURN(out.bin_to_cell, read_array<std::vector<std::uint32_t>>(t, "bin_to_cell", [](const json& v) {
        return read_u32s(v, "bin_to_cell");
      }));
      FQ_ASSIGN_OR_RETURN(out.values, read_array<double>(t, "values", [](const json& v) { return JsonIn::number(v, "values"); }));
      return out;
    }));
    m.correction = std::move(bank);
  }
  return m;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_model(const Model& model) {
  FQ_TRY(model.validate());
  ByteWriter w;
  w.varint(kFormatVersion);
  w.varint(engine::kSchemaVersion);
  put_model(w, model);
  return w.take();
}

std::string encode_doc_json(const ModelDoc& doc) {
  JsonWriter w;
  w.begin_object();
  w.key("format_version");
  w.u64(doc.format_version);
  w.key("schema_version");
  w.u64(doc.schema_version);
  w.key("model");
  write_model(w, doc.model);
  w.end_object();
  return w.take();
}

Result<std::string> model_to_json(const Model& model) {
  FQ_TRY(model.validate());
  return encode_doc_json(ModelDoc{kFormatVersion, engine::kSchemaVersion, model});
}

Result<Model> decode_doc(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  FQ_ASSIGN_OR_RETURN(const std::uint32_t format_version, r.u32());
  FQ_ASSIGN_OR_RETURN(const std::uint32_t schema_version, r.u32());
  FQ_ASSIGN_OR_RETURN(Model model, get_model(r));
  if (r.remaining() != 0) {
    return fail(CoreError::serialization(
        fmt::cat("trailing bytes after ModelDoc: decoded ", r.position(), ", input ", bytes.size())));
  }
  return check_versions(format_version, schema_version, std::move(model));
}

Result<Model> decode_doc_json(std::string_view text) {
  FQ_ASSIGN_OR_RETURN(const json doc, parse_json(text));
  FQ_ASSIGN_OR_RETURN(const json* fv, JsonIn::field(doc, "format_version"));
  FQ_ASSIGN_OR_RETURN(const auto format_version, JsonIn::unsigned_int<std::uint32_t>(*fv, "format_version"));
  FQ_ASSIGN_OR_RETURN(const json* sv, JsonIn::field(doc, "schema_version"));
  FQ_ASSIGN_OR_RETURN(const auto schema_version, JsonIn::unsigned_int<std::uint32_t>(*sv, "schema_version"));
  FQ_ASSIGN_OR_RETURN(const json* model_json, JsonIn::field(doc, "model"));
  FQ_ASSIGN_OR_RETURN(Model model, read_model(*model_json));
  return check_versions(format_version, schema_version, std::move(model));
}

}  // namespace fq::serialize
