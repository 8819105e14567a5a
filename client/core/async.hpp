#pragma once
// Small building blocks for the client's async/await code over QCoro tasks.
// Everything here runs on the one UI thread; nothing is thread-safe.
//
// - SharedResult<T>: one outcome that any number of coroutines may await
//   (single-flight requests, cached futures). A failure reaches every awaiter.
// - withTimeout: a task's outcome, or TimeoutException after a delay on a
//   Scheduler. The task itself is not cancelled; its late outcome is dropped.
// - SerialQueue: runs jobs one at a time in call order; a failed job does not
//   stop the next one and each caller gets its own job's outcome.
// - BroadcastStream<T>: listeners see the values added after they subscribed,
//   then the close.

#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace qm::client {

namespace detail {

// A one-shot signal: awaiters suspend until set(); awaiting after set() does not suspend.
// Awaiters are resumed inside set(), in the order they started waiting.
class OneShotSignal {
 public:
  bool isSet() const { return set_; }
  void set() {
    if (set_) return;
    set_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto handle : waiters) handle.resume();
  }
  auto wait() {
    struct Awaiter {
      OneShotSignal& signal;
      bool await_ready() const noexcept { return signal.set_; }
      void await_suspend(std::coroutine_handle<> handle) { signal.waiters_.push_back(handle); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

 private:
  bool set_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace detail

template <typename T>
class SharedResult {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    detail::OneShotSignal signal;
    std::optional<Stored> value;
    std::exception_ptr error;
  };

 public:
  // An outcome that is completed by hand (setValue/setException).
  SharedResult() : state_(std::make_shared<State>()) {}

  // The outcome of `task`, which keeps running even when nobody awaits it.
  static SharedResult fromTask(QCoro::Task<T> task) {
    SharedResult result;
    drive(result.state_, std::move(task));
    return result;
  }

  bool isCompleted() const { return state_->signal.isSet(); }

  // The first completion wins; later ones are ignored.
  template <typename U = Stored>
  void setValue(U&& value = {}) {
    if (isCompleted()) return;
    state_->value.emplace(std::forward<U>(value));
    state_->signal.set();
  }
  void setException(std::exception_ptr error) {
    if (isCompleted()) return;
    state_->error = std::move(error);
    state_->signal.set();
  }

  // Waits for the outcome: a copy of the value, or the failure rethrown.
  QCoro::Task<T> get() const {
    auto state = state_;  // keeps the state alive while suspended
    co_await state->signal.wait();
    if (state->error) std::rethrow_exception(state->error);
    // A copy: co_return of an lvalue would let the promise move the one
    // stored value out, leaving later awaiters an empty one.
    if constexpr (!std::is_void_v<T>) co_return Stored(*state->value);
  }

 private:
  static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        state->value.emplace();
      } else {
        state->value.emplace(co_await task);
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->signal.set();
  }

  std::shared_ptr<State> state_;
};

// The outcome of `task`, or TimeoutException carrying `message` once `timeout`
// has passed on `scheduler`.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, QCoro::Task<T> task,
                           std::chrono::milliseconds timeout,
                           QString message = QStringLiteral("Operation timed out")) {
  auto result = SharedResult<T>::fromTask(std::move(task));
  if (!result.isCompleted()) {
    auto timer = scheduler.singleShot(timeout, [result, message]() mutable {
      result.setException(std::make_exception_ptr(TimeoutException(message)));
    });
    // Whichever comes first completes `result`; a task that wins leaves the
    // timer with nothing to do, so cancel it.
    struct CancelOnExit {
      TimerHandle timer;
      ~CancelOnExit() { timer.cancel(); }
    } cancelOnExit{timer};
    co_return co_await result.get();
  }
  co_return co_await result.get();
}

// Runs jobs one at a time in the order run() was called.
class SerialQueue {
 public:
  // `job` is a callable returning QCoro::Task<T>; it is kept alive until its task ends.
  template <typename Job, typename Result = std::invoke_result_t<Job&>>
  Result run(Job job) {
    using T = typename Result::value_type;
    auto previous = tail_;
    auto mine = std::make_shared<detail::OneShotSignal>();
    tail_ = mine;
    // Releases the next job however this one ends.
    struct Release {
      std::shared_ptr<detail::OneShotSignal> signal;
      ~Release() { signal->set(); }
    } release{mine};
    if (previous) co_await previous->wait();
    if constexpr (std::is_void_v<T>) {
      co_await job();
    } else {
      co_return co_await job();
    }
  }

  // True while a job runs or waits.
  bool busy() const { return tail_ && !tail_->isSet(); }

 private:
  std::shared_ptr<detail::OneShotSignal> tail_;
};

// A stream of values to any number of listeners. A listener sees only values
// added after it subscribed; close() tells every listener once and ends the
// stream (later add() calls are ignored, later listeners hear the close at once).
template <typename T>
class BroadcastStream {
  struct Listener {
    std::function<void(const T&)> onValue;
    std::function<void()> onClose;
  };
  struct State {
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t nextId = 0;
    bool closed = false;
  };

 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void cancel() {
      if (auto state = state_.lock()) state->listeners.erase(id_);
      state_.reset();
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  BroadcastStream() : state_(std::make_shared<State>()) {}

  Subscription listen(std::function<void(const T&)> onValue, std::function<void()> onClose = {}) {
    if (state_->closed) {
      if (onClose) onClose();
      return {};
    }
    const auto id = state_->nextId++;
    state_->listeners.emplace(id, Listener{std::move(onValue), std::move(onClose)});
    return Subscription{state_, id};
  }

  void add(const T& value) {
    if (state_->closed) return;
    // Listeners added while delivering wait for the next value; ones cancelled
    // while delivering are skipped.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, _] : state_->listeners) ids.push_back(id);
    auto state = state_;
    for (auto id : ids) {
      auto it = state->listeners.find(id);
      if (it == state->listeners.end()) continue;
      auto onValue = it->second.onValue;
      if (onValue) onValue(value);
    }
  }

  void close() {
    if (state_->closed) return;
    state_->closed = true;
    auto listeners = std::move(state_->listeners);
    state_->listeners.clear();
    for (auto& [_, listener] : listeners) {
      if (listener.onClose) listener.onClose();
    }
  }

  bool isClosed() const { return state_->closed; }
  std::size_t listenerCount() const { return state_->listeners.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::client
