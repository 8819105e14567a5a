#pragma once
// The client module's single holder of the tunnel state. Its value is the
// client TunnelSnapshot, published through the provider container as an
// asynchronous value. The host is the authority on the tunnel, but its
// snapshots arrive late, twice, out of order and across tunnel replacements;
// the intake here filters them, rewrites an unproven `connected` fail-closed,
// suppresses publications that change nothing visible, polls the host once a
// second while a tunnel is up and records every publication in a bounded
// state trace that also feeds remote observability.
//
// Superseded work is dropped by generation counters: every operation takes a
// generation, and a continuation that finds a newer one (or the controller
// disposed) drops its result silently.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "client/app/core/network/session_records.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::tunnel {
class TunnelHostBridge;
}
namespace qm::client::runtime {
class RuntimeConfig;
}
namespace qm::client::settings {
struct SettingsSnapshot;
}
namespace qm::client::session {
struct SessionState;
}
namespace qm::client::network {
class ClientRuntimeBundleResponse;
}
namespace qm::client::private_servers {
struct PrivateServerProfile;
}

namespace qm::client::vpn {

using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// The runtime the host accepted (or is being handed), for the stale-runtime
// rule and the active refresh.
struct RuntimeRefreshLease {
  UtcMicros recommendedAfter;
  UtcMicros staleAfter;
  UtcMicros expiresAt;
  std::chrono::seconds retryAfter{0};
  QString serverId;
  QString protocol;
  QString routingMode;
  std::optional<QString> transportRescue{};

  bool isStale(UtcMicros now) const { return now >= staleAfter || now >= expiresAt; }
  bool isRefreshDue(UtcMicros now) const { return now >= recommendedAfter || now >= expiresAt; }
  // Server and protocol (selected, else the host's) equal; routing mode not compared.
  bool matches(const TunnelSnapshot& s) const;
};

// One recorded state transition; keys in their fixed order, each only when set.
struct TunnelStateTraceEvent {
  std::int64_t seq = 0;
  QString at;
  QString source;
  std::optional<QString> previousPhase{};
  QString phase;
  std::optional<QString> serverId{};
  std::optional<QString> selectedProtocol{};
  std::optional<QString> protocol{};
  std::optional<QString> routingMode{};
  std::optional<QString> lastErrorCode{};
  std::optional<QString> rawLastErrorCode{};
  std::optional<QString> detail{};
  std::optional<QVariantMap> recoveryProof{};

