/*
 * Keeps a wall reading, a monotonic reading and one ordered set of armed timers behind a single
 * mutex. Arming turns a delay into a due time on the monotonic reading and inserts an entry that
 * the returned handle shares. Advancing steps both readings to the earliest due time, runs that
 * callback with the mutex released, and repeats until nothing is due by the target.
 */
#include "common/clock/fake_clock.hpp"

#include <mutex>

#include "common/clock/timer_queue.hpp"

namespace qm {

FakeClock::FakeClock(TimePoint start) : queue_(std::make_shared<detail::TimerQueue>()) {
  queue_->wall = start;
  // An arbitrary, non-zero monotonic origin.
  queue_->mono = SteadyTimePoint(std::chrono::hours(1));
}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::defaultStart() {
  return std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
}

TimePoint FakeClock::now() const {
  std::lock_guard lock(queue_->mu);
  return queue_->wall;
}

SteadyTimePoint FakeClock::steadyNow() const {
  std::lock_guard lock(queue_->mu);
  return queue_->mono;
}

Timer FakeClock::afterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(queue_->mu);
  auto e = detail::makeEntry(queue_, addSaturating(queue_->mono, std::max(d, Duration::zero())),
                             Duration::zero(), std::move(fn));
  queue_->insertLocked(e);
  return Timer(e);
}

Ticker FakeClock::newTicker(Duration period, std::function<void()> fn) {
  // A zero period marks an entry as one-shot, so it must not be queued as a ticker.
  if (period <= Duration::zero()) return Ticker();
  std::lock_guard lock(queue_->mu);
  auto e = detail::makeEntry(queue_, addSaturating(queue_->mono, period), period, std::move(fn));
  queue_->insertLocked(e);
  return Ticker(e);
}

void FakeClock::advance(Duration d) {
  std::lock_guard serial(queue_->advancing);
  std::unique_lock lock(queue_->mu);
  const SteadyTimePoint target = addSaturating(queue_->mono, std::max(d, Duration::zero()));
  for (;;) {
    if (queue_->armed.empty() || (*queue_->armed.begin())->due > target) {
      queue_->wall = addSaturating(queue_->wall, target - queue_->mono);
      queue_->mono = target;
      return;
    }
    auto e = *queue_->armed.begin();
    queue_->armed.erase(queue_->armed.begin());
    // A timer armed for "now" may lie behind a clock that has moved since.
    if (e->due > queue_->mono) {
      // Wall time moves by the same step as monotonic time, so an offset left by set() survives.
      queue_->wall = addSaturating(queue_->wall, e->due - queue_->mono);
      queue_->mono = e->due;
    }
    std::function<void()> fn;
    if (e->period == Duration::zero()) {
      e->armed = false;
      fn = std::move(e->fn);
      queue_->changed.notify_all();
    } else {
      // Counts from the previous due time, so ticks do not drift: a 2s ticker advanced by 5s runs
      // at 2s and 4s and stays armed for 6s.
      e->due = addSaturating(e->due, e->period);
      queue_->insertLocked(e);
    }
    queue_->beginRunLocked(*e);
    lock.unlock();
    if (fn) {
      fn();
    } else if (e->period != Duration::zero()) {
      e->fn();  // a ticker's callback stays with its entry
    }
    // The callback, and the entry when this was its last holder, are
    // destroyed without the lock: destroying what they capture may stop
    // timers, which takes it.
    fn = nullptr;
    lock.lock();
    // Marked finished only after a one-shot callback is destroyed, because stopAndWait promises
    // its captures are gone.
    queue_->endRunLocked(*e);
    lock.unlock();
    e.reset();
    lock.lock();
  }
}

void FakeClock::set(TimePoint t) {
  Duration forward;
  {
    std::lock_guard lock(queue_->mu);
    if (t <= queue_->wall) {
      queue_->wall = t;
      return;
    }
    forward = t - queue_->wall;
  }
  // Called after the lock is released, since advance takes the same non-recursive mutex.
  advance(forward);
}

std::size_t FakeClock::waiters() const {
  std::lock_guard lock(queue_->mu);
  return queue_->armed.size();
}

bool FakeClock::blockUntilWaiters(std::size_t n, std::chrono::milliseconds realLimit) const {
  std::unique_lock lock(queue_->mu);
  return queue_->changed.wait_for(lock, realLimit, [&] { return queue_->armed.size() >= n; });
}

}  // namespace qm
