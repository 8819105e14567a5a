// Freeing a device's place from the account page with the installed
// programs: the main job's world on an empty temporary root, the
// development backend holding the account whose three places are all taken
// (a queued 503 answering the first release), and the installed
// QuellmarkClient offscreen with a driver root view that signs in to that
// account, opens Account and the devices sheet, and frees another device's
// place. The same driver renews a plan (and reads the devices sheet before
// and after), walks a router configuration from "Router & TV" (issue, QR,
// OpenWrt copy, removal), reads a notice from the news sheet, and signs out
// from the page, here and then on all devices, beside a second device of
// the account. The backend's request lines show what reached it; the
// driver reports what the page and the sheets showed.

#include <gtest/gtest.h>

#include <optional>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <nlohmann/json.hpp>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
// The development backend's account with every place taken.
constexpr char kDeviceLimitCode[] = "QM-DEV0-0000-0000-0004";
// The account with an active plan, where a build that signs in by itself lands.
constexpr char kActiveCode[] = "QM-DEV0-0000-0000-0001";
constexpr int kWalkGuardMs = 180000;
const QLatin1String kDriver("devices-driver: ");

// Whether the devices driver's walk is over: done, stopped, or never begun
// because the client had no main window.
bool walkOver(const QString& output) {
  return testing::walkEnded(output, kDriver) ||
         output.contains(QLatin1String("the main window could not be created"));
}

bool writeFile(const QString& path, const QString& text) {
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The driver with the account's code (none: the account a build that signs
// in by itself lands on) and its flow.
QString writeDriver(const QString& dir, const char* accountCode, const char* flow) {
  if (!QDir().mkpath(dir)) return {};
  QString text = testing::MainJobWorld::fileText(QStringLiteral(QM_ACCOUNT_DEVICES_DRIVER));
  const QString code = QStringLiteral(R"(readonly property string accountCode: "")");
  const QString itself = QStringLiteral("readonly property bool signsInByItself: false");
  const QString flowLine = QStringLiteral(R"(readonly property string flow: "devices")");
  if (!text.contains(code) || !text.contains(itself) || !text.contains(flowLine)) return {};
  text.replace(code, QStringLiteral(R"(readonly property string accountCode: "%1")")
                         .arg(QLatin1String(accountCode)));
  text.replace(flowLine,
               QStringLiteral(R"(readonly property string flow: "%1")").arg(QLatin1String(flow)));
  if (kSignsInByItself) {
    text.replace(itself, QStringLiteral("readonly property bool signsInByItself: true"));
  }
  const QString path = dir + QStringLiteral("/account_devices_driver.qml");
  return writeFile(path, text) ? path : QString();
}

// The statuses the backend answered the release with, in order.
QStringList releaseStatuses(const QString& backendText) {
  static const QLatin1String kLine("request: POST /v1/client/devices/release -> ");
  QStringList out;
  for (const QString& line : backendText.split(QLatin1Char('\n'))) {
    const qsizetype at = line.indexOf(kLine);
    if (at >= 0) out << line.mid(at + kLine.size()).trimmed();
  }
  return out;
}

// How many of the backend's request lines name this call with this status.
qsizetype requestCount(const QString& backendText, const QString& call, const char* status) {
  qsizetype count = 0;
  for (const QString& line : backendText.split(QLatin1Char('\n'))) {
    if (line.contains(QStringLiteral("request: ") + call + QStringLiteral(" -> ") +
                      QLatin1String(status))) {
      ++count;
    }
  }
  return count;
}

// The text after "<prefix>" in the first step that starts with it.
std::optional<QString> stepAfter(const QStringList& steps, const QString& prefix) {
  for (const QString& step : steps) {
    if (step.startsWith(prefix)) return step.mid(prefix.size());
  }
  return std::nullopt;
}

// Each of `inOrder` is among the steps, each after the one before it.
void expectInOrder(const QStringList& steps, const QStringList& inOrder, const std::string& seen) {
  qsizetype before = -1;
  for (const QString& step : inOrder) {
    const qsizetype at = steps.indexOf(step);
    EXPECT_GT(at, before) << step.toStdString() << "\n" << seen;
    before = at;
  }
}

TEST(AccountDevicesProgramTest, AFullAccountFreesAPlaceFromTheDevicesSheetAfterAFailedTry) {
  testing::MainJobWorld world("qm-devices-prog");
  ASSERT_FALSE(world.root().empty());
  // The first release meets a server error; the defaults answer the next.
  const QString queue = world.path("queue.json");
  ASSERT_TRUE(writeFile(
      queue, QStringLiteral(
                 R"({"replies":[{"method":"POST","path":"/v1/client/devices/release","status":503,)"
                 R"("json":{"code":"SERVICE_UNAVAILABLE"}}]})")));
  const QString startError =
      world.startBackendAndService({QStringLiteral("--account"), QStringLiteral("device_limit"),
                                    QStringLiteral("--queue"), queue});
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driver = writeDriver(world.path("driver"), kDeviceLimitCode, "devices");
  ASSERT_FALSE(driver.isEmpty());
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(world.driverEnvironment(driver), outputFile));

  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, walkOver);
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString backend = world.backendText();

  const testing::DriverReport report = testing::driverReport(output, kDriver);
  const QStringList& steps = report.steps;
  const std::string seen = report.summary() + "\nbackend (end):\n" +
                           backend.right(4000).toStdString() + "\nclient output (end):\n" +
                           output.right(3000).toStdString();
  EXPECT_EQ(exitCode, 0) << seen;
  ASSERT_TRUE(steps.contains(QStringLiteral("done"))) << seen;

  // The sheet counts the three places taken; the first release fails with
  // the sheet's message, the second frees the place.
  // The account page's row names the limit of three (the development
  // backend's count does not come from the hardware inventory, which the
  // client reads as degraded, so the row reads "up to").
  EXPECT_TRUE(steps.contains(QStringLiteral("devices row 3 of 3")) ||
              steps.contains(QStringLiteral("devices row up to 3")))
      << seen;
  expectInOrder(steps,
                {QStringLiteral("sheet 3 of 3"),
                 QStringLiteral("message Couldn’t free the slot. Refresh and try again."),
                 QStringLiteral("sheet 2 of 3")},
                seen);
  EXPECT_EQ(releaseStatuses(backend), (QStringList{QStringLiteral("503"), QStringLiteral("200")}))
      << seen;
}