  // As a JSON object text's members, in the fixed order.
  QVariantMap toMap() const;
  bool operator==(const TunnelStateTraceEvent&) const = default;
};

struct TunnelStateTraceStatus {
  static constexpr int kMaxEvents = 80;
  std::vector<TunnelStateTraceEvent> events;
  int eventCount() const { return static_cast<int>(events.size()); }
  int maxEvents() const { return kMaxEvents; }
  // {"event_count", "max_events", "events"} as compact JSON text.
  QString toJsonText() const;
};

struct ClientTunnelObservabilityTransition {
  network::ClientObservabilityEventKind eventKind;
  network::ClientObservabilityPhase phase;
  network::ClientObservabilityFailureClass failureClass;
  bool operator==(const ClientTunnelObservabilityTransition&) const = default;
};

network::ClientObservabilityFailureClass clientObservabilityFailureClass(
    std::optional<TunnelErrorCode> code);
// A failure on entering the failure phases, a recovery on returning to
// `connected`, otherwise none.
std::optional<ClientTunnelObservabilityTransition> deriveClientTunnelObservability(
    TunnelPhase phase, std::optional<TunnelErrorCode> code,
    const std::optional<QString>& previousPhase);

// The protected-HTTPS probe of the Apple builds; on Windows it keeps its
// initial value (no probe).
struct ConnectivityProbeStatus {
  bool hasProbe = false;
  bool inFlight = false;
  std::optional<QString> context{};
  std::optional<UtcMicros> startedAt{};
  std::optional<UtcMicros> finishedAt{};
  std::optional<bool> success{};
  std::optional<std::int64_t> attempts{};
  std::optional<std::int64_t> elapsedMs{};
  std::optional<QString> routingMode{};
  std::optional<QString> serverId{};
  std::optional<QString> protocol{};
  QStringList probeUrls{};
  std::optional<QString> externalIp{};
  std::optional<QString> source{};
  std::optional<QString> failureReason{};
  std::optional<QString> reasonCode{};
  // Compact JSON text; `has_probe` and `in_flight` always, the rest when set.
  QString toJsonText() const;
};

struct ForegroundNotificationPermissionStatus {
  std::optional<bool> granted{};
  bool checked = false;
  std::optional<bool> supported{};
  std::optional<QString> failureCode{};
  std::optional<bool> appNotificationsEnabled{};
  std::optional<bool> channelBlocked{};
  // Compact JSON text; `checked` always, the rest when set.
  QString toJsonText() const;
};

// The foreground notification permission: this system has no such
// permission, so both reads answer at once, checked and unsupported.
class PlatformForegroundNotificationPermissionRequester {
 public:
  QCoro::Task<ForegroundNotificationPermissionStatus> ensurePermission() const;
  QCoro::Task<ForegroundNotificationPermissionStatus> currentStatus() const;
};
extern const Provider<std::shared_ptr<const PlatformForegroundNotificationPermissionRequester>>
    foregroundNotificationPermissionRequesterProvider;

// The 22-item state signature (counters and handshake times left out) and
// the publication signature built on it.
QString tunnelStateTraceSignature(const TunnelSnapshot& s);
QString tunnelSnapshotPublicationSignature(const TunnelSnapshot& s);
// "<serverId>|<protocol>|<connectedSince ms>", none without connectedSince.
std::optional<QString> connectedSessionKey(const TunnelSnapshot& s);
// The value wherever no snapshot is known.
TunnelSnapshot defaultIdleSnapshot();
// `lost` with the host's own code of `error` (a refusal of the host
// channel) beside its error code: a stopped or missing service is then
// recognised as one. Any other failure leaves `lost` as it is.
TunnelSnapshot withHostRefusalCode(const TunnelSnapshot& lost, const std::exception_ptr& error);
// A refusal of the channel to the tunnel service on this machine (its pipe
// or the service itself): it says nothing about any server.
bool isLocalHostChannelFailure(const std::exception_ptr& error);
// The tunnel service is not there to answer: not installed or not running.
// Nothing runs a tunnel then, and nothing will until it is started.
bool isStoppedServiceFailure(const std::exception_ptr& error);

// The statistics polling interval.
extern const Provider<std::chrono::milliseconds> tunnelStatsPollIntervalProvider;
// How often the host is read again while the tunnel state shows it lost or
// its service stopped: a service started again from outside the client (the
// service manager's recovery actions, a person at the console) is noticed
// at this pace.
extern const Provider<std::chrono::milliseconds> lostHostReadIntervalProvider;
// How often the service manager is asked whether the tunnel service runs
// while nothing else reads the host (no tunnel up, the host not lost): a
// service stopped from outside the client is then noticed within this, at
// no cost to the service, which the question does not reach.
extern const Provider<std::chrono::milliseconds> idleServiceCheckIntervalProvider;
// The budget of the coordinator's canonical connected proof.
extern const Provider<std::chrono::milliseconds> canonicalConnectedProofBudgetProvider;

// The last connect attempt: start, finish, outcome, total and per-stage
// milliseconds.
struct ConnectTelemetryStatus {
  bool hasAttempt = false;
  std::optional<UtcMicros> startedAt{};
  std::optional<UtcMicros> finishedAt{};
  std::optional<QString> outcome{};
  std::optional<std::int64_t> totalMs{};
  std::optional<QString> serverId{};
  std::optional<QString> protocol{};
  std::optional<bool> allowWhileActive{};
  // In recording order.
  std::vector<std::pair<QString, std::int64_t>> stageTimingsMs{};
  // Compact JSON text; `has_attempt` always, the rest when present.
  QString toJsonText() const;
};

// A host connect call that did not complete within its bound.
class BridgeConnectTimeoutException : public ClientException {
 public:
  explicit BridgeConnectTimeoutException(std::chrono::milliseconds timeout);
  QString typeName() const override { return QStringLiteral("_BridgeConnectTimeoutException"); }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// A reprofile whose client-side stop of the running tunnel failed.
class ActiveReprofileException : public ClientException {
 public:
  explicit ActiveReprofileException(QString message, std::exception_ptr cause = nullptr)
      : ClientException(std::move(message)), cause_(std::move(cause)) {}
  QString typeName() const override { return QStringLiteral("ActiveReprofileException"); }
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The arguments of one managed connect.
struct ConnectRequest {
  bool allowWhileActive = false;
  QString protocol;
  runtime::RoutingMode routingMode = runtime::RoutingMode::smartTunnel;
  QString serverId;
  bool suppressDisconnectTailSnapshots = false;
  std::optional<QString> transportRescue{};
  std::optional<UtcMicros> connectAdmissionTime{};
  std::optional<QString> initialAttemptId{};
  // Last-moment admission, asked just before the host call.
  std::function<QCoro::Task<bool>()> beforeHostConnect{};
};

// The diagnostics record of the active runtime refresh.
struct RuntimeRefreshStatus {
  bool supported = false;
  bool hasLease = false;
  bool inFlight = false;
  bool due = false;
  std::optional<QString> serverId{};
  std::optional<QString> protocol{};
  std::optional<UtcMicros> recommendedAfter{};
  std::optional<UtcMicros> expiresAt{};
  std::optional<UtcMicros> retryAfter{};
  std::optional<UtcMicros> lastCheckedAt{};
  std::optional<UtcMicros> lastAttemptedAt{};
  std::optional<UtcMicros> lastSucceededAt{};
  std::optional<UtcMicros> lastFailedAt{};
  std::optional<QString> lastFailureType{};
  std::optional<QString> lastSource{};
  QString toJsonText() const;
};

// The Apple builds' protected-HTTPS proof of an Xray tunnel: needed for a
// managed "xray.reality" snapshot on "macos" or "ios" only, so never here.
bool requiresAppleXrayHttpsProof(const TunnelSnapshot& s, const QString& platform);
// Routes enforced, all networks included (or, without that, no kill switch at
// all) and strict DNS both required and applied.
bool hasAppleXrayRouteAndDnsProof(const TunnelSnapshot& s);
// The process-wide tunnel-proxy flag of the Apple builds; always false here.
bool tunnelHttpProxyEnabled();

// The host connect call's bound (the snapshot fallback time-out).
extern const Provider<std::chrono::milliseconds> connectBridgeCallTimeoutProvider;
// 60 s when the client platform is "windows", else 20 s.
extern const Provider<std::chrono::milliseconds> connectSnapshotFallbackTimeoutProvider;
extern const Provider<std::chrono::milliseconds> connectSnapshotFallbackPollIntervalProvider;
extern const Provider<std::chrono::milliseconds> activeReprofileDisconnectTimeoutProvider;
extern const Provider<std::chrono::milliseconds> activeReprofileDisconnectPollIntervalProvider;
extern const Provider<bool> managedXhttpRescueEnabledProvider;

class TunnelController : public std::enable_shared_from_this<TunnelController> {
 public:
  TunnelController() = default;
  TunnelController(const TunnelController&) = delete;
  TunnelController& operator=(const TunnelController&) = delete;

