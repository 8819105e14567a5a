#pragma once
// The client world's clock and one-shot timers. Code that waits (timeouts,
// back-off, debounce) takes a Scheduler instead of calling QTimer or the
// system clock directly, so tests run it on VirtualScheduler's virtual time.
//
// Surface kept small on purpose: now() and singleShot(). Periodic timers and
// more arrive when a caller needs them.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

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

 private:
  std::shared_ptr<bool> cancelled_;
};

class Scheduler {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  virtual ~Scheduler() = default;

  // The current UTC wall time.
  virtual TimePoint now() const = 0;

  // Runs `callback` once on the UI thread after `delay` (a negative delay counts as zero).
  // Never runs it inside this call.
  virtual TimerHandle singleShot(std::chrono::milliseconds delay,
                                 std::function<void()> callback) = 0;

  // The process's scheduler over QTimer and the system clock.
  static Scheduler& system();
};

// Completes after `delay` on `scheduler`.
QCoro::Task<void> sleepFor(Scheduler& scheduler, std::chrono::milliseconds delay);

// Virtual time for tests: nothing fires until advance() moves the clock.
// Timers due at the same instant fire in the order they were scheduled.
class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(TimePoint start = TimePoint{std::chrono::seconds{1'700'000'000}});
  ~VirtualScheduler() override;

  TimePoint now() const override { return now_; }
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
  TimePoint now_;
  std::uint64_t nextSequence_ = 0;
  std::unique_ptr<std::vector<Entry>> entries_;
};

}  // namespace qm::client
