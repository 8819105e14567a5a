/*
 * Carries out window operations on Qt's top-level windows by handle, and ends the process at once
 * on request. No window is remembered between calls: each operation on a handle looks it up afresh
 * among the windows marked with the client's main-window class, and does nothing or answers false
 * when none matches. Hiding and showing act immediately and once more on a later turn of the event
 * loop.
 */
#include "client/app/core/platform/native_window_ops.hpp"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

#include "client/core/errors.hpp"

namespace qm::client::platform {
namespace {

class QtNativeWindowOps final : public NativeWindowOps {
 public:
  QList<Handle> ownWindows() override {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) throw StateError(QStringLiteral("no windowing application in this process"));
    QList<Handle> handles;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->property(kWindowClassProperty).toString() !=
          QLatin1String(kClientMainWindowClass))
        continue;
      // winId() creates the native window if there is none yet, so listing can have that effect.
      handles.append(static_cast<Handle>(window->winId()));
    }
    return handles;
  }
  bool isVisible(Handle handle) override {
    QWindow* window = find(handle);
    return window && window->isVisible();
  }
  void hide(Handle handle) override {
    // The guarded pointer turns null if the window is deleted before the queued call runs.
    QPointer<QWindow> window = find(handle);
    if (!window) return;
    window->hide();
    // The asynchronous second call: a show queued meanwhile does not win.
    QTimer::singleShot(0, window, [window] {
      if (window) window->hide();
    });
  }
  void restoreAndShow(Handle handle) override {
    QPointer<QWindow> window = find(handle);
    if (!window) return;
    const auto show = [window] {
      if (!window) return;
      // Clears only the minimized bit, so a window that was also maximized comes back maximized.
      if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
      if (!window->isVisible()) window->setVisible(true);
    };
    // Hiding and then showing in one turn queues a hide followed by this second show, so the
    // window ends up visible.
    show();
    QTimer::singleShot(0, window, show);
  }
  void bringToForeground(Handle handle) override {
    if (QWindow* window = find(handle)) {
      window->raise();
      window->requestActivate();
    }
  }
  bool postClose(Handle handle) override {
    QWindow* window = find(handle);
    if (!window) return false;
    // True means the close was queued, not that the window has closed.
    return QMetaObject::invokeMethod(window, &QWindow::close, Qt::QueuedConnection);
  }

 private:
  QWindow* find(Handle handle) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (static_cast<Handle>(window->winId()) == handle &&
          window->property(kWindowClassProperty).toString() ==
              QLatin1String(kClientMainWindowClass))
        return window;
    }
    return nullptr;
  }
};

class ImmediateProcessExit final : public ProcessExit {
 public:
  explicit ImmediateProcessExit(std::function<void()> flushLog) : flushLog_(std::move(flushLog)) {}
  void exit(int code) override {
    // The hook runs first so that anything it writes through stdio is still flushed by the next
    // line; _Exit runs no atexit handlers or static destructors.
    if (flushLog_) flushLog_();
    std::fflush(nullptr);
    std::_Exit(code);
  }

 private:
  std::function<void()> flushLog_;
};

}  // namespace

std::shared_ptr<NativeWindowOps> makeQtNativeWindowOps() {
  return std::make_shared<QtNativeWindowOps>();
}

std::shared_ptr<ProcessExit> makeImmediateProcessExit(std::function<void()> flushLog) {
  return std::make_shared<ImmediateProcessExit>(std::move(flushLog));
}

const Provider<std::shared_ptr<NativeWindowOps>> nativeWindowOpsProvider{
    "nativeWindowOpsProvider", [](Ref) { return makeQtNativeWindowOps(); }};

}  // namespace qm::client::platform
