#pragma once
// The client world's clock and timers. Code that reads the time or waits
// (timeouts, back-off, polling, periodic checks, stopwatches) takes a
// Scheduler instead of calling QTimer or the system clock directly, so tests
// run it on VirtualScheduler's virtual time and never sleep.
//
// Offered: the UTC wall time (microseconds), a monotonic reading for
// stopwatches, zero-delay posts, one-shot and periodic timers, and sleepFor.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qm::client {

// A scheduled callback. Cancelling is idempotent and safe after the callback
// ran; dropping the handle does not cancel.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) *cancelled_ = true;
  }
  // True once cancelled (and, on virtual time, once fired).
  bool isCancelled() const { return cancelled_ && *cancelled_; }

 private:
  std::shared_ptr<bool> cancelled_;
};

// A UTC instant with microsecond precision, the client's time of record.
using UtcInstant = std::chrono::sys_time<std::chrono::microseconds>;

class Scheduler {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  virtual ~Scheduler() = default;

  // The current UTC wall time.
  virtual TimePoint now() const = 0;
  UtcInstant nowUtc() const { return std::chrono::floor<std::chrono::microseconds>(now()); }

  // A monotonic reading from an arbitrary origin; only differences mean anything.
  virtual std::chrono::microseconds monotonic() const = 0;

  // Runs `callback` once on the UI thread after `delay` (a negative delay counts as zero).
  // Never runs it inside this call.
  virtual TimerHandle singleShot(std::chrono::milliseconds delay,
                                 std::function<void()> callback) = 0;

  // Runs `callback` on a later turn of the event loop, after what is already due.
  TimerHandle post(std::function<void()> callback) {
    return singleShot(std::chrono::milliseconds{0}, std::move(callback));
  }

  // Runs `callback` every `interval` (at least 1 ms) until the handle is
  // cancelled; the first run is one interval from now.
  TimerHandle periodic(std::chrono::milliseconds interval, std::function<void()> callback);

  // The process's scheduler over QTimer and the system clock.
  static Scheduler& system();
  // Ends every wait on the process's scheduler at once (as
  // WakeableScheduler::wake does): for the client module's stop, once its
  // owners are disposed, so that no work stays parked on a timer the
  // quitting process never fires.
  static void wakeSystem();
};

// Measures elapsed time on a scheduler's monotonic reading.
class Stopwatch {
 public:
  explicit Stopwatch(Scheduler& scheduler) : scheduler_(&scheduler) {}
  void start();
  void stop();
  bool isRunning() const { return running_; }
  std::chrono::microseconds elapsed() const;
  std::chrono::milliseconds elapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed());
  }

 private:
  Scheduler* scheduler_;
  bool running_ = false;
  std::chrono::microseconds startedAt_{0};
  std::chrono::microseconds accumulated_{0};
};

// Completes after `delay` on `scheduler`.
QCoro::Task<void> sleepFor(Scheduler& scheduler, std::chrono::milliseconds delay);

// A scheduler over another whose owner can end every wait it started at
// once. Work suspended on a timer resumes only when the timer fires; an owner
// that is disposed while such work waits (a poll, a back-off) calls wake(),
// so that the work runs on, sees its owner gone and ends, instead of staying
// parked on a timer that a quitting process never fires. Everything else is
// the underlying scheduler's.
class WakeableScheduler final : public Scheduler {
 public:
  explicit WakeableScheduler(Scheduler& inner);
  ~WakeableScheduler() override;
  WakeableScheduler(const WakeableScheduler&) = delete;
  WakeableScheduler& operator=(const WakeableScheduler&) = delete;

  TimePoint now() const override { return inner_->now(); }
  std::chrono::microseconds monotonic() const override { return inner_->monotonic(); }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;

  // Runs every callback still pending now, in the order they were
  // scheduled, then those that these callbacks schedule in turn (a woken
  // wait that waits again before it sees its owner gone), for a bounded
  // number of rounds. Each is cancelled on the underlying scheduler.
  void wake();
  bool woken() const { return woken_; }

 private:
  struct Pending;
  Scheduler* inner_;
  bool woken_ = false;
  std::shared_ptr<Pending> pending_;
};

// Virtual time for tests: nothing fires until advance() moves the clock.
// Timers due at the same instant fire in the order they were scheduled.
class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(TimePoint start = TimePoint{std::chrono::seconds{1'700'000'000}});
  ~VirtualScheduler() override;

  TimePoint now() const override { return now_; }
  std::chrono::microseconds monotonic() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_);
  }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;

  // Moves the clock forward by `by`, firing every timer that falls due on the
  // way (including ones that fired callbacks schedule), each at its own instant.
  void advance(std::chrono::milliseconds by);

  // Fires what is due now without moving the clock.
  void flush() { advance(std::chrono::milliseconds{0}); }

  // Timers scheduled and neither fired nor cancelled.
  std::size_t pendingTimers() const;

 private:
  struct Entry;
  TimePoint start_;
  TimePoint now_;
  std::uint64_t nextSequence_ = 0;
  std::unique_ptr<std::vector<Entry>> entries_;
};

}  // namespace qm::client
