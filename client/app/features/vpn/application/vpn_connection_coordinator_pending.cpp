// Minimal stand-ins for the candidate loop, the connect proofs, arming and
// observation, until their own files replace this one: the first resolved
// target is connected once, no proof is awaited and nothing is armed or
// observed.

#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/vpn_catalog_repository.hpp"
#include "client/app/features/settings/settings_repository.hpp"
#include "client/app/features/subscription/customer_connect_failure.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

// Resolves straight from the catalogue, the selection and the settings, with no check of session,
// subscription or host capabilities. The failover file defines the same member, so only one of the
// two can be linked into a program.
QCoro::Task<QList<ResolvedVpnConnectTarget>> VpnConnectionCoordinator::resolveConnectCandidates(
    std::optional<runtime::RoutingMode> routingModeOverride,
    std::optional<VpnTransportMode> transportModeOverride) {
  auto self = shared_from_this();
  auto catalog = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
  const auto snapshot = co_await catalog->fetchForCurrentSession(std::chrono::seconds{300});
  const auto selection = co_await catalog->restoreSelection();
  const auto settings =
      co_await ref_.container().read(settings::settingsRepositoryProvider)->load();
  QList<VpnCatalogServer> servers;
  for (const auto& server : snapshot.servers) servers.append(VpnCatalogServer::fromRecord(server));
  ResolveVpnConnectOptions options;
  options.transportModeOverride = transportModeOverride;
  // The saved country and server are honoured, but the protocol preference is always passed as
  // automatic, whatever the selection holds. The resolved routing mode is not saved.
  co_return resolveVpnConnectCandidates(
      servers, clientPlatform(), routingModeOverride.value_or(settings.routingMode),
      VpnTargetSelection{selection.countryCode, selection.serverId,
                         VpnProtocolPreference::automatic},
      options);
}

// Makes a single connectInner call with default options, so no candidate, deadline or attempt id
// is chosen here and a failure goes straight to the caller.
QCoro::Task<void> VpnConnectionCoordinator::connectManagedCandidates(ConnectRequestRecord request,
                                                                     std::int64_t g) {
  co_await connectInner(std::move(request), g, ConnectInnerOptions{});
}

// Checks only that the connect is still the current one. The stage is left untouched, so the
// caller keeps whatever value it set before.
QCoro::Task<void> VpnConnectionCoordinator::awaitConnectProofs(std::optional<TunnelSnapshot>,
                                                               std::int64_t g,
                                                               std::optional<UtcInstant>,
                                                               ResolvedVpnConnectTarget,
                                                               std::shared_ptr<ConnectionStage>) {
  throwIfConnectSuperseded(g);
  // Makes the function a coroutine, so a supersede exception travels in the task and surfaces
  // where it is awaited.
  co_return;
}

QCoro::Task<void> VpnConnectionCoordinator::throwManagedIngressCandidateFailure(
    std::exception_ptr cause, ConnectionStage) {
  // Passes the cause on unwrapped, so the caller meets the original exception type; the cause must
  // not be null.
  std::rethrow_exception(cause);
  // Not reached at run time, but without a co_return the function would not be a coroutine and
  // would throw directly at the call.
  co_return;
}

// Separates only unsupported protocols from the rest, so a timeout counts as failed here.
VpnConnectionCoordinator::StageResult VpnConnectionCoordinator::stageResultForConnectFailure(
    const std::exception_ptr& error) const {
  try {
    std::rethrow_exception(error);
  } catch (const subscription::PlatformProtocolUnsupportedException&) {
    return StageResult::unsupported;
  } catch (...) {
    return StageResult::failed;
  }
}

// A plain StateError, which stageResultForConnectFailure above reports as failed.
std::exception_ptr VpnConnectionCoordinator::failoverBudgetExhaustedError(
    std::optional<QString> lastFailure) const {
  QString message = QStringLiteral("Managed ingress failover exhausted its total attempt budget.");
  if (lastFailure) message += QStringLiteral(" Last failure: ") + *lastFailure;
  return std::make_exception_ptr(StateError(message));
}

UtcInstant VpnConnectionCoordinator::failoverNow() const {
  return clock().nowUtc();
}

// Takes only the values it is given: probe and telemetry are ignored, and an absent snapshot stays
// absent in the record.
void VpnConnectionCoordinator::reportAttemptDiagnosis(
    CandidateClass candidateClass, bool connected, std::optional<ConnectivityProbeStatus>,
    EarlyDisconnectOutcome outcome, std::optional<TunnelSnapshot> snapshot, StageResult stageResult,
    const ResolvedVpnConnectTarget& target, ConnectionStage stage,
    std::optional<ConnectTelemetryStatus>) {
  if (!networkDiagnosisReporter_) return;
  diagnostics::NetworkDiagnosisAttempt attempt;
  attempt.candidateClass = candidateClass;
  attempt.connected = connected;
  attempt.earlyDisconnectOutcome = outcome;
  attempt.snapshot = std::move(snapshot);
  attempt.stageResult = stageResult;
  attempt.targetServerId = target.serverId;
  attempt.targetProtocol = target.protocol;
  attempt.stage = stage;
  detach(networkDiagnosisReporter_->recordAttempt(std::move(attempt)));
}

// Leaves no attempt pending and starts no timer, so nothing waits for observeTunnelSnapshot to
// finish it.
void VpnConnectionCoordinator::armNetworkDiagnosisObservation(CandidateClass,
                                                              const ResolvedVpnConnectTarget&) {}

void VpnConnectionCoordinator::observeTunnelSnapshot(const TunnelSnapshot&) {}

// Starts no run, so neither the flag nor the generation is raised by a manual connect here.
void VpnConnectionCoordinator::scheduleAutoConnectArming() {}

// Flag and generation change together, so a generation number taken before the call no longer
// matches afterwards.
void VpnConnectionCoordinator::cancelAutoConnectArming() {
  armingActive_ = false;
  ++armingGeneration_;
}

}  // namespace qm::client::vpn
