#pragma once

// What the tunnel controller and its connect road both read from a phase,
// and the one logger they share.

#include <QString>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn::phase_rules {

using tunnel::TunnelPhase;

inline const Logger& log() {
  static const Logger logger(QStringLiteral("TunnelController"));
  return logger;
}

inline QString boolText(bool v) {
  return v ? QStringLiteral("true") : QStringLiteral("false");
}

inline QString phaseLogText(TunnelPhase phase) {
  return QStringLiteral("TunnelPhase.") + tunnel::toString(phase);
}

inline bool isActivePhase(TunnelPhase p) {
  return static_cast<int>(p) >= static_cast<int>(TunnelPhase::resolvingRuntimeBundle) &&
         static_cast<int>(p) <= static_cast<int>(TunnelPhase::reconnecting);
}

inline bool isFinalAfterConnect(TunnelPhase p) {
  return p == TunnelPhase::connected || p == TunnelPhase::degraded || p == TunnelPhase::error ||
         p == TunnelPhase::blocked || p == TunnelPhase::permissionRequired;
}

// A phase the host shows on its way to a final one after a connect.
inline bool isTransientAcknowledgement(TunnelPhase p) {
  return p == TunnelPhase::installingProfile || p == TunnelPhase::startingHost ||
         p == TunnelPhase::armingKillSwitch || p == TunnelPhase::handshaking ||
         p == TunnelPhase::reconnecting;
}

}  // namespace qm::client::vpn::phase_rules
