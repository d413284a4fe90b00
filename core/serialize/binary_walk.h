// The binary form of documents as field-walk visitors (walk.h): the rules
// of binary.h applied to every record, sequence, option and enum.
//
// A sequence is its count then its elements, a fixed array its elements
// alone, an option a 0 or 1 byte then the value, an enum its variant index
// then the variant's fields, a record or pair its fields in order with no
// names. The reader refuses a count the remaining input cannot hold, judged
// by the fewest bytes one element can take (`min_bytes`), so it reserves
// room only for elements that could really follow.
#pragma once

#include <algorithm>
#include <array>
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

#include "core/error.h"
#include "core/serialize/binary.h"
#include "core/serialize/walk.h"

namespace fq::serialize {

// Adds up the fewest bytes a value can take; it walks a default value and
// sets each enum's tag to try every variant.
class MinBytes {
 public:
  std::size_t bytes = 0;

  template <class... T>
  Status record(Field<T>... fields) {
    (value(fields.value), ...);
    return {};
  }
  template <class A, class B>
  Status pair(Field<A> first, Field<B> second) {
    return record(first, second);
  }
  template <class Tag, class Body>
  Status variant(Tag& tag, std::string_view, std::span<const std::string_view> names, const Body& body) {
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < names.size(); ++i) {
      tag = static_cast<Tag>(i);
      MinBytes fields;
      (void)body(fields);
      fewest = std::min(fewest, fields.bytes);
    }
    bytes += 1 + fewest;
    return {};
  }

  // Variable-length integers, lengths and option tags take one byte at least.
  void value(std::uint8_t&) { bytes += 1; }
  void value(bool&) { bytes += 1; }
  void value(std::uint16_t&) { bytes += 1; }
  void value(std::uint32_t&) { bytes += 1; }
  void value(float&) { bytes += 4; }
  void value(double&) { bytes += 8; }
  void value(std::string&) { bytes += 1; }
  template <class T>
  void value(std::vector<T>&) {
    bytes += 1;
  }
  template <class T>
  void value(std::optional<T>&) {
    bytes += 1;
  }
  template <class T, std::size_t N>
  void value(std::array<T, N>& items) {
    for (T& x : items) value(x);
  }
  template <class T>
  void value(T& x) {
    (void)walk(*this, x);
  }
};

// The fewest bytes one `T` takes in the binary form.
template <class T>
std::size_t min_bytes() {
  static const std::size_t n = [] {
    T x{};
    MinBytes m;
    m.value(x);
    return m.bytes;
  }();
  return n;
}

class BinaryWrite {
 public:
  explicit BinaryWrite(ByteWriter& out) : out_(out) {}

  template <class... T>
  Status record(Field<T>... fields) {
    return each_field([&](auto f) { return value(f.value); }, fields...);
  }
  template <class A, class B>
  Status pair(Field<A> first, Field<B> second) {
    return record(first, second);
  }
  template <class Tag, class Body>
  Status variant(const Tag& tag, std::string_view, std::span<const std::string_view>, const Body& body) {
    out_.length(static_cast<std::size_t>(tag));
    return body(*this);
  }

  template <class T>
  Status value(const T& x) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      out_.u8(x);
    } else if constexpr (std::same_as<T, bool>) {
      out_.boolean(x);
    } else if constexpr (std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t>) {
      out_.varint(x);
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
    out_.length(items.size());
    for (const T& x : items) FQ_TRY(value(x));
    return {};
  }
  template <class T, std::size_t N>
  Status value(const std::array<T, N>& items) {
    for (const T& x : items) FQ_TRY(value(x));
    return {};
  }
  template <class T>
  Status value(const std::optional<T>& x) {
    out_.option(x.has_value());
    return x ? value(*x) : Status{};
  }

 private:
  ByteWriter& out_;
};

class BinaryRead {
 public:
  explicit BinaryRead(ByteReader& in) : in_(in) {}

  template <class... T>
  Status record(Field<T>... fields) {
    return each_field([&](auto f) { return read(f); }, fields...);
  }
  template <class A, class B>
  Status pair(Field<A> first, Field<B> second) {
    return record(first, second);
  }
  template <class Tag, class Body>
  Status variant(Tag& tag, std::string_view type, std::span<const std::string_view> names, const Body& body) {
    FQ_ASSIGN_OR_RETURN(const std::uint32_t index, in_.variant(static_cast<std::uint32_t>(names.size()), type));
    tag = static_cast<Tag>(index);
    return body(*this);
  }

  Status value(std::uint8_t& v) { return assign(v, in_.u8()); }
  Status value(bool& v) { return assign(v, in_.boolean()); }
  Status value(std::uint16_t& v) { return assign(v, in_.u16()); }
  Status value(std::uint32_t& v) { return assign(v, in_.u32()); }
  Status value(float& v) { return assign(v, in_.f32()); }
  Status value(double& v) { return assign(v, in_.f64()); }
  Status value(std::string& s) { return assign(s, in_.string()); }
  template <class T>
  Status value(std::vector<T>& items) {
    FQ_ASSIGN_OR_RETURN(const std::size_t n, in_.length(min_bytes<T>()));
    items.clear();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      T x{};
      FQ_TRY(value(x));
      items.push_back(std::move(x));
    }
    return {};
  }
  template <class T, std::size_t N>
  Status value(std::array<T, N>& items) {
    for (T& x : items) FQ_TRY(value(x));
    return {};
  }
  template <class T>
  Status value(std::optional<T>& x) {
    FQ_ASSIGN_OR_RETURN(const bool present, in_.option());
    x.reset();
    if (!present) return {};
    return value(x.emplace());
  }
  template <class T>
  Status value(T& x) {
    return walk(*this, x);
  }

 private:
  template <class T>
  Status read(Field<T> f) {
    FQ_TRY(value(f.value));
    return f.check == nullptr ? Status{} : f.check(f.value);
  }
  template <class T, class R>
  static Status assign(T& out, R&& read) {
    if (!read) return fail(std::move(read).error());
    out = std::move(*read);
    return {};
  }

  ByteReader& in_;
};

}  // namespace fq::serialize
