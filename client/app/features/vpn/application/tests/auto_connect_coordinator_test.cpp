// Automatic connection over fakes of everything it reads: a scripted host
// bridge that can report the physical network, a stream of sampled networks,
// the settings in an in-memory vault, a session and controller value the test
// sets, and a connection door that records each automatic connect and holds
// its admission for the test to call. Time is virtual.

#include "client/app/features/vpn/application/auto_connect_coordinator.hpp"

#include <gtest/gtest.h>

#include <QStringList>

#include <map>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/pending_settings_writes.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_door.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using client::testing::drainEvents;
using client::testing::runTask;
using session::SessionState;
using session::SessionStatus;
using settings::AppLifecycle;
using settings::AppLifecycleState;
using tunnel::NetworkAutoConnectSuppression;
using tunnel::NetworkIdentity;
using tunnel::NetworkIdentityKind;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::PhysicalNetworkType;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

// A host bridge that can report the physical network, as the channel bridge can.
class NetworkAwareBridge final : public tunnel::TunnelHostBridge,
                                 public tunnel::PhysicalNetworkHostBridge {
 public:
  // The idle default lets a test that says nothing about the host get past its host reads.
  // setDefault changes the standing answer, and push queues an answer ahead of it.
  explicit NetworkAwareBridge(Scheduler* scheduler) : scheduler_(scheduler) {
    snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot::idle()));
  }
  FakeQueue<TunnelSnapshot> snapshotAnswers;
  int snapshotReads = 0;

  // Not a coroutine itself, so the count goes up at the call and not when the answer arrives. That
  // lets a test see that a pass has begun while its answer is still held open.
  QCoro::Task<TunnelSnapshot> getSnapshot() override {
    ++snapshotReads;
    return snapshotAnswers.next(scheduler_);
  }
  // The harness overrides the network reader with its own readNetwork, which serves
  // Harness::current, so this answer only fills in the interface.
  QCoro::Task<PhysicalNetworkSnapshot> getPhysicalNetwork() override {
    co_return PhysicalNetworkSnapshot::unknown();
  }
  QCoro::Task<void> connect(QString) override { co_return; }
  QCoro::Task<void> disconnect() override { co_return; }
  QCoro::Task<void> reconnect() override { co_return; }
  // Nothing is ever added to this stream. Tests change the host's state through snapshotAnswers,
  // which takes effect at the next read.
  BroadcastStream<TunnelSnapshot>& snapshots() override { return stream_; }
  QCoro::Task<void> setKillSwitchEnabled(bool) override { co_return; }
  QCoro::Task<QString> exportDiagnostics() override { co_return QStringLiteral("{}"); }
  QCoro::Task<QString> getOrCreateAwgClientPublicKey() override { co_return QString(); }
  QCoro::Task<void> forgetResumableRuntimeProfile() override { co_return; }
  QCoro::Task<tunnel::AppleNetworkExtensionRepairResult> repairAppleNetworkExtension() override {
    co_return tunnel::AppleNetworkExtensionRepairResult{};
  }
  void dispose() override { stream_.close(); }

 private:
  // Not owned. Harness declares its clock before its bridge, so the clock outlives the harness's
  // hold on the bridge.
  Scheduler* scheduler_;
  BroadcastStream<TunnelSnapshot> stream_;
};

