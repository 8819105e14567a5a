#pragma once
// Frame tickers: a callback per frame an animated control asks for, with
// the time elapsed since the ticker started. Animated controls take one by
// injection, so the scheduler's time drives them in the product and tests
// step them by hand.
//
// A running ticker ticks only when its owner asks (requestFrame), at the
// pace the owner's animation needs; the owner repaints itself on a tick,
// and that repaint is the window's frame. Nothing asks for frames after
// every frame: a window without vertical sync (offscreen, no graphics card,
// a remote desktop) draws as often as it is asked.

#include <chrono>
#include <functional>
#include <memory>

class QQuickWindow;

namespace qm::client {
class Scheduler;
class TimerHandle;
}  // namespace qm::client

namespace qm::client::ui_kit {

class FrameTicker {
 public:
  using Callback = std::function<void(std::chrono::microseconds elapsed)>;
  virtual ~FrameTicker() = default;
  // Starts ticking from zero; a running ticker restarts.
  virtual void start(Callback onFrame) = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // Asks for a tick `after` the previous one (after the start when there
  // was none). A later request replaces an earlier one; nothing when stopped.
  virtual void requestFrame(std::chrono::microseconds after) = 0;
  // The window the owner is drawn in (tickers that do not follow a window
  // ignore it).
  virtual void setWindow(QQuickWindow*) {}
};

// The shortest gap between two ticks: a display's refresh.
inline constexpr std::chrono::microseconds kShortestFrameGap{16'667};

// Ticks on the process's scheduler or `scheduler` when a request falls due,
// never inside the request and never sooner than kShortestFrameGap after
// the previous tick. While its window is hidden or minimised, or once its
// owner has left the window, a due tick waits until a window shows it again.
std::unique_ptr<FrameTicker> makeScheduledFrameTicker();
std::unique_ptr<FrameTicker> makeScheduledFrameTicker(Scheduler& scheduler);

// Ticks only when tick() is called, reading the elapsed time from a
// scheduler's monotonic clock (virtual time in tests).
class ManualFrameTicker final : public FrameTicker {
 public:
  explicit ManualFrameTicker(const Scheduler& scheduler) : scheduler_(&scheduler) {}
  void start(Callback onFrame) override;
  void stop() override;
  bool isRunning() const override { return static_cast<bool>(onFrame_); }
  // Records the request; ticks come only from tick().
  void requestFrame(std::chrono::microseconds after) override { lastRequest_ = after; }
  // Delivers one frame at the scheduler's current time; nothing when stopped.
  void tick();
  // The gap most recently asked for.
  std::chrono::microseconds lastRequest() const { return lastRequest_; }

 private:
  const Scheduler* scheduler_;
  Callback onFrame_;
  std::chrono::microseconds startedAt_{0};
  std::chrono::microseconds lastRequest_{0};
};

}  // namespace qm::client::ui_kit
