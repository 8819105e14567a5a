// The picker's QML views offscreen over fake repository operations: what a
// person sees for an empty catalogue, a refused favourite, a failed save and
// a stored location that went away, in English and Russian, and the inline
// list's failed load and retry. With QM_SCREENSHOT_DIR set, the pictures of
// docs/screenshots/catalog/ are written there.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"
#include "client/app/features/catalog/presentation/managed_location_list.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/catalog/presentation/tests/list_fixture.hpp"
#include "client/app/features/catalog/presentation/tests/picker_fixture.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/testing/qml_harness.hpp"
#ifdef QM_DEV_BACKEND_PROGRAM
#include "client/testing/dev_backend_program.hpp"
#endif
#include "client/ui_kit/accessibility/calyra_accessibility_preferences.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::catalog {
namespace {

using qm::client::testing::click;
using qm::client::testing::findItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;
using qm::client::testing::shownTexts;
using testing::pickerCatalog;
using testing::pickerServer;
using testing::unavailablePatch;
using ui_kit::Brightness;
using ui_kit::CalyraTheme;

// The directory macro is joined to the file name by the compiler, so it has to be defined as a
// string literal. Every test that loads this host first sets the context property pickerModel, to
// a model or to null.
const QUrl kSheetHost =
    QUrl::fromLocalFile(QStringLiteral(QM_PICKER_VIEW_DIR "/PickerSheetHost.qml"));
// The host of the inline list takes its controller from the context property listController
// instead.
const QUrl kListHost =
    QUrl::fromLocalFile(QStringLiteral(QM_PICKER_VIEW_DIR "/PickerListHost.qml"));

// Repository operations whose outcome the test decides: an action hands out a result that stays
// pending until the test sets a value or an exception on the gate. The actions capture this object
// by address, so a Gates must outlive the model built from them; the tests declare it first, and
// locals are destroyed in reverse order.
struct Gates {
  SharedResult<void> select;
  // One gate serves setting a favourite, reloading and clearing, so settling it settles whichever
  // of the three is waiting.
  SharedResult<VpnSavedLocations> shortcut;
  // Counts calls rather than successes: it rises as soon as a choice reaches the action, which
  // lets a test prove that a press was swallowed even while an earlier save is still pending.
  int selects = 0;
  LocationPickerActions actions() {
    LocationPickerActions a;
    // The gate is read when the action is called, not when actions() runs, so a test can put a
    // fresh gate in place between two choices.
    a.onSelect = [this](QString) {
      ++selects;
      return select.get();
    };
    a.onSetFavorite = [this](QString, bool) { return shortcut.get(); };
    a.onReloadSavedLocations = [this] { return shortcut.get(); };
    a.onClearSavedLocations = [this] { return shortcut.get(); };
    return a;
  }
};

// The with… calls return a changed value instead of altering the one they are called on, so the
// result has to be assigned back at each step. Recents go in before favourites.
VpnSavedLocations favourites(QStringList codes, QStringList recents = {}) {
  VpnSavedLocations saved;
  for (const auto& code : recents) saved = saved.withConnectedCountry(code);
  for (const auto& code : codes) saved = saved.withFavorite(code, true);
  return saved;
}

// Five countries with one server each, and tests rely on the details: Finland is the one under
// maintenance, so its row cannot be chosen, while Germany, the Netherlands, Poland and the United
// States can. By name the rows run Finland, Germany, Netherlands, Poland, United States, which the
// focus and corner tests count on.
VpnCatalogSnapshot showcaseCatalog() {
  return pickerCatalog({
      pickerServer("de-1", "DE",
                   {{"city", "Frankfurt"},
                    {"load_percent", 35},
                    {"latency_hint_ms", 42},
                    {"capabilities", {{"streaming", true}, {"ipv6", true}}}}),
      pickerServer("nl-1", "NL",
                   {{"city", "Amsterdam"},
                    {"load_percent", 20},
                    {"latency_hint_ms", 50},
                    {"available_slots", 5}}),
      pickerServer("fi-1", "FI", {{"city", "Helsinki"}, {"health_status", "maintenance"}}),
      pickerServer("pl-1", "PL",
                   {{"city", "Warsaw"}, {"load_percent", 85}, {"latency_hint_ms", 120}}),
      pickerServer("us-1", "US", {{"city", "New York"}, {"latency_hint_ms", 160}}),
  });
}

using testing::PickerJson;

// The development backend program's catalogue: the program started in an
// empty folder, one activation and one catalogue fetch. Empty when the
// build has no such program or the exchange failed.
PickerJson devBackendServers() {
#ifdef QM_DEV_BACKEND_PROGRAM
  // The limit holds for one exchange, so activation and catalogue together can wait up to 40
  // seconds.
  constexpr int kGuardMs = 20000;
  // Declared before the program so that it is destroyed after it: the folder must still exist
  // while the program is being shut down.
  const QTemporaryDir root;
  qm::client::testing::DevBackendProgram program(root);
  const QString base = program.baseUrl();
  QNetworkAccessManager network;
  // A body makes the request a POST, a null pointer makes it a GET. The wait keeps the event loop
  // running, without which the reply could not make progress. Its result is dropped on purpose:
  // after a timeout the incomplete text is handled by the parse below like any other bad reply.
  const auto exchange = [&](QNetworkRequest request, const QByteArray* body) {
    QNetworkReply* reply = body ? network.post(request, *body) : network.get(request);
    static_cast<void>(QTest::qWaitFor([reply] { return reply->isFinished(); }, kGuardMs));
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    // With exceptions switched off, malformed or empty text gives a discarded value instead of
    // throwing. Such a value is not an object, so the is_object() checks below turn it into an
    // empty catalogue.
    return PickerJson::parse(bytes.toStdString(), nullptr, false);
  };
  // Starts as an empty array, and an exchange that stops early leaves it so; the caller tells
  // failure from success by empty() alone.
  PickerJson servers = PickerJson::array();
  if (!base.isEmpty()) {
    QNetworkRequest activate(QUrl(base + QStringLiteral("/client/auth/activate")));
    activate.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The two raw strings are adjacent literals and form a single JSON object; the comma at the
    // end of the first piece separates the two members.
    const QByteArray body = R"({"activation_code":"QM-ABCD-EFGH-JKMN-PQRS",)"
                            R"("device":{"device_id":"pictures","platform":"WINDOWS"}})";
    const PickerJson session = exchange(activate, &body);
    // The order of the checks matters: value() throws on anything but an object, and
    // get<std::string>() throws on anything but a string. A missing token falls back to a null
    // value, which is_string() rejects, so the catalogue is then not requested.
    if (session.is_object() && session.value("access_token", PickerJson()).is_string()) {
      QNetworkRequest catalog(QUrl(base + QStringLiteral("/client/vpn/catalog")));
      catalog.setRawHeader(
          "authorization",
          "Bearer " + QByteArray::fromStdString(session["access_token"].get<std::string>()));
      const PickerJson reply = exchange(catalog, nullptr);
      // The same guard as for the token: a reply without a servers array leaves the result empty.
      if (reply.is_object() && reply.value("servers", PickerJson()).is_array())
        servers = reply["servers"];
    }
  }
  return servers;
#else
  return PickerJson::array();
#endif
}

// The catalogue of the pictures: the development backend's, with Finland
// under maintenance and Sweden nearly full so that every status shows; the
// test's own catalogue when the build has no backend program.
VpnCatalogSnapshot pictureCatalog() {
  PickerJson servers = devBackendServers();
#ifdef QM_DEV_BACKEND_PROGRAM
  // A build that has the program must also get a catalogue from it. The failure is recorded but
  // the test goes on with its own catalogue, so the views are still exercised.
  EXPECT_FALSE(servers.empty()) << "the development backend gave no catalogue";
#endif
  if (servers.empty()) return showcaseCatalog();
  // Taken by reference, because the entries are changed in place before the snapshot is parsed
  // from them.
  for (auto& server : servers) {
    // A server without a country code yields an empty string, matches neither country and stays as
    // it came.
    const std::string country = server.value("country_code", std::string());
    if (country == "FI") server["health_status"] = "maintenance";
    if (country == "SE") server["available_slots"] = 5;
  }
  // fromJson is given the whole reply shape, so the bare array is wrapped again as an object with
  // the single key servers.
  return VpnCatalogSnapshot::fromJson(PickerJson{{"servers", servers}});
}

// The product sheet's inputs over the showcase catalogue, with nothing
// stored; a test fills in how a choice is saved and what it sets off.
ManagedLocationPickerInputs showcaseSheetInputs() {
  ManagedLocationPickerInputs in;
  in.sessionGuard = [] {};
  // The coroutine lambdas here capture nothing, and that matters: captures live in the lambda
  // object and not in the coroutine frame, so a capturing one would depend on the lambda outliving
  // the suspended coroutine.
  in.loadCatalog = []() -> QCoro::Task<VpnCatalogSnapshot> { co_return showcaseCatalog(); };
  in.restoreSelection = []() -> QCoro::Task<VpnSelection> { co_return VpnSelection(); };
  in.restoreSavedLocations = []() -> QCoro::Task<VpnSavedLocations> {
    co_return VpnSavedLocations();
  };
  // Clearing ends in the same state as restoring does here, nothing saved, so one fake stands for
  // both.
  in.clearSavedLocations = in.restoreSavedLocations;
  // Ignores its arguments and reports nothing saved, so a favourite set through these inputs does
  // not stick.
  in.setFavoriteCountry = [](QString, bool) -> QCoro::Task<VpnSavedLocations> {
    co_return VpnSavedLocations();
  };
  in.onCatalogLoaded = [] {};
  return in;
}

// The theme is one instance for the whole process, so what a test sets on it would carry over into
// the next. The fixture puts back dark brightness and no accessibility settings before each test.
class PickerView : public ::testing::Test {
 protected:
  void SetUp() override {
    CalyraTheme::instance().setAccessibilitySettings(nullptr);
    CalyraTheme::instance().setSystemBrightness(Brightness::dark, false);
  }
  // Drops the settings object that the motion test installs, so that it does not stay with the
  // theme after the test.
  void TearDown() override { CalyraTheme::instance().setAccessibilitySettings(nullptr); }
};

// The model is given no locations at all, as opposed to locations that are all unavailable.
TEST_F(PickerView, EmptyCatalogueShowsAutomaticAndTheNotice) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  QmlHarness h(QSize(480, 760));
  // Has to come before load(), since the host's bindings look the name up while it is being
  // created. The model is declared before the harness and so outlives the engine that refers to
  // it.
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  const auto texts = shownTexts(h.root());
  EXPECT_TRUE(texts.contains(QStringLiteral("Location")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Automatic")));
  EXPECT_TRUE(texts.contains(QStringLiteral("No locations available right now. Try again later.")));
  EXPECT_EQ(findItem(h.root(), QStringLiteral("row.DE")), nullptr);

  // With nothing to connect to, the choice must stop before it reaches onSelect: the counter stays
  // at 0 and the person is told instead.
  click(h, findItem(h.root(), QStringLiteral("row.automatic")));
  EXPECT_EQ(gates.selects, 0);
  EXPECT_TRUE(shownTexts(h.root()).contains(
      QStringLiteral("Your saved location is unavailable. Choose another or use Automatic.")));
}

// The limit itself is not reached here, as only Germany is a favourite. The refusal is played by
// the exception set on the shortcut gate, so this covers how the sheet shows a refusal and not how
// the favourites are counted.
TEST_F(PickerView, ATwentyFifthFavouriteIsRefusedAndAFailedSaveKeepsTheSheet) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  model.setLocations(showcaseCatalog().locations());
  model.setSavedLocations(favourites({QStringLiteral("DE")}));
  QmlHarness h(QSize(480, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());

  // The click leaves the operation pending; setting the exception afterwards settles it, and the
  // next frame shows the outcome.
  click(h, findItem(h.root(), QStringLiteral("location_favorite.NL")));
  gates.shortcut.setException(std::make_exception_ptr(VpnFavoriteLimitReached()));
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_TRUE(shownTexts(h.root()).contains(
      QStringLiteral("Up to 24 favorites. Remove one to add another.")));
  // Looked up again after the refusal, so that the test reads the row as it is now shown. The star
  // has to be hollow again, whatever it showed while the operation was pending.
  QQuickItem* star = findItem(h.root(), QStringLiteral("location_favorite.NL"));
  ASSERT_NE(star, nullptr);
  EXPECT_FALSE(star->property("starred").toBool());
  // The kit's own drawings: a hollow star here, a filled one for a favourite.
  EXPECT_EQ(findItem(star, QStringLiteral("star"))->property("name"), QStringLiteral("star"));
  EXPECT_EQ(
      findItem(findItem(h.root(), QStringLiteral("location_favorite.DE")), QStringLiteral("star"))
          ->property("name"),
      QStringLiteral("starFilled"));
  EXPECT_EQ(findItem(h.root(), QStringLiteral("bolt"))->property("name"), QStringLiteral("bolt"));

  // A save in flight cannot be dismissed; its failure keeps the sheet.
  QSignalSpy closed(&model, &LocationPickerViewModel::closeRequested);
  // The select gate is still unsettled after the click, which is what holds canDismiss() at false.
  // Once the gate fails, the sheet must be dismissable again and must not have asked to close.
  click(h, findItem(h.root(), QStringLiteral("row.NL")));
  EXPECT_EQ(gates.selects, 1);
  EXPECT_FALSE(model.canDismiss());
  gates.select.setException(std::make_exception_ptr(SocketException(QStringLiteral("down"))));
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_TRUE(
      shownTexts(h.root()).contains(QStringLiteral("Couldn’t save your choice. Try again.")));
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(model.canDismiss());
}

// A row chosen by a key keeps the focus while the choice is saved, and Tab
// and Shift+Tab go on from it to the rows beside it, which take no choice
// meanwhile; a failed save leaves the person where they were.
TEST_F(PickerView, ARowChosenByAKeyKeepsTheFocusWhileTheChoiceIsSaved) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  model.setLocations(showcaseCatalog().locations());
  model.setSavedLocations(favourites({QStringLiteral("DE")}));
  QmlHarness h(QSize(480, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // The row the focus is on, by its name.
  const auto focusedRow = [&h]() -> QString {
    // The focus sits on the rowButton inside a row, while the country is in the name of its
    // parent. For another item its own name is returned, so focus on a favourite star would fail
    // the comparison with a readable name; with no focus the result is empty.
    QQuickItem* item = h.window().activeFocusItem();
    if (!item || item->objectName() != QStringLiteral("rowButton") || !item->parentItem())
      return item ? item->objectName() : QString();
    return item->parentItem()->objectName();
  };
  // Given with the Tab reason, so the row sees the focus as coming from the keyboard.
  findItem(findItem(h.root(), QStringLiteral("row.NL")), QStringLiteral("rowButton"))
      ->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_EQ(focusedRow(), QStringLiteral("row.NL"));

  QTest::keyClick(&h.window(), Qt::Key_Space);
  ASSERT_EQ(gates.selects, 1);
  ASSERT_TRUE(model.saving());
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_EQ(focusedRow(), QStringLiteral("row.NL"));
  // Rows in name order: Finland (under maintenance), Germany, Netherlands,
  // Poland, United States; the favourite stars take no press while saving.
  QTest::keyClick(&h.window(), Qt::Key_Tab);
  // From the Netherlands, Tab lands on Poland's row and not on a star between them.
  EXPECT_EQ(focusedRow(), QStringLiteral("row.PL"));
  QTest::keyClick(&h.window(), Qt::Key_Backtab);
  // Two steps back from Poland: first the Netherlands, the row being saved, then Germany.
  QTest::keyClick(&h.window(), Qt::Key_Backtab);
  EXPECT_EQ(focusedRow(), QStringLiteral("row.DE"));
  // Both activating keys are tried on a row other than the one being saved. The count staying at 1
  // shows that neither started a second save.
  QTest::keyClick(&h.window(), Qt::Key_Space);
  QTest::keyClick(&h.window(), Qt::Key_Return);
  EXPECT_EQ(gates.selects, 1);

  gates.select.setException(std::make_exception_ptr(SocketException(QStringLiteral("down"))));
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_FALSE(model.saving());
  // The focus had moved to Germany during the save, so the failure must leave it there and not
  // pull it back to the Netherlands.
  EXPECT_EQ(focusedRow(), QStringLiteral("row.DE"));
  // The old gate is already settled with an exception and would fail the next save too. The action
  // reads the member at each call, so replacing it here is enough for the second choice.
  gates.select = SharedResult<void>();
  QTest::keyClick(&h.window(), Qt::Key_Space);
  EXPECT_EQ(gates.selects, 2);
  // Settles the second save so that it is not left pending at the end of the test.
  gates.select.setValue();
}

TEST_F(PickerView, AStoredLocationThatWentAwayInBothLanguages) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  model.setLocations(showcaseCatalog().locations());
  // Finland is still in the catalogue but under maintenance, so the stored choice can be named in
  // the message although it cannot be used.
  model.setSelectedCountryCode(QStringLiteral("FI"));
  QmlHarness h(QSize(480, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_TRUE(shownTexts(h.root()).contains(
      QStringLiteral("Finland is unavailable. Choose another or use Automatic.")));
  // The language changes on the live model, with no reload of the view: the texts already on
  // screen have to follow, the country name inside the message included.
  model.setLocale(QStringLiteral("ru"));
  ASSERT_TRUE(h.awaitFrame());
  const auto texts = shownTexts(h.root());
  EXPECT_TRUE(texts.contains(QStringLiteral("Локация")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Автовыбор")));
  EXPECT_TRUE(texts.contains(
      QStringLiteral("Локация Финляндия недоступна. Выберите другую или оставьте автовыбор.")));
}

TEST_F(PickerView, HoveringTheFavouriteButtonShowsItsTooltip) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  model.setLocations(showcaseCatalog().locations());
  model.setSavedLocations(favourites({QStringLiteral("NL")}));
  QmlHarness h(QSize(480, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // Moves the pointer to the middle of the button, in scene coordinates because the event goes to
  // the window. The short wait runs the event loop so the tooltip can open before the texts are
  // read. A missing button gives an empty list, which makes the caller's expectation fail without
  // a crash.
  const auto hoverAndRead = [&h](const QString& key) {
    QQuickItem* button = findItem(h.root(), key);
    EXPECT_NE(button, nullptr) << key.toStdString();
    if (!button) return QStringList();
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseMove(&h.window(), centre.toPoint());
    QTest::qWait(50);
    h.awaitFrame();
    // The tooltip lives in the window's overlay, beside the root item.
    return shownTexts(h.window().contentItem());
  };
  // Germany is not a favourite and the Netherlands is, so the two buttons cover both wordings.
  EXPECT_TRUE(hoverAndRead(QStringLiteral("location_favorite.DE"))
                  .contains(QStringLiteral("Add Germany to favorites")));
  EXPECT_TRUE(hoverAndRead(QStringLiteral("location_favorite.NL"))
                  .contains(QStringLiteral("Remove Netherlands from favorites")));
  // The clear button is looked for under the favourites filter, so the filter is changed and a
  // frame drawn first.
  model.chooseFilter(QStringLiteral("favorites"));
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_EQ(findItem(h.root(), QStringLiteral("sweepDeleteIcon"))->property("name"),
            QStringLiteral("sweepDelete"));
  EXPECT_TRUE(hoverAndRead(QStringLiteral("location_clear_saved"))
                  .contains(QStringLiteral("Clear favorites and recents")));
}

TEST_F(PickerView, RowsStayInPlaceSoTheSelectionAnimatesUnlessMotionIsReduced) {
  for (const bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "full motion");
    auto settings = std::make_shared<ui_kit::StandInAccessibilitySettings>();
    settings->setReduceMotion(reduced);
    // Installed before the view is loaded, so that the rows are created under the setting being
    // tested.
    CalyraTheme::instance().setAccessibilitySettings(settings);
    Gates gates;
    LocationPickerViewModel model(false, gates.actions());
    model.setLocations(showcaseCatalog().locations());
    model.setSelectedCountryCode(QStringLiteral("DE"));
    QmlHarness h(QSize(480, 760));
    h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
    ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
    ASSERT_TRUE(h.awaitFrame());
    // The item pointers are kept to compare after the change. A row that had been recreated would
    // have no earlier state to animate from.
    QQuickItem* germany = findItem(h.root(), QStringLiteral("row.DE"));
    QQuickItem* netherlands = findItem(h.root(), QStringLiteral("row.NL"));
    ASSERT_NE(netherlands, nullptr);

    model.setSelectedCountryCode(QStringLiteral("NL"));
    EXPECT_EQ(findItem(h.root(), QStringLiteral("row.DE")), germany);
    EXPECT_EQ(findItem(h.root(), QStringLiteral("row.NL")), netherlands);
    // No frame is awaited between the change and the checks below, so they see the animation at
    // its very start; waiting here could let it finish and hide the difference.
    QQuickItem* mark = findItem(netherlands, QStringLiteral("selectedMark"));
    QQuickItem* tint = findItem(netherlands, QStringLiteral("rowTint"));
    ASSERT_TRUE(mark && tint);
    const QColor accentSoft = CalyraTheme::instance().accentSoft();
    // The incoming mark fades in (120 ms when reduced); only full motion
    // grows it and eases the tint in, reduced motion tints at once.
    EXPECT_LT(mark->opacity(), 1.0);
    // One comparison serves both passes: with full motion the mark must start smaller than 1, with
    // reduced motion it must be at full size already. The tint check works the same way round:
    // equal to the accent at once only when motion is reduced.
    EXPECT_EQ(mark->scale() < 1.0, !reduced);
    EXPECT_EQ(tint->property("color").value<QColor>() == accentSoft, reduced);
    // Both passes must end in the same state. The condition is polled, so the 3000 ms are an upper
    // limit and not a fixed delay.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return mark->opacity() == 1.0 && mark->scale() == 1.0 &&
                 tint->property("color").value<QColor>() == accentSoft;
        },
        3000));
  }
}

TEST_F(PickerView, RowsWithoutATapActionAreNotReportedAsButtons) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  model.setLocations(showcaseCatalog().locations());
  QmlHarness h(QSize(480, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // The node of the row that assistive technology is shown: the one its
  // parent node lists among its children.
  const auto node = [&h](const char* row) -> QAccessibleInterface* {
    QQuickItem* rowItem = findItem(h.root(), QString::fromLatin1(row));
    QAccessibleInterface* shown = nullptr;
    // A row can be represented by either item. Asking for the interface is not enough, since an
    // item may have one without being exposed; the parent has to list it as a child. If both are
    // listed the row would be read out twice, which the expectation inside reports.
    for (const auto* name : {"rowButton", "rowItem"}) {
      QQuickItem* item = findItem(rowItem, QString::fromLatin1(name));
      QAccessibleInterface* a11y = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
      if (a11y && a11y->parent() && a11y->parent()->indexOfChild(a11y) >= 0) {
        EXPECT_EQ(shown, nullptr) << "two nodes shown for " << row;
        shown = a11y;
      }
    }
    return shown;
  };
  // A node without an action interface counts as having no actions, so the same check works for
  // buttons and plain list items.
  const auto actions = [](QAccessibleInterface* a11y) {
    return a11y->actionInterface() ? a11y->actionInterface()->actionNames() : QStringList();
  };
  struct Case {
    const char* row;
    bool tappable;
  };
  // Finland is unavailable: its row has no tap action.
  for (const Case& c : {Case{"row.automatic", true}, Case{"row.DE", true}, Case{"row.FI", false}}) {
    SCOPED_TRACE(c.row);
    QAccessibleInterface* a11y = node(c.row);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), c.tappable ? QAccessible::Button : QAccessible::ListItem);
    EXPECT_EQ(actions(a11y).contains(QAccessibleActionInterface::pressAction()), c.tappable);
    // Holds for the unavailable row too: without a tap action it must still have a name to be read
    // out.
    EXPECT_FALSE(a11y->text(QAccessible::Name).isEmpty());
  }
  // While a save runs no row has a tap action.
  model.chooseCountry(QStringLiteral("DE"));
  ASSERT_TRUE(h.awaitFrame());
  for (const char* row : {"row.automatic", "row.NL"}) {
    QAccessibleInterface* a11y = node(row);
    ASSERT_NE(a11y, nullptr) << row;
    EXPECT_EQ(a11y->role(), QAccessible::ListItem) << row;
  }
  gates.select.setValue();
}

TEST_F(PickerView, TheTintAndTheInkFollowTheRowsRoundedShape) {
  Gates gates;
  LocationPickerViewModel model(false, gates.actions());
  model.setLocations(showcaseCatalog().locations());
  model.setSelectedCountryCode(QStringLiteral("DE"));
  QmlHarness h(QSize(480, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // Rows in name order: Finland, Germany, Netherlands, Poland, United States.
  struct Case {
    const char* row;
    qreal top;
    qreal bottom;
  };
  // The automatic row stands alone and is rounded at both ends. Among the countries, Finland as
  // the first rounds its top, the United States as the last its bottom, and Germany between them
  // has square corners.
  for (const Case& c : {Case{"row.automatic", 16, 16}, Case{"row.FI", 16, 0}, Case{"row.DE", 0, 0},
                        Case{"row.US", 0, 16}}) {
    SCOPED_TRACE(c.row);
    QQuickItem* row = findItem(h.root(), QString::fromLatin1(c.row));
    ASSERT_NE(row, nullptr);
    // Tint and ink are separate shapes, so each needs the radii of its own; a square one would
    // show past the row's rounded corners.
    for (const auto* shape : {"rowTint", "rowInk"}) {
      QQuickItem* item = findItem(row, QString::fromLatin1(shape));
      ASSERT_NE(item, nullptr) << shape;
      EXPECT_EQ(item->property("topLeftRadius").toReal(), c.top) << shape;
      EXPECT_EQ(item->property("topRightRadius").toReal(), c.top) << shape;
      EXPECT_EQ(item->property("bottomLeftRadius").toReal(), c.bottom) << shape;
      EXPECT_EQ(item->property("bottomRightRadius").toReal(), c.bottom) << shape;
    }
  }
  // A press inks the row until it is released; a row without a tap action
  // takes no ink.
  const auto inkAlpha = [&h](const char* name) {
    QQuickItem* row = findItem(h.root(), QString::fromLatin1(name));
    return findItem(row, QStringLiteral("rowInk"))->property("color").value<QColor>().alpha();
  };
  // The Netherlands can be tapped and Finland is under maintenance, so the same press must ink the
  // first and leave the second as it was.
  for (const auto& [name, inks] : {std::pair{"row.NL", true}, std::pair{"row.FI", false}}) {
    SCOPED_TRACE(name);
    QQuickItem* row = findItem(h.root(), QString::fromLatin1(name));
    const QPoint centre = row->mapToScene(QPointF(60, row->height() / 2)).toPoint();
    QTest::mousePress(&h.window(), Qt::LeftButton, {}, centre);
    EXPECT_EQ(inkAlpha(name) > 0, inks);
    // Released in the window's corner, away from the row, so the press ends without becoming a
    // click. That is why no selection is counted at the end.
    QTest::mouseRelease(&h.window(), Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(inkAlpha(name), 0);
  }
  EXPECT_EQ(gates.selects, 0);
}

// The catalogue once `gate` completes; a failure at once when `fail`.
QCoro::Task<VpnCatalogSnapshot> gatedCatalogue(bool fail, SharedResult<VpnCatalogSnapshot> gate) {
  // Thrown inside the coroutine, so the error travels in the task and reaches whoever awaits it,
  // as a real failed request would.
  if (fail) throw SocketException(QStringLiteral("offline"));
  // Both parameters are taken by value: each load keeps the outcome chosen when it began, and the
  // gate copy in the coroutine frame still completes when the test sets the original.
  co_return co_await gate.get();
}

// Both arguments are captured by reference and read again at each load, so the test can change
// fail between the first load and the retry. They must outlive the list, which is why the test
// declares them before it.
ManagedLocationListInputs listInputs(bool& fail, SharedResult<VpnCatalogSnapshot>& gate) {
  return testing::idleListInputs([&fail, &gate] { return gatedCatalogue(fail, gate); });
}

TEST_F(PickerView, TheInlineListRetriesAFailedLoadThroughTheLoadingView) {
  bool fail = true;
  SharedResult<VpnCatalogSnapshot> gate;
  ManagedLocationList list(listInputs(fail, gate));
  QmlHarness h(QSize(420, 640));
  h.engine().rootContext()->setContextProperty(QStringLiteral("listController"), &list);
  ASSERT_TRUE(h.load(kListHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  auto texts = shownTexts(h.root());
  EXPECT_TRUE(texts.contains(QStringLiteral("Couldn't load locations.")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Try again")));
  EXPECT_EQ(findItem(h.root(), QStringLiteral("loadFailed"))->property("icon"),
            QStringLiteral("cloudOff"));
  keepScreenshot(h, QStringLiteral("inline-list-failed"));

  // Has to be changed before the click, because the retry reads it as the load starts.
  fail = false;
  click(h, findItem(h.root(), QStringLiteral("action")));
  ASSERT_TRUE(h.awaitFrame());
  // The retry is now waiting on the unset gate, which holds the loading view on screen long enough
  // to check it. The old error text must be gone by then, not merely once the load succeeds.
  EXPECT_TRUE(findItem(h.root(), QStringLiteral("loading"))->isVisible());
  EXPECT_FALSE(shownTexts(h.root()).contains(QStringLiteral("Couldn't load locations.")));
  // Building this catalogue may itself run the event loop for a while; the list stays in its
  // loading state until the value is set.
  gate.setValue(pictureCatalog());
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_EQ(list.status(), QStringLiteral("shown"));
  EXPECT_TRUE(shownTexts(h.root()).contains(QStringLiteral("Germany")));
  keepScreenshot(h, QStringLiteral("inline-list"));
}

TEST_F(PickerView, ModalSheetPictures) {
  // The theme is switched before the view is built, and each pass has its own model and harness,
  // so nothing carries over from the dark picture to the light one.
  for (const auto brightness : {Brightness::dark, Brightness::light}) {
    CalyraTheme::instance().setSystemBrightness(brightness, false);
    Gates gates;
    LocationPickerViewModel model(false, gates.actions());
    model.setLocations(pictureCatalog().locations());
    model.setSavedLocations(
        favourites({QStringLiteral("DE"), QStringLiteral("NL")}, {QStringLiteral("SE")}));
    // Finland is the country that pictureCatalog() puts under maintenance, so the pictures include
    // a stored choice that is unavailable.
    model.setSelectedCountryCode(QStringLiteral("FI"));
    model.setAutomaticChoiceLabel(QStringLiteral("Netherlands · Amsterdam"));
    QmlHarness h(QSize(480, 900));
    h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), &model);
    ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
    keepScreenshot(h, brightness == Brightness::dark ? QStringLiteral("modal-picker-dark")
                                                     : QStringLiteral("modal-picker-light"));
  }
  CalyraTheme::instance().setSystemBrightness(Brightness::dark, false);
}

TEST_F(PickerView, TheProductSheetOpensOverItsHostAndStaysWhileSaving) {
  QmlHarness h(QSize(480, 760));
  // The host's own sheet gets no model here. The sheet under test is the one that
  // showManagedLocationPicker opens over the root item.
  h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), nullptr);
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  SharedResult<VpnSelection> persisted;
  QStringList chosen;
  ManagedLocationPickerInputs in = showcaseSheetInputs();
  // Left pending until the test sets it, which keeps the sheet in its saving state while Escape is
  // tried.
  in.persistCountrySelection = [&persisted](QString) { return persisted.get(); };
  in.onLocationChosen = [&chosen](std::optional<QString> country, std::optional<VpnCatalogLocation>,
                                  vpn::VpnTransportMode) -> QCoro::Task<void> {
    // A choice without a country would be recorded as an empty string, so it could not be mistaken
    // for no call at all.
    chosen.append(country.value_or(QString()));
    co_return;
  };
  // Turns the task into a result that the test can poll with isCompleted() while it goes on
  // sending events; the flow ends only when the sheet is done.
  auto flow = SharedResult<void>::fromTask(showManagedLocationPicker(h.root(), in));
  ASSERT_TRUE(h.awaitFrame());
  // The rows are searched from the scene, since the sheet lies over the host and not within its
  // root item.
  QQuickItem* scene = h.scene();
  ASSERT_NE(findItem(scene, QStringLiteral("row.DE")), nullptr);
  click(h, findItem(scene, QStringLiteral("row.DE")));
  // Escape is refused while the choice is being stored.
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_FALSE(flow.isCompleted());
  EXPECT_NE(findItem(scene, QStringLiteral("row.DE")), nullptr);
  persisted.setValue(VpnSelection{QStringLiteral("DE"), std::nullopt});
  // Waits in steps of 10 ms, at most about 500 ms, and lets the event loop run in between so the
  // closing sheet can finish.
  for (int i = 0; i < 50 && !flow.isCompleted(); ++i) QTest::qWait(10);
  EXPECT_TRUE(flow.isCompleted());
  // Compares the whole list, so it also proves that the choice was reported exactly once.
  EXPECT_EQ(chosen, QStringList{QStringLiteral("DE")});
}

// The sheet gives the keyboard focus back to the control that opened it as
// it goes, whether a choice closed it or Escape did.
TEST_F(PickerView, TheProductSheetGivesTheFocusBackToItsOpener) {
  for (const bool choose : {true, false}) {
    SCOPED_TRACE(choose ? "a choice" : "Escape");
    QmlHarness h(QSize(480, 760));
    h.engine().rootContext()->setContextProperty(QStringLiteral("pickerModel"), nullptr);
    ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
    ASSERT_TRUE(h.awaitFrame());
    // Owned by the root item it is created under, so it goes away with the harness and is not
    // deleted here.
    auto* opener = new QQuickItem(h.root());
    opener->setSize(QSizeF(200, 40));
    opener->setActiveFocusOnTab(true);
    opener->forceActiveFocus(Qt::TabFocusReason);
    // A precondition: if the opener never had the focus, getting it back would prove nothing.
    ASSERT_EQ(h.window().activeFocusItem(), opener);
    ManagedLocationPickerInputs in = showcaseSheetInputs();
    // Completes without suspending, so the choice closes the sheet without a saving phase that the
    // test would have to step through.
    in.persistCountrySelection = [](QString code) -> QCoro::Task<VpnSelection> {
      co_return VpnSelection{code, std::nullopt};
    };
    in.onLocationChosen = [](std::optional<QString>, std::optional<VpnCatalogLocation>,
                             vpn::VpnTransportMode) -> QCoro::Task<void> { co_return; };
    auto flow = SharedResult<void>::fromTask(showManagedLocationPicker(h.root(), in));
    ASSERT_TRUE(h.awaitFrame());
    // Looked up in both passes, also where Escape is used: it makes sure the sheet is open before
    // the key is sent.
    QQuickItem* row = findItem(h.scene(), QStringLiteral("row.DE"));
    ASSERT_NE(row, nullptr);
    if (choose) {
      findItem(row, QStringLiteral("rowButton"))->forceActiveFocus(Qt::TabFocusReason);
      QTest::keyClick(&h.window(), Qt::Key_Space);
    } else {
      QTest::keyClick(&h.window(), Qt::Key_Escape);
    }
    for (int i = 0; i < 100 && !flow.isCompleted(); ++i) QTest::qWait(10);
    ASSERT_TRUE(flow.isCompleted());
    // The focus is read one frame after the flow has completed, so the sheet has had the chance to
    // hand it back.
    ASSERT_TRUE(h.awaitFrame());
    EXPECT_EQ(h.window().activeFocusItem(), opener);
  }
}

TEST(PickerScreenshots, CommittedPicturesAreNotOneColour) {
  const QDir dir(QStringLiteral(QM_PICKER_SCREENSHOT_DIR));
  const QStringList names = dir.entryList({QStringLiteral("*.png")}, QDir::Files);
  // Matches the four names kept above: inline-list-failed, inline-list, modal-picker-dark and
  // modal-picker-light. A picture added or dropped there has to change this number, and a leftover
  // PNG in the folder fails it as well.
  EXPECT_EQ(names.size(), 4);
  for (const auto& name : names) {
    const QImage image(dir.filePath(name));
    // Stops at a file that cannot be decoded, since the check for a single colour needs a real
    // image.
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    // A view that rendered nothing still saves as a valid PNG, so decoding alone would let a blank
    // picture pass.
    EXPECT_FALSE(qm::client::testing::isUniform(image)) << name.toStdString();
  }
}

}  // namespace
}  // namespace qm::client::catalog