// Pads n with zeros to twelve digits, so guid(1) ends in 000000000001 and each number used here
// gives a distinct id of normal GUID length.
QString guid(int n) {
  return QStringLiteral("aaaaaaaa-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// An Ethernet network on Windows, available and validated, on a host that
// observes and validates networks.
PhysicalNetworkSnapshot network(int n) {
  // The attachment id and the identity both derive from n, so network(1) and network(2) differ in
  // both, while two calls with the same n describe the same network.
  PhysicalNetworkSnapshot s;
  s.platform = QStringLiteral("windows");
  s.type = PhysicalNetworkType::ethernet;
  s.attachmentId = QStringLiteral("adapter-%1:").arg(n) + guid(n);
  s.identity = NetworkIdentity{QStringLiteral("windows"), NetworkIdentityKind::windowsProfile,
                               guid(n), QStringLiteral("Office %1").arg(n)};
  s.available = true;
  s.validated = true;
  s.capabilities.monitoringSupported = true;
  s.capabilities.internetValidationSupported = true;
  s.capabilities.wifiIdentitySupported = true;
  return s;
}

// Only the session id varies between calls. A test that changes it shows that the id alone makes a
// new session, since the access token stays the same.
SessionState signedIn(QString sessionId = QStringLiteral("session-1")) {
  return SessionState{.status = SessionStatus::authenticated,
                      .accessToken = QStringLiteral("access"),
                      .sessionId = std::move(sessionId)};
}

// One recorded automatic connect and the admission it was given.
struct AutoConnect {
  // Kept after the connect was recorded, so a test can change the world first and only then ask
  // whether the connect may still go ahead.
  AutoConnectAdmission admission;
};

// Everything one process of the client sees; a second harness over the same
// storage is a restart.
class Harness {
 public:
  // The members are built in the order of their declaration: storage, vault, store. The vault must
  // take this->storage, because the parameter of the same name has already been moved from.
  explicit Harness(std::shared_ptr<secure_storage::InMemorySecureStorage> storage =
                       std::make_shared<secure_storage::InMemorySecureStorage>())
      : storage(std::move(storage)),
        vault(std::make_shared<secure_storage::PlatformSecureVault>(this->storage)),
        store(std::make_shared<settings::SettingsRepository>(vault)) {}

  ~Harness() {
    // The container goes first, so answers released below reach a coordinator that is already
    // disposed and cannot start new work. It is null if start() never ran.
    if (container) container->dispose();
    // Host reads still waiting end now, so their frames are freed.
    hostSilence.setValue(TunnelSnapshot::idle());
    clock.flush();
    drainEvents();
  }

  // Builds the container and the coordinator, as the root application does.
  void start(bool withDoor = true) {
    // The reader looks at current and readTakes at each call, so a test can change either at any
    // time. The session and controller fields are to be set before start(); later session changes
    // go through setSession.
    std::vector<ProviderOverride> overrides{
        clockProvider.overrideWithValue(&clock),
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        settings::appLifecycleProvider.overrideWithValue(lifecycle),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(bridge),
        settings::physicalNetworkReaderProvider.overrideWithValue(
            [this] { return readNetwork(clock, readTakes, current); }),
        settings::physicalNetworkProvider.overrideWith([this](Ref) { return networkStream; }),
        session::sessionControllerProvider.overrideWithValue(session),
        tunnelControllerProvider.overrideWithValue(controller),
        coordinationConsoleProvider.overrideWithValue(
            [this](const QString& line) { lines << line; }),
        autoConnectEnvironmentProvider.overrideWithValue(
            [this](const QString& name) -> std::optional<QString> {
              // Looked up at each call, so an entry added or cleared after start() is seen by the
              // next pass. A missing name gives nullopt, which differs from an empty value.
              auto it = environment.find(name);
              if (it == environment.end()) return std::nullopt;
              return it->second;
            }),
    };
    if (withDoor) {
      VpnConnectionDoor door = VpnConnectionDoor::unavailable();
      // Records the request and finishes without calling the admission. A recorded connect
      // therefore means that the coordinator asked for one, not that it would still be admitted.
      door.connectAutomatically = [this](AutoConnectAdmission admission) -> QCoro::Task<void> {
        connects.push_back(AutoConnect{std::move(admission)});
        co_return;
      };
      overrides.push_back(vpnConnectionDoorProvider.overrideWithValue(door));
    } else {
      // A coordinator that refuses every connect.
      overrides.push_back(
          vpnConnectionDoorProvider.overrideWithValue(VpnConnectionDoor::unavailable()));
    }
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    // The callback ignores its values; what counts is the subscription, held in a member so that
    // it lasts as long as the harness.
    subscription = container->listen(autoConnectCoordinatorProvider,
                                     [](const std::shared_ptr<AutoConnectCoordinator>*,
                                        const std::shared_ptr<AutoConnectCoordinator>&) {});
    // The launch pass has run by the time start() returns, so tests can check connects straight
    // away.
    settle();
  }

  std::shared_ptr<AutoConnectCoordinator> coordinator() {
    return container->read(autoConnectCoordinatorProvider);
  }

  // Lets queued storage replies and due zero-delay timers run.
  void settle() {
    // A drained event can queue a timer and a timer can queue another event, so one round would
    // stop partway through a pass. Six rounds bound the loop; a longer chain of steps would need
    // more. Time does not move forward here.
    for (int i = 0; i < 6; ++i) {
      drainEvents();
      clock.flush();
    }
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    settle();
  }

  // A new sample from the host.
  void sample(const PhysicalNetworkSnapshot& s) {
    // Must be set before the sample is sent, because a pass started by the sample may read the
    // network again and has to find the same one there.
    current = s;
    networkStream.add(s);
    settle();
  }
  void setSession(SessionState s) {
    // Needs a running container, so it may only be called after start(). The session field keeps
    // its old value.
    container->setState(session::sessionControllerProvider, AsyncValue<SessionState>::data(s));
    settle();
  }
  void setPolicy(const NetworkTrustPolicy& policy) {
    // Before start() only the store needs the policy. Afterwards the provider has to be
    // invalidated as well, so that the running coordinator gets the new policy and not the one
    // already read.
    runTask(store->setNetworkTrustPolicy(policy));
    if (container) {
      container->invalidate(settings::networkTrustPolicyProvider);
      settle();
    }
  }
  // Only the launch pass needs this mark; network passes connect without it.
  void arm() { runTask(store->markAutoConnectArmed()); }
  void disable() { runTask(store->setNetworkTrustPolicy(NetworkTrustPolicy{})); }

  // Calls the recorded admission and gives its answer. The result is also false if the admission
  // has not finished after settle(), which does not advance time, so a check that has to time out
  // needs its own steps.
  bool admit(std::size_t i) {
    bool answer = false;
    // The lambda captures nothing and takes the admission by value, so the coroutine frame holds
    // its own copy and does not depend on the lambda object.
    auto task = [](AutoConnectAdmission admission, bool* out) -> QCoro::Task<void> {
      *out = co_await admission();
    }(connects.at(i).admission, &answer);
    settle();
    return answer;
  }

  // Reads the store and not the coordinator's memory, so it shows what a restarted client would
  // find. It also works after the container is disposed.
  std::optional<NetworkAutoConnectSuppression> storedRecord() {
    return runTask(store->loadNetworkAutoConnectSuppression());
  }

  // The host's answer to a network read, after `readTakes`.
  static QCoro::Task<PhysicalNetworkSnapshot> readNetwork(Scheduler& clock,
                                                          std::chrono::milliseconds delay,
                                                          PhysicalNetworkSnapshot snapshot) {
    // With no delay the read never waits on the clock, so most tests need not advance time. The
    // snapshot is passed by value: a slow read answers with the network as it was when the read
    // began.
    if (delay > std::chrono::milliseconds{0}) co_await sleepFor(clock, delay);
    co_return snapshot;
  }

  // Declared first and so destroyed last, because the bridge and the delayed reads refer to it.
  VirtualScheduler clock;
  std::chrono::milliseconds readTakes{0};
  std::shared_ptr<secure_storage::InMemorySecureStorage> storage;
  std::shared_ptr<secure_storage::SecureVault> vault;
  std::shared_ptr<settings::SettingsRepository> store;
  std::shared_ptr<AppLifecycle> lifecycle = std::make_shared<AppLifecycle>();
  std::shared_ptr<NetworkAwareBridge> bridge = std::make_shared<NetworkAwareBridge>(&clock);
  // An answer the host never gives while the test runs.
  SharedResult<TunnelSnapshot> hostSilence;
  BroadcastStream<PhysicalNetworkSnapshot> networkStream;
  // Already set before any sample, so the launch pass finds a network to judge.
  PhysicalNetworkSnapshot current = network(1);
  SessionState session = signedIn();
  // Separate from the snapshot the bridge returns. A test that needs both to agree, as the
  // permission test does, must set both.
  TunnelSnapshot controller = TunnelSnapshot::idle();
  std::map<QString, QString> environment;
  // Failures are reported here, so an empty list tells a pass that decided not to connect from one
  // that broke.
  QStringList lines;
  std::vector<AutoConnect> connects;
  std::unique_ptr<ProviderContainer> container;
  ProviderSubscription subscription;
};

// The stored record names the network (its identity is stored without the label).
bool isRecordOf(const std::optional<NetworkAutoConnectSuppression>& record,
                const PhysicalNetworkSnapshot& s) {
  // Both the attachment key and the identity must match, and a missing record gives false. The
  // snapshot must carry an identity, as those made by network() do.
  return record && record->attachmentKey == s.attachmentKey() && record->identity &&
         record->identity->sameNetwork(*s.identity);
}

// The first set holds the network types on which network passes connect, the second the trusted
// networks, here none.
const NetworkTrustPolicy kEthernetPolicy{{PhysicalNetworkType::ethernet}, {}};

TEST(AutoConnectLaunchPassTest, ConnectsOnceWhenArmedOnAnUntrustedNetwork) {
  Harness h;
  // Armed but with no policy set, so the single connect comes from the launch pass alone.
  h.arm();
  h.start();
  ASSERT_EQ(h.connects.size(), 1u);
  EXPECT_TRUE(h.coordinator()->launchAttempted());
  EXPECT_TRUE(h.admit(0));

  // Back in the foreground, or asked again: the pass is not run a second time.
  h.lifecycle->setState(AppLifecycleState::hidden);
  // Settling here lets the change to hidden be handled by itself before the return to the
  // foreground.
  h.settle();
  h.lifecycle->setState(AppLifecycleState::resumed);
  h.settle();
  runTask(h.coordinator()->start());
  EXPECT_EQ(h.connects.size(), 1u);
}

TEST(AutoConnectLaunchPassTest, StaysQuietWhenAnyConditionFails) {
  // The phase is idle, as in the default snapshot, so only the pause deadline can hold the connect
  // back.
  const auto paused = TunnelSnapshot(
      TunnelSnapshot::Fields{.phase = TunnelPhase::idle, .pauseUntilEpochMs = 1'700'000'600'000});
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    bool connects;
  };
  // Each case starts from an armed harness on network 1 and changes one thing before start(). The
  // cases that do connect show that the setup itself is not what blocks the others.
  const std::vector<Case> cases = {
      {"armed and enabled", [](Harness&) {}, true},
      {"not armed", [](Harness& h) { runTask(h.store->clearAutoConnectArmed()); }, false},
      {"switched off",
       [](Harness& h) {
         // Written as raw text through the vault, under the key the setting is read from.
         runTask(h.vault->write(QString::fromLatin1(settings::kAutoConnectKey),
                                QStringLiteral("false")));
       },
       false},
      {"trusted network",
       [](Harness& h) {
         h.setPolicy(NetworkTrustPolicy{{}, {*network(1).identity}});
       },
       false},
      {"environment YES with blanks",
       [](Harness& h) {
         // Shows that case and surrounding blanks do not matter in the switch. The next case shows
         // that a value such as 2 does not count as switched on.
         h.environment[QStringLiteral("QUELLMARK_DISABLE_AUTO_CONNECT")] = " YES ";
       },
       false},
      {"environment 2",
       [](Harness& h) { h.environment[QStringLiteral("QUELLMARK_DISABLE_AUTO_CONNECT")] = "2"; },
       true},
      {"suppressed on this network",
       [](Harness& h) {
         runTask(h.store->setNetworkAutoConnectSuppression(
             NetworkAutoConnectSuppression{network(1).attachmentKey(), network(1).identity}));
       },
       false},
      {"suppressed on another network",
       [](Harness& h) {
         // A record holds back only the network it names, so one for network 2 leaves network 1
         // free to connect.
         runTask(h.store->setNetworkAutoConnectSuppression(
             NetworkAutoConnectSuppression{network(2).attachmentKey(), network(2).identity}));
       },
       true},
      {"captive portal", [](Harness& h) { h.current.captivePortal = true; }, false},
      {"not validated", [](Harness& h) { h.current.validated = false; }, false},
      {"tunnel paused",
       [paused](Harness& h) {
         h.bridge->snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(paused));
       },
       false},
      {"tunnel connected",
       [](Harness& h) {
         h.bridge->snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(
             TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected})));
       },
       false},
      {"signed out", [](Harness& h) { h.session = SessionState{}; }, false},
      {"in the tray", [](Harness& h) { h.lifecycle->setState(AppLifecycleState::hidden); }, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.arm();
    c.arrange(h);
    h.start();
    EXPECT_EQ(h.connects.size(), c.connects ? 1u : 0u) << c.name;
    // Holding back is a normal outcome and prints nothing. Without this check a pass that failed
    // with an error would also look like zero connects.
    EXPECT_TRUE(h.lines.isEmpty()) << c.name << ": " << h.lines.join(u'|').toStdString();
  }
}

