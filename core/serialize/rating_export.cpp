/*
 * Builds the rating export of a table bank, writes it as pretty JSON, and reads the rating basis
 * that rebases its tables. `read_rating_basis` takes the basis in its named (object) or positional
 * (array) form and refuses duplicates only of the members it reads. `to_rating_export` checks
 * exactness and the whole basis, converts the tables on the team, subtracts each basis cell from
 * its table and adds it to the intercept, then orders the tables by Sobol share.
 * `write_rating_export` writes the header on one writer and the tables and factored triples
 * through nested writers in waves, copied in place by `fragments`.
 */
#include "core/serialize/rating_export.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include "core/data/bin.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/serialize/json_reader.h"
#include "core/serialize/json_writer.h"
#include "core/total_order.h"

namespace fq::serialize {

namespace {

using json = nlohmann::json;

// ---- Reading the basis.

std::string describe(const json& v) {
  // Names a value's type, and for scalars its value, as the basis's type errors word it; arrays
  // and any other kind fall to "sequence".
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::cat("boolean `", v.get<bool>() ? "true" : "false", "`");
    case json::value_t::string:
      return fmt::cat("string ", fmt::quoted(v.get_ref<const std::string&>()));
    case json::value_t::number_integer:
      return fmt::cat("integer `", v.get<std::int64_t>(), "`");
    case json::value_t::number_unsigned:
      return fmt::cat("integer `", v.get<std::uint64_t>(), "`");
    case json::value_t::number_float:
      return fmt::cat("floating point `", v.get<double>(), "`");
    case json::value_t::object:
      return "map";
    default:
      return "sequence";
  }
}

CoreError bad(std::string message) { return CoreError::serialization(std::move(message)); }

// Only non-negative integers up to 2^32 - 1 are taken: a negative integer is refused as out of
// range, a float or any other type as the wrong type. An empty array gives an empty list.
Result<std::vector<std::uint32_t>> read_ids(const json& v) {
  if (!v.is_array()) return fail(bad(fmt::cat("invalid type: ", describe(v), ", expected a sequence")));
  std::vector<std::uint32_t> out;
  for (const json& e : v) {
    if (e.is_number_unsigned()) {
      const std::uint64_t u = e.get<std::uint64_t>();
      if (u > std::numeric_limits<std::uint32_t>::max())
        return fail(bad(fmt::cat("invalid value: integer `", u, "`, expected u32")));
      out.push_back(static_cast<std::uint32_t>(u));
    } else if (e.is_number_integer()) {
      return fail(bad(fmt::cat("invalid value: integer `", e.get<std::int64_t>(), "`, expected u32")));
    } else {
      return fail(bad(fmt::cat("invalid type: ", describe(e), ", expected u32")));
    }
  }
  return out;
}

// The result points into `obj` and lives only as long as it does; a missing key is always an
// error, never a default.
Result<const json*> member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return fail(bad(fmt::cat("missing field `", name, "`")));
  return &*it;
}

// A positional record must hold exactly its members' values.
Status positional_length(const json& arr, std::size_t want, const char* what) {
  // Too short and too long are told apart: [x] for a reference (want 2) gives "invalid length 1,
  // expected struct RatingReference with 2 elements", while three elements ask for fewer.
  if (arr.size() < want)
    return fail(bad(fmt::cat("invalid length ", arr.size(), ", expected ", what)));
  if (arr.size() > want) return fail(bad(fmt::cat("invalid length ", arr.size(), ", expected fewer elements in array")));
  return {};
}

// A reference is either an object whose "feature_set" and "coord" are read (other keys ignored) or
// the positional pair [feature_set, coord]; both go through `read_ids`.
Result<RatingReference> read_reference(const json& v) {
  const json* fs = nullptr;
  const json* coord = nullptr;
  if (v.is_object()) {
    FQ_ASSIGN_OR_RETURN(fs, member(v, "feature_set"));
    FQ_ASSIGN_OR_RETURN(coord, member(v, "coord"));
  } else if (v.is_array()) {
    FQ_TRY(positional_length(v, 2, "struct RatingReference with 2 elements"));
    fs = &v[0];
    coord = &v[1];
  } else {
    return fail(bad(fmt::cat("invalid type: ", describe(v), ", expected struct RatingReference")));
  }
  RatingReference r;
  FQ_ASSIGN_OR_RETURN(r.feature_set, read_ids(*fs));
  FQ_ASSIGN_OR_RETURN(r.coord, read_ids(*coord));
  return r;
}

