// The tunnel controller's Apple-only pieces as this system builds them: the
// hooks the shared code calls, each returning at its platform test. The
// Apple builds' probe, gate, cached recovery and permission-recovery parser
// are not built here.

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {

namespace {

std::atomic<bool> gTunnelHttpProxy{false};

using phase_rules::log;

bool isApplePlatform(const QString& platform) {
  return platform == QLatin1String("macos") || platform == QLatin1String("ios");
}

}  // namespace

bool requiresAppleXrayHttpsProof(const TunnelSnapshot& s, const QString& platform) {
  const auto protocol = [&](const std::optional<QString>& p) {
    return p && *p == QLatin1String("xray.reality");
  };
  return !s.isPrivateProfile() && isApplePlatform(platform.trimmed().toLower()) &&
         (protocol(s.protocol()) || protocol(s.selectedProtocol()));
}

bool hasAppleXrayRouteAndDnsProof(const TunnelSnapshot& s) {
  if (s.enforceRoutesEnabled() != true) return false;
  const bool networks = s.includeAllNetworksEnabled() == true ||
                        (s.includeAllNetworksEnabled() == false &&
                         s.killSwitchMode() == QStringLiteral("off") && !s.killSwitchArmed());
  return networks && s.strictDnsRequired() == true && s.strictDnsApplied() == true;
}

bool tunnelHttpProxyEnabled() {
  return gTunnelHttpProxy.load();
}

void TunnelController::startAppleXrayEgressProofIfNeeded(const TunnelSnapshot& s) {
  if (!mounted() || !requiresAppleXrayHttpsProof(s, clientPlatform())) return;
  // The probe runs only in the Apple builds.
}

TunnelSnapshot TunnelController::guardAppleXrayConnectedSnapshot(const TunnelSnapshot& s) const {
  // Without the Apple builds' probe there is nothing to gate on.
  return s;
}

void TunnelController::syncTunnelHttpProxy(const TunnelSnapshot&) {
  // Only macOS routes the client's own requests through the tunnel's proxy.
  gTunnelHttpProxy.store(false);
}

QCoro::Task<void> TunnelController::reconnectCachedMacosInitialRuntime(
    QString stage, QString proofFailure, std::optional<QString> errorCode) {
  auto self = shared_from_this();
  const TunnelSnapshot cur = current();
  QVariantMap proof;
  proof.insert(QStringLiteral("stage"), stage);
  proof.insert(QStringLiteral("proof_failure"), proofFailure);
  if (errorCode) proof.insert(QStringLiteral("error_code"), *errorCode);
  proof.insert(QStringLiteral("operation_generation"),
               QVariant::fromValue<qlonglong>(operationGeneration_));
  proof.insert(QStringLiteral("phase"), tunnel::toString(cur.phase()));
  proof.insert(QStringLiteral("bytes_up"), QVariant::fromValue<qlonglong>(cur.bytesUp()));
  proof.insert(QStringLiteral("bytes_down"), QVariant::fromValue<qlonglong>(cur.bytesDown()));
  const auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) proof.insert(QLatin1String(key), *v);
  };
  flag("strict_dns_required", cur.strictDnsRequired());
  flag("strict_dns_applied", cur.strictDnsApplied());
  flag("enforce_routes_enabled", cur.enforceRoutesEnabled());
  flag("include_all_networks_enabled", cur.includeAllNetworksEnabled());
  proof.insert(QStringLiteral("kill_switch_armed"), cur.killSwitchArmed());
  if (cur.killSwitchMode()) proof.insert(QStringLiteral("kill_switch_mode"), *cur.killSwitchMode());
  proof.insert(QStringLiteral("retry_mode"), QStringLiteral("native_cached_runtime_only"));
  proof.insert(QStringLiteral("retry_limit"), 1);
  recordStateTrace(QStringLiteral("macos_initial_runtime_proof_failure"), cur, proofFailure, false);
  if (!stateTraceEvents_.empty()) stateTraceEvents_.back().recoveryProof = proof;
  log().info(QStringLiteral("[MACOS-RUNTIME-RECOVERY] ") +
             QString::fromUtf8(
                 QJsonDocument(QJsonObject::fromVariantMap(proof)).toJson(QJsonDocument::Compact)));
  // No cached first runtime exists outside the Apple builds.
  throw StateError(QStringLiteral("macos_initial_recovery_cache_unavailable"));
  co_return;
}

}  // namespace qm::client::vpn