TEST(AutoConnectLaunchPassTest, WaitsInTheTrayUntilFirstResumed) {
  Harness h;
  h.arm();
  // Hidden before start(), so the launch pass is put off and not used up; the first return to the
  // foreground then runs it.
  h.lifecycle->setState(AppLifecycleState::hidden);
  h.start();
  EXPECT_TRUE(h.connects.empty());
  h.lifecycle->setState(AppLifecycleState::resumed);
  h.settle();
  EXPECT_EQ(h.connects.size(), 1u);
}

TEST(AutoConnectNetworkPassTest, EnvironmentSwitchIsReadAtEachPass) {
  Harness h;
  h.arm();
  h.environment[QStringLiteral("QUELLMARK_DISABLE_AUTO_CONNECT")] = QStringLiteral("on");
  h.setPolicy(kEthernetPolicy);
  h.start();
  h.sample(network(1));
  EXPECT_TRUE(h.connects.empty());
  // The switch was on when the launch pass looked, and that holds the launch pass back for the
  // whole process, even once the switch is cleared.
  EXPECT_TRUE(h.coordinator()->launchSuppressed());

  h.environment.clear();
  // This connect comes from a network pass, which reads the switch afresh. The launch flag checked
  // below tells the two passes apart.
  h.sample(network(2));
  ASSERT_EQ(h.connects.size(), 1u);
  // The launch pass stays held back for this process.
  EXPECT_FALSE(h.coordinator()->launchAttempted());

  h.environment[QStringLiteral("QUELLMARK_DISABLE_AUTO_CONNECT")] = QStringLiteral("TRUE");
  // Network 3 is new and of an allowed type, so only the switch, on again, keeps the count at 1.
  h.sample(network(3));
  EXPECT_EQ(h.connects.size(), 1u);
}