// ---- Writing the export.

void write_u32s(JsonWriter& w, const std::vector<std::uint32_t>& v) {
  w.begin_array();
  for (std::uint32_t x : v) w.u64(x);
  w.end_array();
}

void write_names(JsonWriter& w, const std::vector<std::string>& names) {
  w.begin_array();
  for (const std::string& n : names) w.string(n);
  w.end_array();
}

// The members every effect starts and ends with.
void write_effect_head(JsonWriter& w, const std::vector<std::uint32_t>& feature_set,
                       const std::vector<std::string>& names) {
  // Opens the effect's object and leaves it open for the caller's own members; `write_effect_tail`
  // closes it.
  w.begin_object();
  w.key("feature_set");
  write_u32s(w, feature_set);
  w.key("feature_names");
  write_names(w, names);
}

// Closes the object `write_effect_head` opened, so every effect ends with variance then sobol.
void write_effect_tail(JsonWriter& w, double variance, double sobol) {
  w.key("variance");
  w.f64(variance);
  w.key("sobol");
  w.f64(sobol);
  w.end_object();
}

// Member order is the export's layout: head, axes, shape, values, relativities, support, se_band
// when present, then the tail.
void write_table(JsonWriter& w, const RatingTable& t) {
  write_effect_head(w, t.feature_set, t.feature_names);
  w.key("axes");
  w.begin_array();
  for (const AxisExport& a : t.axes) {
    w.begin_object();
    w.key("raw");
    w.u64(a.raw);
    w.key("name");
    w.string(a.name);
    w.key("borders");
    w.f32s(a.borders);
    w.key("cells");
    w.u64(a.cells);
    // Only categorical axes carry levels: one list of labels per cell, then the cell that unseen
    // labels go to.
    if (a.levels) {
      w.key("levels");
      w.begin_array();
      for (const std::vector<std::string>& cell : a.levels->labels) {
        w.begin_array();
        for (const std::string& label : cell) w.string(label);
        w.end_array();
      }
      w.end_array();
      w.key("unseen_level_cell");
      w.u64(a.levels->unseen);
    }
    w.end_object();
  }
  w.end_array();
  w.key("shape");
  write_u32s(w, t.shape);
  w.key("values");
  w.f64s(t.values);
  w.key("relativities");
  // The relativities key is always written, null when there are none, whereas se_band below is
  // left out entirely when absent.
  if (t.relativities) {
    w.f64s(*t.relativities);
  } else {
    w.null();
  }
  w.key("support");
  w.f64s(t.support);
  if (t.se_band) {
    w.key("se_band");
    w.f64s(*t.se_band);
  }
  write_effect_tail(w, t.variance, t.sobol);
}

// A factored triple has no dense table: between the common head and tail, each box writes its
// thresholds, its missing_left flags and its octant values.
void write_factored(JsonWriter& w, const RatingFactored& f) {
  write_effect_head(w, f.feature_set, f.feature_names);
  w.key("boxes");
  w.begin_array();
  for (const explain::FactoredBoxExport& b : f.boxes) {
    w.begin_object();
    w.key("thresholds");
    w.f32s(b.thresholds);
    w.key("missing_left");
    w.begin_array();
    for (bool m : b.missing_left) w.boolean(m);
    w.end_array();
    w.key("octants");
    w.f64s(b.octants);
    w.end_object();
  }
  w.end_array();
  write_effect_tail(w, f.variance, f.sobol);
}

// Names come in the order of `ids`; an id beyond the schema's names fails as a shape mismatch
// instead of reading past the list.
Result<std::vector<std::string>> names_of(const engine::ModelSchema& schema, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> names;
  for (std::uint32_t raw : ids) {
    if (raw >= schema.feature_names.size())
      return fail(CoreError::shape_mismatch(fmt::cat("schema missing feature name for raw ", raw)));
    names.push_back(schema.feature_names[raw]);
  }
  return names;
}

