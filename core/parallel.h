// The one place where the core runs work on several threads.
//
// Work is split into tasks by index (a column, or a fixed chunk of rows whose
// size is a compile-time constant of the caller, never derived from the
// thread count). Results are collected by index and partial sums are combined
// by the caller in index order, so every result is bit-identical for any
// number of threads. The thread count may steer scheduling (how tasks are
// grouped onto threads), never which partial results exist. When tasks fail, the error of the lowest failing index is
// returned, whatever the thread count.
//
// Threads. A parallel call runs on a team: the calling thread plus the team's
// helper threads. Which team is set per thread by a `ThreadsForCall` scope (a
// team of exactly n threads, started with the scope and joined when it ends);
// outside any scope, the process-wide default team (one thread per available
// CPU, started on first use and kept for the life of the process) serves, and
// a call that finds it busy with another thread's work runs sequentially
// instead of waiting. `run_on_dedicated_team` runs a whole call on a fresh
// team of n threads and returns when they are all joined: nothing of it
// outlives the call. Calls made from inside a parallel task run sequentially.
// No exception leaves a task: a throwing task becomes an Internal error.
//
// The team is our own rather than an OpenMP runtime's: a runtime that cannot
// start a thread ends the process, keeps its workers alive after the call, and
// may silently run fewer threads than asked, while a fit with `n_jobs` must
// get exactly that many threads for the call alone or fail with an error.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"

namespace fq::par {

namespace detail {
class Team;
}

// Threads used by the next parallel call made on this thread.
int threads();

// Gives the calling thread its C++ exception state now. The runtime keeps it
// in thread-local storage that a module loaded with dlopen (the Python
// extension) gets on the first throw through malloc, and glibc ends the
// process when that allocation fails: the first std::bad_alloc of a thread
// under memory pressure would never reach its handler. Called where a thread
// starts work (the team's helpers, the extension before a long call), while
// memory is still there.
void prepare_thread();
bool in_parallel_region();

// Parallel calls made on this thread while the scope lives run on a team of
// exactly n threads (this one and n - 1 helpers); n = 0 means the default
// team. A team that cannot be started with all n threads is an error, never a
// smaller team: a caller that asked for n threads runs on n or not at all.
class ThreadsForCall {
 public:
  static Result<std::unique_ptr<ThreadsForCall>> create(std::size_t n);
  ~ThreadsForCall();
  ThreadsForCall(const ThreadsForCall&) = delete;
  ThreadsForCall& operator=(const ThreadsForCall&) = delete;

 private:
  ThreadsForCall() = default;
  void install(std::unique_ptr<detail::Team> team);

  std::unique_ptr<detail::Team> team_;
  detail::Team* previous_ = nullptr;
  bool installed_ = false;
};

constexpr std::size_t chunk_count(std::size_t n, std::size_t chunk) { return (n + chunk - 1) / chunk; }

namespace detail {

// A type-erased task body: body(ctx, i).
struct Job {
  void (*body)(void*, std::size_t);
  void* ctx;
  std::size_t n;
};

// Runs job.body(job.ctx, i) for every i in [0, job.n) on the calling
// thread's team, or on the calling thread alone when that team is busy.
void run_job(const Job& job);

// Runs `body(ctx)` on a new thread that, with n - 1 helpers, forms a team of
// exactly n threads, and waits until every one of them is joined. Fails with
// InvalidConfig when the threads cannot be started. While it waits, the
// calling thread runs `poll` (when given) about every kPollInterval.
Status run_on_new_team(std::size_t n, void (*body)(void*), void* ctx, const std::function<void()>& poll);

// Sets the calling thread's "inside a parallel task" mark while it lives.
class InTask {
 public:
  InTask();
  ~InTask();
  InTask(const InTask&) = delete;
  InTask& operator=(const InTask&) = delete;

