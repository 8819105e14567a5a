/*
 * Implements timers three ways: on Qt's event loop, over another scheduler with a way to end all
 * waits early, and on a clock moved by hand. The process-wide scheduler stacks the second on the
 * first, so each timer started through system() is also listed where wakeSystem() can run it.
 * Cancelling sets a shared flag that is read when the timer comes due; it does not remove the
 * timer at once. Periodic runs and coroutine sleeps are built on singleShot() alone, so they
 * behave alike on every implementation.
 */
#include "client/core/scheduler.hpp"

#include "client/core/uncaught.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <map>
#include <vector>

namespace qm::client {
namespace {

class QtScheduler final : public Scheduler {
 public:
  TimePoint now() const override { return Clock::now(); }
  std::chrono::microseconds monotonic() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    auto cancelled = std::make_shared<bool>(false);
    const auto ms = std::max<std::chrono::milliseconds::rep>(delay.count(), 0);
    // QTimer takes an int of milliseconds; longer waits are clamped to about
    // 24 days, far beyond any wait the client makes.
    const int interval = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, 0x7fffffff));
    // With the application object as context, the callback runs in that object's thread, and Qt
    // drops it if the application is destroyed first.
    QTimer::singleShot(interval, QCoreApplication::instance(),
                       [cancelled, callback = std::move(callback)] {
                         if (!*cancelled) callback();
                       });
    return TimerHandle{cancelled};
  }
};

}  // namespace

namespace {

WakeableScheduler& systemScheduler() {
  // The wrapper keeps a plain pointer to this object. Statics are destroyed in reverse order of
  // construction, so it must be constructed first to outlive the wrapper.
  static QtScheduler qt;
  static WakeableScheduler instance(qt);
  return instance;
}

}  // namespace

Scheduler& Scheduler::system() {
  return systemScheduler();
}

void Scheduler::wakeSystem() {
  systemScheduler().wake();
}

TimerHandle Scheduler::periodic(std::chrono::milliseconds interval,
                                std::function<void()> callback) {
  // A chain of one-shot timers sharing one cancel flag: each run schedules
  // the next before calling back, so a callback that cancels stops the chain.
  struct Chain {
    Scheduler* scheduler;
    std::chrono::milliseconds interval;
    std::function<void()> callback;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    static void arm(const std::shared_ptr<Chain>& chain) {
      // The closure's reference keeps the chain alive between runs. After a cancel the timer
      // already armed still comes due once, finds the flag set and returns without arming another,
      // which frees the chain.
      chain->scheduler->singleShot(chain->interval, [chain] {
        if (*chain->cancelled) return;
        arm(chain);
        chain->callback();
      });
    }
  };
  // The 1 ms floor also matters on virtual time: with a zero interval the next run would always be
  // due at the current instant, and advance() would never return.
  auto chain = std::make_shared<Chain>(
      Chain{this, std::max(interval, std::chrono::milliseconds{1}), std::move(callback)});
  Chain::arm(chain);
  return TimerHandle{chain->cancelled};
}

void Stopwatch::start() {
  // A second start() must not move startedAt_, or the time since the first would be lost.
  // Stretches add up: 30 ms, a pause, then 20 ms give 50 ms.
  if (running_) return;
  running_ = true;
  startedAt_ = scheduler_->monotonic();
}

void Stopwatch::stop() {
  if (!running_) return;
  accumulated_ += scheduler_->monotonic() - startedAt_;
  running_ = false;
}

std::chrono::microseconds Stopwatch::elapsed() const {
  return running_ ? accumulated_ + (scheduler_->monotonic() - startedAt_) : accumulated_;
}

