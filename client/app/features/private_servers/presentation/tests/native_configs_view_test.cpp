// The router and TV sheets offscreen over their real models and a scripted
// backend: the list with its kinds of rows, the add sheet's refusal and the
// configuration sheet with a router's chips, in English and Russian; and the
// sheets shown as the program shows them, driven by the keyboard. With
// QM_SCREENSHOT_DIR set, the pictures of docs/screenshots/native_configs/
// are written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <string_view>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet_models.hpp"
#include "client/app/features/private_servers/testing/native_config_fixtures.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::runTask;
using namespace private_servers::testing;
using qm::client::testing::click;
using qm::client::testing::findItem;
using qm::client::testing::findShownItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;

const QString kViews = QStringLiteral(QM_PRIVATE_SERVERS_VIEW_DIR);

// Its Address is a single IPv4 one, which is why the sheet can offer the Keenetic chip that a test
// looks for.
const char* kRouterPayload =
    "[Interface]\nPrivateKey = aI3wTPo1mPt+3+byKfokE3oz219OdDAtMP+s6p7jT7G=\n"
    "Address = 10.8.0.2/32\nDNS = 1.1.1.1\n[Peer]\n"
    "PublicKey = 9FoDCqa4eM+j7pGG88QhQ0Ow6UIHZseOVEW7YPGsiSI=\n"
    "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n";

// Runs the event loop for 200 ms first, so pending changes reach the window before the picture is
// taken.
void keep(QmlHarness& h, const QString& name) {
  QTest::qWait(200);
  keepScreenshot(h, name);
}

// Captures by value only, so the result can be returned and outlive this function; the repository
// lives as long as the copies of the inputs do. Message, copy and sheet callbacks stay unset. The
// key is a constant, which lets a test spell out the whole expected issue call.
NativeConfigsSheetInputs inputsOver(const std::shared_ptr<Backend>& backend, bool russian) {
  NativeConfigsSheetInputs inputs;
  auto repo = std::make_shared<ScriptedRepository>(backend);
  inputs.accessToken = [] { return std::optional<QString>(QStringLiteral("tok")); };
  inputs.repository = [repo] { return repo; };
  inputs.newIdempotencyKey = [] { return QStringLiteral("0123456789abcdef"); };
  inputs.russian = russian;
  return inputs;
}

// The parameter is the language: true for Russian, false for English. It picks the expected texts
// and the picture's suffix.
class NativeConfigsPictures : public ::testing::TestWithParam<bool> {
 protected:
  // The theme is one instance shared by the process, so it is set before each test and no picture
  // depends on a brightness left from elsewhere.
  void SetUp() override {
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  }
  static QString suffix() { return GetParam() ? QStringLiteral("_ru") : QStringLiteral("_en"); }
  // The model is set as a context property before the QML loads, so its first bindings already
  // find sheetModel. The engine does not own it: callers declare the model before the harness, and
  // the harness is then destroyed first. A false return means the file failed to load or no frame
  // came.
  static bool load(QmlHarness& h, QObject* model, const char* host) {
    h.engine().rootContext()->setContextProperty(QStringLiteral("sheetModel"), model);
    return h.load(QUrl::fromLocalFile(kViews + QLatin1Char('/') + QLatin1String(host))) &&
           h.awaitFrame();
  }
};

TEST_P(NativeConfigsPictures, TheListShowsEachKindOfRow) {
  auto backend = std::make_shared<Backend>();
  backend->configs = {
      config("r1", GetParam() ? "Роутер дома" : "Home router", NativeConfigProtocol::awg,
             NativeConfigStatus::active),
      config("t1", GetParam() ? "Телевизор" : "Living room TV", NativeConfigProtocol::vless,
             NativeConfigStatus::reserving),
      config("x1", "Old", NativeConfigProtocol::vless, NativeConfigStatus::revoked)};
  NativeConfigsListModel model(inputsOver(backend, GetParam()));
  // The load ends before the QML exists, so the sheet opens with its rows and Add is enabled at
  // the first frame.
  runTask(model.load());
  QmlHarness h(QSize(640, 560));
  ASSERT_TRUE(load(h, &model, "NativeConfigsSheetHost.qml")) << h.errors().toStdString();
  EXPECT_NE(findItem(h.root(), QStringLiteral("routers.row.r1")), nullptr);
  // A revoked configuration has no row, though the backend returned it.
  EXPECT_EQ(findItem(h.root(), QStringLiteral("routers.row.x1")), nullptr);
  QQuickItem* add = findItem(h.root(), QStringLiteral("routers.add"));
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->isEnabled());
  EXPECT_EQ(add->property("label").toString(),
            GetParam() ? QStringLiteral("Добавить") : QStringLiteral("Add"));
  keep(h, QStringLiteral("list") + suffix());
}

TEST_P(NativeConfigsPictures, TheAddSheetShowsARefusal) {
  auto backend = std::make_shared<Backend>();
  backend->issueFailure = std::make_exception_ptr(network::ControlPlaneException(
      409, QStringLiteral(R"({"message":"native_config_quota_exceeded"})")));
  NativeConfigAddModel model(inputsOver(backend, GetParam()));
  // The refusal is already in the model when the sheet is created, so the error must show from the
  // model's state, not from a change signal.
  runTask(model.runCreate());
  QmlHarness h(QSize(640, 420));
  ASSERT_TRUE(load(h, &model, "NativeConfigAddSheetHost.qml")) << h.errors().toStdString();
  QQuickItem* error = findItem(h.root(), QStringLiteral("routers.error"));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->property("text").toString(),
            GetParam() ? QStringLiteral("Свободных мест в тарифе нет")
                       : QStringLiteral("No free device slots on your plan"));
  keep(h, QStringLiteral("add_refused") + suffix());
}

