#pragma once
// Small building blocks for the client's async/await code over QCoro tasks.
// Everything here runs on the one UI thread; nothing is thread-safe.
//
// - SharedResult<T>: one outcome that any number of coroutines may await
//   (single-flight requests, cached futures). A failure reaches every awaiter.
// - awaitWithin / withTimeout: an outcome (or a task's), or a time-out
//   failure after a delay on a Scheduler. The work itself is not cancelled;
//   its late outcome is dropped.
// - SlicedWait<T>: one outcome awaited in slices of time, with one watcher
//   however many slices pass.
// - SerialQueue: runs jobs one at a time in call order; a failed job does not
//   stop the next one and each caller gets its own job's outcome.
// - BroadcastStream<T>: listeners see the values added after they subscribed,
//   then the close.
// - StopSignal / sleepUnlessStopped: an owner's stop that work started for it
//   reads, and a wait that the stop ends at once.

#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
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
  std::size_t waiterCount() const { return waiters_.size(); }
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
  // The coroutines waiting for the outcome now.
  std::size_t waiterCount() const { return state_->signal.waiterCount(); }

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

// The outcome `result` receives, or the failure `onTimeout` makes once
// `timeout` has passed on `scheduler` first: the client's one wait with a
// deadline. An outcome that a task yields goes through withTimeout below;
// one that a callback completes (a host lookup, a datagram) comes here
// directly, and its `onTimeout` may first abort the work it stops waiting
// for. Nothing else is cancelled; a late outcome is dropped.
template <typename T>
QCoro::Task<T> awaitWithin(Scheduler& scheduler, SharedResult<T> result,
                           std::chrono::milliseconds timeout,
                           std::function<std::exception_ptr()> onTimeout) {
  if (!result.isCompleted()) {
    auto timer = scheduler.singleShot(
        timeout, [result, onTimeout]() mutable { result.setException(onTimeout()); });
    // Whichever comes first completes `result`; an outcome that wins leaves
    // the timer with nothing to do, so cancel it.
    struct CancelOnExit {
      TimerHandle timer;
      ~CancelOnExit() { timer.cancel(); }
    } cancelOnExit{timer};
    co_return co_await result.get();
  }
  co_return co_await result.get();
}

// The outcome of `task`, or the failure `onTimeout` makes once `timeout` has
// passed on `scheduler`.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, QCoro::Task<T> task,
                           std::chrono::milliseconds timeout,
                           std::function<std::exception_ptr()> onTimeout) {
  co_return co_await awaitWithin(scheduler, SharedResult<T>::fromTask(std::move(task)), timeout,
                                 std::move(onTimeout));
}

// The outcome of `task`, or TimeoutException carrying `message` once `timeout`
// has passed on `scheduler`.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, QCoro::Task<T> task,
                           std::chrono::milliseconds timeout, QString message) {
  return withTimeout(scheduler, std::move(task), timeout, [message = std::move(message)] {
    return std::make_exception_ptr(TimeoutException(message));
  });
}

// As above, with "Operation timed out". An overload rather than a default
// argument: a default is built inside the caller's co_await expression.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, QCoro::Task<T> task,
                           std::chrono::milliseconds timeout) {
  return withTimeout(scheduler, std::move(task), timeout, QStringLiteral("Operation timed out"));
}

// The first value any of `results` produces. A failure is ignored while
// another result may still succeed; when all failed, the first failure (in
// the order they failed) is raised. The outcome is taken once.
template <typename T>
QCoro::Task<T> firstSuccessful(std::vector<SharedResult<T>> results) {
  struct Race {
    SharedResult<T> outcome;
    std::size_t failed = 0;
    std::exception_ptr firstFailure;
  };
  auto race = std::make_shared<Race>();
  const std::size_t total = results.size();
  if (total == 0) throw StateError(QStringLiteral("firstSuccessful needs at least one result"));
  auto watch = [](std::shared_ptr<Race> race, SharedResult<T> result,
                  std::size_t total) -> QCoro::Task<void> {
    try {
      race->outcome.setValue(co_await result.get());
    } catch (...) {
      if (!race->firstFailure) race->firstFailure = std::current_exception();
      if (++race->failed == total) race->outcome.setException(race->firstFailure);
    }
  };
  for (auto& result : results) detach(watch(race, result, total));
  co_return co_await race->outcome.get();
}

