/*
 * Runs the settings view model, built through its provider, over an in-memory vault, a scripted
 * tunnel host and a virtual clock, and checks what a settings change stores, asks of the host and
 * reports as an error. SetUp goes through start(), which builds the container and loads the model.
 * A test queues the host's answers on the bridge, drives the change to its end with run(), then
 * reads vault, host calls and counters. The answers have to be queued before the change that
 * consumes them. A second fixture puts the real session controller and a fake backend behind
 * sign-out.
 */
#include "client/app/features/settings/application/settings_change_road.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/vpn/application/requested_reconnects.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::settings {
namespace {

using client::testing::drainEvents;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;

// Only the phase is set and the other fields keep their defaults, so an outcome hangs on the phase
// alone.
TunnelSnapshot inPhase(TunnelPhase phase) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase});
}

// A QCoro task starts at the call, so the count goes up even before the caller awaits it.
QCoro::Task<void> counted(int* count) {
  ++*count;
  co_return;
}

// Ends when the task ends, however it ends.
template <typename T>
QCoro::Task<void> settled(QCoro::Task<T> task) {
  // A result and an exception both end here, so run() can also drive a task that is expected to
  // fail.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// The view model as the container makes it, over a scripted host and a
// reconnect that only counts; virtual time.
struct SettingsChangeRoadTest : ::testing::Test {
  void SetUp() override { start(QStringLiteral("windows")); }
  void start(QString platform) {
    // A second call replaces the container but keeps vault, bridge and clock, so the new model
    // loads what was stored under the old one.
    if (container) container->dispose();
    std::vector<ProviderOverride> overrides{
        catalog::vpnCatalogRepositoryProvider.overrideWithValue(catalogRepository),
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(bridge),
        clockProvider.overrideWithValue(&clock),
        platform::clientPlatformProvider.overrideWithValue(platform),
        appLifecycleProvider.overrideWithValue(std::make_shared<AppLifecycle>()),
        settingsTunnelReconnectProvider.overrideWithValue([this] {
          // Whoever watches the tunnel can tell this reconnect was asked for.
          if (container->read(vpn::requestedReconnectsProvider)->running()) ++markedReconnects;
          // The lambda is made before the container exists and looks it up only when called. The
          // mark is sampled at that moment, so equal counts mean that the reconnects began while
          // one was marked as running.
          return counted(&reconnects);
        }),
    };
    // With a session repository the sign-out callback keeps its real wiring; without one it is a
    // task already done, and the test needs no backend.
    if (sessionRepository) {
      overrides.push_back(session::sessionRepositoryProvider.overrideWithValue(sessionRepository));
    } else {
      overrides.push_back(
          signOutCallbackProvider.overrideWithValue([] { return client::testing::readyTask(); }));
    }
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    model = container->read(settingsViewModelProvider);
    run(model->load());
  }
  void TearDown() override {
    // The silent host answers at last: nothing waits on it any more.
    for (auto& late : silentAnswers) late.setValue(TunnelSnapshot::idle());
    // The waiters woken by the late answers have to resume here, while the model and the container
    // still exist.
    drainEvents();
    model.reset();
    container->dispose();
    clock.flush();
  }
  // Runs the task on virtual time: the clock moves in steps until it ends.
  void run(QCoro::Task<void> task) {
    auto result = SharedResult<void>::fromTask(std::move(task));
    // Gives a task at most 100 steps of 100 ms, ten seconds of virtual time. Events are drained
    // before each advance, so that a resumed coroutine can set its next timer before time moves
    // on. A task already complete moves the clock not at all.
    for (int step = 0; step < 100 && !result.isCompleted(); ++step) {
      drainEvents();
      clock.advance(std::chrono::milliseconds{100});
    }
    ASSERT_TRUE(result.isCompleted());
  }
  QStringList hostCalls() const { return bridge->calls; }
  // The result is shared because it is awaited twice: through settled(), so that run() ends even
  // on a failure, and then once more for the value.
  template <typename T>
  T runTaskOnClock(QCoro::Task<T> task) {
    auto result = SharedResult<T>::fromTask(std::move(task));
    run(settled(result.get()));
    return client::testing::runTask(result.get());
  }
  // A snapshot the host does not give until the test ends.
  FakeAnswer<TunnelSnapshot> silentHost() {
    // The fixture keeps its own handle to the unanswered result, which TearDown needs to complete
    // it.
    silentAnswers.emplace_back();
    return FakeAnswer<TunnelSnapshot>::manual(silentAnswers.back());
  }

  // Declared ahead of the members that take its address, so it is built before them and destroyed
  // after them.
  VirtualScheduler clock;
  // Settings, catalogue and, in the derived fixture, the session share this one store, so a test
  // can check through one what another wrote.
  std::shared_ptr<secure_storage::testing::MemoryVault> vault =
      std::make_shared<secure_storage::testing::MemoryVault>();
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  std::shared_ptr<catalog::VpnCatalogRepository> catalogRepository =
      std::make_shared<catalog::VpnCatalogRepository>(nullptr, vault, &clock, nullptr);
  // When set, sign-out runs the real session controller over it.
  std::shared_ptr<session::SessionRepository> sessionRepository;
  // Runs on through a whole test unless the test resets it, as KillSwitchRoads does for its cases.
  int reconnects = 0;
  // Reconnects that ran marked as the person's own.
  int markedReconnects = 0;
  std::vector<SharedResult<TunnelSnapshot>> silentAnswers;
  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<SettingsViewModel> model;
};

// Takes one setting past a connected, an idle and a silent host without resetting the counter: the
// connected phase raises it from 0 to 1, and the other two must leave it there.
TEST_F(SettingsChangeRoadTest, LanAccessReconnectsOnlyAnActiveTunnel) {
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::connected)));
  run(model->setAllowLanAccess(true));
  EXPECT_EQ(reconnects, 1);
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::idle)));
  run(model->setAllowLanAccess(false));
  EXPECT_EQ(reconnects, 1);
  // A host silent for 500 ms: saved, no reconnect, no error.
  bridge->getSnapshotAnswers.push(silentHost());
  // The host gives no answer, so this change ends only because run() moves the clock past the time
  // limit.
  run(model->setAllowLanAccess(true));
  EXPECT_EQ(reconnects, 1);
  EXPECT_TRUE(model->snapshot().allowLanAccess);
  EXPECT_FALSE(model->error());
  EXPECT_EQ(vault->values[QString::fromLatin1(kAllowLanAccessKey)], QStringLiteral("true"));
  // The one reconnect was marked when it was called. The mark must be down again afterwards, or a
  // later reconnect would still read as asked for.
  EXPECT_EQ(markedReconnects, 1);
  EXPECT_FALSE(container->read(vpn::requestedReconnectsProvider)->running());
}