  // The provider's body: subscribes to the bridge and reads the first snapshot.
  QCoro::Task<TunnelSnapshot> build(Ref ref);

  // The published value, or the default idle snapshot while loading or failed.
  TunnelSnapshot current() const;

  // Stops, pauses, resumes or re-reads the tunnel.
  QCoro::Task<void> disconnect(bool force = false);
  void markDisconnectUnverified();
  // A read found the tunnel service gone (`error` is its refusal): nothing
  // runs, and the loss is published as the stopped service it is. With
  // `disconnectOwed` the read was a disconnect's: a service that comes back
  // may resume the tunnel it kept, so the disconnect is sent once it answers.
  void markHostGone(const std::exception_ptr& error, bool disconnectOwed = false);
  QCoro::Task<void> pause(std::int64_t minutes);
  QCoro::Task<void> resumePause();
  QCoro::Task<bool> prepareForFailover();
  QCoro::Task<TunnelSnapshot> refreshHostSnapshot(QString source, bool failOnReadError = false);
  void invalidatePendingOperationsForExternalDisconnect();

  // The managed connect road: gates, runtime bundle, hand-off, host call;
  // reconciliation goes on in the background. Failures are published as
  // snapshots; only a failed active reprofile whose running tunnel was
  // restored lets its error through.
  QCoro::Task<void> connect(ConnectRequest request);
  // A connect to the person's own server; true when the host accepted it.
  QCoro::Task<bool> connectPrivateProfile(private_servers::PrivateServerProfile profile,
                                          bool allowWhileActive,
                                          std::function<QCoro::Task<bool>()> admission,
                                          UtcMicros admissionTime);
  // Reconnects onto a fresh bundle when the active lease is due; true only
  // when a fresh runtime replaced it. Concurrent callers share one refresh.
  QCoro::Task<bool> refreshActiveRuntimeIfDue(QString source);
  RuntimeRefreshStatus runtimeRefreshStatus() const;
  const ConnectTelemetryStatus& connectTelemetry() const { return connectTelemetry_; }
  // Stores a usable bundle in the offline cache; true when stored.
  QCoro::Task<bool> cacheRuntimeBundleIfValid(QString bundleJson, QString protocol,
                                              QString routingMode, QString serverId);
  // The first macOS Xray connect's one-shot recovery onto its cached runtime.
  // Only the Apple builds keep such a cache: here it records the proof
  // failure in the state trace and fails with
  // "macos_initial_recovery_cache_unavailable".
  QCoro::Task<void> reconnectCachedMacosInitialRuntime(QString stage, QString proofFailure,
                                                       std::optional<QString> errorCode);
  const std::optional<RuntimeRefreshLease>& activeRuntimeRefreshLease() const {
    return activeLease_;
  }

