// Feeds arbitrary bytes to the background reporters' readers: as the stored
// observability queue (whatever it accepts must write back to a queue that
// reads the same), and, when it parses as JSON, as the host's diagnostics
// export that an attempt's network diagnosis is built from (the report's
// request form must hold wire values only). Seeds:
// fuzz/client/seeds/background_reports/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"

namespace diag = qm::client::diagnostics;
using json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* chars = reinterpret_cast<const char*>(data);
  const QString text = QString::fromUtf8(chars, static_cast<qsizetype>(size));
  if (const auto events = diag::decodeObservabilityQueue(text)) {
    json array = json::array();
    for (const auto& e : *events) array.push_back(e.toJson());
    const auto again = diag::decodeObservabilityQueue(QString::fromStdString(array.dump()));
    if (!again || *again != *events) std::abort();
  }

  const json value = json::parse(chars, chars + size, nullptr, false);
  if (value.is_discarded()) return 0;
  qm::client::vpn::ConnectTelemetryStatus telemetry;
  telemetry.hasAttempt = true;
  qm::client::vpn::ConnectivityProbeStatus probe;
  qm::client::vpn::ResolvedVpnConnectTarget target;
  target.protocol = QStringLiteral("xray.reality");
  const auto record = diag::buildNetworkDiagnosisAttempt(
      diag::NetworkDiagnosisCandidateClass::primary, false, QStringLiteral("windows"), telemetry,
      probe, diag::NetworkDiagnosisEarlyDisconnectOutcome::notConnected, value,
      diag::NetworkDiagnosisStageResult::failed, target,
      diag::NetworkDiagnosisConnectionStage::authenticatedTransport,
      qm::client::tunnel::TunnelSnapshot(qm::client::tunnel::TunnelSnapshot::Fields{}));
  const json body = record.toPersistenceJson(qm::client::UtcMicros{});
  for (const auto& [key, member] : body.items()) {
    if (key == "connectTimeMs" || key == "schemaVersion" || key == "occurredAt") continue;
    if (!member.is_string() || member.get_ref<const std::string&>().empty()) std::abort();
  }
  return 0;
}
