// The settings screen of the installed client against the development
// backend and the tunnel service, on an empty temporary root in the main
// job's world: signed in and connected, a driver root view switches VPN
// traffic to all traffic, picks a protocol, saves a site, opens Support and
// switches Block ads on and then off, as a person would. The backend's requests, the
// client's log and the vault show what each change did.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <iostream>
#include <optional>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
constexpr int kWalkGuardMs = 240000;

// The backend's requests of `method` to `path`, in either of its log forms.
int requestsTo(const QString& backend, const char* method, const char* path) {
  int count = 0;
  const QString shortForm =
      QStringLiteral("request: %1 %2").arg(QLatin1String(method), QLatin1String(path));
  for (const QString& line : backend.split(QLatin1Char('\n'))) {
    const qsizetype at = line.indexOf(QLatin1String("request: "));
    if (at < 0) continue;
    const QString rest = line.mid(at + 9).trimmed();
    if (rest.startsWith(QLatin1Char('{'))) {
      const QJsonObject record = QJsonDocument::fromJson(rest.toUtf8()).object();
      if (record.value(QLatin1String("method")).toString() == QLatin1String(method) &&
          record.value(QLatin1String("path")).toString() == QLatin1String(path)) {
        ++count;
      }
    } else if (line.mid(at).startsWith(shortForm) &&
               (line.size() == at + shortForm.size() ||
                !line.at(at + shortForm.size()).isLetterOrNumber())) {
      ++count;
    }
  }
  return count;
}

// The connected snapshots the client logged, each reached from another phase.
QStringList connectsIn(const QString& log) {
  static const QRegularExpression line(QStringLiteral(
      R"(\[TUNNEL-STATE\] .*previous=(\S+) phase=connected server=\S+ protocol=\S+ routing=(\S+))"));
  QStringList routings;
  auto it = line.globalMatch(log);
  while (it.hasNext()) {
    const auto match = it.next();
    if (match.captured(1) != QLatin1String("connected")) routings << match.captured(2);
  }
  return routings;
}

std::optional<QString> probeVault(testing::MainJobWorld& world, const QString& key) {
  return world.readVault(QStringLiteral(QM_VAULT_PROBE), key);
}

TEST(SettingsProgramTest, SettingsChangesReachTheServiceTheBackendAndTheVault) {
  testing::MainJobWorld world("qm-settings-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(
      world.startClientOnDriver(QStringLiteral(QM_SETTINGS_DRIVER), kSignsInByItself, outputFile));
  const QString clientLogPath = world.clientLogPath();

  // Marks taken during the driver's pauses: the account requests before
  // Support, and the client's log before Block ads.
  std::optional<int> accountRequestsBeforeSupport;
  std::optional<qsizetype> logBeforeAdBlocking;
  std::optional<int> writesBeforeAdBlocking;
  static const QLatin1String kDriver("settings-driver: ");
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, [&](const QString& out) {
    if (!accountRequestsBeforeSupport && out.contains(QLatin1String("step: sites saved"))) {
      accountRequestsBeforeSupport = requestsTo(world.backendText(), "GET", "/v1/client/me");
    }
    if (!logBeforeAdBlocking && out.contains(QLatin1String("step: ad blocking on settled"))) {
      logBeforeAdBlocking = testing::MainJobWorld::fileText(clientLogPath).size();
      writesBeforeAdBlocking = requestsTo(world.backendText(), "PUT", "/v1/client/settings");
    }
    return testing::walkEnded(out, kDriver);
  });
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(clientLogPath);
  const QString backend = world.backendText();

  const testing::DriverReport report = testing::driverReport(output, kDriver);
  const QStringList& steps = report.steps;
  const std::string seen =
      report.summary() + "\nclient log (end):\n" + clientLog.right(6000).toStdString() +
      "\nbackend (end):\n" + backend.right(4000).toStdString() + "\nservice output (end):\n" +
      QString::fromStdString(world.service()->output()).right(3000).toStdString();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();
  ASSERT_TRUE(steps.contains(QStringLiteral("done"))) << seen;
  EXPECT_TRUE(steps.contains(QStringLiteral("routing saved"))) << seen;
  EXPECT_TRUE(steps.contains(QStringLiteral("protocol saved"))) << seen;
  EXPECT_TRUE(steps.contains(QStringLiteral("sites saved"))) << seen;

  // All traffic through VPN while connected: the service reconnected with
  // it and ended connected so.
  const QStringList connects = connectsIn(clientLog);
  ASSERT_FALSE(connects.isEmpty()) << seen;
  EXPECT_EQ(connects.last(), QStringLiteral("full_tunnel")) << seen;
  static const QRegularExpression lastPhase(QStringLiteral(R"(\[TUNNEL-STATE\] .* phase=(\S+))"));
  QString finalPhase;
  for (auto it = lastPhase.globalMatch(clientLog); it.hasNext();) {
    finalPhase = it.next().captured(1);
  }
  EXPECT_EQ(finalPhase, QStringLiteral("connected")) << seen;

  // Support asks the backend for the account afresh.
  ASSERT_TRUE(accountRequestsBeforeSupport.has_value()) << seen;
  EXPECT_GT(requestsTo(backend, "GET", "/v1/client/me"), *accountRequestsBeforeSupport) << seen;

  // Block ads off: the account setting is written, then the tunnel
  // reconnects once.
  ASSERT_TRUE(logBeforeAdBlocking.has_value() && writesBeforeAdBlocking.has_value()) << seen;
  EXPECT_EQ(requestsTo(backend, "PUT", "/v1/client/settings"), *writesBeforeAdBlocking + 1) << seen;
  EXPECT_EQ(connectsIn(clientLog.mid(*logBeforeAdBlocking)).size(), 1) << seen;

  // The routing mode is stored for the next start.
  EXPECT_EQ(probeVault(world, QStringLiteral("qm_routing_mode")), QStringLiteral("full_tunnel"))
      << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

}  // namespace
}  // namespace qm::host
