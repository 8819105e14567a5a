/*
 * Maps a bundle's protocol text to the enum and back; fromWire accepts exactly the two texts
 * wireName writes, so a value survives the round trip.
 */
#include "client/app/core/runtime/tunnel_protocol.hpp"

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

qm::Result<TunnelProtocol> TunnelProtocol::fromWire(QStringView wire) {
  if (wire == u"xray.reality") return TunnelProtocol(xrayReality);
  if (wire == u"amneziawg") return TunnelProtocol(amneziawg);
  return qm::fail(formatError(QStringLiteral("Unknown tunnel protocol")));
}

QString TunnelProtocol::wireName() const {
  // With two enum values, the else branch stands for amneziawg; a third would need its own.
  return v_ == xrayReality ? QStringLiteral("xray.reality") : QStringLiteral("amneziawg");
}

QString TunnelProtocol::toString() const {
  return v_ == xrayReality ? QStringLiteral("TunnelProtocol.xrayReality")
                           : QStringLiteral("TunnelProtocol.amneziawg");
}

}  // namespace qm::client::runtime
