/*
 * Tests the repository that fetches the subscription, keeps it in the vault for one session id and
 * passes entries on to listeners. Repo joins it to a fake backend, a memory vault and a virtual
 * clock, and Seen records what a watch stream delivers. Delayed answers arrive only when a test
 * advances the clock, so entries seen before that come from the cache. The tests follow a refresh
 * into the vault and out to listeners, then the choice between cached entry, fresh answer and
 * error, and last a reply that arrives after its session has ended.
 */
#include "client/app/features/subscription/data/subscription_repository.hpp"

#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/testing/handover_vault.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/message_capture.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::subscription {
namespace {

using namespace std::chrono_literals;
using network::ClientMeSnapshot;
using network::testing::FakeControlPlaneClient;
using qm::client::testing::runTask;
using secure_storage::testing::MemoryVault;
using tunnel::testing::FakeAnswer;

// The tests place and inspect the stored value directly, so this must equal the key that the
// repository uses.
const QString kKey = QStringLiteral("qm_subscription_snapshot");

using LogCapture = client::testing::MessageCapture;

ClientMeSnapshot replyAllowing(bool canConnect) {
  ClientMeSnapshot me;
  me.subscription.status = QStringLiteral("ACTIVE");
  me.subscription.canConnect = canConnect;
  return me;
}

struct Repo {
  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> backend =
      std::make_shared<FakeControlPlaneClient>(&clock);
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<SubscriptionRepository> repo =
      std::make_shared<SubscriptionRepository>(backend, vault, clock);

  // Writes straight into the vault instead of through the repository, so no listener hears of the
  // entry.
  void cache(const QString& sessionId, bool canConnect, UtcMicros fetchedAt) {
    vault->values[kKey] = encodeSubscriptionCache(
        fetchedAt, sessionId,
        SubscriptionSnapshot::fromClient(replyAllowing(canConnect).subscription, {}, {}));
  }
};

// What one listener saw.
struct Seen {
  std::vector<SubscriptionCacheEntry> entries;
  QStringList errors;
  // Set only when the stream ends; an error is recorded in errors and leaves this false.
  bool done = false;
  SubscriptionEntryStream::Listening listening;

  // The callbacks hold this object's address, so it must stay in place for as long as it listens.
  void listen(const SubscriptionEntryStream& stream) {
    listening = stream.listen([this](const SubscriptionCacheEntry& e) { entries.push_back(e); },
                              [this](std::exception_ptr e) { errors << errorTypeName(e); },
                              [this] { done = true; });
  }
};

TEST(SubscriptionRepositoryTest, RefreshWritesTheEnvelopeThenBroadcasts) {
  Repo r;
  r.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(replyAllowing(true), 1s));
  Seen seen;
  // A listener of the fresh entry finds it in the vault already.
  bool cachedFirst = false;
  // Subscribed before the refresh starts, and looks into the vault at the very moment of the
  // broadcast.
  auto listening = r.repo->broadcasts().listen([&](const SubscriptionRepository::Broadcast&) {
    cachedFirst = r.vault->values.contains(kKey);
  });
  const auto refreshed = SharedResult<SubscriptionSnapshot>::fromTask(
      r.repo->refresh(QStringLiteral("t"), QStringLiteral("s1")));
  r.clock.advance(1s);
  ASSERT_TRUE(refreshed.isCompleted());
  EXPECT_TRUE(cachedFirst);
  const auto read = runTask(r.repo->readCacheEntry(QStringLiteral("s1")));
  ASSERT_TRUE(read);
  // The fetch time is when the answer arrived, 1 s after the request went out.
  EXPECT_EQ(read->fetchedAt, r.clock.nowUtc());
  EXPECT_EQ(read->snapshot.canConnect, true);
  // Even an entry just written by a successful refresh reads back as unverified; only the answer
  // itself counts as verified.
  EXPECT_FALSE(runTask(r.repo->readCache(QStringLiteral("s1")))->verified);
  listening.cancel();

  // A session id with a tab reads nothing and writes nothing.
  EXPECT_FALSE(runTask(r.repo->readCacheEntry(QStringLiteral("s\t1"))));
  const auto before = r.vault->values[kKey];
  // A write with this id throws, where a read with it just returned nothing.
  EXPECT_THROW(
      runTask(r.repo->writeCache(read->snapshot, r.clock.nowUtc(), QStringLiteral("s\t1"))),
      ArgumentError);
  EXPECT_EQ(r.vault->values[kKey], before);

