// The home page in the desktop frame over a stand-in page model and a real
// inline list: the pictures of docs/screenshots/home/ (disconnected,
// connecting, the compact frame and Russian, and the update notice and the
// install confirmation over the page), written there when QM_SCREENSHOT_DIR
// names the folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantMap>

#include <ostream>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/catalog/presentation/managed_location_list.hpp"
#include "client/app/features/catalog/presentation/tests/list_fixture.hpp"
#include "client/app/features/catalog/presentation/tests/picker_fixture.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/vpn/presentation/desktop_updater_notice_model.hpp"
#include "client/app/features/vpn/presentation/home_update_flows.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/uri.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::vpn {
namespace {

using catalog::ManagedLocationList;
using catalog::ManagedLocationListInputs;
using catalog::VpnCatalogSnapshot;
using catalog::testing::idleListInputs;
using catalog::testing::pickerCatalog;
using catalog::testing::pickerServer;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;

// The folder is a string-literal macro set by the build and joined to the file name at compile
// time, so the host page is read from disk, unlike the sheets below, which load from qrc.
const QUrl kPageHost = QUrl::fromLocalFile(QStringLiteral(QM_HOME_VIEW_DIR "/HomePageHost.qml"));

// Starts from the idle inputs and replaces the catalog load with a coroutine that returns five
// fixed servers. The lambda captures nothing, which matters for a coroutine: captures live in the
// closure, not in the coroutine's frame, and would be lost if the closure went away first.
ManagedLocationListInputs listInputs(const QString& locale) {
  ManagedLocationListInputs in = idleListInputs([]() -> QCoro::Task<VpnCatalogSnapshot> {
    // Loads run from 20 to 85 percent and us-1 has none, so the list gets a server without a load
    // figure too. The keyboard test looks for the row of nl-1, so that entry has to stay.
    co_return pickerCatalog({
        pickerServer("de-1", "DE",
                     {{"city", "Frankfurt"}, {"load_percent", 35}, {"latency_hint_ms", 42}}),
        pickerServer("nl-1", "NL",
                     {{"city", "Amsterdam"}, {"load_percent", 20}, {"latency_hint_ms", 50}}),
        pickerServer("fi-1", "FI",
                     {{"city", "Helsinki"}, {"load_percent", 55}, {"latency_hint_ms", 70}}),
        pickerServer("pl-1", "PL",
                     {{"city", "Warsaw"}, {"load_percent", 85}, {"latency_hint_ms", 120}}),
        pickerServer("us-1", "US", {{"city", "New York"}, {"latency_hint_ms", 160}}),
    });
  });
  in.localeName = locale;
  return in;
}

// The keys are property names of the mockHome object, so they must match its QML spelling. The
// locale handed to the list does not set these page texts; a Russian picture needs both.
QVariantMap russianTexts() {
  return {
      {QStringLiteral("heroTitle"), QStringLiteral("Не подключено")},
      {QStringLiteral("heroDetail"), QStringLiteral("Готов к подключению.")},
      {QStringLiteral("heroActionHint"), QStringLiteral("Нажмите, чтобы подключиться")},
      {QStringLiteral("recoveryButtons"),
       QVariantList{QVariantMap{{QStringLiteral("key"), QStringLiteral("home.privateServers")},
                                {QStringLiteral("label"), QStringLiteral("Мои серверы")},
                                {QStringLiteral("icon"), QStringLiteral("server")}}}},
      {QStringLiteral("serverTitle"), QStringLiteral("Автовыбор")},
      {QStringLiteral("serverSubtitle"), QStringLiteral("Самая быстрая локация для вас")},
      {QStringLiteral("bandPrimaryText"), QStringLiteral("Автовыбор")},
      {QStringLiteral("pageTitle"), QStringLiteral("Главная")},
      {QStringLiteral("pauseLabel"), QStringLiteral("Пауза")},
  };
}

// One picture case. The name serves both as the test's suffix and as the screenshot's name, so it
// has to be unique and made of letters, digits and underscores.
struct Picture {
  const char* name;
  QSize size;
  bool russian;
  // Properties set on mockHome for this case; they are inserted after the Russian texts and win
  // where a key is in both.
  QVariantMap fields;
  // The objectName of the layout item that must exist once the page is drawn.
  const char* frame;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure output;
// without it the struct would appear as raw bytes.
void PrintTo(const Picture& picture, std::ostream* out) {
  *out << picture.name;
}

class HomePagePictures : public ::testing::TestWithParam<Picture> {
 protected:
  void SetUp() override {
    // The theme is one instance shared by the tests of this process, so it is set before each
    // case; otherwise a picture could depend on the test that ran before it.
    ui_kit::CalyraTheme::instance().setAccessibilitySettings(nullptr);
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  }
};

TEST_P(HomePagePictures, DrawsTheFrameOverTheStandInModel) {
  const Picture& picture = GetParam();
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = picture.russian ? QStringLiteral("Главная") : QStringLiteral("Home");
  // An empty lambda still makes a non-empty std::function, so tabs 1 and 2 are enabled though they
  // do nothing. Tab 0 is the current one and onBack is unset, so tabEnabled(0) is false.
  fields.navigation.onAccount = [] {};
  fields.navigation.onSettings = [] {};
  shell::DesktopShellScaffoldModel scaffold(std::move(fields));
  ManagedLocationList list(
      listInputs(picture.russian ? QStringLiteral("ru") : QStringLiteral("en")));

  // Declared after the scaffold and the list so that it is destroyed first: the QML context holds
  // plain pointers to both and does not own them.
  QmlHarness h(picture.size);
  // The context properties go in before load, because the page's bindings are evaluated while it
  // loads and would not find these names otherwise.
  h.engine().rootContext()->setContextProperty(QStringLiteral("scaffoldModel"), &scaffold);
  h.engine().rootContext()->setContextProperty(QStringLiteral("listController"), &list);
  h.engine().rootContext()->setContextProperty(QStringLiteral("hostRussian"), picture.russian);
  ASSERT_TRUE(h.load(kPageHost)) << h.errors().toStdString();
  QObject* home = h.root()->findChild<QObject*>(QStringLiteral("mockHome"));
  ASSERT_NE(home, nullptr);
  QVariantMap values = picture.russian ? russianTexts() : QVariantMap();
  values.insert(picture.fields);
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    // setProperty returns false for a name the object does not declare, so a misspelt key or a
    // property renamed in QML fails here instead of leaving a default text in the picture.
    ASSERT_TRUE(home->setProperty(it.key().toUtf8().constData(), it.value()))
        << it.key().toStdString();
  }

