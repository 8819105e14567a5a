// The settings screen in its desktop frame and its about sheet offscreen
// over the real views:
// the screen draws its sections from the model, the updater row shows a
// download under way, and the about sheet opened before any update check
// says it could not check. With QM_SCREENSHOT_DIR set, the pictures are
// written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/settings/presentation/about_sheet.hpp"
#include "client/app/features/settings/presentation/settings_screen_model.hpp"
#include "client/app/features/settings/presentation/tests/settings_screen_qml_fixture.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::settings {
namespace {

using qm::client::testing::findShownItem;
using qm::client::testing::QmlHarness;
using qm::client::testing::savePicture;

// QM_SETTINGS_VIEW_DIR must be defined by the build as a string literal, since it is joined to the
// file name at compile time; the slash comes from the second part.
const QUrl kScreenHost =
    QUrl::fromLocalFile(QStringLiteral(QM_SETTINGS_VIEW_DIR "/SettingsScreenHost.qml"));

// The settings tab's frame as its route builds it.
std::unique_ptr<shell::DesktopShellScaffoldModel> settingsFrame(bool russian) {
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = russian ? QStringLiteral("Настройки") : QStringLiteral("Settings");
  fields.subtitle = russian ? QStringLiteral("Подключение и поддержка")
                            : QStringLiteral("Connection and support");
  fields.currentTabIndex = 2;
  fields.maxContentWidth = 680;
  // Navigation is set but does nothing, so the frame has handlers to call without any route behind
  // it.
  fields.navigation.onHome = [] {};
  fields.navigation.onAccount = [] {};
  fields.navigation.onSettings = [] {};
  return std::make_unique<shell::DesktopShellScaffoldModel>(std::move(fields));
}

// Scrolls the screen so that `key` is at the top (or to the end).
void scrollTo(QmlHarness& h, const char* key) {
  QQuickItem* scroller = findShownItem(h.root(), QStringLiteral("settings.scroller"));
  // A failed assertion here leaves only this helper: the test is marked failed, but the caller
  // carries on from the unscrolled position.
  ASSERT_NE(scroller, nullptr);
  // The largest useful contentY. Content 1500 high in a view of 800 gives 700; content shorter
  // than the view gives 0 rather than a negative offset.
  const double end =
      std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height());
  double y = end;
  if (key) {
    QQuickItem* item = findShownItem(h.root(), QString::fromLatin1(key));
    ASSERT_NE(item, nullptr);
    // Mapping into the scroller's first child, the content that moves, gives a position that does
    // not depend on the current scroll. The cap keeps late items from scrolling past the end: with
    // an end of 700, an item at 900 still gives 700.
    y = std::min(end, item->mapToItem(scroller->childItems().value(0), QPointF()).y());
  }
  scroller->setProperty("contentY", y);
  h.awaitFrame();
}

TEST(SettingsScreenView, SectionsDrawFromTheModel) {
  // The theme is one instance shared by the whole process, so each test sets the brightness itself
  // rather than inherit what an earlier one left.
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::light, false);
  // One picture to draw. The picture name also labels failures, and scrollKey is read only when
  // top is false.
  struct Case {
    const char* picture;
    const char* language;
    const char* scrollKey;  // null: the end
    bool top;
    const char* updater;
  };
  const Case cases[] = {
      {"settings_top_en", "en", nullptr, true, ""},
      {"settings_bottom_en", "en", nullptr, false, ""},
      {"settings_top_ru", "ru", nullptr, true, ""},
      {"updater_downloading_en", "en", "settings.app", false, "downloading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    // Fixture and harness are new for each case, so no scroll position or state carries over. The
    // fixture is declared before the harness and so outlives the engine that shows its model.
    testing::SettingsScreenQmlFixture fixture;
    QObject* model = fixture.make({{QStringLiteral("language"), QLatin1String(c.language)},
                                   {QStringLiteral("sites"), 2},
                                   {QStringLiteral("blocked"), 3},
                                   {QStringLiteral("updater"), QLatin1String(c.updater)}});
    QmlHarness h(QSize(1040, 900));
    l10n::LocalizationObject l10n(QLatin1String(c.language));
    const auto frame = settingsFrame(QLatin1String(c.language) == QLatin1String("ru"));
    // The context properties have to be in place before load(), because the host's bindings look
    // these names up as soon as it is created.
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), &l10n);
    h.engine().rootContext()->setContextProperty(QStringLiteral("settingsScaffold"), frame.get());
    h.engine().rootContext()->setContextProperty(QStringLiteral("settingsScreen"), model);
    // The frame is awaited only if loading worked. A failure here ends the whole test, so the
    // remaining cases are not drawn.
    ASSERT_TRUE(h.load(kScreenHost) && h.awaitFrame()) << h.errors().toStdString();
    EXPECT_NE(findShownItem(h.root(), QStringLiteral("settings.siteRules")), nullptr);
    if (!c.top) scrollTo(h, c.scrollKey);
    // The version in the subtitle is the target 0.4.0 that the fixture sets for "downloading".
    if (QLatin1String(c.updater) == QLatin1String("downloading")) {
      QQuickItem* value = findShownItem(h.root(), QStringLiteral("settings.updateStatus.value"));
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->property("text").toString(), QStringLiteral("Downloading"));
      EXPECT_EQ(findShownItem(h.root(), QStringLiteral("settings.updateStatus"))
                    ->property("subtitle")
                    .toString(),
                QStringLiteral("Version 0.4.0 is downloading…"));
    }
    // Applies to the case scrolled to the very end. The text joins the fixture's fixed version
    // with its default build number, 141.
    if (!c.top && !c.scrollKey) {
      QQuickItem* footer = findShownItem(h.root(), QStringLiteral("settings.footer"));
      ASSERT_NE(footer, nullptr);
      EXPECT_EQ(footer->property("text").toString(), QStringLiteral("Quellmark v0.3.11 (141)"));
    }
    h.awaitFrame();
    savePicture(h, c.picture);
  }
}

