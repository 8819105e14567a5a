#pragma once
// The one door through which the client module connects, reconnects and
// disconnects. Screens, the tray, automatic connection, quick-connect intents
// and the release self-check runners all call it; only it (and the
// controller's own active runtime refresh) calls the tunnel controller's
// connect.
//
// At most one connect flight runs, with at most one queued follow-up. Every
// flight takes a command generation; a disconnect, a newer flight or a
// refused automatic admission moves the generation on, and every step of the
// old work compares it after each wait and stops there
// (ConnectSupersededException), which the flight turns into a normal
// completion. A disconnect is done only when the host reports `idle`.

#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/vpn/application/managed_ingress_failover.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::catalog {
class VpnCatalogRepository;
}

namespace qm::client::private_servers {
struct PrivateServerProfile;
}

namespace qm::client::vpn {

struct ConnectProofEnvironment;

enum class VpnConnectInitiator { manual, autoConnect, reconnect };
// "VpnConnectInitiator.<name>".
QString toString(VpnConnectInitiator initiator);

// The named arguments of connect.
struct VpnConnectOptions {
  bool allowWhileActive = false;
  // Re-check of automatic-connection admission just before the host connect.
  std::function<QCoro::Task<bool>()> autoConnectAdmission{};
  VpnConnectInitiator initiator = VpnConnectInitiator::manual;
  std::shared_ptr<const private_servers::PrivateServerProfile> privateProfile{};
  std::optional<runtime::RoutingMode> routingModeOverride{};
  bool suppressDisconnectTailSnapshots = false;
  std::optional<VpnTransportMode> transportModeOverride{};
};

// One admitted connect request (immutable once made).
struct ConnectRequestRecord {
  UtcInstant admittedAt;
  std::optional<VpnTransportMode> transportModeOverride{};
  std::optional<runtime::RoutingMode> routingModeOverride{};
  VpnConnectInitiator initiator = VpnConnectInitiator::manual;
  bool allowWhileActive = false;
  bool suppressDisconnectTailSnapshots = false;
  std::function<QCoro::Task<bool>()> autoConnectAdmission{};
  std::shared_ptr<const private_servers::PrivateServerProfile> privateProfile{};

