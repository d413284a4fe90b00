/*
 * Lets a fit that runs without the interpreter lock notice Python signals and call a per-iteration
 * callback, taking the lock only for each short check or call. The first exception a handler or
 * the callback raises is fetched into type_, value_ and trace_ and stop_ is set; on_iteration then
 * fails each later iteration, and raise_if_interrupted restores that exception after the fit
 * returns.
 */
#include "python/interrupt.h"

#include "core/parallel.h"
#include "python/py_ref.h"

namespace fq::py {

FitInterrupt::FitInterrupt(PyObject* callback)
    : callback_(callback), caller_(std::this_thread::get_id()), last_(std::chrono::steady_clock::now()) {}

FitInterrupt::~FitInterrupt() {
  // Only a fit that was interrupted and never re-raised holds these; the
  // owner drops them with the lock held.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(trace_);
}

void FitInterrupt::check_signals() {
  // Stamped before the check, so on_iteration's next check comes at least par::kPollInterval after
  // this one starts.
  last_ = std::chrono::steady_clock::now();
  const PyGILState_STATE held = PyGILState_Ensure();
  if (PyErr_CheckSignals() < 0) stop_with_pending_error();
  PyGILState_Release(held);
}

void FitInterrupt::stop_with_pending_error() {
  // The poll and the driver's thread may both get here; the lock orders
  // them and the first exception is the one raised.
  if (stop_.load(std::memory_order_relaxed)) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&type_, &value_, &trace_);
  // The release store pairs with the acquire loads of stop_, so a thread that sees it set also
  // sees the fetched exception.
  stop_.store(true, std::memory_order_release);
}

void FitInterrupt::call_back(const engine::IterationReport& report) {
  const PyGILState_STATE held = PyGILState_Ensure();
  if (!stop_.load(std::memory_order_relaxed)) {
    PyRef deviance = report.validation_deviance ? PyRef::steal(PyFloat_FromDouble(*report.validation_deviance))
                                                : PyRef::borrow(Py_None);
    PyRef result;
    // When the deviance float cannot be built, result stays empty and that MemoryError stops the
    // fit like a callback's exception.
    if (deviance) {
      result = PyRef::steal(PyObject_CallFunction(callback_, "knO", static_cast<unsigned long>(report.iteration),
                                                  static_cast<Py_ssize_t>(report.n_trees), deviance.get()));
    }
    if (!result) stop_with_pending_error();
  }
  PyGILState_Release(held);
}

void FitInterrupt::poll() {
  if (!stop_.load(std::memory_order_acquire)) check_signals();
}

Status FitInterrupt::on_iteration(const engine::IterationReport& report) {
  if (std::this_thread::get_id() == caller_ && !stop_.load(std::memory_order_relaxed) &&
      std::chrono::steady_clock::now() - last_ >= par::kPollInterval) {
    check_signals();
  }
  if (callback_ != nullptr && !stop_.load(std::memory_order_acquire)) call_back(report);
  if (stop_.load(std::memory_order_acquire)) return fail(CoreError::internal("fit interrupted"));
  return {};
}

bool FitInterrupt::raise_if_interrupted() {
  if (!stop_.load(std::memory_order_acquire)) return false;
  PyErr_Restore(type_, value_, trace_);
  // PyErr_Restore takes over the three references, so they are cleared here and the destructor
  // releases nothing twice.
  type_ = value_ = trace_ = nullptr;
  return true;
}

}  // namespace fq::py
