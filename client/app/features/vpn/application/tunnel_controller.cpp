#include "client/app/features/vpn/application/tunnel_controller.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/diagnostics/remote_observability_sink.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {

using network::ClientObservabilityEventKind;
using network::ClientObservabilityFailureClass;
using network::ClientObservabilityPhase;
using tunnel::TunnelHostBridge;
using Changes = TunnelSnapshot::Changes;

namespace {

using namespace phase_rules;

const QString kHostUnavailableMessage = QStringLiteral("Не удалось получить состояние VPN-службы.");

QString errorCodeName(TunnelErrorCode code) {
  static const std::array<const char*, 27> names = {
      "permissionDenied",      "otherAlwaysOnVpn",
      "vpnPreempted",          "subscriptionBlocked",
      "authenticationFailed",  "updateRequired",
      "runtimeBundleInvalid",  "protocolUnsupported",
      "bootstrapDnsFailed",    "hostStartFailed",
      "handshakeTimeout",      "engineCrashed",
      "killSwitchArmFailed",   "networkUnavailable",
      "networkValidationLost", "networkSuspended",
      "networkRestricted",     "networkBlocked",
      "networkChanged",        "networkDnsRouteChanged",
      "networkCaptivePortal",  "networkMonitorUnavailable",
      "dnsMismatch",           "routeMismatch",
      "osProfileRejected",     "disconnectFailed",
      "noActiveSession"};
  return QString::fromLatin1(names.at(static_cast<std::size_t>(code)));
}

QString phaseName(TunnelPhase phase) {
  return tunnel::toString(phase);
}

QString opt(const std::optional<QString>& v) {
  return v.value_or(QString());
}
QString optBool(const std::optional<bool>& v) {
  if (!v) return {};
  return *v ? QStringLiteral("true") : QStringLiteral("false");
}
QString optInt(const std::optional<std::int64_t>& v) {
  return v ? QString::number(*v) : QString();
}

std::optional<QString> protocolOf(const TunnelSnapshot& s) {
  return s.selectedProtocol() ? s.selectedProtocol() : s.protocol();
}

bool isConnectedLike(TunnelPhase p) {
  return p == TunnelPhase::connected || p == TunnelPhase::degraded;
}

bool shouldContinueConnectReconciliation(TunnelPhase p) {
  switch (p) {
    case TunnelPhase::resolvingRuntimeBundle:
    case TunnelPhase::installingProfile:
    case TunnelPhase::startingHost:
    case TunnelPhase::armingKillSwitch:
    case TunnelPhase::handshaking:
    case TunnelPhase::reconnecting:
      return true;
    default:
      return false;
  }
}

// Both name the same server and protocol (an absent one matches nothing).
bool hasSameServerAndProtocol(const TunnelSnapshot& s, const TunnelSnapshot& base) {
  const auto a = protocolOf(s);
  return s.serverId() && s.serverId() == base.serverId() && a && a == protocolOf(base);
}

bool hasSameRuntimeIdentity(const TunnelSnapshot& s, const TunnelSnapshot& base) {
  return hasSameServerAndProtocol(s, base) && s.routingMode() &&
         s.routingMode() == base.routingMode();
}

// As above, but a routing mode missing on either side does not count against it.
bool matchesTailBaseline(const TunnelSnapshot& s, const TunnelSnapshot& base) {
  return hasSameServerAndProtocol(s, base) &&
         !(s.routingMode() && base.routingMode() && *s.routingMode() != *base.routingMode());
}

bool hasFreshReconnectProof(const TunnelSnapshot& s, UtcMicros start) {
  if (s.connectedSince()) return *s.connectedSince() >= start;
  return s.lastHandshakeAt() && *s.lastHandshakeAt() >= start;
}

bool hasStaleConnectedHandshakeProof(const TunnelSnapshot& s) {
  if (s.runtimeStartedAt()) {
    return !s.lastHandshakeAt() || *s.lastHandshakeAt() < *s.runtimeStartedAt();
  }
  if (s.lastHandshakeAt() && s.connectedSince()) {
    return *s.lastHandshakeAt() + std::chrono::seconds{5} < *s.connectedSince();
  }
  return false;
}

TunnelSnapshot failureOf(const TunnelSnapshot& base, TunnelPhase phase, TunnelErrorCode code,
                         const QString& message) {
  return base.copyWith(Changes{.phase = phase, .lastErrorCode = code, .lastErrorMessage = message});
}

// The start's snapshot when the host could not be read. The host's own
// code stays beside the controller's: a service that was stopped before the
// client started ("service_unavailable") is then recognised as one, and home
// offers to start it instead of a disconnect of a tunnel that never ran.
TunnelSnapshot hostUnreadableAtStart(std::exception_ptr error) {
  TunnelSnapshot out = failureOf(defaultIdleSnapshot(), TunnelPhase::error,
                                 TunnelErrorCode::engineCrashed, kHostUnavailableMessage);
  try {
    std::rethrow_exception(error);
  } catch (const tunnel_api::HostApiError& e) {
    const QString code = e.code().trimmed();
    if (!code.isEmpty()) out = out.copyWith(Changes{.rawLastErrorCode = code});
  } catch (...) {
    // Any other failure says nothing about the service.
  }
  return out;
}

QString systemNowIso() {
  return formatIso8601Utc(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace

bool RuntimeRefreshLease::matches(const TunnelSnapshot& s) const {
  const auto p = protocolOf(s);
  return s.serverId() && *s.serverId() == serverId && p && *p == protocol;
}

QVariantMap TunnelStateTraceEvent::toMap() const {
  QVariantMap m;
  m.insert(QStringLiteral("seq"), QVariant::fromValue<qlonglong>(seq));
  m.insert(QStringLiteral("at"), at);
  m.insert(QStringLiteral("source"), source);
  if (previousPhase) m.insert(QStringLiteral("previous_phase"), *previousPhase);
  m.insert(QStringLiteral("phase"), phase);
  if (serverId) m.insert(QStringLiteral("server_id"), *serverId);
  if (selectedProtocol) m.insert(QStringLiteral("selected_protocol"), *selectedProtocol);
  if (protocol) m.insert(QStringLiteral("protocol"), *protocol);
  if (routingMode) m.insert(QStringLiteral("routing_mode"), *routingMode);
  if (lastErrorCode) {
    m.insert(QStringLiteral("last_error_code"), *lastErrorCode);
  } else if (rawLastErrorCode) {
    m.insert(QStringLiteral("raw_last_error_code"), *rawLastErrorCode);
  }
  if (detail) m.insert(QStringLiteral("detail"), *detail);
  if (recoveryProof) m.insert(QStringLiteral("recovery_proof"), *recoveryProof);
  return m;
}

QString TunnelStateTraceStatus::toJsonText() const {
  QJsonArray list;
  for (const auto& e : events) list.append(QJsonObject::fromVariantMap(e.toMap()));
  QJsonObject o;
  o.insert(QStringLiteral("event_count"), eventCount());
  o.insert(QStringLiteral("max_events"), maxEvents());
  o.insert(QStringLiteral("events"), list);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString ConnectivityProbeStatus::toJsonText() const {
  QJsonObject o;
  o.insert(QStringLiteral("has_probe"), hasProbe);
  o.insert(QStringLiteral("in_flight"), inFlight);
  const auto text = [&](const char* key, const std::optional<QString>& v) {
    if (v) o.insert(QLatin1String(key), *v);
  };
  const auto number = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) o.insert(QLatin1String(key), static_cast<qint64>(*v));
  };
  text("context", context);
  if (startedAt) o.insert(QStringLiteral("started_at"), formatIso8601Utc(*startedAt));
  if (finishedAt) o.insert(QStringLiteral("finished_at"), formatIso8601Utc(*finishedAt));
  if (success) o.insert(QStringLiteral("success"), *success);
  number("attempts", attempts);
  number("elapsed_ms", elapsedMs);
  text("routing_mode", routingMode);
  text("server_id", serverId);
  text("protocol", protocol);
  if (!probeUrls.isEmpty())
    o.insert(QStringLiteral("probe_urls"), QJsonArray::fromStringList(probeUrls));
  text("external_ip", externalIp);
  text("source", source);
  text("failure_reason", failureReason);
  text("reason_code", reasonCode);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString ForegroundNotificationPermissionStatus::toJsonText() const {
  // Insertion order matters for readers of the text; QJsonObject sorts, so
  // the text is composed by hand in the fixed key order.
  QStringList members{QStringLiteral("\"checked\":") + boolText(checked)};
  const auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) members << QStringLiteral("\"%1\":%2").arg(QLatin1String(key), boolText(*v));
  };
  flag("supported", supported);
  flag("granted", granted);
  if (failureCode) {
    members << QStringLiteral("\"failure_code\":") +
                   QString::fromUtf8(
                       QJsonDocument(QJsonArray{*failureCode}).toJson(QJsonDocument::Compact))
                       .mid(1)
                       .chopped(1);
  }
  flag("app_notifications_enabled", appNotificationsEnabled);
  flag("channel_blocked", channelBlocked);
  return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

QCoro::Task<ForegroundNotificationPermissionStatus>
PlatformForegroundNotificationPermissionRequester::ensurePermission() const {
  co_return ForegroundNotificationPermissionStatus{.checked = true, .supported = false};
}

QCoro::Task<ForegroundNotificationPermissionStatus>
PlatformForegroundNotificationPermissionRequester::currentStatus() const {
  co_return ForegroundNotificationPermissionStatus{.checked = true, .supported = false};
}

const Provider<std::shared_ptr<const PlatformForegroundNotificationPermissionRequester>>
    foregroundNotificationPermissionRequesterProvider{
        "foregroundNotificationPermissionRequesterProvider", [](Ref) {
          return std::make_shared<const PlatformForegroundNotificationPermissionRequester>();
        }};

ClientObservabilityFailureClass clientObservabilityFailureClass(
    std::optional<TunnelErrorCode> code) {
  using C = ClientObservabilityFailureClass;
  if (!code) return C::unknown;
  switch (*code) {
    case TunnelErrorCode::permissionDenied:
    case TunnelErrorCode::otherAlwaysOnVpn:
    case TunnelErrorCode::vpnPreempted:
      return C::permissionDenied;
    case TunnelErrorCode::authenticationFailed:
    case TunnelErrorCode::subscriptionBlocked:
    case TunnelErrorCode::noActiveSession:
      return C::authenticationRequired;
    case TunnelErrorCode::runtimeBundleInvalid:
      return C::runtimeBundleInvalid;
    case TunnelErrorCode::hostStartFailed:
      return C::tunnelStartFailed;
    case TunnelErrorCode::handshakeTimeout:
      return C::connectionTimeout;
    case TunnelErrorCode::bootstrapDnsFailed:
    case TunnelErrorCode::networkUnavailable:
    case TunnelErrorCode::networkValidationLost:
    case TunnelErrorCode::networkSuspended:
    case TunnelErrorCode::networkRestricted:
    case TunnelErrorCode::networkBlocked:
    case TunnelErrorCode::networkChanged:
    case TunnelErrorCode::networkDnsRouteChanged:
    case TunnelErrorCode::networkCaptivePortal:
    case TunnelErrorCode::networkMonitorUnavailable:
      return C::networkUnreachable;
    case TunnelErrorCode::engineCrashed:
    case TunnelErrorCode::disconnectFailed:
    case TunnelErrorCode::killSwitchArmFailed:
    case TunnelErrorCode::osProfileRejected:
    case TunnelErrorCode::protocolUnsupported:
    case TunnelErrorCode::updateRequired:
    case TunnelErrorCode::dnsMismatch:
    case TunnelErrorCode::routeMismatch:
      return C::nativeHostError;
  }
  return C::unknown;
}

std::optional<ClientTunnelObservabilityTransition> deriveClientTunnelObservability(
    TunnelPhase phase, std::optional<TunnelErrorCode> code,
    const std::optional<QString>& previous) {
  const auto failurePhase = [](TunnelPhase p) {
    return p == TunnelPhase::error || p == TunnelPhase::blocked || p == TunnelPhase::degraded;
  };
  const auto previousIs = [&](std::initializer_list<const char*> names) {
    if (!previous) return false;
    for (const char* n : names) {
      if (*previous == QLatin1String(n)) return true;
    }
    return false;
  };
  const bool isFailure = failurePhase(phase);
  const bool previousWasFailure = previousIs({"error", "blocked", "degraded"});
  const bool isRecovery = phase == TunnelPhase::connected &&
                          previousIs({"error", "blocked", "degraded", "reconnecting"});
  if (!(isFailure && !previousWasFailure) && !isRecovery) return std::nullopt;
  return ClientTunnelObservabilityTransition{
      isRecovery ? ClientObservabilityEventKind::connectionRecovery
                 : ClientObservabilityEventKind::connectionFailure,
      // The observability phases mirror the tunnel phases one for one, in order.
      static_cast<ClientObservabilityPhase>(static_cast<int>(phase)),
      isRecovery ? ClientObservabilityFailureClass::none : clientObservabilityFailureClass(code)};
}

QString tunnelStateTraceSignature(const TunnelSnapshot& s) {
  QStringList items{
      phaseName(s.phase()),
      opt(s.serverId()),
      opt(s.serverDisplayName()),
      opt(protocolOf(s)),
      opt(s.routingMode()),
      s.connectedSince() ? formatIso8601Utc(*s.connectedSince()) : QString(),
      boolText(s.killSwitchArmed()),
      opt(s.killSwitchMode()),
      opt(s.killSwitchCapability()),
      boolText(s.alwaysOnEnabled()),
      boolText(s.lockdownEnabled()),
      optBool(s.includeAllNetworksEnabled()),
      optBool(s.strictDnsRequired()),
      optBool(s.strictDnsApplied()),
      opt(s.strictDnsProofId()),
      s.lastErrorCode() ? errorCodeName(*s.lastErrorCode()) : QString(),
      opt(s.rawLastErrorCode()),
      opt(s.lastErrorMessage()),
      opt(s.exitIp()),
      opt(s.country()),
      opt(s.city()),
      optInt(s.reservedValue()),
  };
  return items.join(QLatin1Char('|'));
}

QString tunnelSnapshotPublicationSignature(const TunnelSnapshot& s) {
  QStringList items{
      tunnelStateTraceSignature(s),
      s.runtimeStartedAt() ? formatIso8601Utc(*s.runtimeStartedAt()) : QString(),
      optInt(s.pauseUntilEpochMs()),
      opt(s.protectionReasonCode()),
      optInt(s.shieldBlockedResponses()),
      opt(s.shieldCounterReasonCode()),
      optInt(s.appliedWfpFilterCount()),
      optBool(s.enforceRoutesEnabled()),
      optBool(s.filteringDegraded()),
  };
  return items.join(QLatin1Char('|'));
}

std::optional<QString> connectedSessionKey(const TunnelSnapshot& s) {
  if (!s.connectedSince()) return std::nullopt;
  const auto server =
      s.serverId() && !s.serverId()->isEmpty() ? *s.serverId() : QStringLiteral("unknown");
  const auto p = protocolOf(s);
  const auto protocol = p && !p->isEmpty() ? *p : QStringLiteral("unknown");
  const auto ms =
      std::chrono::floor<std::chrono::milliseconds>(*s.connectedSince()).time_since_epoch().count();
  return QStringLiteral("%1|%2|%3").arg(server, protocol, QString::number(ms));
}

TunnelSnapshot defaultIdleSnapshot() {
  return TunnelSnapshot::idle();
}

const Provider<std::chrono::milliseconds> tunnelStatsPollIntervalProvider{
    "tunnelStatsPollIntervalProvider", [](Ref) { return std::chrono::milliseconds{1000}; }};
const Provider<std::chrono::milliseconds> canonicalConnectedProofBudgetProvider{
    "canonicalConnectedProofBudgetProvider", [](Ref) { return std::chrono::milliseconds{25000}; }};

// ---------------------------------------------------------------------------
// Plumbing

std::shared_ptr<TunnelHostBridge> TunnelController::bridge() const {
  return ref_->read(tunnel::tunnelHostBridgeProvider);
}

Scheduler& TunnelController::clock() const {
  Scheduler* s = ref_->read(clockProvider);
  return s ? *s : Scheduler::system();
}

QString TunnelController::clientPlatform() const {
  return ref_->read(platform::clientPlatformProvider).trimmed().toLower();
}

bool TunnelController::mounted() const {
  return ref_ && ref_->mounted();
}

TunnelSnapshot TunnelController::current() const {
  if (const auto v = publishedValue()) return *v;
  return defaultIdleSnapshot();
}

std::optional<TunnelSnapshot> TunnelController::publishedValue() const {
  if (!ref_ || !ref_->mounted()) return std::nullopt;
  try {
    if (!ref_->container().isCreated(tunnelControllerProvider)) return std::nullopt;
    const auto value = ref_->container().read(tunnelControllerProvider);
    if (const auto* v = value.valueOrNull()) return *v;
  } catch (...) {
    // Still being made: no value yet.
  }
  return std::nullopt;
}

void TunnelController::setValueWithoutTrace(const TunnelSnapshot& s) {
  if (!mounted()) return;
  ++stateVersion_;
  ref_->container().setState(tunnelControllerProvider, AsyncValue<TunnelSnapshot>::data(s));
}

void TunnelController::publish(const QString& source, const TunnelSnapshot& s,
                               std::optional<QString> detail) {
  setValueWithoutTrace(recordStateTrace(source, s, std::move(detail)));
}

std::int64_t TunnelController::beginOperationGeneration() {
  failoverAllowedWhileActive_ = false;
  sessionExpiryDisconnectInFlight_ = false;
  return ++operationGeneration_;
}

void TunnelController::clearPreparedServerPresentation() {
  preparedServerId_.reset();
  preparedServerDisplayName_.reset();
}

void TunnelController::clearReconnectFlags() {
  dropConnectedWhileReconnecting_ = false;
  awaitingFreshReconnectProof_ = false;
}

// ---------------------------------------------------------------------------
// State trace

TunnelSnapshot TunnelController::recordStateTrace(const QString& source, const TunnelSnapshot& s,
                                                  std::optional<QString> detail,
                                                  bool updateLastSignature) {
  const QString sig = tunnelStateTraceSignature(s);
  if (updateLastSignature && lastStateTraceSignature_ == sig && !detail) return s;
  std::optional<QString> previous;
  if (const auto v = publishedValue()) previous = phaseName(v->phase());
  if (updateLastSignature) lastStateTraceSignature_ = sig;

  TunnelStateTraceEvent e;
  e.seq = ++stateTraceSequence_;
  e.at = systemNowIso();
  e.source = source;
  e.previousPhase = previous;
  e.phase = phaseName(s.phase());
  e.serverId = s.serverId();
  e.selectedProtocol = s.selectedProtocol();
  e.protocol = s.protocol();
  e.routingMode = s.routingMode();
  if (s.lastErrorCode()) {
    e.lastErrorCode = errorCodeName(*s.lastErrorCode());
  } else {
    e.rawLastErrorCode = s.rawLastErrorCode();
  }
  e.detail = detail;
  stateTraceEvents_.push_back(e);
  while (stateTraceEvents_.size() > static_cast<std::size_t>(TunnelStateTraceStatus::kMaxEvents)) {
    stateTraceEvents_.erase(stateTraceEvents_.begin());
  }

  const auto none = [](const std::optional<QString>& v) { return v ? *v : QStringLiteral("none"); };
  const QString error =
      s.lastErrorCode() ? errorCodeName(*s.lastErrorCode()) : none(s.rawLastErrorCode());
  const QString line =
      QStringLiteral(
          "[TUNNEL-STATE] seq=%1 source=%2 previous=%3 phase=%4 server=%5 "
          "protocol=%6 routing=%7 error=%8")
          .arg(QString::number(e.seq), source, none(previous), e.phase, none(s.serverId()),
               none(protocolOf(s)), none(s.routingMode()), error);
  // The logger's root handler carries the line on to the client diagnostic log.
  log().info(line);
  debugPrintThrottled(line);
  recordRemoteObservability(previous, s);
  return s;
}

void TunnelController::recordRemoteObservability(const std::optional<QString>& previous,
                                                 const TunnelSnapshot& s) {
  const auto t = deriveClientTunnelObservability(s.phase(), s.lastErrorCode(), previous);
  if (!t || !ref_) return;
  try {
    auto sink = ref_->read(diagnostics::remoteObservabilitySinkProvider);
    if (!sink) return;
    auto task = [](std::shared_ptr<diagnostics::RemoteObservabilitySink> sink,
                   ClientTunnelObservabilityTransition t) -> QCoro::Task<void> {
      try {
        co_await sink->record(t.failureClass, t.eventKind, t.phase);
      } catch (...) {
        // Observability never fails a publication.
      }
    };
    detach(task(std::move(sink), *t));
  } catch (...) {
    // Reaching the sink failed; the publication goes on.
  }
}

TunnelStateTraceStatus TunnelController::stateTraceStatus() const {
  return TunnelStateTraceStatus{stateTraceEvents_};
}

// ---------------------------------------------------------------------------
// Predicates

bool TunnelController::shouldIgnoreReconnectDisconnectTailSnapshot(const TunnelSnapshot& s) const {
  return tailSuppressionActive_ &&
         (s.phase() == TunnelPhase::disconnecting || s.phase() == TunnelPhase::idle) &&
         !s.lastErrorCode() && !s.rawLastErrorCode() && !s.lastErrorMessage() && tailBaseline_ &&
         matchesTailBaseline(s, *tailBaseline_);
}

bool TunnelController::shouldIgnoreIdleSnapshotDuringConnectReconciliation(
    const TunnelSnapshot& in, const TunnelSnapshot& cur) const {
  if (in.phase() != TunnelPhase::idle) return false;
  if (tailSuppressionActive_) return shouldIgnoreReconnectDisconnectTailSnapshot(in);
  if (connectStartedAt_) return shouldContinueConnectReconciliation(cur.phase());
  return false;
}

bool TunnelController::isStaleHostReconnectConnectedSnapshot(const TunnelSnapshot& s) const {
  return awaitingFreshReconnectProof_ && isConnectedLike(s.phase()) &&
         (!connectStartedAt_ || !hasFreshReconnectProof(s, *connectStartedAt_));
}

bool TunnelController::shouldIgnoreReconnectSnapshot(const TunnelSnapshot& in,
                                                     const TunnelSnapshot& cur) {
  if (!isActivePhase(in.phase())) return false;
  if (isStaleHostReconnectConnectedSnapshot(in)) return true;
  if (dropConnectedWhileReconnecting_ && cur.phase() == TunnelPhase::reconnecting &&
      isConnectedLike(in.phase())) {
    dropConnectedWhileReconnecting_ = false;
    return true;
  }
  const auto inProtocol = protocolOf(in);
  if (!cur.serverId() || !cur.selectedProtocol() || !in.serverId() || !inProtocol) return false;
  if (in.isHostOwnedEngineRollback()) return false;
  if (*in.serverId() != *cur.serverId() || *inProtocol != *cur.selectedProtocol()) return true;
  return in.routingMode() && cur.routingMode() && *in.routingMode() != *cur.routingMode();
}

bool TunnelController::shouldSuppressSteadyConnectedTransientSnapshot(
    const TunnelSnapshot& in, const TunnelSnapshot& cur) const {
  return in.phase() != TunnelPhase::reconnecting && isConnectedLike(cur.phase()) &&
         isTransientAcknowledgement(in.phase()) && !in.lastErrorCode() && !in.rawLastErrorCode() &&
         !in.isHostOwnedEngineRollback() && hasSameRuntimeIdentity(in, cur);
}

TunnelSnapshot TunnelController::failClosedConnectedSnapshotWithoutProof(
    const TunnelSnapshot& s, bool includeActiveRuntimeLease) const {
  if (s.phase() != TunnelPhase::connected) return s;
  const std::optional<RuntimeRefreshLease>& lease =
      pendingLease_ ? pendingLease_ : (includeActiveRuntimeLease ? activeLease_ : pendingLease_);
  if (lease && lease->isStale(nowUtc()) && lease->matches(s)) {
    return failureOf(s, TunnelPhase::blocked, TunnelErrorCode::runtimeBundleInvalid,
                     QStringLiteral("Active runtime bundle is stale; refusing connected tunnel "
                                    "without fresh runtime proof."));
  }
  if (hasStaleConnectedHandshakeProof(s)) {
    return failureOf(s, TunnelPhase::degraded, TunnelErrorCode::handshakeTimeout,
                     QStringLiteral("Tunnel connected with stale handshake proof for the current "
                                    "runtime epoch."));
  }
  // The protected-HTTPS proof gate applies only on Apple platforms.
  return s;
}

TunnelSnapshot TunnelController::withPreparedServerDisplayName(const TunnelSnapshot& s) const {
  if (preparedServerId_ && preparedServerDisplayName_ && s.serverId() == preparedServerId_) {
    return s.copyWith(Changes{.serverDisplayName = preparedServerDisplayName_});
  }
  return s.copyWith(Changes{.clearServerDisplayName = true});
}

// ---------------------------------------------------------------------------
// Build and intake

QCoro::Task<TunnelSnapshot> TunnelController::build(Ref ref) {
  auto self = shared_from_this();
  // A rebuild starts over: the previous build's subscription and polling end.
  subscription_.cancel();
  cancelStatsPolling();
  ref_ = ref;
  std::weak_ptr<TunnelController> weak = self;
  ref.onDispose([weak] {
    if (auto c = weak.lock()) {
      c->subscription_.cancel();
      c->cancelStatsPolling();
    }
  });
  std::shared_ptr<TunnelHostBridge> bridge = ref.watch(tunnel::tunnelHostBridgeProvider);
  builtBridge_ = bridge;
  subscribeToHostSnapshots(bridge);

  std::optional<TunnelSnapshot> read;
  try {
    read.emplace(co_await bridge->getSnapshot());
  } catch (...) {
    const auto error = std::current_exception();
    if (ref.mounted()) cancelStatsPolling();
    log().warning(QStringLiteral("Initial host snapshot read failed: ") + errorText(error));
    co_return hostUnreadableAtStart(error);
  }
  if (!ref.mounted()) co_return *read;
  auto p = withPreparedServerDisplayName(failClosedConnectedSnapshotWithoutProof(*read, true));
  syncStatsPolling(bridge, p);
  reconcileSubscriptionBlockedSnapshot(p);
  co_return recordStateTrace(QStringLiteral("initial_host_snapshot"), p);
}

void TunnelController::subscribeToHostSnapshots(const std::shared_ptr<TunnelHostBridge>& bridge) {
  subscription_.cancel();
  std::weak_ptr<TunnelController> weak = weak_from_this();
  subscription_ = bridge->snapshots().listen([weak](const TunnelSnapshot& in) {
    if (auto c = weak.lock()) {
      if (c->mounted()) c->onHostSnapshot(in);
    }
  });
}

void TunnelController::onHostSnapshot(const TunnelSnapshot& in) {
  const TunnelSnapshot cur = current();
  if (shouldIgnoreIdleSnapshotDuringConnectReconciliation(in, cur)) {
    log().fine(QStringLiteral("Ignoring stale idle host snapshot while connect reconciliation is "
                              "active (current=%1, incoming=%2)")
                   .arg(phaseLogText(cur.phase()), phaseLogText(in.phase())));
    return;
  }
  const TunnelSnapshot p =
      failClosedConnectedSnapshotWithoutProof(in, isConnectedLike(cur.phase()));
  if (shouldIgnoreReconnectDisconnectTailSnapshot(p)) {
    log().fine(
        QStringLiteral("Ignoring stale host snapshot while reconnect stabilization is active "
                       "(phase=%1)")
            .arg(phaseLogText(p.phase())));
    return;
  }
  const auto protocolText = [](const TunnelSnapshot& s) {
    return s.protocol() ? *s.protocol() : opt(s.selectedProtocol());
  };
  if (shouldIgnoreReconnectSnapshot(p, cur)) {
    log().fine(
        QStringLiteral("Ignoring stale host snapshot while reconnect stabilization is active "
                       "(phase=%1, serverId=%2, protocol=%3)")
            .arg(phaseLogText(p.phase()), opt(p.serverId()), protocolText(p)));
    return;
  }
  auto bridgeNow = builtBridge_;
  TunnelSnapshot reconciled = p;
  if (p.phase() == in.phase()) {
    if (shouldSuppressSteadyConnectedTransientSnapshot(p, cur)) {
      recordStateTrace(QStringLiteral("host_event_stream_suppressed_transient"), p,
                       QStringLiteral("current_phase=") + phaseName(cur.phase()), false);
      syncStatsPolling(bridgeNow, cur);
      return;
    }
    const auto d = withPreparedServerDisplayName(p);
    if (isConnectedLike(d.phase()) &&
        tunnelSnapshotPublicationSignature(d) == tunnelSnapshotPublicationSignature(cur)) {
      syncStatsPolling(bridgeNow, cur);
      return;
    }
    publish(QStringLiteral("host_event_stream"), d);
    syncStatsPolling(bridgeNow, d);
    if (isFinalAfterConnect(p.phase())) {
      clearReconnectDisconnectTailSuppression();
      clearReconnectFlags();
    }
  } else {
    const auto d = withPreparedServerDisplayName(p);
    publish(QStringLiteral("host_event_stream"), d);
    syncStatsPolling(bridgeNow, d);
    reconciled = d;
  }
  reconcileSubscriptionBlockedSnapshot(reconciled);
  failedStatsPolls_ = 0;
}

// ---------------------------------------------------------------------------
// Statistics polling, host loss and session expiry

bool TunnelController::shouldPollStats(const TunnelSnapshot& s) const {
  switch (s.phase()) {
    case TunnelPhase::connected:
    case TunnelPhase::degraded:
      return true;
    case TunnelPhase::idle:
      return s.pauseUntilEpochMs().has_value();
    case TunnelPhase::handshaking:
      return s.connectedSince().has_value();
    case TunnelPhase::reconnecting:
      if (s.connectedSince()) return true;
      return statsBaseline_ && hasSameRuntimeIdentity(s, *statsBaseline_);
    default:
      return false;
  }
}

void TunnelController::syncStatsPolling(const std::shared_ptr<TunnelHostBridge>& bridge,
                                        const TunnelSnapshot& s) {
  if (statsTimer_ && statsTimer_->bridge != bridge.get()) cancelStatsPolling();
  if (!mounted() || !bridge || !shouldPollStats(s)) {
    cancelStatsPolling();
    return;
  }
  std::optional<TunnelSnapshot> baseline;
  if (connectedSessionKey(s)) {
    baseline = s;
  } else if (s.phase() == TunnelPhase::reconnecting) {
    baseline = statsBaseline_;
  }
  if (!statsTimer_) {
    cancelStatsPolling();
    statsBaseline_ = baseline;
    const auto interval = ref_->read(tunnelStatsPollIntervalProvider);
    const auto generation = ++statsPollGeneration_;
    std::weak_ptr<TunnelController> weak = weak_from_this();
    std::weak_ptr<TunnelHostBridge> weakBridge = bridge;
    auto handle = clock().periodic(interval, [weak, weakBridge, generation] {
      auto c = weak.lock();
      auto b = weakBridge.lock();
      if (c && b) detach(c->pollStatsSnapshot(std::move(b), generation));
    });
    statsTimer_ = StatsTimer{handle, bridge.get()};
  } else {
    statsBaseline_ = baseline;
  }
}

void TunnelController::cancelStatsPolling() {
  if (statsTimer_) statsTimer_->handle.cancel();
  statsTimer_.reset();
  statsBaseline_.reset();
  ++statsPollGeneration_;
  statsPollInFlight_ = false;
  failedStatsPolls_ = 0;
}

QCoro::Task<void> TunnelController::pollStatsSnapshot(std::shared_ptr<TunnelHostBridge> bridge,
                                                      std::int64_t generation) {
  auto self = shared_from_this();
  if (statsPollInFlight_) co_return;
  const auto sameTimer = [&] {
    return generation == statsPollGeneration_ && statsTimer_ && statsTimer_->bridge == bridge.get();
  };
  if (!mounted() || !sameTimer()) co_return;
  const auto version = stateVersion_;
  const Ref ref = *ref_;
  const TunnelSnapshot cur = current();
  if (!shouldPollStats(cur)) {
    cancelStatsPolling();
    co_return;
  }
  const auto g = operationGeneration_;
  statsPollInFlight_ = true;
  std::optional<TunnelSnapshot> in;
  std::exception_ptr error;
  try {
    in.emplace(co_await bridge->getSnapshot());
  } catch (...) {
    error = std::current_exception();
  }
  const bool stillCurrent =
      ref.mounted() && g == operationGeneration_ && sameTimer() && version == stateVersion_;
  const auto clearInFlight = [&] {
    if (sameTimer()) statsPollInFlight_ = false;
  };
  if (error) {
    if (!stillCurrent) {
      clearInFlight();
      co_return;
    }
    ++failedStatsPolls_;
    log().warning(QStringLiteral("Host stats snapshot poll failed: ") + errorText(error));
    clearInFlight();
    if (failedStatsPolls_ >= 3) publishHostUnavailable();
    co_return;
  }
  const bool includeLease = isConnectedLike(cur.phase());
  const auto p = failClosedConnectedSnapshotWithoutProof(*in, includeLease);
  if (!stillCurrent) {
    clearInFlight();
    co_return;
  }
  clearInFlight();
  if (shouldIgnoreReconnectSnapshot(p, cur)) co_return;
  if (shouldIgnoreIdleSnapshotDuringConnectReconciliation(p, cur)) co_return;
  if (shouldSuppressSteadyConnectedTransientSnapshot(p, cur)) {
    recordStateTrace(QStringLiteral("host_stats_poll_suppressed_transient"), p,
                     QStringLiteral("current_phase=") + phaseName(cur.phase()), false);
    co_return;
  }
  const auto d = withPreparedServerDisplayName(p);
  if (isConnectedLike(d.phase()) &&
      tunnelSnapshotPublicationSignature(d) == tunnelSnapshotPublicationSignature(cur) &&
      d.bytesUp() == cur.bytesUp() && d.bytesDown() == cur.bytesDown() &&
      d.lastHandshakeAt() == cur.lastHandshakeAt() && d.connectedSince() == cur.connectedSince()) {
    syncStatsPolling(bridge, cur);
    co_return;
  }
  // Counters change without changing the state signature: the value is set
  // even when the trace deduplicates the record.
  publish(QStringLiteral("host_stats_poll"), d);
  if (isFinalAfterConnect(p.phase())) clearReconnectFlags();
  failedStatsPolls_ = 0;
  syncStatsPolling(bridge, d);
  reconcileSubscriptionBlockedSnapshot(p);
}

void TunnelController::publishHostUnavailable() {
  cancelStatsPolling();
  setValueWithoutTrace(current().copyWith(Changes{.phase = TunnelPhase::error,
                                                  .lastErrorCode = TunnelErrorCode::engineCrashed,
                                                  .lastErrorMessage = kHostUnavailableMessage,
                                                  .clearConnectedSince = true,
                                                  .clearLastHandshakeAt = true}));
}

void TunnelController::reconcileSubscriptionBlockedSnapshot(const TunnelSnapshot& s) {
  if (s.phase() == TunnelPhase::blocked &&
      s.lastErrorCode() == TunnelErrorCode::subscriptionBlocked) {
    detach(handleSessionExpiredDuringTunnel(s));
  } else if (sessionExpiryDisconnectInFlight_ && s.phase() != TunnelPhase::disconnecting) {
    sessionExpiryDisconnectInFlight_ = false;
  }
}

QCoro::Task<void> TunnelController::handleSessionExpiredDuringTunnel(TunnelSnapshot s) {
  auto self = shared_from_this();
  if (sessionExpiryDisconnectInFlight_ || !ref_) co_return;
  const Ref ref = *ref_;
  bool authenticated = false;
  try {
    const auto session = ref.read(session::sessionControllerProvider);
    authenticated = session.hasValue() && session.valueOrNull()->isAuthenticated();
  } catch (...) {
    authenticated = false;
  }
  const QString reason =
      authenticated ? QStringLiteral("subscription block") : QStringLiteral("session expiry");
  if (clientPlatform() == QLatin1String("android") && s.lockdownEnabled()) {
    log().warning(QStringLiteral("Host reported %1 while Android lockdown proof is active. Leaving "
                                 "the native host running instead of issuing an app-driven "
                                 "disconnect that could expose direct traffic.")
                      .arg(reason));
    co_return;
  }
  sessionExpiryDisconnectInFlight_ = true;
  log().info(
      QStringLiteral("Host reported %1 during active tunnel. Requesting disconnect.").arg(reason));
  try {
    co_await bridge()->disconnect();
  } catch (...) {
    const auto error = std::current_exception();
    if (ref.mounted()) sessionExpiryDisconnectInFlight_ = false;
    log().severe(QStringLiteral("Failed to disconnect after %1: %2").arg(reason, errorText(error)));
  }
}

// ---------------------------------------------------------------------------
// Disconnect, pause, resume and failover preparation

QCoro::Task<void> TunnelController::disconnect(bool force) {
  auto self = shared_from_this();
  const TunnelSnapshot cur = current();
  if (!force && !cur.canDisconnect()) {
    log().warning(
        QStringLiteral("disconnect() called in non-disconnectable phase (phase=%1). Ignoring.")
            .arg(phaseLogText(cur.phase())));
    co_return;
  }
  if (clientPlatform() == QLatin1String("android") && cur.lockdownEnabled() &&
      (isActivePhase(cur.phase()) || cur.phase() == TunnelPhase::error)) {
    log().warning(QStringLiteral("Blocking Android disconnect while lockdown proof is active."));
    clearReconnectDisconnectTailSuppression();
    dropConnectedWhileReconnecting_ = false;
    setValueWithoutTrace(
        failureOf(cur, TunnelPhase::blocked, TunnelErrorCode::disconnectFailed,
                  QStringLiteral("Android lockdown активен. Отключение блокируется, "
                                 "чтобы не открыть трафик без VPN.")));
    co_return;
  }
  if (tailSuppressionActive_) clearReconnectDisconnectTailSuppression();
  beginOperationGeneration();
  clearPreparedServerPresentation();
  clearReconnectFlags();
  connectStartedAt_.reset();
  try {
    co_await bridge()->disconnect();
  } catch (...) {
    const auto error = std::current_exception();
    log().severe(QStringLiteral("disconnect() failed (%1)").arg(errorTypeName(error)));
    setValueWithoutTrace(failureOf(cur, TunnelPhase::error, TunnelErrorCode::disconnectFailed,
                                   QStringLiteral("Не удалось отключить VPN.")));
    std::rethrow_exception(error);
  }
}

void TunnelController::markDisconnectUnverified() {
  setValueWithoutTrace(failureOf(current(), TunnelPhase::error, TunnelErrorCode::disconnectFailed,
                                 QStringLiteral("Не удалось подтвердить отключение VPN.")));
}

QCoro::Task<void> TunnelController::rereadAfterPauseCall(std::int64_t g, QString source) {
  const Ref ref = *ref_;
  if (!ref.mounted() || operationGeneration_ != g) co_return;
  auto b = bridge();
  const auto in = co_await b->getSnapshot();
  if (!ref.mounted() || operationGeneration_ != g) co_return;
  const auto p = failClosedConnectedSnapshotWithoutProof(in, isConnectedLike(current().phase()));
  const auto d = withPreparedServerDisplayName(p);
  publish(source, d);
  syncStatsPolling(b, d);
  reconcileSubscriptionBlockedSnapshot(d);
}

QCoro::Task<void> TunnelController::pause(std::int64_t minutes) {
  auto self = shared_from_this();
  auto b = bridge();
  auto* pausing = dynamic_cast<tunnel::NativePauseHostBridge*>(b.get());
  if (!pausing) throw StateError(QStringLiteral("pause_unsupported"));
  const auto g = beginOperationGeneration();
  clearReconnectDisconnectTailSuppression();
  co_await pausing->pause(minutes);
  co_await rereadAfterPauseCall(g, QStringLiteral("pause"));
}

QCoro::Task<void> TunnelController::resumePause() {
  auto self = shared_from_this();
  auto b = bridge();
  auto* pausing = dynamic_cast<tunnel::NativePauseHostBridge*>(b.get());
  if (!pausing) throw StateError(QStringLiteral("pause_unsupported"));
  const auto g = beginOperationGeneration();
  co_await pausing->resume();
  co_await rereadAfterPauseCall(g, QStringLiteral("resume_pause"));
}

QCoro::Task<bool> TunnelController::prepareForFailover() {
  auto self = shared_from_this();
  auto b = bridge();
  auto* failover = dynamic_cast<tunnel::NativeFailoverHostBridge*>(b.get());
  if (!failover) throw StateError(QStringLiteral("failover_teardown_unsupported"));
  clearReconnectDisconnectTailSuppression();
  const auto g = beginOperationGeneration();
  clearPreparedServerPresentation();
  const bool tornDown = co_await failover->prepareForFailover();
  if (operationGeneration_ == g) {
    failoverAllowedWhileActive_ = !tornDown;
    const auto cur = current();
    if (tornDown && cur.phase() != TunnelPhase::idle) {
      setValueWithoutTrace(cur.copyWith(Changes{.phase = TunnelPhase::disconnecting,
                                                .clearLastErrorCode = true,
                                                .clearLastErrorMessage = true,
                                                .clearRawLastErrorCode = true}));
    }
  }
  co_return tornDown;
}

QCoro::Task<TunnelSnapshot> TunnelController::refreshHostSnapshot(QString source,
                                                                  bool failOnReadError) {
  auto self = shared_from_this();
  // Not built yet: there is no host to ask, and the idle state stands.
  if (!ref_) co_return current();
  auto b = bridge();
  std::optional<TunnelSnapshot> in;
  try {
    in.emplace(co_await b->getSnapshot());
  } catch (...) {
    const auto error = std::current_exception();
    log().warning(QStringLiteral("Host snapshot refresh failed (%1)").arg(errorTypeName(error)));
    if (failOnReadError) std::rethrow_exception(error);
    co_return current();
  }
  const auto cur = current();
  if (shouldIgnoreIdleSnapshotDuringConnectReconciliation(*in, cur)) co_return cur;
  const auto d = withPreparedServerDisplayName(failClosedConnectedSnapshotWithoutProof(*in, true));
  publish(source, d);
  syncStatsPolling(b, d);
  reconcileSubscriptionBlockedSnapshot(d);
  failedStatsPolls_ = 0;
  co_return d;
}

void TunnelController::invalidatePendingOperationsForExternalDisconnect() {
  beginOperationGeneration();
  clearPreparedServerPresentation();
  clearReconnectDisconnectTailSuppression();
  clearReconnectFlags();
  connectStartedAt_.reset();
}

// ---------------------------------------------------------------------------
// Providers

const Provider<std::shared_ptr<TunnelController>> tunnelControllerNotifierProvider{
    "tunnelControllerNotifierProvider", [](Ref) { return std::make_shared<TunnelController>(); }};

const AsyncProvider<TunnelSnapshot> tunnelControllerProvider{
    "tunnelControllerProvider", [](Ref ref) -> QCoro::Task<TunnelSnapshot> {
      auto controller = ref.read(tunnelControllerNotifierProvider);
      co_return co_await controller->build(ref);
    }};

}  // namespace qm::client::vpn
