/*
 * Holds the stateless rules for judging a connected attempt: which phases end its observation, how
 * early a drop came and what stage result that gives.
 */
#include "client/app/features/vpn/application/connection_observation.hpp"

#include <QJsonDocument>
#include <QJsonObject>

namespace qm::client::vpn {

using diagnostics::NetworkDiagnosisEarlyDisconnectOutcome;
using diagnostics::NetworkDiagnosisStageResult;
using tunnel::TunnelPhase;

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
      // Shares the final return, so a value outside the enumeration also ends up as unknown.
      break;
  }
  return NetworkDiagnosisStageResult::unknown;
}

bool isNetworkDiagnosisTerminal(TunnelPhase phase) {
  // Disconnecting already counts although the tunnel may not be down yet; degraded does not, so
  // observation continues through it.
  return phase == TunnelPhase::idle || phase == TunnelPhase::permissionRequired ||
         phase == TunnelPhase::disconnecting || phase == TunnelPhase::blocked ||
         phase == TunnelPhase::error;
}

NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome(UtcInstant startedAt,
                                                              UtcInstant droppedAt) {
  // The comparison is strict: a drop at exactly 30 s is still within_30s.
  return droppedAt - startedAt > kEarlyDropThreshold
             ? NetworkDiagnosisEarlyDisconnectOutcome::after30s
             : NetworkDiagnosisEarlyDisconnectOutcome::within30s;
}

QVariantMap jsonObjectTextToMap(const QString& text) {
  // Text that is not valid JSON, or whose top level is not an object, gives an empty map and no
  // error.
  return QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
}

}  // namespace qm::client::vpn
