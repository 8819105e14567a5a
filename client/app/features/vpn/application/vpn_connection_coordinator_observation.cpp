// What the coordinator does after a connect: network diagnosis reports of
// every attempt, the early-drop observation of a connected one, and the
// arming of automatic connection after a manual success.

#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"

#include <functional>

#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/connection_observation.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

// Collects one attempt into a diagnosis record. A probe or telemetry value that is not passed is
// read from the live tunnel, so a caller reporting later must pass what it captured, as
// finalizeNetworkDiagnosisObservation does.
void VpnConnectionCoordinator::reportAttemptDiagnosis(
    CandidateClass candidateClass, bool connected, std::optional<ConnectivityProbeStatus> probe,
    EarlyDisconnectOutcome outcome, std::optional<TunnelSnapshot> snapshot, StageResult stageResult,
    const ResolvedVpnConnectTarget& target, ConnectionStage stage,
    std::optional<ConnectTelemetryStatus> connectTelemetry) {
  if (!networkDiagnosisReporter_) return;
  auto tunnel = controller();
  diagnostics::NetworkDiagnosisAttempt attempt;
  attempt.candidateClass = candidateClass;
  attempt.connected = connected;
  attempt.connectTelemetry =
      jsonObjectTextToMap(connectTelemetry.value_or(tunnel->connectTelemetry()).toJsonText());
  attempt.connectivityProbe =
      jsonObjectTextToMap(probe.value_or(tunnel->connectivityProbe()).toJsonText());
  attempt.earlyDisconnectOutcome = outcome;
  // Falls back from the given snapshot to the published one and then to the idle default, so the
  // record always has a snapshot.
  attempt.snapshot = snapshot ? snapshot : tunnel->published();
  if (!attempt.snapshot) attempt.snapshot = defaultIdleSnapshot();
  attempt.stageResult = stageResult;
  attempt.targetServerId = target.serverId;
  attempt.targetProtocol = target.protocol;
  attempt.targetTransportRescue = target.transportRescue;
  attempt.targetFastTransport = target.transportMode == VpnTransportMode::fast;
  attempt.stage = stage;
  // The reporter never fails its caller.
  detach(networkDiagnosisReporter_->recordAttempt(std::move(attempt)));
}

// Starts watching a connected attempt for an early drop. It captures the tunnel's state now,
// because the report is sent later, when the window ends or the tunnel reaches a terminal phase,
// and the live values may have changed by then.
void VpnConnectionCoordinator::armNetworkDiagnosisObservation(
    CandidateClass candidateClass, const ResolvedVpnConnectTarget& target) {
  // A pending observation is replaced without a report.
  if (networkDiagnosisTimer_) networkDiagnosisTimer_->cancel();
  networkDiagnosisTimer_.reset();
  auto tunnel = controller();
  PendingNetworkDiagnosisAttempt attempt;
  attempt.target = target;
  attempt.candidateClass = candidateClass;
  attempt.snapshot = tunnel->published().value_or(defaultIdleSnapshot());
  attempt.connectivityProbe = tunnel->connectivityProbe();
  attempt.connectTelemetry = tunnel->connectTelemetry();
  // The start is the host's own connected time where known, else the end of the connect telemetry,
  // else the current time. The drop's age is measured from this value.
  attempt.startedAt = attempt.snapshot.connectedSince()     ? *attempt.snapshot.connectedSince()
                      : attempt.connectTelemetry.finishedAt ? *attempt.connectTelemetry.finishedAt
                                                            : clock().nowUtc();
  // The serial ties the timer to this attempt. If attempt 4 is replaced by attempt 5 and a
  // callback for 4 still runs, finalizing finds serial 5 pending and does nothing.
  attempt.serial = ++networkDiagnosisSerial_;
  const std::uint64_t serial = attempt.serial;
  pendingNetworkDiagnosisAttempt_ = std::move(attempt);
  // The timer holds only a weak pointer, so a running observation window does not keep the
  // coordinator alive.
  std::weak_ptr<VpnConnectionCoordinator> weak = weak_from_this();
  networkDiagnosisTimer_ = clock().singleShot(observationWindow_, [weak, serial] {
    auto c = weak.lock();
    if (c && c->alive()) {
      c->finalizeNetworkDiagnosisObservation(serial, EarlyDisconnectOutcome::notObserved);
    }
  });
}

// Serves two watchers from one stream of snapshots: it records a host refusal for the connect
// proofs, and it ends a pending observation when the tunnel reaches a terminal phase.
void VpnConnectionCoordinator::observeTunnelSnapshot(const TunnelSnapshot& snapshot) {
  // Keeps only the first refusal of a watch, and only an error or blocked phase that carries a
  // code; a snapshot without a code is no evidence of why the host refused.
  if (hostRefusalWatch_ != 0 && !hostRefusal_ &&
      (snapshot.phase() == TunnelPhase::error || snapshot.phase() == TunnelPhase::blocked) &&
      (snapshot.lastErrorCode() ||
       (snapshot.rawLastErrorCode() && !snapshot.rawLastErrorCode()->trimmed().isEmpty()))) {
    hostRefusal_ = snapshot;
  }
  if (!pendingNetworkDiagnosisAttempt_ || !isNetworkDiagnosisTerminal(snapshot.phase())) return;
  finalizeNetworkDiagnosisObservation(
      pendingNetworkDiagnosisAttempt_->serial,
      earlyDisconnectOutcome(pendingNetworkDiagnosisAttempt_->startedAt, clock().nowUtc()));
}

