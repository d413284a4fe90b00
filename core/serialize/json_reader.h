// Reading JSON documents from outside: one document per text, no duplicate
// keys, bounded nesting, and every parser failure a Serialization error
// (nothing thrown past this file).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace fq::serialize {

// Deeper nesting than any document of this system needs is refused rather
// than recursed into.
inline constexpr std::size_t kMaxJsonDepth = 64;

// One step from an object or array into its member: the key of an object
// member, or the index of an array element.
struct JsonStep {
  bool array = false;
  std::string key;
  std::size_t index = 0;
};

// Decides, from the steps leading from the root to a repeated key (the key
// itself last), whether the repetition is refused.
using DuplicateKeyRule = std::function<bool(std::span<const JsonStep> path)>;

// Trailing non-whitespace after the document is an error. Every repeated
// key is refused, or those the rule names; a tolerated repetition keeps the
// last value.
Result<nlohmann::json> parse_json(std::string_view text);
Result<nlohmann::json> parse_json(std::string_view text, const DuplicateKeyRule& refuse_duplicate);

}  // namespace fq::serialize
