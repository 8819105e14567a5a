#pragma once
// What the kill switch gives the person right now, derived from the latest
// tunnel snapshot and the settings; settings and diagnostics show it.

#include <optional>

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::tunnel {

class TunnelSnapshot;

enum class TrafficBlockStatusValue { effective, requested, disabled, unavailable };

enum class TrafficBlockMechanism {
  androidLockdown,
  appleIncludeAllNetworks,
  macosPfFirewall,
  windowsNativeEnforcement,
  linuxNftables,
  unsupported,
};

// "effective", "requested", ...
QString jsonText(TrafficBlockStatusValue value);
// "android_lockdown", ..., "windows_native_enforcement", ...
QString jsonText(TrafficBlockMechanism value);
// "TrafficBlockStatusValue.effective", ... (logs only).
QString toString(TrafficBlockStatusValue value);
QString toString(TrafficBlockMechanism value);

struct TrafficBlockStatus {
  QString platform = QStringLiteral("windows");
  TrafficBlockStatusValue status = TrafficBlockStatusValue::disabled;
  TrafficBlockMechanism mechanism = TrafficBlockMechanism::windowsNativeEnforcement;
  bool requested = false;
  bool statusAvailable = false;
  bool killSwitchArmed = false;
  bool alwaysOnEnabled = false;
  bool lockdownEnabled = false;
  std::optional<bool> includeAllNetworksEnabled;
  bool lanBypassAllowed = false;

  // The diagnostics object, keys in their fixed order.
  nlohmann::ordered_json toJson() const;
  bool operator==(const TrafficBlockStatus&) const = default;
};

// The status on Windows from the LAN-access setting, the latest snapshot (or
// none) and whether the kill switch is requested.
TrafficBlockStatus deriveTrafficBlockStatus(bool lanAccessAllowed,
                                            const TunnelSnapshot* snapshot,
                                            bool killSwitchRequested);

}  // namespace qm::client::tunnel
