/*
 * Tests how a subscription check is answered: from the cache, by a backend request, or by the
 * cache again when that request fails. Fixture joins a virtual clock, a fake backend and an
 * in-memory vault to the repository and scheduler under test. call() starts a check without
 * waiting, and settle() moves the clock so that a delayed answer arrives before the result is
 * read. Nothing arrives by itself, so a test that expects a delayed answer has to advance the
 * clock first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::subscription {
namespace {

using namespace std::chrono_literals;
using network::ClientMeSnapshot;
using network::testing::FakeControlPlaneClient;
using qm::client::testing::runTask;
using tunnel::testing::FakeAnswer;
using Result = SharedResult<SubscriptionRefreshResult>;

const QString kToken = QStringLiteral("tok");
const QString kSession = QStringLiteral("s1");

ClientMeSnapshot meWith(bool canConnect) {
  ClientMeSnapshot me;
  me.subscription.status = QStringLiteral("active");
  me.subscription.canConnect = canConnect;
  return me;
}

QString outcomeOf(const Result& result) {
  try {
    qm::client::testing::runTask(result.get());
  } catch (...) {
    return errorText(std::current_exception());
  }
  return QStringLiteral("<none>");
}

struct Fixture {
  // Declared first because the members below are built with it; being destroyed last, it also
  // outlives them.
  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> backend =
      std::make_shared<FakeControlPlaneClient>(&clock);
  std::shared_ptr<secure_storage::testing::MemoryVault> vault =
      std::make_shared<secure_storage::testing::MemoryVault>();
  std::shared_ptr<SubscriptionRepository> repository =
      std::make_shared<SubscriptionRepository>(backend, vault, clock);
  // Held by pointer so that a test can destroy the scheduler while a check is still running.
  std::unique_ptr<ControlPlaneSubscriptionRefreshScheduler> scheduler =
      std::make_unique<ControlPlaneSubscriptionRefreshScheduler>(repository, clock);

  // A cache entry fetched `age` ago.
  void cache(bool canConnect, std::chrono::seconds age) {
    // Stored under kSession, the same session that call() asks for, and dated back from the
    // virtual clock.
    runTask(repository->writeCache(
        SubscriptionSnapshot::fromClient(meWith(canConnect).subscription, {}, {}),
        clock.nowUtc() - age, kSession));
  }
  Result call(const char* source, bool force = false, std::chrono::seconds ttl = 900s) {
    // The check runs up to its first wait right here, so two calls in a row overlap until the
    // clock moves.
    return Result::fromTask(
        scheduler->refreshIfDue(kToken, kSession, QString::fromLatin1(source), force, ttl));
  }
  SubscriptionRefreshResult settle(const Result& r) {
    // One second matches the delay of the fake answers. A check that has already finished is
    // unaffected, but the clock still moves on.
    clock.advance(1s);
    EXPECT_TRUE(r.isCompleted());
    return runTask(r.get());
  }
};

TEST(SubscriptionRefreshSchedulerTest, IdenticalCallsShareOneRequestAndTheFirstSource) {
  Fixture f;
  // One answer each; a request beyond them fails.
  f.backend->meAnswers.setDefault(
      FakeAnswer<ClientMeSnapshot>::fail(StateError(QStringLiteral("extra request"))));
  f.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(meWith(true), 1s));
  const auto first = f.call("home_visible");
  const auto second = f.call("app_resumed");
  // No check has finished yet, so the status holds nothing but the running request.
  EXPECT_EQ(f.scheduler->status().toJson().dump(), R"({"checked":false,"in_flight":true})");
  const auto a = f.settle(first);
  const auto b = f.settle(second);
  EXPECT_EQ(a.outcome, SubscriptionRefreshOutcome::refreshed);
  EXPECT_EQ(a.snapshot, b.snapshot);
  // The two settle() calls moved the clock 2 s in total and the answer came after the first, so
  // the fetch time lies 1 s back.
  EXPECT_EQ(a.fetchedAt, f.clock.nowUtc() - 1s);
  const auto json = f.scheduler->status().toJson();
  // The second caller's "app_resumed" is not recorded, because it joined a request already started
  // for "home_visible".
  EXPECT_EQ(json["source"], "home_visible");
  EXPECT_FALSE(json.contains("in_flight"));

  // Another budget is a request of its own.
  f.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(meWith(true), 1s));
  f.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(meWith(true), 1s));
  // Both calls are forced, so the entry cached by the first part of the test cannot answer either
  // of them.
  const auto gate = f.call("connect_target_resolution", true, 30s);
  const auto forced = f.call("plan_changed", true);
  EXPECT_EQ(f.settle(gate).outcome, SubscriptionRefreshOutcome::refreshed);
  EXPECT_EQ(f.settle(forced).outcome, SubscriptionRefreshOutcome::refreshed);
}

TEST(SubscriptionRefreshSchedulerTest, TheCacheAnswersOnlyWhileFreshAndGrantingAccess) {
  struct Case {
    const char* name;
    bool canConnect;
    std::chrono::seconds age;
    std::chrono::seconds ttl;
    bool force;
    SubscriptionRefreshOutcome outcome;
  };
  // An entry 899 s old passes a budget of 900 s but not one of 30 s. The last two rows have age 0,
  // so only the force flag or the refused access can be what sends them to the backend.
  const Case cases[] = {
      {"899 s old, budget 900", true, 899s, 900s, false, SubscriptionRefreshOutcome::cachedFresh},
      {"899 s old, budget 30", true, 899s, 30s, false, SubscriptionRefreshOutcome::refreshed},
      {"fresh but forced", true, 0s, 900s, true, SubscriptionRefreshOutcome::refreshed},
      {"fresh but refusing", false, 0s, 900s, false, SubscriptionRefreshOutcome::refreshed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // As a default, the answer serves the rows that send a request and may stay unused in the row
    // that the cache answers.
    f.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::value(meWith(true), 1s));
    f.cache(c.canConnect, c.age);
    const auto r = f.settle(f.call("home_visible", c.force, c.ttl));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(f.backend->meAnswers.pending(), 0u);
    // The status has to report the same outcome as the caller received, along with the budget that
    // the caller passed.
    EXPECT_EQ(f.scheduler->status().outcome, c.outcome);
    EXPECT_EQ(f.scheduler->status().ttl, c.ttl);
  }
}

TEST(SubscriptionRefreshSchedulerTest, ABackendFailureFallsBackToTheCacheOrReachesTheCaller) {
  Fixture f;
  // The vault is empty for this first check, so there is nothing to fall back to and the error
  // reaches the caller.
  f.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::fail(
      network::ControlPlaneException(503, QStringLiteral("down")), 1s));
  const auto failed = f.call("app_started");
  // settle() would rethrow the failure when it reads the result, so the clock is moved directly.
  f.clock.advance(1s);
  // The error text starts with the type name and a colon; only the part before the first colon is
  // compared.
  EXPECT_EQ(outcomeOf(failed).section(u':', 0, 0), QStringLiteral("ControlPlaneException"));
  // The check is dated to its start, 1 s before the failure arrived.
  const auto checkedAt = formatIso8601Utc(f.clock.nowUtc() - 1s).toStdString();
  EXPECT_EQ(f.scheduler->status().toJson().dump(),
            R"({"checked":true,"checked_at":")" + checkedAt +
                R"(","ttl_seconds":900,"is_stale":true,"failure_code":"ControlPlaneException",)"
                R"("source":"app_started"})");

  // A refusing cache is served unverified to the caller and every watcher.
  f.cache(false, 10s);
  std::vector<SubscriptionCacheEntry> watched;
  auto listening = f.repository->broadcasts().listen(
      [&](const SubscriptionRepository::Broadcast& b) { watched.push_back(b.second); });
  // The entry is 10 s old and within the 30 s budget, but it refuses access, so the backend is
  // asked first. Its 503 then brings the cached entry back as cachedStale.
  const auto stale = f.settle(f.call("connect_subscription_gate", false, 30s));
  EXPECT_EQ(stale.outcome, SubscriptionRefreshOutcome::cachedStale);
  EXPECT_FALSE(stale.snapshot.verified);
  EXPECT_EQ(stale.snapshot.canConnect, false);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_TRUE(watched[0].isStale);
  const auto status = f.scheduler->status();
  EXPECT_EQ(status.isStale, true);
  // The age is taken at the start of the check, so the second spent waiting for the backend does
  // not make it 11.
  EXPECT_EQ(status.cacheAgeSeconds(), 10);
  listening.cancel();
}

// A refresh whose account request is still out when the scheduler is
// destroyed ends with a clear error instead of writing into the freed
// scheduler.
TEST(SubscriptionRefreshSchedulerTest, ARefreshOutlivingTheSchedulerEndsWithTheClosedError) {
  Fixture f;
  f.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::value(meWith(true), 1s));
  const auto orphaned = f.call("test", true, 60s);
  ASSERT_FALSE(orphaned.isCompleted());
  f.scheduler.reset();
  // The backend and the clock are still alive, so the answer arrives and resumes the refresh after
  // its scheduler is gone.
  f.clock.advance(1s);
  ASSERT_TRUE(orphaned.isCompleted());
  EXPECT_EQ(outcomeOf(orphaned),
            QStringLiteral("StateError: Subscription refresh scheduler is closed"));
}

}  // namespace
}  // namespace qm::client::subscription
