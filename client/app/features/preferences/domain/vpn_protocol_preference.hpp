#pragma once
// The transport a connect uses and the person's stored preference between
// them. Header-only so that the catalogue, which stores the preference, needs
// nothing of the connect policy above it.

#include <QString>

#include <optional>

namespace qm::client::vpn {

// stable: the Xray Reality transport; fast: AmneziaWG.
enum class VpnTransportMode { stable, fast };
enum class VpnProtocolPreference { automatic, stable, fast };

// The string the selection store saves.
inline QString storageName(VpnProtocolPreference preference) {
  switch (preference) {
    case VpnProtocolPreference::stable:
      return QStringLiteral("stable");
    case VpnProtocolPreference::fast:
      return QStringLiteral("fast");
    case VpnProtocolPreference::automatic:
      break;
  }
  return QStringLiteral("automatic");
}

// The member whose storage string equals `text` exactly, else none.
inline std::optional<VpnProtocolPreference> vpnProtocolPreferenceFromStorage(
    const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  for (auto p : {VpnProtocolPreference::automatic, VpnProtocolPreference::stable,
                 VpnProtocolPreference::fast}) {
    if (storageName(p) == *text) return p;
  }
  return std::nullopt;
}

}  // namespace qm::client::vpn