  // A copy with allowWhileActive and suppressDisconnectTailSnapshots set.
  ConnectRequestRecord withActiveReprofile() const;
  std::int64_t admittedAtMs() const;
};

// The generation this work belongs to is no longer current. Every layer lets
// it pass unchanged; the connect flight turns it into a normal completion.
class ConnectSupersededException : public ClientException {
 public:
  ConnectSupersededException() : ClientException(QString()) {}
  QString typeName() const override { return QStringLiteral("_ConnectSupersededException"); }
};

// What the coordinator asks of the tunnel controller. The provider's own
// body forwards to the container's TunnelController; tests put a scripted
// one in its place.
class CoordinatorTunnelControl {
 public:
  virtual ~CoordinatorTunnelControl() = default;
  // The controller's published snapshot; none while nothing was published.
  virtual std::optional<TunnelSnapshot> published() const = 0;
  // The controller's state once it has one (its provider's future).
  virtual QCoro::Task<TunnelSnapshot> state() = 0;
  virtual QCoro::Task<void> connect(ConnectRequest request) = 0;
  virtual QCoro::Task<bool> connectPrivateProfile(private_servers::PrivateServerProfile profile,
                                                  bool allowWhileActive,
                                                  std::function<QCoro::Task<bool>()> admission,
                                                  UtcMicros admissionTime) = 0;
  virtual QCoro::Task<void> disconnect(bool force) = 0;
  virtual QCoro::Task<bool> prepareForFailover() = 0;
  virtual QCoro::Task<TunnelSnapshot> refreshHostSnapshot(QString source, bool failOnReadError) = 0;
  virtual void markDisconnectUnverified() = 0;
  // A read found the tunnel service gone; `error` is its refusal. With
  // `disconnectOwed` the disconnect is sent once the service answers again.
  virtual void markHostGone(const std::exception_ptr& error, bool disconnectOwed) {
    (void)error;
    (void)disconnectOwed;
  }
  virtual void invalidatePendingOperationsForExternalDisconnect() = 0;
  virtual QCoro::Task<bool> refreshActiveRuntimeIfDue(QString source) = 0;
  virtual ConnectivityProbeStatus connectivityProbe() const = 0;
  virtual ConnectTelemetryStatus connectTelemetry() const = 0;
};
extern const Provider<std::shared_ptr<CoordinatorTunnelControl>> coordinatorTunnelControlProvider;

// What the coordinator asks of automatic connection: the user-disconnect
// suppression and its reset after a manual success. An empty member has
// nothing to do (automatic connection not wired in).
struct AutoConnectSuppressionHooks {
  std::function<QCoro::Task<void>()> suppressForUserDisconnect{};
  std::function<QCoro::Task<void>()> clearSuppressionAfterManualSuccess{};
};
extern const Provider<AutoConnectSuppressionHooks> autoConnectSuppressionHooksProvider;

// The diagnostic log line writer ("[PRIVATE-DELETE] ..."); the process's
// diagnostic log by default.
extern const Provider<std::function<void(const QString&)>> coordinatorDiagLogProvider;

// A function returning the current time in UTC: the admission stamp of
// every connect request.
extern const Provider<std::function<UtcInstant()>> connectAdmissionClockProvider;
// 60 s when the client platform is "windows", else 20 s.
extern const Provider<std::chrono::milliseconds> connectHostProofTimeoutProvider;
extern const Provider<std::chrono::milliseconds> connectHostProofPollIntervalProvider;
// 15 s when the client platform is "windows", else 5 s.
extern const Provider<std::chrono::milliseconds> disconnectHostProofTimeoutProvider;
extern const Provider<std::chrono::milliseconds> disconnectHostProofPollIntervalProvider;
// How long a connected attempt is watched for an early drop (1800 s).
extern const Provider<std::chrono::milliseconds> networkDiagnosisObservationWindowProvider;

// The commands made of the coordinator so far that end what came before
// them: every disconnect (the screens', the tray's, the system's own VPN
// controls', the self-checks') and every connect or reconnect asked for other
// than by automatic connection. Work that waits outside the coordinator
// before it asks for a connect of its own compares two marks to tell whether
// that connect still stands.
struct CoordinatorCommandMark {
  std::int64_t disconnects = 0;
  std::int64_t connects = 0;
};

class VpnConnectionCoordinator : public std::enable_shared_from_this<VpnConnectionCoordinator> {
 public:
  using CandidateClass = diagnostics::NetworkDiagnosisCandidateClass;
  using ConnectionStage = diagnostics::NetworkDiagnosisConnectionStage;
  using NetworkClass = diagnostics::NetworkDiagnosisNetworkClass;
  using EarlyDisconnectOutcome = diagnostics::NetworkDiagnosisEarlyDisconnectOutcome;
  using StageResult = diagnostics::NetworkDiagnosisStageResult;

  explicit VpnConnectionCoordinator(Ref ref);
  VpnConnectionCoordinator(const VpnConnectionCoordinator&) = delete;
  VpnConnectionCoordinator& operator=(const VpnConnectionCoordinator&) = delete;

  // The provider's body: makes the coordinator, subscribes to the host's
  // snapshots (and user-disconnect requests where the bridge sends them) and
  // to the session, and registers the clean-up.
  static std::shared_ptr<VpnConnectionCoordinator> build(Ref ref);

  // Completes when the flight that served the request has ended (with every
  // follow-up it ran); fails with the flight's error.
  QCoro::Task<void> connect(VpnConnectOptions options);
  // With the default options. Overloads rather than default arguments: a
  // default is built inside the caller's co_await expression.
  QCoro::Task<void> connect();
  // A connect with initiator `reconnect`, allowed while active, tail
  // snapshots suppressed.
  QCoro::Task<void> reconnect(std::optional<runtime::RoutingMode> routingModeOverride,
                              std::optional<VpnTransportMode> transportModeOverride);
  // With neither override.
  QCoro::Task<void> reconnect();
  // The first of the resolved connect candidates.
  QCoro::Task<ResolvedVpnConnectTarget> resolveConnectTarget(
      std::optional<runtime::RoutingMode> routingModeOverride,
      std::optional<VpnTransportMode> transportModeOverride);
  QCoro::Task<bool> refreshActiveRuntimeIfDue(QString source);
  // Concurrent calls share one flight; a second caller's userInitiated is ignored.
  QCoro::Task<void> disconnect(bool userInitiated = true);
  QCoro::Task<void> deletePrivateProfile(private_servers::PrivateServerProfile profile);

