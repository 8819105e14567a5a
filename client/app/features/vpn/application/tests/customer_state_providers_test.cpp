/*
 * Checks how the customer state, the subscription record, the catalogue and the service state
 * follow from the session, with a virtual clock, a fake backend, an in-memory vault and a scripted
 * catalogue in place of real services. Each test builds one or more fixtures, whose container
 * overrides the inputs of the providers under test. Data enters by three routes: session changes
 * set on the container, subscription entries cached or published through the repository, and
 * backend or catalogue answers. Time moves only when a test moves the clock, so an answer delayed
 * by a second stays pending until the test steps over it.
 */
#include "client/app/features/vpn/application/customer_state_providers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::product_truth {
namespace {

using namespace std::chrono_literals;
using catalog::VpnCatalogSnapshot;
using network::ClientMeSnapshot;
using network::testing::FakeControlPlaneClient;
using qm::client::testing::runTask;
using secure_storage::testing::MemoryVault;
using session::SessionState;
using subscription::SubscriptionSnapshot;
using subscription::SubscriptionStatus;
using tunnel::testing::FakeAnswer;

// The scopes stay at their default, which the catalogue test counts as allowed to use the VPN; a
// test that needs a refused session sets them itself.
SessionState signedIn(const char* sessionId, const char* token) {
  return SessionState{.status = session::SessionStatus::authenticated,
                      .accessToken = QLatin1String(token),
                      .refreshToken = QStringLiteral("refresh"),
                      .sessionId = QLatin1String(sessionId)};
}

// Status and canConnect are set independently, so the caller must pass a pair that makes sense
// together, such as expired with false.
SubscriptionSnapshot snapshotOf(SubscriptionStatus status, bool canConnect) {
  SubscriptionSnapshot s;
  s.verified = true;
  s.status = status;
  s.canConnect = canConnect;
  return s;
}

// There is exactly one server and only its health varies. A caller may therefore use
// servers.front(), and two calls with the same health describe the same catalogue, which the
// unrepeated answer case needs.
VpnCatalogSnapshot catalogWith(const char* health) {
  return VpnCatalogSnapshot::fromJson({{"servers",
                                        {{{"id", "de-1"},
                                          {"display_name", "Berlin"},
                                          {"country_code", "DE"},
                                          {"city", "Berlin"},
                                          {"health_status", health},
                                          {"protocols", {"xray.reality"}}}}}});
}

// The catalogue answers of the fake source.
struct FakeCatalog {
  // None stands for an empty cache. Both answers are looked up when the source is called, so a
  // test can still fill them after the fixture is built, as long as nothing has read the catalogue
  // yet.
  std::optional<VpnCatalogSnapshot> cached;
  std::optional<VpnCatalogSnapshot> fetched;  // none: the fetch fails
  int fetches = 0;
  // Stays empty until a fetch happens, which tells "never fetched" from "fetched with an empty
  // token".
  std::optional<QString> fetchToken;
  std::chrono::seconds fetchTtl{0};

  // Both functions keep a pointer to this object, so it must stay in place and outlive every
  // container that was given the source.
  CustomerServiceCatalogSource source() {
    return {[this] { return client::testing::readyTask(cached); },
            [this](QString token, std::chrono::seconds ttl) -> QCoro::Task<VpnCatalogSnapshot> {
              // The call is recorded before the failure check, so a failed fetch counts as well:
              // the case with a cache and no fetched answer still expects one fetch.
              ++fetches;
              fetchToken = token;
              fetchTtl = ttl;
              // Thrown inside the coroutine, the exception reaches whoever awaits the task, as a
              // failed request would.
              if (!fetched) throw network::ControlPlaneException(503, QStringLiteral("down"));
              auto copy = *fetched;
              co_return copy;
            }};
  }
};

// The member order matters. The clock comes first because the backend and the repository are built
// on it, and the container comes after everything its overrides refer to. Destruction runs in
// reverse, so the container goes before the catalogue its source points into.
struct Fixture {
  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> backend =
      std::make_shared<FakeControlPlaneClient>(&clock);
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<subscription::SubscriptionRepository> repo =
      std::make_shared<subscription::SubscriptionRepository>(backend, vault, clock);
  FakeCatalog catalog;
  ProviderContainer container{{
      clockProvider.overrideWithValue(&clock),
      session::sessionControllerProvider.overrideWithValue(signedIn("s1", "t1")),
      subscription::subscriptionRepositoryProvider.overrideWithValue(repo),
      customerServiceCatalogSourceProvider.overrideWithValue(catalog.source()),
      vpn::tunnelControllerProvider.overrideWithValue(tunnel::TunnelSnapshot::idle()),
      settings::updateRequirementStateProvider.overrideWithValue({}),
      compiledClientProductContractProvider.overrideWithValue(std::nullopt),
      platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
      private_servers::selectedPrivateServerProvider.overrideWithValue(std::nullopt),
  }};