  // An unreadable value stays where it is for the next refresh to replace.
  LogCapture log;
  // This is valid JSON but an array, so it is the check for an object that turns it down, not the
  // parser.
  r.vault->values[kKey] = QStringLiteral("[1]");
  EXPECT_FALSE(runTask(r.repo->readCacheEntry(QStringLiteral("s1"))));
  EXPECT_TRUE(LogCapture::has(
      QStringLiteral("[SUBSCRIPTION] Cache entry is not a JSON object, discarding")));
  EXPECT_EQ(r.vault->values[kKey], QStringLiteral("[1]"));
  // Clearing removes the value even though it could not be read as an entry.
  runTask(r.repo->clearCache());
  EXPECT_FALSE(r.vault->values.contains(kKey));
}

TEST(SubscriptionRepositoryTest, WatchShowsTheCacheThenTheFreshAnswer) {
  Repo r;
  // Two hours old but granting access, so the entry is still shown while the fresh read runs.
  r.cache(QStringLiteral("s1"), true, r.clock.nowUtc() - 2h);
  r.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(replyAllowing(false), 1s));
  Seen seen;
  Seen other;
  seen.listen(r.repo->watch(QStringLiteral("t"), QStringLiteral("s1")));
  // The cached entry is delivered while listen() runs, before the clock has moved.
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_TRUE(seen.entries[0].isStale);
  EXPECT_FALSE(seen.entries[0].snapshot.verified);
  EXPECT_EQ(seen.entries[0].fetchedAt, r.clock.nowUtc() - 2h);

  r.clock.advance(1s);
  ASSERT_EQ(seen.entries.size(), 2u);
  EXPECT_FALSE(seen.entries[1].isStale);
  EXPECT_TRUE(seen.entries[1].snapshot.verified);
  // A fresh refusal is shown like any other answer and follows the cached entry that still granted
  // access.
  EXPECT_EQ(seen.entries[1].snapshot.canConnect, false);

  // Another session's broadcasts pass by; a cancelled listener hears nothing.
  r.repo->publishUnverified({}, std::nullopt, QStringLiteral("s2"));
  EXPECT_EQ(seen.entries.size(), 2u);
  seen.listening.cancel();
  r.repo->publishUnverified({}, std::nullopt, QStringLiteral("s1"));
  EXPECT_EQ(seen.entries.size(), 2u);

  // dispose ends the open streams.
  other.listen(r.repo->watch(QStringLiteral("t"), QStringLiteral("s1")));
  r.repo->dispose();
  EXPECT_TRUE(other.done);
  // Its listening was cancelled before dispose, so the end of the stream no longer reaches it.
  EXPECT_FALSE(seen.done);
}

TEST(SubscriptionRepositoryTest, AFailedFetchReachesTheStreamOnlyWithoutACache) {
  LogCapture log;
  Repo r;
  // Set as the default because each of the two watches below sends a request of its own.
  r.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::fail(
      network::ControlPlaneException(503, QStringLiteral("offline")), 1s));

  Seen bare;
  bare.listen(r.repo->watch(QStringLiteral("t"), QStringLiteral("s1")));
  r.clock.advance(1s);
  // With an empty vault the error is all there is to show, but it does not end the stream.
  EXPECT_EQ(bare.errors, QStringList{QStringLiteral("ControlPlaneException")});
  EXPECT_FALSE(bare.done);

  // Added only after the first watch has failed, so that the same failure is now met with an entry
  // at hand.
  r.cache(QStringLiteral("s1"), true, r.clock.nowUtc());
  Seen cached;
  cached.listen(r.repo->watch(QStringLiteral("t"), QStringLiteral("s1")));
  r.clock.advance(1s);
  EXPECT_TRUE(cached.errors.isEmpty());
  // The single entry is the cached one; the failed fetch adds neither an entry nor an error and is
  // only logged.
  EXPECT_EQ(cached.entries.size(), 1u);
  EXPECT_TRUE(
      LogCapture::has(QStringLiteral("[SUBSCRIPTION] Fresh fetch failed: ControlPlaneException")));
  // The stream stays open for later entries of the session.
  r.repo->publishUnverified({}, std::nullopt, QStringLiteral("s1"));
  EXPECT_EQ(cached.entries.size(), 2u);
  // The first watch follows the same session, so its only entry is the one just published, which
  // shows that it kept listening after its error.
  EXPECT_EQ(bare.entries.size(), 1u);
}