  // The listener of the channel bridge's user-disconnect requests: a
  // disconnect the user made in the system's own VPN controls at `atMs`
  // (epoch milliseconds).
  void observeNativeUserDisconnect(std::int64_t atMs);

  // The commands made so far (CoordinatorCommandMark).
  CoordinatorCommandMark commandMark() const { return commandMark_; }

  // For tests and diagnostics.
  std::int64_t commandGeneration() const { return commandGeneration_; }
  bool connectFlightRunning() const { return connectFlight_.has_value(); }
  bool hasQueuedConnectRequest() const { return queuedConnectRequest_.has_value(); }
  bool armingActive() const { return armingActive_; }
  // The notification permission status obtained the last time a connect
  // ensured the permission; diagnostics shows it when the live one cannot be
  // read.
  std::optional<ForegroundNotificationPermissionStatus> lastNotificationStatus() const {
    return lastNotificationStatus_;
  }

 private:
  friend class VpnConnectionCoordinatorTestAccess;

  // The named arguments of one attempt on one target.
  struct ConnectInnerOptions {
    std::optional<ResolvedVpnConnectTarget> targetOverride{};
    CandidateClass candidateClass = CandidateClass::primary;
    bool persistSelection = true;
    std::optional<QString> initialAttemptId{};
    std::optional<UtcInstant> failoverDeadline{};
  };
  // The named arguments of the idle wait.
  struct HostIdleOptions {
    std::optional<std::int64_t> commandGeneration{};
    std::optional<SharedResult<void>> connectFlight{};
    bool forFailover = false;
    std::optional<QString> initialAttemptId{};
    // Why the host is asked to let go, for the one log line of the request.
    QString cause;
  };
  struct PendingNetworkDiagnosisAttempt {
    ResolvedVpnConnectTarget target;
    CandidateClass candidateClass = CandidateClass::primary;
    TunnelSnapshot snapshot = TunnelSnapshot::idle();
    ConnectivityProbeStatus connectivityProbe;
    ConnectTelemetryStatus connectTelemetry;
    UtcInstant startedAt;
    // Tells one pending attempt from a later one with equal content.
    std::uint64_t serial = 0;
  };

  Scheduler& clock() const;
  std::shared_ptr<CoordinatorTunnelControl> controller() const;
  std::shared_ptr<tunnel::TunnelHostBridge> bridge() const;
  QString clientPlatform() const;
  bool alive() const { return *alive_; }
  // Work of a disposed coordinator ends at its next step: a flight still
  // waiting when the process quits must not stay parked on the host.
  void throwIfDisposed() const;
  void diagLine(const QString& line) const;
  void dispose();

  // Connect requests and flights.
  void throwIfConnectSuperseded(std::int64_t g) const;
  bool isSupersededByNativeUserDisconnect(const ConnectRequestRecord& request) const;
  QCoro::Task<void> awaitPrivateProfileDeletes();
  QCoro::Task<void> runConnectFlight(ConnectRequestRecord request, SharedResult<void> flight);
  QCoro::Task<void> connectRequest(ConnectRequestRecord request, std::int64_t g);
  QCoro::Task<void> connectInner(ConnectRequestRecord request, std::int64_t g,
                                 ConnectInnerOptions options);
  // connectInner's stages 5 to 10, and what follows a success.
  QCoro::Task<void> connectAndProveTarget(const ConnectRequestRecord& request, std::int64_t g,
                                          const ConnectInnerOptions& options,
                                          const ResolvedVpnConnectTarget& target,
                                          std::optional<TunnelSnapshot> baseline);
  ConnectRequest tunnelConnectRequest(const ConnectRequestRecord& request, std::int64_t g,
                                      const ConnectInnerOptions& options,
                                      const ResolvedVpnConnectTarget& target);
  QCoro::Task<void> runTunnelConnect(std::shared_ptr<CoordinatorTunnelControl> tunnel,
                                     ConnectRequest connectRequest,
                                     std::optional<UtcInstant> failoverDeadline);
  void liftSuppressionAfterManualSuccess();
  void recordRecentLocation(std::shared_ptr<catalog::VpnCatalogRepository> catalog,
                            std::function<void()> sessionGuard, QString serverId, std::int64_t g);
  QCoro::Task<void> ensureForegroundPermission();
  QCoro::Task<std::optional<TunnelSnapshot>> readHostSnapshotForConnectProofBaseline();