// The driver's steps after the client ran it to its end (or the guard).
struct Walk {
  QStringList steps;
  std::string seen;
  int exitCode = -1;
};

Walk walkWith(testing::MainJobWorld& world, const QString& driver) {
  Walk walk;
  const QString outputFile = world.path("client.out");
  if (!world.startClient(world.driverEnvironment(driver), outputFile)) return walk;
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, walkOver);
  walk.exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const testing::DriverReport report = testing::driverReport(output, kDriver);
  walk.steps = report.steps;
  walk.seen = report.summary() + "\nbackend (end):\n" +
              world.backendText().right(4000).toStdString() + "\nclient output (end):\n" +
              output.right(3000).toStdString();
  return walk;
}

// The main job on the account with an active plan, and the driver's `flow`
// walked on it; a start that failed says so in the walk's failure text.
Walk walkOnTheActiveAccount(testing::MainJobWorld& world, const char* flow) {
  const QString startError =
      world.startBackendAndService({QStringLiteral("--account"), QStringLiteral("active")});
  if (!startError.isEmpty()) return Walk{.seen = "no start: " + startError.toStdString()};
  const QString driver =
      writeDriver(world.path("driver"), kSignsInByItself ? "" : kActiveCode, flow);
  if (driver.isEmpty()) return Walk{.seen = "no driver view"};
  return walkWith(world, driver);
}

