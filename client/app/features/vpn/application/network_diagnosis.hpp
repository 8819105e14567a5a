#pragma once
// Network diagnosis: a small, privacy-safe classification of one connect
// attempt (taxonomy of the failure, class of the local network, recovery and
// a few coarse attributes), derived from the client's telemetry, probe, host
// diagnostics and tunnel snapshot. It carries no address, identifier or free
// text. Written as a document form and as the reporter's request form; a
// record read back from a document is sanitised before it is repeated.
// Also the reporter interface that connection coordination hands each
// attempt to (the posting reporter is in application/).

#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>
#include <nlohmann/json_fwd.hpp>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/provider.hpp"

namespace qm::client::vpn {
struct ConnectTelemetryStatus;
struct ConnectivityProbeStatus;
struct ResolvedVpnConnectTarget;
}  // namespace qm::client::vpn

namespace qm::client::diagnostics {

enum class NetworkDiagnosisTaxonomy {
  transportFailure,
  captivePortal,
  accessBlocked,
  dnsTlsPath,
  unknown
};
enum class NetworkDiagnosisNetworkClass { wifi, cellular, ethernet, other, unknown };
enum class NetworkDiagnosisRecovery { recovered, failed, abandoned, unknown };
enum class NetworkDiagnosisPlatform { android, ios, macos, windows, unknown };
enum class NetworkDiagnosisClientFamily { managed, fallback, unknown };
enum class NetworkDiagnosisProtocol { xrayReality, amneziawg, hysteria2, trojan, unknown };
enum class NetworkDiagnosisTransport { tcpControl, xhttp, hysteria2, grpc, trojan, awg, unknown };
enum class NetworkDiagnosisIspRegionClass {
  regional,
  mobileOperator,
  fixedOperator,
  enterprise,
  other,
  unknown
};
enum class NetworkDiagnosisResultState { success, failed, notRun, unknown };
enum class NetworkDiagnosisConnectionStage {
  configurationAvailability,
  localEngineTunReadiness,
  addressFamilySocketPath,
  tlsRealityAuthentication,
  authenticatedTransport,
  tunneledDns,
  protectedHttpsEgress,
  earlySessionStability,
  unknown
};
enum class NetworkDiagnosisStageResult {
  success,
  failed,
  timedOut,
  cancelled,
  unsupported,
  notRun,
  unknown
};
enum class NetworkDiagnosisCandidateClass { primary, rescue, fallback, unknown };
enum class NetworkDiagnosisEarlyDisconnectOutcome {
  notObserved,
  within30s,
  after30s,
  notConnected,
  unknown
};

// The wire names ("wifi", "local_engine_tun_readiness", "within_30s", ...).
QString wireName(NetworkDiagnosisTaxonomy value);
QString wireName(NetworkDiagnosisNetworkClass value);
QString wireName(NetworkDiagnosisRecovery value);
QString wireName(NetworkDiagnosisPlatform value);
QString wireName(NetworkDiagnosisClientFamily value);
QString wireName(NetworkDiagnosisProtocol value);
QString wireName(NetworkDiagnosisTransport value);
QString wireName(NetworkDiagnosisIspRegionClass value);
QString wireName(NetworkDiagnosisResultState value);
QString wireName(NetworkDiagnosisConnectionStage value);
QString wireName(NetworkDiagnosisStageResult value);
QString wireName(NetworkDiagnosisCandidateClass value);
QString wireName(NetworkDiagnosisEarlyDisconnectOutcome value);

struct NetworkDiagnosis {
  NetworkDiagnosisTaxonomy taxonomy = NetworkDiagnosisTaxonomy::unknown;
  NetworkDiagnosisNetworkClass networkClass = NetworkDiagnosisNetworkClass::unknown;
  NetworkDiagnosisRecovery recovery = NetworkDiagnosisRecovery::unknown;
  NetworkDiagnosisPlatform platform = NetworkDiagnosisPlatform::unknown;
  NetworkDiagnosisClientFamily clientFamily = NetworkDiagnosisClientFamily::unknown;
  NetworkDiagnosisProtocol protocol = NetworkDiagnosisProtocol::unknown;
  NetworkDiagnosisTransport transport = NetworkDiagnosisTransport::unknown;
  NetworkDiagnosisIspRegionClass ispRegionClass = NetworkDiagnosisIspRegionClass::unknown;
  // The egress probe's result.
  NetworkDiagnosisResultState controlResult = NetworkDiagnosisResultState::unknown;
  // The attempt's result.
  NetworkDiagnosisResultState candidateResult = NetworkDiagnosisResultState::unknown;
  std::optional<std::int64_t> connectTimeMs{};
  NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome =
      NetworkDiagnosisEarlyDisconnectOutcome::unknown;
  NetworkDiagnosisConnectionStage terminalStage = NetworkDiagnosisConnectionStage::unknown;
  NetworkDiagnosisStageResult stageResult = NetworkDiagnosisStageResult::unknown;
  NetworkDiagnosisCandidateClass candidateClass = NetworkDiagnosisCandidateClass::unknown;

