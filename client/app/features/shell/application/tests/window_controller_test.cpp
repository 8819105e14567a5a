// The window controller over a real (offscreen) Qt Quick window: the close
// interception and the close that goes past it.

#include <gtest/gtest.h>

#include <QEvent>
#include <QQuickWindow>

#include "client/app/core/platform/window_controller.hpp"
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

}  // namespace
}  // namespace qm::client::platform
