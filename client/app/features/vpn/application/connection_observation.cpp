#include "client/app/features/vpn/application/connection_observation.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {
namespace {

using diagnostics::NetworkDiagnosisEarlyDisconnectOutcome;
using diagnostics::NetworkDiagnosisStageResult;

QVariantMap mapOfJsonText(const QString& text) {
  return QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
}

}  // namespace

const Provider<std::chrono::milliseconds> networkDiagnosisObservationWindowProvider{
    "networkDiagnosisObservationWindowProvider",
    [](Ref) { return std::chrono::milliseconds{1'800'000}; }};

NetworkDiagnosisStageResult networkDiagnosisStageResultForEarlyDisconnect(
    NetworkDiagnosisEarlyDisconnectOutcome outcome) {
  switch (outcome) {
    case NetworkDiagnosisEarlyDisconnectOutcome::notObserved:
    case NetworkDiagnosisEarlyDisconnectOutcome::after30s:
      return NetworkDiagnosisStageResult::success;
    case NetworkDiagnosisEarlyDisconnectOutcome::within30s:
    case NetworkDiagnosisEarlyDisconnectOutcome::notConnected:
      return NetworkDiagnosisStageResult::failed;
    case NetworkDiagnosisEarlyDisconnectOutcome::unknown:
      break;
  }
  return NetworkDiagnosisStageResult::unknown;
}

bool isNetworkDiagnosisTerminal(TunnelPhase phase) {
  return phase == TunnelPhase::idle || phase == TunnelPhase::permissionRequired ||
         phase == TunnelPhase::disconnecting || phase == TunnelPhase::blocked ||
         phase == TunnelPhase::error;
}

diagnostics::NetworkDiagnosisAttempt toNetworkDiagnosisAttempt(const NetworkDiagnosisReport& r) {
  diagnostics::NetworkDiagnosisAttempt a;
  a.candidateClass = r.candidateClass;
  a.connected = r.connected;
  a.connectTelemetry = mapOfJsonText(r.connectTelemetry.toJsonText());
  a.connectivityProbe = mapOfJsonText(r.connectivityProbe.toJsonText());
  a.earlyDisconnectOutcome = r.earlyDisconnectOutcome;
  a.snapshot = r.snapshot;
  a.stageResult = r.stageResult;
  a.targetServerId = r.target.serverId;
  a.targetProtocol = r.target.protocol;
  a.stage = r.stage;
  return a;
}

NetworkDiagnosisObservation::NetworkDiagnosisObservation(Scheduler& scheduler,
                                                         std::chrono::milliseconds window,
                                                         Report report)
    : scheduler_(&scheduler), window_(window), report_(std::move(report)) {}

NetworkDiagnosisObservation::~NetworkDiagnosisObservation() {
  *alive_ = false;
  timer_.cancel();
}

void NetworkDiagnosisObservation::arm(ResolvedVpnConnectTarget target,
                                      diagnostics::NetworkDiagnosisCandidateClass candidateClass,
                                      TunnelSnapshot snapshot, ConnectivityProbeStatus probe,
                                      ConnectTelemetryStatus telemetry) {
  timer_.cancel();
  const UtcInstant startedAt = snapshot.connectedSince() ? *snapshot.connectedSince()
                               : telemetry.finishedAt    ? *telemetry.finishedAt
                                                         : scheduler_->nowUtc();
  pending_ =
      PendingNetworkDiagnosisAttempt{std::move(target), candidateClass,       std::move(snapshot),
                                     std::move(probe),  std::move(telemetry), startedAt};
  const std::uint64_t serial = ++serial_;
  timer_ = scheduler_->singleShot(window_, [this, serial, alive = alive_] {
    if (*alive) finalize(serial, NetworkDiagnosisEarlyDisconnectOutcome::notObserved);
  });
}

void NetworkDiagnosisObservation::observe(const TunnelSnapshot& snapshot) {
  if (!pending_ || !isNetworkDiagnosisTerminal(snapshot.phase())) return;
  const bool late = scheduler_->nowUtc() - pending_->startedAt > kEarlyDropThreshold;
  finalize(serial_, late ? NetworkDiagnosisEarlyDisconnectOutcome::after30s
                         : NetworkDiagnosisEarlyDisconnectOutcome::within30s);
}

