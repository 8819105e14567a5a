// The tunnel controller's connect road: the gates, the runtime bundle (fetched
// or taken from the offline cache), the host hand-off, the host call and the
// reconciliation that follows it; the private-profile connect and the active
// runtime refresh, which run over the same road.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/routing_asset_repository.hpp"
#include "client/app/features/private_servers/private_server_profile.hpp"
#include "client/app/features/product_truth/customer_connect_failure.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/settings/settings_repository.hpp"
#include "client/app/features/settings/update_requirement_controller.hpp"
#include "client/app/features/subscription/subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/host_handoff.hpp"
#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/app/features/vpn/application/vpn_connect_policy.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn {

using product_truth::CustomerConnectFailureReason;
using runtime::RoutingMode;
using tunnel::TunnelHostBridge;
using Changes = TunnelSnapshot::Changes;

namespace {

using namespace std::chrono_literals;
using namespace phase_rules;

const QString kHostNoAnswer =
    QStringLiteral("VPN-служба не ответила на команду запуска подключения.");
const QString kHostNotConfirmed = QStringLiteral("VPN-служба не подтвердила запуск подключения.");
const QString kAwgKeyRefusal = QStringLiteral(
    "AWG требует нативную генерацию и хранение WireGuard-ключей. В этой сборке быстрый протокол "
    "отключён до завершения keypair lifecycle.");
const QString kAndroidLockdownReprofile = QStringLiteral(
    "Android lockdown активен. Смена режима блокируется, чтобы не открыть трафик без VPN.");

QString hostProtocolText(const TunnelSnapshot& s) {
  return s.protocol() ? *s.protocol() : s.selectedProtocol().value_or(QString());
}

bool isTunnelPresent(TunnelPhase p) {
  return p != TunnelPhase::idle && p != TunnelPhase::permissionRequired &&
         p != TunnelPhase::disconnecting && p != TunnelPhase::blocked;
}

bool continuesReconciliation(TunnelPhase p) {
  return p == TunnelPhase::resolvingRuntimeBundle || isTransientAcknowledgement(p);
}

bool isBlank(const std::optional<QString>& v) {
  return !v || v->trimmed().isEmpty();
}

std::int64_t millisBetween(UtcMicros from, UtcMicros to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The retry time as log lines write it: "2026-01-05 10:15:00.000Z".
QString retryAtText(UtcMicros t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{ms - day};
  return QStringLiteral("%1-%2-%3 %4:%5:%6.%7Z")
      .arg(static_cast<int>(ymd.year()), 4, 10, QLatin1Char('0'))
      .arg(static_cast<unsigned>(ymd.month()), 2, 10, QLatin1Char('0'))
      .arg(static_cast<unsigned>(ymd.day()), 2, 10, QLatin1Char('0'))
      .arg(tod.hours().count(), 2, 10, QLatin1Char('0'))
      .arg(tod.minutes().count(), 2, 10, QLatin1Char('0'))
      .arg(tod.seconds().count(), 2, 10, QLatin1Char('0'))
      .arg(tod.subseconds().count(), 3, 10, QLatin1Char('0'));
}

// Where a connect failure falls in the failure table.
enum class FailureRow {
  activeReprofile,
  bridgeTimeout,
  updateRequired,
  subscriptionBlocked,
  protocolUnsupported,
  sessionExpired,
  controlPlane,
  format,
  unsupported,
  other,
};

FailureRow rowOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ActiveReprofileException&) {
    return FailureRow::activeReprofile;
  } catch (const BridgeConnectTimeoutException&) {
    return FailureRow::bridgeTimeout;
  } catch (const product_truth::UpdateRequiredException&) {
    return FailureRow::updateRequired;
  } catch (const product_truth::SubscriptionBlockedException&) {
    return FailureRow::subscriptionBlocked;
  } catch (const product_truth::PlatformProtocolUnsupportedException&) {
    return FailureRow::protocolUnsupported;
  } catch (const session::SessionExpiredException&) {
    return FailureRow::sessionExpired;
  } catch (const network::ControlPlaneException&) {
    return FailureRow::controlPlane;
  } catch (const FormatException&) {
    return FailureRow::format;
  } catch (const UnsupportedOperationError&) {
    return FailureRow::unsupported;
  } catch (...) {
    return FailureRow::other;
  }
}

template <typename E>
const E* as(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    // The exception object outlives this frame: exception_ptr keeps it.
    return &e;
  } catch (...) {
    return nullptr;
  }
}

bool isFormatError(const std::exception_ptr& error, const char* message) {
  const auto* f = as<FormatException>(error);
  return f && f->message() == QLatin1String(message);
}

TunnelSnapshot base(TunnelPhase phase) {
  return defaultIdleSnapshot().copyWith(Changes{.phase = phase});
}

