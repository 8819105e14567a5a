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
    cancelDue();
    const microseconds dueAt = ticked_ ? lastTickAt_ + std::max(after, kShortestFrameGap)
                                       : startedAt_ + std::max(after, microseconds{0});
    const microseconds wait = std::max(dueAt - scheduler_->monotonic(), microseconds{0});
    // The scheduler counts whole milliseconds: round up, never early.
    due_ = std::make_unique<TimerHandle>(
        scheduler_->singleShot(std::chrono::ceil<std::chrono::milliseconds>(wait), [this] {
          due_.reset();
          tick();
        }));
  }

  void setWindow(QQuickWindow* window) override {
    if (window == window_) return;
    QObject::disconnect(connection_);
    window_ = window;
    if (!window) return;
    connection_ = QObject::connect(window, &QWindow::visibilityChanged, window, [this] {
      if (waiting_ && shown()) tick();
    });
  }

 private:
  bool shown() const {
    if (!window_) return true;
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