  TunnelStateTraceStatus stateTraceStatus() const;
  const ConnectivityProbeStatus& connectivityProbe() const { return connectivityProbe_; }
  // The TLS server name of the runtime being connected or up, when it has one.
  const std::optional<QString>& preparedServerName() const { return preparedServerName_; }

  // The leases the connect road keeps (set here by the connect road only).
  void setActiveRuntimeRefreshLease(std::optional<RuntimeRefreshLease> lease) {
    activeLease_ = std::move(lease);
    ++activeLeaseSerial_;
  }
  void setPendingRuntimeRefreshLease(std::optional<RuntimeRefreshLease> lease) {
    pendingLease_ = std::move(lease);
  }
  // Marks the start of a connect (the connect road sets and clears it).
  void setConnectStartedAt(std::optional<UtcMicros> at) { connectStartedAt_ = at; }
  void setPreparedServerPresentation(std::optional<QString> id, std::optional<QString> name) {
    preparedServerId_ = std::move(id);
    preparedServerDisplayName_ = std::move(name);
  }
  void stageReconnectDisconnectTailSuppression(const TunnelSnapshot& baseline) {
    tailSuppressionActive_ = true;
    tailBaseline_ = baseline;
    hostOwnedSwitch_ = false;
  }
  void clearReconnectDisconnectTailSuppression() {
    tailSuppressionActive_ = false;
    tailBaseline_.reset();
    hostOwnedSwitch_ = false;
  }
  bool reconnectTailSuppressionActive() const { return tailSuppressionActive_; }
  bool failoverConnectAllowedWhileActive() const { return failoverAllowedWhileActive_; }
  std::int64_t operationGeneration() const { return operationGeneration_; }
  bool statsPollingActive() const { return statsTimer_.has_value(); }
  int failedStatsPolls() const { return failedStatsPolls_; }

 private:
  struct StatsTimer {
    TimerHandle handle;
    tunnel::TunnelHostBridge* bridge;
  };

  std::shared_ptr<tunnel::TunnelHostBridge> bridge() const;
  Scheduler& clock() const;
  UtcMicros nowUtc() const { return clock().nowUtc(); }
  QString clientPlatform() const;
  bool mounted() const;
  std::optional<TunnelSnapshot> publishedValue() const;

  void publish(const QString& source, const TunnelSnapshot& s,
               std::optional<QString> detail = std::nullopt);
  void setValueWithoutTrace(const TunnelSnapshot& s);
  TunnelSnapshot recordStateTrace(const QString& source, const TunnelSnapshot& s,
                                  std::optional<QString> detail = std::nullopt,
                                  bool updateLastSignature = true);
  void recordRemoteObservability(const std::optional<QString>& previous, const TunnelSnapshot& s);