 private:
  bool previous_;
};

template <class F>
Status run_guarded(F& task, std::size_t i) {
  try {
    return task(i);
  } catch (const std::bad_alloc&) {
    return fail(CoreError::internal("parallel task allocation failed"));
  } catch (...) {
    return fail(CoreError::internal("parallel task escaped an exception"));
  }
}

// Runs task(i) for i in [0, n) on the team. Once index f has failed, indices
// above f are skipped; every index below the lowest failure still runs, so the
// reported error is always that of the lowest failing index.
template <class F>
Status run_indexed(std::size_t n, F& task) {
  std::atomic<std::size_t> first_failed{n};
  std::vector<std::optional<CoreError>> errors;
  try {
    errors.resize(n);
  } catch (...) {
    return fail(CoreError::internal("parallel error slots allocation failed"));
  }
  auto one = [&](std::size_t i) {
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    InTask mark;
    Status s = run_guarded(task, i);
    if (!s) {
      errors[i] = std::move(s).error();
      std::size_t seen = first_failed.load(std::memory_order_relaxed);
      while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  };
  using One = decltype(one);
  run_job(Job{[](void* ctx, std::size_t i) { (*static_cast<One*>(ctx))(i); }, &one, n});
  const std::size_t f = first_failed.load();
  if (f < n) return fail(std::move(*errors[f]));
  return {};
}

}  // namespace detail

// Runs task(i) -> Status for every i in [0, n).
template <class F>
Status for_each(std::size_t n, F&& task) {
  if (n == 0) return {};
  if (n == 1 || threads() <= 1 || in_parallel_region()) {
    for (std::size_t i = 0; i < n; ++i) FQ_TRY(detail::run_guarded(task, i));
    return {};
  }
  return detail::run_indexed(n, task);
}

// Runs task(i) -> Result<T> for every i in [0, n); the values in index order.
template <class T, class F>
Result<std::vector<T>> map(std::size_t n, F&& task) {
  std::vector<std::optional<T>> slots;
  std::vector<T> out;
  try {
    slots.resize(n);
    out.reserve(n);
  } catch (...) {
    return fail(CoreError::internal("parallel result allocation failed"));
  }
  FQ_TRY(for_each(n, [&](std::size_t i) -> Status {
    Result<T> r = task(i);
    if (!r) return fail(std::move(r).error());
    slots[i].emplace(std::move(*r));
    return {};
  }));
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Runs task(chunk_index, begin, end) -> Status over the chunks of kChunk
// items that tile [0, n), the first starting at 0. Inputs of fewer than
// kChunk items make one chunk and run on the calling thread. The chunk size
// is a template argument so that it is a constant of the call site: the
// pieces a result is summed from can never follow the thread count.
template <std::size_t kChunk, class F>
Status for_each_chunk(std::size_t n, F&& task) {
  static_assert(kChunk > 0);
  const std::size_t n_chunks = chunk_count(n, kChunk);
  return for_each(n_chunks, [&](std::size_t c) -> Status {
    const std::size_t begin = c * kChunk;
    return task(c, begin, std::min(n, begin + kChunk));
  });
}

// How often a thread waiting for a dedicated team runs its poll.
inline constexpr std::chrono::milliseconds kPollInterval{50};

// Runs call() -> Result<T> on a dedicated team of exactly n threads (the
// call's own thread among them) and returns its result once every thread of
// the team is joined. A team that cannot be started fails with InvalidConfig.
// The calling thread waits meanwhile; it runs `poll` about every
// kPollInterval (a caller that must answer outside events, such as an
// interrupt, does it there).
template <class T, class F>
Result<T> run_on_dedicated_team(std::size_t n, F&& call, const std::function<void()>& poll = {}) {
  std::optional<Result<T>> out;
  auto body = [&] {
    try {
      out.emplace(call());
    } catch (const std::bad_alloc&) {
      out.emplace(fail(CoreError::internal("dedicated team call allocation failed")));
    } catch (...) {
      out.emplace(fail(CoreError::internal("dedicated team call escaped an exception")));
    }
  };
  using Body = decltype(body);
  FQ_TRY(detail::run_on_new_team(n, [](void* ctx) { (*static_cast<Body*>(ctx))(); }, &body, poll));
  if (!out) return fail(CoreError::internal("dedicated team call produced no result"));
  return std::move(*out);
}

}  // namespace fq::par