TEST(AutoConnectNetworkPassTest, ConnectsOncePerNetworkSessionAndPolicy) {
  Harness h;  // not armed: network passes do not need it
  h.setPolicy(kEthernetPolicy);
  h.start();
  h.sample(network(1));
  ASSERT_EQ(h.connects.size(), 1u);
  EXPECT_TRUE(h.admit(0));

  // The same network again (the next sample, a failed attempt): no retry.
  h.sample(network(1));
  EXPECT_EQ(h.connects.size(), 1u);

  // No new sample is sent: the change of session alone starts a pass, and the same network counts
  // as untried in the new session.
  h.setSession(signedIn(QStringLiteral("session-2")));
  EXPECT_EQ(h.connects.size(), 2u);
  // Wi-Fi has no bearing on an Ethernet network, but the policy as a whole is now a different one,
  // so the network is tried once more. The counts run 1, then 2 for the session, 3 for the policy
  // and 4 for the network.
  h.setPolicy(NetworkTrustPolicy{{PhysicalNetworkType::ethernet, PhysicalNetworkType::wifi}, {}});
  EXPECT_EQ(h.connects.size(), 3u);
  h.sample(network(2));
  EXPECT_EQ(h.connects.size(), 4u);

  // A type outside the policy's set never connects.
  auto wifi = network(3);
  // Network 3 has not been seen before, so only its type, which is neither Ethernet nor Wi-Fi, can
  // keep the count at 4.
  wifi.type = PhysicalNetworkType::mobile;
  h.sample(wifi);
  EXPECT_EQ(h.connects.size(), 4u);
}

