#pragma once
// A provider container for the router and root-state tests: a development
// environment, a session and first-run state the test sets by hand, the
// router's log captured, and a scripted host bridge and an in-memory vault
// for the coordinators the root state starts.

#include <QStringList>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "client/app/app/app_router.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

// Readable QString values in failure messages.
inline void PrintTo(const QString& value, std::ostream* out) {
  *out << '"' << value.toStdString() << '"';
}

namespace qm::client::app::testing {

inline bootstrap::AppEnvironment devEnvironment(bool devLogin = false) {
  bootstrap::AppEnvironmentValues values;
  values.apiBaseUrl = QStringLiteral("http://127.0.0.1:18480/v1");
  values.flavor = QStringLiteral("dev");
  values.channel = QStringLiteral("direct");
  if (devLogin) {
    values.devLoginCode = QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD");
    values.devAutoLogin = QStringLiteral("true");
  }
  return bootstrap::AppEnvironment::fromValues(values);
}

inline session::SessionState signedIn() {
  session::SessionState state;
  state.status = session::SessionStatus::authenticated;
  state.accessToken = QStringLiteral("token-1");
  state.sessionId = QStringLiteral(" session-1 ");
  state.authMethod = session::AuthMethod::activationCode;
  return state;
}

// The account repository of the account page's tests: `backend` answers its
// fetches, and its vault already holds `userId`'s account cached for
// "session-1", which the page shows first.
inline std::shared_ptr<account::AccountRepository> accountsWithCachedAccount(
    std::shared_ptr<network::ControlPlaneClient> backend, const QString& userId) {
  auto vault = std::make_shared<secure_storage::testing::MemoryVault>();
  vault->values[QString::fromLatin1(account::kAccountCacheKey)] = account::encodeAccountCache(
      QStringLiteral("session-1"), account::AccountSnapshot{.userId = userId});
  return std::make_shared<account::AccountRepository>(std::move(backend), std::move(vault),
                                                      [](const QString&) {});
}

// A subscription repository whose every fetch fails offline: the test
// publishes the entries it wants the page to have.
inline std::shared_ptr<subscription::SubscriptionRepository> offlineSubscriptions(
    Scheduler& clock) {
  auto offline = std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  offline->meAnswers.setDefault(tunnel::testing::FakeAnswer<network::ClientMeSnapshot>::fail(
      StateError(QStringLiteral("offline"))));
  return std::make_shared<subscription::SubscriptionRepository>(
      offline, std::make_shared<secure_storage::testing::MemoryVault>(), clock);
}

// The session and the first run stay loading until the test sets them; with
// `onboardingVault`, the first run is the real controller over that vault.
struct GateFixture {
  explicit GateFixture(std::vector<ProviderOverride> extra = {}, bool devLogin = false,
                       std::shared_ptr<secure_storage::SecureVault> onboardingVault = nullptr)
      : log(std::make_shared<QStringList>()) {
    std::vector<ProviderOverride> overrides;
    overrides.push_back(
        bootstrap::appEnvironmentProvider.overrideWithValue(devEnvironment(devLogin)));
    overrides.push_back(session::sessionControllerProvider.overrideWith([never = never](Ref) {
      return client::testing::gatedValue(never, session::SessionState{});
    }));
    if (!onboardingVault) {
      overrides.push_back(
          session::clientFirstRunControllerProvider.overrideWith([never = never](Ref) {
            return client::testing::gatedValue(never, session::ClientFirstRunState{});
          }));
    }
    overrides.push_back(l10n::preferredLanguagesSourceProvider.overrideWithValue(
        std::make_shared<l10n::FixedPreferredLanguages>(QStringList{QStringLiteral("en")})));
    auto captured = log;
    overrides.push_back(routerDiagLogProvider.overrideWithValue(
        [captured](const QString& line) { captured->append(line); }));
    overrides.push_back(tunnel::tunnelHostBridgeProvider.overrideWithValue(
        std::make_shared<tunnel::testing::FakeTunnelHostBridge>()));
    overrides.push_back(secure_storage::secureVaultProvider.overrideWithValue(
        onboardingVault ? onboardingVault
                        : std::make_shared<secure_storage::PlatformSecureVault>(
                              std::make_shared<secure_storage::InMemorySecureStorage>())));
    // A backend that refuses every call it was not scripted for: pages that
    // fetch (the account's records, the referral) must never reach whatever
    // listens at the development address, nor leave a request running when
    // the test ends.
    overrides.push_back(network::controlPlaneClientProvider.overrideWithValue(
        std::make_shared<network::testing::FakeControlPlaneClient>(nullptr)));
    for (auto& o : extra) overrides.push_back(std::move(o));
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    // Both made now, so the test can set their states.
    container->read(session::sessionControllerProvider);
    container->read(session::clientFirstRunControllerProvider);
  }
  ~GateFixture() {
    container->dispose();
    // The bodies still waiting end now, so their frames are freed; so do the
    // coordinators' reads still queued on the event loop.
    never.setValue();
    client::testing::drainEvents();
  }

  void setSession(session::SessionState state) {
    container->setState(session::sessionControllerProvider,
                        AsyncValue<session::SessionState>::data(std::move(state)));
  }
  void setFirstRun(bool accepted) {
    container->setState(
        session::clientFirstRunControllerProvider,
        AsyncValue<session::ClientFirstRunState>::data({{.vpnDisclosureAccepted = accepted}}));
  }

  SharedResult<void> never;
  std::shared_ptr<QStringList> log;
  std::unique_ptr<ProviderContainer> container;
};

}  // namespace qm::client::app::testing
