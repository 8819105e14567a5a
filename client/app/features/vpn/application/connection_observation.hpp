#pragma once
// What follows a successful connect. Automatic connection is armed after the
// user's own successful connect (a manual success under the current session
// with the automatic-connection preference on); any newer request, a
// disconnect or a session change cancels an arming that has not finished.
// And every connected attempt is watched for a while: a tunnel that drops
// soon after connecting is reported as an early drop (within 30 s or later),
// one that survives the observation window as not dropped.

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/diagnostics/network_diagnosis.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {

// How long a connected attempt is watched for an early drop (1800 s).
extern const Provider<std::chrono::milliseconds> networkDiagnosisObservationWindowProvider;

inline constexpr std::chrono::seconds kEarlyDropThreshold{30};
inline constexpr int kAutoConnectArmingPolls = 100;
inline constexpr std::chrono::milliseconds kAutoConnectArmingPollInterval{100};

// not_observed and after_30s succeed; within_30s and not_connected fail.
diagnostics::NetworkDiagnosisStageResult networkDiagnosisStageResultForEarlyDisconnect(
    diagnostics::NetworkDiagnosisEarlyDisconnectOutcome outcome);
// idle, permission_required, disconnecting, blocked and error end an observation.
bool isNetworkDiagnosisTerminal(TunnelPhase phase);

// One attempt's report, as the coordinator hands it to the reporter.
struct NetworkDiagnosisReport {
  diagnostics::NetworkDiagnosisCandidateClass candidateClass =
      diagnostics::NetworkDiagnosisCandidateClass::unknown;
  bool connected = false;
  ConnectivityProbeStatus connectivityProbe;
  diagnostics::NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome =
      diagnostics::NetworkDiagnosisEarlyDisconnectOutcome::unknown;
  TunnelSnapshot snapshot = TunnelSnapshot::idle();
  diagnostics::NetworkDiagnosisStageResult stageResult =
      diagnostics::NetworkDiagnosisStageResult::unknown;
  ResolvedVpnConnectTarget target;
  diagnostics::NetworkDiagnosisConnectionStage stage =
      diagnostics::NetworkDiagnosisConnectionStage::unknown;
  ConnectTelemetryStatus connectTelemetry;
};

// The reporter's record of a report.
diagnostics::NetworkDiagnosisAttempt toNetworkDiagnosisAttempt(const NetworkDiagnosisReport& r);

// A connected attempt under observation.
struct PendingNetworkDiagnosisAttempt {
  ResolvedVpnConnectTarget target;
  diagnostics::NetworkDiagnosisCandidateClass candidateClass =
      diagnostics::NetworkDiagnosisCandidateClass::unknown;
  TunnelSnapshot snapshot = TunnelSnapshot::idle();
  ConnectivityProbeStatus connectivityProbe;
  ConnectTelemetryStatus connectTelemetry;
  UtcInstant startedAt;
};

// At most one attempt under observation; a newer one replaces it without a
// report. The attempt ends on a terminal snapshot (within_30s or after_30s)
// or when the window elapses (not_observed), and is then handed to `report`.
class NetworkDiagnosisObservation {
 public:
  using Report = std::function<void(const PendingNetworkDiagnosisAttempt&,
                                    diagnostics::NetworkDiagnosisEarlyDisconnectOutcome)>;
  NetworkDiagnosisObservation(Scheduler& scheduler, std::chrono::milliseconds window,
                              Report report);
  ~NetworkDiagnosisObservation();
  NetworkDiagnosisObservation(const NetworkDiagnosisObservation&) = delete;
  NetworkDiagnosisObservation& operator=(const NetworkDiagnosisObservation&) = delete;

  // The start time is the snapshot's connected-since time, else the
  // telemetry's finish time, else now.
  void arm(ResolvedVpnConnectTarget target,
           diagnostics::NetworkDiagnosisCandidateClass candidateClass, TunnelSnapshot snapshot,
           ConnectivityProbeStatus probe, ConnectTelemetryStatus telemetry);
  void observe(const TunnelSnapshot& snapshot);
  // Drops the pending attempt without a report.
  void cancel();
  const std::optional<PendingNetworkDiagnosisAttempt>& pending() const { return pending_; }

 private:
  void finalize(std::uint64_t serial, diagnostics::NetworkDiagnosisEarlyDisconnectOutcome outcome);

  Scheduler* scheduler_;
  std::chrono::milliseconds window_;
  Report report_;
  std::optional<PendingNetworkDiagnosisAttempt> pending_;
  std::uint64_t serial_ = 0;
  TimerHandle timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What arming reads and writes.
struct AutoConnectArmingHooks {
  Scheduler* scheduler = nullptr;
  // The session id of the current authenticated session, none otherwise.
  std::function<std::optional<QString>()> authenticatedSessionId;
  // The tunnel controller's published snapshot, none while it has none.
  std::function<std::optional<TunnelSnapshot>()> publishedSnapshot;
  // Whether the coordinator's provider is still alive.
  std::function<bool()> alive;
  std::function<QCoro::Task<void>()> markArmed;
  std::function<QCoro::Task<void>()> clearArmed;
  std::function<QCoro::Task<bool>()> readAutoConnectEnabled;
  std::function<QCoro::Task<void>()> markFirstRealConnectCompleted;
  // The console line printer; none: the throttled console print.
  std::function<void(const QString&)> print{};
};

// Arming after a manual success, with its generation.
class AutoConnectArming {
 public:
  explicit AutoConnectArming(AutoConnectArmingHooks hooks);

  // Not active, and any running arming becomes stale.
  void cancel();
  // Starts an arming run (not awaited) under the current authenticated
  // session; does nothing without one.
  void scheduleAfterManualSuccess();
  // The run itself (exposed for tests that await it).
  QCoro::Task<void> run(std::int64_t generation, QString sessionId);

  std::int64_t generation() const { return state_->generation; }
  bool active() const { return state_->active; }

 private:
  struct State {
    AutoConnectArmingHooks hooks;
    std::int64_t generation = 0;
    bool active = false;
  };
  static QCoro::Task<void> runOn(std::shared_ptr<State> state, std::int64_t generation,
                                 QString sessionId);
  std::shared_ptr<State> state_;
};

}  // namespace qm::client::vpn