  // A failure after one virtual hour looks like silence to a test that advances by seconds at
  // most, yet it still ends every request eventually.
  Fixture() {
    // The backend never answers in these tests unless told to.
    backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::fail(
        network::ControlPlaneException(503, QStringLiteral("offline")), 1h));
  }
  ~Fixture() {
    // The providers go first, so the late failures released by the clock find no live container.
    // Two hours is enough because the default answer falls due after one.
    container.dispose();
    // Lets the fetches still waiting for the backend end, so nothing stays
    // suspended past the test.
    clock.advance(2h);
  }

  // The read makes sure the overridden session provider has been built before its value is
  // replaced.
  void setSession(SessionState session) {
    container.read(session::sessionControllerProvider);
    container.setState(session::sessionControllerProvider,
                       AsyncValue<SessionState>::data(std::move(session)));
  }
  // Null covers both a provider without a value, such as one still loading, and a value that holds
  // no record, as after sign-out. The pointer refers to lastSubscription, so the next call
  // overwrites what it points to.
  const SubscriptionSnapshot* subscription() {
    const auto v = container.read(canonicalSubscriptionSnapshotProvider);
    lastSubscription = v.valueOrNull() ? *v.valueOrNull() : std::nullopt;
    return lastSubscription ? &*lastSubscription : nullptr;
  }
  std::optional<SubscriptionSnapshot> lastSubscription;
};

TEST(CustomerStateProvidersTest, SubscriptionFollowsTheSessionFactsWithoutListeners) {
  Fixture f;
  // The entry is cached before the first read. With the backend silent for an hour, only this
  // entry can complete the future awaited below.
  runTask(f.repo->writeCache(snapshotOf(SubscriptionStatus::active, true), f.clock.nowUtc(),
                             QStringLiteral("s1")));
  // Read, never listened to: the cached entry first.
  runTask(f.container.future(canonicalSubscriptionSnapshotProvider));
  ASSERT_TRUE(f.subscription());
  EXPECT_EQ(f.subscription()->status, SubscriptionStatus::active);
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access, CustomerAccessState::active);

  // Later entries of the session keep arriving while nobody listens.
  f.repo->publishUnverified(snapshotOf(SubscriptionStatus::expired, false), std::nullopt,
                            QStringLiteral("s1"));
  // No clock step is needed: a published entry shows at the next read.
  ASSERT_TRUE(f.subscription());
  EXPECT_EQ(f.subscription()->status, SubscriptionStatus::expired);
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access, CustomerAccessState::expired);

  // A session change that keeps the three facts does not rebuild the stream.
  auto sameFacts = signedIn(" s1 ", "t1");
  // The session now differs in the spaces around its id and in its refresh token. The expired
  // record must survive both, so neither counts as a change of the facts.
  sameFacts.refreshToken = QStringLiteral("other refresh");
  f.setSession(sameFacts);
  ASSERT_TRUE(f.subscription());
  EXPECT_EQ(f.subscription()->status, SubscriptionStatus::expired);

  // Sign-out rebuilds it: none, and the old session's entries no longer arrive.
  f.setSession(SessionState::signedOut());
  runTask(f.container.future(canonicalSubscriptionSnapshotProvider));
  EXPECT_FALSE(f.subscription());
  f.repo->publishUnverified(snapshotOf(SubscriptionStatus::active, true), std::nullopt,
                            QStringLiteral("s1"));
  // This entry belongs to s1, which has signed out, so it must neither bring a record back nor
  // change the access.
  EXPECT_FALSE(f.subscription());
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access,
            CustomerAccessState::signedOut);

  // A new sign-in follows the new session only.
  f.setSession(signedIn("s2", "t2"));
  // Reading starts the stream for s2 before its entry is published. The backend stays silent, so
  // the grace entry is what completes the future.
  f.container.read(canonicalSubscriptionSnapshotProvider);
  f.repo->publishUnverified(snapshotOf(SubscriptionStatus::grace, true), std::nullopt,
                            QStringLiteral("s2"));
  runTask(f.container.future(canonicalSubscriptionSnapshotProvider));
  ASSERT_TRUE(f.subscription());
  EXPECT_EQ(f.subscription()->status, SubscriptionStatus::grace);
}

