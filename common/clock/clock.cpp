#include "common/clock/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/clock/timer_queue.hpp"
#include "common/context/context.hpp"

namespace qm {

namespace detail {

bool TimerEntry::stop() {
  auto q = queue.lock();
  if (!q) return false;
  auto self = shared_from_this();
  std::lock_guard lock(q->mu);
  if (!armed) return false;
  armed = false;
  q->armed.erase(self);
  q->changed.notify_all();
  return true;
}

Status TimerEntry::stopAndWait() {
  auto q = queue.lock();
  if (!q) return {};
  auto self = shared_from_this();
  std::unique_lock lock(q->mu);
  if (running && runner == std::this_thread::get_id()) return fail(stopFromOwnCallback());
  if (armed) {
    armed = false;
    q->armed.erase(self);
    q->changed.notify_all();
  }
  q->changed.wait(lock, [&] { return !running; });
  return {};
}

}  // namespace detail

const Error& stopFromOwnCallback() {
  static const Error err("timer stopped and waited for from its own callback");
  return err;
}

Status Clock::sleep(const Context& ctx, Duration d) {
  if (ctx.done()) return fail(ctx.err());
  if (d <= Duration::zero()) return {};

  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared with the timer callback, which may still run after we return
  // (stopping a timer never waits for it).
  auto sync = std::make_shared<Sync>();
  Timer timer = afterFunc(d, [sync] {
    {
      std::lock_guard lock(sync->mu);
      sync->fired = true;
    }
    sync->cv.notify_all();
  });
  bool fired = false;
  {
    // Declared before the lock: the registration must end after the lock is
    // released, because ending it waits for a running callback, and the
    // callback takes the lock.
    DoneRegistration onDone = ctx.onDone([sync] {
      { std::lock_guard lock(sync->mu); }
      sync->cv.notify_all();
    });
    std::unique_lock lock(sync->mu);
    sync->cv.wait(lock, [&] { return sync->fired || ctx.done(); });
    fired = sync->fired;
  }
  if (fired) return {};
  timer.stop();
  return fail(ctx.err());
}

namespace {

// Runs timer callbacks off the scheduler thread. A new worker is started
// whenever every worker is busy, so callbacks never wait for each other; a
// worker left idle for idleLimit ends, so a burst of blocking callbacks does
// not leave its threads behind. Workers are detached: the pool lives as long
// as the process (see systemClock()).
class CallbackPool {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