// A valid AmneziaWG public key: standard Base64 of exactly 32 bytes that
// encodes back to the same text and ends with "=".
bool isAwgPublicKey(const QString& key) {
  if (key.isEmpty() || !key.endsWith(QLatin1Char('='))) return false;
  for (const QChar c : key) {
    if (c.unicode() > 0x7F) return false;
  }
  const auto decoded =
      QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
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

QString ConnectTelemetryStatus::toJsonText() const {
  // Key order is part of the record, and QJsonObject sorts its keys, so the
  // text is composed member by member.
  QStringList members{QStringLiteral("\"has_attempt\":") + boolText(hasAttempt)};
  const auto text = [&](const char* key, const std::optional<QString>& v) {
    if (!v) return;
    const auto quoted = jsonText(QJsonObject{{QStringLiteral("v"), *v}});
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
    for (const auto& [k, v] : stageTimingsMs) timings << QStringLiteral("\"%1\":%2").arg(k).arg(v);
    members << QStringLiteral("\"stage_timings_ms\":{") + timings.join(QLatin1Char(',')) +
                   QLatin1Char('}');
  }
  return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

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

const Provider<std::chrono::milliseconds> connectSnapshotFallbackTimeoutProvider{
    "connectSnapshotFallbackTimeoutProvider", [](Ref ref) {
      const auto platform = ref.read(platform::clientPlatformProvider).trimmed().toLower();
      return platform == QLatin1String("windows") ? std::chrono::milliseconds{60000}
                                                  : std::chrono::milliseconds{20000};
    }};
const Provider<std::chrono::milliseconds> connectBridgeCallTimeoutProvider{
    "connectBridgeCallTimeoutProvider",
    [](Ref ref) { return ref.read(connectSnapshotFallbackTimeoutProvider); }};
const Provider<std::chrono::milliseconds> connectSnapshotFallbackPollIntervalProvider{
    "connectSnapshotFallbackPollIntervalProvider",
    [](Ref) { return std::chrono::milliseconds{250}; }};
const Provider<std::chrono::milliseconds> activeReprofileDisconnectTimeoutProvider{
    "activeReprofileDisconnectTimeoutProvider",
    [](Ref) { return std::chrono::milliseconds{10000}; }};
const Provider<std::chrono::milliseconds> activeReprofileDisconnectPollIntervalProvider{
    "activeReprofileDisconnectPollIntervalProvider",
    [](Ref) { return std::chrono::milliseconds{100}; }};
const Provider<bool> managedXhttpRescueEnabledProvider{
    "managedXhttpRescueEnabledProvider", [](Ref ref) {
      const auto platform = ref.read(platform::clientPlatformProvider);
      return platform == QLatin1String("android") || platform == QLatin1String("windows");
    }};

struct TunnelController::Attempt {
  ConnectRequest req;
  UtcMicros connectStart{};
  std::int64_t generation = 0;
  TunnelSnapshot cur = defaultIdleSnapshot();
  std::optional<QString> restoreServerId;
  std::optional<QString> restoreDisplayName;
  bool allowCachedFallback = false;
  bool gateCachedFallback = false;
  bool tunnelStopped = false;
  // Steps 4.4 to 5.3, where a backend refusal has its own handling.
  bool inFetchSteps = false;
  UtcMicros bridgeStageStart{};
  std::vector<std::pair<QString, std::int64_t>> timings;
};

struct TunnelController::FetchedBundle {
  QString bundleJson;
  RoutingMode hostRoutingMode;
};

// ---------------------------------------------------------------------------
// Telemetry

void TunnelController::recordStage(Attempt& a, const QString& name, UtcMicros stageStart) {
  const auto ms = millisBetween(stageStart, nowUtc());
  a.timings.emplace_back(name, ms);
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

void TunnelController::onConnectFailure() {
  clearReconnectDisconnectTailSuppression();
  clearReconnectFlags();
  connectStartedAt_.reset();
  clearPreparedServerPresentation();
}

// ---------------------------------------------------------------------------
// Gates

QCoro::Task<void> TunnelController::ensurePlatformSupportsProtocol(QString protocol) {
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

QCoro::Task<std::optional<session::SessionState>> TunnelController::restoreOfflineSessionFallback(
    std::optional<session::SessionState> session) {
  if (session && !isBlank(session->accessToken) && !isBlank(session->sessionId)) {
    auto copy = *session;
    copy.status = session::SessionStatus::authenticated;
    co_return copy;
  }
  try {
    const auto repository = ref_->read(session::sessionRepositoryProvider);
    const auto record = co_await repository->restore();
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
    firstFailed = true;
  }
  if (!error && (!session || !session->isAuthenticated())) {
    try {
      session = co_await controller->refresh();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    if (fallback && isTransportError(error) &&
        co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId)) {
      const auto restored =
          co_await restoreOfflineSessionFallback(firstFailed ? std::nullopt : session);
      if (restored) {
        log().warning(
            QStringLiteral("Session refresh failed with transient transport error (%1); "
                           "continuing with stored session for offline runtime bundle cache.")
                .arg(errorTypeName(error)));
        co_return *restored;
      }
    }
    std::rethrow_exception(error);
  }
  if (!session || !session->isAuthenticated() || isBlank(session->accessToken) ||
      isBlank(session->sessionId)) {
    throw session::SessionExpiredException(QStringLiteral("No authenticated session"));
  }
  co_return *session;
}

QCoro::Task<void> TunnelController::ensureNoRequiredUpdate(bool fallback, QString protocol,
                                                           QString serverId) {
  if (!settings::isClientUpdateEnforcedPlatform(clientPlatform())) co_return;
  const auto controller = ref_->read(settings::updateRequirementControllerProvider);
  const auto state = co_await controller->evaluateNow(QStringLiteral("connect_preflight"), true);
  if (!state.required) co_return;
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
    if (s.canConnect != false) co_return;
    const auto reason = product_truth::customerSubscriptionBlockReason(
        s.canConnect, s.deviceLimitReached(),
        s.runtimeAccess ? s.runtimeAccess->reasonCode : std::nullopt,
        subscription::statusName(s.status), s.verified);
    throw product_truth::SubscriptionBlockedException(
        reason.value_or(CustomerConnectFailureReason::subscriptionUnavailable),
        QStringLiteral("Subscription does not allow connection (status=%1)")
            .arg(subscription::statusName(s.status)));
  } catch (...) {
    error = std::current_exception();
  }
  if (fallback && isTransportError(error) &&
      co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId)) {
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
    if (transportRescue != QStringLiteral("xhttp")) co_return;
    if (ref_->read(managedXhttpRescueEnabledProvider) &&
        protocol == QLatin1String("xray.reality")) {
      for (const auto& server : catalogue.servers) {
        if (server.id() == serverId &&
            server.capability(QStringLiteral("xhttp_rescue_available")) == true) {
          co_return;
        }
      }
    }
    throw FormatException(QStringLiteral("transport_rescue_not_granted"));
  } catch (...) {
    error = std::current_exception();
  }
  if (!as<FormatException>(error) && !transportRescue && fallback && isTransportError(error) &&
      co_await hasValidCachedRuntimeBundleForTarget(protocol, serverId)) {
    log().warning(QStringLiteral("Catalog refresh failed with transient transport error (%1); "
                                 "continuing with cached runtime bundle.")
                      .arg(errorTypeName(error)));
    co_return;
  }
  std::rethrow_exception(error);
}

RoutingMode TunnelController::resolveEffectiveRoutingMode(const QString& protocol,
                                                          RoutingMode mode) const {
  if (protocol != QLatin1String("amneziawg") || mode != RoutingMode::smartTunnel) return mode;
  try {
    const auto capabilities = ref_->read(tunnel::tunnelRuntimeCapabilitiesProvider);
    if (const auto* set = capabilities.valueOrNull()) {
      if (set->contains(QStringLiteral("awg_smart_core_v1"))) return RoutingMode::smartTunnel;
    }
  } catch (...) {
    // Not loaded: the full tunnel.
  }
  return RoutingMode::fullTunnel;
}

QCoro::Task<std::optional<QString>> TunnelController::resolveClientPublicKey(QString protocol) {
  if (protocol != QLatin1String("amneziawg")) co_return std::nullopt;
  bool valid = false;
  QString key;
  try {
    if (supportsFastTransportForClientPlatform(clientPlatform(), true)) {
      key = (co_await bridge()->getOrCreateAwgClientPublicKey()).trimmed();
      valid = isAwgPublicKey(key);
    }
  } catch (...) {
    valid = false;
  }
  if (!valid) throw product_truth::PlatformProtocolUnsupportedException(kAwgKeyRefusal);
  co_return key;
}

// ---------------------------------------------------------------------------
// Runtime bundle fetch and offline cache

QCoro::Task<bool> TunnelController::cacheRuntimeBundleIfValid(QString bundleJson, QString protocol,
                                                              QString routingMode,
                                                              QString serverId) {
  try {
    RuntimeBundleCache cache(ref_->read(secure_storage::secureVaultProvider),
                             [this] { return nowUtc(); });
    co_return co_await cache.storeIfValid(bundleJson, protocol, routingMode, serverId);
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<QString>> TunnelController::readValidCachedRuntimeBundle(
    QString protocol, QString serverId, std::optional<QString> routingMode) {
  try {
    RuntimeBundleCache cache(ref_->read(secure_storage::secureVaultProvider),
                             [this] { return nowUtc(); });
    co_return co_await cache.readValid(protocol, serverId, routingMode);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<bool> TunnelController::hasValidCachedRuntimeBundleForTarget(QString protocol,
                                                                         QString serverId) {
  const auto found = co_await readValidCachedRuntimeBundle(protocol, serverId, std::nullopt);
  co_return found.has_value();
}

QCoro::Task<QString> TunnelController::fetchOnce(Attempt& a, QString accessToken,
                                                 std::optional<QString> publicKey, RoutingMode mode,
                                                 const settings::SettingsSnapshot& settings) {
  network::RuntimeBundleRequest request;
  request.accessToken = accessToken;
  request.serverId = a.req.serverId;
  request.protocol = a.req.protocol;
  request.routingMode = mode.wireName();
  request.clientPlatform = ref_->read(platform::clientPlatformProvider);
  request.clientPublicKey = publicKey;
  request.allowLan = settings.allowLanAccess;
  request.killSwitchRequested = settings.killSwitch != settings::KillSwitchMode::off;
  request.transportRescue = a.req.transportRescue;
  const auto client = ref_->read(network::controlPlaneClientProvider);
  const auto response = co_await client->fetchRuntimeBundle(request);
  const QString text = response.bundleJson();
  const auto config = parseRuntimeBundleText(text);
  const bool xhttp =
      config.xray() && config.xray()->transport().network() == QLatin1String("xhttp");
  if ((a.req.transportRescue == QStringLiteral("xhttp")) != xhttp) {
    throw FormatException(QStringLiteral("transport_rescue_not_granted"));
  }
  co_return text;
}

QCoro::Task<QString> TunnelController::fetchRuntimeBundle(
    Attempt& a, QString accessToken, std::optional<QString> publicKey, RoutingMode mode,
    const settings::SettingsSnapshot& settings) {
  std::exception_ptr error;
  try {
    const auto text = co_await fetchOnce(a, accessToken, publicKey, mode, settings);
    if (!a.req.transportRescue) {
      co_await cacheRuntimeBundleIfValid(text, a.req.protocol, mode.wireName(), a.req.serverId);
    }
    co_return text;
  } catch (...) {
    error = std::current_exception();
  }
  if (const auto* refusal = as<network::ControlPlaneException>(error)) {
    if (!refusal->isRuntimeDeviceAllocationPending()) std::rethrow_exception(error);
    log().info(QStringLiteral("runtime device allocation pending (%1); retrying")
                   .arg(refusal->apiErrorCode().value_or(QStringLiteral("null"))));
    co_await sleepFor(clock(), std::chrono::milliseconds{1500});
    const auto text = co_await fetchOnce(a, accessToken, publicKey, mode, settings);
    if (!a.req.transportRescue) {
      co_await cacheRuntimeBundleIfValid(text, a.req.protocol, mode.wireName(), a.req.serverId);
    }
    co_return text;
  }
  if (!a.req.transportRescue && a.allowCachedFallback && isTransportError(error)) {
    const auto cached =
        co_await readValidCachedRuntimeBundle(a.req.protocol, a.req.serverId, mode.wireName());
    if (cached) {
      log().warning(QStringLiteral("fetchRuntimeBundle failed with transient transport error (%1); "
                                   "falling back to cached runtime bundle for server=%2 "
                                   "protocol=%3")
                        .arg(errorTypeName(error), a.req.serverId, a.req.protocol));
      co_return *cached;
    }
  }
  std::rethrow_exception(error);
}

QCoro::Task<TunnelController::FetchedBundle> TunnelController::fetchRuntimeBundleForHost(
    Attempt& a, QString accessToken, std::optional<QString> publicKey,
    const settings::SettingsSnapshot& settings) {
  RoutingMode mode = resolveEffectiveRoutingMode(a.req.protocol, a.req.routingMode);
  QString text = co_await fetchRuntimeBundle(a, accessToken, publicKey, mode, settings);
  std::optional<RoutingMode> fallback;
  if (mode == RoutingMode::smartTunnel) {
    const auto config = parseRuntimeBundleText(text);
    const auto& routing = config.routing();
    if (routing.mode() != RoutingMode::smartTunnel) {
      throw FormatException(QStringLiteral("requested smart_tunnel but runtime returned %1")
                                .arg(routing.mode().wireName()));
    }
    const auto platform = clientPlatform();
    const auto rejected = [&](const QString& reason) {
      const auto text = [](const std::optional<QString>& v) {
        return v ? *v : QStringLiteral("null");
      };
      log().warning(
          QStringLiteral("smart runtime rejected platform=%1 reason=%2 routing_mode=%3 "
                         "territory=%4 routing_support_level=%5 unavailable_reason=%6 "
                         "support_level=%7 inline_domains=%8 inline_hosts=%9 inline_cidrs=%10 "
                         "geo_asset_download=%11 geo_asset_launch_ready=%12")
              .arg(platform, reason, routing.mode().wireName(), text(routing.territory()),
                   text(routing.routingSupportLevel()), text(routing.unavailableReason()),
                   text(routing.supportLevel()))
              .arg(routing.domesticDomainSuffixes().size())
              .arg(routing.domesticExceptionHosts().size())
              .arg(routing.domesticIpCidrs().size())
              .arg(boolText(routing.geoAssets().downloadUrl().has_value()),
                   boolText(routing.geoAssets().isDownloadLaunchReady())));
    };
    if (platform == QLatin1String("ios") || platform == QLatin1String("macos")) {
      const bool unavailable = routing.isSmartRoutingExplicitlyUnavailable();
      if (unavailable || !routing.hasDomesticBypassSelectors()) {
        rejected(unavailable ? QStringLiteral("apple_runtime_explicitly_unavailable")
                             : QStringLiteral("apple_missing_inline_rules_after_parse"));
        throw FormatException(QStringLiteral(
            "apple smart_tunnel requires inline domestic selectors; refusing to masquerade as "
            "full_tunnel"));
      }
    } else if (platform == QLatin1String("android") &&
               routing.isSmartRoutingExplicitlyUnavailable()) {
      rejected(QStringLiteral("android_runtime_explicitly_unavailable"));
      fallback = RoutingMode::fullTunnel;
    }
  }
  if (fallback) {
    log().info(QStringLiteral("smart runtime unavailable for platform=%1 server=%2 protocol=%3; "
                              "retrying with %4")
                   .arg(clientPlatform(), a.req.serverId, a.req.protocol, fallback->wireName()));
    text = co_await fetchRuntimeBundle(a, accessToken, publicKey, *fallback, settings);
    mode = *fallback;
  }
  co_return FetchedBundle{text, mode};
}

// ---------------------------------------------------------------------------
// Hand-off

void TunnelController::retainPreparedServerPresentation(const runtime::RuntimeConfig& config) {
  if (config.xray() && !config.xray()->serverName().trimmed().isEmpty()) {
    preparedServerName_ = config.xray()->serverName().trimmed();
  }
  const auto id = config.server().serverId().trimmed();
  const auto name = config.server().displayName().trimmed();
  if (!id.isEmpty() && !name.isEmpty()) {
    preparedServerId_ = id;
    preparedServerDisplayName_ = name;
  } else {
    clearPreparedServerPresentation();
  }
}

QCoro::Task<QString> TunnelController::buildHostHandoff(
    Attempt& a, QString bundleText, const settings::SettingsSnapshot& settings,
    std::shared_ptr<runtime::RuntimeConfig>& parsed) {
  const auto stageStart = nowUtc();
  const auto platform = clientPlatform();
  // No installed-app inventory on this platform: the domestic app list is empty.
  const auto overrides = applyLocalRuntimeBundleOverrides(bundleText, settings, platform);
  QString text = normalizeRuntimeBundleForHost(overrides.text, a.connectStart, nowUtc(), platform);
  parsed = std::make_shared<runtime::RuntimeConfig>(parseRuntimeBundleText(text));
  const auto& routing = parsed->routing();
  if (routing.mode() == RoutingMode::smartTunnel && routing.geoAssets().isDownloadLaunchReady()) {
    const auto repository = ref_->read(catalog::routingAssetRepositoryProvider);
    const auto prepared = co_await repository->prepareForRuntime(*parsed, true);
    checkPreparedRoutingAsset(prepared);
    if (prepared.rules) text = wrapVerifiedRoutingAssetForHost(text, prepared, platform);
  }
  const bool signedBundle = isSignedBundleText(bundleText);
  if (platform == QLatin1String("macos") && signedBundle) {
    text = hostHandoffForSignedBundle(text, a.connectStart, std::nullopt, std::nullopt);
  }
  if ((platform == QLatin1String("android") || overrides.appRules || overrides.siteRules) &&
      signedBundle) {
    text =
        hostHandoffForSignedBundle(text, a.connectStart, overrides.appRules, overrides.siteRules);
  }
  const auto handoff = completeHostHandoff(text, *parsed, settings, platform, a.connectStart,
                                           a.req.initialAttemptId);
  retainPreparedServerPresentation(*parsed);
  recordStage(a, QStringLiteral("prepare_host_runtime_bundle_ms"), stageStart);
  co_return handoff;
}

void TunnelController::warmRoutingAssetCache(const runtime::RuntimeConfig& config) {
  const auto& routing = config.routing();
  if (routing.mode() != RoutingMode::smartTunnel || !routing.hasDomesticBypassSelectors() ||
      !routing.geoAssets().isDownloadLaunchReady()) {
    return;
  }
  auto task = [](std::shared_ptr<catalog::RoutingAssetRepository> repository,
                 std::shared_ptr<runtime::RuntimeConfig> config) -> QCoro::Task<void> {
    try {
      const auto result = co_await repository->prepareForRuntime(*config, false);
      if (result.status == catalog::RoutingAssetPrepareStatus::unavailable) {
        log().info(
            QStringLiteral("routing asset warm cache unavailable; inline smart rules remain "
                           "active asset=%1 version=%2 error=%3")
                .arg(result.assetSetId.value_or(QStringLiteral("null")),
                     result.version ? QString::number(*result.version) : QStringLiteral("null"),
                     result.errorType.value_or(QStringLiteral("null"))));
      }
    } catch (...) {
      log().info(QStringLiteral("routing asset warm cache failed; inline smart rules remain "
                                "active error=%1")
                     .arg(errorTypeName(std::current_exception())));
    }
  };
  try {
    detach(task(ref_->read(catalog::routingAssetRepositoryProvider),
                std::make_shared<runtime::RuntimeConfig>(config)));
  } catch (...) {
    // The warm-up is only a cache; nothing depends on it.
  }
}

// ---------------------------------------------------------------------------
// Active reprofile

bool TunnelController::shouldDelegateActiveRuntimeSwitchToHost() const {
  const auto p = clientPlatform();
  return p == QLatin1String("linux") || p == QLatin1String("windows") ||
         p == QLatin1String("macos") || p == QLatin1String("ios");
}

void TunnelController::stageHostOwnedActiveRuntimeSwitch(const QString& protocol,
                                                         const QString& routingMode,
                                                         const QString& serverId,
                                                         const TunnelSnapshot& cur) {
  if (!isTunnelPresent(cur.phase())) return;
  stageReconnectDisconnectTailSuppression(cur);
  log().info(QStringLiteral("Delegating active runtime switch to native host (platform=%1, "
                            "phase=%2, serverId=%3, protocol=%4, targetServerId=%5, "
                            "targetProtocol=%6).")
                 .arg(clientPlatform(), phaseLogText(cur.phase()),
                      cur.serverId().value_or(QString()), hostProtocolText(cur), serverId,
                      protocol));
  setValueWithoutTrace(cur.copyWith(Changes{.phase = TunnelPhase::reconnecting,
                                            .serverId = serverId,
                                            .selectedProtocol = protocol,
                                            .routingMode = routingMode,
                                            .clearLastErrorCode = true,
                                            .clearLastErrorMessage = true}));
}

QCoro::Task<TunnelSnapshot> TunnelController::readActiveReprofilePreflightSnapshot(
    std::shared_ptr<TunnelHostBridge> bridge, TunnelSnapshot fallback) {
  try {
    co_return co_await bridge->getSnapshot();
  } catch (...) {
    log().warning(QStringLiteral("Host snapshot preflight failed before reprofile: ") +
                  errorText(std::current_exception()));
  }
  co_return fallback;
}

QCoro::Task<bool> TunnelController::disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
    std::shared_ptr<TunnelHostBridge> bridge, QString protocol, QString routingMode,
    QString serverId, TunnelSnapshot cur) {
  const auto pre = co_await readActiveReprofilePreflightSnapshot(bridge, cur);
  if (pre.phase() == TunnelPhase::idle || pre.phase() == TunnelPhase::permissionRequired ||
      pre.phase() == TunnelPhase::blocked) {
    co_return false;
  }
  if (clientPlatform() == QLatin1String("android") && pre.lockdownEnabled() &&
      (isActivePhase(pre.phase()) || pre.phase() == TunnelPhase::error)) {
    throw ActiveReprofileException(kAndroidLockdownReprofile);
  }
  log().info(QStringLiteral("Stopping active tunnel before applying a fresh runtime bundle "
                            "(phase=%1, serverId=%2, protocol=%3, targetServerId=%4, "
                            "targetProtocol=%5).")
                 .arg(phaseLogText(pre.phase()), pre.serverId().value_or(QString()),
                      hostProtocolText(pre), serverId, protocol));
  stageReconnectDisconnectTailSuppression(pre);
  setValueWithoutTrace(pre.copyWith(Changes{.phase = TunnelPhase::reconnecting,
                                            .serverId = serverId,
                                            .selectedProtocol = protocol,
                                            .routingMode = routingMode,
                                            .clearLastErrorCode = true,
                                            .clearLastErrorMessage = true}));
  try {
    co_await bridge->disconnect();
  } catch (...) {
    throw ActiveReprofileException(
        QStringLiteral("Не удалось безопасно остановить активный VPN перед сменой режима."),
        std::current_exception());
  }
  const auto deadline = nowUtc() + ref_->read(activeReprofileDisconnectTimeoutProvider);
  const auto interval = ref_->read(activeReprofileDisconnectPollIntervalProvider);
  while (mounted()) {
    std::optional<TunnelSnapshot> s;
    try {
      s = co_await bridge->getSnapshot();
    } catch (...) {
      log().warning(QStringLiteral("Host snapshot poll failed while waiting to reprofile: ") +
                    errorText(std::current_exception()));
    }
    if (s && (s->phase() == TunnelPhase::idle || s->phase() == TunnelPhase::permissionRequired)) {
      log().info(QStringLiteral("Host reached %1 before applying fresh runtime bundle.")
                     .arg(phaseLogText(s->phase())));
      co_return true;
    }
    if (s && (s->phase() == TunnelPhase::error || s->phase() == TunnelPhase::blocked)) {
      throw ActiveReprofileException(s->lastErrorMessage().value_or(
          QStringLiteral("VPN-служба завершила остановку с ошибкой перед сменой режима.")));
    }
    if (nowUtc() > deadline) {
      throw ActiveReprofileException(
          QStringLiteral("VPN-служба не подтвердила остановку перед сменой режима."));
    }
    co_await sleepFor(clock(), interval);
  }
  throw ActiveReprofileException(
      QStringLiteral("VPN-контроллер был остановлен до подтверждения остановки туннеля."));
}

QCoro::Task<void> TunnelController::restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
    TunnelSnapshot cur, QString reason, std::optional<QString> displayName,
    std::optional<QString> serverId) {
  onConnectFailure();
  const auto id = serverId ? serverId : cur.serverId();
  const auto name = displayName ? displayName : cur.serverDisplayName();
  if (!isBlank(id) && !isBlank(name)) {
    preparedServerId_ = id;
    preparedServerDisplayName_ = name;
  }
  clearReconnectDisconnectTailSuppression();
  auto b = bridge();
  auto s = co_await readActiveReprofilePreflightSnapshot(b, cur);
  if (isTunnelPresent(s.phase()) && !s.isHostOwnedEngineRollback()) {
    s = s.copyWith(Changes{.clearLastErrorCode = true, .clearLastErrorMessage = true});
  }
  s = withPreparedServerDisplayName(s);
  log().warning(QStringLiteral("Fresh runtime preflight failed before the active tunnel was "
                               "stopped; preserving host-owned tunnel snapshot (%1).")
                    .arg(reason));
  setValueWithoutTrace(s);
  syncStatsPolling(b, s);
}

// ---------------------------------------------------------------------------
// Failure snapshots, host timeout and reconciliation

TunnelSnapshot TunnelController::connectFailureSnapshot(const std::exception_ptr& error) {
  std::optional<QString> message;
  if (const auto* refusal = as<network::ControlPlaneException>(error)) {
    auto code = refusal->apiErrorCode().value_or(QStringLiteral("unknown"));
    if (code.size() > 96) code = QStringLiteral("unknown");
    const QString line =
        QStringLiteral("[TUNNEL-CONNECT] control_plane_failure status=%1 api_error_code=%2")
            .arg(refusal->statusCode())
            .arg(code);
    log().warning(line);
    debugPrintThrottled(line);
    message = QStringLiteral("HTTP %1").arg(refusal->statusCode());
  } else if (const auto* blocked = as<product_truth::SubscriptionBlockedException>(error)) {
    message = blocked->message();
  }
  const auto reason = product_truth::customerConnectFailureReasonFromError(error);
  if (reason == CustomerConnectFailureReason::updateRequired) {
    try {
      ref_->read(settings::updateRequirementControllerProvider)->requireRuntimeUpdate();
    } catch (...) {
      // The snapshot below still says an update is required.
    }
  }
  std::optional<TunnelErrorCode> code;
  switch (reason) {
    case CustomerConnectFailureReason::subscriptionExpired:
    case CustomerConnectFailureReason::subscriptionSuspended:
    case CustomerConnectFailureReason::subscriptionUnavailable:
    case CustomerConnectFailureReason::deviceLimit:
      code = TunnelErrorCode::subscriptionBlocked;
      break;
    case CustomerConnectFailureReason::authenticationRequired:
      code = TunnelErrorCode::authenticationFailed;
      break;
    case CustomerConnectFailureReason::updateRequired:
      code = TunnelErrorCode::updateRequired;
      break;
    case CustomerConnectFailureReason::runtimeInvalid:
      code = TunnelErrorCode::runtimeBundleInvalid;
      break;
    case CustomerConnectFailureReason::protocolUnsupported:
      code = TunnelErrorCode::protocolUnsupported;
      break;
    default:
      break;
  }
  const bool blockedPhase = code == TunnelErrorCode::subscriptionBlocked ||
                            code == TunnelErrorCode::authenticationFailed ||
                            code == TunnelErrorCode::updateRequired ||
                            code == TunnelErrorCode::protocolUnsupported;
  Changes changes{.phase = blockedPhase ? TunnelPhase::blocked : TunnelPhase::error,
                  .lastErrorCode = code,
                  .rawLastErrorCode = product_truth::stableCode(reason),
                  .lastErrorMessage = message};
  return defaultIdleSnapshot().copyWith(changes);
}

void TunnelController::requestHostDisconnectAfterConnectTimeout(
    std::shared_ptr<TunnelHostBridge> bridge, std::chrono::milliseconds timeout) {
  auto task = [](std::shared_ptr<TunnelHostBridge> bridge, Scheduler* clock,
                 std::chrono::milliseconds timeout) -> QCoro::Task<void> {
    try {
      co_await withTimeout(*clock, bridge->disconnect(), std::chrono::milliseconds{5000});
    } catch (...) {
      log().warning(QStringLiteral("best-effort host disconnect after connect timeout failed "
                                   "(connect_timeout=%1ms, error=%2)")
                        .arg(timeout.count())
                        .arg(errorTypeName(std::current_exception())));
    }
  };
  detach(task(std::move(bridge), &clock(), timeout));
}

QCoro::Task<void> TunnelController::callBridgeConnect(std::shared_ptr<TunnelHostBridge> bridge,
                                                      QString handoff,
                                                      std::chrono::milliseconds timeout) {
  // The host call keeps running past the bound; only its late outcome is dropped.
  // Built in a statement of its own: g++ 12 mishandles temporaries inside a
  // co_await expression.
  auto call = withTimeout(clock(), bridge->connect(handoff), timeout, [timeout] {
    return std::make_exception_ptr(BridgeConnectTimeoutException(timeout));
  });
  co_await std::move(call);
}

QCoro::Task<void> TunnelController::reconcileHostSnapshotAfterConnect(
    std::shared_ptr<TunnelHostBridge> bridge, std::int64_t g) {
  auto self = shared_from_this();
  if (!ref_) co_return;
  const Ref ref = *ref_;
  const auto timeout = ref.read(connectSnapshotFallbackTimeoutProvider);
  const auto interval = ref.read(connectSnapshotFallbackPollIntervalProvider);
  const auto start = nowUtc();
  const auto outerLimit = start + std::chrono::seconds{120};
  auto deadline = start + timeout;
  TunnelSnapshot cur = current();
  const auto moved = [&] { return !ref.mounted() || operationGeneration_ != g; };
  for (;;) {
    if (moved()) co_return;
    cur = current();
    if (!awaitingFreshReconnectProof_ && !continuesReconciliation(cur.phase())) co_return;
    try {
      const auto s = co_await bridge->getSnapshot();
      if (moved()) co_return;
      startAppleXrayEgressProofIfNeeded(s);
      const auto p = failClosedConnectedSnapshotWithoutProof(
          s, cur.phase() == TunnelPhase::connected || cur.phase() == TunnelPhase::degraded);
      if (p.phase() == TunnelPhase::installingProfile) {
        deadline = std::min(nowUtc() + timeout, outerLimit);
      }
      if (shouldIgnoreReconnectSnapshot(p, cur)) {
        log().fine(QStringLiteral("Ignoring stale host snapshot while reconnect stabilization is "
                                  "active (phase=%1, serverId=%2, protocol=%3)")
                       .arg(phaseLogText(p.phase()), p.serverId().value_or(QString()),
                            hostProtocolText(p)));
      } else if (isStaleHostReconnectConnectedSnapshot(p)) {
        log().fine(QStringLiteral("Ignoring host reconnect snapshot without fresh connected proof "
                                  "(phase=%1, serverId=%2, protocol=%3)")
                       .arg(phaseLogText(p.phase()), p.serverId().value_or(QString()),
                            hostProtocolText(p)));
      } else if (isFinalAfterConnect(p.phase())) {
        const auto d = withPreparedServerDisplayName(p);
        syncTunnelHttpProxy(p);
        publish(QStringLiteral("connect_reconcile_final"), d);
        clearReconnectDisconnectTailSuppression();
        clearReconnectFlags();
        syncStatsPolling(bridge, d);
        reconcileSubscriptionBlockedSnapshot(p);
        co_return;
      } else if (isTransientAcknowledgement(p.phase())) {
        publish(QStringLiteral("connect_reconcile_transient"), withPreparedServerDisplayName(p));
      }
    } catch (...) {
      log().warning(QStringLiteral("Host snapshot reconcile failed after connect: ") +
                    errorText(std::current_exception()));
    }
    if (moved()) co_return;
    if (nowUtc() > deadline) break;
    co_await sleepFor(clock(), interval);
  }
  if (moved()) co_return;
  publish(QStringLiteral("connect_reconcile_timeout"),
          defaultIdleSnapshot().copyWith(Changes{.phase = TunnelPhase::error,
                                                 .serverId = cur.serverId(),
                                                 .selectedProtocol = cur.selectedProtocol(),
                                                 .lastErrorCode = TunnelErrorCode::hostStartFailed,
                                                 .lastErrorMessage = kHostNotConfirmed}));
  clearReconnectDisconnectTailSuppression();
  awaitingFreshReconnectProof_ = false;
}

// ---------------------------------------------------------------------------
// Runtime refresh leases

std::optional<RuntimeRefreshLease> TunnelController::runtimeRefreshLeaseFrom(
    const runtime::RuntimeConfig& config, const QString& protocol, const QString& serverId,
    const std::optional<QString>& transportRescue) const {
  if (!config.refresh()) return std::nullopt;
  std::optional<QString> rescue = transportRescue;
  if (!rescue && config.xray() && config.xray()->transport().network() == QLatin1String("xhttp")) {
    rescue = QStringLiteral("xhttp");
  }
  return RuntimeRefreshLease{.recommendedAfter = config.refresh()->recommendedAfter(),
                             .staleAfter = config.refresh()->staleAfter(),
                             .expiresAt = config.expiresAt(),
                             .retryAfter = config.refresh()->retryAfter(),
                             .serverId = serverId,
                             .protocol = protocol,
                             .routingMode = config.routing().mode().wireName(),
                             .transportRescue = rescue};
}

// ---------------------------------------------------------------------------
// Connect

QCoro::Task<void> TunnelController::connect(ConnectRequest request) {
  auto self = shared_from_this();
  if (!mounted()) co_return;
  const Ref ref = *ref_;
  Attempt a;
  a.req = std::move(request);
  a.connectStart = a.req.connectAdmissionTime.value_or(nowUtc());
  a.cur = current();
  const bool failoverAllowed = failoverAllowedWhileActive_;
  failoverAllowedWhileActive_ = false;
  if (!a.req.allowWhileActive && !failoverAllowed && isActivePhase(a.cur.phase())) {
    log().warning(QStringLiteral("connect() called while tunnel is active (phase=%1). Ignoring.")
                      .arg(phaseLogText(a.cur.phase())));
    co_return;
  }
  if (a.req.allowWhileActive && !shouldDelegateActiveRuntimeSwitchToHost() &&
      clientPlatform() == QLatin1String("android") && a.cur.lockdownEnabled() &&
      (isActivePhase(a.cur.phase()) || a.cur.phase() == TunnelPhase::error)) {
    log().warning(
        QStringLiteral("Blocking Android active reprofile while lockdown proof is active."));
    dropConnectedWhileReconnecting_ = false;
    setValueWithoutTrace(a.cur.copyWith(Changes{.phase = TunnelPhase::blocked,
                                                .lastErrorCode = TunnelErrorCode::disconnectFailed,
                                                .lastErrorMessage = kAndroidLockdownReprofile}));
    co_return;
  }

  a.restoreServerId = preparedServerId_ ? preparedServerId_ : a.cur.serverId();
  a.restoreDisplayName =
      preparedServerDisplayName_ ? preparedServerDisplayName_ : a.cur.serverDisplayName();
  a.generation = beginOperationGeneration();
  clearPreparedServerPresentation();
  connectStartedAt_ = nowUtc();
  connectTelemetry_ = ConnectTelemetryStatus{};
  connectivityProbe_ = ConnectivityProbeStatus{};
  if (a.req.suppressDisconnectTailSnapshots) {
    stageReconnectDisconnectTailSuppression(a.cur);
  } else {
    clearReconnectDisconnectTailSuppression();
  }
  publish(QStringLiteral("connect_request_resolving_runtime_bundle"),
          a.cur.copyWith(Changes{.phase = TunnelPhase::resolvingRuntimeBundle,
                                 .serverId = a.req.serverId,
                                 .selectedProtocol = a.req.protocol,
                                 .clearLastErrorCode = true,
                                 .clearLastErrorMessage = true,
                                 .clearServerDisplayName = true}));
  a.allowCachedFallback = !a.req.allowWhileActive;
  a.gateCachedFallback = a.allowCachedFallback && !a.req.transportRescue;

  std::exception_ptr error;
  try {
    co_await runConnectSteps(a);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  co_await handleConnectFailure(a, error);
}

QCoro::Task<void> TunnelController::runConnectSteps(Attempt& a) {
  // Every stage throws on failure; handleConnectFailure turns the throw into
  // the snapshot the attempt ends in. A newer operation supersedes this one:
  // the host stage checks the generation around the host call, the one step
  // that is not taken back.
  const settings::SettingsSnapshot settings = co_await runConnectGates(a);
  const auto publicKey = co_await resolveRoutingAndDeviceKey(a);
  const FetchedBundle fetched = co_await fetchConnectBundle(a, publicKey, settings);
  const QString hostMode = fetched.hostRoutingMode.wireName();

  auto b = bridge();
  std::shared_ptr<runtime::RuntimeConfig> parsed;
  const QString handoff = co_await buildHostHandoff(a, fetched.bundleJson, settings, parsed);
  co_await reprofileActiveTunnel(a, b, hostMode);
  co_await startConnectHost(a, b, handoff, parsed, hostMode);
}

QCoro::Task<settings::SettingsSnapshot> TunnelController::runConnectGates(Attempt& a) {
  // Yields the person's settings once the protocol, session, update,
  // subscription and catalog gates have passed.
  const auto& req = a.req;
  const Ref ref = *ref_;
  co_await ensurePlatformSupportsProtocol(req.protocol);
  // The native host gate: on this system the bridge is always a real host
  // bridge, so it passes.
  auto stageStart = nowUtc();
  co_await ensureAuthenticatedSession(a.allowCachedFallback, req.protocol, req.serverId);
  recordStage(a, QStringLiteral("ensure_authenticated_session_ms"), stageStart);
  stageStart = nowUtc();
  co_await ensureNoRequiredUpdate(a.allowCachedFallback, req.protocol, req.serverId);
  recordStage(a, QStringLiteral("ensure_no_required_update_ms"), stageStart);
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
  if (req.protocol == QLatin1String("amneziawg") && req.routingMode == RoutingMode::smartTunnel) {
    try {
      co_await ref.container().future(tunnel::tunnelRuntimeCapabilitiesProvider);
    } catch (...) {
      // The capabilities never fail; an unreadable set counts as empty.
    }
  }
  const auto effective = resolveEffectiveRoutingMode(req.protocol, req.routingMode);
  setValueWithoutTrace(current().copyWith(Changes{.serverId = req.serverId,
                                                  .selectedProtocol = req.protocol,
                                                  .routingMode = effective.wireName(),
                                                  .clearLastErrorCode = true,
                                                  .clearLastErrorMessage = true,
                                                  .clearServerDisplayName = true}));
  a.inFetchSteps = true;
  const auto stageStart = nowUtc();
  auto publicKey = co_await resolveClientPublicKey(req.protocol);
  recordStage(a, QStringLiteral("resolve_client_public_key_ms"), stageStart);
  co_return publicKey;
}

QCoro::Task<TunnelController::FetchedBundle> TunnelController::fetchConnectBundle(
    Attempt& a, std::optional<QString> publicKey, const settings::SettingsSnapshot& settings) {
  // Yields the runtime bundle and the routing mode the host will run, which
  // the snapshot then shows.
  const auto& req = a.req;
  const auto fetchSession =
      co_await ensureAuthenticatedSession(a.allowCachedFallback, req.protocol, req.serverId);
  const auto stageStart = nowUtc();
  FetchedBundle fetched = co_await fetchRuntimeBundleForHost(
      a, fetchSession.accessToken.value_or(QString()), publicKey, settings);
  recordStage(a, QStringLiteral("fetch_runtime_bundle_ms"), stageStart);
  const auto hostMode = fetched.hostRoutingMode.wireName();
  if (current().routingMode() != hostMode) {
    publish(QStringLiteral("connect_runtime_bundle_routing_mode"),
            current().copyWith(Changes{.routingMode = hostMode}));
  }
  a.inFetchSteps = false;
  co_return fetched;
}

QCoro::Task<void> TunnelController::reprofileActiveTunnel(Attempt& a,
                                                          std::shared_ptr<TunnelHostBridge> b,
                                                          QString hostMode) {
  // A connect over an active tunnel either hands the switch to the host or
  // stops the tunnel first; a connect from idle does nothing here.
  const auto& req = a.req;
  if (req.allowWhileActive && shouldDelegateActiveRuntimeSwitchToHost()) {
    stageHostOwnedActiveRuntimeSwitch(req.protocol, hostMode, req.serverId, a.cur);
  } else if (req.allowWhileActive) {
    const auto stageStart = nowUtc();
    a.tunnelStopped = co_await disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
        b, req.protocol, hostMode, req.serverId, a.cur);
    recordStage(a, QStringLiteral("disconnect_active_tunnel_before_reprofile_ms"), stageStart);
  }
}

QCoro::Task<std::optional<std::chrono::milliseconds>> TunnelController::admitHostStart(
    Attempt& a, const runtime::RuntimeConfig& parsed, QString hostMode) {
  // Publishes starting_host and yields the host call's time limit, or
  // nothing when a newer operation or a withdrawn admission ends the attempt.
  const auto& req = a.req;
  const auto N = a.generation;
  const auto superseded = [&] {
    pendingLease_.reset();
    logConnectSummary(a, QStringLiteral("superseded_before_host_start"));
  };
  if (operationGeneration_ != N) {
    logConnectSummary(a, QStringLiteral("superseded_before_host_start"));
    co_return std::nullopt;
  }
  publish(QStringLiteral("connect_starting_host"),
          current().copyWith(Changes{.phase = TunnelPhase::startingHost,
                                     .serverId = req.serverId,
                                     .selectedProtocol = req.protocol,
                                     .routingMode = hostMode,
                                     .clearLastErrorCode = true,
                                     .clearLastErrorMessage = true}));
  a.bridgeStageStart = nowUtc();
  const Ref ref = *ref_;
  const auto timeout = ref.read(connectBridgeCallTimeoutProvider);
  pendingLease_ = runtimeRefreshLeaseFrom(parsed, req.protocol, req.serverId, req.transportRescue);
  // Geo rule sets: this system has no client-side cache of them (the tunnel
  // service fetches its own), so there is nothing to prepare.
  if (operationGeneration_ != N) {
    superseded();
    co_return std::nullopt;
  }
  if (req.beforeHostConnect) {
    const bool admitted = co_await req.beforeHostConnect();
    if (!admitted) {
      pendingLease_.reset();
      if (operationGeneration_ == N) {
        onConnectFailure();
        setValueWithoutTrace(a.cur);
      }
      logConnectSummary(a, QStringLiteral("auto_connect_admission_withdrawn"));
      co_return std::nullopt;
    }
  }
  if (operationGeneration_ != N) {
    superseded();
    co_return std::nullopt;
  }
  co_return timeout;
}

QCoro::Task<void> TunnelController::startConnectHost(Attempt& a,
                                                     std::shared_ptr<TunnelHostBridge> b,
                                                     QString handoff,
                                                     std::shared_ptr<runtime::RuntimeConfig> parsed,
                                                     QString hostMode) {
  // Hands the hand-off to the host; once it accepted, the runtime lease is
  // active and the host's own snapshot is reconciled in the background.
  const auto& req = a.req;
  const auto N = a.generation;
  const auto timeout = co_await admitHostStart(a, *parsed, hostMode);
  if (!timeout) co_return;
  std::exception_ptr hostError;
  try {
    co_await callBridgeConnect(b, handoff, *timeout);
  } catch (...) {
    hostError = std::current_exception();
  }
  pendingLease_.reset();
  if (hostError) std::rethrow_exception(hostError);
  if (operationGeneration_ != N) {
    logConnectSummary(a, QStringLiteral("superseded_after_bridge_connect"));
    co_return;
  }

  activeLease_ = runtimeRefreshLeaseFrom(*parsed, req.protocol, req.serverId, req.transportRescue);
  ++activeLeaseSerial_;
  runtimeRefreshRetryAt_.reset();
  warmRoutingAssetCache(*parsed);
  recordStage(a, QStringLiteral("bridge_connect_ms"), a.bridgeStageStart);
  logConnectSummary(a, QStringLiteral("bridge_connect_returned"));
  detach(reconcileHostSnapshotAfterConnect(b, N));
}

namespace {

// What a failure row publishes: its label, the reason logged when an active
// tunnel is restored instead, and the snapshot (the rows that take
// connectFailureSnapshot have theirs replaced by the caller).
struct ConnectFailureOutcome {
  QString label;
  QString restoreText;
  TunnelSnapshot snapshot = defaultIdleSnapshot();
};

ConnectFailureOutcome connectFailureOutcome(FailureRow row, const std::exception_ptr& error,
                                            const ConnectRequest& req) {
  const auto withTarget = [&](TunnelSnapshot s) {
    return s.copyWith(Changes{.serverId = req.serverId, .selectedProtocol = req.protocol});
  };
  const QString message = errorMessage(error);
  ConnectFailureOutcome out;
  switch (row) {
    case FailureRow::activeReprofile:
    case FailureRow::bridgeTimeout:
      // Handled on their own roads before this table.
      break;
    case FailureRow::updateRequired:
      out.label = QStringLiteral("update_required");
      out.restoreText = QStringLiteral("required update blocked active tunnel reprofile");
      out.snapshot = base(TunnelPhase::blocked)
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::updateRequired,
                                           .lastErrorMessage = message});
      break;
    case FailureRow::subscriptionBlocked:
      out.label = QStringLiteral("subscription_blocked");
      out.restoreText = QStringLiteral("subscription blocked before active tunnel reprofile");
      break;
    case FailureRow::protocolUnsupported:
      out.label = QStringLiteral("protocol_unsupported");
      out.restoreText = QStringLiteral("platform protocol guard blocked active tunnel reprofile");
      out.snapshot = withTarget(base(TunnelPhase::blocked))
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::protocolUnsupported,
                                           .lastErrorMessage = message});
      break;
    case FailureRow::sessionExpired:
      out.label = QStringLiteral("session_expired");
      out.restoreText = QStringLiteral("session expired before active tunnel reprofile");
      out.snapshot = base(TunnelPhase::blocked)
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::authenticationFailed,
                                           .lastErrorMessage = QStringLiteral("Сессия истекла.")});
      break;
    case FailureRow::controlPlane: {
      const auto* e = as<network::ControlPlaneException>(error);
      out.label = QStringLiteral("control_plane_error");
      out.restoreText =
          QStringLiteral("control plane error before active tunnel reprofile (status=%1)")
              .arg(e ? e->statusCode() : 0);
      break;
    }
    case FailureRow::format:
      out.label = QStringLiteral("runtime_bundle_invalid");
      out.restoreText =
          QStringLiteral("runtime bundle validation failed before active tunnel reprofile");
      out.snapshot = withTarget(base(TunnelPhase::error))
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::runtimeBundleInvalid,
                                           .lastErrorMessage =
                                               QStringLiteral("Ошибка runtime-конфигурации VPN.")});
      break;
    case FailureRow::unsupported:
      out.label = QStringLiteral("runtime_unsupported");
      out.restoreText =
          QStringLiteral("native host reported unsupported runtime before active tunnel reprofile");
      out.snapshot = withTarget(base(TunnelPhase::blocked))
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::protocolUnsupported,
                                           .lastErrorMessage = message});
      break;
    case FailureRow::other:
      out.label = QStringLiteral("unexpected_error");
      out.restoreText = QStringLiteral("unexpected error before active tunnel reprofile (%1)")
                            .arg(errorTypeName(error));
      out.snapshot =
          base(TunnelPhase::error)
              .copyWith(Changes{
                  .rawLastErrorCode = product_truth::stableCode(
                      product_truth::customerConnectFailureReasonFromError(error)),
                  .lastErrorMessage = QStringLiteral("Не удалось установить VPN-соединение.")});
      break;
  }
  return out;
}

}  // namespace

