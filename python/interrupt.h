// Ctrl-C during a long call that runs with the interpreter lock released,
// and the caller's own per-iteration callback (progress, a stop of its own).
//
// Python runs signal handlers on the main thread only, and only when it is
// asked to; a fit that releases the lock for minutes would otherwise ignore
// Ctrl-C until it returns. A `FitInterrupt` asks on the caller's thread (the
// thread the fit runs on, or the one waiting for the fit's own team) at most
// every 50 ms, taking the lock only for that moment. When a handler raises
// (KeyboardInterrupt by default), the fit is told to stop at its next
// iteration, and the handler's exception is raised once the fit has
// returned and its threads are joined.
//
// A callback, when given, is called after every iteration with
// (iteration, n_trees, validation_deviance or None), the lock taken for the
// call alone. It cannot change the model; an exception it raises stops the
// fit like an interrupt and is raised in its place.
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
  // Made with the interpreter lock held, on the thread that will wait;
  // `callback` (borrowed, may be null) outlives the fit.
  explicit FitInterrupt(PyObject* callback = nullptr);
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
  void call_back(const engine::IterationReport& report);
  // With the lock held: keeps the pending exception and stops the fit.
  void stop_with_pending_error();

  PyObject* callback_;
  std::thread::id caller_;
  std::chrono::steady_clock::time_point last_;
  std::atomic<bool> stop_{false};
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

}  // namespace fq::py