// Right after a sign-in the read of the session before is taken over: that
// is no failed check, and the stream says nothing until a real answer or a
// real failure comes.
TEST(SubscriptionRepositoryTest, AReadTakenOverByTheNextSessionIsNoFailure) {
  struct Case {
    const char* what;
    std::exception_ptr failure;
    QStringList errors;
  };
  // Both rows fail after the same delay and with an empty vault, so the type of the error alone
  // decides whether the stream reports it.
  const Case cases[] = {
      {"taken over", std::make_exception_ptr(session::SessionOperationCancelled()), {}},
      {"offline",
       std::make_exception_ptr(network::ControlPlaneException(503, QStringLiteral("offline"))),
       {QStringLiteral("ControlPlaneException")}},
  };
  for (const Case& c : cases) {
    Repo r;
    r.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::error(c.failure, 1s));
    Seen seen;
    seen.listen(r.repo->watch(QStringLiteral("t"), QStringLiteral("s1")));
    r.clock.advance(1s);
    EXPECT_EQ(seen.errors, c.errors) << c.what;
    EXPECT_TRUE(seen.entries.empty()) << c.what;
    EXPECT_FALSE(seen.done) << c.what;
  }
}

// A cached record that allows no connection (as one written at sign-in for
// an account that never subscribed) is not shown while the fresh read runs:
// unverified, it would read as a failed check. It comes only if that read
// fails; a fresh answer replaces it unseen.
TEST(SubscriptionRepositoryTest, ACachedRecordWithoutAccessWaitsForTheFreshRead) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the fresh read fails" : "the fresh read answers");
    Repo r;
    // At one minute old the entry is held back for refusing access, not for its age: the watch
    // test above shows one of two hours at once.
    r.cache(QStringLiteral("s1"), false, r.clock.nowUtc() - 1min);
    r.backend->meAnswers.push(
        fails ? FakeAnswer<ClientMeSnapshot>::fail(
                    network::ControlPlaneException(503, QStringLiteral("offline")), 1s)
              : FakeAnswer<ClientMeSnapshot>::value(replyAllowing(false), 1s));
    Seen seen;
    seen.listen(r.repo->watch(QStringLiteral("t"), QStringLiteral("s1")));
    EXPECT_TRUE(seen.entries.empty());
    r.clock.advance(1s);
    // Either way exactly one entry comes. If the read fails it is the cached one, stale and
    // unverified, and it takes the place of the error; otherwise it is the fresh one, verified.
    ASSERT_EQ(seen.entries.size(), 1u);
    EXPECT_EQ(seen.entries[0].isStale, fails);
    EXPECT_EQ(seen.entries[0].snapshot.verified, !fails);
    EXPECT_TRUE(seen.errors.isEmpty());
  }
}

// The refresh belongs to session-1, whose reply is held back until the account has signed out or
// the next sign-in has taken place. Such a late reply must neither change the vault nor reach a
// listener.
TEST(SubscriptionRepositoryTest, AReplyHeldPastTheAccountsSignOutOrTheNextSignInWritesNothing) {
  using session::testing::Handover;
  for (const auto handover : {Handover::signOut, Handover::nextSignIn}) {
    SCOPED_TRACE(session::testing::handoverName(handover));
    session::testing::HandoverVault w;
    // Built on the parts of the handover vault, including its sessions, which the plain Repo setup
    // does not pass.
    auto repo = std::make_shared<SubscriptionRepository>(w.backend, w.vault, w.clock, w.sessions);
    QStringList broadcast;
    // The first half of a broadcast is its session id, which is all that this test needs to
    // record.
    auto listening = repo->broadcasts().listen(
        [&](const SubscriptionRepository::Broadcast& pair) { broadcast << pair.first; });
    const auto secondEntry =
        w.refreshHeldPastHandover(handover, kKey, replyAllowing(true), replyAllowing(false),
                                  [&](QString accessToken, QString sessionId) {
                                    // The helper supplies the token and session id, so the refresh
                                    // runs for the session that it has signed in.
                                    return repo->refresh(accessToken, sessionId);
                                  });
    EXPECT_FALSE(w.holds(QStringLiteral("session-1")));
    // Comparing with the entry that the helper returned shows that the late reply has not replaced
    // what belongs there after the handover.
    EXPECT_EQ(w.stored(kKey), secondEntry);
    EXPECT_FALSE(broadcast.contains(QStringLiteral("session-1")));
    listening.cancel();
  }
}

}  // namespace
}  // namespace qm::client::subscription