  ASSERT_TRUE(h.awaitFrame());
  EXPECT_NE(qm::client::testing::findItem(h.root(), QString::fromLatin1(picture.frame)), nullptr)
      << picture.frame;
  // The list has loaded and the page's transitions have settled.
  for (int i = 0; i < 40 && list.status() != QStringLiteral("shown"); ++i) QTest::qWait(10);
  // The list's status says nothing about animation, so a fixed pause follows the polling; a
  // picture taken sooner could catch a half-finished transition.
  QTest::qWait(300);
  keepScreenshot(h, QString::fromLatin1(picture.name));
}

// The connecting state is spread over several separate properties, so phase, the connecting flag,
// the texts and the marker are set together; changing one alone would draw a mixed state.
QVariantMap connecting() {
  return {{QStringLiteral("phase"), QStringLiteral("connecting")},
          {QStringLiteral("heroTitle"), QStringLiteral("Connecting…")},
          {QStringLiteral("heroDetail"), QStringLiteral("Setting up a secure tunnel.")},
          {QStringLiteral("customerStateMarker"), QStringLiteral("tunnel.connecting")},
          {QStringLiteral("connecting"), true},
          {QStringLiteral("serverCardTappable"), false}};
}

QVariantMap compactShowcase() {
  return {{QStringLiteral("showTransportBadge"), true},
          {QStringLiteral("transportLabel"), QStringLiteral("Smart tunnel")},
          {QStringLiteral("serverTitle"), QStringLiteral("Netherlands")},
          {QStringLiteral("serverSubtitle"), QStringLiteral("Amsterdam")},
          {QStringLiteral("serverCountryCode"), QStringLiteral("NL")}};
}

// A width of 600 is below the shell's limit of 640, so that case expects the compact layout, while
// the 1040-wide ones expect the band. Only the last case switches the language.
INSTANTIATE_TEST_SUITE_P(
    Home, HomePagePictures,
    ::testing::Values(
        Picture{"disconnected", QSize(1040, 720), false, {}, "home.desktop.band"},
        Picture{"connecting", QSize(1040, 720), false, connecting(), "home.desktop.band"},
        Picture{"compact", QSize(600, 720), false, compactShowcase(), "home.desktop.compact"},
        Picture{"russian", QSize(1040, 720), true, {}, "home.desktop.band"}),
    [](const ::testing::TestParamInfo<Picture>& info) { return std::string(info.param.name); });

// Tab alone reaches the inline list's rows in the band, and the reached row
// wears the focus ring: the picture of focus_en.png.
TEST(HomePageKeyboard, TabReachesALocationRowWhichShowsTheFocusRing) {
  // A plain TEST does not run the fixture's SetUp, so the theme is set here again.
  ui_kit::CalyraTheme::instance().setAccessibilitySettings(nullptr);
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = QStringLiteral("Home");
  fields.navigation.onAccount = [] {};
  fields.navigation.onSettings = [] {};
  shell::DesktopShellScaffoldModel scaffold(std::move(fields));
  ManagedLocationList list(listInputs(QStringLiteral("en")));

  QmlHarness h(QSize(1040, 720));
  h.engine().rootContext()->setContextProperty(QStringLiteral("scaffoldModel"), &scaffold);
  h.engine().rootContext()->setContextProperty(QStringLiteral("listController"), &list);
  h.engine().rootContext()->setContextProperty(QStringLiteral("hostRussian"), false);
  ASSERT_TRUE(h.load(kPageHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // Returns as soon as the list is shown and fails after ten seconds. Tabbing before that would
  // find no location rows to stop at.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.status() == QStringLiteral("shown"); }, 10'000));
  QTest::qWait(300);

  QQuickItem* focused = nullptr;
  // Focus may go round the window in a circle, so the number of Tab presses is capped at 40
  // instead of waiting for the row to come up.
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(&h.window(), Qt::Key_Tab);
    focused = h.window().activeFocusItem();
    // The button's name does not tell which location it belongs to; the parent's name does, so
    // both are compared. The null test comes first because a key press can leave the window with
    // no focused item.
    if (focused && focused->objectName() == QStringLiteral("rowButton") &&
        focused->parentItem()->objectName() == QStringLiteral("row.NL")) {
      break;
    }
    // Clears a stop that did not match, so that running out of presses leaves null for the
    // assertion below and not the last item visited.
    focused = nullptr;
  }
  ASSERT_NE(focused, nullptr) << "the Netherlands row is not a Tab stop";
  // The ring is a sibling of the button, not its child, so the search goes through the parent's
  // children and accepts a ring only if its target is this very button.
  const QQuickItem* ring = nullptr;
  for (QQuickItem* child : focused->parentItem()->childItems()) {
    if (child->objectName() == QStringLiteral("focusRing") &&
        child->property("target").value<QQuickItem*>() == focused) {
      ring = child;
    }
  }
  ASSERT_NE(ring, nullptr);
  // Finding the ring is not enough, since an item can exist while hidden; isVisible also takes
  // hidden ancestors into account.
  EXPECT_TRUE(ring->isVisible());

  keepScreenshot(h, QStringLiteral("focus_en"));
}

// The update notice (offered, downloading) and the install confirmation as
// sheets over the home page, through the product's modal presenter.
struct UpdatePicture {
  const char* name;
  bool russian;
  // Read for the notice sheet only; a confirmation case carries a phase that has no effect on its
  // picture.
  settings::DesktopUpdaterPhase phase;
  // True opens the install confirmation, false the update notice.
  bool confirmation;
};

void PrintTo(const UpdatePicture& picture, std::ostream* out) {
  *out << picture.name;
}

class HomeUpdatePictures : public ::testing::TestWithParam<UpdatePicture> {
 protected:
  void SetUp() override {
    ui_kit::CalyraTheme::instance().setAccessibilitySettings(nullptr);
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  }
};

// Wraps the presenter's call in a task without a result that ends when the presentation does. The
// URL and the properties are taken by value, so the coroutine's frame keeps them while suspended;
// the presenter and the context item are plain pointers and must outlive it.
QCoro::Task<void> presentOn(platform::QmlModalPresenter* presenter, QQuickItem* context,
                            QUrl source, QVariantMap properties) {
  co_await presenter->present(context, std::move(source), std::move(properties));
}

// Loads the home page first, then builds the source and properties of one of two sheets, presents
// it, takes the picture and closes it with Escape. The final check is that the presenting
// coroutine ended.
TEST_P(HomeUpdatePictures, DrawsTheSheetOverTheHomePage) {
  const UpdatePicture& picture = GetParam();
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = picture.russian ? QStringLiteral("Главная") : QStringLiteral("Home");
  fields.navigation.onAccount = [] {};
  fields.navigation.onSettings = [] {};
  shell::DesktopShellScaffoldModel scaffold(std::move(fields));
  const QString locale = picture.russian ? QStringLiteral("ru") : QStringLiteral("en");
  ManagedLocationList list(listInputs(locale));
  QmlHarness h(QSize(1040, 720));
  h.engine().rootContext()->setContextProperty(QStringLiteral("scaffoldModel"), &scaffold);
  h.engine().rootContext()->setContextProperty(QStringLiteral("listController"), &list);
  h.engine().rootContext()->setContextProperty(QStringLiteral("hostRussian"), picture.russian);
  ASSERT_TRUE(h.load(kPageHost)) << h.errors().toStdString();
  QObject* home = h.root()->findChild<QObject*>(QStringLiteral("mockHome"));
  ASSERT_NE(home, nullptr);
  if (picture.russian) {
    const QVariantMap values = russianTexts();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
      home->setProperty(it.key().toUtf8().constData(), it.value());
    }
  }
  ASSERT_TRUE(h.awaitFrame());
  for (int i = 0; i < 40 && list.status() != QStringLiteral("shown"); ++i) QTest::qWait(10);

  // Both branches take their texts from this one description of the update, in the language of the
  // case.
  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::windowsInstaller;
  cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  cta.presentationId = settings::UpdateCtaPresentationId::windowsInstaller;
  cta.uri = *Uri::parse(u"https://download.quellmark.net/windows/Quellmark-1.4.0.msi");
  cta.sha256 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  cta.expectedPublisher = QStringLiteral("Quellmark");
  const l10n::AppLocalizations& l10n = l10n::lookupAppLocalizations(locale);
  QUrl source;
  QVariantMap properties;
  QString shownName;
  if (picture.confirmation) {
    const TrustedUpdateConfirmation texts = trustedDesktopUpdateConfirmation(cta, l10n);
    source = QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/UpdateConfirmDialog.qml"));
    properties = {{QStringLiteral("title"), texts.title},
                  {QStringLiteral("body"), texts.body},
                  {QStringLiteral("cancelLabel"), texts.cancelLabel},
                  {QStringLiteral("confirmLabel"), texts.confirmLabel}};
    // An item inside the sheet whose appearance shows that it has opened; the wait below polls for
    // it. Each branch names one from its own QML file.
    shownName = QStringLiteral("home.updateConfirm.confirm");
  } else {
    settings::DesktopUpdaterUxState state;
    state.phase = picture.phase;
    state.targetVersion = QStringLiteral("1.4.0");
    // Byte counts and progress are filled in for this phase only. The percentage is given, not
    // computed here, and agrees with the counts: 23.5 of 61.2 million is about 38.4, cut to 38.
    if (picture.phase == settings::DesktopUpdaterPhase::downloading) {
      state.downloadedBytes = 23'500'000;
      state.totalBytes = 61'200'000;
      state.progressPercent = 38;
    }
    const auto model = DesktopUpdaterNoticeModel::fromUpdateRequirement(
        cta, l10n, QStringLiteral("1.4.0"), false, state);
    source = QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/DesktopUpdateNoticeSheet.qml"));
    // The notice model is local to this branch, so its values travel as a plain map that remains
    // usable after the branch ends.
    properties = {{QStringLiteral("openedWith"),
                   QVariantMap{{QStringLiteral("key"), QStringLiteral("available|1.4.0")},
                               {QStringLiteral("required"), false},
                               {QStringLiteral("managed"), true},
                               {QStringLiteral("notice"), model.toVariantMap()}}}};
    shownName = QStringLiteral("updater.notice.primary");
  }
  // Declared after the harness and before the flow, so on leaving the test the flow goes first,
  // then the presenter, then the window and engine.
  platform::QmlModalPresenter presenter;
  QQuickItem* context = qm::client::testing::findItem(h.root(), QStringLiteral("homePage"));
  ASSERT_NE(context, nullptr);
  // Awaiting the sheet here would stall the test, because the Escape that closes it is sent
  // further down. The shared result lets the flow run while the test keeps drawing frames and
  // polls for its end.
  auto flow = SharedResult<void>::fromTask(presentOn(&presenter, context, source, properties));
  QQuickItem* scene = h.scene();
  // Stops at the first frame that contains the item, after 50 at most. The search starts at the
  // scene, not at the page root where homePage was looked up, because the sheet lies over the
  // page.
  for (int i = 0; i < 50 && !qm::client::testing::findItem(scene, shownName); ++i) h.awaitFrame();
  ASSERT_NE(qm::client::testing::findItem(scene, shownName), nullptr) << h.errors().toStdString();
  QTest::qWait(400);
  keepScreenshot(h, QString::fromLatin1(picture.name));
  // Sent after the picture is taken, since it dismisses the sheet. Completion is then polled for
  // up to about half a second, as closing needs the event loop to run.
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  for (int i = 0; i < 50 && !flow.isCompleted(); ++i) QTest::qWait(10);
  EXPECT_TRUE(flow.isCompleted());
}

// Three English cases cover the offer, the download and the confirmation; the Russian one repeats
// the offer with the page, list and sheet all in that language.
INSTANTIATE_TEST_SUITE_P(
    Home, HomeUpdatePictures,
    ::testing::Values(UpdatePicture{"update_available_en", false,
                                    settings::DesktopUpdaterPhase::updateAvailable, false},
                      UpdatePicture{"update_downloading_en", false,
                                    settings::DesktopUpdaterPhase::downloading, false},
                      UpdatePicture{"update_confirm_en", false,
                                    settings::DesktopUpdaterPhase::updateAvailable, true},
                      UpdatePicture{"update_available_ru", true,
                                    settings::DesktopUpdaterPhase::updateAvailable, false}),
    [](const ::testing::TestParamInfo<UpdatePicture>& info) {
      return std::string(info.param.name);
    });

// Draws nothing itself: it reads the PNG files already in the folder named by the build macro, so
// it checks stored pictures and not those the tests above have just made.
TEST(HomePageScreenshots, CommittedPicturesAreNotOneColour) {
  const QDir dir(QStringLiteral(QM_HOME_SCREENSHOT_DIR));
  const QStringList names = dir.entryList({QStringLiteral("*.png")}, QDir::Files);
  // A missing or empty folder gives an empty list, and the loop below would then pass without
  // looking at a picture; the minimum count rules that out.
  EXPECT_GE(names.size(), 4);
  for (const auto& name : names) {
    const QImage image(dir.filePath(name));
    // A file that cannot be decoded gives a null image and ends the test at once, while a picture
    // of one colour is reported and the remaining files are still checked.
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    EXPECT_FALSE(qm::client::testing::isUniform(image)) << name.toStdString();
  }
}

}  // namespace
}  // namespace qm::client::vpn
