// The desktop shell of the installed client, in the main job's world on an
// empty temporary root (the development backend, the install steps, the
// tunnel service through the simulated service manager): QuellmarkClient runs
// offscreen with the shell proof switched on and a driver root view that
// takes a new user to the home page. The test then works the tray stand-in
// in the desktop folder as a person works a tray: its menu connects, the
// tray file and the toast log follow, a second start asks the first to show
// its window, and TERM still ends the client with nothing of the tray left.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <functional>
#include <iostream>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"
#include "client/host/tests/tray_socket.hpp"

namespace qm::host {
namespace {

using testing::askTray;

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
// Guards against a hung walk only; nothing is timed.
constexpr int kWalkGuardMs = 120000;

// Polls `done` until it holds or the walk's guard runs out.
bool waitUntil(const std::function<bool()>& done, int guardMs = kWalkGuardMs) {
  return testing::waitUntil(done, guardMs);
}

QString writeDriver(const QString& dir) {
  return testing::MainJobWorld::writeDriverView(QStringLiteral(QM_DESKTOP_SHELL_DRIVER), dir,
                                                kSignsInByItself);
}

QStringList proofEventNames(const QString& file) {
  QStringList names;
  for (const QString& line :
       testing::MainJobWorld::fileText(file).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    names
        << QJsonDocument::fromJson(line.toUtf8()).object().value(QLatin1String("event")).toString();
  }
  return names;
}

QJsonObject jsonFile(const QString& file) {
  return QJsonDocument::fromJson(testing::MainJobWorld::fileText(file).toUtf8()).object();
}

TEST(DesktopShellProgramTest, TheTrayMenuConnectsAReopenIsHeardAndTermLeavesNoTray) {
  testing::MainJobWorld world("qm-shell-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driver = writeDriver(world.path("driver"));
  ASSERT_FALSE(driver.isEmpty());
  const QString proofDir = world.path("shell-proof");
  QProcessEnvironment env = world.driverEnvironment(driver);
  env.insert(QStringLiteral("QUELLMARK_DESKTOP_SHELL_PROOF_DIR"), proofDir);
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));
  const QString proof = proofDir + QStringLiteral("/windows-shell-proof.jsonl");
  const QString startupLog = proofDir + QStringLiteral("/windows-shell-startup.log");
  const QString desktop =
      QString::fromStdString(world.service()->var("QUELLMARK_DESKTOP_DIR").native());
  const auto seen = [&] {
    return "client output (end):\n" +
           testing::MainJobWorld::fileText(outputFile).right(4000).toStdString() +
           "\nproof (end):\n" + testing::MainJobWorld::fileText(proof).right(3000).toStdString() +
           "\ndesktop folder: " +
           QDir(desktop).entryList(QDir::Files | QDir::System).join(QLatin1Char(' ')).toStdString();
  };

  ASSERT_TRUE(waitUntil([&] {
                return !world.clientRunning() ||
                       testing::MainJobWorld::fileText(outputFile)
                           .contains(QLatin1String("shell-driver: step: home ready"));
              }) &&
              world.clientRunning())
      << seen();

  // The shell started under its own name, with the close intercepted.
  const QStringList events = proofEventNames(proof);
  for (const char* event : {"start_entered", "prevent_close_enabled", "shell_started"}) {
    EXPECT_TRUE(events.contains(QLatin1String(event))) << event << "\n" << seen();
  }
  const QString startup = testing::MainJobWorld::fileText(startupLog);
  EXPECT_TRUE(startup.contains(QLatin1String(" integration_start_entered")))
      << startup.toStdString();
  EXPECT_TRUE(startup.contains(
      QLatin1String(" shell_integration_type details=TrayDesktopShellIntegration")))
      << startup.toStdString();

  // The tray of this client: tray-<pid>.json and its socket.
  QString pid;
  ASSERT_TRUE(waitUntil([&] {
    const QStringList trays = QDir(desktop).entryList({QStringLiteral("tray-*.json")}, QDir::Files);
    if (trays.size() != 1) return false;
    pid = trays.front().mid(5, trays.front().size() - 10);
    return true;
  })) << seen();
  const QString trayFile = desktop + QStringLiteral("/tray-") + pid + QStringLiteral(".json");
  const QString traySocket = desktop + QStringLiteral("/tray-") + pid + QStringLiteral(".sock");
  const QString toastLog = desktop + QStringLiteral("/toasts-") + pid + QStringLiteral(".jsonl");
  EXPECT_TRUE(waitUntil([&] {
    return jsonFile(trayFile).value(QLatin1String("tooltip")).toString() ==
           QLatin1String("Quellmark VPN - Not connected");
  })) << testing::MainJobWorld::fileText(trayFile).toStdString();

  // Connect from the tray's menu.
  EXPECT_EQ(askTray(traySocket, R"({"request":"menu","key":"connect"})"),
            QByteArray(R"({"ok":true})"));
  const bool connected = waitUntil([&] {
    const QJsonObject tray = jsonFile(trayFile);
    return tray.value(QLatin1String("tooltip")).toString() ==
               QLatin1String("Quellmark VPN - Connected") &&
           tray.value(QLatin1String("icon"))
               .toString()
               .endsWith(QLatin1String("tray_icon_connected.ico"));
  });
  EXPECT_TRUE(connected) << testing::MainJobWorld::fileText(trayFile).toStdString() << seen();
  int connectedToasts = -1;
  EXPECT_TRUE(waitUntil([&] {
    connectedToasts = 0;
    for (const QString& line :
         testing::MainJobWorld::fileText(toastLog).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const QJsonObject toast = QJsonDocument::fromJson(line.toUtf8()).object();
      if (toast.value(QLatin1String("title")).toString() == QLatin1String("Quellmark connected")) {
        ++connectedToasts;
      }
    }
    return connectedToasts > 0;
  })) << testing::MainJobWorld::fileText(toastLog).toStdString();
  // Statistics keep arriving while connected; they raise no further toast.
  QThread::msleep(2000);
  EXPECT_EQ(testing::MainJobWorld::fileText(toastLog).count(QLatin1String("Quellmark connected")),
            1)
      << testing::MainJobWorld::fileText(toastLog).toStdString();

  // A second start hands over to this one, which shows its window.
  QProcess second;
  second.setProcessEnvironment(env);
  second.setWorkingDirectory(QString::fromStdString(world.root().native()));
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(QString::fromStdString(world.service()->admitted().native()), {});
  ASSERT_TRUE(second.waitForFinished(kWalkGuardMs)) << second.readAll().toStdString();
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  EXPECT_TRUE(waitUntil([&] {
    return proofEventNames(proof).contains(QLatin1String("windows_manual_reopen_received"));
  })) << seen();

  // TERM still ends the client with 0 and the tray goes with it.
  const int exitCode = world.stopClient();
  EXPECT_EQ(exitCode, 0) << seen();
  EXPECT_TRUE(QDir(desktop)
                  .entryList({QStringLiteral("tray-") + pid + QStringLiteral(".*")},
                             QDir::Files | QDir::System | QDir::Hidden)
                  .isEmpty())
      << seen();
  if (HasFailure()) std::cerr << seen() << std::endl;
}

}  // namespace
}  // namespace qm::host
