// The person's own servers: a connect without failover, cooldowns, network
// diagnosis or arming, proven by a simple match of the host's snapshot; and
// a delete that never leaves a tunnel to the deleted profile running or
// resumable on the host, never disturbs a tunnel to another server, runs one
// at a time and writes each of its steps to the diagnostic log.

#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/product_truth/domain/customer_connection_proof.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

namespace {

QString privateServerId(const QString& profileId) {
  return QStringLiteral("private:") + profileId;
}

// The admission the controller asks just before its host connect: the
// request must still be current, and an automatic one re-checked.
QCoro::Task<bool> admitPrivateConnect(std::function<void()> ensureCurrent,
                                      std::function<QCoro::Task<bool>()> autoConnectAdmission) {
  ensureCurrent();
  bool admitted = true;
  if (autoConnectAdmission) admitted = co_await autoConnectAdmission();
  ensureCurrent();
  co_return admitted;
}

bool isFailClosed(TunnelPhase phase) {
  return phase == TunnelPhase::error || phase == TunnelPhase::blocked ||
         phase == TunnelPhase::permissionRequired;
}

}  // namespace

void VpnConnectionCoordinator::endNetworkDiagnosisObservationWithoutReport() {
  if (networkDiagnosisTimer_) networkDiagnosisTimer_->cancel();
  networkDiagnosisTimer_.reset();
  pendingNetworkDiagnosisAttempt_.reset();
}

QCoro::Task<void> VpnConnectionCoordinator::connectPrivateProfile(
    private_servers::PrivateServerProfile profile, UtcInstant admittedAt, bool allowWhileActive,
    std::int64_t g, VpnConnectInitiator initiator) {
  auto self = shared_from_this();
  if (initiator == VpnConnectInitiator::manual) {
    co_await ensureForegroundPermission();
    throwIfConnectSuperseded(g);
  }

  auto tunnel = controller();
  co_await tunnel->state();
  const auto baseline = co_await readHostSnapshotForConnectProofBaseline();
  throwIfConnectSuperseded(g);
  // Without a reprofile, a tunnel that is already up (to this profile or
  // another server) is left as it is.
  if (!allowWhileActive && baseline && baseline->isActive()) co_return;

  auto repository = ref_.container().read(private_servers::privateServerRepositoryProvider);
  co_await repository->select(profile.id);
  throwIfConnectSuperseded(g);
  ref_.container().invalidate(private_servers::selectedPrivateServerProvider);
  endNetworkDiagnosisObservationWithoutReport();

  const std::function<QCoro::Task<bool>()> admission = privateConnectAdmission(g);
  const bool started =
      co_await tunnel->connectPrivateProfile(profile, allowWhileActive, admission, admittedAt);
  if (!started) co_return;
  throwIfConnectSuperseded(g);
  co_await awaitPrivateProfileProof(tunnel, profile, baseline, g);

  if (initiator == VpnConnectInitiator::manual) {
    const auto hooks = ref_.container().read(autoConnectSuppressionHooksProvider);
    if (hooks.clearSuppressionAfterManualSuccess) {
      co_await hooks.clearSuppressionAfterManualSuccess();
    }
  }
}

std::function<QCoro::Task<bool>()> VpnConnectionCoordinator::privateConnectAdmission(
    std::int64_t g) {
  // The admission the controller asks before its host call: the request
  // still current (`g`), and an automatic one admitted again.
  std::weak_ptr<VpnConnectionCoordinator> weak = weak_from_this();
  auto ensureCurrent = [weak, g] {
    auto c = weak.lock();
    if (!c) throw ConnectSupersededException();
    c->throwIfConnectSuperseded(g);
  };
  std::function<QCoro::Task<bool>()> autoAdmission;
  if (activeConnectRequest_) autoAdmission = activeConnectRequest_->autoConnectAdmission;
  return
      [ensureCurrent, autoAdmission] { return admitPrivateConnect(ensureCurrent, autoAdmission); };
}

