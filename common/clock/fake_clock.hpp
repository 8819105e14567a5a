// A clock that only moves when a test moves it.
#pragma once

#include <cstddef>
#include <memory>

#include "common/clock/clock.hpp"

namespace qm {

namespace detail {
struct TimerQueue;
}

class FakeClock : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(TimePoint start = defaultStart());
  ~FakeClock() override;

  static TimePoint defaultStart();

  TimePoint now() const override;
  SteadyTimePoint steadyNow() const override;
  // A timer due now or earlier (d <= 0) fires on the next advance, even
  // advance(0); nothing fires outside advance.
  Timer afterFunc(Duration d, std::function<void()> fn) override;
  Ticker newTicker(Duration period, std::function<void()> fn) override;

  // Moves time forward by d (a negative d counts as 0). Every timer and tick
  // that falls due runs synchronously on the calling thread, in order of due
  // time (ties in the order they were armed), with now() reading its due
  // time while it runs; timers armed by those callbacks fire too when they
  // fall due within d. Calls are serialised; do not call it from a callback.
  void advance(Duration d);
  // Sets the wall clock. Forward, it is advance(t - now()). Backward, only
  // the wall reading jumps: the monotonic reading and the timers stay.
  void set(TimePoint t);

  // Armed timers and tickers (a sleep and a deadline count as one each).
  std::size_t waiters() const;
  // Blocks until at least n are armed, so a test can be sure a background
  // thread has reached its sleep before advancing. False when that has not
  // happened within realLimit of real time (a safety net against a hung
  // test, not a timing assertion).
  bool blockUntilWaiters(std::size_t n,
                         std::chrono::milliseconds realLimit = std::chrono::seconds(30)) const;

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
};

}  // namespace qm