QCoro::Task<void> TunnelController::handleConnectFailure(Attempt& a, std::exception_ptr error) {
  // Publishes the one snapshot a failed attempt ends in; where an active
  // tunnel was kept through a reprofile, restores it and rethrows instead.
  const auto row = rowOf(error);
  const bool restore = a.req.allowWhileActive && !a.tunnelStopped && isTunnelPresent(a.cur.phase());

  if (row == FailureRow::controlPlane && a.inFetchSteps && !restore) {
    onConnectFailure();
    publish(QStringLiteral("runtime_bundle_fetch_failed"), connectFailureSnapshot(error));
    logConnectSummary(a, QStringLiteral("runtime_bundle_fetch_failed"));
    co_return;
  }
  if (row == FailureRow::activeReprofile) {
    publishActiveReprofileFailure(a, error);
    co_return;
  }
  if (row == FailureRow::bridgeTimeout) {
    co_await handleBridgeConnectTimeout(a, error, restore);
    co_return;
  }

  ConnectFailureOutcome out = connectFailureOutcome(row, error, a.req);
  if (restore) {
    co_await restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
        a.cur, out.restoreText, a.restoreDisplayName, a.restoreServerId);
    std::rethrow_exception(error);
  }
  onConnectFailure();
  if (row == FailureRow::subscriptionBlocked || row == FailureRow::controlPlane) {
    out.snapshot = connectFailureSnapshot(error);
  }
  if (row == FailureRow::format) {
    log().severe(QStringLiteral("runtime bundle validation failed (%1)").arg(errorMessage(error)));
  } else if (row == FailureRow::unsupported) {
    log().warning(QStringLiteral("connect() failed because runtime is unsupported (%1)")
                      .arg(errorText(error)));
  } else if (row == FailureRow::other) {
    log().severe(QStringLiteral("connect() failed (%1)").arg(errorTypeName(error)));
  }
  publish(out.label, out.snapshot);
  logConnectSummary(a, out.label);
}