  bool operator==(const NetworkDiagnosis&) const = default;

  // "quellmark.network_diagnosis.v2"; unknown values left out, apart from
  // the terminal stage, stage result and candidate class.
  nlohmann::ordered_json toJson() const;
  // The reporter's request: camelCase keys, all present, `occurredAt` in UTC.
  nlohmann::ordered_json toPersistenceJson(UtcMicros occurredAt) const;
};

NetworkDiagnosis deriveNetworkDiagnosis(const vpn::ConnectTelemetryStatus& telemetry,
                                        const vpn::ConnectivityProbeStatus& probe,
                                        const nlohmann::ordered_json& hostDiagnostics,
                                        const tunnel::TunnelSnapshot& snapshot);

NetworkDiagnosis buildNetworkDiagnosisAttempt(
    NetworkDiagnosisCandidateClass candidateClass, bool candidateSucceeded,
    const QString& clientPlatform, const vpn::ConnectTelemetryStatus& telemetry,
    const vpn::ConnectivityProbeStatus& probe,
    NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome,
    const std::optional<nlohmann::ordered_json>& hostDiagnostics,
    NetworkDiagnosisStageResult stageResult, const vpn::ResolvedVpnConnectTarget& target,
    NetworkDiagnosisConnectionStage terminalStage, const tunnel::TunnelSnapshot& snapshot);

// From the first object among "runtime_network_monitor", "network_monitor"
// and "manifest"."network_monitor": its "network_class", else
// "access_class", else "transport", normalised and mapped.
NetworkDiagnosisNetworkClass deriveNetworkDiagnosisNetworkClass(
    const nlohmann::ordered_json& object);
NetworkDiagnosisNetworkClass deriveNetworkDiagnosisNetworkClass(const nlohmann::json& object);

// A validated document-form copy of a record read back, or none.
std::optional<nlohmann::ordered_json> sanitizeNetworkDiagnosis(const nlohmann::ordered_json& value);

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
  // The target's transport rescue ("xhttp") and whether it asked for the
  // fast transport.
  std::optional<QString> targetTransportRescue;
  bool targetFastTransport = false;
  NetworkDiagnosisConnectionStage stage = NetworkDiagnosisConnectionStage::unknown;
};

class NetworkDiagnosisReporter {
 public:
  virtual ~NetworkDiagnosisReporter() = default;
  // Never fails.
  virtual QCoro::Task<void> recordAttempt(NetworkDiagnosisAttempt attempt) = 0;
};

// Keeps every attempt in call order: the test double of coordinators.
class RecordingNetworkDiagnosisReporter final : public NetworkDiagnosisReporter {
 public:
  QCoro::Task<void> recordAttempt(NetworkDiagnosisAttempt attempt) override;
  const std::vector<NetworkDiagnosisAttempt>& attempts() const { return attempts_; }

 private:
  std::vector<NetworkDiagnosisAttempt> attempts_;
};

extern const Provider<std::shared_ptr<NetworkDiagnosisReporter>> networkDiagnosisReporterProvider;

}  // namespace qm::client::diagnostics
