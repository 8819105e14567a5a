// The tunnel controller's connect road: the attempt, its gates (protocol,
// session, update, subscription, catalog), the routing mode and the device
// key; then the stages in tunnel_connect_bundle.cpp and
// tunnel_connect_host.cpp, with the failures in tunnel_connect_failure.cpp.
// The private-profile connect and the active runtime refresh run over the
// same road in files of their own.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/host_handoff.hpp"
#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"
#include "client/app/features/vpn/application/tunnel_connect_steps.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {

using product_truth::CustomerConnectFailureReason;
using runtime::RoutingMode;
using Changes = TunnelSnapshot::Changes;
using namespace connect_steps;

namespace {

using namespace std::chrono_literals;

// Used as the one refusal text in resolveClientPublicKey, whether the platform lacks the fast
// transport, the key call failed, or the returned key is malformed.
const QString kAwgKeyRefusal = QStringLiteral(
    "AWG требует нативную генерацию и хранение WireGuard-ключей. В этой сборке быстрый протокол "
    "отключён до завершения keypair lifecycle.");

// Truncates towards zero, so 1999 microseconds count as 1 ms. The result is negative if the clock
// was set back between the two readings.
std::int64_t millisBetween(UtcMicros from, UtcMicros to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A valid AmneziaWG public key: standard Base64 of exactly 32 bytes that
// encodes back to the same text and ends with "=".
bool isAwgPublicKey(const QString& key) {
  // 32 bytes leave a remainder of two after groups of three, so a proper key is 44 characters long
  // and ends in exactly one "=".
  if (key.isEmpty() || !key.endsWith(QLatin1Char('='))) return false;
  for (const QChar c : key) {
    // Characters outside ASCII are refused before toLatin1(), which cannot represent all of them
    // and would hand the decoder a changed text.
    if (c.unicode() > 0x7F) return false;
  }
  const auto decoded =
      QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  // The 43 characters before the "=" carry 258 bits, two more than the key needs. Texts that
  // differ only in those two bits can decode to the same bytes, so encoding back and comparing
  // admits just one spelling for each key.
  return decoded.decoded.size() == 32 && QString::fromLatin1(decoded.decoded.toBase64()) == key;
}

QString jsonText(const QJsonObject& o) {
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and providers

BridgeConnectTimeoutException::BridgeConnectTimeoutException(std::chrono::milliseconds timeout)
    : ClientException(
          QStringLiteral("native bridge connect timed out (timeout=%1ms)").arg(timeout.count())),
      timeout_(timeout) {}

// Only has_attempt is written in every case. Unset values are left out and not written as null, so
// a reader must treat a missing key as unknown.
QString ConnectTelemetryStatus::toJsonText() const {
  // Key order is part of the record, and QJsonObject sorts its keys, so the
  // text is composed member by member.
  QStringList members{QStringLiteral("\"has_attempt\":") + boolText(hasAttempt)};
  const auto text = [&](const char* key, const std::optional<QString>& v) {
    if (!v) return;
    const auto quoted = jsonText(QJsonObject{{QStringLiteral("v"), *v}});
    // Qt does the escaping: the value is wrapped as {"v":"de"}, then mid(5) drops the five
    // characters {"v": and chopped(1) the closing brace, leaving "de" with its quotes. Both
    // arguments go into one arg() call, so a value that itself contains %1 is not expanded again.
    members << QStringLiteral("\"%1\":%2").arg(QLatin1String(key), quoted.mid(5).chopped(1));
  };
  if (startedAt) text("started_at", formatIso8601Utc(*startedAt));
  if (finishedAt) text("finished_at", formatIso8601Utc(*finishedAt));
  text("outcome", outcome);
  if (totalMs) members << QStringLiteral("\"total_ms\":%1").arg(*totalMs);
  text("server_id", serverId);
  text("protocol", protocol);
  if (allowWhileActive)
    members << QStringLiteral("\"allow_while_active\":") + boolText(*allowWhileActive);
  if (!stageTimingsMs.empty()) {
    QStringList timings;
    // Stage names go in without escaping and through two chained arg() calls. They must stay plain
    // identifiers, free of quotes, backslashes and percent markers.
    for (const auto& [k, v] : stageTimingsMs) timings << QStringLiteral("\"%1\":%2").arg(k).arg(v);
    members << QStringLiteral("\"stage_timings_ms\":{") + timings.join(QLatin1Char(',')) +
                   QLatin1Char('}');
  }
  return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

// The four flags are written in every case, and the texts and times only when they are set. The
// member order here is the order in the output.
QString RuntimeRefreshStatus::toJsonText() const {
  QStringList members{QStringLiteral("\"supported\":") + boolText(supported),
                      QStringLiteral("\"has_lease\":") + boolText(hasLease),
                      QStringLiteral("\"in_flight\":") + boolText(inFlight),
                      QStringLiteral("\"due\":") + boolText(due)};
  const auto text = [&](const char* key, const std::optional<QString>& v) {
    if (!v) return;
    const auto quoted = jsonText(QJsonObject{{QStringLiteral("v"), *v}});
    members << QStringLiteral("\"%1\":%2").arg(QLatin1String(key), quoted.mid(5).chopped(1));
  };
  // Times pass through the same quoting as texts after being formatted as UTC, so an unset time
  // leaves no key behind.
  const auto instant = [&](const char* key, const std::optional<UtcMicros>& v) {
    if (v) text(key, formatIso8601Utc(*v));
  };
  text("server_id", serverId);
  text("protocol", protocol);
  instant("recommended_after", recommendedAfter);
  instant("expires_at", expiresAt);
  instant("retry_after", retryAfter);
  instant("last_checked_at", lastCheckedAt);
  instant("last_attempted_at", lastAttemptedAt);
  instant("last_succeeded_at", lastSucceededAt);
  instant("last_failed_at", lastFailedAt);
  text("last_failure_type", lastFailureType);
  text("last_source", lastSource);
  return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Windows gets 60 seconds and the other platforms 20. The platform name is trimmed and lowered
// first, so a padded or capitalised name still finds the longer limit.
const Provider<std::chrono::milliseconds> connectSnapshotFallbackTimeoutProvider{
    "connectSnapshotFallbackTimeoutProvider", [](Ref ref) {
      const auto platform = ref.read(platform::clientPlatformProvider).trimmed().toLower();
      return platform == QLatin1String("windows") ? std::chrono::milliseconds{60000}
                                                  : std::chrono::milliseconds{20000};
    }};
// Follows the fallback timeout and has no number of its own, so raising that value for a platform
// raises this one with it.
const Provider<std::chrono::milliseconds> connectBridgeCallTimeoutProvider{
    "connectBridgeCallTimeoutProvider",
    [](Ref ref) { return ref.read(connectSnapshotFallbackTimeoutProvider); }};
// A 20 second fallback timeout spans 80 of these intervals, and the 60 second one on Windows spans
// 240.
const Provider<std::chrono::milliseconds> connectSnapshotFallbackPollIntervalProvider{
    "connectSnapshotFallbackPollIntervalProvider",
    [](Ref) { return std::chrono::milliseconds{250}; }};
const Provider<std::chrono::milliseconds> activeReprofileDisconnectTimeoutProvider{
    "activeReprofileDisconnectTimeoutProvider",
    [](Ref) { return std::chrono::milliseconds{10000}; }};
// The 10 second disconnect timeout spans 100 of these intervals.
const Provider<std::chrono::milliseconds> activeReprofileDisconnectPollIntervalProvider{
    "activeReprofileDisconnectPollIntervalProvider",
    [](Ref) { return std::chrono::milliseconds{100}; }};
// Where this is false, refreshCatalogIfStale refuses an xhttp connect even if the server grants
// the capability.
const Provider<bool> managedXhttpRescueEnabledProvider{
    "managedXhttpRescueEnabledProvider", [](Ref ref) {
      const auto platform = ref.read(platform::clientPlatformProvider);
      return platform == QLatin1String("android") || platform == QLatin1String("windows");
    }};

// ---------------------------------------------------------------------------
// Telemetry

void TunnelController::recordStage(Attempt& a, const QString& name, UtcMicros stageStart) {
  // Callers run this after a stage has succeeded, so a stage that throws leaves no entry and the
  // last recorded name is the one before it.
  const auto ms = millisBetween(stageStart, nowUtc());
  a.timings.emplace_back(name, ms);
  // The whole record is replaced at each stage, with the timings so far copied in. The finish time
  // and total stay unset, which together with "in_progress" marks an attempt that is still
  // running.
  connectTelemetry_ = ConnectTelemetryStatus{.hasAttempt = true,
                                             .startedAt = a.connectStart,
                                             .outcome = QStringLiteral("in_progress"),
                                             .serverId = a.req.serverId,
                                             .protocol = a.req.protocol,
                                             .allowWhileActive = a.req.allowWhileActive,
                                             .stageTimingsMs = a.timings};
  const QString line =
      QStringLiteral("[TUNNEL-CONNECT] stage=%1 ms=%2 server=%3 protocol=%4 allowWhileActive=%5")
          .arg(name, QString::number(ms), a.req.serverId, a.req.protocol,
               boolText(a.req.allowWhileActive));
  // The logger's root handler carries the line on to the client diagnostic log.
  log().info(line);
  debugPrintThrottled(line);
}

// The total runs from connectStart, which may be an earlier admission time, so it can exceed the
// sum of the stages. Waiting before the first stage and steps without a stage of their own, such
// as the second session check, account for the difference.
void TunnelController::logConnectSummary(Attempt& a, const QString& outcome) {
  const auto now = nowUtc();
  const auto total = millisBetween(a.connectStart, now);
  connectTelemetry_ = ConnectTelemetryStatus{.hasAttempt = true,
                                             .startedAt = a.connectStart,
                                             .finishedAt = now,
                                             .outcome = outcome,
                                             .totalMs = total,
                                             .serverId = a.req.serverId,
                                             .protocol = a.req.protocol,
                                             .allowWhileActive = a.req.allowWhileActive,
                                             .stageTimingsMs = a.timings};
  QStringList timings;
  for (const auto& [k, v] : a.timings) timings << QStringLiteral("%1=%2").arg(k).arg(v);
  const QString line = QStringLiteral(
                           "[TUNNEL-CONNECT] summary outcome=%1 total_ms=%2 server=%3 protocol=%4 "
                           "timings=[%5]")
                           .arg(outcome, QString::number(total), a.req.serverId, a.req.protocol,
                                timings.join(QLatin1Char(' ')));
  log().info(line);
  debugPrintThrottled(line);
}

// Drops what an attempt leaves on the controller: the disconnect tail suppression, the reconnect
// flags, the start time and the prepared server. Otherwise these would still be in force after the
// attempt has ended.
void TunnelController::onConnectFailure() {
  clearReconnectDisconnectTailSuppression();
  clearReconnectFlags();
  connectStartedAt_.reset();
  clearPreparedServerPresentation();
}

// ---------------------------------------------------------------------------
// Gates

QCoro::Task<void> TunnelController::ensurePlatformSupportsProtocol(QString protocol) {
  // The wire name is checked before the platform, so an unknown protocol is named as the cause
  // even on a platform that is not supported either. Neither check awaits anything.
  if (!runtime::TunnelProtocol::fromWire(protocol)) {
    throw product_truth::PlatformProtocolUnsupportedException(
        QStringLiteral("Quellmark managed tunnel protocol is not supported: %1.").arg(protocol));
  }
  const auto platform = clientPlatform();
  for (const char* known : {"android", "ios", "macos", "windows", "linux"}) {
    if (platform == QLatin1String(known)) co_return;
  }
  throw product_truth::PlatformProtocolUnsupportedException(
      QStringLiteral("Quellmark managed tunnel is not supported on %1.").arg(platform));
}

// Looks for a session that can carry a connect while the backend is out of reach: first the one
// passed in, if it has a token and an id, then the stored record. It gives no value instead of
// throwing, so that the caller can report the error that brought it here.
QCoro::Task<std::optional<session::SessionState>> TunnelController::restoreOfflineSessionFallback(
    std::optional<session::SessionState> session) {
  if (session && !isBlank(session->accessToken) && !isBlank(session->sessionId)) {
    auto copy = *session;
    // A session whose refresh failed may carry another status. Only the copy is marked
    // authenticated; the session controller's own state is left alone.
    copy.status = session::SessionStatus::authenticated;
    co_return copy;
  }
  try {
    const auto repository = ref_->read(session::sessionRepositoryProvider);
    const auto record = co_await repository->restore();
    // A record whose refresh period is over is not used offline, even if its access token is still
    // present.
    if (!record || repository->refreshExpired(*record)) {
      co_return std::nullopt;
    }
    if (record->accessToken().trimmed().isEmpty() || record->sessionId().trimmed().isEmpty()) {
      co_return std::nullopt;
    }
    co_return session::SessionState::authenticated(*record);
  } catch (...) {
    co_return std::nullopt;
  }
}

// Asks for the current session, refreshes once if that is not authenticated, and on a transport
// error may go on with stored credentials. That last way needs the fallback flag and a cached
// bundle for this very protocol and server, since a session alone could not start the tunnel
// offline.
QCoro::Task<session::SessionState> TunnelController::ensureAuthenticatedSession(bool fallback,
                                                                                QString protocol,
                                                                                QString serverId) {
  const auto controller = ref_->read(session::sessionControllerNotifierProvider);
  std::optional<session::SessionState> session;
  std::exception_ptr error;
  bool firstFailed = false;
  try {
    session = co_await controller->currentOrRefreshingSession();
  } catch (...) {
    error = std::current_exception();
    // Tells the two failures apart. If the first call threw, there is no session to reuse and the
    // fallback must go to storage. If only refresh() threw, the session from the first call is
    // still at hand and is tried first.
    firstFailed = true;
  }
  // A throw from the first call skips the refresh, so the error reported is the original one and
  // not that of a second try.
  if (!error && (!session || !session->isAuthenticated())) {
    try {
      session = co_await controller->refresh();
    } catch (...) {
      error = std::current_exception();
    }
  }
  // C++ does not allow co_await inside a catch handler. The error is therefore kept and the cache
  // lookup runs here, after the try block.
  if (error) {
    bool cached = false;
    // Only transport errors qualify. An answer from the backend that refuses the session is
    // rethrown below, whatever is cached.
    if (fallback && isTransportError(error)) {
      cached = co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId);
    }
    if (cached) {
      std::optional<session::SessionState> stored;
      if (!firstFailed) stored = session;
      const auto restored = co_await restoreOfflineSessionFallback(stored);
      if (restored) {
        log().warning(
            QStringLiteral("Session refresh failed with transient transport error (%1); "
                           "continuing with stored session for offline runtime bundle cache.")
                .arg(errorTypeName(error)));
        co_return session::SessionState(*restored);
      }
    }
    std::rethrow_exception(error);
  }
  // Covers a refresh that returned normally but left no usable session. Token and id must both be
  // non-blank, because the later gates send them on.
  if (!session || !session->isAuthenticated() || isBlank(session->accessToken) ||
      isBlank(session->sessionId)) {
    throw session::SessionExpiredException(QStringLiteral("No authenticated session"));
  }
  co_return std::move(*session);
}

QCoro::Task<void> TunnelController::ensureNoRequiredUpdate(bool fallback, QString protocol,
                                                           QString serverId) {
  // Platforms without enforcement leave before the controller is asked, so they neither wait for
  // the manifest nor fail on it.
  if (!settings::isClientUpdateEnforcedPlatform(clientPlatform())) co_return;
  const auto controller = ref_->read(settings::updateRequirementControllerProvider);
  const auto state = co_await controller->evaluateNow(QStringLiteral("connect_preflight"), true);
  if (!state.required && !state.metadataUnavailable) co_return;
  // A cached bundle makes up only for a manifest that could not be read. When the manifest was
  // read and requires an update, the cache is not consulted and the throw at the end applies.
  if (fallback && state.metadataUnavailable) {
    // Awaited in a statement of its own: g++ 12 mishandles a co_await inside
    // a short-circuit condition.
    const bool cached = co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId);
    if (cached) {
      log().warning(
          QStringLiteral("Update manifest check unavailable; continuing with valid cached "
                         "runtime bundle for server=%1 protocol=%2.")
              .arg(serverId, protocol));
      co_return;
    }
  }
  if (!state.required) {
    // No fresh manifest because the backend could not be read: the connect
    // waits for one, and the person learns that Quellmark is out of reach.
    // Read as a required update it would also pin the requirement for the
    // rest of the run, though the backend never asked for one.
    throw product_truth::CustomerConnectFailureException(
        CustomerConnectFailureReason::apiUnreachable,
        QStringLiteral("Update manifest check unavailable."));
  }
  throw product_truth::UpdateRequiredException(
      state.message.value_or(QStringLiteral("Требуется обязательное обновление приложения.")));
}

QCoro::Task<void> TunnelController::verifySubscriptionCanConnect(QString accessToken, bool fallback,
                                                                 QString protocol, QString serverId,
                                                                 QString sessionId) {
  std::exception_ptr error;
  try {
    const auto scheduler = ref_->read(subscription::subscriptionRefreshSchedulerProvider);
    const auto result = co_await scheduler->refreshIfDue(
        accessToken, sessionId, QStringLiteral("connect_subscription_gate"), false, 30s);
    const auto& s = result.snapshot;
    // The value can be unset, and only an explicit false blocks. A subscription whose right to
    // connect is unknown passes this gate.
    if (s.canConnect != false) co_return;
    const auto reason = product_truth::customerSubscriptionBlockReason(
        s.canConnect, s.deviceLimitReached(),
        s.runtimeAccess ? s.runtimeAccess->reasonCode : std::nullopt,
        subscription::statusName(s.status), s.verified);
    // This throw lands in the catch right below. It leaves the function through the final rethrow,
    // because the cache is consulted only for errors that isTransportError recognises.
    throw product_truth::SubscriptionBlockedException(
        reason.value_or(CustomerConnectFailureReason::subscriptionUnavailable),
        QStringLiteral("Subscription does not allow connection (status=%1)")
            .arg(subscription::statusName(s.status)));
  } catch (...) {
    error = std::current_exception();
  }
  bool cached = false;
  if (fallback && isTransportError(error)) {
    cached = co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId);
  }
  if (cached) {
    log().warning(QStringLiteral("Subscription check failed with transient transport error (%1); "
                                 "continuing with cached runtime bundle.")
                      .arg(errorTypeName(error)));
    co_return;
  }
  std::rethrow_exception(error);
}

QCoro::Task<void> TunnelController::refreshCatalogIfStale(bool fallback, QString protocol,
                                                          QString serverId,
                                                          std::optional<QString> transportRescue) {
  std::exception_ptr error;
  try {
    const auto repository = ref_->read(catalog::vpnCatalogRepositoryProvider);
    const auto catalogue = co_await repository->fetchForCurrentSession(std::chrono::seconds{300});
    // An unset value also differs from "xhttp", so an ordinary connect is done once the fetch has
    // succeeded. The checks below apply to a rescue connect alone.
    if (transportRescue != QStringLiteral("xhttp")) co_return;
    if (ref_->read(managedXhttpRescueEnabledProvider) &&
        protocol == QLatin1String("xray.reality")) {
      for (const auto& server : catalogue.servers) {
        // The grant is looked up on the requested server itself; another server with the
        // capability does not help. Anything but true counts as not granted.
        if (server.id() == serverId &&
            server.capability(QStringLiteral("xhttp_rescue_available")) == true) {
          co_return;
        }
      }
    }
    // Reached when rescue is off for the platform, when the protocol is not xray.reality, or when
    // the server is absent or has no grant. All three end in the same error.
    throw FormatException(QStringLiteral("transport_rescue_not_granted"));
  } catch (...) {
    error = std::current_exception();
  }
  bool cached = false;
  // The cache may replace a failed catalog fetch only for an ordinary connect. A rescue needs its
  // grant confirmed by the catalog, so neither a missing grant nor a transport error is passed
  // over for it.
  if (!as<FormatException>(error) && !transportRescue && fallback && isTransportError(error)) {
    cached = co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId);
  }
  if (cached) {
    log().warning(QStringLiteral("Catalog refresh failed with transient transport error (%1); "
                                 "continuing with cached runtime bundle.")
                      .arg(errorTypeName(error)));
    co_return;
  }
  std::rethrow_exception(error);
}

// Changes one combination only: amneziawg with the smart tunnel becomes the full tunnel unless the
// host reports the smart core. For example, xray.reality with the smart tunnel comes back
// unchanged without a look at the host.
RoutingMode TunnelController::resolveEffectiveRoutingMode(const QString& protocol,
                                                          RoutingMode mode) const {
  if (protocol != QLatin1String("amneziawg") || mode != RoutingMode::smartTunnel) return mode;
  try {
    const auto capabilities = ref_->read(tunnel::tunnelRuntimeCapabilitiesProvider);
    // Reads what is already loaded and does not wait. While the capabilities are loading or have
    // failed there is no set, and the result is the full tunnel. That is why
    // resolveRoutingAndDeviceKey awaits a read before calling this.
    if (const auto* set = capabilities.valueOrNull()) {
      if (set->contains(QStringLiteral("awg_smart_core_v1"))) return RoutingMode::smartTunnel;
    }
  } catch (...) {
    // Not loaded: the full tunnel.
  }
  return RoutingMode::fullTunnel;
}

// Other protocols need no device key and get no value. For amneziawg the host creates or returns
// the key pair's public half, and the caller receives either a valid key or an exception, never an
// empty text.
QCoro::Task<std::optional<QString>> TunnelController::resolveClientPublicKey(QString protocol) {
  if (protocol != QLatin1String("amneziawg")) co_return std::nullopt;
  bool valid = false;
  QString key;
  try {
    // On a platform without the fast transport the host is not asked at all; valid stays false and
    // the refusal below follows.
    if (supportsFastTransportForClientPlatform(clientPlatform(), true)) {
      key = (co_await bridge()->getOrCreateAwgClientPublicKey()).trimmed();
      valid = isAwgPublicKey(key);
    }
  } catch (...) {
    // A stopped or unreachable tunnel service is no refusal of the
    // protocol: it ends the connect as the service failure it is.
    if (isLocalHostChannelFailure(std::current_exception())) throw;
    valid = false;
  }
  if (!valid) throw product_truth::PlatformProtocolUnsupportedException(kAwgKeyRefusal);
  co_return key;
}

// ---------------------------------------------------------------------------
// Connect

QCoro::Task<void> TunnelController::connect(ConnectRequest request) {
  // Holds the controller alive across the suspensions below. Without it, the last outside
  // reference could go while a stage is waiting, and the members would be read after destruction.
  auto self = shared_from_this();
  if (!mounted()) co_return;
  const Ref ref = *ref_;
  Attempt a;
  a.req = std::move(request);
  // A request that waited before it got here brings its own admission time, so the measured total
  // includes that wait.
  a.connectStart = a.req.connectAdmissionTime.value_or(nowUtc());
  a.cur = current();
  // The permission is good for one call. It is read and cleared before the checks that may return
  // early, so an ignored connect cannot leave it behind for a later one.
  const bool failoverAllowed = failoverAllowedWhileActive_;
  failoverAllowedWhileActive_ = false;
  // A second connect on an active tunnel is dropped before a new generation begins. Moving this
  // check further down would let the ignored call supersede the operation that is running.
  if (!a.req.allowWhileActive && !failoverAllowed && isActivePhase(a.cur.phase())) {
    log().warning(QStringLiteral("connect() called while tunnel is active (phase=%1). Ignoring.")
                      .arg(phaseLogText(a.cur.phase())));
    co_return;
  }
  // An active switch on Android under lockdown ends here in a blocked snapshot, unless the host
  // performs the switch itself.
  if (a.req.allowWhileActive && !shouldDelegateActiveRuntimeSwitchToHost() &&
      blocksAndroidActiveReprofile(a.cur)) {
    publishAndroidLockdownReprofileBlock(a.cur);
    co_return;
  }

  // The names to restore must be taken before clearPreparedServerPresentation() below wipes them.
  // A prepared server comes before the one in the current snapshot.
  a.restoreServerId = preparedServerId_ ? preparedServerId_ : a.cur.serverId();
  a.restoreDisplayName =
      preparedServerDisplayName_ ? preparedServerDisplayName_ : a.cur.serverDisplayName();
  a.generation = beginOperationGeneration();
  clearPreparedServerPresentation();
  // A disconnect failure of an earlier tunnel is news again for this one.
  loggedDisconnectFailure_.clear();
  connectStartedAt_ = nowUtc();
  connectTelemetry_ = ConnectTelemetryStatus{};
  connectivityProbe_ = ConnectivityProbeStatus{};
  if (a.req.suppressDisconnectTailSnapshots) {
    stageReconnectDisconnectTailSuppression(a.cur);
  } else {
    clearReconnectDisconnectTailSuppression();
  }
  // Published before the first gate, so the new server and phase show while the gates still wait.
  // The error and the display name of the previous connect are cleared with it.
  publish(QStringLiteral("connect_request_resolving_runtime_bundle"),
          a.cur.copyWith(Changes{.phase = TunnelPhase::resolvingRuntimeBundle,
                                 .serverId = a.req.serverId,
                                 .selectedProtocol = a.req.protocol,
                                 .clearLastErrorCode = true,
                                 .clearLastErrorMessage = true,
                                 .clearServerDisplayName = true}));
  // The first flag serves the first session check and the update gate, the second the stricter
  // gates after them. A plain connect has both, a transport rescue only the first, and a connect
  // over an active tunnel neither, so that one needs live answers throughout.
  a.allowCachedFallback = !a.req.allowWhileActive;
  a.gateCachedFallback = a.allowCachedFallback && !a.req.transportRescue;

  // Kept until after the handler because the failure path awaits as well.
  std::exception_ptr error;
  try {
    co_await runConnectSteps(a);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  co_await handleConnectFailure(a, error);
}

// The error phase counts here although it is not an active phase: lockdown can still be in force
// after a failure, and a reprofile would meet the same block.
bool TunnelController::blocksAndroidActiveReprofile(const TunnelSnapshot& cur) const {
  return clientPlatform() == QLatin1String("android") && cur.lockdownEnabled() &&
         (isActivePhase(cur.phase()) || cur.phase() == TunnelPhase::error);
}

void TunnelController::publishAndroidLockdownReprofileBlock(const TunnelSnapshot& cur) {
  log().warning(
      QStringLiteral("Blocking Android active reprofile while lockdown proof is active."));
  dropConnectedWhileReconnecting_ = false;
  // The rest of the snapshot is kept from cur, so the server and protocol shown remain those of
  // the existing tunnel. No generation is begun, which leaves an operation under way current.
  setValueWithoutTrace(cur.copyWith(Changes{.phase = TunnelPhase::blocked,
                                            .lastErrorCode = TunnelErrorCode::disconnectFailed,
                                            .lastErrorMessage = kAndroidLockdownReprofile}));
}

QCoro::Task<void> TunnelController::runConnectSteps(Attempt& a) {
  // Every stage throws on failure; handleConnectFailure turns the throw into
  // the snapshot the attempt ends in. A newer operation supersedes this one:
  // the host stage checks the generation around the host call, the one step
  // that is not taken back.
  const settings::SettingsSnapshot settings = co_await runConnectGates(a);
  // The bundle request takes the device key as input, so the key must be settled first. For
  // protocols other than amneziawg it is passed on without a value.
  const auto publicKey = co_await resolveRoutingAndDeviceKey(a);
  const FetchedBundle fetched = co_await fetchConnectBundle(a, publicKey, settings);
  const QString hostMode = fetched.hostRoutingMode.wireName();

  auto b = bridge();
  // Filled by buildHostHandoff through a reference and then read by startConnectHost, so those two
  // calls cannot change places.
  std::shared_ptr<runtime::RuntimeConfig> parsed;
  const QString handoff = co_await buildHostHandoff(a, fetched.bundleJson, settings, parsed);
  // Bundle and handoff are complete before this step. A failed fetch or an unusable bundle
  // therefore ends the attempt before the active tunnel is reprofiled.
  co_await reprofileActiveTunnel(a, b, hostMode);
  co_await startConnectHost(a, b, handoff, parsed, hostMode);
}

// The order matters: the protocol check costs no wait and comes first, and the subscription gate
// needs the token and id that the session check supplies. Each gate throws to stop the attempt, so
// a later one runs only if those before it passed.
QCoro::Task<settings::SettingsSnapshot> TunnelController::runConnectGates(Attempt& a) {
  // Yields the person's settings once the protocol, session, update,
  // subscription and catalog gates have passed.
  const auto& req = a.req;
  const Ref ref = *ref_;
  co_await ensurePlatformSupportsProtocol(req.protocol);
  // The native host gate: on this system the bridge is always a real host
  // bridge, so it passes.
  auto stageStart = nowUtc();
  // The result is dropped on purpose; this call only proves that a session can be had before the
  // update check runs.
  co_await ensureAuthenticatedSession(a.allowCachedFallback, req.protocol, req.serverId);
  recordStage(a, QStringLiteral("ensure_authenticated_session_ms"), stageStart);
  stageStart = nowUtc();
  co_await ensureNoRequiredUpdate(a.allowCachedFallback, req.protocol, req.serverId);
  recordStage(a, QStringLiteral("ensure_no_required_update_ms"), stageStart);
  // Asked again under the stricter flag, and after the update check, which may have taken a while.
  // For a transport rescue the first call may accept a stored session offline, but this one does
  // not. It is not recorded as a stage of its own.
  const auto gateSession =
      co_await ensureAuthenticatedSession(a.gateCachedFallback, req.protocol, req.serverId);
  stageStart = nowUtc();
  co_await verifySubscriptionCanConnect(gateSession.accessToken.value_or(QString()),
                                        a.gateCachedFallback, req.protocol, req.serverId,
                                        gateSession.sessionId.value_or(QString()));
  recordStage(a, QStringLiteral("verify_subscription_can_connect_ms"), stageStart);
  stageStart = nowUtc();
  co_await refreshCatalogIfStale(a.gateCachedFallback, req.protocol, req.serverId,
                                 req.transportRescue);
  recordStage(a, QStringLiteral("refresh_catalog_if_stale_ms"), stageStart);
  stageStart = nowUtc();
  // Settings are loaded last, so a change made while the gates were waiting still reaches this
  // connect.
  const auto settingsRepository = ref.read(settings::settingsRepositoryProvider);
  settings::SettingsSnapshot settings = co_await settingsRepository->load();
  recordStage(a, QStringLiteral("load_settings_ms"), stageStart);
  co_return settings;
}

QCoro::Task<std::optional<QString>> TunnelController::resolveRoutingAndDeviceKey(Attempt& a) {
  // Publishes the effective routing mode and yields the device's public key
  // (AmneziaWG only); from here on a backend refusal is a fetch failure.
  const auto& req = a.req;
  const Ref ref = *ref_;
  // The same pair of conditions as in resolveEffectiveRoutingMode: only there do the host's
  // capabilities affect the result, so other connects do not wait for this read.
  if (req.protocol == QLatin1String("amneziawg") && req.routingMode == RoutingMode::smartTunnel) {
    // Read again when the last read failed. A host that still cannot say
    // what it runs ends the attempt with its own failure (a stopped service
    // is offered to be started) instead of a full tunnel nobody chose.
    co_await tunnel::readTunnelRuntimeCapabilities(ref.container());
  }
  const auto effective = resolveEffectiveRoutingMode(req.protocol, req.routingMode);
  // Built on current() and not on a.cur, which was taken before the gates. Snapshots that arrived
  // during those waits would otherwise be overwritten with old values.
  setValueWithoutTrace(current().copyWith(Changes{.serverId = req.serverId,
                                                  .selectedProtocol = req.protocol,
                                                  .routingMode = effective.wireName(),
                                                  .clearLastErrorCode = true,
                                                  .clearLastErrorMessage = true,
                                                  .clearServerDisplayName = true}));
  // Set after the capability read and before the key request, so a key failure is handled as a
  // fetch failure and a capability failure is not.
  a.inFetchSteps = true;
  const auto stageStart = nowUtc();
  // The stage is recorded for every protocol. Where no key is needed it simply shows a time close
  // to zero.
  auto publicKey = co_await resolveClientPublicKey(req.protocol);
  recordStage(a, QStringLiteral("resolve_client_public_key_ms"), stageStart);
  co_return publicKey;
}
}  // namespace qm::client::vpn