void TunnelController::publishActiveReprofileFailure(Attempt& a, const std::exception_ptr& error) {
  // The active tunnel could not be stopped for the new runtime: the attempt
  // ends blocked (lockdown) or in error, on the target server.
  const auto& req = a.req;
  const auto* e = as<ActiveReprofileException>(error);
  const QString message = errorMessage(error);
  onConnectFailure();
  const auto routing = current().routingMode() ? current().routingMode() : a.cur.routingMode();
  const auto blocked = message == kAndroidLockdownReprofile;
  const TunnelSnapshot snapshot =
      a.cur.copyWith(Changes{.phase = blocked ? TunnelPhase::blocked : TunnelPhase::error,
                             .serverId = req.serverId,
                             .selectedProtocol = req.protocol,
                             .routingMode = routing,
                             .lastErrorCode = TunnelErrorCode::disconnectFailed,
                             .lastErrorMessage = message,
                             .clearConnectedSince = true,
                             .clearLastHandshakeAt = true});
  log().severe(QStringLiteral("active tunnel reprofile failed (%1)")
                   .arg(e && e->cause() ? errorTypeName(e->cause()) : QStringLiteral("null")));
  publish(QStringLiteral("active_reprofile_failed"), snapshot);
  logConnectSummary(a, QStringLiteral("active_reprofile_failed"));
}

