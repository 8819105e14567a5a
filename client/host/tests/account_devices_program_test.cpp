// Freeing a device's place from the account page with the installed
// programs: the main job's world on an empty temporary root, the
// development backend holding the account whose three places are all taken
// (a queued 503 answering the first release), and the installed
// QuellmarkClient offscreen with a driver root view that signs in to that
// account, opens Account and the devices sheet, and frees another device's
// place. The backend's request lines show what reached it; the driver
// reports what the page and the sheet showed.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>

#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
// The development backend's account with every place taken.
constexpr char kDeviceLimitCode[] = "QM-DEV0-0000-0000-0004";
constexpr int kWalkGuardMs = 180000;

bool writeFile(const QString& path, const QString& text) {
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString writeDriver(const QString& dir) {
  if (!QDir().mkpath(dir)) return {};
  QString text = testing::MainJobWorld::fileText(QStringLiteral(QM_ACCOUNT_DEVICES_DRIVER));
  const QString code = QStringLiteral(R"(readonly property string accountCode: "")");
  const QString itself = QStringLiteral("readonly property bool signsInByItself: false");
  if (!text.contains(code) || !text.contains(itself)) return {};
  text.replace(code, QStringLiteral(R"(readonly property string accountCode: "%1")")
                         .arg(QLatin1String(kDeviceLimitCode)));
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

TEST(AccountDevicesProgramTest, AFullAccountFreesAPlaceFromTheDevicesSheetAfterAFailedTry) {
  testing::MainJobWorld world("qm-devices-prog");
  ASSERT_FALSE(world.root().empty());
  // The first release meets a server error; the defaults answer the next.
  const QString queue = world.path("queue.json");
  ASSERT_TRUE(writeFile(
      queue, QStringLiteral(
                 R"({"replies":[{"method":"POST","path":"/v1/client/devices/release","status":503,)"
                 R"("json":{"code":"SERVICE_UNAVAILABLE"}}]})")));
  const QString backendError =
      world.startBackend({QStringLiteral("--account"), QStringLiteral("device_limit"),
                          QStringLiteral("--queue"), queue});
  ASSERT_TRUE(backendError.isEmpty()) << backendError.toStdString();
  ASSERT_TRUE(world.installAndStartService());

  const QString driver = writeDriver(world.path("driver"));
  ASSERT_FALSE(driver.isEmpty());
  QProcessEnvironment env = world.clientEnvironment();
  env.insert(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"), driver);
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));

  QDeadlineTimer guard(kWalkGuardMs);
  while (!guard.hasExpired() && world.clientRunning()) {
    const QString out = testing::MainJobWorld::fileText(outputFile);
    if (out.contains(QLatin1String("devices-driver: step: done")) ||
        out.contains(QLatin1String("devices-driver: step: stopped")) ||
        out.contains(QLatin1String("the main window could not be created"))) {
      break;
    }
    QThread::msleep(100);
  }
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString backend = world.backendText();

  QStringList steps;
  QStringList texts;
  for (const QString& raw : output.split(QLatin1Char('\n'))) {
    static const QLatin1String kPrefix("devices-driver: ");
    const qsizetype at = raw.indexOf(kPrefix);
    if (at < 0) continue;
    const QString rest = raw.mid(at + kPrefix.size());
    if (rest.startsWith(QLatin1String("step: "))) steps << rest.mid(6);
    if (rest.startsWith(QLatin1String("texts: "))) texts << rest.mid(7);
  }
  const std::string seen =
      "driver steps:\n" + steps.join(QLatin1Char('\n')).toStdString() +
      "\nthe last texts the window showed:\n" +
      texts.mid(std::max<qsizetype>(0, texts.size() - 6)).join(QLatin1Char('\n')).toStdString() +
      "\nbackend (end):\n" + backend.right(4000).toStdString() + "\nclient output (end):\n" +
      output.right(3000).toStdString();
  EXPECT_EQ(exitCode, 0) << seen;
  ASSERT_TRUE(steps.contains(QStringLiteral("done"))) << seen;

  // The sheet counts the three places taken; the first release fails with
  // the sheet's message, the second frees the place.
  // The account page's row names the limit of three (the development
  // backend reports its usage count as degraded, so the row reads "up to").
  EXPECT_TRUE(steps.contains(QStringLiteral("devices row 3 of 3")) ||
              steps.contains(QStringLiteral("devices row up to 3")))
      << seen;
  const qsizetype full = steps.indexOf(QStringLiteral("sheet 3 of 3"));
  const qsizetype failed =
      steps.indexOf(QStringLiteral("message Couldn’t free the slot. Refresh and try again."));
  const qsizetype freed = steps.indexOf(QStringLiteral("sheet 2 of 3"));
  EXPECT_GE(full, 0) << seen;
  EXPECT_GT(failed, full) << seen;
  EXPECT_GT(freed, failed) << seen;
  EXPECT_EQ(releaseStatuses(backend), (QStringList{QStringLiteral("503"), QStringLiteral("200")}))
      << seen;
}

}  // namespace
}  // namespace qm::host
