// The catalogue repository against the real development backend program,
// started from an empty temporary folder: a session activated there and
// stored by the session repository, a full fetch, a revalidation answered
// 304, and sign-out.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/catalog/data/vpn_catalog_cache.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/message_capture.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"

namespace qm::client::catalog {
namespace {

using namespace std::chrono_literals;
using client::testing::DevBackendProgram;
using client::testing::MessageCapture;
using client::testing::runTask;
using secure_storage::testing::MemoryVault;

// Follows one signed-in session through the HTTP client, the session repository and the catalogue
// repository, all working against a running backend process and one shared in-memory vault. The
// order matters: the program's base_url line is needed to build the client, sign-in must store a
// session before a fetch, and the full fetch must leave a tag and a snapshot before the
// revalidation can end in a 304. Vault contents and captured log lines show which path each fetch
// took.
TEST(VpnCatalogDevBackend, FetchesRevalidatesAndForgetsTheCatalogueOfASignedInSession) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram program(root);
  const auto base = program.lines("base_url: ", 1);
  ASSERT_EQ(base.size(), 1);
  QStringList lanes;
  // The first word of each lane line is a server id; together they are the catalogue expected
  // below.
  for (const QByteArray& lane : program.lines("lane: ", 4)) {
    lanes << QString::fromUtf8(lane.split(' ').value(0));
  }
  ASSERT_GE(lanes.size(), 4);

  auto backend = std::make_shared<network::HttpControlPlaneClient>(
      client::testing::devBackendClientConfig(QString::fromUtf8(base[0])));
  auto vault = std::make_shared<MemoryVault>();
  Scheduler* clock = &Scheduler::system();
  auto sessions = std::make_shared<session::SessionRepository>(
      backend, vault, clock, &tunnel::NativeReconnectAuthority::instance());
  VpnCatalogRepository repository(backend, vault, clock, sessions);
  MessageCapture debug;

  client::testing::signInWithCode(*backend, *sessions, QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"),
                                  QStringLiteral("pc-1"));

  // Keeps an absent key apart from one that holds an empty string.
  const auto stored = [&](const char* name) {
    const auto it = vault->values.find(QString::fromLatin1(name));
    return it == vault->values.end() ? std::optional<QString>()
                                     : std::optional<QString>(it->second);
  };

  // A full fetch: the fixture's servers, the tag kept.
  const VpnCatalogSnapshot first = runTask(repository.fetchForCurrentSession(900s), 30s);
  QStringList ids;
  for (const auto& server : first.servers) ids << server.id();
  // Both lists are sorted so that the comparison does not depend on the order of the printed lanes
  // or of the reply.
  ids.sort();
  lanes.sort();
  EXPECT_EQ(ids, lanes);
  ASSERT_TRUE(stored(kVpnCatalogEtagKey).has_value());
  const auto snapshotText = stored(kVpnCatalogSnapshotKey);
  const auto fetchedAt = stored(kVpnCatalogFetchedAtKey);
  ASSERT_TRUE(snapshotText && fetchedAt);

  // Time-to-live zero revalidates with the tag; the backend answers 304.
  QTest::qWait(5);
  // Leaves only the second fetch's messages to be searched.
  MessageCapture::lines().clear();
  // A 304 brings no servers, so the equal snapshot has to come from the cache.
  EXPECT_EQ(runTask(repository.fetchForCurrentSession(0s), 30s), first);
  EXPECT_TRUE(MessageCapture::lines().contains(
      QStringLiteral("[VPN-CATALOG] fetch start cachedServers=%1 hasEtag=true").arg(lanes.size())))
      << MessageCapture::lines().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(MessageCapture::lines().contains(
      QStringLiteral("[VPN-CATALOG] fetch 304 hasUsableCachedServers=true cachedServers=%1")
          .arg(lanes.size())))
      << MessageCapture::lines().join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(stored(kVpnCatalogSnapshotKey), snapshotText);
  EXPECT_NE(stored(kVpnCatalogFetchedAtKey), fetchedAt);

  // Sign-out removes every session-bound key; the catalogue has no session.
  runTask(sessions->logout(), 30s);
  for (const QString& key : session::sessionBoundKeys()) {
    EXPECT_EQ(vault->values.count(key), 0u) << key.toStdString();
  }
  // Pins the size of the list, so that a key added to it or dropped from it is noticed here.
  EXPECT_EQ(session::sessionBoundKeys().size(), 17);
  std::string outcome = "ok";
  try {
    runTask(repository.fetchForCurrentSession(900s), 30s);
  } catch (...) {
    // Any exception becomes its type and message as text; "ok" stays only if the fetch succeeds.
    outcome = errorText(std::current_exception()).toStdString();
  }
  EXPECT_EQ(outcome, "SessionExpiredException: No catalog session");
}

}  // namespace
}  // namespace qm::client::catalog