QCoro::Task<void> sleepFor(Scheduler& scheduler, std::chrono::milliseconds delay) {
  struct Awaiter {
    Scheduler& scheduler;
    std::chrono::milliseconds delay;
    // Even a zero delay suspends, so the code after a sleep always runs from a timer callback and
    // never inside the caller's own call.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      // The timer's handle is dropped, so the sleeper cannot be cancelled; it resumes only when
      // this callback is run.
      scheduler.singleShot(delay, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
  };
  Awaiter awaiter{scheduler, delay};
  co_await awaiter;
}

struct WakeableScheduler::Pending {
  struct Timer {
    TimerHandle handle;
    std::function<void()> callback;
  };
  // Ids only grow and the map is ordered by them, so walking it visits timers in the order they
  // were scheduled.
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, Timer> timers;
};

WakeableScheduler::WakeableScheduler(Scheduler& inner)
    : inner_(&inner), pending_(std::make_shared<Pending>()) {}

WakeableScheduler::~WakeableScheduler() = default;

TimerHandle WakeableScheduler::singleShot(std::chrono::milliseconds delay,
                                          std::function<void()> callback) {
  // Timers cancelled through their handle never fire: forget them here.
  std::erase_if(pending_->timers,
                [](const auto& entry) { return entry.second.handle.isCancelled(); });
  const auto id = pending_->nextId++;
  // A weak reference lets the callbacks go with this scheduler: an underlying timer that comes due
  // afterwards finds nothing to run.
  std::weak_ptr<Pending> weak = pending_;
  auto handle = inner_->singleShot(delay, [weak, id] {
    auto pending = weak.lock();
    if (!pending) return;
    auto it = pending->timers.find(id);
    if (it == pending->timers.end()) return;
    // Taken out of the map before it runs, because the callback may schedule, or call wake(), and
    // so change the map or meet its own entry again.
    auto run = std::move(it->second.callback);
    pending->timers.erase(it);
    run();
  });
  // Listing the timer after the inner call relies on singleShot() never running a callback inside
  // itself; otherwise the lookup by id would miss and the callback would be lost.
  pending_->timers.emplace(id, Pending::Timer{handle, std::move(callback)});
  return handle;
}

void WakeableScheduler::wake() {
  woken_ = true;
  // A woken wait that checks for its owner only after one more wait would
  // otherwise stay parked; a chain that keeps scheduling stops after these
  // rounds (its timers then fire when the underlying scheduler gets to them).
  constexpr int kRounds = 16;
  // This copy keeps the table alive should a callback destroy the scheduler during the loop.
  auto pending = pending_;
  for (int round = 0; round < kRounds && !pending->timers.empty(); ++round) {
    // The batch is detached first, so timers added by its callbacks land in the emptied map and
    // wait for the next round. A periodic timer nobody cancels re-arms in each round and so runs
    // 16 times here.
    auto due = std::move(pending->timers);
    pending->timers.clear();
    for (auto& [id, timer] : due) {
      // An earlier callback of the same batch may have cancelled this one.
      if (timer.handle.isCancelled()) continue;
      timer.handle.cancel();
      // An owner already disposed may fail at once; the others still run.
      try {
        timer.callback();
      } catch (...) {
        reportUncaughtError(std::current_exception());
      }
    }
  }
}

struct VirtualScheduler::Entry {
  TimePoint due;
  std::uint64_t sequence;
  std::shared_ptr<bool> cancelled;
  std::function<void()> callback;
};

VirtualScheduler::VirtualScheduler(TimePoint start)
    : start_(start), now_(start), entries_(std::make_unique<std::vector<Entry>>()) {}

VirtualScheduler::~VirtualScheduler() = default;

TimerHandle VirtualScheduler::singleShot(std::chrono::milliseconds delay,
                                         std::function<void()> callback) {
  auto cancelled = std::make_shared<bool>(false);
  const auto wait = std::max(delay, std::chrono::milliseconds{0});
  entries_->push_back(Entry{now_ + wait, nextSequence_++, cancelled, std::move(callback)});
  return TimerHandle{cancelled};
}

// From 0 ms with timers due at 10 and 30, advance(25) sets the clock to 10, runs the first, leaves
// the second and ends at 25. If the first schedules another 5 ms ahead, that one is due at 15 and
// runs in the same call.
void VirtualScheduler::advance(std::chrono::milliseconds by) {
  const TimePoint target = now_ + std::max(by, std::chrono::milliseconds{0});
  for (;;) {
    // Repeated on each pass, since the callback just run may have cancelled others.
    std::erase_if(*entries_, [](const Entry& e) { return *e.cancelled; });
    auto next =
        std::min_element(entries_->begin(), entries_->end(), [](const Entry& a, const Entry& b) {
          return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
    if (next == entries_->end() || next->due > target) break;
    // Moved out and erased before the call: a callback that schedules appends to this vector,
    // which can reallocate it and leave `next` dangling.
    Entry entry = std::move(*next);
    entries_->erase(next);
    now_ = std::max(now_, entry.due);
    *entry.cancelled = true;  // fired: a later cancel() is a no-op
    entry.callback();
  }
  now_ = target;
}

std::size_t VirtualScheduler::pendingTimers() const {
  // Cancelled entries stay in the vector until the next advance(), so they have to be skipped
  // here.
  return static_cast<std::size_t>(std::count_if(entries_->begin(), entries_->end(),
                                                [](const Entry& e) { return !*e.cancelled; }));
}

}  // namespace qm::client
