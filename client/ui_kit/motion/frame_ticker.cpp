#include "client/ui_kit/motion/frame_ticker.hpp"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickWindow>

#include "client/core/scheduler.hpp"

namespace qm::client::ui_kit {

namespace {

class WindowFrameTicker final : public FrameTicker {
 public:
  ~WindowFrameTicker() override { QObject::disconnect(connection_); }
  void start(Callback onFrame) override {
    onFrame_ = std::move(onFrame);
    clock_.start();
    follow();
  }
  void stop() override {
    onFrame_ = nullptr;
    QObject::disconnect(connection_);
  }
  bool isRunning() const override { return static_cast<bool>(onFrame_); }
  void setWindow(QQuickWindow* window) override {
    if (window == window_) return;
    QObject::disconnect(connection_);
    window_ = window;
    if (onFrame_) follow();
  }

 private:
  void follow() {
    QObject::disconnect(connection_);
    if (!window_) return;
    connection_ = QObject::connect(window_, &QQuickWindow::afterAnimating, window_, [this] {
      if (!onFrame_) return;
      // The callback may stop the ticker; keep it alive for this call.
      Callback call = onFrame_;
      call(std::chrono::microseconds{clock_.nsecsElapsed() / 1000});
      if (onFrame_ && window_) window_->update();
    });
    window_->update();
  }

  Callback onFrame_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection connection_;
  QElapsedTimer clock_;
};

}  // namespace

std::unique_ptr<FrameTicker> makeWindowFrameTicker() {
  return std::make_unique<WindowFrameTicker>();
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
