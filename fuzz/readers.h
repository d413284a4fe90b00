// What each fuzz target does with one input, shared with the regression test
// that replays every input a fuzzer once broke on. Each reader either refuses
// the bytes with an error or hands out something every later step must be
// able to use: a decoded model is written again, read again and scored; a
// rating basis is applied to a real explanation; categorical labels are
// binned and scored and explained. A broken promise there traps, so the
// fuzzer reports it like a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fq::fuzz {

using Bytes = std::span<const std::uint8_t>;

// Each returns whether the input was accepted (read, or binned).
bool model_binary(Bytes input);
bool model_json(Bytes input);
bool multiclass_binary(Bytes input);
bool multiclass_json(Bytes input);
// Both serve the categorical model kept beside the seeds
// (FQ_FUZZ_DIR/models/categorical.fqm), read once.
bool rating_basis(Bytes input);
bool cat_labels(Bytes input);

// A reader by its target name (the name of its corpus folder), or nullptr.
using Reader = bool (*)(Bytes);
Reader reader_named(std::string_view name);

}  // namespace fq::fuzz