// The phase the host reports decides how a kill switch change is applied: idle sets the host's
// preference, error reconnects, and disconnecting, blocked or no answer undoes the change in model
// and store.
TEST_F(SettingsChangeRoadTest, KillSwitchRoads) {
  // Idle: only the host's preference changes.
  bridge->calls.clear();
  run(model->setKillSwitchEnabled(false));
  // The exact list also fixes the order: the phase is read before the host is told anything. No
  // snapshot was queued, so the fake's own default answers here.
  EXPECT_EQ(hostCalls(), (QStringList{"getSnapshot", "setKillSwitchEnabled:false"}));
  EXPECT_EQ(reconnects, 0);
  EXPECT_FALSE(model->error());

  struct Case {
    FakeAnswer<TunnelSnapshot> answer;
    int reconnects;
    // True where the shown mode and the stored one must both return to what they were.
    bool undone;
  };
  const Case cases[] = {
      {FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::disconnecting)), 0, true},
      {FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::blocked)), 0, true},
      {silentHost(), 0, true},
      // A tunnel in error is rebuilt with the new mode.
      {FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::error)), 1, false},
  };
  for (const Case& c : cases) {
    reconnects = 0;
    bridge->calls.clear();
    const KillSwitchMode before = model->snapshot().killSwitch;
    bridge->getSnapshotAnswers.push(c.answer);
    // Asks for the opposite of the current mode, since asking for the mode already held changes
    // nothing. The idle step left it off and the undone cases keep it off, so all four rows ask
    // for on.
    run(model->setKillSwitchEnabled(before == KillSwitchMode::off));
    EXPECT_EQ(reconnects, c.reconnects);
    // Both values are ruled out, because neither the change nor its undoing may touch the host's
    // preference on these roads.
    EXPECT_FALSE(hostCalls().contains(QStringLiteral("setKillSwitchEnabled:true")));
    EXPECT_FALSE(hostCalls().contains(QStringLiteral("setKillSwitchEnabled:false")));
    if (c.undone) {
      EXPECT_EQ(model->snapshot().killSwitch, before);
      // The store has to go back along with the model, or the next load would bring up the mode
      // that was refused.
      EXPECT_EQ(vault->values[QString::fromLatin1(kKillSwitchModeKey)], toName(before));
      EXPECT_EQ(model->error(), SettingsError::killSwitchUpdateFailed);
    } else {
      EXPECT_NE(model->snapshot().killSwitch, before);
      EXPECT_FALSE(model->error());
    }
  }
}

