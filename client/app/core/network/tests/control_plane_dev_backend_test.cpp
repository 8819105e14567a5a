// Runs the real development backend program from an empty temporary folder
// and talks to it through the control-plane client: sign in, read the
// catalogue and the account, and fetch a runtime bundle for every lane, each
// checked by the tunnel service's own authenticity check under the key the
// program printed.

#include <QTemporaryDir>

#include "client/app/core/network/tests/control_plane_test_support.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"
#include "service/runtime/runtime_auth.hpp"

namespace qm::client::network::testing {
namespace {

using client::testing::DevBackendProgram;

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

  HttpControlPlaneClientConfig config =
      client::testing::devBackendClientConfig(QString::fromUtf8(base[0]));
  config.clientVersion = QStringLiteral("1.2.3");
  QStringList logs;
  config.log = [&logs](const QString& line) { logs.append(line); };
  HttpControlPlaneClient client(std::move(config));

  const ClientAuthSession session = client::testing::activateDevice(
      client, QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"), QStringLiteral("pc-1"));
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
