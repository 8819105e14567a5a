// The customer state of a session activated on the real development backend
// program, started from an empty temporary folder: active from the fresh
// subscription record, and still active from the cached record once the
// backend is gone.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/message_capture.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"

namespace qm::client::product_truth {
namespace {

using namespace std::chrono_literals;
using client::testing::DevBackendProgram;
using client::testing::MessageCapture;
using secure_storage::testing::MemoryVault;

constexpr int kProgramGuardMs = 20000;

// Whether the subscription repository reported its failed refresh.
bool failedRefreshReported() {
  return MessageCapture::has(QStringLiteral("[SUBSCRIPTION] Fresh fetch failed"));
}

// The catalogue source the client builds over `repository`, which also
// counts the reads and fetches it has running: the catalogue provider starts
// them on its own and keeps no hold on them once disposed, so a world lets
// them end before it goes (a coroutine still suspended at the end of the
// process is a leak).
struct CountedCatalogSource {
  explicit CountedCatalogSource(std::shared_ptr<catalog::VpnCatalogRepository> repository)
      : running(std::make_shared<int>(0)) {
    source.readCache = [repository, running = running] {
      return counted(running, repository->readCache());
    };
    source.fetchIfStale = [repository, running = running](QString token, std::chrono::seconds ttl) {
      return counted(running, repository->fetchIfStale(std::move(token), ttl));
    };
  }
  template <typename T>
  static QCoro::Task<T> counted(std::shared_ptr<int> running, QCoro::Task<T> work) {
    ++*running;
    struct Ended {
      std::shared_ptr<int> running;
      ~Ended() { --*running; }
    } ended{std::move(running)};
    co_return co_await std::move(work);
  }

  std::shared_ptr<int> running;
  CustomerServiceCatalogSource source;
};

// A container of the client's own providers for one signed-in session, with
// an idle tunnel and no update; the subscription and the catalogue come
// from repositories over `backend` and `vault`.
struct ClientWorld {
  ClientWorld(std::shared_ptr<network::ControlPlaneClient> backend,
              std::shared_ptr<MemoryVault> vault,
              std::shared_ptr<session::SessionRepository> sessions,
              const session::SessionState& session)
      : subscriptions(std::make_shared<subscription::SubscriptionRepository>(backend, vault,
                                                                             Scheduler::system())),
        catalog(std::make_shared<catalog::VpnCatalogRepository>(backend, vault,
                                                                &Scheduler::system(), sessions)),
        catalogSource(catalog),
        container({
            clockProvider.overrideWithValue(&Scheduler::system()),
            session::sessionControllerProvider.overrideWithValue(session),
            subscription::subscriptionRepositoryProvider.overrideWithValue(subscriptions),
            catalog::vpnCatalogRepositoryProvider.overrideWithValue(catalog),
            customerServiceCatalogSourceProvider.overrideWithValue(catalogSource.source),
            vpn::tunnelControllerProvider.overrideWithValue(tunnel::TunnelSnapshot::idle()),
            settings::updateRequirementStateProvider.overrideWithValue({}),
            platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
            private_servers::selectedPrivateServerProvider.overrideWithValue(std::nullopt),
        }) {
    listening = container.listen(
        canonicalCustomerStateProvider,
        [](const CanonicalCustomerState*, const CanonicalCustomerState&) {}, true);
  }
  ~ClientWorld() {
    // The catalogue has been given (or refused) and nothing of it still runs.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return !container.read(customerServiceCatalogProvider).isLoading() &&
                 *catalogSource.running == 0;
        },
        kProgramGuardMs));
    listening.close();
    container.dispose();
    subscriptions->dispose();
  }
  // The access once it settles on `expected`, or the last one seen.
  CustomerAccessState waitForAccess(CustomerAccessState expected) {
    CustomerAccessState seen = CustomerAccessState::unknown;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          seen = container.read(canonicalCustomerStateProvider).access;
          return seen == expected;
        },
        kProgramGuardMs));
    return seen;
  }

  std::shared_ptr<subscription::SubscriptionRepository> subscriptions;
  std::shared_ptr<catalog::VpnCatalogRepository> catalog;
  CountedCatalogSource catalogSource;
  ProviderContainer container;
  ProviderSubscription listening;
};