  void subscribeToHostSnapshots(const std::shared_ptr<tunnel::TunnelHostBridge>& bridge);
  void onHostSnapshot(const TunnelSnapshot& in);
  void acceptHostSnapshot(const TunnelSnapshot& pushed);
  // The running tunnel of a switch the host refused may still run: a
  // failure the host reports for the switch is published only once a read
  // of the host shows that tunnel gone. `baseline`: the tunnel that ran.
  bool awaitsHostSwitchOutcome() const;
  QCoro::Task<void> confirmHostSwitchFailure(TunnelSnapshot reported, TunnelSnapshot baseline);

  // A failed connect's snapshot made before the host took part (the
  // backend, the session, an update): the host, never asked, still reads
  // idle, which is no news about that failure. It stands against an idle
  // read or event of the host until anything else is published or another
  // operation begins. A refusal of the host's own channel is not one.
  void noteConnectFailureBeforeHost(const std::exception_ptr& error);
  bool keepsConnectFailureBeforeHost(const TunnelSnapshot& in) const;

  // Predicates.
  bool shouldIgnoreIdleSnapshotDuringConnectReconciliation(const TunnelSnapshot& in,
                                                           const TunnelSnapshot& cur) const;
  bool shouldIgnoreReconnectDisconnectTailSnapshot(const TunnelSnapshot& s) const;
  bool shouldIgnoreReconnectSnapshot(const TunnelSnapshot& in, const TunnelSnapshot& cur);
  bool isStaleHostReconnectConnectedSnapshot(const TunnelSnapshot& s) const;
  bool shouldSuppressSteadyConnectedTransientSnapshot(const TunnelSnapshot& in,
                                                      const TunnelSnapshot& cur) const;
  TunnelSnapshot failClosedConnectedSnapshotWithoutProof(const TunnelSnapshot& s,
                                                         bool includeActiveRuntimeLease) const;
  TunnelSnapshot withPreparedServerDisplayName(const TunnelSnapshot& s) const;

  std::int64_t beginOperationGeneration();
  void clearPreparedServerPresentation();
  void clearReconnectFlags();

  // Statistics polling, host loss and session expiry.
  bool shouldPollStats(const TunnelSnapshot& s) const;
  void syncStatsPolling(const std::shared_ptr<tunnel::TunnelHostBridge>& bridge,
                        const TunnelSnapshot& s);
  void cancelStatsPolling();
  QCoro::Task<void> pollStatsSnapshot(std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                                      std::int64_t generation);
  // `lastError`: the failure of the poll that gave the host up.
  void publishHostUnavailable(const std::exception_ptr& lastError = nullptr);
  void reconcileSubscriptionBlockedSnapshot(const TunnelSnapshot& s);
  QCoro::Task<void> handleSessionExpiredDuringTunnel(TunnelSnapshot s);
  // The reads of a lost host: running exactly while the published state
  // shows the host lost or its service stopped.
  bool showsLostHost(const TunnelSnapshot& s) const;
  void syncLostHostReads(const TunnelSnapshot& s);
  void cancelLostHostReads();
  QCoro::Task<void> readLostHost(std::int64_t generation);
  // The checks of the service while nothing else reads the host: running
  // exactly while the published state has no tunnel up, no statistics
  // polling and no lost host, and the bridge can ask the service manager.
  bool checksServiceWhileIdle(const TunnelSnapshot& s) const;
  void syncServiceChecks(const TunnelSnapshot& s);
  void cancelServiceChecks();
  QCoro::Task<void> checkServiceWhileIdle(std::int64_t generation);
  // A failed host read is logged once until the failure changes or the
  // host answers; an answer after a logged failure is logged once.
  void logHostReadFailure(const QString& what, const std::exception_ptr& error);
  void noteHostAnswered(const TunnelSnapshot& in);
  // Publishes what a read of the host found (`source` names the read) and
  // follows it with the statistics polling; returns what was published.
  TunnelSnapshot publishHostRead(const QString& source,
                                 const std::shared_ptr<tunnel::TunnelHostBridge>& bridge,
                                 const TunnelSnapshot& in);
  // `in`, read from the host, when no disconnect is owed or it is being
  // sent; else the owed disconnect is sent, and `in` comes back as
  // `disconnecting` unless it is idle. The debt ends only when the service
  // took the disconnect (or another operation replaced it).
  TunnelSnapshot settleOwedDisconnect(const TunnelSnapshot& in);
  QCoro::Task<void> sendOwedDisconnect();