TEST(AutoConnectNetworkPassTest, PermissionRequiredAllowsLaunchButNotNetworkPasses) {
  const TunnelSnapshot permission(TunnelSnapshot::Fields{.phase = TunnelPhase::permissionRequired});
  Harness h;
  h.arm();
  h.setPolicy(kEthernetPolicy);
  h.bridge->snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(permission));
  h.controller = permission;
  h.start();
  EXPECT_EQ(h.connects.size(), 1u);  // the launch pass
  // Network 2 is new and its type is allowed, so a second connect would have to come from a
  // network pass that ignored the missing permission.
  h.sample(network(2));
  EXPECT_EQ(h.connects.size(), 1u);
}

TEST(AutoConnectNetworkPassTest, StaleAdmissionAnswersFalse) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> change;
    bool admitted;
  };
  // Each change happens after the connect was recorded and before its admission is asked. The case
  // that sets only current sends no sample, so the admission must read the network again itself.
  // In the disposed case the stored admission outlives the container and must still be callable.
  const std::vector<Case> cases = {
      {"nothing changed", [](Harness&) {}, true},
      {"network changed", [](Harness& h) { h.sample(network(2)); }, false},
      {"same network read again but now another", [](Harness& h) { h.current = network(2); },
       false},
      {"policy changed",
       [](Harness& h) {
         h.setPolicy(
             NetworkTrustPolicy{{PhysicalNetworkType::ethernet, PhysicalNetworkType::wifi}, {}});
       },
       false},
      {"session changed", [](Harness& h) { h.setSession(signedIn(QStringLiteral("other"))); },
       false},
      {"signed out", [](Harness& h) { h.setSession(SessionState{}); }, false},
      {"user disconnected",
       [](Harness& h) { runTask(h.coordinator()->suppressForUserDisconnect()); }, false},
      {"tunnel locked down",
       [](Harness& h) {
         // Replaces the standing host answer after the connect, so the admission can only notice
         // it by reading the host again.
         h.bridge->snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot(
             TunnelSnapshot::Fields{.phase = TunnelPhase::idle, .lockdownEnabled = true})));
       },
       false},
      {"disposed", [](Harness& h) { h.container->dispose(); }, false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.setPolicy(kEthernetPolicy);
    h.start();
    h.sample(network(1));
    // admit(0) below needs a recorded connect; without one, at() would throw and hide which case
    // failed.
    ASSERT_FALSE(h.connects.empty()) << c.name;
    c.change(h);
    EXPECT_EQ(h.admit(0), c.admitted) << c.name;
  }
}

