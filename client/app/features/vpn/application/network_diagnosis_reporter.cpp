/*
 * Turns one finished connect attempt into a network diagnosis and posts it for a consenting,
 * signed-in user. The attempt arrives with telemetry and probe as loosely typed maps, which the
 * helpers read back into records, treating a value of the wrong type as absent. The report then
 * passes its gates in order (consent, token, something worth telling), adds the host's diagnostics
 * if they come in time, and hands everything to the diagnosis builder. Errors from these steps end
 * in recordAttempt, which logs the error's type and lets the attempt go.
 */
#include "client/app/features/vpn/application/network_diagnosis_reporter.hpp"

#include <QVariantMap>

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::diagnostics {

namespace {

using json = nlohmann::ordered_json;

// The stored type must match exactly, with no QVariant conversion: a number 5 under the key gives
// none, not "5". An empty string is still a value.
std::optional<QString> textAt(const QVariantMap& map, const char* key) {
  const auto it = map.constFind(QLatin1String(key));
  if (it == map.constEnd() || it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}

// Strict like textAt: the text "true" or the number 1 gives none, so callers can tell an absent
// flag from false.
std::optional<bool> flagAt(const QVariantMap& map, const char* key) {
  const auto it = map.constFind(QLatin1String(key));
  if (it == map.constEnd() || it->typeId() != QMetaType::Bool) return std::nullopt;
  return it->toBool();
}

// Whole numbers only; a fraction or a value past 64 bits is no number here.
std::optional<std::int64_t> wholeAt(const QVariantMap& map, const char* key) {
  const auto it = map.constFind(QLatin1String(key));
  if (it == map.constEnd()) return std::nullopt;
  switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
      return it->toLongLong();
    case QMetaType::Double: {
      const double d = it->toDouble();
      // The negated range test also rejects NaN, for which both comparisons are false. The bound
      // lies just inside the 64-bit limit of about 9.22e18, so the cast that follows is defined.
      // 1500.0 passes as 1500; 1.5 casts to 1, differs from itself and gives none.
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<std::int64_t>(d)))
        return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// Absent or non-text values give none before any parsing is tried.
std::optional<UtcMicros> timeAt(const QVariantMap& map, const char* key) {
  const auto text = textAt(map, key);
  return text ? parseIso8601(*text) : std::nullopt;
}

}  // namespace

vpn::ConnectTelemetryStatus connectTelemetryFromMap(const QVariantMap& map) {
  vpn::ConnectTelemetryStatus t;
  t.hasAttempt = flagAt(map, "has_attempt").value_or(false);
  t.startedAt = timeAt(map, "started_at");
  t.finishedAt = timeAt(map, "finished_at");
  t.outcome = textAt(map, "outcome");
  t.totalMs = wholeAt(map, "total_ms");
  t.serverId = textAt(map, "server_id");
  t.protocol = textAt(map, "protocol");
  t.allowWhileActive = flagAt(map, "allow_while_active");
  // A missing or differently typed entry becomes an empty map, which leaves the stage timings
  // empty.
  const QVariantMap timings = map.value(QStringLiteral("stage_timings_ms")).toMap();
  for (auto it = timings.constBegin(); it != timings.constEnd(); ++it) {
    // Wraps each entry in a map of its own so that wholeAt applies the same number rules as for
    // the top-level fields. A stage whose timing is not a whole number is left out, and the rest
    // are kept in key order.
    QVariantMap one{{it.key(), it.value()}};
    if (const auto ms = wholeAt(one, it.key().toUtf8().constData())) {
      t.stageTimingsMs.emplace_back(it.key(), *ms);
    }
  }
  return t;
}

vpn::ConnectivityProbeStatus connectivityProbeFromMap(const QVariantMap& map) {
  vpn::ConnectivityProbeStatus p;
  // Only these two flags fall back to false; the success flag below stays optional, so a probe
  // without a verdict differs from a failed one.
  p.hasProbe = flagAt(map, "has_probe").value_or(false);
  p.inFlight = flagAt(map, "in_flight").value_or(false);
  p.context = textAt(map, "context");
  p.startedAt = timeAt(map, "started_at");
  p.finishedAt = timeAt(map, "finished_at");
  p.success = flagAt(map, "success");
  p.attempts = wholeAt(map, "attempts");
  p.elapsedMs = wholeAt(map, "elapsed_ms");
  p.routingMode = textAt(map, "routing_mode");
  p.serverId = textAt(map, "server_id");
  p.protocol = textAt(map, "protocol");
  p.probeUrls = map.value(QStringLiteral("probe_urls")).toStringList();
  p.externalIp = textAt(map, "external_ip");
  p.source = textAt(map, "source");
  p.failureReason = textAt(map, "failure_reason");
  p.reasonCode = textAt(map, "reason_code");
  return p;
}

DefaultNetworkDiagnosisReporter::DefaultNetworkDiagnosisReporter(Dependencies deps)
    : deps_(std::move(deps)) {
  // Fills in the two dependencies that later code uses without checking; the readers and the host
  // export may stay empty and are tested before each use.
  if (!deps_.scheduler) deps_.scheduler = &Scheduler::system();
  if (!deps_.log) deps_.log = [](const QString& line) { debugPrintThrottled(line); };
}

QCoro::Task<void> DefaultNetworkDiagnosisReporter::recordAttempt(NetworkDiagnosisAttempt attempt) {
  // The coordinator never awaits this; the reporter stays alive until done.
  auto self = shared_from_this();
  try {
    co_await self->report(std::move(attempt));
  } catch (...) {
    self->deps_.log(QStringLiteral("[DIAGNOSTICS] Network diagnosis report skipped: ") +
                    errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> DefaultNetworkDiagnosisReporter::report(NetworkDiagnosisAttempt attempt) {
  auto self = shared_from_this();
  // Awaited in a statement of its own: g++ 12 mishandles co_await inside ||.
  if (!self->deps_.readConsent) co_return;
  // Consent comes before the token and the host export, so without it neither is touched.
  const bool consented = co_await self->deps_.readConsent();
  if (!consented) co_return;
  if (!self->deps_.readAccessToken) co_return;
  const std::optional<QString> token = co_await self->deps_.readAccessToken();
  // A token of nothing but spaces counts as signed out.
  if (!token || token->trimmed().isEmpty()) co_return;

  vpn::ConnectTelemetryStatus telemetry = connectTelemetryFromMap(attempt.connectTelemetry);
  // A success without telemetry says nothing worth reporting.
  if (attempt.connected && !telemetry.hasAttempt) co_return;

  // Asked for only once the report is sure to go out, as this can take up to the export bound.
  const std::optional<json> host = co_await self->hostDiagnostics();

  vpn::ResolvedVpnConnectTarget target;
  target.serverId = attempt.targetServerId;
  target.protocol = attempt.targetProtocol;
  target.transportRescue = attempt.targetTransportRescue;
  target.transportMode =
      attempt.targetFastTransport ? vpn::VpnTransportMode::fast : vpn::VpnTransportMode::stable;

  if (!telemetry.hasAttempt) {
    // A failed candidate that left no telemetry is still described by its
    // target's protocol.
    vpn::ConnectTelemetryStatus stand;
    // Marks the attempt as present, so the builder sees a failed attempt with a protocol. Only the
    // end time and total, if the map held them, are carried over.
    stand.hasAttempt = true;
    stand.finishedAt = telemetry.finishedAt;
    stand.totalMs = telemetry.totalMs;
    stand.protocol = attempt.targetProtocol;
    telemetry = std::move(stand);
  }
  // Without a snapshot the builder gets the default idle one.
  const tunnel::TunnelSnapshot snapshot = attempt.snapshot.value_or(vpn::defaultIdleSnapshot());
  const NetworkDiagnosis record = buildNetworkDiagnosisAttempt(
      attempt.candidateClass, attempt.connected, self->deps_.clientPlatform, telemetry,
      connectivityProbeFromMap(attempt.connectivityProbe), attempt.earlyDisconnectOutcome, host,
      attempt.stageResult, target, attempt.stage, snapshot);
  // The report carries whole milliseconds.
  const UtcMicros at = std::chrono::floor<std::chrono::milliseconds>(
      telemetry.finishedAt.value_or(self->deps_.scheduler->nowUtc()));
  // A failing post throws out of here to recordAttempt, which logs it; there is no second try.
  co_await self->deps_.post(token->trimmed(), record.toPersistenceJson(at));
}

// Yields an object or nothing: a missing exporter, a timeout, an error in the export, empty or
// malformed text and JSON that is not an object all end as none, so the caller needs no handling
// of its own.
QCoro::Task<std::optional<nlohmann::ordered_json>>
DefaultNetworkDiagnosisReporter::hostDiagnostics() {
  auto self = shared_from_this();
  if (!self->deps_.exportHostDiagnostics) co_return std::nullopt;
  try {
    const QString text = co_await withTimeout(
        *self->deps_.scheduler, self->deps_.exportHostDiagnostics(), kAttemptHostExportBound);
    json parsed = json::parse(text.toStdString());
    if (parsed.is_object()) co_return parsed;
  } catch (...) {
    // The report goes on without the host's view.
  }
  co_return std::nullopt;
}

}  // namespace qm::client::diagnostics