  QCoro::Task<void> rereadAfterPauseCall(std::int64_t generation, QString source);

  // The connect road.
  struct Attempt;
  struct FetchedBundle;
  void onConnectFailure();
  // The Apple proof hooks; each returns at its platform test on this system.
  void startAppleXrayEgressProofIfNeeded(const TunnelSnapshot& s);
  TunnelSnapshot guardAppleXrayConnectedSnapshot(const TunnelSnapshot& s) const;
  void syncTunnelHttpProxy(const TunnelSnapshot& s);
  // Android lockdown holds an active tunnel: no reprofile may drop it.
  bool blocksAndroidActiveReprofile(const TunnelSnapshot& cur) const;
  void publishAndroidLockdownReprofileBlock(const TunnelSnapshot& cur);
  // The connect steps, in order (tunnel_connect*.cpp).
  QCoro::Task<void> runConnectSteps(Attempt& a);
  QCoro::Task<settings::SettingsSnapshot> runConnectGates(Attempt& a);
  QCoro::Task<std::optional<QString>> resolveRoutingAndDeviceKey(Attempt& a);
  QCoro::Task<FetchedBundle> fetchConnectBundle(Attempt& a, std::optional<QString> publicKey,
                                                const settings::SettingsSnapshot& settings);
  QCoro::Task<void> reprofileActiveTunnel(Attempt& a, std::shared_ptr<tunnel::TunnelHostBridge> b,
                                          QString hostMode);
  QCoro::Task<std::optional<std::chrono::milliseconds>> admitHostStart(
      Attempt& a, const runtime::RuntimeConfig& parsed, QString hostMode);
  QCoro::Task<void> startConnectHost(Attempt& a, std::shared_ptr<tunnel::TunnelHostBridge> b,
                                     QString handoff,
                                     std::shared_ptr<runtime::RuntimeConfig> parsed,
                                     QString hostMode);
  // How a failed attempt ends.
  QCoro::Task<void> handleConnectFailure(Attempt& a, std::exception_ptr error);
  void publishActiveReprofileFailure(Attempt& a, const std::exception_ptr& error);
  QCoro::Task<void> handleBridgeConnectTimeout(Attempt& a, std::exception_ptr error, bool restore);
  void recordStage(Attempt& a, const QString& name, UtcMicros stageStart);
  void logConnectSummary(Attempt& a, const QString& outcome);
  QCoro::Task<void> ensurePlatformSupportsProtocol(QString protocol);
  QCoro::Task<session::SessionState> ensureAuthenticatedSession(bool fallback, QString protocol,
                                                                QString serverId);
  QCoro::Task<std::optional<session::SessionState>> restoreOfflineSessionFallback(
      std::optional<session::SessionState> session);
  QCoro::Task<void> ensureNoRequiredUpdate(bool fallback, QString protocol, QString serverId);
  QCoro::Task<void> verifySubscriptionCanConnect(QString accessToken, bool fallback,
                                                 QString protocol, QString serverId,
                                                 QString sessionId);
  QCoro::Task<void> refreshCatalogIfStale(bool fallback, QString protocol, QString serverId,
                                          std::optional<QString> transportRescue);
  runtime::RoutingMode resolveEffectiveRoutingMode(const QString& protocol,
                                                   runtime::RoutingMode mode) const;
  QCoro::Task<std::optional<QString>> resolveClientPublicKey(QString protocol);
  QCoro::Task<FetchedBundle> fetchRuntimeBundleForHost(Attempt& a, QString accessToken,
                                                       std::optional<QString> publicKey,
                                                       const settings::SettingsSnapshot& settings);
  QCoro::Task<QString> fetchRuntimeBundle(Attempt& a, QString accessToken,
                                          std::optional<QString> publicKey,
                                          runtime::RoutingMode mode,
                                          const settings::SettingsSnapshot& settings);
  QCoro::Task<QString> fetchOnce(Attempt& a, QString accessToken, std::optional<QString> publicKey,
                                 runtime::RoutingMode mode,
                                 const settings::SettingsSnapshot& settings);
  QCoro::Task<std::optional<QString>> readValidCachedRuntimeBundle(
      QString protocol, QString serverId, std::optional<QString> routingMode);
  QCoro::Task<bool> hasValidCachedRuntimeBundleForTarget(QString protocol, QString serverId);
  QCoro::Task<QString> buildHostHandoff(Attempt& a, QString bundleText,
                                        const settings::SettingsSnapshot& settings,
                                        std::shared_ptr<runtime::RuntimeConfig>& parsed);
  void retainPreparedServerPresentation(const runtime::RuntimeConfig& config);
  void warmRoutingAssetCache(const runtime::RuntimeConfig& config);
  bool shouldDelegateActiveRuntimeSwitchToHost() const;
  void stageHostOwnedActiveRuntimeSwitch(const QString& protocol, const QString& routingMode,
                                         const QString& serverId, const TunnelSnapshot& cur);
  QCoro::Task<bool> disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
      std::shared_ptr<tunnel::TunnelHostBridge> bridge, QString protocol, QString routingMode,
      QString serverId, TunnelSnapshot cur);
  QCoro::Task<TunnelSnapshot> readActiveReprofilePreflightSnapshot(
      std::shared_ptr<tunnel::TunnelHostBridge> bridge, TunnelSnapshot fallback);
  QCoro::Task<void> restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
      TunnelSnapshot cur, QString reason, std::optional<QString> displayName,
      std::optional<QString> serverId);
  TunnelSnapshot connectFailureSnapshot(const std::exception_ptr& error);
  void requestHostDisconnectAfterConnectTimeout(std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                                                std::chrono::milliseconds timeout);
  QCoro::Task<void> reconcileHostSnapshotAfterConnect(
      std::shared_ptr<tunnel::TunnelHostBridge> bridge, std::int64_t generation);
  QCoro::Task<void> callBridgeConnect(std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                                      QString handoff, std::chrono::milliseconds timeout);
  std::optional<RuntimeRefreshLease> runtimeRefreshLeaseFrom(
      const runtime::RuntimeConfig& config, const QString& protocol, const QString& serverId,
      const std::optional<QString>& transportRescue) const;
  // The private-profile connect's stages (tunnel_connect_private_profile.cpp).
  struct RuntimeLeaseState;
  QCoro::Task<void> requirePrivateProfileSession(const Ref& ref);
  QCoro::Task<bool> startPrivateProfileHost(const Ref& ref,
                                            std::shared_ptr<tunnel::TunnelHostBridge> b,
                                            const private_servers::PrivateServerProfile& profile,
                                            QString handoff, TunnelSnapshot cur,
                                            std::int64_t generation, UtcMicros start);
  void publishPrivateProfileHostStart(const private_servers::PrivateServerProfile& profile,
                                      UtcMicros start);
  QCoro::Task<void> settlePrivateProfileFailure(
      const Ref& ref, std::shared_ptr<tunnel::TunnelHostBridge> b,
      const private_servers::PrivateServerProfile& profile, std::exception_ptr error,
      TunnelSnapshot cur, RuntimeLeaseState saved, std::int64_t generation);
  RuntimeLeaseState saveRuntimeLeaseState() const;
  void restoreRuntimeLeaseState(const RuntimeLeaseState& saved);
  // The active runtime refresh's stages (tunnel_connect_runtime_refresh.cpp).
  QCoro::Task<bool> runRuntimeRefresh(QString source);
  QCoro::Task<std::optional<TunnelSnapshot>> readRuntimeRefreshHostSnapshot(QString source,
                                                                            UtcMicros now);
  bool refusesRuntimeRefreshHostProof(const TunnelSnapshot& h, const RuntimeRefreshLease& lease,
                                      UtcMicros now);
  bool defersRuntimeRefresh(const TunnelSnapshot& h, const RuntimeRefreshLease& lease,
                            const QString& source, UtcMicros now, UtcMicros retryAt);
  QCoro::Task<void> reconnectForRuntimeRefresh(RuntimeRefreshLease lease);
  void recordRuntimeRefreshFailure(const TunnelSnapshot& h, const RuntimeRefreshLease& lease,
                                   const QString& source, UtcMicros now, UtcMicros retryAt,
                                   std::exception_ptr error);
  void blockIfRuntimeStale(const TunnelSnapshot& h, const RuntimeRefreshLease& lease, UtcMicros now,
                           const QString& message);