// The flat index of a basis reference in `table`, after checking the count
// and each coordinate against its own axis.
Result<std::uint64_t> basis_cell(const explain::EffectTable& table, const std::vector<std::uint32_t>& coord) {
  // E.g. for a table whose two axes have 3 and 4 cells, coord [1, 2] passes both checks and
  // `flat_index` maps it into the shape, while [1, 4] fails on the second axis and [1] on the
  // count.
  const std::size_t k = table.axes.size();
  if (coord.size() != k)
    return fail(CoreError::shape_mismatch(
        fmt::cat("rating basis for order-", k, " table has ", coord.size(), " coordinates")));
  for (std::size_t p = 0; p < k; ++p)
    if (coord[p] >= table.axes[p].cells)
      return fail(CoreError::invalid_config(fmt::cat("rating basis coordinate ", coord[p], " outside ",
                                                     table.axes[p].cells, " cells of feature ", table.axes[p].raw)));
  const auto index = explain::flat_index(table.values.shape(), coord);
  // A coordinate that passed every axis check yet is refused by the shape is an internal error.
  if (!index) return fail(CoreError::internal("rating basis coordinate escaped table"));
  return *index;
}

}  // namespace

// The first reference whose ids equal the set's, element for element and in order; later
// references to the same set are never used.
std::optional<std::vector<std::uint32_t>> RatingBasis::coord_for(const explain::FeatureSet& feature_set) const {
  for (const RatingReference& r : reference)
    if (r.feature_set == feature_set.ids) return r.coord;
  return std::nullopt;
}

namespace {

// Only the members the basis reads must not repeat: "reference" of the
// named basis and "feature_set" and "coord" of each reference, named or
// inside the positional basis. Members the reader ignores may repeat, as may
// anything inside them.
bool refuses_duplicate(std::span<const JsonStep> path) {
  // A one-step path is a top-level member; a three-step one is a member inside an element of the
  // reference list, e.g. reference / [0] / coord, or [0] / [0] / coord for the positional form.
  const auto key_is = [](const JsonStep& s, std::string_view k) { return !s.array && s.key == k; };
  if (path.size() == 1) return key_is(path[0], "reference");
  if (path.size() != 3 || !path[1].array) return false;
  const bool references = key_is(path[0], "reference") || (path[0].array && path[0].index == 0);
  return references && (key_is(path[2], "feature_set") || key_is(path[2], "coord"));
}

}  // namespace

Result<RatingBasis> read_rating_basis(std::string_view text) {
  // `refuses_duplicate` decides which repeated members make the parse fail; all others are let
  // through.
  FQ_ASSIGN_OR_RETURN(const json doc, parse_json(text, refuses_duplicate));
  const json* refs = nullptr;
  // The named form {"reference": [...]} or the positional form [[...]] of exactly one element;
  // anything else is a type error.
  if (doc.is_object()) {
    FQ_ASSIGN_OR_RETURN(refs, member(doc, "reference"));
  } else if (doc.is_array()) {
    FQ_TRY(positional_length(doc, 1, "struct RatingBasis with 1 element"));
    refs = &doc[0];
  } else {
    return fail(bad(fmt::cat("invalid type: ", describe(doc), ", expected struct RatingBasis")));
  }
  // An empty reference list is accepted and gives a basis that rebases nothing.
  if (!refs->is_array()) return fail(bad(fmt::cat("invalid type: ", describe(*refs), ", expected a sequence")));
  RatingBasis basis;
  for (const json& r : *refs) {
    FQ_ASSIGN_OR_RETURN(RatingReference ref, read_reference(r));
    basis.reference.push_back(std::move(ref));
  }
  return basis;
}

// No text means no basis rather than an error; a text that fails to read keeps the reader's
// message behind a fixed prefix.
Result<std::optional<RatingBasis>> parse_rating_basis(std::optional<std::string_view> text) {
  if (!text) return std::optional<RatingBasis>();
  auto basis = read_rating_basis(*text);
  if (!basis)
    return fail(CoreError::serialization(fmt::cat("could not parse RatingBasis JSON: ", basis.error().message())));
  return std::optional<RatingBasis>(std::move(*basis));
}