QCoro::Task<void> TunnelController::handleBridgeConnectTimeout(Attempt& a, std::exception_ptr error,
                                                               bool restore) {
  // The host did not answer in time: a kept active tunnel is restored;
  // otherwise the host is told to disconnect and the attempt ends in error.
  // A superseded attempt publishes nothing.
  if (!mounted() || operationGeneration_ != a.generation) co_return;
  recordStage(a, QStringLiteral("bridge_connect_timeout_ms"), a.bridgeStageStart);
  const auto* e = as<BridgeConnectTimeoutException>(error);
  const auto timeout = e ? e->timeout() : std::chrono::milliseconds{0};
  const QString label = QStringLiteral("bridge_connect_timeout");
  if (restore) {
    const QString restoreText = QStringLiteral(
                                    "native bridge connect timed out before active tunnel "
                                    "reprofile (timeout=%1ms)")
                                    .arg(timeout.count());
    co_await restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
        a.cur, restoreText, a.restoreDisplayName, a.restoreServerId);
    logConnectSummary(a, label);
    co_return;
  }
  onConnectFailure();
  requestHostDisconnectAfterConnectTimeout(bridge(), timeout);
  log().severe(
      QStringLiteral("native bridge connect timed out (timeout=%1ms)").arg(timeout.count()));
  publish(label,
          base(TunnelPhase::error)
              .copyWith(Changes{.serverId = a.req.serverId, .selectedProtocol = a.req.protocol})
              .copyWith(Changes{.lastErrorCode = TunnelErrorCode::hostStartFailed,
                                .lastErrorMessage = kHostNoAnswer}));
  logConnectSummary(a, label);
}

