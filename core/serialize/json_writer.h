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

// Where a large document's text goes as it is written, in order: a buffer
// the caller keeps, such as a Python str, so that the text is not built
// first and copied after.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // About `bytes` more text is coming: room made ahead spares regrowing. A
  // hint only; a sink that cannot make the room yet says so at `append`.
  virtual void expect(std::size_t bytes) = 0;
  // Where the next `n` bytes of the text go, valid until the next call.
  virtual Result<char*> append(std::size_t n) = 0;
};

class JsonWriter {
 public:
  JsonWriter() = default;
  // A writer whose document goes into `sink` as its parts are done: text
  // formatted apart (`fragments`) is copied there, and the rest at `finish`.
  explicit JsonWriter(TextSink& sink) : sink_(&sink) {}
  // A writer of one value that sits `depth` containers deep in another
  // writer's document; that writer's `fragments` puts the text in place,
  // byte for byte what writing the value there would give. Large documents
  // format their parts apart, on several threads.
  // `buffer`, cleared, holds its text: a caller formatting many parts in
  // turn hands the same buffers round, whose pages are then touched once.
  static JsonWriter nested(std::size_t depth, std::string buffer = {});
  // Containers open where the next value goes.
  std::size_t depth() const { return counts_.size(); }
  // Room for `bytes` more of text: a caller that knows about how long its
  // text runs spares the copies (and fresh pages) of a growing buffer.
  void reserve(std::size_t bytes);
  // The texts of nested writers as consecutive values of the open
  // container (never after a key), copied on the team into the document
  // (the sink's buffer, for a writer with one). Each text is left empty
  // with its buffer kept, for the next part.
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

  // The document as one text (of a writer without a sink).
  std::string take();
  // The text not yet in the sink goes there (a writer with one).
  Status finish();

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and indentation before a value; after a key there is none.
  void before_value();
  template <class F>
  void number(F v);
  template <class F>
  void numbers(std::span<const F> v);
  // Where `n` more bytes of the document go: the sink's buffer, or the end
  // of `out_` for a writer without one.
  template <class Fill>
  Status extend(std::size_t n, const Fill& fill);

  TextSink* sink_ = nullptr;
  std::string out_;                  // the text not yet in the sink
  std::vector<std::size_t> counts_;  // elements written in each open container
  bool after_key_ = false;
};

// A JSON string literal of `s`: quotes, backslash escapes for the quote, the
// backslash and control characters (\n, \r, \t, \b, \f, else \u00XX).
void append_json_string(std::string& out, std::string_view s);

}  // namespace fq::serialize
