// The tunnel controller's records and state trace: the trace events and
// statuses, the snapshot signatures, the remote observability transitions.

#include "client/app/features/vpn/application/tunnel_controller.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>

#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using network::ClientObservabilityEventKind;
using network::ClientObservabilityFailureClass;
using network::ClientObservabilityPhase;

namespace {

using namespace phase_rules;

// The array is indexed by the enumerator's integer value, so its order has to follow the
// declaration order of TunnelErrorCode; a code inserted in the middle of the enum without a
// matching entry would shift each later name. Value 10, for example, reads handshakeTimeout. The
// last index is 26, and a value beyond it makes at() throw std::out_of_range instead of reading
// past the array.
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

// An absent value becomes an empty string, so the signatures can tell "not known" from "false"; a
// change from absent to false therefore counts as a change.
QString optBool(const std::optional<bool>& v) {
  if (!v) return {};
  return *v ? QStringLiteral("true") : QStringLiteral("false");
}
// Zero is written as "0" and an absent value as an empty string, which keeps the two apart in a
// signature.
QString optInt(const std::optional<std::int64_t>& v) {
  return v ? QString::number(*v) : QString();
}

// Reads the system wall clock directly and floors it to microseconds before formatting, so the
// stamp may step backwards when the system clock is set. The order of trace events comes from seq,
// not from this text.
QString systemNowIso() {
  return formatIso8601Utc(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace

// Both the server and the protocol have to be present and equal. The protocol compared is the
// selected one when the snapshot has it, otherwise the plain one, and a snapshot that lacks a
// server or both protocols does not match.
bool RuntimeRefreshLease::matches(const TunnelSnapshot& s) const {
  const auto p = protocolOf(s);
  return s.serverId() && *s.serverId() == serverId && p && *p == protocol;
}

// Optional fields that are absent leave their key out altogether rather than storing a null, so a
// reader has to test for the key. The keys seq, at, source and phase are written for each event.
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
  // The two error keys exclude each other: a named code wins, and the raw text is written only
  // when there is no named one.
  if (lastErrorCode) {
    m.insert(QStringLiteral("last_error_code"), *lastErrorCode);
  } else if (rawLastErrorCode) {
    m.insert(QStringLiteral("raw_last_error_code"), *rawLastErrorCode);
  }
  if (detail) m.insert(QStringLiteral("detail"), *detail);
  if (recoveryProof) m.insert(QStringLiteral("recovery_proof"), *recoveryProof);
  return m;
}

// QJsonObject keeps its keys sorted, so the text shows event_count, events, max_events whatever
// the order of the inserts here. The events themselves sit in an array and keep their recorded
// order, oldest first.
QString TunnelStateTraceStatus::toJsonText() const {
  QJsonArray list;
  for (const auto& e : events) list.append(QJsonObject::fromVariantMap(e.toMap()));
  QJsonObject o;
  o.insert(QStringLiteral("event_count"), eventCount());
  o.insert(QStringLiteral("max_events"), maxEvents());
  o.insert(QStringLiteral("events"), list);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The keys has_probe and in_flight are written in each case; the other keys appear only when their
// value is present, so a probe still running simply has no finished_at or success yet.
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
  // An empty list is treated like an absent value and leaves its key out, rather than writing an
  // empty array.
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
  // A flag without a value adds no member, so "not asked" stays distinct from false. The calls to
  // this lambda, together with the failure code between them, fix the key order of the text.
  const auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) members << QStringLiteral("\"%1\":%2").arg(QLatin1String(key), boolText(*v));
  };
  flag("supported", supported);
  flag("granted", granted);
  if (failureCode) {
    // Lets the JSON writer do the quoting and escaping: the code is put into a one-element array,
    // giving text such as ["a\"b"], then mid(1) drops the opening bracket and chopped(1) the
    // closing one, which leaves the quoted string alone.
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

// Answers at once without asking the system for anything: the check counts as done and the
// permission as not supported on this platform. The status read below gives the same answer, so
// the two cannot disagree.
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

// Folds the detailed tunnel codes into the coarser classes that are sent to the remote sink. A
// missing code gives unknown. The switch has no default branch, which lets a compiler warn when a
// new enumerator is not placed; a value outside the enumerators drops through to the final return.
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
    // A failed bootstrap name lookup is grouped with the network states, while dnsMismatch and
    // routeMismatch further down count as host errors.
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

// Works on edges rather than states, so one spell of trouble is reported once. Going from
// connected to degraded gives a failure, degraded to error gives nothing, error to reconnecting
// gives nothing, and reconnecting to connected gives a recovery. With no previous phase, a failure
// phase is still reported, but connected is not a recovery.
std::optional<ClientTunnelObservabilityTransition> deriveClientTunnelObservability(
    TunnelPhase phase, std::optional<TunnelErrorCode> code,
    const std::optional<QString>& previous) {
  const auto failurePhase = [](TunnelPhase p) {
    return p == TunnelPhase::error || p == TunnelPhase::blocked || p == TunnelPhase::degraded;
  };
  // Compares with the phase names as text because the previous phase reaches this function as a
  // name. The literals must stay equal to what phaseName() returns, or the edges would no longer
  // be recognised.
  const auto previousIs = [&](std::initializer_list<const char*> names) {
    if (!previous) return false;
    for (const char* n : names) {
      if (*previous == QLatin1String(n)) return true;
    }
    return false;
  };
  const bool isFailure = failurePhase(phase);
  const bool previousWasFailure = previousIs({"error", "blocked", "degraded"});
  // Reconnecting counts as a state to recover from but not as a failure. A tunnel that goes from
  // connected through reconnecting back to connected therefore reports a recovery with no failure
  // before it.
  const bool isRecovery = phase == TunnelPhase::connected &&
                          previousIs({"error", "blocked", "degraded", "reconnecting"});
  // The two cases cannot both hold, since connected is not one of the failure phases; that is why
  // isRecovery alone can choose the kind and the class below.
  if (!(isFailure && !previousWasFailure) && !isRecovery) return std::nullopt;
  return ClientTunnelObservabilityTransition{
      isRecovery ? ClientObservabilityEventKind::connectionRecovery
                 : ClientObservabilityEventKind::connectionFailure,
      // The observability phases mirror the tunnel phases one for one, in order.
      static_cast<ClientObservabilityPhase>(static_cast<int>(phase)),
      isRecovery ? ClientObservabilityFailureClass::none : clientObservabilityFailureClass(code)};
}

// Joins the traced fields in a fixed order with a bar between them, absent ones as empty text so
// that each field keeps its place. recordStateTrace() compares this with the last recorded text to
// drop repeats, so a snapshot field that is not listed here can change without producing a trace
// event.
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

// Extends the trace signature with values such as the pause time, the blocked-response counter and
// the filter count. A change in one of these alone alters this signature but not the trace
// signature, so a ticking counter does not fill the state trace.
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

// Names one connected session by server, protocol and start time, and gives nothing when the
// snapshot has no start time. An absent or empty server or protocol is written as "unknown". The
// start is floored to milliseconds, so 1,500,999 microseconds after the epoch becomes 1500, and
// two readings of a start that differ only below a millisecond give the same key.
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

// ---------------------------------------------------------------------------
// State trace

TunnelSnapshot TunnelController::recordStateTrace(const QString& source, const TunnelSnapshot& s,
                                                  std::optional<QString> detail,
                                                  bool updateLastSignature) {
  const QString sig = tunnelStateTraceSignature(s);
  // A repeat of the last signature is dropped unless it carries a detail, which is recorded even
  // when the state is the same. With updateLastSignature false the event is recorded without this
  // test and the stored signature is left alone, so the next ordinary call is still compared with
  // the one before.
  if (updateLastSignature && lastStateTraceSignature_ == sig && !detail) return s;
  std::optional<QString> previous;
  // The previous phase is taken from the value published at this moment, so this method has to run
  // before the new snapshot is published. Afterwards the previous and the new phase would be equal
  // and no failure or recovery edge would be found below.
  if (const auto v = publishedValue()) previous = phaseName(v->phase());
  if (updateLastSignature) lastStateTraceSignature_ = sig;

  TunnelStateTraceEvent e;
  // The number goes on rising when old events are dropped from the front, so a first event with
  // seq 41 shows that 40 earlier ones were recorded and removed.
  e.seq = ++stateTraceSequence_;
  e.at = systemNowIso();
  e.source = source;
  e.previousPhase = previous;
  e.phase = phaseName(s.phase());
  e.serverId = s.serverId();
  // The event keeps the selected and the plain protocol apart, while the log line further down
  // shows the single one chosen by protocolOf().
  e.selectedProtocol = s.selectedProtocol();
  e.protocol = s.protocol();
  e.routingMode = s.routingMode();
  // A stopped service is named by the service's own code: no engine
  // crashed, the service that runs the engines is not there.
  if (s.lastErrorCode() && !product_truth::showsStoppedTunnelService(s)) {
    e.lastErrorCode = errorCodeName(*s.lastErrorCode());
  } else {
    e.rawLastErrorCode = s.rawLastErrorCode();
  }
  e.detail = detail;
  stateTraceEvents_.push_back(e);
  // Keeps the newest kMaxEvents events by removing from the front. One event is added per call, so
  // the loop normally removes at most one.
  while (stateTraceEvents_.size() > static_cast<std::size_t>(TunnelStateTraceStatus::kMaxEvents)) {
    stateTraceEvents_.erase(stateTraceEvents_.begin());
  }

  const auto none = [](const std::optional<QString>& v) { return v ? *v : QStringLiteral("none"); };
  // Prefers the named code, then the raw one, then the word "none", matching the choice made for
  // the event above.
  const QString error = e.lastErrorCode ? *e.lastErrorCode : none(e.rawLastErrorCode);
  const QString line =
      QStringLiteral(
          "[TUNNEL-STATE] seq=%1 source=%2 previous=%3 phase=%4 server=%5 "
          "protocol=%6 routing=%7 error=%8")
          .arg(QString::number(e.seq), source, none(previous), e.phase, none(s.serverId()),
               none(protocolOf(s)), none(s.routingMode()), error);
  // The logger's root handler carries the line on to the client diagnostic log.
  log().info(line);
  debugPrintThrottled(line);
  // Gets the previous phase as it was read at the top of the method, which is what the edge
  // detection needs. The snapshot is then handed back unchanged, so a caller can record and go on
  // with it in one expression.
  recordRemoteObservability(previous, s);
  return s;
}

// Sends the edge, if there is one, without waiting for the sink. Two layers of catch are needed:
// the outer one covers looking up the sink and starting the task, the inner one covers a failure
// that appears only after the task has been suspended and this method has returned.
void TunnelController::recordRemoteObservability(const std::optional<QString>& previous,
                                                 const TunnelSnapshot& s) {
  const auto t = deriveClientTunnelObservability(s.phase(), s.lastErrorCode(), previous);
  if (!t || !ref_) return;
  try {
    auto sink = ref_->read(diagnostics::remoteObservabilitySinkProvider);
    if (!sink) return;
    // The sink and the transition are parameters rather than captures. A coroutine copies its
    // parameters into its own frame, whereas captures live in the lambda object, which is gone
    // when this method returns while the record call may still be pending.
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

}  // namespace qm::client::vpn
