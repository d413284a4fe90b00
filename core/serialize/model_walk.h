// The fields of the model document in document order: the one description
// both encodings write and read (walk.h tells how a walk reads).
//
// A record added to the model is one walk here; a field added to a record is
// one `Field` in its walk. The multiclass envelope is two more records whose
// class models are walked as the model document's model is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cat/encoder.h"
#include "core/cat/ts_config.h"
#include "core/data/grid.h"
#include "core/engine/model.h"
#include "core/engine/multiclass_model.h"
#include "core/engine/tree.h"
#include "core/error.h"
#include "core/format.h"
#include "core/loss/objective.h"
#include "core/serialize/model_doc.h"
#include "core/serialize/multiclass_doc.h"
#include "core/serialize/walk.h"

namespace fq::serialize {

// A document written around a model its caller keeps, without copying it.
struct ModelDocRef {
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = engine::kSchemaVersion;
  const engine::Model& model;
};

// "unsupported {name} {found} (this build supports exactly {expected})".
inline Status supported_version(std::string_view name, std::uint32_t found, std::uint32_t expected) {
  if (found == expected) return {};
  return fail(CoreError::serialization(
      fmt::cat("unsupported ", name, " ", found, " (this build supports exactly ", expected, ")")));
}
inline Status supported_format_version(const std::uint32_t& found) {
  return supported_version("format_version", found, kFormatVersion);
}
inline Status supported_schema_version(const std::uint32_t& found) {
  return supported_version("schema_version", found, engine::kSchemaVersion);
}

// The versions say how the rest is laid out, so a reader checks each one as
// soon as it has it: a document of another version fails as such, not with
// whatever its body then fails with.
template <class D>
  requires Like<D, ModelDoc> || Like<D, ModelDocRef>
Status walk(auto& v, D& d) {
  return v.record(Field{"format_version", d.format_version, supported_format_version},
                  Field{"schema_version", d.schema_version, supported_schema_version}, Field{"model", d.model});
}

// An envelope written around a multiclass model its caller keeps.
struct MultiClassDocRef {
  std::string kind = std::string(kMulticlassKind);
  std::uint32_t format_version = kMulticlassFormatVersion;
  std::uint32_t schema_version = engine::kSchemaVersion;
  const engine::MultiClassModel& model;
};

// "not a multiclass envelope: kind "{found}" != "fen-quill-multiclass"".
inline Status supported_multiclass_kind(const std::string& found) {
  if (found == kMulticlassKind) return {};
  return fail(CoreError::serialization(
      fmt::cat("not a multiclass envelope: kind ", fmt::quoted(found), " != ", fmt::quoted(kMulticlassKind))));
}
inline Status supported_multiclass_format_version(const std::uint32_t& found) {
  return supported_version("multiclass format_version", found, kMulticlassFormatVersion);
}

// The kind is checked as soon as it is read, like the versions: a document
// of another kind fails as such.
template <class D>
  requires Like<D, MultiClassDoc> || Like<D, MultiClassDocRef>
Status walk(auto& v, D& d) {
  return v.record(Field{"kind", d.kind, supported_multiclass_kind},
                  Field{"format_version", d.format_version, supported_multiclass_format_version},
                  Field{"schema_version", d.schema_version, supported_schema_version}, Field{"model", d.model});
}

Status walk(auto& v, Like<engine::MultiClassModel> auto& m) {
  return v.record(Field{"classes", m.classes}, Field{"class_labels", m.class_labels},
                  Field{"schema_version", m.schema_version});
}

Status walk(auto& v, Like<engine::Model> auto& m) {
  return v.record(Field{"f0", m.f0}, Field{"trees", m.trees}, Field{"grids", m.grids},
                  Field{"provenance", m.provenance}, Field{"link", m.link}, Field{"mode", m.mode},
                  Field{"schema", m.schema}, Field{"schema_version", m.schema_version},
                  Field{"correction", m.correction});
}

Status walk(auto& v, Like<engine::ScaledTree> auto& t) {
  return v.pair(Field{"alpha", t.alpha}, Field{"tree", t.tree});
}

Status walk(auto& v, Like<engine::ObliviousTree> auto& t) {
  return v.record(Field{"splits", t.splits}, Field{"leaves", t.leaves}, Field{"depth", t.depth});
}

Status walk(auto& v, Like<engine::Split> auto& s) {
  return v.record(Field{"axis", s.axis}, Field{"bin_le", s.bin_le}, Field{"missing_left", s.missing_left});
}

Status walk(auto& v, Like<data::BorderGrid> auto& g) {
  return v.record(Field{"borders", g.borders}, Field{"n_bins", g.n_bins}, Field{"missing_bin", g.missing_bin});
}

Status walk(auto& v, Like<data::AxisProvenance> auto& p) {
  return v.record(Field{"raw", p.raw}, Field{"kind", p.kind});
}

Status walk(auto& v, Like<data::AxisKind> auto& k) {
  return v.variant(k.tag, "AxisKind", data::kAxisKindNames, [&](auto& f) -> Status {
    if (k.tag == data::AxisKind::Tag::CategoricalTS) return f.record(Field{"encoding", k.encoding});
    return {};
  });
}

Status walk(auto& v, Like<loss::Link> auto& link) { return v.variant(link, "Link", loss::kLinkNames, kUnitVariant); }

Status walk(auto& v, Like<engine::ExactnessMode> auto& mode) {
  return v.variant(mode.tag, "ExactnessMode", engine::kExactnessModeNames, [&](auto& f) -> Status {
    if (mode.tag == engine::ExactnessMode::Tag::Approximate) return f.record(Field{"reason", mode.reason});
    return {};
  });
}

Status walk(auto& v, Like<engine::ModelSchema> auto& s) {
  return v.record(Field{"feature_names", s.feature_names}, Field{"feature_kinds", s.feature_kinds},
                  Field{"cat_encoders", s.cat_encoders}, Field{"class_labels", s.class_labels},
                  Field{"objective", s.objective});
}

Status walk(auto& v, Like<loss::ObjectiveTag> auto& o) {
  return v.record(Field{"link", o.link}, Field{"loss", o.loss}, Field{"tweedie_rho", o.tweedie_rho});
}

Status walk(auto& v, Like<loss::LossId> auto& id) { return v.variant(id, "LossId", loss::kLossNames, kUnitVariant); }

Status walk(auto& v, Like<cat::CatEncoderStore> auto& store) { return v.record(Field{"encoders", store.encoders}); }

Status walk(auto& v, Like<cat::CatEncoder> auto& e) {
  return v.record(Field{"raw", e.raw}, Field{"id", e.id}, Field{"levels", e.levels}, Field{"base", e.base},
                  Field{"config", e.config});
}

Status walk(auto& v, Like<cat::CatLevel> auto& l) {
  return v.record(Field{"label", l.label}, Field{"members", l.members}, Field{"encoding", l.encoding},
                  Field{"bin", l.bin}, Field{"weight", l.weight});
}

Status walk(auto& v, Like<cat::TsConfig> auto& c) {
  return v.record(Field{"leakage", c.leakage}, Field{"smooth", c.smooth}, Field{"target", c.target},
                  Field{"target_borders", c.target_borders}, Field{"one_hot_max_size", c.one_hot_max_size},
                  Field{"min_data_per_group", c.min_data_per_group});
}

// One count field serves both schemes that have one, under its own name.
Status walk(auto& v, Like<cat::LeakageScheme> auto& l) {
  return v.variant(l.kind, "LeakageScheme", cat::kLeakageSchemeNames, [&](auto& f) -> Status {
    switch (l.kind) {
      case cat::LeakageScheme::Kind::Ordered:
        return f.record(Field{"n_perms", l.count});
      case cat::LeakageScheme::Kind::KFold:
        return f.record(Field{"k", l.count});
      case cat::LeakageScheme::Kind::LeaveOneOut:
        break;
    }
    return {};
  });
}

Status walk(auto& v, Like<cat::Smooth> auto& s) {
  return v.variant(s.kind, "Smooth", cat::kSmoothNames, [&](auto& f) -> Status {
    if (s.kind == cat::Smooth::Kind::Fixed) return f.record(Field{"m", s.m});
    return {};
  });
}

Status walk(auto& v, Like<cat::CatTarget> auto& t) {
  return v.variant(t, "CatTarget", cat::kCatTargetNames, kUnitVariant);
}

Status walk(auto& v, Like<engine::CorrectionBank> auto& b) { return v.record(Field{"tables", b.tables}); }

Status walk(auto& v, Like<engine::CorrectionTable> auto& t) {
  return v.record(Field{"axes", t.axes}, Field{"shape", t.shape}, Field{"bin_to_cell", t.bin_to_cell},
                  Field{"values", t.values});
}

}  // namespace fq::serialize
