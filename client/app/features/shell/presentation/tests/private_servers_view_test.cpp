// "My servers" and its import sheet offscreen over their real models: the
// list with a connected server, the failed load, the reviewed import and a
// refused file, in English and Russian. With QM_SCREENSHOT_DIR set, the
// pictures of docs/screenshots/private_servers/ are written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/features/private_servers/domain/private_server_parser.hpp"
#include "client/app/features/private_servers/presentation/private_server_import_sheet_model.hpp"
#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"
#include "client/app/features/private_servers/testing/private_server_fixtures.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::runTask;
using namespace private_servers::testing;
using qm::client::testing::findItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;

const QString kViews = QStringLiteral(QM_PRIVATE_SERVERS_VIEW_DIR);

// The wait runs the event loop for 200 ms, so timers and repaints still pending after the first
// frame are handled before the picture is taken.
void keep(QmlHarness& h, const QString& name) {
  QTest::qWait(200);
  keepScreenshot(h, name);
}

// The throw sits inside the coroutine body, so a failed load reaches the model through the awaited
// task and not as an exception from the call that made it.
QCoro::Task<QList<PrivateServerProfile>> listOf(QList<PrivateServerProfile> profiles, bool fail) {
  if (fail) throw StateError(QStringLiteral("vault locked"));
  co_return profiles;
}

// `state` only names the test and its picture here. `failLoad` is what changes the behaviour, so
// the two have to be kept in agreement by hand.
struct PageCase {
  const char* state;
  bool russian;
  bool failLoad;
};

class PrivateServersPagePictures : public ::testing::TestWithParam<PageCase> {};

TEST_P(PrivateServersPagePictures, DrawsThePageOverItsModel) {
  const PageCase& c = GetParam();
  // The theme is one shared instance, so each case sets the brightness itself and does not depend
  // on what an earlier test left.
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = c.russian ? QStringLiteral("Мои серверы") : QStringLiteral("My servers");
  fields.navigation.onBack = [] {};
  shell::DesktopShellScaffoldModel scaffold(std::move(fields));

  // The first profile has the fixed id `profileId(1)`, which the tunnel call and the button lookup
  // below rely on. The second is parsed from a link and is never looked up by id.
  const QList<PrivateServerProfile> profiles{
      wireGuardProfile(profileId(1), QStringLiteral("Home")),
      PrivateServerParser().parse(
          vlessLink(), c.russian ? QStringLiteral("Роутер дома") : QStringLiteral("Office edge"))};
  PrivateServersPageInputs inputs;
  // The lambda is not a coroutine itself: it passes its captures by value to `listOf`, whose frame
  // then holds its own copies however long the load takes.
  inputs.listProfiles = [profiles, fail = c.failLoad] { return listOf(profiles, fail); };
  inputs.russian = c.russian;
  PrivateServersPageModel model(inputs);
  // The load runs to its end before any QML exists, so the first frame already shows the list or
  // the failure. The tunnel is then set on the first profile, which is why its button is expected
  // to read as a disconnect.
  runTask(model.load());
  model.setTunnel(profileId(1), false);

  // The harness is declared after both models and so is destroyed before them, which keeps the QML
  // from outliving the objects it is bound to. The context properties are set before `load`, so
  // the host's bindings find them on first evaluation.
  QmlHarness h(QSize(900, 760));
  h.engine().rootContext()->setContextProperty(QStringLiteral("pageModel"), &model);
  h.engine().rootContext()->setContextProperty(QStringLiteral("scaffoldModel"), &scaffold);
  h.engine().rootContext()->setContextProperty(QStringLiteral("hostRussian"), c.russian);
  ASSERT_TRUE(h.load(QUrl::fromLocalFile(kViews + QStringLiteral("/PrivateServersPageHost.qml"))))
      << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  QQuickItem* add = findItem(h.root(), QStringLiteral("private-servers.add"));
  ASSERT_NE(add, nullptr);
  // After a failed load the add button is still present but disabled, hence the separate checks
  // for existence and for the enabled state.
  EXPECT_EQ(add->isEnabled(), !c.failLoad);
  QQuickItem* connect =
      findItem(h.root(), QStringLiteral("private-server.connect.") + profileId(1));
  // A failed load must leave no row for the profile. A failed EXPECT does not end the test, so the
  // label is read only behind the null check.
  EXPECT_EQ(connect != nullptr, !c.failLoad);
  if (connect) {
    EXPECT_EQ(connect->property("label").toString(),
              c.russian ? QStringLiteral("Отключить") : QStringLiteral("Disconnect"));
  }
  keep(h,
       QString::fromLatin1(c.state) + (c.russian ? QStringLiteral("_ru") : QStringLiteral("_en")));
}