// Reached from the timer and from observeTunnelSnapshot; whichever comes first reports, and the
// other finds nothing pending or a different serial. One observation is thus reported at most
// once.
void VpnConnectionCoordinator::finalizeNetworkDiagnosisObservation(std::uint64_t serial,
                                                                   EarlyDisconnectOutcome outcome) {
  if (!pendingNetworkDiagnosisAttempt_ || pendingNetworkDiagnosisAttempt_->serial != serial) return;
  // The attempt is taken out and the pending slot emptied before the report is made, so a call
  // that arrives during reporting cannot send it again.
  const PendingNetworkDiagnosisAttempt attempt = std::move(*pendingNetworkDiagnosisAttempt_);
  pendingNetworkDiagnosisAttempt_.reset();
  if (networkDiagnosisTimer_) networkDiagnosisTimer_->cancel();
  networkDiagnosisTimer_.reset();
  // Reported as connected even after a drop, since the connect itself succeeded; the drop shows in
  // the outcome and in the stage result derived from it.
  reportAttemptDiagnosis(attempt.candidateClass, true, attempt.connectivityProbe, outcome,
                         attempt.snapshot, networkDiagnosisStageResultForEarlyDisconnect(outcome),
                         attempt.target, ConnectionStage::earlySessionStability,
                         attempt.connectTelemetry);
}

namespace {

// Gives no id while the session is still loading, has failed or is not authenticated, so callers
// treat all of these as having no session.
std::optional<QString> currentAuthenticatedSessionId(ProviderContainer& container) {
  const auto& value = container.read(session::sessionControllerProvider);
  const auto* state = value.valueOrNull();
  if (!state || !state->isAuthenticated() || !state->sessionId || state->sessionId->isEmpty()) {
    return std::nullopt;
  }
  return state->sessionId;
}

// Clears the auto-connect arming in the store readStore gives; a failure,
// reading the store included, is printed and goes no further.
QCoro::Task<void> clearAutoConnectArming(
    std::function<std::shared_ptr<settings::SettingsRepository>()> readStore, QString reason) {
  try {
    const auto store = readStore();
    co_await store->clearAutoConnectArmed();
  } catch (...) {
    // Only the error's type name is printed, not its message.
    debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to clear arming after ") + reason +
                        QStringLiteral(": ") + errorTypeName(std::current_exception()));
  }
}

}  // namespace

// Starts an arming run for the session that is current now. Raising the generation makes an
// earlier run stale, and both fields are set before the run starts because it may execute at once
// up to its first wait.
void VpnConnectionCoordinator::scheduleAutoConnectArming() {
  const std::optional<QString> sessionId = currentAuthenticatedSessionId(ref_.container());
  if (!sessionId) return;
  armingActive_ = true;
  const std::int64_t generation = ++armingGeneration_;
  detach(armAutoConnectAfterManualSuccess(weak_from_this(), generation, *sessionId));
}

// Raises the generation as scheduling does, but lowers the flag. A stale run uses that difference
// to tell a cancelled arming from one taken over by a newer run.
void VpnConnectionCoordinator::cancelAutoConnectArming() {
  armingActive_ = false;
  ++armingGeneration_;
}

// One arming run's view of its coordinator, which it never keeps alive: each
// wait may outlive the coordinator, and a gone coordinator is a stale
// generation. The stores are read when used: a failed read counts as a
// failure of the operation, which is printed and never stops the connect.
class VpnConnectionCoordinator::ArmingRun {
 public:
  std::weak_ptr<VpnConnectionCoordinator> weak;
  std::int64_t generation = 0;
  QString sessionId;

  bool current() const {
    auto c = weak.lock();
    return c && c->armingGeneration_ == generation;
  }

  bool providerAlive() const {
    auto c = weak.lock();
    return c && c->alive();
  }

  // Compares with the id captured when the run was scheduled; signing out or signing in to another
  // session both make this false.
  bool sessionCurrent() const {
    auto c = weak.lock();
    return c && c->alive() && currentAuthenticatedSessionId(c->ref_.container()) == sessionId;
  }

  // Throws when the coordinator is gone, so it has to be called inside a try block, as its callers
  // here do.
  std::shared_ptr<settings::SettingsRepository> trustSettings() const {
    auto c = weak.lock();
    if (!c) throw StateError(QStringLiteral("coordinator disposed"));
    return c->ref_.container().read(settings::settingsRepositoryProvider);
  }

