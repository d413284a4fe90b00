#include "core/serialize/json_reader.h"

#include <set>
#include <string>
#include <vector>

#include "core/format.h"

namespace fq::serialize {

Result<nlohmann::json> parse_json(std::string_view text) {
  return parse_json(text, [](std::span<const JsonStep>) { return true; });
}

Result<nlohmann::json> parse_json(std::string_view text, const DuplicateKeyRule& refuse_duplicate) {
  using json = nlohmann::json;
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever follows; JSON text never holds a raw NUL (inside a string it
  // must be escaped), so one anywhere makes the whole text unreadable.
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    return fail(CoreError::serialization(fmt::cat("JSON text holds a NUL character at byte ", at)));
  }
  // Every open object or array: the keys seen so far in an object (the
  // parser itself would silently keep a repeated key's last value) and the
  // step to the member being read.
  struct Open {
    bool array = false;
    std::set<std::string> keys;
    JsonStep step;
  };
  std::vector<Open> open;
  std::vector<JsonStep> path;
  std::string problem;
  const auto member_done = [&] {
    if (!open.empty() && open.back().array) ++open.back().step.index;
  };
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    if (!problem.empty()) return false;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
          problem = fmt::cat("JSON nesting deeper than ", kMaxJsonDepth, " levels");
          return false;
        }
        open.emplace_back();
        open.back().array = open.back().step.array = event == json::parse_event_t::array_start;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        member_done();
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (open.empty()) break;
        open.back().step.key = k;
        if (open.back().keys.insert(k).second) break;
        path.clear();
        for (const Open& o : open) path.push_back(o.step);
        if (refuse_duplicate(path)) {
          problem = fmt::cat("duplicate key ", fmt::quoted(k), " in JSON object");
          return false;
        }
        break;
      }
      case json::parse_event_t::value:
        member_done();
        break;
    }
    return true;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (!problem.empty()) return fail(CoreError::serialization(problem));
    return doc;
  } catch (const json::exception& e) {
    if (!problem.empty()) return fail(CoreError::serialization(problem));
    return fail(CoreError::serialization(e.what()));
  } catch (const std::bad_alloc&) {
    return fail(CoreError::serialization("JSON document allocation failed"));
  }
}

}  // namespace fq::serialize
