#pragma once
// The connection coordinator on the scriptable host bridge, a scripted
// tunnel controller and virtual time, with the neighbours its roads read
// (session, subscription, catalogue, settings, private servers, automatic
// connection's hooks, the diagnostic log and the diagnosis reporter).
//
// The scripted controller keeps the host's side on the fake bridge: its host
// reads are the bridge's getSnapshot, its disconnect the bridge's
// disconnect. A connect that the controller lets through brings a fresh
// `connected` tunnel for the request up on both (published and on the host),
// so that proofs find it; a disconnect brings the host back to `idle`.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/testing/fake_catalog.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/testing/fake_session.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;
using tunnel::testing::FakeTunnelHostBridge;

inline const QString kServer = QStringLiteral("de-1");
inline const QString kProtocol = QStringLiteral("amneziawg");

// A clean, proven `connected` snapshot of one server, its epoch at `since`:
// the runtime shook hands and received traffic, strict DNS is not demanded.
inline TunnelSnapshot connectedSnapshot(const QString& serverId, const QString& protocol,
                                        runtime::RoutingMode mode, UtcMicros since) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                                               .protocol = protocol,
                                               .serverId = serverId,
                                               .selectedProtocol = protocol,
                                               .routingMode = mode.wireName(),
                                               .connectedSince = since,
                                               .runtimeStartedAt = since,
                                               .bytesDown = 1,
                                               .lastHandshakeAt = since,
                                               .strictDnsRequired = false});
}

inline TunnelSnapshot phaseSnapshot(TunnelPhase phase, std::optional<QString> serverId = kServer,
                                    QString protocol = kProtocol) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase,
                                               .protocol = protocol,
                                               .serverId = std::move(serverId),
                                               .selectedProtocol = protocol});
}

inline private_servers::PrivateServerProfile privateProfile(QString id) {
  private_servers::PrivateServerProfile p;
  p.id = std::move(id);
  p.name = QStringLiteral("Home");
  p.protocolWireName = QStringLiteral("amneziawg");
  p.endpoint = {QStringLiteral("203.0.113.7"), 51820};
  return p;
}

using secure_storage::testing::MemoryVault;

class FakeCoordinatorTunnelControl final : public CoordinatorTunnelControl {
 public:
  FakeCoordinatorTunnelControl(Scheduler& clock, std::shared_ptr<FakeTunnelHostBridge> bridge)
      : clock_(&clock), bridge_(std::move(bridge)) {}