  void setIdleLimit(Duration limit) {
    std::lock_guard lock(mu_);
    idleLimit_ = limit;
    cv_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const auto since = std::chrono::steady_clock::now();
      bool got = false;
      for (;;) {
        got = !tasks_.empty();
        if (got || std::chrono::steady_clock::now() - since >= idleLimit_) break;
        cv_.wait_until(lock, addSaturating(since, idleLimit_));
      }
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      {
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        fn();
        // fn (and whatever it captured) is destroyed here, before the lock
        // is taken again: destroying a capture may stop a timer, which
        // takes the queue's lock, which the scheduler holds while it posts.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  Duration idleLimit_ = std::chrono::seconds(30);
};

class SystemClock final : public Clock {
 public:
  SystemClock() : queue_(std::make_shared<detail::TimerQueue>()) {
    scheduler_ = std::jthread([this] { schedule(); });
  }

  TimePoint now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  SteadyTimePoint steadyNow() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }

  Timer afterFunc(Duration d, std::function<void()> fn) override {
    auto e = detail::makeEntry(queue_, addSaturating(steadyNow(), std::max(d, Duration::zero())),
                               Duration::zero(), std::move(fn));
    std::lock_guard lock(queue_->mu);
    queue_->insertLocked(e);
    wakeSchedulerLocked(e->due);
    return Timer(e);
  }

  // The sleeping thread waits for its own deadline: no timer, so neither
  // the scheduler nor a worker wakes for it.
  Status sleep(const Context& ctx, Duration d) override {
    if (ctx.done()) return fail(ctx.err());
    if (d <= Duration::zero()) return {};
    struct Sync {
      std::mutex mu;
      std::condition_variable cv;
    };
    auto sync = std::make_shared<Sync>();
    const SteadyTimePoint until = addSaturating(steadyNow(), d);
    {
      // Declared before the lock: ending the registration waits for a
      // running callback, which takes the lock.
      DoneRegistration onDone = ctx.onDone([sync] {
        { std::lock_guard lock(sync->mu); }
        sync->cv.notify_all();
      });
      std::unique_lock lock(sync->mu);
      while (!ctx.done() && steadyNow() < until) {
        if (until == SteadyTimePoint::max()) {
          sync->cv.wait(lock);
        } else {
          sync->cv.wait_until(lock, until);
        }
      }
    }
    if (steadyNow() >= until) return {};
    return fail(ctx.err());
  }

  Ticker newTicker(Duration period, std::function<void()> fn) override {
    if (period <= Duration::zero()) return Ticker();
    auto e = detail::makeEntry(queue_, addSaturating(steadyNow(), period), period, std::move(fn));
    std::lock_guard lock(queue_->mu);
    queue_->insertLocked(e);
    wakeSchedulerLocked(e->due);
    return Ticker(e);
  }

 private:
  // The scheduler sleeps until the earliest due time it saw; only a timer
  // due before that has to wake it. A timer stopped meanwhile leaves it to
  // wake at the old time and look again, so arming and stopping a timer that
  // lies behind another (a request's deadline, stopped when the request
  // ends) costs the scheduler thread nothing. queue_->mu must be held.
  void wakeSchedulerLocked(SteadyTimePoint due) {
    latestDueSinceLook_ = std::max(latestDueSinceLook_, due);
    if (due >= schedulerWakeAt_) return;
    schedulerWakeAt_ = due;
    schedulerWake_.notify_one();
  }

  void schedule() {
    std::unique_lock lock(queue_->mu);
    for (;;) {
      const SteadyTimePoint latestDue = std::exchange(latestDueSinceLook_, SteadyTimePoint::min());
      if (queue_->armed.empty()) {
        // Timers armed since the last look and stopped before their due
        // time (a deadline kept by a call that returned in time) leave the
        // scheduler asleep until the latest of those due times, as if that
        // one were still armed: the same deadline armed again a moment later
        // then falls due after it and need not wake this thread. Without
        // any, it sleeps until a timer is armed.
        if (latestDue > steadyNow() && latestDue != SteadyTimePoint::max()) {
          schedulerWakeAt_ = latestDue;
          schedulerWake_.wait_until(lock, latestDue);
        } else {
          schedulerWakeAt_ = SteadyTimePoint::max();
          schedulerWake_.wait(lock);
        }
        continue;
      }
      // Only the due time is kept across the wait: a timer stopped and
      // dropped meanwhile must not be left to this thread to destroy, under
      // the lock its callback's captures may take when they go.
      const auto now = steadyNow();
      if (const auto due = (*queue_->armed.begin())->due; due > now) {
        schedulerWakeAt_ = due;
        schedulerWake_.wait_until(lock, due);
        continue;
      }
      auto first = *queue_->armed.begin();
      queue_->armed.erase(queue_->armed.begin());
      if (first->period == Duration::zero()) {
        first->armed = false;
        first->running = true;  // from now on stopAndWait waits for it
        pool_.post([q = queue_, e = first, fn = std::move(first->fn)]() mutable {
          {
            std::lock_guard l(q->mu);
            q->beginRunLocked(*e);
          }
          fn();
          fn = nullptr;  // destroyed outside the lock, before the waiters wake
          std::lock_guard l(q->mu);
          q->endRunLocked(*e);
        });
        continue;
      }
      // A ticker: run this tick unless the previous one is still running,
      // then re-arm at the next multiple of the period that lies ahead.
      if (!first->running) {
        first->running = true;
        pool_.post([q = queue_, e = first] {
          {
            std::lock_guard l(q->mu);
            q->beginRunLocked(*e);
          }
          e->fn();
          std::lock_guard l(q->mu);
          q->endRunLocked(*e);
        });
      }
      do {
        first->due = addSaturating(first->due, first->period);
      } while (first->due <= now);
      queue_->insertLocked(first);
    }
  }

 public:
  CallbackPool& pool() { return pool_; }

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  CallbackPool pool_;
  // Guarded by queue_->mu: when the scheduler will next look at the armed
  // set (min() until it first sleeps: it looks before it does).
  std::condition_variable schedulerWake_;
  SteadyTimePoint schedulerWakeAt_ = SteadyTimePoint::min();
  // Guarded by queue_->mu: the latest due time armed since the scheduler
  // last looked.
  SteadyTimePoint latestDueSinceLook_ = SteadyTimePoint::min();
  std::jthread scheduler_;
};

}  // namespace

namespace detail {

std::size_t systemClockWorkers() {
  return static_cast<SystemClock&>(*systemClock()).pool().threads();
}

void setSystemClockIdleLimit(Duration limit) {
  static_cast<SystemClock&>(*systemClock()).pool().setIdleLimit(limit);
}

}  // namespace detail

std::shared_ptr<Clock> systemClock() {
  // Never destroyed: timers may be armed until the process exits, and its
  // threads must not be joined during static destruction.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace qm