  // Disconnect and host idle.
  // disconnect, with the cause its log line names (empty: the caller's).
  QCoro::Task<void> disconnectFor(bool userInitiated, QString cause);
  QCoro::Task<void> runDisconnectFlight(bool userInitiated, QString cause);
  SharedResult<void> startUserDisconnectSideEffects();
  QCoro::Task<void> disarmAutoConnectAfterUserDisconnect();
  QCoro::Task<bool> disconnectHostUntilIdle(HostIdleOptions options);
  // disconnectHostUntilIdle's stages: the request (or the failover
  // preparation and release), then the polls until the host reads idle.
  struct HostDisconnectStart {
    // False: the failover teardown ends here without the host's idle.
    bool proceed = true;
    // The host released the failed initial attempt; no disconnect is resent.
    bool released = false;
    std::exception_ptr lastError{};
  };
  void ensureHostIdleCurrent(std::optional<std::int64_t> generation) const;
  QCoro::Task<HostDisconnectStart> startHostDisconnect(
      std::shared_ptr<CoordinatorTunnelControl> tunnel, const HostIdleOptions& options);
  QCoro::Task<bool> pollHostUntilIdle(std::shared_ptr<CoordinatorTunnelControl> tunnel,
                                      const HostIdleOptions& options, HostDisconnectStart start);
  void startNativeUserDisconnectReconciliation();
  QCoro::Task<void> runNativeUserDisconnectReconciliation(SharedResult<void> sideEffects);
  // Stores `flight` as the disconnect flight and runs `body` as it; the
  // field is cleared (if it still holds this flight) before the flight ends.
  SharedResult<void> startDisconnectFlight(std::function<QCoro::Task<void>()> body);
  // Completes `flight` with the outcome of `body`, after `beforeCompletion`.
  static QCoro::Task<void> driveFlight(SharedResult<void> flight, QCoro::Task<void> body,
                                       std::function<void()> beforeCompletion);

  // Private profile connect and delete.
  QCoro::Task<void> connectPrivateProfile(private_servers::PrivateServerProfile profile,
                                          UtcInstant admittedAt, bool allowWhileActive,
                                          std::int64_t g, VpnConnectInitiator initiator);
  std::function<QCoro::Task<bool>()> privateConnectAdmission(std::int64_t g);
  QCoro::Task<void> awaitPrivateProfileProof(std::shared_ptr<CoordinatorTunnelControl> tunnel,
                                             const private_servers::PrivateServerProfile& profile,
                                             std::optional<TunnelSnapshot> baseline,
                                             std::int64_t g);
  QCoro::Task<void> runPrivateProfileDelete(private_servers::PrivateServerProfile profile,
                                            std::optional<SharedResult<void>> earlier,
                                            std::shared_ptr<Stopwatch> stopwatch,
                                            std::shared_ptr<QString> stage);
  void endNetworkDiagnosisObservationWithoutReport();

  // Managed ingress failover, connect proofs, arming and observation: each
  // defined in its own file.
  // The ordered connect targets, never empty.
  QCoro::Task<QList<ResolvedVpnConnectTarget>> resolveConnectCandidates(
      std::optional<runtime::RoutingMode> routingModeOverride,
      std::optional<VpnTransportMode> transportModeOverride);
  // The candidate loop (or the single-connect road) of a managed request.
  QCoro::Task<void> connectManagedCandidates(ConnectRequestRecord request, std::int64_t g);
  // The fresh host runtime proof, then the canonical connected proof; `stage`
  // follows the proof being awaited.
  QCoro::Task<void> awaitConnectProofs(std::optional<TunnelSnapshot> baseline, std::int64_t g,
                                       std::optional<UtcInstant> failoverDeadline,
                                       ResolvedVpnConnectTarget target,
                                       std::shared_ptr<ConnectionStage> stage);
  // Throws the failed attempt as the candidate loop sees it (wrapped with
  // the controller's published state).
  QCoro::Task<void> throwManagedIngressCandidateFailure(std::exception_ptr cause,
                                                        ConnectionStage stage);
  // `timed_out` for a proof time-out, `unsupported` for an unsupported
  // protocol, else `failed`.
  StageResult stageResultForConnectFailure(const std::exception_ptr& error) const;
  // The proof time-out error with the exhausted-budget message (and the last
  // failure's text when given).
  std::exception_ptr failoverBudgetExhaustedError(std::optional<QString> lastFailure) const;
  // The failover clock's now (UTC).
  UtcInstant failoverNow() const;
  void reportAttemptDiagnosis(
      CandidateClass candidateClass, bool connected, std::optional<ConnectivityProbeStatus> probe,
      EarlyDisconnectOutcome outcome, std::optional<TunnelSnapshot> snapshot,
      StageResult stageResult, const ResolvedVpnConnectTarget& target, ConnectionStage stage,
      std::optional<ConnectTelemetryStatus> connectTelemetry = std::nullopt);
  void armNetworkDiagnosisObservation(CandidateClass candidateClass,
                                      const ResolvedVpnConnectTarget& target);
  void observeTunnelSnapshot(const TunnelSnapshot& snapshot);
  void scheduleAutoConnectArming();
  void cancelAutoConnectArming();

