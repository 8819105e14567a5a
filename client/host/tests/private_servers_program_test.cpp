// A person's own server survives a restart and connects: the main job's
// world on an empty temporary root (the development backend, the install
// steps and the tunnel service started through the simulated service
// manager) and the installed QuellmarkClient offscreen in its private
// keyring. A driver root view pastes a WireGuard configuration into "My
// servers" and saves it; the client is ended and started again, and the
// driver finds the server listed and connects it, which the service carries
// out with its stand-in engine. Home then names the server in its location
// line, never "Automatic", and follows a rename made while connected (the
// window's picture goes to QM_SCREENSHOT_DIR as own-server-renamed.png when
// that is set); the driver then disconnects it.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStringList>
#include <QThread>

#include <iostream>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
constexpr char kHandSignInCode[] = "QM-DEV0-0000-0000-0001";
constexpr int kWalkGuardMs = 120000;

// A plain WireGuard configuration of a server at a documentation address.
constexpr char kConfig[] =
    "[Interface]\\n"
    "PrivateKey = AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\\n"
    "Address = 10.8.0.2/32\\n"
    "DNS = 10.8.0.1\\n"
    "\\n"
    "[Peer]\\n"
    "PublicKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=\\n"
    "AllowedIPs = 0.0.0.0/0\\n"
    "Endpoint = 192.0.2.50:51820\\n"
    "PersistentKeepalive = 25\\n";

QString writeDriver(const QString& dir, const char* walk) {
  if (!QDir().mkpath(dir)) return {};
  QString text = testing::MainJobWorld::fileText(QStringLiteral(QM_PRIVATE_SERVERS_DRIVER));
  const auto set = [&text](const char* name, const QString& value) {
    const QString unset = QStringLiteral(R"(readonly property string %1: "")").arg(name);
    if (!text.contains(unset)) return false;
    text.replace(unset, QStringLiteral(R"(readonly property string %1: "%2")").arg(name, value));
    return true;
  };
  if (!set("walk", QLatin1String(walk)) || !set("configText", QLatin1String(kConfig))) return {};
  if (!kSignsInByItself && !set("signInCode", QLatin1String(kHandSignInCode))) return {};
  const QString path = dir + QStringLiteral("/private_servers_driver.qml");
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
  return path;
}

// The driver's steps of one start.
QStringList stepsOf(const QString& output) {
  static const QLatin1String kPrefix("servers-driver: step: ");
  QStringList steps;
  for (const QString& raw : output.split(QLatin1Char('\n'))) {
    const qsizetype at = raw.indexOf(kPrefix);
    if (at >= 0) steps << raw.mid(at + kPrefix.size());
  }
  return steps;
}

// Runs one start of the client with the driver's `walk` until it says done
// or stops; its steps, and whether it ended with exit code 0.
QStringList runWalk(testing::MainJobWorld& world, const char* walk, const QString& output,
                    int* exitCode) {
  const QString driver = writeDriver(world.path(std::string("driver-") + walk), walk);
  if (driver.isEmpty()) return {QStringLiteral("no driver")};
  if (!world.startClient(world.driverEnvironment(driver), output)) {
    return {QStringLiteral("not started")};
  }
  testing::awaitClientOutput(world, output, kWalkGuardMs, [](const QString& out) {
    return out.contains(QLatin1String("servers-driver: step: done"));
  });
  *exitCode = world.stopClient();
  return stepsOf(testing::MainJobWorld::fileText(output));
}

QString stepStarting(const QStringList& steps, const QString& start) {
  for (const QString& step : steps) {
    if (step.startsWith(start)) return step.mid(start.size());
  }
  return {};
}

