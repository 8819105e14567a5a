#pragma once
// Frame tickers: a callback once per displayed frame with the time elapsed
// since the ticker started. Animated controls take one by injection, so the
// window's frames drive them in the product and tests step them by hand.

#include <chrono>
#include <functional>
#include <memory>

class QQuickWindow;

namespace qm::client {
class Scheduler;
}

namespace qm::client::ui_kit {

class FrameTicker {
 public:
  using Callback = std::function<void(std::chrono::microseconds elapsed)>;
  virtual ~FrameTicker() = default;
  // Starts ticking from zero; a running ticker restarts.
  virtual void start(Callback onFrame) = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // The window whose frames drive the ticker (tickers that do not follow
  // a window ignore it).
  virtual void setWindow(QQuickWindow*) {}
};

// Ticks after each animation step of its window and asks for the next frame
// while it runs, so a running ticker keeps the window drawing.
std::unique_ptr<FrameTicker> makeWindowFrameTicker();

// Ticks only when tick() is called, reading the elapsed time from a
// scheduler's monotonic clock (virtual time in tests).
class ManualFrameTicker final : public FrameTicker {
 public:
  explicit ManualFrameTicker(const Scheduler& scheduler) : scheduler_(&scheduler) {}
  void start(Callback onFrame) override;
  void stop() override;
  bool isRunning() const override { return static_cast<bool>(onFrame_); }
  // Delivers one frame at the scheduler's current time; nothing when stopped.
  void tick();

 private:
  const Scheduler* scheduler_;
  Callback onFrame_;
  std::chrono::microseconds startedAt_{0};
};

}  // namespace qm::client::ui_kit
