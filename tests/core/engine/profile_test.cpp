/*
 * Tests the fit profiler. format_report adds up the top-level phase entries and prints every
 * entry, longest first, with its share of that total. format_mem reads resident and peak memory
 * out of a status text. enabled, timed, record, table and reset keep a per-thread table of named
 * durations, which the FENQUILL_PROFILE variable switches on.
 */
#include "core/engine/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace fq::prof {
namespace {

// An Entry holds a name, whole seconds and the leftover nanoseconds.
Entry at(const char* name, std::uint64_t s, std::uint32_t ns) { return Entry{name, s, ns}; }

TEST(ProfileReport, TotalsTopLevelPhasesAndOrdersLongestFirst) {
  // "grow.hist_build" has a '.', so it is left out of the 6 s total and printed with no share, yet
  // it is still sorted by its duration. grow_tree's 3 s is 50%.
  const std::vector<Entry> entries = {at("grad_hess", 1, 500000000), at("grow_tree", 3, 0),
                                      at("grow.hist_build", 2, 0), at("update_raw", 1, 500000000)};
  // Top level: 1.5 + 3 + 1.5 = 6; equal durations keep their order.
  EXPECT_EQ(format_report(entries),
            "[fen-quill fit profile] top-level phases 6.00s (nested '.' spans are subsets):\n"
            "  grow_tree                   3.000s   50.0%\n"
            "  grow.hist_build             2.000s  \n"
            "  grad_hess                   1.500s   25.0%\n"
            "  update_raw                  1.500s   25.0%\n");
}

TEST(ProfileReport, ZeroTimeShowsZeroSharesAndAnEmptyTableJustTheHeader) {
  EXPECT_EQ(format_report(std::vector<Entry>{at("grad_hess", 0, 0)}),
            "[fen-quill fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n"
            "  grad_hess                   0.000s    0.0%\n");
  // With no entries only the header prints, with a total of 0.00s.
  EXPECT_EQ(format_report({}), "[fen-quill fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n");
}

TEST(ProfileMem, ReadsResidentAndPeakFromTheStatusText) {
  // 102400 kB / 1024 = 100 MB resident and 204800 kB = 200 MB peak. A text missing either field
  // gives no value.
  const std::string status = "Name:\tx\nVmHWM:\t  204800 kB\nVmRSS:\t  102400 kB\nThreads:\t3\n";
  EXPECT_EQ(format_mem("fit start", status).value(), "[mem] fit start              rss    100 MB   peak    200 MB\n");
  EXPECT_FALSE(format_mem("fit start", "VmRSS:\t10 kB\n").has_value());
  EXPECT_FALSE(format_mem("fit start", "").has_value());
}

// The flag is read once per thread, so each case runs on a fresh thread.
template <class F>
void on_new_thread(F&& f) {
  // Joining before return makes every assertion inside f finish before the test moves on.
  std::thread t(std::forward<F>(f));
  t.join();
}

TEST(Profile, OnWithAnEmptyValueRecordsFailuresTooAndCarriesNanoseconds) {
  ::setenv("FENQUILL_PROFILE", "", 1);
  // The variable is set before this thread starts, so its first read sees it. An empty value still
  // counts as on.
  on_new_thread([] {
    ASSERT_TRUE(enabled());
    // A failing callable is still timed and recorded, and its failed status is passed back.
    const Status failed = timed("grow_tree", []() -> Status { return fail(CoreError::internal("boom")); });
    EXPECT_FALSE(failed.has_value());
    ASSERT_EQ(table().size(), 1u);
    EXPECT_EQ(table()[0].name, "grow_tree");
    // Records under an existing name add to that entry. The 999999999 + 2 ns carry into the
    // seconds field, so nanos stay below 10^9.
    record("grow_tree", std::chrono::nanoseconds(999999999));
    record("grow_tree", std::chrono::nanoseconds(2));
    EXPECT_GE(table()[0].seconds, 1u);
    EXPECT_LT(table()[0].nanos, 1000000000u);
    // A new name gets a new entry after the existing ones.
    record("leaf_refine", std::chrono::nanoseconds(5));
    EXPECT_EQ(table()[1].name, "leaf_refine");
    reset();
    EXPECT_TRUE(table().empty());
  });
  ::unsetenv("FENQUILL_PROFILE");
  // Profiling is now off, so timed still returns the callable's value but records nothing.
  on_new_thread([] {
    EXPECT_FALSE(enabled());
    EXPECT_EQ(timed("grad_hess", [] { return 7; }), 7);
    EXPECT_TRUE(table().empty());
  });
}

}  // namespace
}  // namespace fq::prof
