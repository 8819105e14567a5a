#include "common/clock/clock.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock/timer_queue.hpp"
#include "common/context/context.hpp"

namespace qm {

namespace detail {

bool TimerEntry::stop() {
  auto q = queue.lock();
  if (!q) return false;
  std::lock_guard lock(q->mu);
  if (!armed) return false;
  armed = false;
  q->armed.erase(shared_from_this());
  q->changed.notify_all();
  return true;
}

}  // namespace detail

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
// whenever every worker is busy, so callbacks never wait for each other.
class CallbackPool {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_) {
      workers_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::vector<std::jthread> workers_;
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
    return Timer(e);
  }

  Ticker newTicker(Duration period, std::function<void()> fn) override {
    if (period <= Duration::zero()) return Ticker();
    auto e = detail::makeEntry(queue_, addSaturating(steadyNow(), period), period, std::move(fn));
    std::lock_guard lock(queue_->mu);
    queue_->insertLocked(e);
    return Ticker(e);
  }

 private:
  void schedule() {
    std::unique_lock lock(queue_->mu);
    for (;;) {
      if (queue_->armed.empty()) {
        queue_->changed.wait(lock);
        continue;
      }
      auto first = *queue_->armed.begin();
      const auto now = steadyNow();
      if (first->due > now) {
        queue_->changed.wait_until(lock, first->due);
        continue;
      }
      queue_->armed.erase(queue_->armed.begin());
      if (first->period == Duration::zero()) {
        first->armed = false;
        pool_.post(std::move(first->fn));
        continue;
      }
      // A ticker: run this tick unless the previous one is still running,
      // then re-arm at the next multiple of the period that lies ahead.
      if (!first->running) {
        first->running = true;
        pool_.post([this, first] {
          first->fn();
          std::lock_guard done(queue_->mu);
          first->running = false;
        });
      }
      do {
        first->due = addSaturating(first->due, first->period);
      } while (first->due <= now);
      queue_->insertLocked(first);
    }
  }

  std::shared_ptr<detail::TimerQueue> queue_;
  CallbackPool pool_;
  std::jthread scheduler_;
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  // Never destroyed: timers may be armed until the process exits, and its
  // threads must not be joined during static destruction.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace qm
