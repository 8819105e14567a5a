/*
 * Turns the tunnel's latest snapshot and two settings into a kill-switch status, and renders that
 * status as text and JSON. deriveTrafficBlockStatus fills a plain value from its arguments, and
 * toJson writes that value out using the jsonText names. Nothing here keeps state, so a status is
 * only as fresh as the snapshot it was derived from. The jsonText names go into the diagnostics
 * object, while the toString names carry the enum type as a prefix.
 */
#include "client/app/core/tunnel/traffic_block_status.hpp"

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"

namespace qm::client::tunnel {

QString jsonText(TrafficBlockStatusValue value) {
  switch (value) {
    case TrafficBlockStatusValue::effective:
      return QStringLiteral("effective");
    case TrafficBlockStatusValue::requested:
      return QStringLiteral("requested");
    case TrafficBlockStatusValue::disabled:
      return QStringLiteral("disabled");
    case TrafficBlockStatusValue::unavailable:
      return QStringLiteral("unavailable");
  }
  // Reached only by a value outside the enum, which gives a null string. The switch has no
  // default, so a compiler can warn when a new enumerator lacks its text.
  return {};
}

QString jsonText(TrafficBlockMechanism value) {
  switch (value) {
    case TrafficBlockMechanism::androidLockdown:
      return QStringLiteral("android_lockdown");
    case TrafficBlockMechanism::appleIncludeAllNetworks:
      return QStringLiteral("apple_include_all_networks");
    case TrafficBlockMechanism::macosPfFirewall:
      return QStringLiteral("macos_pf_firewall");
    case TrafficBlockMechanism::windowsNativeEnforcement:
      return QStringLiteral("windows_native_enforcement");
    case TrafficBlockMechanism::linuxNftables:
      return QStringLiteral("linux_nftables");
    case TrafficBlockMechanism::unsupported:
      return QStringLiteral("unsupported");
  }
  return {};
}

QString toString(TrafficBlockStatusValue value) {
  // Indexed by the enumerator's number, so the names must stay in declaration order: requested is
  // 1 and picks the second entry. A new enumerator needs its name at the same position.
  static const char* const names[] = {"effective", "requested", "disabled", "unavailable"};
  return QStringLiteral("TrafficBlockStatusValue.") +
         QLatin1String(names[static_cast<int>(value)]);
}

QString toString(TrafficBlockMechanism value) {
  static const char* const names[] = {"androidLockdown",          "appleIncludeAllNetworks",
                                      "macosPfFirewall",          "windowsNativeEnforcement",
                                      "linuxNftables",            "unsupported"};
  return QStringLiteral("TrafficBlockMechanism.") + QLatin1String(names[static_cast<int>(value)]);
}

nlohmann::ordered_json TrafficBlockStatus::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["requested"] = requested;
  out["status"] = jsonText(status).toStdString();
  out["status_available"] = statusAvailable;
  out["effective"] = status == TrafficBlockStatusValue::effective;
  out["mechanism"] = jsonText(mechanism).toStdString();
  out["kill_switch_armed"] = killSwitchArmed;
  out["always_on_enabled"] = alwaysOnEnabled;
  out["lockdown_enabled"] = lockdownEnabled;
  // The key is written even without a value, as JSON null, so a reader can tell "not known" from
  // false.
  out["include_all_networks_enabled"] =
      includeAllNetworksEnabled ? nlohmann::ordered_json(*includeAllNetworksEnabled) : nullptr;
  out["lan_bypass_allowed"] = lanBypassAllowed;
  out["protected_traffic_scope"] =
      lanBypassAllowed ? "internet_except_lan" : "all_unprotected_traffic";
  return out;
}

TrafficBlockStatus deriveTrafficBlockStatus(bool lanAccessAllowed, const TunnelSnapshot* snapshot,
                                            bool killSwitchRequested) {
  TrafficBlockStatus s;
  s.killSwitchArmed = snapshot && snapshot->killSwitchArmed();
  // The order of the tests matters: the snapshot and its reason code are checked before either is
  // dereferenced. No snapshot or no reason code leaves the status unavailable.
  s.statusAvailable = snapshot && snapshot->protectionReasonCode() &&
                      *snapshot->protectionReasonCode() != u"wfp_state_unknown";
  // An armed kill switch wins over the setting: armed but not requested still gives effective,
  // with requested false beside it. Requested but not yet armed gives requested.
  if (s.killSwitchArmed) {
    s.status = TrafficBlockStatusValue::effective;
  } else if (killSwitchRequested) {
    s.status = TrafficBlockStatusValue::requested;
  } else {
    s.status = TrafficBlockStatusValue::disabled;
  }
  s.mechanism = TrafficBlockMechanism::windowsNativeEnforcement;
  s.requested = killSwitchRequested;
  s.alwaysOnEnabled = false;
  s.lockdownEnabled = false;
  s.includeAllNetworksEnabled = std::nullopt;
  s.lanBypassAllowed = lanAccessAllowed;
  return s;
}

}  // namespace qm::client::tunnel