  std::optional<Ref> ref_{};
  std::shared_ptr<tunnel::TunnelHostBridge> builtBridge_;
  BroadcastStream<TunnelSnapshot>::Subscription subscription_;
  std::uint64_t stateVersion_ = 0;

  std::optional<StatsTimer> statsTimer_{};
  std::optional<TunnelSnapshot> statsBaseline_{};
  std::int64_t statsPollGeneration_ = 0;
  bool statsPollInFlight_ = false;
  int failedStatsPolls_ = 0;
  // The last disconnect failure logged; the same failure again is not.
  QString loggedDisconnectFailure_;
  // The last host read failure logged; empty once the host answered.
  QString loggedHostReadFailure_;
  // Reads of the host repeated on a timer while a state lasts. A read that
  // finds its generation gone was cancelled (or restarted) while it ran.
  struct PeriodicRead {
    std::optional<TimerHandle> timer{};
    std::int64_t generation = 0;
    bool inFlight = false;
    void cancel();
  };
  // Starts `read` every `interval` with a new generation.
  void startPeriodic(PeriodicRead& reads, std::chrono::milliseconds interval,
                     QCoro::Task<void> (TunnelController::*read)(std::int64_t));
  PeriodicRead lostHostReads_{};
  PeriodicRead serviceChecks_{};
  // The last failure of the service manager's answer logged; empty once it
  // answered.
  QString loggedServiceCheckFailure_;
  // A disconnect found the service stopped; it is sent when the service
  // answers again, unless another operation came first.
  bool disconnectOwed_ = false;
  // The owed disconnect is on its way: answers meanwhile send no other.
  bool owedDisconnectSending_ = false;

