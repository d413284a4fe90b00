#include "python/interrupt.h"

#include "core/parallel.h"

namespace fq::py {

FitInterrupt::FitInterrupt() : caller_(std::this_thread::get_id()), last_(std::chrono::steady_clock::now()) {}

FitInterrupt::~FitInterrupt() {
  // Only a fit that was interrupted and never re-raised holds these; the
  // owner drops them with the lock held.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(trace_);
}

void FitInterrupt::check_signals() {
  last_ = std::chrono::steady_clock::now();
  const PyGILState_STATE held = PyGILState_Ensure();
  if (PyErr_CheckSignals() < 0 && !stop_.load(std::memory_order_relaxed)) {
    PyErr_Fetch(&type_, &value_, &trace_);
    stop_.store(true, std::memory_order_release);
  }
  PyGILState_Release(held);
}

void FitInterrupt::poll() {
  if (!stop_.load(std::memory_order_acquire)) check_signals();
}

Status FitInterrupt::on_iteration(const engine::IterationReport&) {
  if (std::this_thread::get_id() == caller_ && !stop_.load(std::memory_order_relaxed) &&
      std::chrono::steady_clock::now() - last_ >= par::kPollInterval) {
    check_signals();
  }
  if (stop_.load(std::memory_order_acquire)) return fail(CoreError::internal("fit interrupted"));
  return {};
}

bool FitInterrupt::raise_if_interrupted() {
  if (!stop_.load(std::memory_order_acquire)) return false;
  PyErr_Restore(type_, value_, trace_);
  type_ = value_ = trace_ = nullptr;
  return true;
}

}  // namespace fq::py
