// The main window built as the entry builds it, grabbed once shown: its size,
// title and a rendered (not uniform) frame, kept as a PNG.

#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QTemporaryDir>

#include "client/core/testing/client_test.hpp"
#include "client/host/entry.hpp"
#include "client/host/host_window.hpp"
#include "client/host/platform/desktop_windows.hpp"
#include "client/testing/qml_harness.hpp"

namespace qm::host {
namespace {

TEST(MainWindowScreenshotTest, TheShownWindowRendersTheRootView) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  auto desktop = platform::makeLocalDesktopWindows(root.filePath(QStringLiteral("desktop")));
  EngineProject project;
  project.rootView = clientRootView();
  HostWindow window(*desktop, project, HostServices{});
  ASSERT_TRUE(window.CreateWindowAt(QString::fromLatin1(kMainWindowTitle), kMainWindowX,
                                    kMainWindowY, kMainWindowWidth, kMainWindowHeight));
  QQuickWindow* native = window.NativeWindow();
  ASSERT_NE(native, nullptr);
  EXPECT_FALSE(native->isVisible());
  client::testing::drainEvents();  // the engine's first frame shows the window
  ASSERT_TRUE(native->isVisible());
  ASSERT_TRUE(client::testing::awaitFrame(*native));

  const QImage shot = native->grabWindow();
  EXPECT_EQ(shot.size(), QSize(1040, 720));
  EXPECT_EQ(native->title(), QStringLiteral("Quellmark VPN"));
  EXPECT_FALSE(client::testing::isUniform(shot));
  EXPECT_FALSE(client::testing::keepPng(shot, QStringLiteral("main_window")).isEmpty());
}

TEST(MainWindowScreenshotTest, TheHarnessLoadsAndGrabsARootOffscreen) {
  client::testing::QmlHarness harness(QSize(320, 200));
  ASSERT_TRUE(harness.load(clientRootView())) << harness.errors().toStdString();
  ASSERT_TRUE(harness.awaitFrame());
  const QImage shot = harness.grab();
  EXPECT_EQ(shot.size(), QSize(320, 200));
  EXPECT_FALSE(client::testing::isUniform(shot));
  EXPECT_FALSE(client::testing::keepPng(shot, QStringLiteral("root_view_small")).isEmpty());

  client::testing::QmlHarness broken(QSize(10, 10));
  EXPECT_FALSE(broken.load(QUrl(QStringLiteral("qrc:/no/such/View.qml"))));
  EXPECT_FALSE(broken.errors().isEmpty());
}

}  // namespace
}  // namespace qm::host