INSTANTIATE_TEST_SUITE_P(
    Page, PrivateServersPagePictures,
    ::testing::Values(PageCase{"list", false, false}, PageCase{"list", true, false},
                      PageCase{"load_failed", false, true}, PageCase{"load_failed", true, true}),
    [](const ::testing::TestParamInfo<PageCase>& info) {
      // The language suffix keeps the names unique, since each state appears twice: `list_en` and
      // `list_ru`, for example.
      return std::string(info.param.state) + (info.param.russian ? "_ru" : "_en");
    });

// Unlike in the page cases, `state` drives the steps here: `review` pastes a config, `too_large`
// reads a file, and any other text leaves the sheet as it opens.
struct SheetCase {
  const char* state;
  bool russian;
};

class PrivateServerImportSheetPictures : public ::testing::TestWithParam<SheetCase> {};

TEST_P(PrivateServerImportSheetPictures, DrawsTheSheetOverItsModel) {
  const SheetCase& c = GetParam();
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  QTemporaryDir dir;
  const QString big = QDir(dir.path()).filePath(QStringLiteral("big.conf"));
  {
    // The inner block closes the file before the model can read it, so all 70000 bytes have left
    // the write buffer by then.
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(70000, '#'));
  }
  PrivateServerImportSheetInputs inputs;
  inputs.clipboardText = [] { return std::optional<QString>(amneziaText()); };
  inputs.chooseFile = [big](QQuickItem*) {
    // The path is a parameter and not a capture because a coroutine's frame copies its parameters,
    // while captures stay in the closure. This closure is a temporary that is gone once the
    // statement ends.
    return [](QString path) -> QCoro::Task<std::optional<QString>> { co_return path; }(big);
  };
  inputs.russian = c.russian;
  PrivateServerImportSheetModel model(std::move(inputs));
  // Held as a `std::string` so that the comparisons below are of text and not of pointers.
  const std::string state = c.state;
  if (state == "review") {
    runTask(model.readPaste());
    // Stops the case if the paste was not accepted, before a name is set and a picture of the
    // wrong stage is kept.
    ASSERT_TRUE(model.reviewing());
    model.setName(c.russian ? QStringLiteral("Роутер дома") : QStringLiteral("Office"));
  } else if (state == "too_large") {
    // The chooser set above ignores its item argument, so no window is needed for this call.
    runTask(model.readFile(nullptr));
  }

  QmlHarness h(QSize(640, 980));
  h.engine().rootContext()->setContextProperty(QStringLiteral("sheetModel"), &model);
  ASSERT_TRUE(
      h.load(QUrl::fromLocalFile(kViews + QStringLiteral("/PrivateServerImportSheetHost.qml"))))
      << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  QQuickItem* error = findItem(h.root(), QStringLiteral("private-servers.import-error"));
  ASSERT_NE(error, nullptr);
  // The error item exists in every state and only its visibility differs, so the opening and
  // review stages also prove that no error shows.
  EXPECT_EQ(error->isVisible(), state == "too_large");
  keep(h, QStringLiteral("import_") + QString::fromLatin1(c.state) +
              (c.russian ? QStringLiteral("_ru") : QStringLiteral("_en")));
}

INSTANTIATE_TEST_SUITE_P(Sheet, PrivateServerImportSheetPictures,
                         ::testing::Values(SheetCase{"start", false}, SheetCase{"start", true},
                                           SheetCase{"review", false}, SheetCase{"review", true},
                                           SheetCase{"too_large", false},
                                           SheetCase{"too_large", true}),
                         [](const ::testing::TestParamInfo<SheetCase>& info) {
                           return std::string(info.param.state) +
                                  (info.param.russian ? "_ru" : "_en");
                         });

}  // namespace
}  // namespace qm::client::private_servers