  // Managed ingress failover, connect proofs, observation
  class FailoverHooks;
  // The rules every proof wait reads, bound to this coordinator and `g`.
  ConnectProofEnvironment connectProofEnvironment(std::int64_t g) const;
  bool rescueAttemptInProgress() const;
  void setRescueAttemptInProgress(bool value) const;
  QCoro::Task<NetworkClass> readManagedIngressAccessClass();
  QCoro::Task<bool> physicalNetworkPreventsFallback();
  class ArmingRun;
  static QCoro::Task<void> armAutoConnectAfterManualSuccess(
      std::weak_ptr<VpnConnectionCoordinator> weak, std::int64_t generation, QString sessionId);
  void finalizeNetworkDiagnosisObservation(std::uint64_t serial, EarlyDisconnectOutcome outcome);
  // The cooldowns and the verified ingress of the candidate loop.
  ManagedIngressMemory managedIngress_;
  // (end of block)

  Ref ref_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Every wait of this coordinator's work is on this clock, which disposal
  // wakes.
  std::shared_ptr<WakeableScheduler> clock_;
  std::shared_ptr<const PlatformForegroundNotificationPermissionRequester> permissionRequester_;
  std::optional<ForegroundNotificationPermissionStatus> lastNotificationStatus_{};
  std::shared_ptr<diagnostics::NetworkDiagnosisReporter> networkDiagnosisReporter_;
  std::chrono::milliseconds observationWindow_{std::chrono::seconds{1800}};

  std::optional<PendingNetworkDiagnosisAttempt> pendingNetworkDiagnosisAttempt_{};
  std::optional<TimerHandle> networkDiagnosisTimer_{};
  std::uint64_t networkDiagnosisSerial_ = 0;

  std::optional<SharedResult<void>> connectFlight_{};
  std::optional<SharedResult<void>> disconnectFlight_{};
  std::optional<SharedResult<void>> privateProfileDeleteFlight_{};
  // Identify the stored flights, so that an ending flight clears only itself.
  std::uint64_t flightSerial_ = 0;
  std::uint64_t disconnectFlightId_ = 0;
  // The disconnect flight that waits for the running connect flight to end.
  std::uint64_t disconnectAwaitingConnectFlightId_ = 0;
  std::uint64_t privateProfileDeleteFlightId_ = 0;
  std::optional<ConnectRequestRecord> queuedConnectRequest_{};
  std::optional<ConnectRequestRecord> activeConnectRequest_{};
  std::int64_t commandGeneration_ = 0;
  CoordinatorCommandMark commandMark_{};
  std::int64_t macosCachedRetryGeneration_ = 0;
  std::int64_t armingGeneration_ = 0;
  bool armingActive_ = false;
  std::int64_t lastNativeUserDisconnectAtMs_ = 0;
  std::optional<std::int64_t> lastCompletedConnectAdmittedAtMs_{};
  // The host answers a connect by a snapshot: while an attempt waits for
  // its proofs, the first failure the host reports is kept here.
  std::uint64_t hostRefusalWatch_ = 0;
  std::optional<TunnelSnapshot> hostRefusal_{};

  BroadcastStream<TunnelSnapshot>::Subscription snapshotSubscription_;
  BroadcastStream<std::int64_t>::Subscription userDisconnectSubscription_;
  ProviderSubscription sessionSubscription_;
};

extern const Provider<std::shared_ptr<VpnConnectionCoordinator>> vpnConnectionCoordinatorProvider;

}  // namespace qm::client::vpn
