// The injectable clock: wall time, a monotonic reading, cancellable sleep,
// one-shot timers and tickers. Production code takes a Clock (usually through
// its Context) and never reads the system clock directly, so tests can run
// every back-off, poll, debounce and deadline on a FakeClock.
//
// The clock and the context live in one library (qm_context; qm_clock is an
// alias of it): a deadline is measured on a clock, and a clock's sleep ends
// early when its context does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/error/error.hpp"

namespace qm {

class Context;

using Duration = std::chrono::nanoseconds;
// Wall-clock time (UTC, nanoseconds); the same type as qm::time::TimePoint.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
// Monotonic time, for measuring how long something took.
using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// t + d, held at the largest (or smallest) time point instead of
// overflowing, so "wait forever" can be written as Duration::max().
template <class TP>
TP addSaturating(TP t, Duration d) {
  using Rep = typename TP::rep;
  const Rep a = t.time_since_epoch().count();
  const Rep b = std::chrono::duration_cast<typename TP::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? TP::max() : TP::min();
  return TP(typename TP::duration(sum));
}

// What a clock implements behind Timer and Ticker.
class TimerControl {
 public:
  virtual ~TimerControl() = default;
  // True when this call prevented the callback (or all further ticks) from
  // being started. Never waits for a callback that is already running.
  virtual bool stop() = 0;
  // As stop, then waits until no callback of this timer is running. Fails,
  // without stopping or waiting, when called from the timer's own callback.
  virtual Status stopAndWait() = 0;
};

// The failure of stopAndWait when called from the callback it would wait for.
const Error& stopFromOwnCallback();  // "timer stopped and waited for from its own callback"

// A one-shot timer made by Clock::afterFunc. A copyable handle: dropping it
// does not stop the timer.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<TimerControl> control) : control_(std::move(control)) {}

  // True when the callback had not started yet and now never will. A
  // callback that is already running is left to finish; stop does not wait
  // for it (it may be blocked on a lock the caller holds).
  bool stop() { return control_ ? control_->stop() : false; }
  // Stops the timer and waits until its callback, if it has started, has
  // returned and been destroyed, so its owner may free what the callback
  // uses. Never call it holding a lock the callback takes; from inside the
  // callback it fails with stopFromOwnCallback().
  Status stopAndWait() { return control_ ? control_->stopAndWait() : Status(); }

 private:
  std::shared_ptr<TimerControl> control_;
};

// A periodic callback made by Clock::newTicker. Owns its ticks: destroying
// the ticker stops it. Stopping never waits for a running tick.
class Ticker {
 public:
  Ticker() = default;
  explicit Ticker(std::shared_ptr<TimerControl> control) : control_(std::move(control)) {}
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept {
    if (this != &other) {
      stop();
      control_ = std::move(other.control_);
    }
    return *this;
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { stop(); }

  void stop() {
    if (control_) control_->stop();
  }
  // Stops the ticker and waits for a running tick to return (see
  // Timer::stopAndWait). An owner whose ticks use it calls this before it
  // goes away.
  Status stopAndWait() { return control_ ? control_->stopAndWait() : Status(); }

 private:
  std::shared_ptr<TimerControl> control_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual SteadyTimePoint steadyNow() const = 0;

  // Calls fn once, on a thread of the clock's choosing, after d has passed
  // (d <= 0: as soon as possible). Callbacks may block; they do not hold up
  // other timers of the same clock.
  virtual Timer afterFunc(Duration d, std::function<void()> fn) = 0;

  // Calls fn every period, the first time one period from now. A tick that
  // falls due while the previous one still runs is dropped. A period <= 0
  // gives a ticker that never ticks.
  virtual Ticker newTicker(Duration period, std::function<void()> fn) = 0;

  // Waits for d on this clock. Fails with the context's error when the
  // context ends first (or has already ended). The default waits on a
  // timer of afterFunc; the real clock waits on the sleeping thread itself,
  // so a sleep wakes no other thread.
  virtual Status sleep(const Context& ctx, Duration d);
};

// The process-wide real clock. Its timers run on its own threads: one
// scheduler, plus workers that run callbacks (a new worker is added whenever
// all are busy, so a blocked callback never delays another; a worker that
// has been idle for a while ends).
std::shared_ptr<Clock> systemClock();

}  // namespace qm
