// A flat open-addressing index from keys to dense ids.
//
// Ids are handed out in order of first appearance (0, 1, 2, ...), so sums
// kept per id need one slot per distinct key seen, however large the key
// space is. It serves three callers: the labels of a fitted column, the
// (fold, level) cells of k-fold sums, and the label lookup of serving, which
// runs once per row and so avoids a node allocation and a pointer chase per
// key. Growth may throw std::bad_alloc; callers run it under guard_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/rng.h"

namespace fq::cat::detail {

template <class Key>  // std::string, std::string_view or std::uint64_t
class FlatIndex {
 public:
  using View = std::conditional_t<std::is_integral_v<Key>, Key, std::string_view>;
  static constexpr std::uint32_t npos = UINT32_MAX;

  void reserve(std::size_t n) {
    keys_.reserve(n);
    if (2 * n > slots_.size()) rehash(2 * n);
  }

  // The id of `key`, adding it when new; npos when the index already holds
  // u32::MAX keys.
  std::uint32_t intern(View key) {
    const std::uint64_t h = hash(key);
    if (const std::uint32_t found = find_hashed(key, h); found != npos) return found;
    if (keys_.size() >= npos) return npos;
    if (2 * (keys_.size() + 1) > slots_.size()) rehash(2 * (keys_.size() + 1));
    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.emplace_back(key);
    place(id, h);
    return id;
  }

  // The id of `key`, or npos.
  std::uint32_t find(View key) const { return find_hashed(key, hash(key)); }

  std::size_t size() const { return keys_.size(); }
  const Key& key(std::uint32_t id) const { return keys_[id]; }

 private:
  // A slot holds id + 1 (0 is empty) in its low half and the key's hash's
  // high half above it, so most mismatches are rejected without touching
  // the key.
  static std::uint64_t hash(View key) {
    if constexpr (std::is_integral_v<Key>) {
      return rng::mix(key + rng::kGolden);
    } else {
      return std::hash<std::string_view>{}(key);
    }
  }
  static std::uint64_t tag(std::uint64_t h) { return h & 0xFFFFFFFF00000000ULL; }

  std::uint32_t find_hashed(View key, std::uint64_t h) const {
    if (slots_.empty()) return npos;
    for (std::size_t pos = h & mask_;; pos = (pos + 1) & mask_) {
      const std::uint64_t s = slots_[pos];
      if (s == 0) return npos;
      if ((s & 0xFFFFFFFF00000000ULL) == tag(h)) {
        const auto id = static_cast<std::uint32_t>((s & 0xFFFFFFFFULL) - 1);
        if (View(keys_[id]) == key) return id;
      }
    }
  }

  void place(std::uint32_t id, std::uint64_t h) {
    std::size_t pos = h & mask_;
    while (slots_[pos] != 0) pos = (pos + 1) & mask_;
    slots_[pos] = tag(h) | (static_cast<std::uint64_t>(id) + 1);
  }

  void rehash(std::size_t at_least) {
    std::size_t n = 16;
    while (n < at_least) n *= 2;
    slots_.assign(n, 0);
    mask_ = n - 1;
    for (std::uint32_t id = 0; id < keys_.size(); ++id) place(id, hash(View(keys_[id])));
  }

  std::vector<Key> keys_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace fq::cat::detail
