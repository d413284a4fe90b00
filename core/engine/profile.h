// The opt-in fit profiler: wall-clock time per named phase of a fit, and
// memory readings, written to standard error.
//
// Profiling is on for a thread when the environment variable
// FENQUILL_PROFILE exists (any value, the empty one included); the thread
// reads it once, on its first question. Each thread keeps its own table of
// phases (name, total time), in the order of their first recording, so runs
// on several threads (outer bags) time and report themselves apart. When off,
// a timed phase costs one thread-local flag read: no clock is read and
// nothing is allocated. Nothing the profiler does changes a result.
//
//   prof::reset();                                 // a run starts
//   FQ_TRY(prof::timed("grad_hess", [&] { return loss.grad_hess(...); }));
//   { prof::Scope s("refine.aggregate"); ... }     // a block
//   prof::report();                                // the run ends
//
// Names with a '.' are spans nested inside a top-level phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fq::prof {

struct Entry {
  std::string name;
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 10^9
  double total() const { return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9; }
};

// Whether this thread profiles (FENQUILL_PROFILE present on its first
// question).
bool enabled();

// Adds `elapsed` to the entry named `name` of this thread's table, or
// appends one.
void record(std::string_view name, std::chrono::nanoseconds elapsed);

// Records the time from its construction to the end of its block under
// `name`, when enabled, however the block is left.
class Scope {
 public:
  explicit Scope(std::string_view name) : name_(name) {
    if (enabled()) start_ = std::chrono::steady_clock::now();
  }
  ~Scope() {
    if (start_) record(name_, std::chrono::steady_clock::now() - *start_);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::string_view name_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// The seconds since its construction when enabled, else 0 (no clock is
// read): the timings of the outer-bagging lines.
class Stopwatch {
 public:
  Stopwatch() {
    if (enabled()) start_ = std::chrono::steady_clock::now();
  }
  std::chrono::nanoseconds elapsed() const {
    if (!start_) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *start_);
  }
  double seconds() const { return static_cast<double>(elapsed().count()) / 1e9; }

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// Runs `op`, recording its time under `name` when enabled, whether it
// succeeded or failed; returns what it returned.
template <class Op>
decltype(auto) timed(std::string_view name, Op&& op) {
  const Scope scope(name);
  return op();
}

// Empties this thread's table.
void reset();
// When enabled, writes this thread's table to standard error.
void report();
// When enabled, writes the resident and peak memory of the process under
// `label` to standard error (nothing when /proc/self/status cannot tell).
void mem(std::string_view label);
// When enabled, writes `line` to standard error as it is.
void line(std::string_view line);

// This thread's table, for the formatting below.
const std::vector<Entry>& table();
// The report of a table: a total over top-level phases and one line per
// entry, longest first (equal durations in recording order).
std::string format_report(std::span<const Entry> entries);
// The memory line of the text of /proc/self/status, or nothing when the
// text lacks VmRSS or VmHWM.
std::optional<std::string> format_mem(std::string_view label, std::string_view status);

}  // namespace fq::prof