namespace {

// The labels in each merged cell of a categorical feature's axis: each
// level's encoding binned under the axis's cut borders (the merged cell, by
// the binning rule), and the base for labels never seen in training. A
// feature without exactly one encoder is not categorical here.
Result<std::optional<CategoricalCells>> categorical_cells(const engine::ModelSchema& schema,
                                                         const explain::AxisId& axis) {
  const cat::CatEncoder* encoder = nullptr;
  std::size_t found = 0;
  for (const cat::CatEncoder& e : schema.cat_encoders.encoders) {
    if (e.raw != axis.raw) continue;
    encoder = &e;
    ++found;
  }
  std::optional<CategoricalCells> out;
  // Zero or several encoders for the axis's raw feature give no levels, not an error.
  if (found == 1) {
    // The grid holds the axis's borders, `borders.size() + 2` bins and missing bin 0; `bin_values`
    // then gives each level encoding, and the base, its cell.
    const data::BorderGrid grid{axis.borders, static_cast<std::uint16_t>(axis.borders.size() + 2), 0};
    std::vector<float> values;
    for (const cat::CatLevel& level : encoder->levels) values.push_back(level.encoding);
    // The base goes last, so `cells.back()` is the cell of labels never seen in training.
    values.push_back(encoder->base);
    FQ_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> cells, data::bin_values(values, grid));
    CategoricalCells c;
    c.labels.resize(axis.cells);
    for (std::size_t l = 0; l < encoder->levels.size(); ++l) {
      // A level binned past the axis's cells is an internal error rather than a dropped label.
      if (cells[l] >= c.labels.size()) return fail(CoreError::internal("categorical level cell escaped the axis"));
      for (const std::string& label : encoder->levels[l].members) c.labels[cells[l]].push_back(label);
    }
    c.unseen = cells.back();
    // Labels are sorted within each cell so the output does not depend on the encoder's level
    // order.
    for (std::vector<std::string>& labels : c.labels) std::sort(labels.begin(), labels.end());
    out = std::move(c);
  }
  return out;
}

}  // namespace

