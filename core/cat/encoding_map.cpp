/*
 * Builds the label-to-encoding map of a fitted encoder. Each level label and each member label is
 * interned with its level's encoding. encoding_map returns an allocation failure as an error.
 */
#include "core/cat/encoding_map.h"

#include <stdexcept>

namespace fq::cat {

EncodingMap::EncodingMap(const CatEncoder& encoder) : base_(encoder.base) {
  std::size_t n = 0;
  for (const CatLevel& level : encoder.levels) n += 1 + level.members.size();
  labels_.reserve(n);
  encodings_.reserve(n);
  const auto put = [&](std::string_view label, float encoding) {
    const std::uint32_t id = labels_.intern(label);
    // More labels than ids: reported like any container that cannot grow.
    if (id == detail::FlatIndex<std::string>::npos) throw std::length_error("categorical encoding map");
    // A new label gets the next id, equal to the count stored so far, so its encoding is appended;
    // a label seen before has its encoding replaced.
    if (id == encodings_.size()) {
      encodings_.push_back(encoding);
    } else {
      encodings_[id] = encoding;
    }
  };
  for (const CatLevel& level : encoder.levels) {
    put(level.label, level.encoding);
    for (const std::string& member : level.members) put(member, level.encoding);
  }
}

Result<EncodingMap> CatEncoder::encoding_map() const {
  return guard_alloc("categorical encoding map", [&] { return Result<EncodingMap>(EncodingMap(*this)); });
}

}  // namespace fq::cat