TEST(CustomerStateProvidersTest, ASessionChangeBeforeTheFirstEntryLeavesNoWaiterBehind) {
  Fixture f;
  // Nothing cached and the backend silent: the first entry is still to come
  // when the access token changes.
  std::optional<bool> failed;
  // The result has three states: empty while waiting, false when a record arrived, true when the
  // wait ended in StateError. The references are parameters, not captures, because a coroutine
  // keeps its parameters in its own frame while captures live in the lambda object.
  const auto waitForRecord = [](ProviderContainer& container,
                                std::optional<bool>& failed) -> QCoro::Task<void> {
    try {
      co_await container.future(canonicalSubscriptionSnapshotProvider);
      failed = false;
    } catch (const StateError&) {
      failed = true;
    }
  };
  detach(waitForRecord(f.container, failed));
  // Still empty, so the coroutine is really suspended on the first build when the token changes.
  EXPECT_FALSE(failed.has_value());

  // The session id is the same and only the access token differs, which is enough to abandon the
  // build.
  f.setSession(signedIn("s1", "t1-refreshed"));
  // The waiter of the abandoned build hears that it was abandoned instead of
  // waiting for an entry that can no longer reach it.
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(*failed);
  // The rebuilt record follows the new token.
  f.container.read(canonicalSubscriptionSnapshotProvider);
  f.repo->publishUnverified(snapshotOf(SubscriptionStatus::active, true), std::nullopt,
                            QStringLiteral("s1"));
  ASSERT_TRUE(f.subscription());
  EXPECT_EQ(f.subscription()->status, SubscriptionStatus::active);
}

TEST(CustomerStateProvidersTest, ASignInAfterStartUpGetsItsFirstFreshEntry) {
  Fixture f;
  ClientMeSnapshot me;
  me.subscription.status = QStringLiteral("active");
  me.subscription.canConnect = true;
  // This queued answer is used ahead of the one-hour default failure and arrives after one virtual
  // second.
  f.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(me, 1s));
  // Started signed out, the customer state already watched as the home
  // screen watches it; then a sign-in by hand, which passes through loading.
  f.setSession(SessionState::signedOut());
  std::vector<CustomerAccessState> seen;
  // The final argument reports the current state at once, so seen already has an entry when back()
  // is first called.
  auto listening = f.container.listen(
      canonicalCustomerStateProvider,
      [&seen](const auto*, const CanonicalCustomerState& state) { seen.push_back(state.access); },
      true);
  ASSERT_EQ(seen.back(), CustomerAccessState::signedOut);
  f.container.setState(session::sessionControllerProvider, AsyncValue<SessionState>::loading());
  f.container.setState(session::sessionControllerProvider,
                       AsyncValue<SessionState>::data(signedIn("s1", "t1")));
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access,
            CustomerAccessState::authenticating);
  // The account reply ends the check.
  f.clock.advance(1s);
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access, CustomerAccessState::active);
  // The listener must have been told too; the read above alone would not show that a watching
  // screen is updated.
  EXPECT_EQ(seen.back(), CustomerAccessState::active);
  listening.close();
}

TEST(CustomerStateProvidersTest, AFailedFirstFetchWithoutACacheIsUnverified) {
  Fixture f;
  // Replaces the one-hour default so that the failure arrives within the test.
  f.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::fail(
      network::ControlPlaneException(503, QStringLiteral("offline")), 1s));
  // This read starts the fetch, so its one-second delay counts from here.
  f.container.read(canonicalSubscriptionSnapshotProvider);
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access,
            CustomerAccessState::authenticating);
  f.clock.advance(1s);
  EXPECT_TRUE(f.container.read(canonicalSubscriptionSnapshotProvider).hasError());
  const auto state = f.container.read(canonicalCustomerStateProvider);
  EXPECT_EQ(state.access, CustomerAccessState::unverified);
  EXPECT_EQ(f.container.read(canonicalCustomerPresentationProvider).key, "access.unverified");

  // A later entry of the session replaces the error.
  f.repo->publishUnverified(snapshotOf(SubscriptionStatus::active, true), std::nullopt,
                            QStringLiteral("s1"));
  // The error is not final: one entry moves the access to active, and the presentation then turns
  // to the idle tunnel.
  EXPECT_EQ(f.container.read(canonicalCustomerStateProvider).access, CustomerAccessState::active);
  EXPECT_EQ(f.container.read(canonicalCustomerPresentationProvider).key, "tunnel.disconnected");
}

