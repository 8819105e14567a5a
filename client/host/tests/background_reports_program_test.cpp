// The background reports of the installed client: the main job's world on an
// empty temporary root, signed in, with the diagnostics consent written into
// the keyring before the client starts. A connect that the backend refuses
// (a queued failure reply) is reported to the backend as a network
// diagnosis and as a connection failure event while the person consents,
// and neither reaches the backend, nor stays queued in the vault, while they
// do not.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <iostream>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
constexpr int kWalkGuardMs = 120000;
// How long reports may still arrive once the connect has ended.
constexpr int kReportGraceMs = 10000;

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The home driver, signing in by hand where the build does not by itself.
QString writeDriver(const QString& dir) {
  return testing::MainJobWorld::writeDriverView(QStringLiteral(QM_HOME_CONNECT_DRIVER), dir,
                                                kSignsInByItself);
}

// Runs the vault probe in the world's keyring; its output, or none when it
// failed.
std::optional<QString> probeVault(testing::MainJobWorld& world, const QStringList& arguments,
                                  const std::string& name) {
  return world.runVaultProbe(QStringLiteral(QM_VAULT_PROBE), arguments, name);
}

struct ReportRun {
  QString backend;
  QString vaultQueue;
  std::string seen;
};

// One run: the backend with the refused connect queued, the consent in the
// keyring, the client walked to its connect, then the reports' grace.
ReportRun runWithConsent(bool consent) {
  ReportRun run;
  testing::MainJobWorld world(consent ? "qm-reports-on" : "qm-reports-off");
  if (world.root().empty()) return run;
  const QString queue = world.path("refusals.json");
  // Refused without a retry, for every candidate the coordinator tries.
  QByteArray replies = R"({"replies":[)";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) replies += ',';
    replies += R"({"method":"POST","path":"/v1/client/vpn/session","status":400,)"
               R"("json":{"error":"invalid_request"}})";
  }
  replies += "]}";
  if (!writeFile(queue, replies)) {
    ADD_FAILURE() << "the reply queue was not written";
    return run;
  }
  const QString backendError = world.startBackend({QStringLiteral("--queue"), queue});
  if (!backendError.isEmpty()) {
    ADD_FAILURE() << backendError.toStdString();
    return run;
  }
  if (!world.installAndStartService()) {
    ADD_FAILURE() << "the service did not start";
    return run;
  }
  const auto written =
      probeVault(world,
                 {QStringLiteral("write"), QStringLiteral("qm_diagnostics_consent"),
                  consent ? QStringLiteral("true") : QStringLiteral("false")},
                 "probe-write.out");
  if (!written) {
    ADD_FAILURE() << "the consent was not written";
    return run;
  }

  const QString driver = writeDriver(world.path("driver"));
  if (driver.isEmpty()) {
    ADD_FAILURE() << "the driver was not written";
    return run;
  }
  const QString outputFile = world.path("client.out");
  if (!world.startClient(world.driverEnvironment(driver), outputFile)) {
    ADD_FAILURE() << "the client did not start";
    return run;
  }
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, [](const QString& out) {
    return testing::walkEnded(out, QLatin1String("home-driver: "));
  });
  // Reports run detached from the connect: a moment for them to land, or,
  // with consent, until both did.
  QDeadlineTimer grace(kReportGraceMs);
  while (!grace.hasExpired() && world.clientRunning()) {
    const QString text = world.backendText();
    if (text.contains(QLatin1String("POST /v1/client/network-diagnosis")) &&
        text.contains(QLatin1String("POST /v1/client/diagnostics/events"))) {
      break;
    }
    QThread::msleep(100);
  }
  world.stopClient();
  run.backend = world.backendText();
  const auto stored =
      probeVault(world, {QStringLiteral("read"), QStringLiteral("qm_client_observability_queue")},
                 "probe-read.out");
  run.vaultQueue = stored.value_or(QStringLiteral("<the probe failed>"));
  const QString clientLog = testing::MainJobWorld::fileText(world.clientLogPath());
  run.seen = "client output (end):\n" +
             testing::MainJobWorld::fileText(outputFile).right(4000).toStdString() +
             "\nclient log (end):\n" + clientLog.right(6000).toStdString() + "\nbackend (end):\n" +
             run.backend.right(4000).toStdString();
  return run;
}

TEST(BackgroundReportsProgramTest, ARefusedConnectIsReportedOnlyWithConsent) {
  const ReportRun on = runWithConsent(true);
  ASSERT_TRUE(on.backend.contains(QLatin1String("POST /v1/client/vpn/session -> 400"))) << on.seen;
  // One report per attempt the coordinator made.
  EXPECT_GE(on.backend.count(QLatin1String("POST /v1/client/network-diagnosis -> 201")), 1)
      << on.seen;
  EXPECT_EQ(on.backend.count(QLatin1String("POST /v1/client/diagnostics/events -> 202")), 1)
      << on.seen;

  const ReportRun off = runWithConsent(false);
  ASSERT_TRUE(off.backend.contains(QLatin1String("POST /v1/client/vpn/session -> 400")))
      << off.seen;
  EXPECT_FALSE(off.backend.contains(QLatin1String("/v1/client/network-diagnosis"))) << off.seen;
  EXPECT_FALSE(off.backend.contains(QLatin1String("/v1/client/diagnostics/events"))) << off.seen;
  EXPECT_TRUE(off.vaultQueue.contains(QLatin1String("<absent>"))) << off.vaultQueue.toStdString();
  if (HasFailure()) std::cerr << on.seen << "\n----\n" << off.seen << std::endl;
}

}  // namespace
}  // namespace qm::host