TEST(AutoConnectNetworkPassTest, BurstsOfChangesRunAsSequentialPasses) {
  Harness h;
  h.setPolicy(kEthernetPolicy);
  h.start();
  SharedResult<TunnelSnapshot> hostAnswer;
  // Holds open only the next host read. Later reads fall back to the idle default.
  h.bridge->snapshotAnswers.push(FakeAnswer<TunnelSnapshot>::manual(hostAnswer));
  h.sample(network(1));
  // Also proves that start() read nothing from the host. Otherwise the held answer would have gone
  // to the launch pass and not to the pass under test.
  ASSERT_EQ(h.bridge->snapshotReads, 1);  // the first pass waits for the host

  h.sample(network(2));
  h.sample(network(3));
  h.sample(network(4));
  EXPECT_EQ(h.bridge->snapshotReads, 1);  // no pass runs beside it

  hostAnswer.setValue(TunnelSnapshot::idle());
  h.settle();
  // The stale first pass stops; the three requests became one more pass.
  EXPECT_EQ(h.bridge->snapshotReads, 2);
  // The one connect belongs to the follow-up pass, which saw network 4. Since that is still the
  // current network, its admission holds.
  ASSERT_EQ(h.connects.size(), 1u);
  EXPECT_TRUE(h.admit(0));
}

TEST(AutoConnectSuppressionTest, UserDisconnectHoldsTheNetworkBackAcrossARestart) {
  // Shared by both harnesses, so the stored settings and the record outlive the first process
  // while everything in its memory is lost.
  auto storage = std::make_shared<secure_storage::InMemorySecureStorage>();
  {
    Harness h(storage);
    h.setPolicy(kEthernetPolicy);
    h.start();
    h.sample(network(1));
    ASSERT_EQ(h.connects.size(), 1u);
    runTask(h.coordinator()->suppressForUserDisconnect());
    EXPECT_TRUE(isRecordOf(h.storedRecord(), network(1)));
    // A disconnect by the user also stops the launch pass of this process, besides storing the
    // record for the network.
    EXPECT_TRUE(h.coordinator()->launchSuppressed());
  }
  Harness h(storage);  // the next process, still on network 1
  // The policy is not set again, because the second process finds it in the shared storage. Both
  // kinds of pass could therefore connect here if the record did not stop them.
  h.arm();
  h.start();
  h.sample(network(1));
  EXPECT_TRUE(h.connects.empty());
  EXPECT_TRUE(h.coordinator()->networkSuppressed());

  h.sample(network(2));  // another network lifts it
  EXPECT_FALSE(h.storedRecord().has_value());
  EXPECT_FALSE(h.coordinator()->networkSuppressed());
  EXPECT_EQ(h.connects.size(), 1u);

  // The record was deleted when network 2 appeared, and network 1 is no longer the last one tried,
  // so it may connect again.
  h.sample(network(1));  // and coming back does not bring it back
  EXPECT_EQ(h.connects.size(), 2u);
}

