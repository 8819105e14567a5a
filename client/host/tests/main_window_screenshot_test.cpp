// The main window built as the entry builds it, grabbed once shown: its size,
// title and a rendered (not uniform) frame, kept as a PNG.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

#include "client/core/testing/client_test.hpp"
#include "client/host/entry.hpp"
#include "client/host/host_window.hpp"
#include "client/host/platform/desktop_windows.hpp"
#include "client/host/system_appearance.hpp"
#include "client/testing/qml_harness.hpp"

namespace qm::host {
namespace {

// Builds the window through HostWindow with no host services set, then goes from hidden to shown
// to grabbed. The waits are ASSERTs because a grab taken before a frame exists would say nothing
// about the root view.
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
  // Creating the window must leave it hidden; it becomes visible only once the queued events are
  // run below.
  EXPECT_FALSE(native->isVisible());
  client::testing::drainEvents();  // the engine's first frame shows the window
  ASSERT_TRUE(native->isVisible());
  ASSERT_TRUE(client::testing::awaitFrame(*native));

  const QImage shot = native->grabWindow();
  // The size and title are written out rather than taken from the kMainWindow constants, so a
  // change to those constants has to be made here too. grabWindow counts device pixels, so 1040 by
  // 720 also needs a scale factor of 1.
  EXPECT_EQ(shot.size(), QSize(1040, 720));
  EXPECT_EQ(native->title(), QStringLiteral("Quellmark VPN"));
  EXPECT_FALSE(client::testing::isUniform(shot));
  EXPECT_FALSE(client::testing::keepPng(shot, QStringLiteral("main_window")).isEmpty());
}

// As the program starts: the desktop's brightness setting reaches the theme
// before the window loads, and the first frame is drawn in its background.
TEST(MainWindowScreenshotTest, TheFirstFrameIsDrawnInTheBackgroundOfTheDesktopsBrightness) {
  // One desktop setting and the colours it must lead to; of these colours only the background and
  // the dark flag are checked.
  struct Case {
    const char* registry;  // registry.json; null: none
    client::ui_kit::CalyraColorTokens expected;
  };
  // The order matters, since the theme outlives each case: the value 1 comes right after the dark
  // case, so it passes only if the theme is switched back to light. A missing or unreadable
  // registry must give light.
  const Case cases[] = {
      {nullptr, client::ui_kit::CalyraColorTokens::light()},
      {R"({"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize": {"AppsUseLightTheme": 0}})",
       client::ui_kit::CalyraColorTokens::dark()},
      {R"({"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize": {"AppsUseLightTheme": 1}})",
       client::ui_kit::CalyraColorTokens::light()},
      {"not json", client::ui_kit::CalyraColorTokens::light()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry ? c.registry : "no registry");
    // A fresh root for each case keeps one case's registry.json from reaching the next.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString desktopDir = root.filePath(QStringLiteral("desktop"));
    auto desktop = platform::makeLocalDesktopWindows(desktopDir);
    if (c.registry) {
      // mkdir fails on a folder that already exists, so this also requires that
      // makeLocalDesktopWindows has not created it.
      ASSERT_TRUE(QDir().mkdir(
          desktopDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
      // The file is closed, and so flushed, when this block ends, before the brightness is read
      // below.
      QFile registry(desktopDir + QStringLiteral("/registry.json"));
      ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
      registry.write(c.registry);
    }
    applySystemAppearance(*makeDesktopBrightnessSource(*desktop));

    EngineProject project;
    project.rootView = clientRootView();
    HostWindow window(*desktop, project, HostServices{});
    ASSERT_TRUE(window.CreateWindowAt(QString::fromLatin1(kMainWindowTitle), kMainWindowX,
                                      kMainWindowY, kMainWindowWidth, kMainWindowHeight));
    QQuickWindow* native = window.NativeWindow();
    ASSERT_NE(native, nullptr);
    client::testing::drainEvents();
    ASSERT_TRUE(client::testing::awaitFrame(*native));
    const QImage shot = native->grabWindow();
    const QRgb background = c.expected.argb(client::ui_kit::CalyraColorTokens::background);
    // Two points near opposite corners, where only the background is expected: in a 1040 by 720
    // grab they are (2, 717) and (1037, 2). The match is exact, alpha included.
    EXPECT_EQ(shot.pixel(2, shot.height() - 3), background);
    EXPECT_EQ(shot.pixel(shot.width() - 3, 2), background);
    EXPECT_FALSE(client::testing::isUniform(shot));
    if (c.expected.isDark()) {
      EXPECT_FALSE(client::testing::keepPng(shot, QStringLiteral("main_window_dark")).isEmpty());
    }
  }
  // The theme is one instance for the whole process, so it is put back to light for the tests that
  // run after this one.
  client::ui_kit::CalyraTheme::instance().setSystemBrightness(client::ui_kit::Brightness::light,
                                                              false);
}

// Loads the same root view without a HostWindow, at a size far below the main window's; the grab
// must follow the harness's size.
TEST(MainWindowScreenshotTest, TheHarnessLoadsAndGrabsARootOffscreen) {
  client::testing::QmlHarness harness(QSize(320, 200));
  ASSERT_TRUE(harness.load(clientRootView())) << harness.errors().toStdString();
  ASSERT_TRUE(harness.awaitFrame());
  const QImage shot = harness.grab();
  EXPECT_EQ(shot.size(), QSize(320, 200));
  EXPECT_FALSE(client::testing::isUniform(shot));
  EXPECT_FALSE(client::testing::keepPng(shot, QStringLiteral("root_view_small")).isEmpty());

  // A second harness, so that the errors checked come from the failed load alone.
  client::testing::QmlHarness broken(QSize(10, 10));
  EXPECT_FALSE(broken.load(QUrl(QStringLiteral("qrc:/no/such/View.qml"))));
  EXPECT_FALSE(broken.errors().isEmpty());
}

}  // namespace
}  // namespace qm::host