TEST(AccountDevicesProgramTest, RenewingFromTheAccountPageChangesThePlanInTheClient) {
  testing::MainJobWorld world("qm-plan-prog");
  ASSERT_FALSE(world.root().empty());
  const Walk walk = walkOnTheActiveAccount(world, "planChange");
  EXPECT_EQ(walk.exitCode, 0) << walk.seen;
  ASSERT_TRUE(walk.steps.contains(QStringLiteral("done"))) << walk.seen;
  // The renewal offers the picker; the other plan goes through the plan
  // change sheet, whose confirmation executes it once, and the page's
  // messenger says so.
  EXPECT_TRUE(walk.steps.contains(QStringLiteral("chose family-30"))) << walk.seen;
  EXPECT_TRUE(walk.steps.contains(QStringLiteral("notice Plan changed"))) << walk.seen;
  EXPECT_EQ(world.backendText().count(
                QLatin1String("request: POST /v1/client/subscription/plan-change/execute -> 200")),
            1)
      << walk.seen;
  // The devices sheet seen before the change counted the plan's five
  // places; opened again afterwards it counts the new plan's ten, as the
  // page's row does, not the list it had loaded before.
  const std::optional<QString> before = stepAfter(walk.steps, QStringLiteral("sheet before "));
  const std::optional<QString> row = stepAfter(walk.steps, QStringLiteral("devices row after "));
  const std::optional<QString> after = stepAfter(walk.steps, QStringLiteral("sheet after "));
  ASSERT_TRUE(before && row && after) << walk.seen;
  EXPECT_TRUE(before->endsWith(QLatin1String(" of 5"))) << walk.seen;
  EXPECT_TRUE(row->endsWith(QLatin1String(" 10"))) << walk.seen;
  EXPECT_TRUE(after->endsWith(QLatin1String(" of 10"))) << walk.seen;
}

TEST(AccountDevicesProgramTest, ARouterConfigurationIsIssuedCopiedAsOpenWrtAndRevoked) {
  testing::MainJobWorld world("qm-routers-prog");
  ASSERT_FALSE(world.root().empty());
  const Walk walk = walkOnTheActiveAccount(world, "routers");
  EXPECT_EQ(walk.exitCode, 0) << walk.seen;
  ASSERT_TRUE(walk.steps.contains(QStringLiteral("done"))) << walk.seen;
  const std::optional<QString> slot = stepAfter(walk.steps, QStringLiteral("listed "));
  ASSERT_TRUE(slot.has_value()) << walk.seen;
  EXPECT_TRUE(walk.steps.contains(QStringLiteral("qr shown"))) << walk.seen;

  // The clipboard holds the OpenWrt script of the slot's payload: the
  // backend's first router of an account has the one address 10.66.0.2.
  const std::optional<QString> copied = stepAfter(walk.steps, QStringLiteral("clipboard "));
  ASSERT_TRUE(copied.has_value()) << walk.seen;
  const nlohmann::json clip = nlohmann::json::parse(copied->toStdString(), nullptr, false);
  ASSERT_TRUE(clip.is_string()) << walk.seen;
  const QString script = QString::fromStdString(clip.get<std::string>());
  EXPECT_TRUE(script.startsWith(QLatin1String("uci set network."))) << script.toStdString();
  EXPECT_TRUE(script.contains(QLatin1String(".addresses='10.66.0.2/32'"))) << script.toStdString();
  EXPECT_TRUE(script.contains(QLatin1String(".endpoint_host='192.0.2.30'")))
      << script.toStdString();
  EXPECT_TRUE(script.contains(QLatin1String("\nuci commit network\n"))) << script.toStdString();
  EXPECT_TRUE(walk.steps.contains(QStringLiteral("removed"))) << walk.seen;

  // One issue, the payload fetched for the QR (the copy reuses it), one
  // revoke of the same slot.
  const QString backend = world.backendText();
  const QString slotPath = QStringLiteral("/v1/client/native-configs/") + *slot;
  EXPECT_EQ(requestCount(backend, QStringLiteral("POST /v1/client/native-configs"), "201"), 1)
      << walk.seen;
  EXPECT_EQ(
      requestCount(backend, QStringLiteral("GET ") + slotPath + QStringLiteral("/payload"), "200"),
      1)
      << walk.seen;
  EXPECT_EQ(
      requestCount(backend, QStringLiteral("POST ") + slotPath + QStringLiteral("/revoke"), "200"),
      1)
      << walk.seen;
}