// The armed flag is checked three times: false after switching off, still false after switching on
// while idle, and true only after switching on while connected.
TEST_F(SettingsChangeRoadTest, AutoConnectOnWhileConnectedArmsIt) {
  run(model->setAutoConnect(false));
  EXPECT_EQ(vault->values[QString::fromLatin1(kAutoConnectArmedKey)], QStringLiteral("false"));
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::idle)));
  run(model->setAutoConnect(true));
  EXPECT_EQ(vault->values[QString::fromLatin1(kAutoConnectArmedKey)], QStringLiteral("false"));
  // Off once more, so that the next call is again a change from off to on and starts from a
  // disarmed flag.
  run(model->setAutoConnect(false));
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::connected)));
  run(model->setAutoConnect(true));
  EXPECT_EQ(vault->values[QString::fromLatin1(kAutoConnectKey)], QStringLiteral("true"));
  EXPECT_EQ(vault->values[QString::fromLatin1(kAutoConnectArmedKey)], QStringLiteral("true"));
}

TEST_F(SettingsChangeRoadTest, WithdrawnConsentDiscardsQueuedEvents) {
  vault->values[QStringLiteral("qm_client_observability_queue")] = QStringLiteral("[]");
  vault->values[QString::fromLatin1(kDiagnosticsCleanupPendingKey)] = QStringLiteral("true");
  // SetUp has loaded already, before these values were put in the vault, so only a second load
  // finds the pending cleanup. The container's own consent callback then removes the queue.
  run(model->load());
  EXPECT_FALSE(vault->values.contains(QStringLiteral("qm_client_observability_queue")));
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->diagnosticsCleanupPending());
}

// Both changes start before the clock moves. If they ran side by side, fast could be written last;
// in call order, stable is what provider and store must end with.
TEST_F(SettingsChangeRoadTest, ProtocolChangesRunInCallOrder) {
  auto notifier = container->read(protocolPreferenceNotifierProvider);
  auto first =
      SharedResult<void>::fromTask(notifier->setPreference(vpn::VpnProtocolPreference::fast));
  auto second =
      SharedResult<void>::fromTask(notifier->setPreference(vpn::VpnProtocolPreference::stable));
  // Only the second is waited for: if the order holds, the first has ended by then.
  run(second.get());
  EXPECT_TRUE(first.isCompleted());
  EXPECT_EQ(container->read(protocolPreferenceProvider).value(),
            vpn::VpnProtocolPreference::stable);
  EXPECT_EQ(runTaskOnClock(catalogRepository->restoreSelection()).protocolPreference,
            vpn::VpnProtocolPreference::stable);
}

TEST_F(SettingsChangeRoadTest, FastOnLinuxWithSmartRoutingNeedsConfirmation) {
  start(QStringLiteral("linux"));
  auto notifier = container->read(protocolPreferenceNotifierProvider);
  auto refused =
      SharedResult<void>::fromTask(notifier->setPreference(vpn::VpnProtocolPreference::fast));
  // The refusal is swallowed; what counts is that neither a routing mode nor the fast preference
  // was stored.
  run(settled(refused.get()));
  EXPECT_FALSE(vault->values.contains(QString::fromLatin1(kRoutingModeKey)));
  EXPECT_NE(runTaskOnClock(catalogRepository->restoreSelection()).protocolPreference,
            vpn::VpnProtocolPreference::fast);

  // Confirmed, but the preference cannot be stored: the routing mode goes back.
  vault->failAlways(secure_storage::testing::VaultOp::write,
                    QString::fromLatin1(catalog::kSelectedTransportModeKey));
  // Writes fail for the preference key alone, so the routing mode can still be stored and has to
  // be put back.
  auto failing =
      SharedResult<void>::fromTask(notifier->setPreference(vpn::VpnProtocolPreference::fast, true));
  run(settled(failing.get()));
  // Read through the repository and not from the raw key, so the check holds whether the key was
  // rewritten or removed.
  EXPECT_EQ(runTaskOnClock(container->read(settingsRepositoryProvider)->load()).routingMode,
            runtime::RoutingMode::smartTunnel);
  vault->clearFailures();
  // The same confirmed call now goes through and takes the routing mode from smartTunnel to
  // fullTunnel with it.
  run(notifier->setPreference(vpn::VpnProtocolPreference::fast, true));
  EXPECT_EQ(runTaskOnClock(container->read(settingsRepositoryProvider)->load()).routingMode,
            runtime::RoutingMode::fullTunnel);
}