  std::int64_t operationGeneration_ = 0;
  // The published state and operation of a connect failure made before the
  // host took part.
  struct ConnectFailureBeforeHost {
    std::uint64_t stateVersion;
    std::int64_t operationGeneration;
  };
  std::optional<ConnectFailureBeforeHost> connectFailureBeforeHost_{};
  std::optional<UtcMicros> connectStartedAt_{};
  bool tailSuppressionActive_ = false;
  std::optional<TunnelSnapshot> tailBaseline_{};
  // The host was handed the switch of the running tunnel (tailBaseline_)
  // and has not yet answered with a final phase.
  bool hostOwnedSwitch_ = false;
  // Counts the host's pushed snapshots.
  std::uint64_t hostEventSerial_ = 0;
  bool dropConnectedWhileReconnecting_ = false;
  bool awaitingFreshReconnectProof_ = false;
  bool sessionExpiryDisconnectInFlight_ = false;
  bool failoverAllowedWhileActive_ = false;
  std::optional<QString> preparedServerId_{};
  std::optional<QString> preparedServerDisplayName_{};

  std::optional<RuntimeRefreshLease> activeLease_{};
  std::optional<RuntimeRefreshLease> pendingLease_{};
  // Distinguishes one accepted lease from another with equal content.
  std::uint64_t activeLeaseSerial_ = 0;
  std::optional<SharedResult<bool>> runtimeRefreshInFlight_{};
  std::optional<UtcMicros> runtimeRefreshRetryAt_{};
  std::optional<UtcMicros> runtimeRefreshLastCheckedAt_{};
  std::optional<UtcMicros> runtimeRefreshLastAttemptedAt_{};
  std::optional<UtcMicros> runtimeRefreshLastSucceededAt_{};
  std::optional<UtcMicros> runtimeRefreshLastFailedAt_{};
  std::optional<QString> runtimeRefreshLastFailureType_{};
  std::optional<QString> runtimeRefreshLastSource_{};

  ConnectTelemetryStatus connectTelemetry_;
  std::optional<QString> preparedServerName_{};

  ConnectivityProbeStatus connectivityProbe_;
  std::int64_t stateTraceSequence_ = 0;
  std::optional<QString> lastStateTraceSignature_{};
  std::vector<TunnelStateTraceEvent> stateTraceEvents_;
};

// The controller object of the container (one for the container's life).
extern const Provider<std::shared_ptr<TunnelController>> tunnelControllerNotifierProvider;
// The tunnel state: the controller's published value.
extern const AsyncProvider<TunnelSnapshot> tunnelControllerProvider;

}  // namespace qm::client::vpn
