// The serving map of a fitted categorical encoder: label text -> encoding.
//
// Serving encodes every row through `encode`, so the map is a flat hash
// index built once from the encoder (every level label and every member
// label) and read without allocating. A label the fit never saw encodes as
// the encoder's base. The map owns copies of its labels and does not refer
// to the encoder after construction.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/encoder.h"
#include "core/cat/flat_index.h"

namespace fq::cat {

class EncodingMap {
 public:
  // May throw std::bad_alloc; CatEncoder::encoding_map returns the failure
  // as an error instead. A label listed twice (possible only in a
  // hand-written document) keeps the encoding of its last listing.
  explicit EncodingMap(const CatEncoder& encoder);

  float encode(std::string_view label) const {
    const std::uint32_t id = labels_.find(label);
    return id == detail::FlatIndex<std::string>::npos ? base_ : encodings_[id];
  }
  float base() const { return base_; }
  // Distinct labels held.
  std::size_t size() const { return encodings_.size(); }

 private:
  detail::FlatIndex<std::string> labels_;
  std::vector<float> encodings_;  // by label id
  float base_ = 0.0f;
};

}  // namespace fq::cat
