// The fixed pretty JSON layout of documents and exports.
//
// Two-space indentation, a newline after each opening bracket and after each
// comma, ": " between key and value, [] and {} for empty containers, no
// trailing newline. Floats are the shortest text that reads back to the same
// float32 or float64 and keep a decimal point for whole numbers (1.0); a
// non-finite float, which JSON cannot hold, is written as null.
//
//   JsonWriter w;
//   w.begin_object();
//   w.key("m"); w.f32(1.0f);
//   w.end_object();
//   w.take() == "{\n  \"m\": 1.0\n}"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace fq::serialize {

class JsonWriter {
 public:
  JsonWriter() = default;
  // A writer of one value that sits `depth` containers deep in another
  // writer's document; that writer's `fragments` puts the text in place,
  // byte for byte what writing the value there would give. Large documents
  // format their parts apart, on several threads.
  static JsonWriter nested(std::size_t depth);
  // Containers open where the next value goes.
  std::size_t depth() const { return counts_.size(); }
  // Room for `bytes` more of text: a caller that knows about how long its
  // text runs spares the copies (and fresh pages) of a growing buffer.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // The texts of nested writers as consecutive values of the open
  // container (never after a key). They are moved in, not copied: the text
  // is assembled once, by `take` (or by the caller of `take_pieces`).
  Status fragments(std::span<std::string> texts);

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next value inside an object.
  void key(std::string_view k);

  void string(std::string_view s);
  void f32(float v);
  void f64(double v);
  // An array of the numbers, the text of begin_array, f32 (f64) of each and
  // end_array; long arrays (a table's cells) go straight into the text.
  void f32s(std::span<const float> v);
  void f64s(std::span<const double> v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void boolean(bool v);
  void null();

  // The document as one text. A writer that took fragments joins its
  // pieces here and may throw std::bad_alloc; such callers go through
  // `take_pieces` and `join_pieces`, which report it.
  std::string take();
  // The document as consecutive pieces whose concatenation is `take()`: a
  // caller that copies the text into a buffer of its own (a Python str)
  // spares the joined copy, which for a large export is gigabytes.
  std::vector<std::string> take_pieces();

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and indentation before a value; after a key there is none.
  void before_value();
  template <class F>
  void number(F v);
  template <class F>
  void numbers(std::span<const F> v);

  std::string out_;                 // the text after the last piece
  std::vector<std::string> pieces_;  // the text before it
  std::vector<std::size_t> counts_;  // elements written in each open container
  bool after_key_ = false;
};

// The pieces of a document joined into one text, copied on the team into a
// buffer sized once; each piece is emptied when copied.
Result<std::string> join_pieces(std::vector<std::string>& pieces);
// The same copy into a buffer of the caller's that holds the pieces' total
// size (a Python str's): each piece is emptied when copied.
Status copy_pieces(std::vector<std::string>& pieces, char* out);

// A JSON string literal of `s`: quotes, backslash escapes for the quote, the
// backslash and control characters (\n, \r, \t, \b, \f, else \u00XX).
void append_json_string(std::string& out, std::string_view s);

}  // namespace fq::serialize