Result<RatingExport> to_rating_export(const explain::TableBank& bank, loss::Link link,
                                      const engine::ExactnessMode& mode, const engine::ModelSchema& schema,
                                      const std::optional<RatingBasis>& basis) {
  // Only exact models export; any other mode's reason becomes the error.
  if (!mode.is_exact()) return fail(CoreError::exactness(mode.reason));

  // The whole basis is checked before any table is converted.
  std::vector<std::optional<std::uint64_t>> rebase_at(bank.tables.size());
  // Every reference must name a plain table: a factored effect cannot be rebased, and a set absent
  // from the bank is refused. Then `rebase_at[i]` holds table i's basis cell, or nothing.
  if (basis) {
    for (const RatingReference& r : basis->reference) {
      const explain::FeatureSet fs{r.feature_set};
      const auto same = [&](const auto& e) { return e.features == fs; };
      if (std::any_of(bank.factored.begin(), bank.factored.end(), same))
        return fail(CoreError::invalid_config(
            fmt::cat("rating basis cannot rebase factored high-order effect ", explain::bracketed(fs.ids))));
      if (std::none_of(bank.tables.begin(), bank.tables.end(), same))
        return fail(CoreError::invalid_config(
            fmt::cat("rating basis references support ", explain::bracketed(fs.ids), " not present in the bank")));
    }
    for (std::size_t i = 0; i < bank.tables.size(); ++i) {
      if (const auto coord = basis->coord_for(bank.tables[i].features)) {
        FQ_ASSIGN_OR_RETURN(rebase_at[i], basis_cell(bank.tables[i], *coord));
      }
    }
  }

  // Sobol shares by feature set; a set the bank gives no share for counts as 0.
  std::map<explain::FeatureSet, double> share;
  for (const auto& [fs, s] : bank.sobol()) share.emplace(fs, s);
  const auto share_of = [&](const explain::FeatureSet& fs) {
    auto it = share.find(fs);
    return it == share.end() ? 0.0 : it->second;
  };

  RatingExport doc;
  doc.link = link;
  doc.objective = schema.objective;
  doc.reference_measure = bank.reference;
  doc.f0 = bank.f0;
  // Tables are converted on the team, each on its own (a large bank holds
  // tens of millions of cells to copy); the intercept takes the rebased
  // values afterwards, in table order.
  std::vector<double> rebased_by(bank.tables.size(), 0.0);
  // Each call reads shared inputs and writes only its own `rebased_by[i]`, so calls on the team
  // touch no common written state.
  const auto convert = [&](std::size_t i) -> Result<RatingTable> {
    const explain::EffectTable& t = bank.tables[i];
    RatingTable out;
    out.feature_set = t.features.ids;
    out.shape = t.values.shape();
    FQ_ASSIGN_OR_RETURN(out.values, t.values.dense_values());
    // Every cell loses the basis cell's value, so that cell becomes 0: values [2, 5, 3] with the
    // basis at index 1 become [-3, 0, -2], and 5 is kept for the intercept.
    if (rebase_at[i]) {
      if (*rebase_at[i] >= out.values.size()) return fail(CoreError::internal("rating basis coordinate escaped table"));
      const double r = out.values[*rebase_at[i]];
      for (double& v : out.values) v = v - r;
      rebased_by[i] = r;
    }
    FQ_ASSIGN_OR_RETURN(out.feature_names, names_of(schema, t.features.ids));
    for (std::size_t p = 0; p < t.axes.size(); ++p) {
      const explain::AxisId& a = t.axes[p];
      FQ_ASSIGN_OR_RETURN(std::optional<CategoricalCells> levels, categorical_cells(schema, a));
      out.axes.push_back(AxisExport{a.raw, out.feature_names[p], a.borders, a.cells, std::move(levels)});
    }
    // Relativities exist only under the log link and come after rebasing: exp of each value
    // clamped to [-30, 30], so none overflows or reaches 0; e.g. 0.5 gives about 1.6487, and 100
    // gives exp(30).
    if (link == loss::Link::Log) {
      std::vector<double> rel;
      rel.reserve(out.values.size());
      for (double v : out.values) rel.push_back(std::exp(std::min(std::max(v, -30.0), 30.0)));
      out.relativities = std::move(rel);
    }
    FQ_ASSIGN_OR_RETURN(out.support, t.support.dense_values());
    if (t.se_band) {
      FQ_ASSIGN_OR_RETURN(out.se_band, t.se_band->dense_values());
    }
    out.variance = t.variance;
    out.sobol = share_of(t.features);
    return out;
  };
  // Each conversion runs under `guard_alloc` with the "rating export" context, and any table's
  // failure fails the whole export.
  FQ_ASSIGN_OR_RETURN(doc.tables, par::map<RatingTable>(bank.tables.size(), [&](std::size_t i) {
    return guard_alloc("rating export", [&] { return convert(i); });
  }));
  // The rebases reach the intercept in table order after the team is done, so the floating-point
  // sum is the same on every run, and f0 plus each rebased table still gives the values before
  // rebasing.
  for (std::size_t i = 0; i < bank.tables.size(); ++i)
    if (rebase_at[i]) doc.f0 = doc.f0 + rebased_by[i];
  // Largest Sobol share first, compared through `total_order_key`; equal shares go by feature set,
  // and the stable sort keeps bank order for the rest.
  std::stable_sort(doc.tables.begin(), doc.tables.end(), [](const RatingTable& a, const RatingTable& b) {
    const auto ka = total_order_key(a.sobol);
    const auto kb = total_order_key(b.sobol);
    if (ka != kb) return ka > kb;
    return a.feature_set < b.feature_set;
  });
  // Factored triples stay in bank order and are converted one by one on this thread.
  for (const explain::FactoredTriple& f : bank.factored) {
    RatingFactored out;
    out.feature_set = f.features.ids;
    FQ_ASSIGN_OR_RETURN(out.feature_names, names_of(schema, f.features.ids));
    FQ_ASSIGN_OR_RETURN(out.boxes, f.export_boxes());
    out.variance = f.variance;
    out.sobol = share_of(f.features);
    doc.factored.push_back(std::move(out));
  }
  return doc;
}

