#include "core/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/cpu.h"
#include "core/format.h"

// For the spin-wait hint only (pause); other targets spin without a hint.
#if FQ_X86
#include <immintrin.h>
#endif

namespace fq::par {

void prepare_thread() {
  // Kept in a volatile: the call is declared pure and would go unused.
  const volatile int in_flight = std::uncaught_exceptions();
  (void)in_flight;
}

namespace detail {
namespace {

// Initial-exec: the extension is loaded with dlopen, where the default model
// gives each new thread these variables on first touch through malloc, and
// glibc aborts the process when that fails (a helper started under memory
// pressure). Static TLS comes with the thread itself, whose creation fails
// as an error instead.
[[gnu::tls_model("initial-exec")]] thread_local Team* t_team = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_in_task = false;

inline void cpu_relax() {
#if FQ_X86
  _mm_pause();
#endif
}

// How long a thread polls before it sleeps in the kernel. Parallel calls of a
// fit come in bursts (a tree level is a few calls microseconds apart), so a
// short poll saves the wake-up; a long one would steal the core from other
// work whenever the machine has more runnable threads than cores.
constexpr int kSpins = 4096;

template <class Ready>
void spin_then_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, Ready ready) {
  for (int k = 0; k < kSpins; ++k) {
    if (ready()) return;
    cpu_relax();
  }
  while (!ready()) word.wait(seen, std::memory_order_acquire), seen = word.load(std::memory_order_acquire);
}

std::size_t available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The calling thread plus `helpers_.size()` helper threads. One job at a
// time: a job is published by bumping `epoch_`; every helper takes part in it
// (claiming indices from `next_` until they run out) and then checks out
// through `busy_`, so the submitter knows when the job's state may be reused.
class Team {
 public:
  ~Team() {
    stop_.store(true, std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_release);
    epoch_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // Starts up to n_helpers helpers; the text of the failure that stopped it
  // early, if any.
  std::optional<std::string> start(std::size_t n_helpers) {
    try {
      helpers_.reserve(n_helpers);
      while (helpers_.size() < n_helpers) helpers_.emplace_back([this] { helper_loop(); });
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  // Runs the job with the helpers, or on the calling thread alone when
  // another thread's job holds the team.
  void run(const Job& job) {
    std::unique_lock lock(submit_, std::try_to_lock);
    if (!lock.owns_lock() || helpers_.empty()) {
      for (std::size_t i = 0; i < job.n; ++i) job.body(job.ctx, i);
      return;
    }
    job_ = job;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(static_cast<std::uint32_t>(helpers_.size()), std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_release);
    epoch_.notify_all();
    work();
    spin_then_wait(busy_, busy_.load(std::memory_order_acquire),
                   [this] { return busy_.load(std::memory_order_acquire) == 0; });
  }

 private:
  void work() {
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < job_.n;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      job_.body(job_.ctx, i);
    }
  }

  void helper_loop() {
    prepare_thread();
    t_in_task = true;  // whatever a helper calls in parallel runs sequentially
    // Helpers are started before any job is published, so the first job is
    // the first change from 0, however late this thread gets going.
    std::uint32_t seen = 0;
    for (;;) {
      spin_then_wait(epoch_, seen, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
      seen = epoch_.load(std::memory_order_acquire);
      if (stop_.load(std::memory_order_relaxed)) return;
      work();
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
  }

  std::vector<std::thread> helpers_;
  std::mutex submit_;
  Job job_{};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> busy_{0};
  std::atomic<bool> stop_{false};
};

namespace {

// The default team is never destroyed: its helpers sleep until the process
// ends, and a thread still using it while the process exits finds it intact.
// A forked child has none of the parent's helpers and makes its own.
std::atomic<Team*> g_default{nullptr};
std::mutex g_default_mutex;

void forget_default_after_fork() { g_default.store(nullptr, std::memory_order_relaxed); }

Team& default_team() {
  Team* team = g_default.load(std::memory_order_acquire);
  if (team != nullptr) return *team;
  std::lock_guard lock(g_default_mutex);
  team = g_default.load(std::memory_order_relaxed);
  if (team == nullptr) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_default_after_fork) == 0;
    (void)registered;
    team = new Team();
    (void)team->start(available_cpus() - 1);  // fewer helpers if the system refuses more
    g_default.store(team, std::memory_order_release);
  }
  return *team;
}

Team& current_team() { return t_team != nullptr ? *t_team : default_team(); }

CoreError team_failed(std::size_t n, const std::string& why) {
  return CoreError::invalid_config("building the thread pool of " + std::to_string(n) + " threads failed: " + why);
}

}  // namespace

void run_job(const Job& job) { current_team().run(job); }

InTask::InTask() : previous_(t_in_task) { t_in_task = true; }
InTask::~InTask() { t_in_task = previous_; }

Status run_on_new_team(std::size_t n, void (*body)(void*), void* ctx, const std::function<void()>& poll) {
  // The lead thread is the first of the team's n threads; the caller only
  // waits for it, polling if asked to.
  std::optional<CoreError> error;
  std::mutex m;
  std::condition_variable finished;
  bool done = false;
  auto lead = [&] {
    {
      Result<std::unique_ptr<ThreadsForCall>> scope = ThreadsForCall::create(n);
      if (!scope) {
        error.emplace(std::move(scope).error());
      } else {
        body(ctx);
      }
    }
    std::lock_guard lock(m);
    done = true;
    finished.notify_one();
  };
  try {
    std::thread thread(lead);
    if (poll) {
      std::unique_lock lock(m);
      while (!finished.wait_for(lock, kPollInterval, [&] { return done; })) {
        lock.unlock();
        poll();
        lock.lock();
      }
    }
    thread.join();
  } catch (const std::exception& e) {
    return fail(team_failed(n, e.what()));
  }
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace detail

int threads() { return detail::t_in_task ? 1 : detail::current_team().size(); }

bool in_parallel_region() { return detail::t_in_task; }

Result<std::unique_ptr<ThreadsForCall>> ThreadsForCall::create(std::size_t n) {
  std::unique_ptr<ThreadsForCall> scope(new (std::nothrow) ThreadsForCall());
  if (!scope) return fail(CoreError::internal("thread scope allocation failed"));
  if (n == 0) {
    scope->install(nullptr);
    return scope;
  }
  std::unique_ptr<detail::Team> team(new (std::nothrow) detail::Team());
  if (!team) return fail(detail::team_failed(n, "out of memory"));
  if (std::optional<std::string> why = team->start(n - 1)) {
    return fail(detail::team_failed(n, *why));
  }
  scope->install(std::move(team));
  return scope;
}

void ThreadsForCall::install(std::unique_ptr<detail::Team> team) {
  team_ = std::move(team);
  previous_ = detail::t_team;
  detail::t_team = team_.get();
  installed_ = true;
}

ThreadsForCall::~ThreadsForCall() {
  if (installed_) detail::t_team = previous_;
}

}  // namespace fq::par