TEST(SettingsScreenView, AboutSheetBeforeAnyCheckSaysItCouldNotCheck) {
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::light, false);
  // Declared before the container, which holds its address as the clock, so that it is destroyed
  // after it.
  VirtualScheduler clock;
  ProviderContainer container(std::vector<ProviderOverride>{
      clockProvider.overrideWithValue(&clock),
      bootstrap::appEnvironmentProvider.overrideWithValue(bootstrap::AppEnvironment::load()),
      platform::modalPresenterProvider.overrideWithValue(
          std::make_shared<platform::QmlModalPresenter>()),
  });
  testing::SettingsScreenQmlFixture fixture;
  QObject* model = fixture.make({});
  QmlHarness h(QSize(1040, 900));
  l10n::LocalizationObject l10n(QStringLiteral("en"));
  const auto frame = settingsFrame(false);
  h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), &l10n);
  h.engine().rootContext()->setContextProperty(QStringLiteral("settingsScaffold"), frame.get());
  h.engine().rootContext()->setContextProperty(QStringLiteral("settingsScreen"), model);
  ASSERT_TRUE(h.load(kScreenHost) && h.awaitFrame()) << h.errors().toStdString();
  QQuickItem* context = findShownItem(h.root(), QStringLiteral("context"));

  // The update controller is a fresh fake on which no check has been run; that is the state whose
  // wording this test pins.
  SettingsRoutePorts ports;
  ports.updates = std::make_shared<testing::FakeUpdateRequirementController>();
  auto actions = std::make_shared<SettingsRouteActions>(std::move(ports));
  // The task is kept as a shared result instead of being awaited, because it finishes only once
  // the sheet is closed and the test has to inspect the open sheet first.
  auto flow = SharedResult<void>::fromTask(showAboutSheet(container, context, actions, false));
  // Each round runs the work queued on the virtual clock and then lets a frame be drawn. The limit
  // of 100 rounds turns a sheet that never appears into a failed assertion below instead of a
  // hang.
  for (int i = 0; i < 100 && !findShownItem(h.scene(), QStringLiteral("about.checkForUpdates"));
       ++i) {
    clock.flush();
    h.awaitFrame();
  }
  QQuickItem* button = findShownItem(h.scene(), QStringLiteral("about.checkForUpdates"));
  ASSERT_NE(button, nullptr) << h.errors().toStdString();
  EXPECT_EQ(button->property("label").toString(), QStringLiteral("Refresh"));
  // Compared exactly, including the typographic apostrophe; a straight one would fail.
  EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("about.status"))->property("label").toString(),
            QStringLiteral("Couldn’t check for updates."));
  EXPECT_EQ(
      findShownItem(h.scene(), QStringLiteral("about.information"))->property("text").toString(),
      QStringLiteral("App version"));
  EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("about.version"))->property("text").toString(),
            QStringLiteral("v0.3.11"));
  h.awaitFrame();
  savePicture(h, "about_sheet_en");
  // In a window too low for it, the sheet scrolls to its last line rather
  // than cutting it off.
  h.window().resize(1040, 300);
  h.awaitFrame();
  QQuickItem* sheet = findShownItem(h.scene(), QStringLiteral("about.sheet"));
  ASSERT_NE(sheet, nullptr);
  // The cast gives null if the sheet has no such property or it holds something else, which the
  // next assertion catches.
  auto* area = sheet->property("contentArea").value<QQuickItem*>();
  ASSERT_NE(area, nullptr);
  EXPECT_GT(area->property("contentHeight").toReal(), area->height());
  EXPECT_TRUE(area->property("interactive").toBool());
  // Escape closes the sheet and so lets the pending flow finish. The wait runs the real event loop
  // for up to about 50 × 10 ms, not the virtual clock.
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  for (int i = 0; i < 50 && !flow.isCompleted(); ++i) QTest::qWait(10);
  ASSERT_TRUE(flow.isCompleted());
  // Disposed only once the flow is complete, since the flow was given this container. The last
  // flush runs what is still queued on the clock while the objects of this test still exist.
  container.dispose();
  clock.flush();
}

}  // namespace
}  // namespace qm::client::settings
