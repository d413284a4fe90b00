// The JSON form of documents as field-walk visitors (walk.h).
//
// A record is an object with its field names as keys in order; a sequence
// or fixed array an array; a pair a two-element array; an absent option
// null; a unit variant its name as a string, a variant with fields
// {"Name": {fields}}. Integers are decimal and floats the shortest text that
// reads back to the same float32 or float64 (json_writer.h).
//
// The reader works on a parsed document (json_reader.h: no repeated keys,
// bounded depth). Keys it does not know are ignored and a missing or null
// option reads as absent; a missing required field or a value of the wrong
// type is an error naming the field.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/format.h"
#include "core/serialize/json_writer.h"
#include "core/serialize/walk.h"

namespace fq::serialize {

class JsonWrite {
 public:
  explicit JsonWrite(JsonWriter& out) : out_(out) {}

  template <class... T>
  Status record(Field<T>... fields) {
    out_.begin_object();
    FQ_TRY(each_field(
        [&](auto f) {
          out_.key(f.name);
          return value(f.value);
        },
        fields...));
    out_.end_object();
    return {};
  }
  template <class A, class B>
  Status pair(Field<A> first, Field<B> second) {
    out_.begin_array();
    FQ_TRY(value(first.value));
    FQ_TRY(value(second.value));
    out_.end_array();
    return {};
  }
  template <class Tag, class Body>
  Status variant(const Tag& tag, std::string_view, std::span<const std::string_view> names, const Body& body) {
    const std::string_view name = names[static_cast<std::size_t>(tag)];
    if (!variant_has_fields(body)) {
      out_.string(name);
      return {};
    }
    out_.begin_object();
    out_.key(name);
    FQ_TRY(body(*this));
    out_.end_object();
    return {};
  }

  template <class T>
  Status value(const T& x) {
    if constexpr (std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t>) {
      out_.u64(x);
    } else if constexpr (std::same_as<T, bool>) {
      out_.boolean(x);
    } else if constexpr (std::same_as<T, float>) {
      out_.f32(x);
    } else if constexpr (std::same_as<T, double>) {
      out_.f64(x);
    } else if constexpr (std::same_as<T, std::string>) {
      out_.string(x);
    } else {
      return walk(*this, x);
    }
    return {};
  }
  template <class T>
  Status value(const std::vector<T>& items) {
    return array(items);
  }
  template <class T, std::size_t N>
  Status value(const std::array<T, N>& items) {
    return array(items);
  }
  template <class T>
  Status value(const std::optional<T>& x) {
    if (x) return value(*x);
    out_.null();
    return {};
  }

 private:
  template <class Items>
  Status array(const Items& items) {
    out_.begin_array();
    for (const auto& x : items) FQ_TRY(value(x));
    out_.end_array();
    return {};
  }

  JsonWriter& out_;
};

// Typed access to one parsed value; every failure names the field.
class JsonIn {
 public:
  using json = nlohmann::json;

  // The member `key` of `obj`; with `optional`, nullptr when it is missing
  // or null.
  static Result<const json*> field(const json& obj, const char* key, bool optional = false) {
    if (!obj.is_object()) return fail(no_member(obj, key));
    auto it = obj.find(key);
    if (it == obj.end() || (optional && it->is_null())) {
      if (optional) return static_cast<const json*>(nullptr);
      return fail(no_member(obj, key));
    }
    return &*it;
  }
  // Why `obj` has no member `key`.
  static CoreError no_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return CoreError::serialization(fmt::cat("expected an object around field `", key, "`"));
    return CoreError::serialization(fmt::cat("missing field `", key, "`"));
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
  static Status array(const json& v, const char* what) {
    if (!v.is_array()) return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected an array")));
    return {};
  }
};

// Reads the value `at`, which the enclosing record or sequence names `what`.
class JsonRead {
 public:
  using json = nlohmann::json;

  JsonRead(const json& at, const char* what) : at_(at), what_(what) {}