// A client of the development backend at `base`, signed in on `deviceId`
// with an activation code; its session is stored in its own vault.
struct SignedIn {
  SignedIn(const QString& base, const QString& deviceId, const QString& code) {
    backend = std::make_shared<network::HttpControlPlaneClient>(
        client::testing::devBackendClientConfig(base));
    vault = std::make_shared<MemoryVault>();
    sessions = std::make_shared<session::SessionRepository>(
        backend, vault, &Scheduler::system(), &tunnel::NativeReconnectAuthority::instance());
    const auto reply = client::testing::signInWithCode(*backend, *sessions, code, deviceId);
    session = session::SessionState::authenticated(session::SessionRecord::fromAuthSession(reply));
  }

  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::shared_ptr<MemoryVault> vault;
  std::shared_ptr<session::SessionRepository> sessions;
  session::SessionState session = session::SessionState::signedOut();
};

TEST(CustomerStateDevBackend, ActiveFromTheBackendAndStillActiveFromTheCache) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram program(root);
  const QString base = program.baseUrl();
  ASSERT_FALSE(base.isEmpty());

  SignedIn signedIn(base, QStringLiteral("pc-1"), QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"));
  auto& [backend, vault, sessions, session] = signedIn;

  {
    ClientWorld world(backend, vault, sessions, session);
    EXPECT_EQ(world.waitForAccess(CustomerAccessState::active), CustomerAccessState::active);
    // The fresh record was verified and cached for the session.
    static_cast<void>(QTest::qWaitFor(
        [&] {
          const auto v = world.container.read(canonicalSubscriptionSnapshotProvider);
          return v.valueOrNull() && *v.valueOrNull() && (*v.valueOrNull())->verified;
        },
        kProgramGuardMs));
    const auto v = world.container.read(canonicalSubscriptionSnapshotProvider);
    ASSERT_TRUE(v.valueOrNull() && *v.valueOrNull());
    EXPECT_TRUE((*v.valueOrNull())->verified);
    // The usage comes from the source devices are counted by: the client
    // shows the real count, not "checking…".
    EXPECT_EQ((*v.valueOrNull())->usageDegraded, std::optional<bool>(false));
    EXPECT_EQ((*v.valueOrNull())->activeDeviceCount, std::optional<std::int64_t>(1));
  }

  program.stop();
  MessageCapture failedRefresh;
  ClientWorld offline(backend, vault, sessions, session);
  EXPECT_EQ(offline.waitForAccess(CustomerAccessState::active), CustomerAccessState::active);
  const auto v = offline.container.read(canonicalSubscriptionSnapshotProvider);
  ASSERT_TRUE(v.valueOrNull() && *v.valueOrNull());
  EXPECT_FALSE((*v.valueOrNull())->verified);
  // The failed refresh behind the cached record leaves the access alone.
  EXPECT_TRUE(QTest::qWaitFor(failedRefreshReported, kProgramGuardMs));
  EXPECT_EQ(offline.container.read(canonicalCustomerStateProvider).access,
            CustomerAccessState::active);
}

// An account that never had a plan reads as expired from a fresh record,
// never as a failed fetch.
TEST(CustomerStateDevBackend, AnAccountThatNeverSubscribedReadsExpired) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram program(root);
  const QString base = program.baseUrl();
  ASSERT_FALSE(base.isEmpty());

  SignedIn signedIn(base, QStringLiteral("pc-2"), QStringLiteral("QM-DEV0-0000-0000-0002"));
  auto& [backend, vault, sessions, session] = signedIn;

  MessageCapture failedRefresh;
  ClientWorld world(backend, vault, sessions, session);
  EXPECT_EQ(world.waitForAccess(CustomerAccessState::expired), CustomerAccessState::expired);
  EXPECT_FALSE(failedRefreshReported());
}

}  // namespace
}  // namespace qm::client::product_truth