void NetworkDiagnosisObservation::cancel() {
  timer_.cancel();
  pending_.reset();
  ++serial_;
}

void NetworkDiagnosisObservation::finalize(std::uint64_t serial,
                                           NetworkDiagnosisEarlyDisconnectOutcome outcome) {
  if (!pending_ || serial != serial_) return;
  const PendingNetworkDiagnosisAttempt attempt = std::move(*pending_);
  pending_.reset();
  timer_.cancel();
  timer_ = {};
  if (report_) report_(attempt, outcome);
}

AutoConnectArming::AutoConnectArming(AutoConnectArmingHooks hooks)
    : state_(std::make_shared<State>(State{std::move(hooks)})) {}

void AutoConnectArming::cancel() {
  state_->active = false;
  ++state_->generation;
}

void AutoConnectArming::scheduleAfterManualSuccess() {
  const std::optional<QString> sessionId = state_->hooks.authenticatedSessionId();
  if (!sessionId) return;
  state_->active = true;
  const std::int64_t generation = ++state_->generation;
  detach(runOn(state_, generation, *sessionId));
}

QCoro::Task<void> AutoConnectArming::run(std::int64_t generation, QString sessionId) {
  return runOn(state_, generation, std::move(sessionId));
}

QCoro::Task<void> AutoConnectArming::runOn(std::shared_ptr<State> state, std::int64_t generation,
                                           QString sessionId) {
  const AutoConnectArmingHooks& hooks = state->hooks;
  const auto debugPrintThrottled = [&](const QString& line) {
    if (hooks.print) {
      hooks.print(line);
    } else {
      qm::client::debugPrintThrottled(line);
    }
  };
  const auto sessionCurrent = [&] { return hooks.authenticatedSessionId() == sessionId; };
  const auto clear = [&](QString reason) -> QCoro::Task<void> {
    try {
      co_await hooks.clearArmed();
    } catch (...) {
      debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to clear arming after ") + reason +
                          QStringLiteral(": ") + errorTypeName(std::current_exception()));
    }
  };
  for (int poll = 1; poll <= kAutoConnectArmingPolls; ++poll) {
    if (generation != state->generation) co_return;
    const TunnelSnapshot snapshot = hooks.publishedSnapshot().value_or(
        TunnelSnapshot::idle().copyWith({.phase = TunnelPhase::error}));
    if (generation != state->generation) co_return;
    const TunnelPhase phase = snapshot.phase();
    if (phase == TunnelPhase::idle || phase == TunnelPhase::error ||
        phase == TunnelPhase::blocked || phase == TunnelPhase::degraded) {
      co_return;
    }
    if (phase != TunnelPhase::connected) {
      if (poll == kAutoConnectArmingPolls) {
        debugPrintThrottled(QStringLiteral(
            "[AUTO-CONNECT] Arming poll exhausted 100 iterations without terminal phase"));
        co_return;
      }
      co_await sleepFor(*hooks.scheduler, kAutoConnectArmingPollInterval);
      continue;
    }

    if (generation != state->generation || !hooks.alive() || !sessionCurrent()) co_return;
    try {
      co_await hooks.markArmed();
    } catch (...) {
      debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to mark armed: ") +
                          errorTypeName(std::current_exception()));
    }
    if (!hooks.alive()) co_return;
    if (!sessionCurrent()) {
      co_await clear(QStringLiteral("session change during arming"));
      co_return;
    }
    bool enabled = false;
    try {
      enabled = co_await hooks.readAutoConnectEnabled();
    } catch (...) {
      debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to confirm current preference: ") +
                          errorTypeName(std::current_exception()));
    }
    if (!enabled) {
      co_await clear(QStringLiteral("disabled or unreadable preference"));
      co_return;
    }
    if (generation == state->generation) {
      try {
        co_await hooks.markFirstRealConnectCompleted();
      } catch (...) {
        debugPrintThrottled(QStringLiteral("[ONBOARDING] Failed to mark first connect: ") +
                            errorTypeName(std::current_exception()));
      }
      co_return;
    }
    if (!state->active || (hooks.alive() && !sessionCurrent())) {
      co_await clear(QStringLiteral("stale generation"));
    }
    co_return;
  }
}

}  // namespace qm::client::vpn
