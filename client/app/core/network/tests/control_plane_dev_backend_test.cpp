// Runs the real development backend program from an empty temporary folder
// and talks to it through the control-plane client: sign in, read the
// catalogue and the account, and fetch a runtime bundle for every lane, each
// checked by the tunnel service's own authenticity check under the key the
// program printed.

#include <QProcess>
#include <QTemporaryDir>

#include <optional>

#include "client/app/core/network/tests/control_plane_test_support.hpp"
#include "service/runtime/runtime_auth.hpp"

namespace qm::client::network::testing {
namespace {

constexpr int kProgramGuardMs = 20000;

class DevBackendProgram {
 public:
  explicit DevBackendProgram(const QTemporaryDir& root) {
    process_.setWorkingDirectory(root.path());
    process_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    process_.setArguments({QStringLiteral("--port"), QStringLiteral("0")});
    QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                     [this] { out_ += process_.readAllStandardOutput(); });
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
  // there are at least `count` of them.
  QList<QByteArray> lines(const QByteArray& prefix, qsizetype count) {
    QList<QByteArray> found;
    static_cast<void>(QTest::qWaitFor(
        [&] {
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

TEST(ControlPlaneDevBackend, SignsInReadsAndFetchesAVerifiedBundlePerLane) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram program(root);
  const auto base = program.lines("base_url: ", 1);
  const auto trust = program.lines("QUELLMARK_RUNTIME_SIGNING_KEYS=", 1);
  ASSERT_EQ(base.size(), 1);
  ASSERT_EQ(trust.size(), 1);
  const runtimeauth::KeySet keys = runtimeauth::TrustedKeys("", "", trust[0].toStdString());
  ASSERT_EQ(keys.size(), 1u);
  const QList<QByteArray> lanes = program.lines("lane: ", 4);
  ASSERT_GE(lanes.size(), 4);

  HttpControlPlaneClientConfig config;
  config.apiBaseUrl = QString::fromUtf8(base[0]);
  config.clientPlatform = QStringLiteral("windows");
  config.channel = QStringLiteral("direct");
  config.territory = QStringLiteral("RU");
  config.clientVersion = QStringLiteral("1.2.3");
  config.origins = ControlPlaneOriginSettings::fromBuild();
  QStringList logs;
  config.log = [&logs](const QString& line) { logs.append(line); };
  HttpControlPlaneClient client(std::move(config));

  ClientDeviceInfo device;
  device.deviceId = QStringLiteral("pc-1");
  device.platform = QStringLiteral("WINDOWS");
  Running<ClientAuthSession> signIn(
      client.activate(QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"), device, std::nullopt));
  const ClientAuthSession session = signIn.get();
  ASSERT_TRUE(session.scopes);
  EXPECT_TRUE(session.scopes->contains(QStringLiteral("vpn:session")));
  EXPECT_TRUE(session.scopes->contains(QStringLiteral("vpn:catalog")));

  Running<ClientCatalogResponse> catalog(client.fetchVpnCatalog(session.accessToken, std::nullopt));
  EXPECT_EQ(catalog.get().servers().size(), lanes.size());
  Running<ClientMeSnapshot> me(client.fetchMe(session.accessToken));
  EXPECT_EQ(failureOf(me), "<none>");

  // A lane line names the server, the protocol and the routing modes served.
  for (const QByteArray& lane : lanes) {
    SCOPED_TRACE(lane.toStdString());
    const QList<QByteArray> parts = lane.split(' ');
    ASSERT_GE(parts.size(), 3);
    for (const QByteArray& mode : parts.mid(2)) {
      RuntimeBundleRequest request;
      request.accessToken = session.accessToken;
      request.serverId = QString::fromUtf8(parts[0]);
      request.protocol = QString::fromUtf8(parts[1]);
      request.routingMode = QString::fromUtf8(mode);
      request.clientPlatform = QStringLiteral("windows");
      Running<ClientRuntimeBundleResponse> fetch(client.fetchRuntimeBundle(std::move(request)));
      const ClientRuntimeBundleResponse bundle = fetch.get();
      const auto verified = runtimeauth::Verify(bundle.bundleJson().toStdString(), keys);
      EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().text());
    }
  }
  for (const QString& line : logs) EXPECT_FALSE(line.contains(session.accessToken));
}

}  // namespace
}  // namespace qm::client::network::testing