TEST(CustomerStateProvidersTest, CatalogueCacheThenFetch) {
  // An absent cached value means an empty cache and an absent fetched value a failing fetch. The
  // service state is the one left after the last emitted value.
  struct Case {
    const char* name;
    std::optional<const char*> cached;
    std::optional<const char*> fetched;
    bool canUseVpn;
    std::vector<std::optional<const char*>> emitted;  // health of each value, none for null
    CustomerServiceState service;
  };
  // In the first row the cache emits maintenance, then the fetch emits healthy, so two values are
  // seen and the service ends as normal. Without the fetch, as in the third row, maintenance
  // stays.
  const Case cases[] = {
      {"cache then a newer answer",
       "maintenance",
       "healthy",
       true,
       {"maintenance", "healthy"},
       CustomerServiceState::normal},
      {"the same answer is not repeated",
       "down",
       "down",
       true,
       {"down"},
       CustomerServiceState::incident},
      {"a failed fetch after a cache ends the stream",
       "maintenance",
       std::nullopt,
       true,
       {"maintenance"},
       CustomerServiceState::maintenance},
      {"a failed fetch without a cache gives none",
       std::nullopt,
       std::nullopt,
       true,
       {std::nullopt},
       CustomerServiceState::normal},
      {"no cache, a fetched answer",
       std::nullopt,
       "down",
       true,
       {"down"},
       CustomerServiceState::incident},
      {"a session without VPN use gives none",
       "down",
       "down",
       false,
       {std::nullopt},
       CustomerServiceState::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row starts the fetch count at zero and leaves no catalogue from the
    // row before.
    Fixture f;
    if (c.cached) f.catalog.cached = catalogWith(*c.cached);
    if (c.fetched) f.catalog.fetched = catalogWith(*c.fetched);
    if (!c.canUseVpn) {
      auto s = signedIn("s1", "t1");
      // With this as its only scope the session may not use the VPN, so even the cached catalogue
      // of that row must stay hidden.
      s.scopes = QStringList{QStringLiteral("vpn:session")};
      f.setSession(s);
    }
    std::vector<std::optional<QString>> emitted;
    auto listening = f.container.listen(
        customerServiceCatalogProvider,
        [&](const AsyncValue<std::optional<VpnCatalogSnapshot>>*,
            const AsyncValue<std::optional<VpnCatalogSnapshot>>& next) {
          const auto* v = next.valueOrNull();
          // A state without a value, such as loading, is skipped, while a value that holds no
          // catalogue is recorded as none. The two must not be mixed up, since some rows expect
          // exactly one none.
          if (!v) return;
          emitted.push_back(*v ? (*v)->servers.front().healthStatus() : std::nullopt);
        });
    f.clock.flush();
    std::vector<std::optional<QString>> expected;
    for (const auto& h : c.emitted) {
      expected.push_back(h ? std::optional<QString>(QLatin1String(*h)) : std::nullopt);
    }
    // Compares the whole sequence, so a repeated "down" or a missing cached value fails even when
    // the last value is right.
    EXPECT_EQ(emitted, expected);
    EXPECT_EQ(f.container.read(customerServiceStateProvider), c.service);
    if (c.canUseVpn) {
      // One fetch is expected even when the cache already gave an answer, with the session's own
      // token and a limit of 900 seconds, or 15 minutes.
      EXPECT_EQ(f.catalog.fetches, 1);
      EXPECT_EQ(f.catalog.fetchToken, QStringLiteral("t1"));
      EXPECT_EQ(f.catalog.fetchTtl, 900s);
    } else {
      // The refusal comes before any request, not after an answer has been thrown away.
      EXPECT_EQ(f.catalog.fetches, 0);
    }
    listening.close();
  }
}

}  // namespace
}  // namespace qm::client::product_truth
