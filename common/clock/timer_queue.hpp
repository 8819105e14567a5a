// Internal: the ordered set of armed timers that both clocks keep.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock/clock.hpp"

namespace qm::detail {

struct TimerQueue;

struct TimerEntry : TimerControl, std::enable_shared_from_this<TimerEntry> {
  std::weak_ptr<TimerQueue> queue;
  // due and seq change only while the entry is out of the armed set.
  SteadyTimePoint due{};
  std::uint64_t seq = 0;
  Duration period{0};  // zero for a one-shot timer
  std::function<void()> fn;
  bool armed = false;
  // A callback of this entry is running, on thread runner; guarded by the
  // queue's mu. stopAndWait waits on the queue's `changed` until it clears.
  bool running = false;
  std::thread::id runner;

  bool stop() override;
  Status stopAndWait() override;
};

struct ByDue {
  bool operator()(const std::shared_ptr<TimerEntry>& a,
                  const std::shared_ptr<TimerEntry>& b) const {
    if (a->due != b->due) return a->due < b->due;
    return a->seq < b->seq;
  }
};

struct TimerQueue {
  mutable std::mutex mu;
  // Signalled whenever the armed set changes or the queue is shutting down.
  mutable std::condition_variable changed;
  std::set<std::shared_ptr<TimerEntry>, ByDue> armed;
  std::uint64_t nextSeq = 0;

  // Fake clock: serialises advance(), and its readings (guarded by mu).
  std::mutex advancing;
  SteadyTimePoint mono{};
  TimePoint wall{};

  // Marks e's callback as running on this thread, or as finished (and
  // wakes stopAndWait); mu must be held.
  void beginRunLocked(TimerEntry& e) {
    e.running = true;
    e.runner = std::this_thread::get_id();
  }
  void endRunLocked(TimerEntry& e) {
    e.running = false;
    e.runner = std::thread::id();
    changed.notify_all();
  }

  // Puts e into the armed set; mu must be held.
  void insertLocked(const std::shared_ptr<TimerEntry>& e) {
    e->seq = nextSeq++;
    e->armed = true;
    armed.insert(e);
    changed.notify_all();
  }
};

// The real clock's callback workers, for tests: how many threads it has, and
// how long an idle one lingers before it ends (30 s unless changed).
std::size_t systemClockWorkers();
void setSystemClockIdleLimit(Duration limit);

inline std::shared_ptr<TimerEntry> makeEntry(const std::shared_ptr<TimerQueue>& q,
                                             SteadyTimePoint due, Duration period,
                                             std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->queue = q;
  e->due = due;
  e->period = period;
  e->fn = std::move(fn);
  return e;
}

}  // namespace qm::detail