TEST_P(NativeConfigsPictures, TheConfigurationSheetShowsTheCodeAndChips) {
  auto backend = std::make_shared<Backend>();
  backend->payload = QString::fromLatin1(kRouterPayload);
  NativeConfigQrModel model(inputsOver(backend, GetParam()),
                            config("r1", GetParam() ? "Роутер дома" : "Home router",
                                   NativeConfigProtocol::awg, NativeConfigStatus::active));
  {
    // No QR image provider here: Qt's pixmap store keeps a provider's image
    // past the engine, which the leak checker reports at exit. The code's
    // box and everything around it still show.
    QmlHarness h(QSize(640, 620));
    ASSERT_TRUE(load(h, &model, "NativeConfigQrSheetHost.qml")) << h.errors().toStdString();
    // The download ends while the sheet shows.
    runTask(model.fetch());
    // Changes the choice while the sheet is up; the frame awaited next lets the chip's checked
    // state follow before it is read.
    model.choose(QStringLiteral("openWrtUci"));
    ASSERT_TRUE(h.awaitFrame());
    QQuickItem* chip = findItem(h.root(), QStringLiteral("routers.export.openWrtUci"));
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->property("checked").toBool());
    EXPECT_NE(findItem(h.root(), QStringLiteral("routers.export.keeneticCli")), nullptr);
    QQuickItem* qr = findItem(h.root(), QStringLiteral("routers.qr"));
    ASSERT_NE(qr, nullptr);
    EXPECT_TRUE(qr->isVisible());
    keep(h, QStringLiteral("qr_router") + suffix());
  }
}

// How "Add" is pressed.
enum class Press { click, enter, space };

class NativeConfigsAdding : public ::testing::TestWithParam<Press> {};

// A name typed right after "Add" goes into the name field, which has the
// focus as the add sheet opens, and Enter there creates the configuration
// under that name.
TEST_P(NativeConfigsAdding, ANameTypedRightAfterAddNamesTheConfiguration) {
  auto backend = std::make_shared<Backend>();
  QmlHarness h(QSize(1040, 720));
  ASSERT_TRUE(h.load(QUrl::fromLocalFile(kViews + QStringLiteral("/ModalContextHost.qml"))) &&
              h.awaitFrame())
      << h.errors().toStdString();
  QQuickItem* context = findItem(h.root(), QStringLiteral("context"));
  ASSERT_NE(context, nullptr);
  auto presenter = std::make_shared<platform::QmlModalPresenter>();
  // Starts the sheet and keeps its result without waiting. The task ends only when the list
  // closes, so awaiting it here would block the presses that drive it.
  auto shown = SharedResult<void>::fromTask(
      showNativeConfigsSheet(presenter, context, inputsOver(backend, false)));
  QQuickItem* add = nullptr;
  // Add is off until the list has loaded, so finding the button shown is not enough.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    add = findShownItem(h.scene(), QStringLiteral("routers.add"));
    return add && add->isEnabled();
  }));
  ASSERT_TRUE(h.awaitFrame());
  if (GetParam() == Press::click) {
    click(h, add);
  } else {
    // Key events go to the window's focused item, so the button must hold the focus before Return
    // or Space is sent.
    add->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&h.window(), GetParam() == Press::enter ? Qt::Key_Return : Qt::Key_Space);
  }
  QQuickItem* name = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    name = findShownItem(h.scene(), QStringLiteral("routers.name"));
    return name != nullptr;
  }));
  // Typing goes to whatever has the focus, so the name field must have it before the first key.
  // The test does not click the field, since the focus has to come from the sheet itself.
  EXPECT_TRUE(QTest::qWaitFor([&] { return name->hasActiveFocus(); }));
  // The string_view leaves out the literal's closing null character, which a loop over the plain
  // array would send as a key press.
  for (const char key : std::string_view("Office router")) QTest::keyClick(&h.window(), key);
  QTest::keyClick(&h.window(), Qt::Key_Return);
  // The call shows all three parts: the constant key, awg because the protocol was not changed,
  // and the typed name without a lost letter.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return backend->calls.contains(QStringLiteral("issue 0123456789abcdef awg Office router"));
  })) << backend->calls.join(QLatin1Char('|')).toStdString();
  // The add sheet closes and the new configuration's sheet opens; Escape
  // closes it, then the list.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return findShownItem(h.scene(), QStringLiteral("routers.name")) == nullptr &&
           findShownItem(h.scene(), QStringLiteral("routers.qr-sheet")) != nullptr;
  }));
  // The first sheet must be gone before the second Escape; sent at once, both could reach the same
  // sheet.
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return findShownItem(h.scene(), QStringLiteral("routers.qr-sheet")) == nullptr; }));
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.isCompleted(); }));
}

INSTANTIATE_TEST_SUITE_P(Press, NativeConfigsAdding,
                         ::testing::Values(Press::click, Press::enter, Press::space),
                         [](const ::testing::TestParamInfo<Press>& info) {
                           // Test names take only letters, digits and underscores and must differ,
                           // so each value gets a plain word.
                           return std::string(info.param == Press::click   ? "click"
                                              : info.param == Press::enter ? "enter"
                                                                           : "space");
                         });

INSTANTIATE_TEST_SUITE_P(Sheets, NativeConfigsPictures, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ru" : "en");
                         });

}  // namespace
}  // namespace qm::client::private_servers
