#pragma once

// What the tunnel controller and its connect road both read from a phase,
// and the one logger they share.

#include <QString>

#include <optional>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn::phase_rules {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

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

// What the controller's own files share: the host-unavailable text and the
// snapshot identity reads.

inline const QString kHostUnavailableMessage =
    QStringLiteral("Не удалось получить состояние VPN-службы.");

inline QString phaseName(TunnelPhase phase) {
  return tunnel::toString(phase);
}

inline QString opt(const std::optional<QString>& v) {
  return v.value_or(QString());
}

inline std::optional<QString> protocolOf(const TunnelSnapshot& s) {
  return s.selectedProtocol() ? s.selectedProtocol() : s.protocol();
}

inline bool isConnectedLike(TunnelPhase p) {
  return p == TunnelPhase::connected || p == TunnelPhase::degraded;
}

// Both name the same server and protocol (an absent one matches nothing).
inline bool hasSameServerAndProtocol(const TunnelSnapshot& s, const TunnelSnapshot& base) {
  const auto a = protocolOf(s);
  return s.serverId() && s.serverId() == base.serverId() && a && a == protocolOf(base);
}

inline bool hasSameRuntimeIdentity(const TunnelSnapshot& s, const TunnelSnapshot& base) {
  return hasSameServerAndProtocol(s, base) && s.routingMode() &&
         s.routingMode() == base.routingMode();
}

}  // namespace qm::client::vpn::phase_rules
