// The catalogue repository: one fetch per session identity, freshness by
// time-to-live, the conditional request and its 304 recovery, and the
// guards that keep a superseded session's fetch from writing anything.

#include <gtest/gtest.h>

#include "client/app/features/catalog/data/vpn_catalog_cache.hpp"
#include "client/app/features/catalog/tests/catalog_repository_fixture.hpp"

namespace qm::client::catalog {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using network::ClientCatalogResponse;
using testing::begin;
using testing::CatalogFixture;
using testing::catalogReply;
using testing::outcomeOf;
using testing::valueOf;
using tunnel::testing::FakeAnswer;
using Answer = FakeAnswer<ClientCatalogResponse>;

// Exercises VpnCatalogRepository with scripted backend answers, an in-memory vault and a clock
// moved by hand, all held by CatalogFixture. A typical test queues its answers, begins one or more
// fetches, advances the clock until delayed answers arrive, and then compares the outcome, the
// recorded requests and the stored keys. Answers have to be queued before the call that uses them,
// and a sign-in or disposal meant to interrupt a fetch has to come before the clock moves.
// Recorded requests are pairs of access token and tag.
const QString kEtagKey = QString::fromLatin1(kVpnCatalogEtagKey);
const QString kSnapshotKey = QString::fromLatin1(kVpnCatalogSnapshotKey);

QStringList serverIds(const VpnCatalogSnapshot& snapshot) {
  QStringList ids;
  for (const auto& server : snapshot.servers) ids << server.id();
  return ids;
}

TEST(VpnCatalogRepositoryFetch, TwoCallersWithAStaleCacheShareOneRequest) {
  CatalogFixture f;
  f.signIn();
  // A single answer, due after 1 s, so the second call begins while the first request is still
  // open.
  f.backend->catalogAnswers.push(
      Answer::value(catalogReply({"de-1"}, QStringLiteral("\"v1\"")), 1s));
  auto first = begin(f.repo.fetchForCurrentSession(300s));
  auto second = begin(f.repo.fetchForCurrentSession(300s));
  f.clock.advance(1s);
  ASSERT_EQ(outcomeOf(first), "ok");
  ASSERT_EQ(outcomeOf(second), "ok");
  EXPECT_EQ(serverIds(valueOf(first)), QStringList{QStringLiteral("de-1")});
  EXPECT_EQ(serverIds(valueOf(second)), QStringList{QStringLiteral("de-1")});
  // Both callers got the servers, so the second one joined the open request instead of sending its
  // own.
  EXPECT_EQ(f.backend->catalogRequests.size(), 1u);
  EXPECT_EQ(f.stored(kVpnCatalogEtagKey), QStringLiteral("\"v1\""));
}

TEST(VpnCatalogRepositoryFetch, FreshnessIsMeasuredFromTheFetchStartAndAFutureTimeIsStale) {
  // The first answer takes 10 s, so an age counted from the answer instead
  // of the request would still be fresh at 900 s.
  constexpr auto kAnswerDelay = 10s;
  struct Case {
    const char* name;
    // Counted from the moment the first fetch begins, so it includes the 10 s its answer takes.
    std::chrono::seconds sinceStart;
    std::chrono::seconds ttl;
    std::optional<std::chrono::seconds> fetchedAtAhead;
    bool requests;
  };
  // Fresh means strictly younger than the time-to-live: 899 s of 900 sends nothing, 900 s does. A
  // time 200 s ahead is within what the cache still reads back, so it is the repository that has
  // to treat it as stale.
  for (const Case& c : {Case{"899 s of 900", 899s, 900s, std::nullopt, false},
                        Case{"900 s of 900", 900s, 900s, std::nullopt, true},
                        Case{"fetched 200 s ahead", kAnswerDelay, 900s, 200s, true},
                        Case{"ttl zero", kAnswerDelay, 0s, std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    CatalogFixture f;
    f.signIn();
    f.backend->catalogAnswers.push(
        Answer::value(catalogReply({"de-1"}, QStringLiteral("\"v1\"")), kAnswerDelay));
    auto first = begin(f.repo.fetchForCurrentSession(900s));
    f.clock.advance(kAnswerDelay);
    ASSERT_EQ(outcomeOf(first), "ok");
    // The answer delay has already passed. For the 900 s row this adds 890 s, which makes the age
    // 900 s from the request but only 890 s from the answer.
    f.clock.advance(c.sinceStart - kAnswerDelay);
    if (c.fetchedAtAhead)
      f.store(kVpnCatalogFetchedAtKey, formatIso8601Utc(f.clock.nowUtc() + *c.fetchedAtAhead));
    // Queued for each row, but left unused by the one that must not send a request.
    f.backend->catalogAnswers.push(Answer::value(ClientCatalogResponse::notModified(std::nullopt)));
    const auto snapshot = runTask(f.repo.fetchForCurrentSession(c.ttl));
    EXPECT_EQ(serverIds(snapshot), QStringList{QStringLiteral("de-1")});
    // The servers are the same with or without a revalidation, so only the number of requests
    // tells the two apart.
    ASSERT_EQ(f.backend->catalogRequests.size(), c.requests ? 2u : 1u);
    // A revalidation always carries the stored tag.
    if (c.requests) {
      EXPECT_EQ(f.backend->catalogRequests[1].second, QStringLiteral("\"v1\""));
    }
  }
}

TEST(VpnCatalogRepositoryFetch, A304WithoutUsableCacheDropsTheTagAndAsksOnceMoreWithoutIt) {
  for (const bool secondIsFull : {true, false}) {
    SCOPED_TRACE(secondIsFull ? "then 200" : "then 304 again");
    CatalogFixture f;
    f.signIn();
    // A tag with no snapshot beside it: the backend may answer 304 to it, but there is nothing to
    // reuse.
    f.store(kVpnCatalogEtagKey, QStringLiteral("\"orphan\""));
    f.backend->catalogAnswers.push(
        Answer::value(ClientCatalogResponse::notModified(QStringLiteral("\"orphan\""))));
    f.backend->catalogAnswers.push(
        Answer::value(secondIsFull ? catalogReply({"fi-1"}, std::nullopt)
                                   : ClientCatalogResponse::notModified(std::nullopt)));
    auto result = begin(f.repo.fetch(QStringLiteral("access-1")));
    // Neither answer is delayed, so both requests are made without advancing the clock.
    ASSERT_EQ(f.backend->catalogRequests.size(), 2u);
    EXPECT_EQ(f.backend->catalogRequests[0].second, QStringLiteral("\"orphan\""));
    // The repeat carries no tag, which asks for the full catalogue.
    EXPECT_EQ(f.backend->catalogRequests[1].second, std::nullopt);
    // Gone in both rounds: the old tag is deleted, and the second answer brings no new one.
    EXPECT_EQ(f.stored(kVpnCatalogEtagKey), std::nullopt);
    if (secondIsFull) {
      EXPECT_EQ(outcomeOf(result), "ok");
      EXPECT_TRUE(f.stored(kVpnCatalogSnapshotKey).has_value());
    } else {
      // The repeat happens only once. A second 304 ends in an error instead of another request,
      // and no snapshot is stored.
      EXPECT_EQ(outcomeOf(result), "FormatException: 304 response without usable cached catalog");
      EXPECT_EQ(f.stored(kVpnCatalogSnapshotKey), std::nullopt);
    }
  }
}

TEST(VpnCatalogRepositoryFetch, A304WithUsableCacheRenewsOnlyTheFetchedAtTime) {
  CatalogFixture f;
  f.signIn();
  f.backend->catalogAnswers.push(
      Answer::value(catalogReply({"de-1", "nl-1"}, QStringLiteral("\"v1\""))));
  const auto first = runTask(f.repo.fetchForCurrentSession(900s));
  const auto snapshotText = f.stored(kVpnCatalogSnapshotKey);
  const auto fetchedAt = f.stored(kVpnCatalogFetchedAtKey);
  // Moves the time on so that the renewed fetched-at value must differ from the first.
  f.clock.advance(60s);
  f.backend->catalogAnswers.push(Answer::value(ClientCatalogResponse::notModified(std::nullopt)));
  // A time-to-live of zero forces the request although the cache is only 60 s old; the result is
  // the cached snapshot.
  EXPECT_EQ(runTask(f.repo.fetchForCurrentSession(0s)), first);
  EXPECT_EQ(f.stored(kVpnCatalogSnapshotKey), snapshotText);
  // The 304 carried no tag of its own, and the stored one still stays.
  EXPECT_EQ(f.stored(kVpnCatalogEtagKey), QStringLiteral("\"v1\""));
  EXPECT_NE(f.stored(kVpnCatalogFetchedAtKey), fetchedAt);
  EXPECT_EQ(f.stored(kVpnCatalogFetchedAtKey), formatIso8601Utc(f.clock.nowUtc()));
}

TEST(VpnCatalogRepositoryFetch, ASupersededFetchWritesNothing) {
  // A sign-out, a repair clearing the cache, or the provider disposing the
  // repository while the request runs; two callers share the request.
  enum class Supersede { signOut, clearCache, dispose };
  for (const Supersede how : {Supersede::signOut, Supersede::clearCache, Supersede::dispose}) {
    SCOPED_TRACE(static_cast<int>(how));
    CatalogFixture f;
    f.signIn();
    // Held by pointer, unlike the fixture's own repository, so that the dispose case can destroy
    // it while its request is open. It shares the fixture's backend and sessions.
    auto repo = std::make_unique<VpnCatalogRepository>(f.backend, f.hooked, &f.clock, f.sessions);
    f.backend->catalogAnswers.push(
        Answer::value(catalogReply({"de-1"}, QStringLiteral("\"v1\"")), 1s));
    // After a repair fetchForCurrentSession would rightly try again, so the
    // fetch itself is asked there.
    const auto call = [&] {
      return how == Supersede::clearCache ? repo->fetch(QStringLiteral("access-1"))
                                          : repo->fetchForCurrentSession(300s);
    };
    auto first = begin(call());
    auto second = begin(call());
    switch (how) {
      case Supersede::signOut:
        runTask(f.sessions->logout());
        break;
      case Supersede::clearCache:
        runTask(repo->clearCatalogCache());
        break;
      case Supersede::dispose:
        // The provider drops its last reference right after disposing.
        repo->dispose();
        // Both tasks are still waiting here, so whatever they do when the answer comes must not
        // rely on the repository being alive.
        repo.reset();
        break;
    }
    // The valid answer arrives only now, after the fetch was superseded; the checks below show
    // that it is dropped.
    f.clock.advance(1s);
    EXPECT_EQ(f.backend->catalogRequests.size(), 1u);
    // Sharing a request also means sharing its end: each caller gets the cancellation.
    for (const auto* result : {&first, &second}) {
      EXPECT_EQ(outcomeOf(*result), "VpnCatalogOperationCancelled: Catalog operation superseded");
    }
    for (const char* name : {kVpnCatalogSnapshotKey, kVpnCatalogEtagKey, kVpnCatalogFetchedAtKey}) {
      EXPECT_EQ(f.stored(name), std::nullopt) << name;
    }
  }
}

// Disposing the repository stops the request it has under way: the backend
// is told (so its retry delay ends and nothing more is sent), the callers
// are released as superseded, and the late answer writes nothing.
TEST(VpnCatalogRepositoryFetch, DisposeStopsTheRequestInFlight) {
  CatalogFixture f;
  f.signIn();
  f.backend->catalogAnswers.push(
      Answer::value(catalogReply({"de-1"}, QStringLiteral("\"v1\"")), 1s));
  auto result = begin(f.repo.fetchForCurrentSession(300s));
  // The backend records one stop signal for the request, and it must still be unset while the
  // fetch is wanted.
  ASSERT_EQ(f.backend->catalogStops.size(), 1u);
  EXPECT_FALSE(f.backend->catalogStops[0].isSet());
  f.repo.dispose();
  // Already set before the clock moves, so dispose itself raises it and no later step is needed.
  EXPECT_TRUE(f.backend->catalogStops[0].isSet());
  // Past the answer and every retry delay.
  f.clock.advance(60s);
  EXPECT_EQ(outcomeOf(result), "VpnCatalogOperationCancelled: Catalog operation superseded");
  EXPECT_EQ(f.backend->catalogRequests.size(), 1u);
  for (const char* name : {kVpnCatalogSnapshotKey, kVpnCatalogEtagKey, kVpnCatalogFetchedAtKey}) {
    EXPECT_EQ(f.stored(name), std::nullopt) << name;
  }
}

TEST(VpnCatalogRepositoryFetch, ANewAccountNeitherReadsNorSendsTheOldTag) {
  CatalogFixture f;
  f.signIn();
  f.backend->catalogAnswers.push(Answer::value(catalogReply({"de-1"}, QStringLiteral("\"old\""))));
  runTask(f.repo.fetchForCurrentSession(900s));
  const auto oldSnapshot = f.stored(kVpnCatalogSnapshotKey);
  ASSERT_TRUE(oldSnapshot.has_value());
  f.signIn(QStringLiteral("access-b"), QStringLiteral("session-b"));
  // Entries left over from the first account, as a failed delete would leave them.
  f.store(kVpnCatalogEtagKey, QStringLiteral("\"old\""));
  f.store(kVpnCatalogSnapshotKey, *oldSnapshot);
  // Marks the end of the log so far, so that the check below covers only what the second account's
  // fetch does.
  const auto mark = f.vault.operations.size();
  f.backend->catalogAnswers.push(Answer::value(catalogReply({"fi-1"}, QStringLiteral("\"new\""))));
  const auto snapshot = runTask(f.repo.fetchForCurrentSession(900s));
  EXPECT_EQ(serverIds(snapshot), QStringList{QStringLiteral("fi-1")});
  ASSERT_EQ(f.backend->catalogRequests.size(), 2u);
  // The new token and no tag: the stored "old" was not sent along.
  EXPECT_EQ(f.backend->catalogRequests[1],
            std::make_pair(QStringLiteral("access-b"), std::optional<QString>()));
  for (auto i = mark; i < f.vault.operations.size(); ++i) {
    const auto& [op, key] = f.vault.operations[i];
    // Writes and deletes of these keys are expected when the new catalogue is stored; only reading
    // them would let the old account's data in.
    if (op != testing::VaultOp::read) continue;
    EXPECT_NE(key, kEtagKey);
    EXPECT_NE(key, kSnapshotKey);
  }
  EXPECT_EQ(f.stored(kVpnCatalogEtagKey), QStringLiteral("\"new\""));
}

TEST(VpnCatalogRepositoryFetch, ATokenRotatedMidCallIsRetriedOnceWithTheNewToken) {
  CatalogFixture f;
  f.signIn();
  const QString recordKey = QString::fromLatin1(session::kSessionRecordKey);
  int recordReads = 0;
  // The second read of the session (inside the fetch's access check) finds
  // the token another writer rotated.
  f.hooked->beforeRead = [&](const QString& key) {
    // Counts reads of the session record alone and acts on the second only, so the token changes
    // once and the retry then finds it stable.
    if (key != recordKey || ++recordReads != 2) return;
    // Runs before the read goes on, so that read already sees access-2. Only the token text
    // changes; the rest of the record stays as it was.
    f.vault.values[recordKey].replace(QStringLiteral("access-1"), QStringLiteral("access-2"));
  };
  f.backend->catalogAnswers.push(Answer::value(catalogReply({"de-1"}, std::nullopt)));
  auto result = begin(f.repo.fetchForCurrentSession(300s));
  EXPECT_EQ(outcomeOf(result), "ok");
  // The change is noticed before anything is sent, so the backend never sees access-1.
  ASSERT_EQ(f.backend->catalogRequests.size(), 1u);
  EXPECT_EQ(f.backend->catalogRequests[0].first, QStringLiteral("access-2"));
}

TEST(VpnCatalogRepositoryFetch, WithoutASessionOrOwnerItRefuses) {
  CatalogFixture f;
  EXPECT_EQ(outcomeOf(begin(f.repo.fetchForCurrentSession(300s))),
            "SessionExpiredException: No catalog session");
  // Built without a session repository; it refuses with a StateError, which is a different failure
  // from having no session.
  VpnCatalogRepository ownerless{f.backend, f.hooked, &f.clock, nullptr};
  EXPECT_EQ(outcomeOf(begin(ownerless.fetchForCurrentSession(300s))),
            "StateError: A managed catalog requires its session owner");
  f.signIn();
  // The caller's token is compared with that of the signed-in session, and a foreign one is
  // refused before any request.
  EXPECT_EQ(outcomeOf(begin(f.repo.fetchIfStale(QStringLiteral("access-other"), 300s))),
            "SessionExpiredException: No matching catalog session");
  EXPECT_TRUE(f.backend->catalogRequests.empty());
}

TEST(VpnCatalogRepositoryGuard, TheSessionGuardFailsAfterAPrincipalChangeOrDispose) {
  CatalogFixture f;
  f.signIn();
  // Bound to whoever is signed in at this moment; calling it later throws once that no longer
  // holds.
  const auto guard = f.repo.captureSessionGuard();
  EXPECT_NO_THROW(guard());
  // A refreshed token belongs to the same session, so the guard still passes: it follows the
  // principal, not the token.
  f.refresh(QStringLiteral("access-2"));
  EXPECT_NO_THROW(guard());
  f.signIn(QStringLiteral("access-b"), QStringLiteral("session-b"));
  EXPECT_THROW(guard(), VpnCatalogOperationCancelled);
  // Captured anew for the second session, so that the failure after dispose can only come from the
  // disposal.
  const auto fresh = f.repo.captureSessionGuard();
  f.repo.dispose();
  EXPECT_THROW(fresh(), VpnCatalogOperationCancelled);
  // Disposal is final: no new guard can be taken, and a cache read ends as cancelled instead of
  // returning an empty result.
  EXPECT_THROW(f.repo.captureSessionGuard(), VpnCatalogOperationCancelled);
  EXPECT_EQ(outcomeOf(begin(f.repo.readCache())),
            "VpnCatalogOperationCancelled: Catalog operation superseded");
}

}  // namespace
}  // namespace qm::client::catalog