// ---------------------------------------------------------------------------
// Private profile connect

QCoro::Task<bool> TunnelController::connectPrivateProfile(
    private_servers::PrivateServerProfile profile, bool allowWhileActive,
    std::function<QCoro::Task<bool>()> admission, UtcMicros admissionTime) {
  auto self = shared_from_this();
  if (!mounted()) co_return false;
  const Ref ref = *ref_;
  // The native host gate passes on this system (see connect).
  std::optional<session::SessionState> session;
  const auto value = ref.read(session::sessionControllerProvider);
  if (const auto* s = value.valueOrNull()) {
    session = *s;
  } else {
    session = co_await ref.container().future(session::sessionControllerProvider);
  }
  if (!session || !session->isAuthenticated()) {
    throw session::SessionExpiredException(QStringLiteral("No authenticated session"));
  }
  // The admission is awaited in a statement of its own: a co_await that a
  // short-circuit may skip miscompiles with one of our compilers.
  if (!admission) co_return false;
  const bool admitted = co_await admission();
  if (!admitted) co_return false;
  if (!ref.mounted()) co_return false;
  const TunnelSnapshot cur = current();
  if (!allowWhileActive && isActivePhase(cur.phase())) co_return false;
  if (clientPlatform() == QLatin1String("android") && cur.lockdownEnabled() &&
      (isActivePhase(cur.phase()) || cur.phase() == TunnelPhase::error)) {
    log().warning(
        QStringLiteral("Blocking Android active reprofile while lockdown proof is active."));
    dropConnectedWhileReconnecting_ = false;
    setValueWithoutTrace(cur.copyWith(Changes{.phase = TunnelPhase::blocked,
                                              .lastErrorCode = TunnelErrorCode::disconnectFailed,
                                              .lastErrorMessage = kAndroidLockdownReprofile}));
    co_return false;
  }
  const auto g = beginOperationGeneration();
  const UtcMicros start = admissionTime;
  const QString serverId = QStringLiteral("private:") + profile.id;
  const QString protocol = profile.protocolWireName;
  const auto savedActive = activeLease_;
  const auto savedActiveSerial = activeLeaseSerial_;
  const auto savedPending = pendingLease_;
  const auto savedRetryAt = runtimeRefreshRetryAt_;
  const auto savedPreparedId = preparedServerId_;
  const auto savedPreparedName = preparedServerDisplayName_;
  const auto savedServerName = preparedServerName_;
  auto b = bridge();
  const auto sessionId = QStringLiteral("private-%1-%2-%3")
                             .arg(profile.id)
                             .arg(start.time_since_epoch().count())
                             .arg(g);
  const QString profileEnvelope = profile.toHostEnvelopeJson(sessionId);
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["schema"] = kHostHandoffSchema;
  envelope["runtime_bundle_json"] = profileEnvelope.toStdString();
  envelope["_quellmark_client_connect_started_at_ms"] = connectStartMillis(start);
  const QString handoff = QString::fromStdString(envelope.dump());
  if (operationGeneration_ != g) co_return false;

  std::exception_ptr error;
  try {
    if (isActivePhase(cur.phase()) && !shouldDelegateActiveRuntimeSwitchToHost()) {
      co_await disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
          b, protocol, QStringLiteral("private_profile"), serverId, cur);
    }
    if (operationGeneration_ != g) co_return false;
    activeLease_.reset();
    ++activeLeaseSerial_;
    pendingLease_.reset();
    runtimeRefreshRetryAt_.reset();
    clearReconnectDisconnectTailSuppression();
    preparedServerId_ = serverId;
    preparedServerDisplayName_ = profile.name;
    preparedServerName_.reset();
    const auto serverName = profile.config.find("server_name");
    if (serverName != profile.config.end() && serverName->is_string()) {
      preparedServerName_ = QString::fromStdString(serverName->get<std::string>());
    }
    connectStartedAt_ = start;
    connectTelemetry_ = ConnectTelemetryStatus{};
    connectivityProbe_ = ConnectivityProbeStatus{};
    publish(
        QStringLiteral("private_profile_starting_host"),
        defaultIdleSnapshot().copyWith(Changes{.phase = TunnelPhase::startingHost,
                                               .serverId = serverId,
                                               .serverDisplayName = profile.name,
                                               .selectedProtocol = protocol,
                                               .routingMode = QStringLiteral("private_profile")}));
    co_await callBridgeConnect(b, handoff, ref.read(connectBridgeCallTimeoutProvider));
    if (operationGeneration_ != g) co_return false;
    detach(reconcileHostSnapshotAfterConnect(b, g));
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  if (const auto* timeout = as<BridgeConnectTimeoutException>(error)) {
    if (ref.mounted() && operationGeneration_ == g) {
      onConnectFailure();
      requestHostDisconnectAfterConnectTimeout(b, timeout->timeout());
      publish(
          QStringLiteral("private_profile_bridge_timeout"),
          defaultIdleSnapshot().copyWith(Changes{.phase = TunnelPhase::error,
                                                 .serverId = serverId,
                                                 .selectedProtocol = protocol,
                                                 .routingMode = QStringLiteral("private_profile"),
                                                 .lastErrorCode = TunnelErrorCode::hostStartFailed,
                                                 .lastErrorMessage = kHostNoAnswer}));
    }
    std::rethrow_exception(error);
  }
  if (ref.mounted() && operationGeneration_ == g) {
    const auto s = co_await refreshHostSnapshot(QStringLiteral("private_profile_connect_failed"));
    if (s.phase() == TunnelPhase::connected && s.serverId() == cur.serverId()) {
      activeLease_ = savedActive;
      activeLeaseSerial_ = savedActiveSerial;
      pendingLease_ = savedPending;
      runtimeRefreshRetryAt_ = savedRetryAt;
      preparedServerId_ = savedPreparedId;
      preparedServerDisplayName_ = savedPreparedName;
      preparedServerName_ = savedServerName;
    }
  }
  std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------
// Active runtime refresh

RuntimeRefreshStatus TunnelController::runtimeRefreshStatus() const {
  const auto now = nowUtc();
  RuntimeRefreshStatus s;
  s.supported = true;
  s.hasLease = activeLease_.has_value();
  s.inFlight = runtimeRefreshInFlight_.has_value() && !runtimeRefreshInFlight_->isCompleted();
  s.due = activeLease_ && activeLease_->isRefreshDue(now);
  if (activeLease_) {
    s.serverId = activeLease_->serverId;
    s.protocol = activeLease_->protocol;
    s.recommendedAfter = activeLease_->recommendedAfter;
    s.expiresAt = activeLease_->expiresAt;
  }
  s.retryAfter = runtimeRefreshRetryAt_;
  s.lastCheckedAt = runtimeRefreshLastCheckedAt_;
  s.lastAttemptedAt = runtimeRefreshLastAttemptedAt_;
  s.lastSucceededAt = runtimeRefreshLastSucceededAt_;
  s.lastFailedAt = runtimeRefreshLastFailedAt_;
  s.lastFailureType = runtimeRefreshLastFailureType_;
  s.lastSource = runtimeRefreshLastSource_;
  return s;
}

QCoro::Task<bool> TunnelController::refreshActiveRuntimeIfDue(QString source) {
  auto self = shared_from_this();
  if (runtimeRefreshInFlight_ && !runtimeRefreshInFlight_->isCompleted()) {
    auto running = *runtimeRefreshInFlight_;
    co_return co_await running.get();
  }
  auto flight = SharedResult<bool>::fromTask(runRuntimeRefresh(source));
  if (flight.isCompleted()) co_return co_await flight.get();
  runtimeRefreshInFlight_ = flight;
  const bool result = co_await flight.get();
  if (runtimeRefreshInFlight_ && runtimeRefreshInFlight_->isCompleted()) {
    runtimeRefreshInFlight_.reset();
  }
  co_return result;
}

QCoro::Task<bool> TunnelController::runRuntimeRefresh(QString source) {
  auto self = shared_from_this();
  if (!mounted()) co_return false;
  const auto now = nowUtc();
  runtimeRefreshLastCheckedAt_ = now;
  runtimeRefreshLastSource_ = source;
  if (!activeLease_ || (runtimeRefreshRetryAt_ && now < *runtimeRefreshRetryAt_) ||
      !activeLease_->isRefreshDue(now)) {
    co_return false;
  }
  const RuntimeRefreshLease lease = *activeLease_;
  const auto leaseSerial = activeLeaseSerial_;
  auto b = bridge();
  std::optional<TunnelSnapshot> read;
  try {
    read = co_await b->getSnapshot();
  } catch (...) {
    const auto type = errorTypeName(std::current_exception());
    log().warning(QStringLiteral("Runtime refresh skipped: host snapshot unavailable (source=%1, "
                                 "error=%2).")
                      .arg(source, type));
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = QStringLiteral("snapshot_unavailable:") + type;
    co_return false;
  }
  const TunnelSnapshot h = *read;
  auto f = failClosedConnectedSnapshotWithoutProof(h, false);
  if (f.phase() != h.phase() || f.lastErrorCode() != h.lastErrorCode() ||
      f.lastErrorMessage() != h.lastErrorMessage()) {
    if (lease.isStale(now) && lease.matches(h)) {
      f = h.copyWith(Changes{.phase = TunnelPhase::blocked,
                             .lastErrorCode = TunnelErrorCode::runtimeBundleInvalid,
                             .lastErrorMessage = QStringLiteral(
                                 "Active runtime bundle is stale; refusing connected tunnel "
                                 "without fresh runtime proof.")});
    }
    publish(QStringLiteral("runtime_refresh_host_proof_guard"), f);
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = f.phase() == TunnelPhase::blocked
                                         ? QStringLiteral("stale_runtime_proof")
                                         : QStringLiteral("missing_connected_proof");
    co_return false;
  }
  if (h.phase() != TunnelPhase::connected && h.phase() != TunnelPhase::degraded) co_return false;
  const auto retryAt = now + lease.retryAfter;
  const auto staleBlocked = [&](const QString& message) {
    if (lease.isStale(now)) {
      setValueWithoutTrace(
          h.copyWith(Changes{.phase = TunnelPhase::blocked,
                             .lastErrorCode = TunnelErrorCode::runtimeBundleInvalid,
                             .lastErrorMessage = message}));
    }
  };
  if (!lease.matches(h)) {
    runtimeRefreshRetryAt_ = retryAt;
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = QStringLiteral("runtime_identity_mismatch");
    staleBlocked(
        QStringLiteral("Active runtime bundle is stale and no longer matches the refresh "
                       "lease."));
    log().warning(QStringLiteral("Runtime refresh skipped because active host identity no longer "
                                 "matches the refresh lease (source=%1, retryAt=%2).")
                      .arg(source, retryAtText(retryAt)));
    co_return false;
  }
  if (clientPlatform() == QLatin1String("android") && h.lockdownEnabled()) {
    runtimeRefreshRetryAt_ = retryAt;
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = QStringLiteral("android_lockdown_active");
    log().warning(QStringLiteral("Runtime refresh skipped because Android lockdown proof is "
                                 "active; preserving the active tunnel until retry_after "
                                 "(source=%1, retryAt=%2).")
                      .arg(source, retryAtText(retryAt)));
    co_return false;
  }
  log().info(QStringLiteral("Refreshing active runtime at safe boundary (source=%1, platform=%2, "
                            "serverId=%3, protocol=%4).")
                 .arg(source, clientPlatform(), lease.serverId, lease.protocol));
  runtimeRefreshLastAttemptedAt_ = now;
  const auto mode = runtime::RoutingMode::fromWire(lease.routingMode);
  std::exception_ptr error;
  try {
    ConnectRequest request;
    request.allowWhileActive = true;
    request.protocol = lease.protocol;
    request.routingMode = mode ? *mode : RoutingMode(RoutingMode::fullTunnel);
    request.serverId = lease.serverId;
    request.suppressDisconnectTailSnapshots = true;
    request.transportRescue = lease.transportRescue;
    std::exception_ptr first;
    try {
      co_await connect(request);
    } catch (...) {
      first = std::current_exception();
    }
    if (first) {
      if (lease.transportRescue == QStringLiteral("xhttp") &&
          isFormatError(first, "transport_rescue_not_granted")) {
        request.transportRescue.reset();
        co_await connect(request);
      } else {
        std::rethrow_exception(first);
      }
    }
    if (!(activeLease_ && activeLeaseSerial_ != leaseSerial && !activeLease_->isStale(nowUtc()))) {
      throw StateError(QStringLiteral("No fresh runtime lease was accepted by the host"));
    }
    runtimeRefreshRetryAt_.reset();
    runtimeRefreshLastSucceededAt_ = nowUtc();
    runtimeRefreshLastFailureType_.reset();
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  runtimeRefreshRetryAt_ = retryAt;
  runtimeRefreshLastFailedAt_ = nowUtc();
  runtimeRefreshLastFailureType_ = errorTypeName(error);
  staleBlocked(
      QStringLiteral("Active runtime bundle is stale and refresh failed at safe boundary."));
  log().warning(QStringLiteral("Runtime refresh failed at safe boundary; preserving active tunnel "
                               "until retry_after (source=%1, retryAt=%2, error=%3).")
                    .arg(source, retryAtText(retryAt), errorTypeName(error)));
  co_return false;
}

}  // namespace qm::client::vpn