// About the length of an effect's text at `depth`: each number of its long
// arrays on a line of its own, indented, after a comma. An estimate too high
// costs address space only; pages never written are never touched.
std::size_t text_estimate(const RatingTable& t, std::size_t depth) {
  // E.g. a table of 1000 values and 1000 support cells, with no other arrays, at depth 2: 4096 +
  // 2000 × (2 × 5 + 28) = 80096 bytes.
  std::size_t numbers = t.values.size() + t.support.size();
  if (t.relativities) numbers += t.relativities->size();
  if (t.se_band) numbers += t.se_band->size();
  for (const AxisExport& a : t.axes) numbers += a.borders.size();
  return 4096 + numbers * (2 * (depth + 3) + 28);
}

std::size_t text_estimate(const RatingFactored& f, std::size_t depth) {
  std::size_t numbers = 0;
  // Each box counts its thresholds and flags plus 8 for its octants.
  for (const explain::FactoredBoxExport& b : f.boxes) numbers += b.thresholds.size() + b.missing_left.size() + 8;
  return 4096 + numbers * (2 * (depth + 5) + 28);
}

// The tables (or factored triples) are formatted on the team, each apart at
// its depth in the document, and copied in place in their order. They go in
// waves of about kWaveBytes of text whose buffers the next wave reuses: the
// text of a large bank (gigabytes) is never held twice at once, and its
// pages are touched again rather than fresh ones faulted in and cleared.
constexpr std::size_t kWaveBytes = std::size_t{64} << 20;

template <class T>
Status write_in_parallel(JsonWriter& w, std::span<const T> items, void (*write)(JsonWriter&, const T&)) {
  // The nested writers take the depth of the open array, so their text fits in place byte for
  // byte.
  const std::size_t depth = w.depth();
  std::vector<std::string> texts;
  for (std::size_t begin = 0; begin < items.size();) {
    std::size_t end = begin;
    std::size_t bytes = 0;
    // A wave takes at least one item even if that item's estimate alone exceeds kWaveBytes, then
    // more while the running total stays within it; estimates of 40, 20 and 10 MiB make waves [40,
    // 20] and [10].
    do {
      bytes += text_estimate(items[end++], depth);
    } while (end < items.size() && bytes + text_estimate(items[end], depth) <= kWaveBytes);
    // The buffer list only grows: a smaller later wave reuses the first buffers and leaves the
    // rest untouched.
    FQ_TRY(guard_alloc("rating export", [&] { texts.resize(std::max(texts.size(), end - begin)); }));
    FQ_TRY(par::for_each(end - begin, [&](std::size_t k) -> Status {
      return guard_alloc("rating export", [&] {
        // Each buffer is moved into its writer and its text moved back, so its capacity passes on
        // to the next wave.
        JsonWriter iw = JsonWriter::nested(depth, std::move(texts[k]));
        iw.reserve(text_estimate(items[begin + k], depth));
        write(iw, items[begin + k]);
        texts[k] = iw.take();
      });
    }));
    // Only this wave's texts are copied, in item order.
    FQ_TRY(w.fragments(std::span(texts).first(end - begin)));
    begin = end;
  }
  return {};
}

// About the length of the export's text at `depth`.
std::size_t text_estimate(const RatingExport& doc, std::size_t depth) {
  // Effects sit two containers below the export: its object, then the tables or factored array.
  std::size_t bytes = 4096;
  for (const RatingTable& t : doc.tables) bytes += text_estimate(t, depth + 2);
  for (const RatingFactored& f : doc.factored) bytes += text_estimate(f, depth + 2);
  return bytes;
}

namespace {

// `e` with `context` before its description when it is a writing failure;
// allocation failures stay as they are.
CoreError in_context(CoreError e, std::string_view context) {
  if (e.kind() != CoreError::Kind::Serialization) return e;
  return CoreError::serialization(fmt::cat(context, e.message()));
}

}  // namespace

