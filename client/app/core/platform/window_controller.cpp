/*
 * Drives the main Qt window and reports intercepted close presses to weakly held listeners.
 * initialize() finds the window if none was given and installs an event filter; before that no
 * press is intercepted. setPreventClose() just sets a flag that the filter reads at the next close
 * event, while closePastInterception() raises a second flag around its own close so that the
 * filter lets it through. The providers at the end hand out this controller and inert tray, toast
 * and activation objects.
 */
#include "client/app/core/platform/window_controller.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>

#include <algorithm>

#include "client/app/core/platform/activation_channel.hpp"
#include "client/app/core/platform/toast_facility.hpp"
#include "client/app/core/platform/tray_facility.hpp"
#include "client/core/errors.hpp"

namespace qm::client::platform {

// Removing first means a listener added twice hears a press once; it moves to the end of the
// order.
void WindowController::addListener(const std::shared_ptr<WindowListener>& listener) {
  removeListener(listener.get());
  listeners_.push_back(listener);
}

void WindowController::removeListener(const WindowListener* listener) {
  // Expired entries are dropped on the way, so the list does not pile up dead listeners between
  // registrations.
  std::erase_if(listeners_, [listener](const std::weak_ptr<WindowListener>& weak) {
    auto live = weak.lock();
    return !live || live.get() == listener;
  });
}

void WindowController::notifyClose() {
  // A listener may unregister while it hears the press.
  const auto listeners = listeners_;
  // The copy is weak as well: a listener destroyed during the loop is skipped, while one that is
  // merely unregistered but still alive hears this press.
  for (const auto& weak : listeners) {
    if (auto listener = weak.lock()) listener->onWindowClose();
  }
}

namespace {

// The window is not owned: QPointer turns null when it is destroyed, which is why the methods test
// window_ before using it.
class QtWindowController final : public QObject, public WindowController {
 public:
  explicit QtWindowController(QWindow* window) : window_(window) {}
  ~QtWindowController() override {
    if (window_) window_->removeEventFilter(this);
  }

  QCoro::Task<void> initialize() override {
    if (!window_) {
      if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (QWindow* candidate : app->topLevelWindows()) {
          // A transient parent marks a dialog or popup that belongs to another window, so such
          // windows are passed over.
          if (qobject_cast<QQuickWindow*>(candidate) && !candidate->transientParent()) {
            window_ = candidate;
            break;
          }
        }
      }
    }
    // Thrown inside a coroutine, the error reaches the caller when the task is awaited.
    if (!window_) throw StateError(QStringLiteral("the main window is not there"));
    // Installing a filter again would move it to the front of the window's filters; the flag
    // leaves the order alone on a repeated call.
    if (!filtering_) {
      // Installed after the host's own filter, so it sees the close first.
      window_->installEventFilter(this);
      filtering_ = true;
    }
    co_return;
  }
  QCoro::Task<void> setPreventClose(bool prevent) override {
    prevent_ = prevent;
    co_return;
  }
  bool isPreventClose() const override { return prevent_; }
  QCoro::Task<bool> isVisible() override { co_return window_ && window_->isVisible(); }
  QCoro::Task<void> show() override {
    // A window already shown keeps its state (maximized stays maximized).
    if (window_ && !window_->isVisible()) window_->setVisible(true);
    co_return;
  }
  QCoro::Task<void> hide() override {
    if (window_) window_->hide();
    co_return;
  }
  QCoro::Task<void> focus() override {
    if (window_) {
      // Raising changes the stacking order only; keyboard focus has to be requested separately,
      // and the window system may decline it.
      window_->raise();
      window_->requestActivate();
    }
    co_return;
  }
  QCoro::Task<void> closePastInterception() override {
    if (window_) {
      // The close event is delivered within close(), so the flag needs to be up just for that
      // call. Lowering it afterwards makes later presses subject to prevent_ again.
      passing_ = true;
      window_->close();
      passing_ = false;
    }
    co_return;
  }

  QCoro::Task<std::int64_t> nativeHandle() override {
    // winId() creates the native window if it does not exist yet, so asking for the handle can
    // have that side effect.
    co_return window_ ? static_cast<std::int64_t>(window_->winId()) : 0;
  }

  bool eventFilter(QObject*, QEvent* event) override {
    // False hands the event on to the remaining filters and the window. With prevent_ set and
    // passing_ clear, a close event goes no further than this method.
    if (event->type() != QEvent::Close || !prevent_ || passing_) return false;
    // Ignoring the event tells Qt that the close was refused; returning true alone would only stop
    // its delivery.
    event->ignore();
    notifyClose();
    return true;
  }

 private:
  QPointer<QWindow> window_;
  bool filtering_ = false;
  bool prevent_ = false;
  bool passing_ = false;
};

// Answers false from initialize() rather than failing, so a caller can tell a declined tray from
// an error. The handlers are dropped and no click is reported.
class DecliningTray final : public TrayFacility {
 public:
  QCoro::Task<bool> initialize(const QString&, bool, const QString&) override { co_return false; }
  QCoro::Task<void> setImage(const QString&, bool) override { co_return; }
  QCoro::Task<void> setToolTip(const QString&) override { co_return; }
  QCoro::Task<void> setContextMenu(const QList<TrayMenuItem>&) override { co_return; }
  QCoro::Task<void> destroy() override { co_return; }
  void setEventHandler(std::function<void(const QString&)>) override {}
  void setMenuClickHandler(std::function<void(const QString&)>) override {}
};

// Both methods fail through their task, in contrast to the tray, which declines quietly.
class NoToasts final : public ToastFacility {
 public:
  QCoro::Task<void> initialize(const QString&, const QString&, const QString&) override {
    throw StateError(QStringLiteral("no toast facility on this desktop"));
    // Unreachable, yet needed: co_return makes this function a coroutine, so the error travels in
    // the task instead of leaving at the call.
    co_return;
  }
  QCoro::Task<void> show(int, const QString&, const QString&) override {
    throw StateError(QStringLiteral("no toast facility on this desktop"));
    co_return;
  }
};

// Reports no reopen request and drops the call handler, so callers need no special case.
class NoActivation final : public ActivationChannel {
 public:
  QCoro::Task<bool> consumeReopen() override { co_return false; }
  void setCallHandler(std::function<void(const QString&)>) override {}
};

}  // namespace

std::shared_ptr<WindowController> makeQtWindowController(QWindow* window) {
  return std::make_shared<QtWindowController>(window);
}

// No window has to exist when the provider is read; the lookup waits for initialize().
const Provider<std::shared_ptr<WindowController>> windowControllerProvider{
    "windowControllerProvider", [](Ref) { return makeQtWindowController(); }};

const Provider<std::shared_ptr<TrayFacility>> trayFacilityProvider{
    "trayFacilityProvider",
    [](Ref) -> std::shared_ptr<TrayFacility> { return std::make_shared<DecliningTray>(); }};

const Provider<std::shared_ptr<ToastFacility>> toastFacilityProvider{
    "toastFacilityProvider",
    [](Ref) -> std::shared_ptr<ToastFacility> { return std::make_shared<NoToasts>(); }};

const Provider<std::shared_ptr<ActivationChannel>> activationChannelProvider{
    "activationChannelProvider",
    [](Ref) -> std::shared_ptr<ActivationChannel> { return std::make_shared<NoActivation>(); }};

}  // namespace qm::client::platform