// Sign-out from the settings screen over the real session controller and a
// scripted backend, with a session stored.
struct SettingsSignOutTest : SettingsChangeRoadTest {
  // Builds nothing yet, because start() picks the sign-out wiring by whether sessionRepository is
  // set, which signIn() does. The inherited TearDown uses model and container, so a test on this
  // fixture must call signIn().
  void SetUp() override {}
  void signIn() {
    sessionRepository = std::make_shared<session::SessionRepository>(
        backend, vault, &clock, &tunnel::NativeReconnectAuthority::instance());
    // Access ends after one hour and refresh after 720, counted from the virtual now. A run()
    // moves the clock ten seconds at most, so neither expires during the test.
    network::ClientAuthSession reply{.accessToken = QStringLiteral("access-1"),
                                     .refreshToken = QStringLiteral("refresh-1"),
                                     .accessExpiresAt = clock.nowUtc() + std::chrono::hours{1},
                                     .refreshExpiresAt = clock.nowUtc() + std::chrono::hours{720},
                                     .sessionId = QStringLiteral("session-1"),
                                     .clientDeviceId = QStringLiteral("cd-1"),
                                     .scopes = QStringList{QStringLiteral("vpn:session")}};
    (void)runTaskOnClock(
        sessionRepository->persistSession(std::move(reply), sessionRepository->generation(),
                                          session::StoredAuthMethod::activationCode));
    // The container comes after the stored session, so that the new session controller finds it.
    // Waiting for its future makes sure that it is authenticated before anyone signs out.
    start(QStringLiteral("windows"));
    ASSERT_TRUE(
        runTaskOnClock(container->future(session::sessionControllerProvider)).isAuthenticated());
  }
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend = [this] {
    auto b = std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
    // A default answer, so no test has to queue one. Its client device id, cd-1, is the one in the
    // stored session.
    b->meAnswers.setDefault(FakeAnswer<network::ClientMeSnapshot>::value(
        network::ClientMeSnapshot::fromJson(nlohmann::ordered_json::parse(
            R"({"account": {"user_id": "u-1"}, "subscription": {"status": "active"},
                "runtime_access": {"admitted": true}, "devices": [],
                "session": {"client_device_id": "cd-1"}})"))));
    return b;
  }();
};

// "Sign out" in settings ends the session at the backend, as the account
// page's does; a backend out of reach still leaves this device signed out.
TEST_F(SettingsSignOutTest, SignOutEndsTheSessionAtTheBackendWhenItCanBeReached) {
  struct Case {
    const char* name;
    FakeAnswer<void> backendAnswer;
  };
  const Case cases[] = {
      {"reachable", FakeAnswer<void>::value({})},
      {"out of reach", FakeAnswer<void>::fail(SocketException(QStringLiteral("refused")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended signed out, so each one stores a new session and builds a new
    // container.
    signIn();
    // Drops whatever signing in asked of the backend, so the list below holds only what sign-out
    // caused.
    backend->authCalls.clear();
    backend->revokeAnswers.push(c.backendAnswer);
    run(model->signOut());
    // Exactly one revoke in both cases: a refused connection is not tried again.
    EXPECT_EQ(backend->authCalls.join(QLatin1Char(',')).toStdString(), "revoke");
    EXPECT_EQ(container->read(session::sessionControllerProvider).value().status,
              session::SessionStatus::signedOut);
    // Looks past the controller's status: the session must be gone from the store as well.
    EXPECT_FALSE(runTaskOnClock(sessionRepository->restore()).has_value());
    EXPECT_FALSE(model->error());
  }
}

TEST(FastProtocolAvailabilityTest, NoCatalogueOrNoServersMeansNoFast) {
  EXPECT_FALSE(catalogOffersFastProtocol(std::nullopt, QStringLiteral("windows")));
  // A default-built snapshot is a catalogue with nothing in it and must count the same as having
  // none.
  EXPECT_FALSE(catalogOffersFastProtocol(catalog::VpnCatalogSnapshot{}, QStringLiteral("windows")));
}

}  // namespace
}  // namespace qm::client::settings
