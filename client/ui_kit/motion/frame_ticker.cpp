#include "client/ui_kit/motion/frame_ticker.hpp"

#include <QPointer>
#include <QQuickWindow>

#include <algorithm>

#include "client/core/scheduler.hpp"

namespace qm::client::ui_kit {

namespace {

using std::chrono::microseconds;

class ScheduledFrameTicker final : public FrameTicker {
 public:
  explicit ScheduledFrameTicker(Scheduler& scheduler) : scheduler_(&scheduler) {}
  ~ScheduledFrameTicker() override {
    cancelDue();
    QObject::disconnect(connection_);
  }
  ScheduledFrameTicker(const ScheduledFrameTicker&) = delete;
  ScheduledFrameTicker& operator=(const ScheduledFrameTicker&) = delete;

  void start(Callback onFrame) override {
    cancelDue();
    onFrame_ = std::move(onFrame);
    startedAt_ = scheduler_->monotonic();
    ticked_ = false;
  }
  void stop() override {
    cancelDue();
    onFrame_ = nullptr;
  }
  bool isRunning() const override { return static_cast<bool>(onFrame_); }

  void requestFrame(microseconds after) override {
    if (!onFrame_) return;
    const microseconds dueAt = ticked_ ? lastTickAt_ + std::max(after, kShortestFrameGap)
                                       : startedAt_ + std::max(after, microseconds{0});
    schedule(std::max(dueAt - scheduler_->monotonic(), microseconds{0}));
  }

  void setWindow(QQuickWindow* window) override {
    if (window == window_) return;
    QObject::disconnect(connection_);
    window_ = window;
    followsWindow_ = true;
    if (!window) return;
    connection_ = QObject::connect(window, &QWindow::visibilityChanged, window, [this] {
      if (waiting_ && shown()) tick();
    });
    // A tick that waited for a window to draw into: on the next turn.
    if (waiting_ && shown()) schedule(microseconds{0});
  }

 private:
  // A ticker never given a window ticks freely; one whose owner has left
  // its window has nothing to draw into.
  bool shown() const {
    if (!window_) return !followsWindow_;
    const QWindow::Visibility v = window_->visibility();
    return v != QWindow::Hidden && v != QWindow::Minimized;
  }
  void tick() {
    if (!onFrame_) return;
    // Nothing to draw into: the tick waits for the window to show.
    waiting_ = !shown();
    if (waiting_) return;
    ticked_ = true;
    lastTickAt_ = scheduler_->monotonic();
    // The callback may stop the ticker; keep it alive for this call.
    Callback call = onFrame_;
    call(lastTickAt_ - startedAt_);
  }
  void schedule(microseconds wait) {
    cancelDue();
    // The scheduler counts whole milliseconds: round up, never early.
    due_ = std::make_unique<TimerHandle>(
        scheduler_->singleShot(std::chrono::ceil<std::chrono::milliseconds>(wait), [this] {
          due_.reset();
          tick();
        }));
  }
  void cancelDue() {
    if (due_) due_->cancel();
    due_.reset();
    waiting_ = false;
  }

  Scheduler* scheduler_;
  Callback onFrame_;
  microseconds startedAt_{0};
  microseconds lastTickAt_{0};
  bool ticked_ = false;
  bool waiting_ = false;
  bool followsWindow_ = false;
  std::unique_ptr<TimerHandle> due_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection connection_;
};

}  // namespace

std::unique_ptr<FrameTicker> makeScheduledFrameTicker() {
  return makeScheduledFrameTicker(Scheduler::system());
}

std::unique_ptr<FrameTicker> makeScheduledFrameTicker(Scheduler& scheduler) {
  return std::make_unique<ScheduledFrameTicker>(scheduler);
}

void ManualFrameTicker::start(Callback onFrame) {
  onFrame_ = std::move(onFrame);
  startedAt_ = scheduler_->monotonic();
}

void ManualFrameTicker::stop() {
  onFrame_ = nullptr;
}

void ManualFrameTicker::tick() {
  if (!onFrame_) return;
  Callback call = onFrame_;
  call(scheduler_->monotonic() - startedAt_);
}

}  // namespace qm::client::ui_kit
