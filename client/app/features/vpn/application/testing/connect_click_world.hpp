#pragma once
// A person's click on the orb as the client runs it: the connection
// coordinator's connect through the real tunnel controller, with the real
// settings, catalogue, subscription and session repositories and the runtime
// bundle cache, all over one vault. Only the edges are stand-ins: a control
// plane that answers at once, a host that brings every connect up at once, and
// a vault that counts its calls and may answer each one late, as a keyring on
// a busy desktop does.
//
// Used by the connect-road test (on virtual time) and by bench/connect_click
// (on the system's time).

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/testing/fake_session.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/app/features/vpn/application/tests/bundle_fixture.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn::testing {

inline const QString kClickServer = QStringLiteral("fi-hel-03");
inline const QString kClickProtocol = QStringLiteral("amneziawg");

// Counts every call that would be a keyring round trip (a session read or
// store is four), and answers each after `delay` on `clock`.
class CountingVault final : public secure_storage::SecureVault {
 public:
  CountingVault(std::shared_ptr<secure_storage::SecureVault> inner, Scheduler& clock,
                std::chrono::milliseconds delay)
      : inner_(std::move(inner)), clock_(&clock), delay_(delay) {}

  int reads = 0;
  int writes = 0;
  int calls() const { return reads + writes; }

  // Each call holds what it needs: a call still waiting when the world goes
  // must not reach into it.
  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_return co_await inner->read(std::move(key));
  }
  QCoro::Task<void> write(QString key, QString value) override {
    ++writes;
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_await inner->write(std::move(key), std::move(value));
  }
  QCoro::Task<void> deleteKey(QString key) override {
    ++writes;
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_await inner->deleteKey(std::move(key));
  }
  QCoro::Task<std::optional<secure_storage::SessionData>> readSession() override {
    reads += 4;
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_return co_await inner->readSession();
  }
  QCoro::Task<void> storeSession(secure_storage::SessionToStore session) override {
    writes += 4;
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_await inner->storeSession(std::move(session));
  }
  QCoro::Task<void> clearSession() override {
    writes += static_cast<int>(secure_storage::sessionKeySet().size());
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_await inner->clearSession();
  }
  QCoro::Task<QString> getOrCreateDeviceId() override {
    ++reads;
    auto inner = inner_;
    co_await late(*clock_, delay_);
    co_return co_await inner->getOrCreateDeviceId();
  }

 private:
  static QCoro::Task<void> late(Scheduler& clock, std::chrono::milliseconds delay) {
    if (delay.count() > 0) co_await sleepFor(clock, delay);
  }

  std::shared_ptr<secure_storage::SecureVault> inner_;
  Scheduler* clock_;
  std::chrono::milliseconds delay_;
};