// A quit right after the disconnect, while the network read behind the record
// is still under way: the quit waits for it, at most two seconds, then goes on.
TEST(AutoConnectSuppressionTest, AQuitRightAfterADisconnectWaitsForTheRecordUpToTwoSeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds readTakes;
    std::chrono::milliseconds quitAfter;
    bool stored;
  };
  // The quit must come at the earlier of the two: with a read of 1500 ms at 1500 ms, with a read
  // of 3000 ms at the limit of 2000 ms, before a record could be made.
  for (const Case& c : {Case{"the read answers in time", 1500ms, 1500ms, true},
                        Case{"the read answers too late", 3000ms, 2000ms, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.setPolicy(kEthernetPolicy);
    h.start();
    h.sample(network(1));
    // Set only now, so the reads behind start() and the first sample answer at once and only the
    // read for the record is slow.
    h.readTakes = c.readTakes;
    // The disconnect cannot be awaited here, because it waits for virtual time that moves only
    // further down. The coroutine holds its own shared pointer, so the coordinator outlives the
    // container, and the catch keeps a late failure from escaping.
    detach([](std::shared_ptr<AutoConnectCoordinator> coordinator) -> QCoro::Task<void> {
      try {
        co_await coordinator->suppressForUserDisconnect();
      } catch (...) {
      }
    }(h.coordinator()));
    bool quit = false;
    settings::settleBeforeQuit(*h.container, [&] {
      quit = true;
      h.container->dispose();
    });
    // One millisecond early the quit must still be waiting, and on the exact millisecond it must
    // have run. For the first case these points are 1499 ms and 1500 ms.
    h.advance(c.quitAfter - 1ms);
    EXPECT_FALSE(quit);
    h.advance(1ms);
    EXPECT_TRUE(quit);
    EXPECT_EQ(isRecordOf(h.storedRecord(), network(1)), c.stored);
    // In the late case the clock goes from 2000 ms to 5000 ms, past the end of the read at 3000
    // ms, so its continuation really runs after the disposal.
    h.advance(c.readTakes);  // a late read ends, into a container already gone
  }
}

TEST(AutoConnectSuppressionTest, ManualSuccessClearsTheRecordButNotTheLaunchPass) {
  Harness h;
  h.arm();
  h.setPolicy(kEthernetPolicy);
  h.start();
  ASSERT_EQ(h.connects.size(), 1u);
  runTask(h.coordinator()->suppressForUserDisconnect());
  // A sample of the network just disconnected must not undo the user's choice, though the policy
  // allows the type.
  h.sample(network(1));
  EXPECT_EQ(h.connects.size(), 1u);

  runTask(h.coordinator()->clearSuppressionAfterManualSuccess());
  EXPECT_FALSE(h.storedRecord().has_value());
  EXPECT_FALSE(h.coordinator()->networkSuppressed());
  // Only the hold on the network is lifted. The launch pass stays held back, so the connect that
  // follows comes from a network pass.
  EXPECT_TRUE(h.coordinator()->launchSuppressed());
  h.sample(network(1));  // the next sample may connect again
  EXPECT_EQ(h.connects.size(), 2u);
}

TEST(AutoConnectSuppressionTest, RecordWithoutANetworkBindsToTheFirstOneSeen) {
  Harness h;
  h.setPolicy(kEthernetPolicy);
  // Without a known network the disconnect has nothing to name, so it stores an empty record,
  // which blocks whatever network comes next.
  h.current = PhysicalNetworkSnapshot::unknown();
  h.start();
  runTask(h.coordinator()->suppressForUserDisconnect());
  EXPECT_EQ(h.storedRecord(), NetworkAutoConnectSuppression{});
  // The first real network is held back and written into the record. Without that step the empty
  // record would go on blocking every later network too.
  h.sample(network(1));
  EXPECT_TRUE(h.connects.empty());
  EXPECT_TRUE(isRecordOf(h.storedRecord(), network(1)));
  h.sample(network(2));
  EXPECT_EQ(h.connects.size(), 1u);
}

TEST(AutoConnectSuppressionTest, DamagedOrHostileRecordsHoldBackWithoutACrash) {
  // Whatever is stored under the record's key, the pass refuses to connect
  // (the record blocks every network) and binds it to the network seen.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Covers text that is no JSON, valid JSON of the wrong shape, fields of the wrong type, nesting
  // 5000 levels deep, which could exhaust the stack of a recursive parser, and 1e400, a number
  // beyond the range of a double.
  const std::vector<std::string> records{
      "{not json",
      "[1]",
      "null",
      deep,
      R"({"version": 1, "attachment_key": 5})",
      R"({"version": "1", "attachment_key": "adapter-1:x"})",
      R"({"version": 1e400, "attachment_key": "adapter-1:x"})",
      R"({"version": 1, "attachment_key": null, "identity": {"platform": 1, "id": [], "kind": {}}})",
      R"({"version": 1, "identity": )" + deep + "}",
  };
  for (const auto& text : records) {
    // The deeply nested records are over 10000 characters long, so the trace shows only the first
    // 80.
    SCOPED_TRACE(text.substr(0, 80));
    Harness h;
    h.setPolicy(kEthernetPolicy);
    // Goes through the vault directly, because the repository would store only a well-formed
    // record.
    runTask(h.vault->write(QString::fromLatin1(settings::kNetworkAutoConnectSuppressionKey),
                           QString::fromStdString(text)));
    h.start();
    h.sample(network(1));
    EXPECT_TRUE(h.connects.empty());
    EXPECT_TRUE(h.coordinator()->networkSuppressed());
    // The damaged text has been replaced by a proper record of network 1, which is why network 2
    // can lift the block below.
    EXPECT_TRUE(isRecordOf(h.storedRecord(), network(1)));
    h.sample(network(2));  // another network lifts it
    EXPECT_EQ(h.connects.size(), 1u);
  }
}

TEST(AutoConnectSuppressionTest, ProcessSuppressionStoresNothing) {
  Harness h;
  h.setPolicy(kEthernetPolicy);
  h.start();
  h.coordinator()->suppressForProcess();
  h.sample(network(1));
  EXPECT_TRUE(h.connects.empty());
  EXPECT_FALSE(h.storedRecord().has_value());
  // Looks at the raw stored values as well, so the key itself must be absent and not merely load
  // as no record.
  EXPECT_TRUE(h.storage->values.empty() || !h.storage->values.contains(QString::fromLatin1(
                                               settings::kNetworkAutoConnectSuppressionKey)));
}

TEST(AutoConnectFailureTest, ConsoleLines) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> run;
    QString line;
  };
  const std::vector<Case> cases = {
      {"host snapshot times out",
       [](Harness& h) {
         h.arm();
         // The host stays silent until the harness is destroyed, so the launch pass can only end
         // by its own time limit, which has been reached once 500 ms have passed.
         h.bridge->snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::manual(h.hostSilence));
         h.start();
         h.advance(std::chrono::milliseconds{500});
         EXPECT_TRUE(h.connects.empty());
       },
       QStringLiteral("[AUTO-CONNECT] Failed to read host preflight snapshot: TimeoutException: "
                      "Operation timed out")},
      {"launch pass cannot read the store, and runs again",
       [](Harness& h) {
         h.arm();
         // Only the first read of this key fails. The second start() connects, which shows that a
         // pass broken off by a storage error does not count as the launch attempt.
         h.storage->failOnce(secure_storage::InMemorySecureStorage::Operation::read,
                             QString::fromLatin1(settings::kAutoConnectArmedKey));
         h.start();
         EXPECT_TRUE(h.connects.empty());
         runTask(h.coordinator()->start());
         h.settle();
         EXPECT_EQ(h.connects.size(), 1u);
       },
       QStringLiteral("[AUTO-CONNECT] launch preflight failed: SecureStorageException")},
      {"launch connect refused by the coordinator",
       [](Harness& h) {
         h.arm();
         // The door refuses the connect with an error. The pass must catch it and print a line
         // that names the launch and not the network pass.
         h.start(false);
       },
       QStringLiteral("[AUTO-CONNECT] launch intent failed: StateError")},
      {"network connect refused by the coordinator",
       [](Harness& h) {
         h.setPolicy(kEthernetPolicy);
         h.start(false);
         h.sample(network(1));
       },
       QStringLiteral("[AUTO-CONNECT] network preflight failed: StateError")},
      {"admission cannot read the host",
       [](Harness& h) {
         h.setPolicy(kEthernetPolicy);
         h.start();
         h.sample(network(1));
         ASSERT_EQ(h.connects.size(), 1u);
         // Changed only after the connect is recorded, so the pass itself got its host answer and
         // just the admission's read hangs.
         h.bridge->snapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::manual(h.hostSilence));
         // Starts as true, so the false checked below must have been written by the admission
         // itself.
         bool answer = true;
         [](AutoConnectAdmission a, bool* out) -> QCoro::Task<void> { *out = co_await a(); }(
                                                   h.connects.at(0).admission, &answer);
         h.settle();
         h.advance(std::chrono::milliseconds{500});
         EXPECT_FALSE(answer);
       },
       QStringLiteral("[AUTO-CONNECT] admission read failed: TimeoutException")},
      {"suppression record not written",
       [](Harness& h) {
         h.start();
         // Names no key, so the next write of any kind fails. It is set after start() so that
         // nothing written there can use it up.
         h.storage->failOnce(secure_storage::InMemorySecureStorage::Operation::write);
         EXPECT_ANY_THROW(runTask(h.coordinator()->suppressForUserDisconnect()));
         // The caller gets the error, yet the network stays held back in memory for the rest of
         // this process.
         EXPECT_TRUE(h.coordinator()->networkSuppressed());
       },
       QStringLiteral("[AUTO-CONNECT] suppression persist failed: SecureStorageException")},
      {"record not deleted after a manual success",
       [](Harness& h) {
         h.start();
         h.storage->failOnce(secure_storage::InMemorySecureStorage::Operation::remove);
         // Unlike the failed write above, a failed delete is only printed: an exception here would
         // fail the test.
         runTask(h.coordinator()->clearSuppressionAfterManualSuccess());
       },
       QStringLiteral("[AUTO-CONNECT] manual suppression reset failed: SecureStorageException")},
  };
  for (const auto& c : cases) {
    Harness h;
    c.run(h);
    // Other lines may be printed as well; the expected one has to be among them, word for word.
    EXPECT_TRUE(h.lines.contains(c.line)) << c.name << ": " << h.lines.join(u'|').toStdString();
  }
}

}  // namespace
}  // namespace qm::client::vpn
