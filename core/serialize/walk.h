// Field walks: each document record described once, as its fields in order,
// and run by every encoder and decoder of the documents.
//
// A record `R` has one function `walk(v, r)` (model_walk.h) that hands its
// fields to a visitor `v`, which knows one encoding's rules (binary_walk.h,
// json_walk.h). Writers walk a `const R`, readers a default `R` they fill, so
// a walk takes `Like<R> auto& r`. Three calls describe every shape:
//
//   v.record(Field{"axis", s.axis}, Field{"bin_le", s.bin_le})
//       a record: its named fields in order;
//   v.pair(Field{"alpha", t.alpha}, Field{"tree", t.tree})
//       two values (in JSON a two-element array, the names only in messages);
//   v.variant(k.tag, "AxisKind", kAxisKindNames, [&](auto& f) -> Status {
//     if (k.tag == AxisKind::Tag::CategoricalTS) return f.record(Field{"encoding", k.encoding});
//     return {};
//   })
//       an enum: the variant of `k.tag` by its index and name, then the
//       fields of that variant as a record (none for a unit variant). The
//       body is a function of the tag, so a visitor may set the tag to learn
//       which variants carry fields.
//
// A field's C++ type decides its encoding: uint8, uint16, uint32, bool,
// float, double, std::string, std::vector (sequence), std::array (fixed
// array, no length), std::optional, or a type with its own walk.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>

#include "core/error.h"

namespace fq::serialize {

// `T` is `R` or `const R`.
template <class T, class R>
concept Like = std::same_as<std::remove_const_t<T>, R>;

template <class T>
struct Field {
  const char* name;
  T& value;
  // Readers run it on the value as soon as it is read, before anything after
  // it: a value that decides how the rest reads (a version) is reported as
  // itself rather than as whatever the rest fails with.
  Status (*check)(const std::remove_const_t<T>&) = nullptr;
};
template <class T>
Field(const char*, T&) -> Field<T>;
template <class T, class C>
Field(const char*, T&, C) -> Field<T>;

// The body of a variant without fields.
inline constexpr auto kUnitVariant = [](auto&) -> Status { return {}; };

namespace detail {
struct VariantProbe {
  bool fields = false;
  template <class... T>
  Status record(Field<T>...) {
    fields = sizeof...(T) > 0;
    return {};
  }
};
}  // namespace detail

// Whether the body of a variant, at its tag's current value, has fields.
template <class Body>
bool variant_has_fields(const Body& body) {
  detail::VariantProbe probe;
  (void)body(probe);
  return probe.fields;
}

// Runs `step` on each field in order and stops at the first failure.
template <class Step, class... T>
Status each_field(Step&& step, Field<T>... fields) {
  Status status;
  (void)((status = step(fields)) && ...);
  return status;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace fq::serialize