  QCoro::Task<void> clear(QString reason) const {
    // The closure takes a copy of the run, because the clearing task may still be suspended after
    // the object clear was called on has gone.
    std::function<std::shared_ptr<settings::SettingsRepository>()> readStore = [run = *this] {
      return run.trustSettings();
    };
    return clearAutoConnectArming(std::move(readStore), std::move(reason));
  }

  // Yields true once the controller published connected; false when the
  // run went stale, the tunnel settled otherwise, or the polls ran out.
  static QCoro::Task<bool> awaitConnected(ArmingRun run) {
    for (int poll = 1; poll <= kAutoConnectArmingPolls; ++poll) {
      if (!run.current()) co_return false;
      // Starts as error so that a controller that has published nothing ends the wait with false
      // instead of being polled further.
      TunnelPhase phase = TunnelPhase::error;
      // The coordinator's clock, kept while the wait lasts.
      std::shared_ptr<Scheduler> scheduler;
      {
        // The strong pointer lives only inside this block; held across the sleep below, it would
        // keep the coordinator alive between polls.
        auto c = run.weak.lock();
        if (const auto published = c->controller()->published()) phase = published->phase();
        scheduler = c->clock_;
      }
      if (!run.current()) co_return false;
      if (phase == TunnelPhase::idle || phase == TunnelPhase::error ||
          phase == TunnelPhase::blocked || phase == TunnelPhase::degraded) {
        co_return false;
      }
      if (phase == TunnelPhase::connected) co_return true;
      // The last poll returns before sleeping, so there is one sleep fewer than there are polls.
      if (poll == kAutoConnectArmingPolls) {
        debugPrintThrottled(QStringLiteral(
            "[AUTO-CONNECT] Arming poll exhausted 100 iterations without terminal phase"));
        co_return false;
      }
      co_await sleepFor(*scheduler, kAutoConnectArmingPollInterval);
    }
    co_return false;
  }

  static QCoro::Task<void> markFirstRealConnect(ArmingRun run) {
    try {
      auto c = run.weak.lock();
      if (!c) throw StateError(QStringLiteral("coordinator disposed"));
      auto onboarding = c->ref_.container().read(session::clientOnboardingStateRepositoryProvider);
      // Released before the wait so that a slow write does not prolong the coordinator's life.
      c.reset();
      co_await onboarding->markFirstRealConnectCompleted();
    } catch (...) {
      debugPrintThrottled(QStringLiteral("[ONBOARDING] Failed to mark first connect: ") +
                          errorTypeName(std::current_exception()));
    }
  }
};

// Works in the order wait, mark, confirm. Each wait may let the session, the preference or the
// generation change, so the conditions are tested again after it and a mark that no longer applies
// is cleared.
QCoro::Task<void> VpnConnectionCoordinator::armAutoConnectAfterManualSuccess(
    std::weak_ptr<VpnConnectionCoordinator> weak, std::int64_t generation, QString sessionId) {
  // Marks automatic connection armed once the manual connect shows
  // connected, and the first real connect done; a session change or a
  // disabled preference clears the arming instead.
  const ArmingRun run{weak, generation, sessionId};
  const bool connected = co_await ArmingRun::awaitConnected(run);
  if (!connected) co_return;

  if (!run.current() || !run.providerAlive() || !run.sessionCurrent()) co_return;
  try {
    const auto store = run.trustSettings();
    co_await store->markAutoConnectArmed();
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to mark armed: ") +
                        errorTypeName(std::current_exception()));
  }
  // A disposed provider ends the run without clearing, since the settings store can no longer be
  // reached through it.
  if (!run.providerAlive()) co_return;
  if (!run.sessionCurrent()) {
    co_await run.clear(QStringLiteral("session change during arming"));
    co_return;
  }
  // Stays false when the read fails, so an unreadable preference is handled like a disabled one
  // and the arming is cleared.
  bool enabled = false;
  try {
    const auto store = run.trustSettings();
    enabled = co_await store->readAutoConnectEnabled();
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to confirm current preference: ") +
                        errorTypeName(std::current_exception()));
  }
  if (!enabled) {
    co_await run.clear(QStringLiteral("disabled or unreadable preference"));
    co_return;
  }
  // Reached even if writing the armed mark failed, since that error is only printed; the first
  // connect is still recorded.
  if (run.current()) {
    co_await ArmingRun::markFirstRealConnect(run);
    co_return;
  }
  // The run is stale here, and the mark is cleared only if no newer run stands behind it. If run 3
  // was cancelled, the flag is down and the mark goes; if run 4 replaced it for the same session,
  // the mark is left to run 4.
  auto c = weak.lock();
  const bool active = c && c->armingActive_;
  c.reset();
  if (!active || (run.providerAlive() && !run.sessionCurrent())) {
    co_await run.clear(QStringLiteral("stale generation"));
  }
}

}  // namespace qm::client::vpn
