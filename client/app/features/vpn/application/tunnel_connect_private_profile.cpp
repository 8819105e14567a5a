// The private-profile connect: a person's own server profile handed to the
// host over the connect road's host call.

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/vpn/application/host_handoff.hpp"
#include "client/app/features/vpn/application/tunnel_connect_steps.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using tunnel::TunnelHostBridge;
using Changes = TunnelSnapshot::Changes;
using namespace connect_steps;

namespace {

const QString kPrivateProfileRoutingMode = QStringLiteral("private_profile");

// The host hand-off of a private profile: its host envelope under a session id
// of this profile, start and operation.
QString privateProfileHandoff(const private_servers::PrivateServerProfile& profile, UtcMicros start,
                              std::int64_t g) {
  const auto sessionId = QStringLiteral("private-%1-%2-%3")
                             .arg(profile.id)
                             .arg(start.time_since_epoch().count())
                             .arg(g);
  const QString profileEnvelope = profile.toHostEnvelopeJson(sessionId);
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["schema"] = kHostHandoffSchema;
  envelope["runtime_bundle_json"] = profileEnvelope.toStdString();
  envelope["_quellmark_client_connect_started_at_ms"] = connectStartMillis(start);
  return QString::fromStdString(envelope.dump());
}

}  // namespace

// What a private-profile connect takes back when it fails while the tunnel it
// meant to replace is still connected.
struct TunnelController::RuntimeLeaseState {
  std::optional<RuntimeRefreshLease> active;
  std::uint64_t activeSerial = 0;
  std::optional<RuntimeRefreshLease> pending;
  std::optional<UtcMicros> retryAt;
  std::optional<QString> preparedId;
  std::optional<QString> preparedName;
  std::optional<QString> serverName;
};

// ---------------------------------------------------------------------------
// Private profile connect

QCoro::Task<bool> TunnelController::connectPrivateProfile(
    private_servers::PrivateServerProfile profile, bool allowWhileActive,
    std::function<QCoro::Task<bool>()> admission, UtcMicros admissionTime) {
  auto self = shared_from_this();
  if (!mounted()) co_return false;
  const Ref ref = *ref_;
  // The native host gate passes on this system (see connect).
  co_await requirePrivateProfileSession(ref);
  // The admission is awaited in a statement of its own: a co_await that a
  // short-circuit may skip miscompiles with one of our compilers.
  if (!admission) co_return false;
  const bool admitted = co_await admission();
  if (!admitted) co_return false;
  if (!ref.mounted()) co_return false;
  const TunnelSnapshot cur = current();
  if (!allowWhileActive && isActivePhase(cur.phase())) co_return false;
  if (blocksAndroidActiveReprofile(cur)) {
    publishAndroidLockdownReprofileBlock(cur);
    co_return false;
  }
  const auto g = beginOperationGeneration();
  const RuntimeLeaseState saved = saveRuntimeLeaseState();
  auto b = bridge();
  const QString handoff = privateProfileHandoff(profile, admissionTime, g);
  if (operationGeneration_ != g) co_return false;

  std::exception_ptr error;
  try {
    co_return co_await startPrivateProfileHost(ref, b, profile, handoff, cur, g, admissionTime);
  } catch (...) {
    error = std::current_exception();
  }
  co_await settlePrivateProfileFailure(ref, b, profile, error, cur, saved, g);
  std::rethrow_exception(error);
}

QCoro::Task<void> TunnelController::requirePrivateProfileSession(const Ref& ref) {
  // Returns once the session is authenticated; throws that it expired otherwise.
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
}