// A host whose connect brings the requested tunnel up at once, proven (the
// runtime shook hands and received traffic), with an epoch of its own, and
// whose disconnect brings it down at once.
class InstantHostBridge final : public tunnel::TunnelHostBridge,
                                public tunnel::NativeFailoverHostBridge {
 public:
  explicit InstantHostBridge(Scheduler& clock) : clock_(&clock) {}

  int connects = 0;
  int disconnects = 0;
  QString lastHandoff;
  // The next connect is refused as the Windows host answers a switch the
  // service refuses: the call returns at once, reads show the switch under
  // way, and this failure follows on the stream a moment later. The running
  // tunnel stays, unless `refusalEndsTunnel`.
  std::optional<TunnelSnapshot> refuseNextConnect;
  bool refusalEndsTunnel = false;
  // The tunnel service stopped: every call is refused as the pipe refuses
  // it then, and a tunnel it ran is gone.
  bool stopped = false;

  void stopService() {
    stopped = true;
    if (current_.phase() == TunnelPhase::connected) resumable_ = current_;
    current_ = TunnelSnapshot::idle();
  }

  // The service started again: it resumes the tunnel it ran when it
  // stopped, as the service does with a saved connected state, and says
  // nothing until it is asked.
  void startServiceResuming() {
    stopped = false;
    if (resumable_) current_ = *resumable_;
  }

  // The service started again and answers idle: it resumes what it kept
  // only later (resumeKept), as a service stopped during a pause does when
  // the pause ends. A disconnect it receives meanwhile forgets it.
  void startServiceAnsweringIdle() { stopped = false; }
  void resumeKept() {
    if (!resumable_) return;
    current_ = *resumable_;
    resumable_.reset();
    stream_.add(current_);
  }

  // The next disconnects that many are refused by a running service.
  int refusedDisconnects = 0;

  QCoro::Task<void> connect(QString handoff) override {
    throwIfStopped();
    ++connects;
    lastHandoff = handoff;
    if (refuseNextConnect) {
      const TunnelSnapshot failure = *refuseNextConnect;
      refuseNextConnect.reset();
      switching_ = current_.copyWith(TunnelSnapshot::Changes{.phase = TunnelPhase::reconnecting});
      if (refusalEndsTunnel) current_ = failure;
      std::weak_ptr<bool> alive = alive_;
      clock_->singleShot(std::chrono::milliseconds{10}, [this, alive, failure] {
        if (!alive.lock()) return;
        switching_.reset();
        stream_.add(failure);
      });
      co_return;
    }
    const auto envelope = nlohmann::json::parse(handoff.toStdString(), nullptr, false);
    QString mode = QStringLiteral("full_tunnel");
    if (envelope.is_object() && envelope.contains("runtime_bundle_json")) {
      const auto bundle =
          nlohmann::json::parse(envelope["runtime_bundle_json"].get<std::string>(), nullptr, false);
      if (bundle.is_object() && bundle.contains("routing_mode")) {
        mode = QString::fromStdString(bundle["routing_mode"].get<std::string>());
      }
    }
    UtcMicros since = clock_->nowUtc();
    if (lastEpoch_ && *lastEpoch_ >= since) since = *lastEpoch_ + std::chrono::microseconds{1};
    lastEpoch_ = since;
    current_ = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                                                     .protocol = kClickProtocol,
                                                     .serverId = kClickServer,
                                                     .selectedProtocol = kClickProtocol,
                                                     .routingMode = mode,
                                                     .connectedSince = since,
                                                     .runtimeStartedAt = since,
                                                     .bytesDown = 1,
                                                     .lastHandshakeAt = since,
                                                     .strictDnsRequired = false});
    stream_.add(current_);
    co_return;
  }
  QCoro::Task<void> disconnect() override {
    ++disconnects;
    throwIfStopped();
    if (refusedDisconnects > 0) {
      --refusedDisconnects;
      throw tunnel_api::HostApiError(QStringLiteral("engine_busy"),
                                     QStringLiteral("the engine is busy"));
    }
    resumable_.reset();
    current_ = TunnelSnapshot::idle();
    stream_.add(current_);
    co_return;
  }
  QCoro::Task<void> reconnect() override { co_return; }
  QCoro::Task<TunnelSnapshot> getSnapshot() override {
    throwIfStopped();
    // A copy: the promise moves from a non-const lvalue it is handed.
    if (switching_) co_return TunnelSnapshot(*switching_);
    co_return TunnelSnapshot(current_);
  }
  BroadcastStream<TunnelSnapshot>& snapshots() override { return stream_; }
  QCoro::Task<void> setKillSwitchEnabled(bool) override { co_return; }
  QCoro::Task<QString> exportDiagnostics() override { co_return QStringLiteral("{}"); }
  QCoro::Task<QString> getOrCreateAwgClientPublicKey() override {
    throwIfStopped();
    // A valid device key: 32 bytes in standard Base64.
    co_return QStringLiteral("RbMcriXvH63JJTvcyt2nIAQ3tjm7hPIUR1BYKMQH/yA=");
  }
  QCoro::Task<void> forgetResumableRuntimeProfile() override { co_return; }
  QCoro::Task<tunnel::AppleNetworkExtensionRepairResult> repairAppleNetworkExtension() override {
    co_return tunnel::AppleNetworkExtensionRepairResult{};
  }
  void dispose() override {
    alive_.reset();
    stream_.close();
  }
  QCoro::Task<bool> prepareForFailover() override {
    throwIfStopped();
    co_return true;
  }

 private:
  void throwIfStopped() const {
    if (!stopped) return;
    throw tunnel_api::HostApiError(
        QStringLiteral("service_unavailable"),
        QStringLiteral(
            "QuellmarkTunnelService pipe was not found; service is not installed or not running"));
  }

  static QCoro::Task<void> restore(std::shared_ptr<session::SessionRepository> repository) {
    co_await repository->restore();
  }

  Scheduler* clock_;
  // Gone with the bridge: a late failure of a refused connect is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TunnelSnapshot current_ = TunnelSnapshot::idle();
  // What reads show while a refused connect is under way.
  std::optional<TunnelSnapshot> switching_;
  std::optional<TunnelSnapshot> resumable_;
  std::optional<UtcMicros> lastEpoch_;
  BroadcastStream<TunnelSnapshot> stream_;
};