  // "connect:<server>" on entry, "hostConnect:<server>" once admitted,
  // "admissionRefused"; "connectPrivateProfile:<id>", "disconnect",
  // "refreshHostSnapshot:<source>", "markDisconnectUnverified",
  // "invalidatePendingOperationsForExternalDisconnect",
  // "refreshActiveRuntimeIfDue:<source>", in call order.
  QStringList calls;
  std::vector<ConnectRequest> connectRequests;
  // The host connect's outcome (after admission); a success brings the
  // request's tunnel up when connectBringsTunnelUp.
  FakeQueue<void> connectAnswers;
  FakeQueue<void> privateConnectAnswers;
  bool connectBringsTunnelUp = true;
  bool hostIdlesOnDisconnect = true;
  std::optional<TunnelSnapshot> publishedSnapshot;

  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += (c == prefix || c.startsWith(prefix + QLatin1Char(':')));
    return n;
  }
  // The tunnel is up on the host and in the controller.
  void bringUp(const TunnelSnapshot& s) {
    publishedSnapshot = s;
    bridge_->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(s));
  }

  // Every tunnel brought up gets an epoch of its own, also at one virtual
  // instant: the connect proofs take a repeated epoch for the old tunnel.
  UtcMicros nextEpoch() {
    const UtcMicros now = clock_->nowUtc();
    lastEpoch_ =
        lastEpoch_ && *lastEpoch_ >= now ? *lastEpoch_ + std::chrono::microseconds{1} : now;
    return *lastEpoch_;
  }

  std::optional<TunnelSnapshot> published() const override { return publishedSnapshot; }
  QCoro::Task<TunnelSnapshot> state() override {
    co_return publishedSnapshot.value_or(TunnelSnapshot::idle());
  }
  QCoro::Task<void> connect(ConnectRequest request) override {
    calls << QStringLiteral("connect:") + request.serverId;
    connectRequests.push_back(request);
    bool admitted = true;
    if (request.beforeHostConnect) admitted = co_await request.beforeHostConnect();
    if (!admitted) {
      calls << QStringLiteral("admissionRefused");
      co_return;
    }
    calls << QStringLiteral("hostConnect:") + request.serverId;
    co_await connectAnswers.next(clock_);
    if (connectBringsTunnelUp) {
      bringUp(
          connectedSnapshot(request.serverId, request.protocol, request.routingMode, nextEpoch()));
    }
  }
  QCoro::Task<bool> connectPrivateProfile(private_servers::PrivateServerProfile profile, bool,
                                          std::function<QCoro::Task<bool>()> admission,
                                          UtcMicros) override {
    calls << QStringLiteral("connectPrivateProfile:") + profile.id;
    const bool admitted = co_await admission();
    if (!admitted) co_return false;
    co_await privateConnectAnswers.next(clock_);
    if (connectBringsTunnelUp) {
      bringUp(connectedSnapshot(QStringLiteral("private:") + profile.id, profile.protocolWireName,
                                runtime::RoutingMode::fullTunnel, clock_->nowUtc())
                  .copyWith({.routingMode = QStringLiteral("private_profile")}));
    }
    co_return true;
  }
  QCoro::Task<void> disconnect(bool) override {
    calls << QStringLiteral("disconnect");
    co_await bridge_->disconnect();
    if (hostIdlesOnDisconnect) bringUp(TunnelSnapshot::idle());
  }
  QCoro::Task<bool> prepareForFailover() override {
    calls << QStringLiteral("prepareForFailover");
    co_return co_await bridge_->prepareForFailover();
  }
  QCoro::Task<TunnelSnapshot> refreshHostSnapshot(QString source, bool) override {
    calls << QStringLiteral("refreshHostSnapshot:") + source;
    const auto s = co_await bridge_->getSnapshot();
    publishedSnapshot = s;
    co_return s;
  }
  void markDisconnectUnverified() override { calls << QStringLiteral("markDisconnectUnverified"); }
  void invalidatePendingOperationsForExternalDisconnect() override {
    calls << QStringLiteral("invalidatePendingOperationsForExternalDisconnect");
  }
  QCoro::Task<bool> refreshActiveRuntimeIfDue(QString source) override {
    calls << QStringLiteral("refreshActiveRuntimeIfDue:") + source;
    co_return false;
  }
  ConnectivityProbeStatus connectivityProbe() const override { return {}; }
  ConnectTelemetryStatus connectTelemetry() const override { return {}; }

 private:
  Scheduler* clock_;
  std::shared_ptr<FakeTunnelHostBridge> bridge_;
  std::optional<UtcMicros> lastEpoch_;
};