// One outcome awaited a slice of time at a time: each wait ends with true
// once the outcome is in, or with false when its slice passes first, leaving
// the work running for the next wait. However many slices pass, the outcome
// has one watcher, so a hung piece of work leaves nothing piling up behind it.
template <typename T>
class SlicedWait {
  using Slot = std::optional<SharedResult<bool>>;

 public:
  explicit SlicedWait(SharedResult<T> result)
      : result_(std::move(result)), waiter_(std::make_shared<Slot>()) {
    if (!result_.isCompleted()) detach(watch(result_, waiter_));
  }
  explicit SlicedWait(QCoro::Task<T> task)
      : SlicedWait(SharedResult<T>::fromTask(std::move(task))) {}

  QCoro::Task<bool> within(Scheduler& scheduler, std::chrono::milliseconds slice) {
    if (result_.isCompleted()) co_return true;
    auto waiter = waiter_;
    SharedResult<bool> race;
    *waiter = race;
    auto timer = scheduler.singleShot(slice, [race]() mutable { race.setValue(false); });
    const bool ended = co_await race.get();
    timer.cancel();
    waiter->reset();
    co_return ended;
  }

  // The outcome: the value, or the failure rethrown (await only once in).
  QCoro::Task<T> get() const { return result_.get(); }
  bool isCompleted() const { return result_.isCompleted(); }

 private:
  static QCoro::Task<void> watch(SharedResult<T> result, std::shared_ptr<Slot> waiter) {
    try {
      co_await result.get();
    } catch (...) {
      // The waiter reads the failure from the outcome itself.
    }
    if (*waiter) (*waiter)->setValue(true);
  }

  SharedResult<T> result_;
  std::shared_ptr<Slot> waiter_;
};

// An owner's stop, set once (when the owner is disposed): work started for
// the owner reads it before each further step, and a wait registered on it
// ends when it is set, so nothing of that work is left parked on a timer.
// Copies share one stop. Setting it resumes the waits inside set().
class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<State>()) {}
  bool isSet() const { return state_->set; }
  void set() {
    if (state_->set) return;
    state_->set = true;
    auto wakes = std::move(state_->wakes);
    state_->wakes.clear();
    for (auto& [id, wake] : wakes) wake();
  }

 private:
  friend QCoro::Task<bool> sleepUnlessStopped(Scheduler& scheduler, std::chrono::milliseconds delay,
                                              StopSignal stop);
  struct State {
    bool set = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> wakes;
  };
  std::shared_ptr<State> state_;
};

// Waits `delay` on `scheduler`: true when it passed, false (at once) when
// `stop` is or becomes set first; the timer is then cancelled.
inline QCoro::Task<bool> sleepUnlessStopped(Scheduler& scheduler, std::chrono::milliseconds delay,
                                            StopSignal stop) {
  if (stop.isSet()) co_return false;
  SharedResult<bool> woke;
  auto timer = scheduler.singleShot(delay, [woke]() mutable { woke.setValue(true); });
  auto state = stop.state_;
  const std::uint64_t id = state->nextId++;
  state->wakes.emplace(id, [woke]() mutable { woke.setValue(false); });
  const bool slept = co_await woke.get();
  timer.cancel();
  state->wakes.erase(id);
  co_return slept;
}

// Runs jobs one at a time in the order run() was called.
class SerialQueue {
 public:
  // `job` is a callable returning QCoro::Task<T>; it is kept alive until its task ends.
  // Name it before `co_await queue.run(std::move(job))`: a closure built inside
  // the co_await expression is one of the shapes g++ 12 destroys twice.
  template <typename Job, typename Result = std::invoke_result_t<Job&>>
  Result run(Job job) {
    using T = typename Result::value_type;
    auto previous = tail_;
    auto mine = std::make_shared<detail::OneShotSignal>();
    tail_ = mine;
    // Releases the next job however this one ends. A job that ends at once
    // would release the next one from inside its own release, and so on down
    // the stack; a release inside another one is left to the outer one's
    // loop instead.
    struct Release {
      std::shared_ptr<detail::OneShotSignal> signal;
      std::shared_ptr<Releases> releases;
      ~Release() {
        releases->pending.push_back(std::move(signal));
        if (releases->draining) return;
        releases->draining = true;
        while (!releases->pending.empty()) {
          auto next = std::move(releases->pending.front());
          releases->pending.pop_front();
          next->set();
        }
        releases->draining = false;
      }
    } release{mine, releases_};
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
  struct Releases {
    bool draining = false;
    std::deque<std::shared_ptr<detail::OneShotSignal>> pending;
  };
  std::shared_ptr<detail::OneShotSignal> tail_;
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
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