QCoro::Task<void> VpnConnectionCoordinator::awaitPrivateProfileProof(
    std::shared_ptr<CoordinatorTunnelControl> tunnel,
    const private_servers::PrivateServerProfile& profile, std::optional<TunnelSnapshot> baseline,
    std::int64_t g) {
  // Returns once the host shows the profile connected, fresh against the
  // baseline and proven; throws when it failed closed or was not confirmed
  // in time (a matching tunnel left active is disconnected first).
  auto self = shared_from_this();
  const QString expectedServerId = privateServerId(profile.id);
  const QString expectedProtocol = profile.protocolWireName;
  const auto timeout = ref_.container().read(connectHostProofTimeoutProvider);
  const auto interval = ref_.container().read(connectHostProofPollIntervalProvider);
  Stopwatch stopwatch(clock());
  stopwatch.start();
  for (;;) {
    const auto snapshot =
        co_await tunnel->refreshHostSnapshot(QStringLiteral("private_profile_native_proof"), true);
    throwIfConnectSuperseded(g);
    const auto& protocol =
        snapshot.selectedProtocol() ? snapshot.selectedProtocol() : snapshot.protocol();
    const bool match = snapshot.serverId() == expectedServerId && protocol == expectedProtocol;
    const bool fresh = snapshot.connectedSince().has_value() &&
                       (!baseline || baseline->connectedSince() != snapshot.connectedSince());
    const auto proof = product_truth::evaluateCustomerConnectionProof(
        ref_.container().read(product_truth::compiledClientProductContractProvider), snapshot);
    if (match && fresh && proof.isSufficient()) co_return;
    if (match && isFailClosed(snapshot.phase())) {
      throw StateError(QStringLiteral("Private server connection ") +
                       tunnel::toString(snapshot.phase()));
    }
    if (stopwatch.elapsed() >= timeout) {
      if (match && snapshot.isActive()) {
        diagLine(QStringLiteral(
            "[CONNECT] Disconnect requested (the private server's connection was not confirmed)"));
        try {
          co_await tunnel->disconnect(false);
        } catch (...) {
          // The connect's own failure below is what the caller must see.
        }
      }
      throw StateError(
          QStringLiteral("Private server connection was not confirmed by the VPN service"));
    }
    co_await sleepFor(clock(), interval);
    throwIfConnectSuperseded(g);
  }
}

QCoro::Task<void> VpnConnectionCoordinator::deletePrivateProfile(
    private_servers::PrivateServerProfile profile) {
  auto self = shared_from_this();
  const auto earlier = privateProfileDeleteFlight_;
  auto stopwatch = std::make_shared<Stopwatch>(clock());
  stopwatch->start();
  auto stage = std::make_shared<QString>(QStringLiteral("admission_begin"));

  SharedResult<void> flight;
  const auto id = ++flightSerial_;
  privateProfileDeleteFlight_ = flight;
  privateProfileDeleteFlightId_ = id;
  std::weak_ptr<VpnConnectionCoordinator> weak = weak_from_this();
  auto clear = [weak, id, stopwatch] {
    stopwatch->stop();
    auto c = weak.lock();
    if (!c || c->privateProfileDeleteFlightId_ != id) return;
    c->privateProfileDeleteFlight_.reset();
    c->privateProfileDeleteFlightId_ = 0;
  };
  detach(driveFlight(flight, runPrivateProfileDelete(std::move(profile), earlier, stopwatch, stage),
                     clear));
  co_await flight.get();
}

QCoro::Task<void> VpnConnectionCoordinator::runPrivateProfileDelete(
    private_servers::PrivateServerProfile profile, std::optional<SharedResult<void>> earlier,
    std::shared_ptr<Stopwatch> stopwatch, std::shared_ptr<QString> stage) {
  auto self = shared_from_this();
  const auto recordStage = [this, stopwatch, stage](const QString& name) {
    *stage = name;
    diagLine(QStringLiteral("[PRIVATE-DELETE] stage=") + name + QStringLiteral(" elapsed_ms=") +
             QString::number(stopwatch->elapsedMilliseconds().count()));
  };

  std::exception_ptr error;
  try {
    recordStage(QStringLiteral("admission_begin"));
    if (earlier) {
      // Deletes run one after the other; the earlier one's failure is its
      // own caller's, not a reason to refuse this one.
      try {
        co_await earlier->get();
      } catch (...) {
      }
    }

    auto tunnel = controller();
    co_await tunnel->state();
    const auto snapshot = co_await tunnel->refreshHostSnapshot(
        QStringLiteral("private_profile_delete_admission"), true);
    const QString ownServerId = privateServerId(profile.id);
    const bool connectedElsewhere = snapshot.phase() == TunnelPhase::connected &&
                                    snapshot.serverId().has_value() &&
                                    *snapshot.serverId() != ownServerId;
    const bool busy =
        (connectedElsewhere && connectFlight_.has_value()) ||
        (!connectedElsewhere && snapshot.isActive() && snapshot.serverId() != ownServerId);
    if (busy) throw StateError(QStringLiteral("private_profile_delete_busy"));

    if (!connectedElsewhere) {
      recordStage(QStringLiteral("disconnect_begin"));
      const QString cause = QStringLiteral("the person deleted the private server in use");
      co_await disconnectFor(true, cause);
      recordStage(QStringLiteral("disconnect_complete"));
      recordStage(QStringLiteral("native_forget_begin"));
      co_await bridge()->forgetResumableRuntimeProfile();
      recordStage(QStringLiteral("native_forget_complete"));
    }

    recordStage(QStringLiteral("vault_delete_begin"));
    auto repository = ref_.container().read(private_servers::privateServerRepositoryProvider);
    co_await repository->remove(profile.id);
    recordStage(QStringLiteral("vault_delete_complete"));
    ref_.container().invalidate(private_servers::selectedPrivateServerProvider);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    diagLine(QStringLiteral("[PRIVATE-DELETE] failed_stage=") + *stage +
             QStringLiteral(" error_type=") + errorTypeName(error) +
             QStringLiteral(" elapsed_ms=") +
             QString::number(stopwatch->elapsedMilliseconds().count()));
    std::rethrow_exception(error);
  }
}

}  // namespace qm::client::vpn
