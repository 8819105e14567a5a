// The catalogue repository against the real development backend program,
// started from an empty temporary folder: a session activated there and
// stored by the session repository, a full fetch, a revalidation answered
// 304, and sign-out.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/catalog/data/vpn_catalog_cache.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::catalog {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using secure_storage::testing::MemoryVault;

constexpr int kProgramGuardMs = 20000;

// The catalogue's debug lines while alive.
class DebugLines {
 public:
  DebugLines() {
    all().clear();
    previous_ =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
          if (text.startsWith(QLatin1String("[VPN-CATALOG]"))) all().append(text);
        });
  }
  ~DebugLines() { qInstallMessageHandler(previous_); }
  static QStringList& all() {
    static QStringList lines;
    return lines;
  }

 private:
  QtMessageHandler previous_;
};

class DevBackendProgram {
 public:
  explicit DevBackendProgram(const QTemporaryDir& root) {
    process_.setWorkingDirectory(root.path());
    process_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    process_.setArguments({QStringLiteral("--port"), QStringLiteral("0")});
    process_.start();
    EXPECT_TRUE(process_.waitForStarted(kProgramGuardMs));
  }
  ~DevBackendProgram() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kProgramGuardMs);
    }
  }
  // The values of the complete output lines that begin with `prefix`, once
  // there are at least `count`.
  QList<QByteArray> lines(const QByteArray& prefix, qsizetype count) {
    QList<QByteArray> found;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          out_ += process_.readAllStandardOutput();
          found.clear();
          const QList<QByteArray> all = out_.split('\n');
          for (qsizetype i = 0; i + 1 < all.size(); ++i) {
            if (all[i].startsWith(prefix)) found.append(all[i].mid(prefix.size()));
          }
          return found.size() >= count || process_.state() == QProcess::NotRunning;
        },
        kProgramGuardMs));
    return found;
  }

 private:
  QProcess process_;
  QByteArray out_;
};

TEST(VpnCatalogDevBackend, FetchesRevalidatesAndForgetsTheCatalogueOfASignedInSession) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram program(root);
  const auto base = program.lines("base_url: ", 1);
  ASSERT_EQ(base.size(), 1);
  QStringList lanes;
  for (const QByteArray& lane : program.lines("lane: ", 4)) {
    lanes << QString::fromUtf8(lane.split(' ').value(0));
  }
  ASSERT_GE(lanes.size(), 4);

  network::HttpControlPlaneClientConfig config;
  config.apiBaseUrl = QString::fromUtf8(base[0]);
  config.clientPlatform = QStringLiteral("windows");
  config.channel = QStringLiteral("direct");
  config.territory = QStringLiteral("RU");
  config.origins = network::ControlPlaneOriginSettings::fromBuild();
  config.log = [](const QString&) {};
  auto backend = std::make_shared<network::HttpControlPlaneClient>(std::move(config));
  auto vault = std::make_shared<MemoryVault>();
  Scheduler* clock = &Scheduler::system();
  auto sessions = std::make_shared<session::SessionRepository>(
      backend, vault, clock, &tunnel::NativeReconnectAuthority::instance());
  VpnCatalogRepository repository(backend, vault, clock, sessions);
  DebugLines debug;

  network::ClientDeviceInfo device;
  device.deviceId = QStringLiteral("pc-1");
  device.platform = QStringLiteral("WINDOWS");
  const auto reply = runTask(
      backend->activate(QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"), device, std::nullopt), 30s);
  runTask(sessions->persistSession(reply, sessions->generation(),
                                   session::StoredAuthMethod::activationCode));

  const auto stored = [&](const char* name) {
    const auto it = vault->values.find(QString::fromLatin1(name));
    return it == vault->values.end() ? std::optional<QString>()
                                     : std::optional<QString>(it->second);
  };

  // A full fetch: the fixture's servers, the tag kept.
  const VpnCatalogSnapshot first = runTask(repository.fetchForCurrentSession(900s), 30s);
  QStringList ids;
  for (const auto& server : first.servers) ids << server.id();
  ids.sort();
  lanes.sort();
  EXPECT_EQ(ids, lanes);
  ASSERT_TRUE(stored(kVpnCatalogEtagKey).has_value());
  const auto snapshotText = stored(kVpnCatalogSnapshotKey);
  const auto fetchedAt = stored(kVpnCatalogFetchedAtKey);
  ASSERT_TRUE(snapshotText && fetchedAt);

  // Time-to-live zero revalidates with the tag; the backend answers 304.
  QTest::qWait(5);
  DebugLines::all().clear();
  EXPECT_EQ(runTask(repository.fetchForCurrentSession(0s), 30s), first);
  EXPECT_TRUE(DebugLines::all().contains(
      QStringLiteral("[VPN-CATALOG] fetch start cachedServers=%1 hasEtag=true").arg(lanes.size())))
      << DebugLines::all().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(DebugLines::all().contains(
      QStringLiteral("[VPN-CATALOG] fetch 304 hasUsableCachedServers=true cachedServers=%1")
          .arg(lanes.size())))
      << DebugLines::all().join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(stored(kVpnCatalogSnapshotKey), snapshotText);
  EXPECT_NE(stored(kVpnCatalogFetchedAtKey), fetchedAt);

  // Sign-out removes every session-bound key; the catalogue has no session.
  runTask(sessions->logout(), 30s);
  for (const QString& key : session::sessionBoundKeys()) {
    EXPECT_EQ(vault->values.count(key), 0u) << key.toStdString();
  }
  EXPECT_EQ(session::sessionBoundKeys().size(), 17);
  std::string outcome = "ok";
  try {
    runTask(repository.fetchForCurrentSession(900s), 30s);
  } catch (...) {
    outcome = errorText(std::current_exception()).toStdString();
  }
  EXPECT_EQ(outcome, "SessionExpiredException: No catalog session");
}

}  // namespace
}  // namespace qm::client::catalog