QCoro::Task<bool> TunnelController::startPrivateProfileHost(
    const Ref& ref, std::shared_ptr<TunnelHostBridge> b,
    const private_servers::PrivateServerProfile& profile, QString handoff, TunnelSnapshot cur,
    std::int64_t g, UtcMicros start) {
  // Yields true once the host took the profile (its snapshot then reconciled
  // in the background), false when a newer operation superseded this one.
  const QString serverId = QStringLiteral("private:") + profile.id;
  const QString protocol = profile.protocolWireName;
  if (isActivePhase(cur.phase()) && !shouldDelegateActiveRuntimeSwitchToHost()) {
    co_await disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
        b, protocol, kPrivateProfileRoutingMode, serverId, cur);
  }
  if (operationGeneration_ != g) co_return false;
  publishPrivateProfileHostStart(profile, start);
  co_await callBridgeConnect(b, handoff, ref.read(connectBridgeCallTimeoutProvider));
  if (operationGeneration_ != g) co_return false;
  detach(reconcileHostSnapshotAfterConnect(b, g));
  co_return true;
}

void TunnelController::publishPrivateProfileHostStart(
    const private_servers::PrivateServerProfile& profile, UtcMicros start) {
  // Drops the managed runtime's leases, shows the profile's server and
  // publishes starting_host.
  const QString serverId = QStringLiteral("private:") + profile.id;
  const QString protocol = profile.protocolWireName;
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
  publish(QStringLiteral("private_profile_starting_host"),
          defaultIdleSnapshot().copyWith(Changes{.phase = TunnelPhase::startingHost,
                                                 .serverId = serverId,
                                                 .serverDisplayName = profile.name,
                                                 .selectedProtocol = protocol,
                                                 .routingMode = kPrivateProfileRoutingMode}));
}

QCoro::Task<void> TunnelController::settlePrivateProfileFailure(
    const Ref& ref, std::shared_ptr<TunnelHostBridge> b,
    const private_servers::PrivateServerProfile& profile, std::exception_ptr error,
    TunnelSnapshot cur, RuntimeLeaseState saved, std::int64_t g) {
  // A host timeout ends in error and asks the host to disconnect; any other
  // failure gives back the leases and presentation when the previous tunnel
  // is still connected. The caller rethrows either way.
  if (const auto* timeout = as<BridgeConnectTimeoutException>(error)) {
    if (ref.mounted() && operationGeneration_ == g) {
      onConnectFailure();
      requestHostDisconnectAfterConnectTimeout(b, timeout->timeout());
      publish(QStringLiteral("private_profile_bridge_timeout"),
              defaultIdleSnapshot().copyWith(
                  Changes{.phase = TunnelPhase::error,
                          .serverId = QStringLiteral("private:") + profile.id,
                          .selectedProtocol = profile.protocolWireName,
                          .routingMode = kPrivateProfileRoutingMode,
                          .lastErrorCode = TunnelErrorCode::hostStartFailed,
                          .lastErrorMessage = kHostNoAnswer}));
    }
    co_return;
  }
  if (ref.mounted() && operationGeneration_ == g) {
    const auto s = co_await refreshHostSnapshot(QStringLiteral("private_profile_connect_failed"));
    if (s.phase() == TunnelPhase::connected && s.serverId() == cur.serverId()) {
      restoreRuntimeLeaseState(saved);
    }
  }
}

TunnelController::RuntimeLeaseState TunnelController::saveRuntimeLeaseState() const {
  return RuntimeLeaseState{.active = activeLease_,
                           .activeSerial = activeLeaseSerial_,
                           .pending = pendingLease_,
                           .retryAt = runtimeRefreshRetryAt_,
                           .preparedId = preparedServerId_,
                           .preparedName = preparedServerDisplayName_,
                           .serverName = preparedServerName_};
}

void TunnelController::restoreRuntimeLeaseState(const RuntimeLeaseState& saved) {
  activeLease_ = saved.active;
  activeLeaseSerial_ = saved.activeSerial;
  pendingLease_ = saved.pending;
  runtimeRefreshRetryAt_ = saved.retryAt;
  preparedServerId_ = saved.preparedId;
  preparedServerDisplayName_ = saved.preparedName;
  preparedServerName_ = saved.serverName;
}

}  // namespace qm::client::vpn
