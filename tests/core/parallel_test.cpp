/*
 * Tests the fq::par helpers. It checks that results land in index order and that the lowest
 * failing index is reported. It checks that a thrown exception becomes an Internal error and that
 * chunks tile the range. It checks nested thread-count guards and that a team runs exactly its
 * thread count. Dedicated teams must run off the caller's thread, be joined on return and let the
 * caller poll. A pool that cannot start must come back as an error. Threads are counted through
 * /proc/self/task, so the counting tests rely on Linux procfs.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/core/threads.h"

namespace fq::par {
namespace {

// ThreadSanitizer keeps a thread of its own and reserves much address space,
// so thread counts and address-space limits mean nothing under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(Parallel, MapCollectsInIndexOrderForAnyThreadCount) {
  for (int t : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(t);
    // Slot i holds i * i for each thread count, whichever thread ran it.
    auto r = map<std::size_t>(1000, [](std::size_t i) -> Result<std::size_t> { return i * i; });
    ASSERT_TRUE(r.has_value());
    for (std::size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i], i * i);
  }
}

TEST(Parallel, ReportsTheLowestFailingIndex) {
  for (int t : {1, 2, 7}) {
    const auto guard = fq::testing::exactly_threads(t);
    auto r = map<int>(500, [](std::size_t i) -> Result<int> {
      // Indices 13, 110, 207 and so on fail. The reported one is always 13, even when a later
      // index fails first in time.
      if (i % 97 == 13) return fail(CoreError::invalid_input("bad " + std::to_string(i)));
      return static_cast<int>(i);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "bad 13") << t << " threads";
  }
}

TEST(Parallel, ThrowingTaskBecomesInternalError) {
  const auto guard = fq::testing::exactly_threads(2);
  // The exception at i == 4 must come back as a Status, not escape the call.
  auto s = for_each(10, [](std::size_t i) -> Status {
    if (i == 4) throw std::runtime_error("boom");
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), CoreError::Kind::Internal);
}

TEST(Parallel, ChunksTileTheRangeFromZero) {
  // The sizes sit around the 8192 chunk: empty, short, exact, one over and several chunks. Chunk c
  // must start at c * 8192, and every index must be visited once.
  for (std::size_t n : {0u, 1u, 8191u, 8192u, 8193u, 20000u}) {
    std::vector<std::size_t> covered(n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> spans(chunk_count(n, 8192));
    const auto guard = fq::testing::exactly_threads(2);
    ASSERT_TRUE(for_each_chunk<8192>(n, [&](std::size_t c, std::size_t b, std::size_t e) -> Status {
      spans[c] = {b, e};
      for (std::size_t i = b; i < e; ++i) ++covered[i];
      return {};
    }));
    for (std::size_t c = 0; c < spans.size(); ++c) EXPECT_EQ(spans[c].first, c * 8192);
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](std::size_t k) { return k == 1; })) << n;
  }
}

TEST(Parallel, ThreadsForCallNestsAndRestores) {
  // After the nested guards the count returns to what it was before them.
  const int base = threads();
  {
    const auto outer = fq::testing::exactly_threads(3);
    EXPECT_EQ(threads(), 3);
    {
      const auto inner = fq::testing::exactly_threads(1);
      EXPECT_EQ(threads(), 1);
    }
    EXPECT_EQ(threads(), 3);
  }
  EXPECT_EQ(threads(), base);
}

// Each entry in /proc/self/task is one thread of this process.
std::size_t live_threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// Tasks that each wait (a bounded time) until `n` tasks have arrived: they
// all get there only when n threads run them at once.
bool all_arrive_together(std::size_t n) {
  std::atomic<std::size_t> arrived{0};
  // This stays true unless some task gives up at its deadline.
  std::atomic<bool> met{true};
  EXPECT_TRUE(for_each(n, [&](std::size_t) -> Status {
    arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Fewer than n threads leave some tasks queued behind the spinning ones. The 10 s deadline
    // bounds that wait instead of hanging.
    while (arrived.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        met = false;
        break;
      }
      std::this_thread::yield();
    }
    return {};
  }));
  return met.load();
}

TEST(Parallel, TeamRunsExactlyItsThreads) {
  for (int t : {2, 3, 7}) {
    const auto guard = fq::testing::exactly_threads(t);
    // Meeting proves at least t threads run at once. The set of thread ids below proves at most t.
    EXPECT_TRUE(all_arrive_together(static_cast<std::size_t>(t))) << t << " threads";
    std::mutex m;
    std::set<std::thread::id> seen;
    ASSERT_TRUE(for_each(2000, [&](std::size_t) -> Status {
      std::lock_guard lock(m);
      seen.insert(std::this_thread::get_id());
      return {};
    }));
    EXPECT_LE(seen.size(), static_cast<std::size_t>(t));
  }
}

TEST(Parallel, DedicatedTeamRunsOffTheCallingThreadAndIsJoined) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "counts live threads";
  const std::size_t before = live_threads();
  const std::thread::id caller = std::this_thread::get_id();
  for (std::size_t n : {1u, 4u}) {
    // Inside, the task is off the caller's thread and sees n threads. The live count it returns
    // includes the team.
    Result<std::size_t> r = run_on_dedicated_team<std::size_t>(n, [&]() -> Result<std::size_t> {
      EXPECT_NE(std::this_thread::get_id(), caller);
      EXPECT_EQ(threads(), static_cast<int>(n));
      if (n > 1) {
        EXPECT_TRUE(all_arrive_together(n));
      }
      return live_threads();
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(*r, before + n) << "the call's own threads are running during it";
    EXPECT_EQ(live_threads(), before) << "and all joined when it returns";
  }
  // An error returned inside the team comes out unchanged.
  Result<int> failed = run_on_dedicated_team<int>(2, []() -> Result<int> {
    return fail(CoreError::invalid_input("inside"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().render(), "invalid input: inside");
}

// The waiting thread polls while the team works, on its own thread, and
// stops polling once the call has returned.
TEST(Parallel, WaitingForADedicatedTeamPolls) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> polls{0};
  Result<int> r = run_on_dedicated_team<int>(
      2,
      [&]() -> Result<int> {
        // Sleeping 5 poll intervals gives the poll callback time for at least two calls. The
        // 2-interval wait afterwards shows that polling has stopped.
        std::this_thread::sleep_for(5 * kPollInterval);
        return 7;
      },
      [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++polls;
      });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_GE(polls.load(), 2);
  const int after = polls.load();
  std::this_thread::sleep_for(2 * kPollInterval);
  EXPECT_EQ(polls.load(), after);
}

// A team that cannot be started is an error, not the end of the process. The
// address-space limit that makes thread stacks fail is set in a child process.
TEST(Parallel, TeamThatCannotStartIsAnError) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "limits the address space";
  // Forking confines the address-space limit to the child. Each nonzero exit code names the check
  // that failed.
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The limit is the current size (statm's first field is in pages) plus 64 MiB. The test
    // expects this to be too little for 64 thread stacks.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    const std::size_t before = live_threads();
    const std::string prefix = "invalid config: building the thread pool of 64 threads failed: ";
    // Both ThreadsForCall::create and run_on_dedicated_team must fail with the invalid-config
    // prefix and leave the thread count as it was.
    Result<std::unique_ptr<ThreadsForCall>> scope = ThreadsForCall::create(64);
    if (scope.has_value() || scope.error().render().rfind(prefix, 0) != 0) _exit(3);
    if (live_threads() != before) _exit(4);
    Result<int> r = run_on_dedicated_team<int>(64, []() -> Result<int> { return 1; });
    if (r.has_value() || r.error().render().rfind(prefix, 0) != 0) _exit(5);
    if (live_threads() != before) _exit(6);
    // _exit ends the child without running the test framework's or atexit cleanup.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fq::par