Status write_rating_export(JsonWriter& w, const RatingExport& doc) {
  // The enums are checked as indexes into the name tables before anything is written, so an
  // out-of-range value fails with no text emitted.
  const auto link = static_cast<std::size_t>(doc.link);
  const auto loss_id = static_cast<std::size_t>(doc.objective.loss);
  const auto objective_link = static_cast<std::size_t>(doc.objective.link);
  if (link >= loss::kLinkNames.size() || objective_link >= loss::kLinkNames.size() ||
      loss_id >= loss::kLossNames.size())
    return fail(CoreError::serialization("unknown link or loss"));
  // The estimate uses the writer's own depth, so an export nested under a label is sized where it
  // sits.
  w.reserve(text_estimate(doc, w.depth()));
  w.begin_object();
  w.key("format_version");
  w.u64(doc.format_version);
  w.key("schema_version");
  w.u64(doc.schema_version);
  // Always "Exact", since `to_rating_export` refuses any other mode.
  w.key("mode");
  w.string("Exact");
  w.key("link");
  w.string(loss::kLinkNames[link]);
  w.key("objective");
  w.begin_object();
  w.key("link");
  w.string(loss::kLinkNames[objective_link]);
  w.key("loss");
  w.string(loss::kLossNames[loss_id]);
  w.key("tweedie_rho");
  // tweedie_rho is null when the objective has none.
  if (doc.objective.tweedie_rho) {
    w.f32(*doc.objective.tweedie_rho);
  } else {
    w.null();
  }
  w.end_object();
  w.key("f0");
  w.f64(doc.f0);
  w.key("reference_measure");
  // Unit variants are bare strings; ProductMarginals is an object whose one key holds its fields,
  // as {"ProductMarginals": {"laplace": 1.0}}.
  switch (doc.reference_measure.tag) {
    case explain::RefMeasure::Tag::Uniform:
      w.string("Uniform");
      break;
    case explain::RefMeasure::Tag::Joint:
      w.string("Joint");
      break;
    case explain::RefMeasure::Tag::ProductMarginals:
      w.begin_object();
      w.key("ProductMarginals");
      w.begin_object();
      w.key("laplace");
      w.f32(doc.reference_measure.laplace);
      w.end_object();
      w.end_object();
      break;
  }
  w.key("tables");
  w.begin_array();
  // A failure here returns at once, leaving the array and the object open.
  FQ_TRY(write_in_parallel(w, std::span(doc.tables), write_table));
  w.end_array();
  w.key("factored");
  w.begin_array();
  FQ_TRY(write_in_parallel(w, std::span(doc.factored), write_factored));
  w.end_array();
  w.end_object();
  return {};
}

Status write_rating_export_text(const RatingExport& doc, TextSink& sink) {
  // The text reaches the sink as fragments are copied; `finish` hands over what the writer still
  // holds and is never reached after a failure.
  JsonWriter w(sink);
  if (Status written = write_rating_export(w, doc); !written) {
    return fail(in_context(std::move(written).error(), "could not serialize RatingExport JSON: "));
  }
  return w.finish();
}

// One object keyed by label, each value a whole export one container deep; std::map yields the
// labels in sorted order, and the first failing export stops the rest.
Status write_rating_exports_by_label(const std::map<std::string, RatingExport>& exports, TextSink& sink) {
  JsonWriter w(sink);
  w.begin_object();
  for (const auto& [label, doc] : exports) {
    w.key(label);
    if (Status written = write_rating_export(w, doc); !written) {
      return fail(in_context(std::move(written).error(), "rating export to JSON value: "));
    }
  }
  w.end_object();
  return w.finish();
}

// Without a sink the whole document is built inside the writer and taken at the end.
Result<std::string> rating_export_json(const RatingExport& doc) {
  JsonWriter w;
  if (Status written = write_rating_export(w, doc); !written) {
    return fail(in_context(std::move(written).error(), "could not serialize RatingExport JSON: "));
  }
  return w.take();
}

}  // namespace fq::serialize
