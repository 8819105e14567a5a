// The window controller over a real (offscreen) Qt Quick window: the close
// interception and the close that goes past it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QQuickWindow>

#include "client/app/core/platform/native_window_ops.hpp"
#include "client/app/core/platform/window_controller.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::platform {
namespace {

using client::testing::runTask;

class CountingListener final : public WindowListener {
 public:
  int closes = 0;
  void onWindowClose() override { ++closes; }
};

// Sees the close events that reach the host's own handling.
class HostCloseProbe final : public QObject {
 public:
  int closes = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) ++closes;
    return false;
  }
};

TEST(WindowControllerTest, AnInterceptedCloseIsHeardAndOnlyThePassedOnOneReachesTheHost) {
  QQuickWindow window;
  HostCloseProbe host;
  window.installEventFilter(&host);  // the host's filter comes first
  window.showMaximized();
  auto controller = makeQtWindowController(&window);
  auto listener = std::make_shared<CountingListener>();
  controller->addListener(listener);
  runTask(controller->initialize());

  // Not intercepted yet: the close goes on to the host.
  window.close();
  EXPECT_EQ(host.closes, 1);
  EXPECT_EQ(listener->closes, 0);

  window.showMaximized();
  runTask(controller->setPreventClose(true));
  window.close();
  EXPECT_EQ(listener->closes, 1);
  EXPECT_EQ(host.closes, 1);
  EXPECT_TRUE(window.isVisible());

  // Showing a shown window keeps its state.
  runTask(controller->show());
  EXPECT_TRUE(window.windowStates() & Qt::WindowMaximized);

  runTask(controller->closePastInterception());
  EXPECT_EQ(host.closes, 2);
  EXPECT_EQ(listener->closes, 1);

  // A listener gone or removed hears nothing more.
  controller->removeListener(listener.get());
  window.show();
  window.close();
  EXPECT_EQ(listener->closes, 1);
  EXPECT_EQ(host.closes, 2);
}

TEST(NativeWindowOpsTest, OnlyThisProcesssMainWindowsAreFoundShownHiddenAndClosed) {
  QQuickWindow main;
  main.setProperty(kWindowClassProperty, QString::fromLatin1(kClientMainWindowClass));
  QQuickWindow other;  // a window of another class: never touched
  main.show();
  other.show();
  auto ops = makeQtNativeWindowOps();
  const auto handles = ops->ownWindows();
  ASSERT_EQ(handles.size(), 1);
  EXPECT_EQ(handles.front(), static_cast<NativeWindowOps::Handle>(main.winId()));

  ops->hide(handles.front());
  EXPECT_FALSE(ops->isVisible(handles.front()));
  QCoreApplication::processEvents();
  EXPECT_FALSE(main.isVisible());
  EXPECT_TRUE(other.isVisible());

  main.showMinimized();
  ops->restoreAndShow(handles.front());
  QCoreApplication::processEvents();
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(main.windowStates() & Qt::WindowMinimized);

  // The controller names the same window; a posted close arrives later.
  auto controller = makeQtWindowController(&main);
  runTask(controller->initialize());
  EXPECT_EQ(runTask(controller->nativeHandle()), handles.front());
  HostCloseProbe host;
  main.installEventFilter(&host);
  EXPECT_FALSE(ops->postClose(static_cast<NativeWindowOps::Handle>(other.winId())));
  EXPECT_TRUE(ops->postClose(handles.front()));
  EXPECT_EQ(host.closes, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(host.closes, 1);
}

TEST(DesktopShellWindowContractTest, TheMainWindowGetsItsSizesAndShows) {
  QQuickWindow window;
  client::testing::runTask(shell::applyDesktopShellWindowContract(&window));
  EXPECT_EQ(window.minimumSize(), QSize(420, 620));
  EXPECT_EQ(window.size(), QSize(1040, 720));
  EXPECT_TRUE(window.isVisible());
  EXPECT_THROW(client::testing::runTask(shell::applyDesktopShellWindowContract(nullptr)),
               StateError);
}

}  // namespace
}  // namespace qm::client::platform
