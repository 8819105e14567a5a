#pragma once
// Network diagnosis of connect attempts, until the diagnostics subsystem
// fills it: the enumerations with their wire names, the network class read
// from the host's diagnostics, and a reporter that records each attempt
// instead of posting it to the backend.

#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>
#include <nlohmann/json_fwd.hpp>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/provider.hpp"

namespace qm::client::diagnostics {

enum class NetworkDiagnosisNetworkClass { unknown, wifi, cellular, ethernet, other };
enum class NetworkDiagnosisCandidateClass { primary, fallback, rescue, unknown };
enum class NetworkDiagnosisConnectionStage {
  unknown,
  localEngineTunReadiness,
  protectedHttpsEgress,
  earlySessionStability
};
enum class NetworkDiagnosisEarlyDisconnectOutcome {
  notObserved,
  within30s,
  after30s,
  notConnected,
  unknown
};
enum class NetworkDiagnosisStageResult { success, failed, timedOut, unsupported, unknown };

// The wire names ("wifi", "local_engine_tun_readiness", "within_30s", ...).
QString wireName(NetworkDiagnosisNetworkClass value);
QString wireName(NetworkDiagnosisCandidateClass value);
QString wireName(NetworkDiagnosisConnectionStage value);
QString wireName(NetworkDiagnosisEarlyDisconnectOutcome value);
QString wireName(NetworkDiagnosisStageResult value);

// From the first object among "runtime_network_monitor", "network_monitor"
// and "manifest"."network_monitor": its "network_class", else
// "access_class", else "transport", normalised and mapped.
NetworkDiagnosisNetworkClass deriveNetworkDiagnosisNetworkClass(const nlohmann::json& object);

// One connect attempt as the coordinator reports it.
struct NetworkDiagnosisAttempt {
  NetworkDiagnosisCandidateClass candidateClass = NetworkDiagnosisCandidateClass::unknown;
  bool connected = false;
  QVariantMap connectTelemetry;
  QVariantMap connectivityProbe;
  NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome =
      NetworkDiagnosisEarlyDisconnectOutcome::unknown;
  std::optional<tunnel::TunnelSnapshot> snapshot;
  NetworkDiagnosisStageResult stageResult = NetworkDiagnosisStageResult::unknown;
  QString targetServerId;
  QString targetProtocol;
  NetworkDiagnosisConnectionStage stage = NetworkDiagnosisConnectionStage::unknown;
};

class NetworkDiagnosisReporter {
 public:
  virtual ~NetworkDiagnosisReporter() = default;
  // Never fails.
  virtual QCoro::Task<void> recordAttempt(NetworkDiagnosisAttempt attempt) = 0;
};

// Keeps every attempt in call order.
class RecordingNetworkDiagnosisReporter final : public NetworkDiagnosisReporter {
 public:
  QCoro::Task<void> recordAttempt(NetworkDiagnosisAttempt attempt) override;
  const std::vector<NetworkDiagnosisAttempt>& attempts() const { return attempts_; }

 private:
  std::vector<NetworkDiagnosisAttempt> attempts_;
};

extern const Provider<std::shared_ptr<NetworkDiagnosisReporter>> networkDiagnosisReporterProvider;

}  // namespace qm::client::diagnostics