// One coordinator with its neighbours; a table test makes one per case.
class CoordinatorHarness {
 public:
  CoordinatorHarness() {
    answerCatalogue(nlohmann::ordered_json::parse(
        R"([{"id": "de-1", "display_name": "Frankfurt", "country_code": "de", "city": "Frankfurt",
             "protocols": ["amneziawg"]}])"));
    // The catalogue repository is the real one over `vault`: it needs the
    // stored session the fake controller reports.
    vault->values[QString::fromLatin1(session::kSessionRecordKey)] =
        session::encodeSessionRecordEnvelope(
            session::SessionRecord({.accessToken = QStringLiteral("access-1"),
                                    .refreshToken = QStringLiteral("refresh-1"),
                                    .accessExpiresAt = clock.nowUtc() + std::chrono::hours{1},
                                    .refreshExpiresAt = clock.nowUtc() + std::chrono::hours{24},
                                    .sessionId = QStringLiteral("session-1"),
                                    .clientDeviceId = QStringLiteral("cd-1")}));
    settingsRepo->snapshot.routingMode = runtime::RoutingMode::fullTunnel;
  }
  CoordinatorHarness(const CoordinatorHarness&) = delete;
  CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;
  ~CoordinatorHarness() {
    if (container) container->dispose();
    // Work still waiting on virtual time sees the disposed coordinator and ends.
    clock.advance(std::chrono::minutes{5});
  }

  // Every catalogue request answers with these servers.
  void answerCatalogue(const nlohmann::ordered_json& servers) {
    backend->catalogAnswers.setDefault(FakeAnswer<network::ClientCatalogResponse>::value(
        network::ClientCatalogResponse::fromJson({{"servers", servers}}, std::nullopt)));
  }

  // Makes the container (with `overrides` last, so they win) and the coordinator.
  void start(QList<private_servers::PrivateServerProfile> profiles = {}) {
    privateServers = std::make_shared<private_servers::PrivateServerRepository>(profiles);
    std::vector<ProviderOverride> all{
        clockProvider.overrideWithValue(&clock),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        product_truth::compiledClientProductContractProvider.overrideWithValue(
            product_truth::CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                                    QStringLiteral("windows"))),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(bridge)),
        coordinatorTunnelControlProvider.overrideWithValue(
            std::static_pointer_cast<CoordinatorTunnelControl>(tunnelControl)),
        coordinatorDiagLogProvider.overrideWithValue(
            [lines = diagLines](const QString& line) { lines->append(line); }),
        autoConnectSuppressionHooksProvider.overrideWithValue(AutoConnectSuppressionHooks{
            .suppressForUserDisconnect = [calls = autoConnectCalls]() -> QCoro::Task<void> {
              calls->append(QStringLiteral("suppressForUserDisconnect"));
              co_return;
            },
            .clearSuppressionAfterManualSuccess = [calls =
                                                       autoConnectCalls]() -> QCoro::Task<void> {
              calls->append(QStringLiteral("clearSuppressionAfterManualSuccess"));
              co_return;
            }}),
        settings::settingsRepositoryProvider.overrideWithValue(
            std::static_pointer_cast<settings::SettingsRepository>(settingsRepo)),
        private_servers::privateServerRepositoryProvider.overrideWithValue(privateServers),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        secure_storage::secureVaultProvider.overrideWithValue(
            std::static_pointer_cast<secure_storage::SecureVault>(vault)),
        session::sessionControllerProvider.overrideWithValue(session::testing::signedIn()),
        session::sessionControllerNotifierProvider.overrideWithValue(
            std::static_pointer_cast<session::SessionController>(sessions)),
        subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(
            std::static_pointer_cast<subscription::SubscriptionRefreshScheduler>(subscriptions)),
        diagnostics::networkDiagnosisReporterProvider.overrideWithValue(
            std::static_pointer_cast<diagnostics::NetworkDiagnosisReporter>(reporter)),
    };
    if (!readsHostCapabilities) {
      all.push_back(tunnel::tunnelRuntimeCapabilitiesProvider.overrideWithValue({}));
    }
    for (auto& o : overrides) all.push_back(std::move(o));
    overrides.clear();
    container = std::make_unique<ProviderContainer>(std::move(all));
    coordinator = container->read(vpnConnectionCoordinatorProvider);
  }

  // Starts `task` (it runs until its first wait) and keeps its outcome.
  template <typename T>
  static SharedResult<T> begin(QCoro::Task<T> task) {
    return SharedResult<T>::fromTask(std::move(task));
  }
  // The failure of a completed outcome, or null.
  template <typename T>
  static std::exception_ptr errorOf(const SharedResult<T>& r) {
    return qm::client::testing::completedError(r);
  }
  // The value of a completed outcome (which must have succeeded).
  template <typename T>
  static T valueOf(const SharedResult<T>& r) {
    std::optional<T> out;
    [](SharedResult<T> r, std::optional<T>& out) -> QCoro::Task<void> {
      out.emplace(co_await r.get());
    }(r, out);
    return *out;
  }
  // "ok" for a success, "pending", else "<type name>: <message>".
  template <typename T>
  static std::string outcomeOf(const SharedResult<T>& r) {
    if (!r.isCompleted()) return "pending";
    const auto error = errorOf(r);
    return error ? errorText(error).toStdString() : "ok";
  }

  VirtualScheduler clock;
  std::shared_ptr<FakeTunnelHostBridge> bridge = std::make_shared<FakeTunnelHostBridge>(&clock);
  std::shared_ptr<FakeCoordinatorTunnelControl> tunnelControl =
      std::make_shared<FakeCoordinatorTunnelControl>(clock, bridge);
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  std::shared_ptr<session::testing::FakeSessionController> sessions =
      std::make_shared<session::testing::FakeSessionController>(&clock);
  std::shared_ptr<subscription::testing::FakeSubscriptionRefreshScheduler> subscriptions =
      std::make_shared<subscription::testing::FakeSubscriptionRefreshScheduler>(&clock);
  std::shared_ptr<diagnostics::RecordingNetworkDiagnosisReporter> reporter =
      std::make_shared<diagnostics::RecordingNetworkDiagnosisReporter>();
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  // The stored settings beside the scripted snapshot live in `vault`.
  std::shared_ptr<settings::testing::FakeSettingsRepository> settingsRepo =
      std::make_shared<settings::testing::FakeSettingsRepository>(vault);
  std::shared_ptr<private_servers::PrivateServerRepository> privateServers;
  std::shared_ptr<QStringList> diagLines = std::make_shared<QStringList>();
  std::shared_ptr<QStringList> autoConnectCalls = std::make_shared<QStringList>();
  // Added after the fixture's own overrides when start() runs.
  std::vector<ProviderOverride> overrides;
  // The host's runtime capabilities come from `bridge`'s diagnostics export,
  // as in the application, instead of an empty set.
  bool readsHostCapabilities = false;
  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<VpnConnectionCoordinator> coordinator;
};

class CoordinatorFixture : public ::testing::Test, public CoordinatorHarness {};

}  // namespace qm::client::vpn::testing
