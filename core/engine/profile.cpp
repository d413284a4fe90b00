/*
 * Implements the per-thread profiler. enabled caches the environment check in a thread-local flag,
 * and record accumulates durations into this thread's table. report, mem and line write to
 * standard error only when enabled. The formatters are pure functions of their inputs, and the
 * writers swallow exceptions so a profiling failure never reaches a fit.
 */
#include "core/engine/profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include "core/format.h"

namespace fq::prof {
namespace {

// Initial-exec, as the team's variables in core/parallel.cpp (why there).
[[gnu::tls_model("initial-exec")]] thread_local std::optional<bool> t_enabled;
// Entries stay in first-recording order, which format_report's tie order relies on.
[[gnu::tls_model("initial-exec")]] thread_local std::vector<Entry> t_table;

void write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once so each line appears as soon as it is written.
  std::fflush(stderr);
}

}  // namespace

bool enabled() {
  // getenv is asked once per thread, so a thread that already asked does not see a later change of
  // the variable.
  if (!t_enabled) t_enabled = std::getenv("FENQUILL_PROFILE") != nullptr;
  return *t_enabled;
}

void record(std::string_view name, std::chrono::nanoseconds elapsed) {
  // A negative duration counts as 0; lookup is a linear search by name.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  const auto it = std::find_if(t_table.begin(), t_table.end(), [&](const Entry& e) { return e.name == name; });
  Entry* e = nullptr;
  try {
    e = it != t_table.end() ? &*it : &t_table.emplace_back(Entry{std::string(name), 0, 0});
  } catch (...) {
    return;  // a profile that cannot grow loses the entry, never the fit
  }
  // Carries whole seconds out of the nanosecond part so nanos stays below 10^9. For example, nanos
  // 900,000,000 plus 1.2 s gives 1.1e9 here, then seconds += 1 + 1 and nanos = 100,000,000.
  const std::uint64_t nanos = e->nanos + ns % 1000000000u;
  e->seconds += ns / 1000000000u + nanos / 1000000000u;
  e->nanos = static_cast<std::uint32_t>(nanos % 1000000000u);
}

void reset() { t_table.clear(); }

const std::vector<Entry>& table() { return t_table; }

std::string format_report(std::span<const Entry> entries) {
  double total = 0.0;
  for (const Entry& e : entries) {
    // Only top-level phases add to the total, since '.' spans are already counted inside them.
    if (e.name.find('.') == std::string::npos) total += e.total();
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Entry& x = entries[a];
    const Entry& y = entries[b];
    return x.seconds != y.seconds ? x.seconds > y.seconds : x.nanos > y.nanos;
  });
  std::string out = fmt::cat("[fen-quill fit profile] top-level phases ", fmt::fixed(total, 2),
                             "s (nested '.' spans are subsets):\n");
  for (const std::size_t k : order) {
    const Entry& e = entries[k];
    std::string share;
    if (e.name.find('.') == std::string::npos) {
      // The 1e-9 floor keeps the share finite when every top-level entry is zero; nested spans get
      // no share.
      share = fmt::cat(fmt::padded_fixed(e.total() * 100.0 / std::max(total, 1e-9), 5, 1), "%");
    }
    out += fmt::cat("  ", fmt::padded(e.name, 24), " ", fmt::padded_fixed(e.total(), 8, 3), "s  ", share, "\n");
  }
  return out;
}

std::optional<std::string> format_mem(std::string_view label, std::string_view status) {
  std::optional<double> rss, hwm;
  std::istringstream lines{std::string(status)};
  std::string text;
  while (std::getline(lines, text)) {
    std::istringstream words(text);
    std::string first, value;
    // A line such as "VmRSS: 12345 kB" gives kB, shown /1024 as MB. Lines with fewer than two
    // words are skipped, and a later repeat of a key overrides an earlier one.
    if (!(words >> first >> value)) continue;
    const auto parse = [&]() -> std::optional<double> {
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      if (end == value.c_str()) return std::nullopt;
      return v;
    };
    if (first == "VmRSS:") rss = parse();
    if (first == "VmHWM:") hwm = parse();
  }
  if (!rss || !hwm) return std::nullopt;
  return fmt::cat("[mem] ", fmt::padded(label, 22), " rss ", fmt::padded_fixed(*rss / 1024.0, 6, 0), " MB   peak ",
                  fmt::padded_fixed(*hwm / 1024.0, 6, 0), " MB\n");
}

void report() {
  if (!enabled()) return;
  try {
    // Any exception from formatting or writing is dropped.
    write(format_report(t_table));
  } catch (...) {
  }
}

void mem(std::string_view label) {
  if (!enabled()) return;
  try {
    std::ifstream in("/proc/self/status");
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    if (const std::optional<std::string> m = format_mem(label, text.str())) write(*m);
  } catch (...) {
  }
}

void line(std::string_view text) {
  if (enabled()) write(text);
}

}  // namespace fq::prof
