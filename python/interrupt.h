// Ctrl-C during a long call that runs with the interpreter lock released.
//
// Python runs signal handlers on the main thread only, and only when it is
// asked to; a fit that releases the lock for minutes would otherwise ignore
// Ctrl-C until it returns. A `FitInterrupt` asks on the caller's thread (the
// thread the fit runs on, or the one waiting for the fit's own team) at most
// every 50 ms, taking the lock only for that moment. When a handler raises
// (KeyboardInterrupt by default), the fit is told to stop at its next
// iteration, and the handler's exception is raised once the fit has
// returned and its threads are joined.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/engine/boost.h"
#include "core/error.h"

namespace fq::py {

class FitInterrupt {
 public:
  // Made with the interpreter lock held, on the thread that will wait.
  FitInterrupt();
  ~FitInterrupt();
  FitInterrupt(const FitInterrupt&) = delete;
  FitInterrupt& operator=(const FitInterrupt&) = delete;

  // The driver's iteration hook: on the caller's thread it first asks for
  // signals when due; anywhere it stops the fit once a handler has raised.
  Status on_iteration(const engine::IterationReport& report);
  // For the thread waiting for a fit's own team (lock released).
  void poll();

  // With the lock held, after the fit: true, with the handler's exception
  // set again, when the fit was interrupted.
  bool raise_if_interrupted();

 private:
  void check_signals();

  std::thread::id caller_;
  std::chrono::steady_clock::time_point last_;
  std::atomic<bool> stop_{false};
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

}  // namespace fq::py
