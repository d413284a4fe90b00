// Per-level sums of row pairs, and the dense level numbers they are kept by.
//
// Every sum of this subsystem adds its rows' pairs in row order starting
// from 0.0, so that a level's sums come out bit for bit the same whichever
// way its levels are numbered or its cells are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/fit.h"
#include "core/cat/flat_index.h"
#include "core/error.h"
#include "core/format.h"

namespace fq::cat::detail {

// Each row's label numbered by first appearance, and the distinct labels by
// number (views into the caller's labels).
struct DenseIds {
  std::vector<std::uint32_t> of_row;
  std::vector<std::string_view> labels;
};

template <class Label>  // std::string or std::string_view
Result<DenseIds> number_labels(std::span<const Label> labels) {
  return guard_alloc("categorical label index", [&]() -> Result<DenseIds> {
    FlatIndex<std::string_view> index;
    DenseIds out;
    out.of_row.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::uint32_t id = index.intern(std::string_view(labels[i]));
      if (id == FlatIndex<std::string_view>::npos) {
        return fail(CoreError::invalid_input("categorical fit supports at most u32::MAX distinct levels"));
      }
      out.of_row[i] = id;
    }
    out.labels.resize(index.size());
    for (std::uint32_t id = 0; id < index.size(); ++id) out.labels[id] = index.key(id);
    return out;
  });
}

// Sums of the pairs per id; every id must be below `n_ids`. May throw
// std::bad_alloc.
inline std::vector<RowPair> level_sums(std::span<const std::uint32_t> ids, std::size_t n_ids,
                                       std::span<const RowPair> pairs) {
  std::vector<RowPair> sums(n_ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sums[ids[i]].a += pairs[i].a;
    sums[ids[i]].b += pairs[i].b;
  }
  return sums;
}

// The training encodings and the smoothing estimate take one level per pair.
inline Status check_rows(std::size_t levels, std::size_t pairs) {
  if (levels != pairs) {
    return fail(CoreError::shape_mismatch(fmt::cat("categorical rows: levels=", levels, ", pairs=", pairs)));
  }
  return {};
}

}  // namespace fq::cat::detail
