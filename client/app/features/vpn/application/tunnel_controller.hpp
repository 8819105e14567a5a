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
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::tunnel {
class TunnelHostBridge;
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

// The statistics polling interval.
extern const Provider<std::chrono::milliseconds> tunnelStatsPollIntervalProvider;
// The budget of the coordinator's canonical connected proof.
extern const Provider<std::chrono::milliseconds> canonicalConnectedProofBudgetProvider;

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
  QCoro::Task<void> pause(std::int64_t minutes);
  QCoro::Task<void> resumePause();
  QCoro::Task<bool> prepareForFailover();
  QCoro::Task<TunnelSnapshot> refreshHostSnapshot(QString source, bool failOnReadError = false);
  void invalidatePendingOperationsForExternalDisconnect();

  TunnelStateTraceStatus stateTraceStatus() const;
  const ConnectivityProbeStatus& connectivityProbe() const { return connectivityProbe_; }

  // The leases the connect road keeps (set here by the connect road only).
  void setActiveRuntimeRefreshLease(std::optional<RuntimeRefreshLease> lease) {
    activeLease_ = std::move(lease);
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
  }
  void clearReconnectDisconnectTailSuppression() {
    tailSuppressionActive_ = false;
    tailBaseline_.reset();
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
  void publishHostUnavailable();
  void reconcileSubscriptionBlockedSnapshot(const TunnelSnapshot& s);
  QCoro::Task<void> handleSessionExpiredDuringTunnel(TunnelSnapshot s);

  QCoro::Task<void> rereadAfterPauseCall(std::int64_t generation, QString source);

  std::optional<Ref> ref_{};
  std::shared_ptr<tunnel::TunnelHostBridge> builtBridge_;
  BroadcastStream<TunnelSnapshot>::Subscription subscription_;
  std::uint64_t stateVersion_ = 0;

  std::optional<StatsTimer> statsTimer_{};
  std::optional<TunnelSnapshot> statsBaseline_{};
  std::int64_t statsPollGeneration_ = 0;
  bool statsPollInFlight_ = false;
  int failedStatsPolls_ = 0;

  std::int64_t operationGeneration_ = 0;
  std::optional<UtcMicros> connectStartedAt_{};
  bool tailSuppressionActive_ = false;
  std::optional<TunnelSnapshot> tailBaseline_{};
  bool dropConnectedWhileReconnecting_ = false;
  bool awaitingFreshReconnectProof_ = false;
  bool sessionExpiryDisconnectInFlight_ = false;
  bool failoverAllowedWhileActive_ = false;
  std::optional<QString> preparedServerId_{};
  std::optional<QString> preparedServerDisplayName_{};

  std::optional<RuntimeRefreshLease> activeLease_{};
  std::optional<RuntimeRefreshLease> pendingLease_{};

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