TEST(AccountDevicesProgramTest, BothSignOutsOfTheAccountPageEndTheSessionsAtTheBackend) {
  testing::MainJobWorld world("qm-signout-prog");
  ASSERT_FALSE(world.root().empty());
  const Walk walk = walkOnTheActiveAccount(world, "signOuts");
  EXPECT_EQ(walk.exitCode, 0) << walk.seen;
  ASSERT_TRUE(walk.steps.contains(QStringLiteral("done"))) << walk.seen;
  // A second device of the account signed in beside the client.
  EXPECT_TRUE(walk.steps.contains(QStringLiteral("phone signed in 200"))) << walk.seen;
  // "Sign out" ends this device's session at the backend, once, and leaves
  // the other device's session working; "Sign out on all devices" ends that
  // one too.
  expectInOrder(walk.steps,
                {QStringLiteral("signed out here"), QStringLiteral("phone refresh 200"),
                 QStringLiteral("signed out everywhere"), QStringLiteral("phone refresh 401")},
                walk.seen);
  const QString backend = world.backendText();
  EXPECT_EQ(requestCount(backend, QStringLiteral("POST /v1/client/auth/logout"), "204"), 2)
      << walk.seen;
  // The backend keeps no session of the account: the client's refresh
  // tokens of both sign-ins are refused from now on.
  const nlohmann::json state = nlohmann::json::parse(
      testing::MainJobWorld::fileText(world.path("dev_backend/state.json")).toStdString(), nullptr,
      false);
  ASSERT_TRUE(state.is_object() && state.contains("sessions")) << walk.seen;
  EXPECT_TRUE(state.at("sessions").empty()) << state.at("sessions").dump();
}

TEST(AccountDevicesProgramTest, ReadingANoticeFromTheNewsSheetMarksItReadOnceAndLowersTheCount) {
  testing::MainJobWorld world("qm-news-prog");
  ASSERT_FALSE(world.root().empty());
  const Walk walk = walkOnTheActiveAccount(world, "news");
  EXPECT_EQ(walk.exitCode, 0) << walk.seen;
  ASSERT_TRUE(walk.steps.contains(QStringLiteral("done"))) << walk.seen;
  // The sheet lists the backend's two notices, newest first, and the first
  // page of its articles.
  EXPECT_TRUE(walk.steps.contains(
      QStringLiteral("sheet lists news.notice.notice-dev-0002 news.notice.notice-dev-0001 "
                     "news.article.news-dev-0003 news.article.news-dev-0002")))
      << walk.seen;
  // Both of the backend's notices are unread at first; the tapped one loses
  // its dot and the page's count follows.
  expectInOrder(walk.steps,
                {QStringLiteral("news row 2"), QStringLiteral("notice unread true"),
                 QStringLiteral("notice read"), QStringLiteral("news row 1")},
                walk.seen);
  const QString backend = world.backendText();
  EXPECT_EQ(backend.count(QLatin1String("request: POST /v1/client/notifications/inbox/")), 1)
      << walk.seen;
  EXPECT_EQ(requestCount(backend,
                         QStringLiteral("POST /v1/client/notifications/inbox/notice-dev-0001/read"),
                         "200"),
            1)
      << walk.seen;
  // The driver's binding that failed on purpose at the end: the engine's
  // warning is in the client's log, with the file and line.
  const QString log = testing::MainJobWorld::fileText(world.clientLogPath());
  EXPECT_TRUE(log.contains(QLatin1String("[QML] ")) &&
              log.contains(QLatin1String("account_devices_driver.qml:")) &&
              log.contains(QLatin1String("TypeError: Cannot read property 'width' of null")))
      << log.right(3000).toStdString();
}

}  // namespace
}  // namespace qm::host