TEST(PrivateServersProgramTest, APastedServerIsKeptAcrossARestartAndConnects) {
  testing::MainJobWorld world("qm-servers-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  int savedExit = -1;
  const QString savedOut = world.path("client-save.out");
  const QStringList saveSteps = runWalk(world, "save", savedOut, &savedExit);
  const QString clientLogFile = world.clientLogPath();
  const auto seen = [&](const QStringList& steps, const QString& out) {
    return "driver steps:\n" + steps.join(QLatin1Char('\n')).toStdString() +
           "\nclient output (end):\n" +
           testing::MainJobWorld::fileText(out).right(4000).toStdString() +
           "\nclient log (end):\n" +
           testing::MainJobWorld::fileText(clientLogFile).right(6000).toStdString() +
           "\nservice output (end):\n" +
           QString::fromStdString(world.service()->output()).right(3000).toStdString();
  };
  EXPECT_EQ(savedExit, 0);
  const QString savedAs = stepStarting(saveSteps, QStringLiteral("saved "));
  ASSERT_TRUE(savedAs.endsWith(QLatin1String(" Lab server"))) << seen(saveSteps, savedOut);
  const QString id = savedAs.section(QLatin1Char(' '), 0, 0);
  ASSERT_FALSE(id.isEmpty());
  EXPECT_TRUE(saveSteps.contains(QStringLiteral("typed the name Lab server")))
      << seen(saveSteps, savedOut);
  // Reviewing the pasted server leaves no script error behind.
  for (const char* error : {"TypeError", "ReferenceError"}) {
    EXPECT_FALSE(testing::MainJobWorld::fileText(clientLogFile).contains(QLatin1String(error)))
        << seen(saveSteps, savedOut);
  }

  // A new start of the client finds the server in the vault and connects it.
  int connectExit = -1;
  const QString connectOut = world.path("client-connect.out");
  const QStringList connectSteps = runWalk(world, "connect", connectOut, &connectExit);
  EXPECT_EQ(connectExit, 0);
  EXPECT_EQ(stepStarting(connectSteps, QStringLiteral("listed ")),
            id + QStringLiteral(" Lab server"))
      << seen(connectSteps, connectOut);
  EXPECT_TRUE(connectSteps.contains(QStringLiteral("connected ") + id))
      << seen(connectSteps, connectOut);
  // Home names the person's own server, before and after the rename.
  EXPECT_TRUE(connectSteps.contains(QStringLiteral("band server Lab server")))
      << seen(connectSteps, connectOut);
  EXPECT_TRUE(connectSteps.contains(QStringLiteral("renamed ") + id +
                                    QStringLiteral(" Office VPN connected")))
      << seen(connectSteps, connectOut);
  EXPECT_TRUE(connectSteps.contains(QStringLiteral("band server Office VPN")))
      << seen(connectSteps, connectOut);
  for (const QString& step : connectSteps) {
    EXPECT_FALSE(step.startsWith(QLatin1String("band ")) &&
                 !step.startsWith(QLatin1String("band server ")))
        << step.toStdString();
  }
  EXPECT_TRUE(connectSteps.contains(QStringLiteral("done"))) << seen(connectSteps, connectOut);
  const QImage picture(world.path("driver-connect") + QStringLiteral("/own-server.png"));
  EXPECT_FALSE(picture.isNull()) << seen(connectSteps, connectOut);
  const QString shots = qEnvironmentVariable("QM_SCREENSHOT_DIR");
  if (!shots.isEmpty() && !picture.isNull()) {
    EXPECT_TRUE(picture.save(QDir(shots).filePath(QStringLiteral("own-server-renamed.png"))));
  }
  // Connected to the own server, the host's routing mode names no setting of
  // this device: home notes that in the client's log and its console at most
  // once, however many snapshots and home pages it went through. Whether it
  // is noted at all depends on when the snapshots came: home reads the
  // host's routing mode only from the snapshots that change while it is
  // shown, and this walk connects, renames and disconnects on "My servers",
  // where home is gone; a busy machine may finish every change of the
  // tunnel before the walk is back on home. (Home's own tests show the note
  // for a private profile's snapshot.)
  const QLatin1String ignored("[HOME] Ignoring host routing mode: FormatException");
  EXPECT_LE(testing::MainJobWorld::fileText(clientLogFile).count(ignored), 1)
      << seen(connectSteps, connectOut);
  EXPECT_LE(testing::MainJobWorld::fileText(connectOut).count(ignored), 1)
      << seen(connectSteps, connectOut);
  // The service heard the connect (the private profile's, as the backend
  // issued no session for it).
  EXPECT_NE(world.service()->output().find("\"event_name\":\"ConnectRequested\""),
            std::string::npos)
      << seen(connectSteps, connectOut);
  EXPECT_EQ(world.backendText().count(QLatin1String("request: POST /v1/client/vpn/session")), 0)
      << world.backendText().toStdString();
  if (HasFailure()) std::cerr << seen(connectSteps, connectOut) << std::endl;
}

}  // namespace
}  // namespace qm::host
