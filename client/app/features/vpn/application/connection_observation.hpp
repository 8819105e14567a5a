#pragma once
// What follows a successful connect. Automatic connection is armed after the
// user's own successful connect (a manual success under the current session
// with the automatic-connection preference on), and every connected attempt
// is watched for a while: a tunnel that drops soon after connecting is
// reported as an early drop (within 30 s or later), one that survives the
// observation window as not dropped. These are the rules both follow; the
// connection coordinator runs them.

#include <QString>
#include <QVariantMap>

#include <chrono>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {

inline constexpr std::chrono::seconds kEarlyDropThreshold{30};
inline constexpr int kAutoConnectArmingPolls = 100;
inline constexpr std::chrono::milliseconds kAutoConnectArmingPollInterval{100};

// not_observed and after_30s succeed; within_30s and not_connected fail.
diagnostics::NetworkDiagnosisStageResult networkDiagnosisStageResultForEarlyDisconnect(
    diagnostics::NetworkDiagnosisEarlyDisconnectOutcome outcome);
// idle, permission_required, disconnecting, blocked and error end an observation.
bool isNetworkDiagnosisTerminal(tunnel::TunnelPhase phase);
// after_30s when more than 30 s passed between the start and the drop, else within_30s.
diagnostics::NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome(UtcInstant startedAt,
                                                                           UtcInstant droppedAt);
// The members of a compact JSON object text (a status record's toJsonText).
QVariantMap jsonObjectTextToMap(const QString& text);

}  // namespace qm::client::vpn