  template <class... T>
  Status record(Field<T>... fields) {
    return each_field([&](auto f) { return read(f); }, fields...);
  }
  template <class A, class B>
  Status pair(Field<A> first, Field<B> second) {
    if (!at_.is_array() || at_.size() != 2) {
      return fail(CoreError::serialization(
          fmt::cat("invalid value for `", what_, "`: expected [", first.name, ", ", second.name, "] pairs")));
    }
    FQ_TRY(checked(at_[0], first));
    return checked(at_[1], second);
  }
  // A string names a unit variant; a variant with fields is an object whose
  // key names it (the first such variant whose name is a key).
  template <class Tag, class Body>
  Status variant(Tag& tag, std::string_view, std::span<const std::string_view> names, const Body& body) {
    if (at_.is_string()) {
      const auto& text = at_.get_ref<const std::string&>();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (text != names[i]) continue;
        tag = static_cast<Tag>(i);
        if (variant_has_fields(body)) {
          return fail(CoreError::serialization(fmt::cat("variant `", names[i], "` needs its fields")));
        }
        return {};
      }
      return fail(CoreError::serialization(fmt::cat("unknown variant for `", what_, "`")));
    }
    std::optional<std::string_view> first_with_fields;
    for (std::size_t i = 0; i < names.size(); ++i) {
      tag = static_cast<Tag>(i);
      if (!variant_has_fields(body)) continue;
      if (!first_with_fields) first_with_fields = names[i];
      const std::string name(names[i]);
      if (!at_.is_object() || !at_.contains(name)) continue;
      JsonRead fields(at_[name], what_);
      return body(fields);
    }
    if (!first_with_fields) return fail(CoreError::serialization(fmt::cat("unknown variant for `", what_, "`")));
    // Reported as the missing member of the first variant with fields.
    return fail(JsonIn::no_member(at_, *first_with_fields));
  }

  template <class U>
    requires std::same_as<U, std::uint8_t> || std::same_as<U, std::uint16_t> || std::same_as<U, std::uint32_t>
  Status value(const json& v, const char* what, U& x) {
    return assign(x, JsonIn::unsigned_int<U>(v, what));
  }
  Status value(const json& v, const char* what, bool& x) { return assign(x, JsonIn::boolean(v, what)); }
  Status value(const json& v, const char* what, float& x) { return assign(x, JsonIn::f32(v, what)); }
  Status value(const json& v, const char* what, double& x) { return assign(x, JsonIn::number(v, what)); }
  Status value(const json& v, const char* what, std::string& x) { return assign(x, JsonIn::string(v, what)); }
  template <class T>
  Status value(const json& v, const char* what, std::vector<T>& items) {
    FQ_TRY(JsonIn::array(v, what));
    items.clear();
    items.reserve(v.size());
    for (const json& e : v) {
      T x{};
      FQ_TRY(value(e, what, x));
      items.push_back(std::move(x));
    }
    return {};
  }
  template <class T, std::size_t N>
  Status value(const json& v, const char* what, std::array<T, N>& items) {
    std::vector<T> all;
    FQ_TRY(value(v, what, all));
    if (all.size() != N) {
      return fail(CoreError::serialization(fmt::cat("invalid value for `", what, "`: expected exactly ", N, " values")));
    }
    std::move(all.begin(), all.end(), items.begin());
    return {};
  }
  template <class T>
  Status value(const json& v, const char* what, std::optional<T>& x) {
    x.reset();
    if (v.is_null()) return {};
    return value(v, what, x.emplace());
  }
  template <class T>
  Status value(const json& v, const char* what, T& x) {
    JsonRead inner(v, what);
    return walk(inner, x);
  }

 private:
  template <class T>
  Status read(Field<T> f) {
    constexpr bool kOptional = is_optional<T>::value;
    FQ_ASSIGN_OR_RETURN(const json* v, JsonIn::field(at_, f.name, kOptional));
    if constexpr (kOptional) {
      if (v == nullptr) {
        f.value.reset();
        return {};
      }
    }
    return checked(*v, f);
  }
  template <class T>
  Status checked(const json& v, Field<T> f) {
    FQ_TRY(value(v, f.name, f.value));
    return f.check == nullptr ? Status{} : f.check(f.value);
  }
  template <class T, class R>
  static Status assign(T& out, R&& read) {
    if (!read) return fail(std::move(read).error());
    out = std::move(*read);
    return {};
  }

  const json& at_;
  const char* what_;
};

}  // namespace fq::serialize
