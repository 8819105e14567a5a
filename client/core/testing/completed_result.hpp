#pragma once
// The failure of a SharedResult that has already completed, read without an
// event loop (its get() resumes at once), for tests on virtual time.

#include <exception>
#include <utility>

#include "client/core/async.hpp"

namespace qm::client::testing {

template <typename T>
std::exception_ptr completedError(const SharedResult<T>& r) {
  std::exception_ptr error;
  [](SharedResult<T> r, std::exception_ptr& out) -> QCoro::Task<void> {
    try {
      co_await r.get();
    } catch (...) {
      out = std::current_exception();
    }
  }(r, error);
  return error;
}

// A task already finished with `value`, for fakes that answer at once: a
// plain coroutine taking its value, so no closure has to outlive it.
template <typename T>
QCoro::Task<T> readyTask(T value) {
  co_return std::move(value);
}

inline QCoro::Task<void> readyTask() {
  co_return;
}

// `value` once `gate` completes, for fakes that answer when the test says.
// Both are parameters, copied into the coroutine's frame: a coroutine
// closure's captures would die with the closure while this waits.
template <typename T>
QCoro::Task<T> gatedValue(SharedResult<void> gate, T value) {
  co_await gate.get();
  co_return std::move(value);
}

}  // namespace qm::client::testing