class NullObservabilitySink final : public diagnostics::RemoteObservabilitySink {
 public:
  QCoro::Task<bool> record(network::ClientObservabilityFailureClass,
                           network::ClientObservabilityEventKind,
                           network::ClientObservabilityPhase) override {
    co_return true;
  }
};

// The signed-in client of one account on full-tunnel routing, its vault
// holding what a sign-in and the person's one setting left there.
class ConnectClickWorld {
 public:
  // `vault` is what the repositories read through: `counting` itself, or
  // something in front of it.
  using VaultMaker = std::function<std::shared_ptr<secure_storage::SecureVault>(
      std::shared_ptr<secure_storage::SecureVault> counting)>;

  ConnectClickWorld(Scheduler& clock, std::chrono::milliseconds vaultDelay,
                    const VaultMaker& makeVault)
      : clock_(&clock),
        backend(std::make_shared<network::testing::FakeControlPlaneClient>(&clock)),
        bridge(std::make_shared<InstantHostBridge>(clock)),
        sessions(std::make_shared<session::testing::FakeSessionController>(&clock)),
        reporter(std::make_shared<diagnostics::RecordingNetworkDiagnosisReporter>()),
        store(std::make_shared<secure_storage::testing::MemoryVault>()),
        counting(std::make_shared<CountingVault>(store, clock, vaultDelay)),
        vault(makeVault(counting)) {
    using tunnel::testing::FakeAnswer;
    store->values[QString::fromLatin1(session::kSessionRecordKey)] =
        session::encodeSessionRecordEnvelope(
            session::SessionRecord({.accessToken = QStringLiteral("access-1"),
                                    .refreshToken = QStringLiteral("refresh-1"),
                                    .accessExpiresAt = clock.nowUtc() + std::chrono::hours{1},
                                    .refreshExpiresAt = clock.nowUtc() + std::chrono::hours{24},
                                    .sessionId = QStringLiteral("session-1"),
                                    .clientDeviceId = QStringLiteral("cd-1")}));
    store->values[QString::fromLatin1(settings::kRoutingModeKey)] = QStringLiteral("full_tunnel");
    backend->catalogAnswers.setDefault(
        FakeAnswer<network::ClientCatalogResponse>::value(network::ClientCatalogResponse::fromJson(
            {{"servers", nlohmann::ordered_json::parse(
                             R"([{"id": "fi-hel-03", "display_name": "Helsinki 3",
                                  "country_code": "fi", "city": "Helsinki",
                                  "protocols": ["amneziawg"]}])")}},
            std::nullopt)));
    backend->meAnswers.setDefault(FakeAnswer<network::ClientMeSnapshot>::value(
        network::ClientMeSnapshot::fromJson(nlohmann::ordered_json::parse(
            R"({"account": {"user_id": "u-1"}, "subscription": {"status": "active"},
                "runtime_access": {"admitted": true}, "devices": []})"))));
    auto bundle = qm::client::testing::bundleFixture("amneziawg.json");
    bundle["issued_at"] = formatIso8601Utc(clock.nowUtc() - std::chrono::hours{1}).toStdString();
    bundle["expires_at"] = formatIso8601Utc(clock.nowUtc() + std::chrono::hours{11}).toStdString();
    backend->bundleAnswers.setDefault(FakeAnswer<network::ClientRuntimeBundleResponse>::value(
        network::ClientRuntimeBundleResponse(QString::fromStdString(bundle.dump()))));
  }
  ConnectClickWorld(const ConnectClickWorld&) = delete;
  ConnectClickWorld& operator=(const ConnectClickWorld&) = delete;
  ~ConnectClickWorld() { stop(); }

  // Lets everything go as a closing client does; work still waiting on the
  // clock sees the disposed container and ends once the clock moves on.
  void stop() {
    coordinator.reset();
    controller.reset();
    if (container) container->dispose();
    bridge->dispose();
  }

  // Makes the container, the controller and the coordinator.
  void start() {
    std::vector<ProviderOverride> overrides{
        clockProvider.overrideWithValue(clock_),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        product_truth::compiledClientProductContractProvider.overrideWithValue(
            product_truth::CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                                    QStringLiteral("windows"))),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(bridge)),
        tunnel::tunnelRuntimeCapabilitiesProvider.overrideWithValue({}),
        coordinatorDiagLogProvider.overrideWithValue([](const QString&) {}),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        session::sessionControllerProvider.overrideWithValue(session::testing::signedIn()),
        session::sessionControllerNotifierProvider.overrideWithValue(
            std::static_pointer_cast<session::SessionController>(sessions)),
        settings::updateRequirementControllerProvider.overrideWithValue(
            std::static_pointer_cast<settings::UpdateRequirementController>(
                std::make_shared<settings::testing::FakeUpdateRequirementController>())),
        diagnostics::networkDiagnosisReporterProvider.overrideWithValue(
            std::static_pointer_cast<diagnostics::NetworkDiagnosisReporter>(reporter)),
        diagnostics::remoteObservabilitySinkProvider.overrideWithValue(
            std::static_pointer_cast<diagnostics::RemoteObservabilitySink>(
                std::make_shared<NullObservabilitySink>())),
    };
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    controller = container->read(tunnelControllerNotifierProvider);
    coordinator = container->read(vpnConnectionCoordinatorProvider);
  }

  // What the start-up's session restore does: the session repository takes
  // the stored session as the current one, which the caches written on the
  // connect road are bound to.
  QCoro::Task<void> restoreSession() {
    return restore(container->read(session::sessionRepositoryProvider));
  }

  std::shared_ptr<TunnelController> controller;
  std::shared_ptr<VpnConnectionCoordinator> coordinator;

 private:
  static QCoro::Task<void> restore(std::shared_ptr<session::SessionRepository> repository) {
    co_await repository->restore();
  }

  Scheduler* clock_;

 public:
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend;
  std::shared_ptr<InstantHostBridge> bridge;
  std::shared_ptr<session::testing::FakeSessionController> sessions;
  std::shared_ptr<diagnostics::RecordingNetworkDiagnosisReporter> reporter;
  std::shared_ptr<secure_storage::testing::MemoryVault> store;
  std::shared_ptr<CountingVault> counting;
  std::shared_ptr<secure_storage::SecureVault> vault;
  std::unique_ptr<ProviderContainer> container;
};

}  // namespace qm::client::vpn::testing
