#pragma once
// Helpers for client tests. The test main (client_test_main.cpp, linked by
// qm_add_client_test) owns one offscreen QApplication for the whole binary.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace qm::client::testing {

// Raised by runTask when the task has not finished within its timeout.
class TaskTimeout : public std::runtime_error {
 public:
  TaskTimeout() : std::runtime_error("task did not finish before the test timeout") {}
};

namespace detail {
template <typename T>
struct RunState {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
  QPointer<QEventLoop> loop;
};

// Owns a share of the state so a task that outlives a timed-out runTask
// writes into live memory.
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      state->value.emplace(true);
    } else {
      state->value.emplace(co_await task);
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (state->loop) state->loop->quit();
}
}  // namespace detail

// Spins the Qt event loop until `task` ends, then returns its value or rethrows
// its failure. The timeout is a guard against a hung test on the real clock,
// not a timing assertion; a task still running then raises TaskTimeout.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds{10}) {
  QEventLoop loop;
  auto state = std::make_shared<detail::RunState<T>>();
  state->loop = &loop;
  detail::drive<T>(std::move(task), state);
  if (!state->done) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(timeout);
    loop.exec();
  }
  if (!state->done) throw TaskTimeout();
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// Runs queued events (messenger deliveries, zero-delay timers) until none is left.
inline void drainEvents() {
  for (int i = 0; i < 100; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

}  // namespace qm::client::testing
